// Shared by the synchronous kernels (Bcast, AllReduce): on the executor
// thread they reduce or broadcast their input into their output, which takes
// over the input's memory where nothing else holds it.
#ifndef QEL_OPS_QEL_SYNC_H_
#define QEL_OPS_QEL_SYNC_H_

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "qel_context.h"
#include "qel_gpu.h"

namespace tensorflow {
namespace qel_tensorflow_context {

// Held by a synchronous op of one channel from its partner check to the end
// of its data calls, so that two such ops run by different executor threads
// cannot interleave their calls.
std::mutex& sync_op_mutex(QEL_Channel channel);

// Every process describes its input (dtype, shape) to the others with one
// small qel_allgather on `channel` before any data moves.  OK when all
// inputs agree; otherwise, on every process alike, InvalidArgument naming
// `operation`, the processes whose input differs from process 0's and both
// layouts.  Nothing is exchanged in a job of one process.  A process that has
// left ends this one (peer_left_exit).
absl::Status check_partners(const Tensor& input, const std::string& operation, QEL_Channel channel);

// "AllReduce name=<node>", how failure texts name a kernel's run.
inline std::string op_label(const char* op, const OpKernel& kernel) {
  return std::string(op) + " name=" + kernel.name();
}

// Output 0, of the input's shape; null when there is nothing more to do:
// the allocation failed (reported to TensorFlow as OP_REQUIRES_OK does), or
// the tensor has no elements.  An empty output is the whole result then, with
// no collective call: every process makes the same choice, since the partner
// check has made sure that all of them pass the same element count.
inline Tensor* output_like_input(OpKernelContext* c) {
  const Tensor& input = c->input(0);
  Tensor* output = nullptr;
  // An input that nothing else holds lends its memory to the output: the
  // collective then works in place, without a copy.
  const absl::Status s = c->forward_input_or_allocate_output({0}, 0, input.shape(), &output);
  if (!s.ok()) {
    c->CtxFailureWithWarning(__FILE__, __LINE__, s);
    return nullptr;
  }
  return input.NumElements() == 0 ? nullptr : output;
}

// output = the sum of input over all processes (count elements), on the
// synchronous channel (apart from AllReduceN's); the collective library's
// status.  GPU: in stream order with the op's stream
// (qel_stream.h): the library's stream waits for the input to be written,
// copies it into the output and reduces it there, and the op's stream waits
// for the result; the host never drains the op's stream.
template <bool ON_GPU>
int allreduce_into_output(OpKernelContext* c, void* dst, const void* src, int64_t count, QEL_Type type) {
#if QEL_HAVE_CUDA
  if constexpr (ON_GPU) {
    return qel_allreduce_stream(op_cuda_stream(c), QEL_CHANNEL_SYNC, dst, src, count, type, 0);
  }
#endif
  (void)c;
  // From the input straight into the output (the same memory when the
  // output took the input's over).
  const size_t bytes = static_cast<size_t>(count) * (type == QEL_HALF ? 2 : 4);
  return qel_allreduce_pieces(QEL_CHANNEL_SYNC, &dst, &src, &bytes, 1, type, 0);
}

// output = rank 0's input, bytes bytes, the same way.
template <bool ON_GPU>
int bcast_into_output(OpKernelContext* c, void* dst, const void* src, int bytes) {
#if QEL_HAVE_CUDA
  if constexpr (ON_GPU) return qel_bcast_stream(op_cuda_stream(c), dst, src, bytes, 0);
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
