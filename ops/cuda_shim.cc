// The CUDA runtime functions that the op library's own code calls, routed to
// the runtime that libqel loaded at run time (qel_cuda_api.h), so that the
// op library links no libcudart and loads on machines without CUDA.  Hidden:
// only this library's calls reach them, never TensorFlow's.  Without a
// runtime every call reports cudaErrorInsufficientDriver.
#if QEL_HAVE_CUDA

#pragma GCC visibility push(hidden)
#include <cuda_runtime_api.h>
#pragma GCC visibility pop

#include "qel_cuda_api.h"

#pragma GCC visibility push(hidden)
extern "C" {

cudaError_t cudaGetDevice(int* device) {
  const QelCudaApi& api = *qel_cuda_api();
  return api.cudart ? api.cudaGetDevice(device) : cudaErrorInsufficientDriver;
}

}  // extern "C"
#pragma GCC visibility pop

#endif  // QEL_HAVE_CUDA
