// AllReduce: the element-wise sum of one tensor over all processes.  The
// controller runs it once every process has handed over the same name.
#include "collective_op.h"
#include "qel_context.h"
#include "qel_kernels.h"
#include "qel_sync.h"

namespace tensorflow {

template <bool ON_GPU, typename T>
class QEL_Tensorflow_base_AllReduceOpKernel : public qel_tensorflow_context::CollectiveKernel {
 public:
  explicit QEL_Tensorflow_base_AllReduceOpKernel(OpKernelConstruction* c)
      : qel_tensorflow_context::CollectiveKernel(
            c, {"AllReduce", qel_tensorflow_context::Kind::kAllreduce, ON_GPU, DataTypeToEnum<T>::value}) {
    call_ = "qel_comm_allreduce";
  }

 protected:
  absl::Status describe(OpKernelContext* c, qel_tensorflow_context::Collective* inv) override {
    inv->signature.shapes = {qel_tensorflow_context::dims_of(c->input(0).shape())};
    return absl::OkStatus();
  }

  // A sum: processes that have joined add zeros.
  int exchange(OpKernelContext* c, const qel_tensorflow_context::Agreement&) override {
    namespace ctx = qel_tensorflow_context;
    const auto in = c->input(0).flat<T>();
    const int64_t input_size = in.size();
    ctx::OutputOrScratch out(c, ON_GPU);
    // An empty tensor is the whole result, with no collective call: every
    // process makes the same choice, since all agreed on the shape.
    if (input_size == 0) return QEL_SUCCESS;
    void* stream = nullptr;
#if QEL_HAVE_CUDA
    if constexpr (ON_GPU) stream = ctx::op_cuda_stream(c);
#endif
    const int r = ctx::execute_sum(comm(), ON_GPU, stream, out.data(), in.data(), input_size, type_);
    ctx::trace_call("qel_allreduce", *this, ctx::trace_device<ON_GPU>(), input_size, r);
    return r;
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
