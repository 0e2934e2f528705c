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

// "CUDA failure host:file:line function <CUDA error text>", then exit(1).
#define QEL_CUDA_FAILURE(function)                                                     \
  ::tensorflow::qel_tensorflow_context::failure_exit(                                  \
      "CUDA failure", ::tensorflow::qel_tensorflow_context::source_name(__FILE__),     \
      __LINE__, function, cudaGetErrorString(cudaGetLastError()), 1)

#endif  // QEL_HAVE_CUDA

#endif  // QEL_OPS_QEL_GPU_H_
