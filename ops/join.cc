// Join: a process that has run out of data joins; until every process has,
// it takes part in every all-reduction with zeros (the controller's joined
// part).  Completes on every process once the last one has joined, with
// that process's rank.
#include "collective_op.h"
#include "qel_context.h"
#include "qel_kernels.h"

namespace tensorflow {

class QEL_Tensorflow_JoinOpKernel : public AsyncOpKernel {
 public:
  explicit QEL_Tensorflow_JoinOpKernel(OpKernelConstruction* c) : AsyncOpKernel(c) {
    CHECK(qel_tensorflow_context::_QEL_Tensorflow_context.qel_initialized);
  }

  void ComputeAsync(OpKernelContext* c, DoneCallback done) override {
    namespace ctx = qel_tensorflow_context;
    auto* invocation = new ctx::OpInvocation(c, std::move(done), "Join", "join");
    invocation->signature.kind = ctx::Kind::kJoin;
    invocation->body = [c](const ctx::Agreement& a) {
      Tensor* out = nullptr;
      const absl::Status s = c->allocate_output(0, TensorShape({}), &out);
      if (!s.ok()) {
        c->CtxFailureWithWarning(__FILE__, __LINE__, s);
        return;
      }
      out->scalar<int32_t>()() = a.last_joined;
    };
    ctx::controller().submit(invocation);
  }
};

OpKernel* new_join_kernel(OpKernelConstruction* c) { return new QEL_Tensorflow_JoinOpKernel(c); }

}  // namespace tensorflow
