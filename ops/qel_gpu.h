// GPU helpers shared by the GPU kernels (CUDA builds only).
#ifndef QEL_OPS_QEL_GPU_H_
#define QEL_OPS_QEL_GPU_H_

#if QEL_HAVE_CUDA

#include <cuda_runtime_api.h>

#include <cstddef>

#include "qel_context.h"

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

}  // namespace qel_tensorflow_context
}  // namespace tensorflow

// "CUDA failure host:file:line function <CUDA error text>", then exit(1).
#define QEL_CUDA_FAILURE(function)                                                     \
  ::tensorflow::qel_tensorflow_context::failure_exit(                                  \
      "CUDA failure", ::tensorflow::qel_tensorflow_context::source_name(__FILE__),     \
      __LINE__, function, cudaGetErrorString(cudaGetLastError()), 1)

#endif  // QEL_HAVE_CUDA

#endif  // QEL_OPS_QEL_GPU_H_
