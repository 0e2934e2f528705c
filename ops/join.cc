// Join: a process that has run out of data joins; until every process has,
// it takes part in every all-reduction with zeros (the controller's joined
// part).  Completes on every process once the last one has joined, with
// that process's rank.
#include "collective_op.h"
#include "qel_context.h"
#include "qel_kernels.h"

namespace tensorflow {

class QEL_Tensorflow_JoinOpKernel : public qel_tensorflow_context::CollectiveKernel {
 public:
  explicit QEL_Tensorflow_JoinOpKernel(OpKernelConstruction* c)
      : qel_tensorflow_context::CollectiveKernel(
            c, {"Join", qel_tensorflow_context::Kind::kJoin, false, DT_INVALID, qel_tensorflow_context::kSum, "join"}) {}

 protected:
  int exchange(OpKernelContext* c, const qel_tensorflow_context::Agreement& a) override {
    Tensor* out = nullptr;
    const absl::Status s = c->allocate_output(0, TensorShape({}), &out);
    report(c, s);
    if (s.ok()) out->scalar<int32_t>()() = a.last_joined;
    return QEL_SUCCESS;
  }
};

OpKernel* new_join_kernel(OpKernelConstruction* c) { return new QEL_Tensorflow_JoinOpKernel(c); }

}  // namespace tensorflow
