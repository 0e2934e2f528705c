// AllReduce: the element-wise sum of one tensor over all processes.  The
// controller runs it once every process has handed over the same name.
#include "qel_context.h"
#include "qel_kernels.h"
#include "qel_sync.h"

namespace tensorflow {

template <bool ON_GPU, typename T>
class QEL_Tensorflow_base_AllReduceOpKernel : public qel_tensorflow_context::CollectiveKernel<ON_GPU> {
 public:
  explicit QEL_Tensorflow_base_AllReduceOpKernel(OpKernelConstruction* c)
      : qel_tensorflow_context::CollectiveKernel<ON_GPU>(c, "AllReduce") {}

 protected:
  absl::Status describe(OpKernelContext* c, qel_tensorflow_context::Collective* inv) override {
    qel_tensorflow_context::Signature* sig = &inv->signature;
    sig->shapes = {qel_tensorflow_context::dims_of(c->input(0).shape())};
    sig->kind = qel_tensorflow_context::Kind::kAllreduce;
    sig->op = qel_tensorflow_context::kSum;
    return absl::OkStatus();
  }

  int exchange(OpKernelContext* c, const qel_tensorflow_context::Agreement& a) override {
    namespace ctx = qel_tensorflow_context;
    (void)a;  // a sum: processes that have joined add zeros
    const auto in = c->input(0).flat<T>();
    const int64_t input_size = in.size();
    ctx::OutputOrScratch out(c, ON_GPU);
    // An empty tensor is the whole result, with no collective call: every
    // process makes the same choice, since all agreed on the shape.
    if (input_size == 0) return QEL_SUCCESS;
    int r = ctx::allreduce_into_output<ON_GPU>(c, out.data(), in.data(), input_size, ctx::get_QEL_type<T>());
    // Traced before the check, so a failing status is still on record.
    ctx::trace_call("qel_allreduce", *this, ctx::trace_device<ON_GPU>(), input_size, r);
    const absl::Status s = ctx::qel_result(r, "qel_allreduce_pieces", ctx::op_label("AllReduce", *this));
    if (!s.ok()) c->CtxFailureWithWarning(__FILE__, __LINE__, s);
    return QEL_SUCCESS;  // reported above, naming the call
  }
};

template <bool ON_GPU, typename T>
OpKernel* new_base_allreduce_kernel(OpKernelConstruction* c) {
  return new QEL_Tensorflow_base_AllReduceOpKernel<ON_GPU, T>(c);
}

#if QEL_HAVE_CUDA
template OpKernel* new_base_allreduce_kernel<true, float>(OpKernelConstruction*);
template OpKernel* new_base_allreduce_kernel<true, Eigen::half>(OpKernelConstruction*);
#endif
template OpKernel* new_base_allreduce_kernel<false, float>(OpKernelConstruction*);

}  // namespace tensorflow
