// Shared by the synchronous kernels (Bcast, AllReduce): on the executor
// thread they copy their input into a new output, and the collective library
// works on the output in place.
#ifndef QEL_OPS_QEL_SYNC_H_
#define QEL_OPS_QEL_SYNC_H_

#include <cstdint>
#include <cstring>

#include "qel_context.h"
#include "qel_gpu.h"

namespace tensorflow {
namespace qel_tensorflow_context {

// Output 0, of the input's shape; null when there is nothing more to do:
// the allocation failed (reported to TensorFlow as OP_REQUIRES_OK does), or
// the tensor has no elements.  An empty output is the whole result then, with
// no collective call: every process makes the same choice, since all of them
// pass the same element count.
inline Tensor* output_like_input(OpKernelContext* c) {
  const Tensor& input = c->input(0);
  Tensor* output = nullptr;
  const absl::Status s = c->allocate_output(0, input.shape(), &output);
  if (!s.ok()) {
    c->CtxFailureWithWarning(__FILE__, __LINE__, s);
    return nullptr;
  }
  return input.NumElements() == 0 ? nullptr : output;
}

// output = the sum of input over all processes (count elements); the
// collective library's status.  GPU: in stream order with the op's stream
// (qel_stream.h): the library's stream waits for the input to be written,
// copies it into the output and reduces it there, and the op's stream waits
// for the result; the host never drains the op's stream.
template <bool ON_GPU>
int allreduce_into_output(OpKernelContext* c, void* dst, const void* src, int64_t count, QEL_Type type) {
#if QEL_HAVE_CUDA
  if constexpr (ON_GPU) return qel_allreduce_on(op_cuda_stream(c), dst, src, count, type, 0);
#endif
  (void)c;
  memcpy(dst, src, static_cast<size_t>(count) * (type == QEL_HALF ? 2 : 4));
  return qel_allreduce(dst, count, type, 0);
}

// output = rank 0's input, bytes bytes, the same way.
template <bool ON_GPU>
int bcast_into_output(OpKernelContext* c, void* dst, const void* src, int bytes) {
#if QEL_HAVE_CUDA
  if constexpr (ON_GPU) return qel_bcast_on(op_cuda_stream(c), dst, src, bytes, 0);
#endif
  (void)c;
  if (dst != src) memcpy(dst, src, static_cast<size_t>(bytes));
  return qel_bcast(dst, bytes, QEL_BYTE, 0);
}

// The CUDA device for trace lines: -1 on the CPU.
template <bool ON_GPU>
int trace_device() {
  int dev = -1;
#if QEL_HAVE_CUDA
  if constexpr (ON_GPU) cudaGetDevice(&dev);
#endif
  return dev;
}

// "<call> name=<node> dev=<dev> input_size=<elements> r=<status>", while dbg is on.
inline void trace_call(const char* call, const OpKernel& kernel, int dev, int64_t input_size,
                       int r) {
  if (!_QEL_Tensorflow_context.dbg) return;
  QEL_LOG(INFO) << call << " name=" << kernel.name() << " dev=" << dev
                << " input_size=" << input_size << " r=" << r;
}

}  // namespace qel_tensorflow_context
}  // namespace tensorflow

#endif  // QEL_OPS_QEL_SYNC_H_
