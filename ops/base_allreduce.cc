// AllReduce: the element-wise sum of one tensor over all processes, done
// synchronously on the executor thread.
#include "qel_context.h"
#include "qel_kernels.h"
#include "qel_sync.h"

namespace tensorflow {

template <bool ON_GPU, typename T>
class QEL_Tensorflow_base_AllReduceOpKernel : public OpKernel {
 public:
  explicit QEL_Tensorflow_base_AllReduceOpKernel(OpKernelConstruction* c) : OpKernel(c) {
    CHECK(qel_tensorflow_context::_QEL_Tensorflow_context.qel_initialized);
  }
  ~QEL_Tensorflow_base_AllReduceOpKernel() override = default;

  void Compute(OpKernelContext* c) override {
    namespace ctx = qel_tensorflow_context;
    const std::string label = ctx::op_label("AllReduce", *this);
    // The synchronous all-reduce has a channel of its own: its calls never
    // pair with AllReduceN's fused reductions.
    std::lock_guard<std::mutex> lock(ctx::sync_op_mutex(QEL_CHANNEL_SYNC));
    OP_REQUIRES_OK(c, ctx::check_partners(c->input(0), label, QEL_CHANNEL_SYNC));
    const auto in = c->input(0).flat<T>();
    const int64_t input_size = in.size();
    Tensor* output = ctx::output_like_input(c);
    if (output == nullptr) return;
    T* output_buf = output->flat<T>().data();

    // The count goes whole; the collective library splits large buffers.
    int r = ctx::allreduce_into_output<ON_GPU>(c, output_buf, in.data(), input_size,
                                               ctx::get_QEL_type<T>());
    // Traced before the check, so a failing status is still on record.
    ctx::trace_call("qel_allreduce", *this, ctx::trace_device<ON_GPU>(), input_size, r);
    OP_REQUIRES_OK(c, ctx::qel_result(r, "qel_allreduce_pieces", label));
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
