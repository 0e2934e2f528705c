// GPU helpers shared by the GPU kernels (CUDA builds only).
#ifndef QEL_OPS_QEL_GPU_H_
#define QEL_OPS_QEL_GPU_H_

#if QEL_HAVE_CUDA

#include <cuda_runtime_api.h>

#include <cstddef>

#include "qel_context.h"
#include "qel_stream.h"

namespace stream_executor {
class Event;
}  // namespace stream_executor

namespace tensorflow {
namespace qel_tensorflow_context {

// Record a "ready" event on the op's stream; the caller owns the event.
stream_executor::Event* get_ready_event(OpKernelContext* c);
// Poll the event every 1 us until it is no longer pending; returns the
// number of pauses taken.
size_t wait_for_ready_event(stream_executor::Event* event);
// Block until the op's stream has drained; returns the CUDA status.
cudaError_t sync_on_stream(OpKernelContext* c);

// The op's CUDA stream (a cudaStream_t), for the stream-ordered calls of
// qel_stream.h; null for an op without one.  GPU kernels never drain
// TensorFlow's stream from the host: they hand this stream to the collective
// library, whose own stream waits for the work queued on it, and make it
// wait for the library's results.
void* op_cuda_stream(OpKernelContext* c);

}  // namespace qel_tensorflow_context
}  // namespace tensorflow

// "CUDA failure host:file:line function <CUDA error text>", the job failed
// (job_failure); the op's error.
#define QEL_CUDA_FAILURE_TEXT(function, text)                                          \
  ::tensorflow::qel_tensorflow_context::job_failure(                                   \
      "CUDA failure", ::tensorflow::qel_tensorflow_context::source_name(__FILE__),     \
      __LINE__, function, text, 1)

#endif  // QEL_HAVE_CUDA

#endif  // QEL_OPS_QEL_GPU_H_
