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

namespace {
const QelCudaApi& api() { return *qel_cuda_api(); }
}  // namespace

#pragma GCC visibility push(hidden)
extern "C" {

cudaError_t cudaGetDeviceCount(int* count) {
  return api().cudart ? api().cudaGetDeviceCount(count) : cudaErrorInsufficientDriver;
}

cudaError_t cudaSetDevice(int device) {
  return api().cudart ? api().cudaSetDevice(device) : cudaErrorInsufficientDriver;
}

cudaError_t cudaGetDevice(int* device) {
  return api().cudart ? api().cudaGetDevice(device) : cudaErrorInsufficientDriver;
}

cudaError_t cudaGetLastError(void) {
  return api().cudart ? api().cudaGetLastError() : cudaErrorInsufficientDriver;
}

const char* cudaGetErrorString(cudaError_t error) {
  return api().cudart ? api().cudaGetErrorString(error) : "no CUDA runtime (libcudart.so.12) was found";
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind) {
  return api().cudart ? api().cudaMemcpy(dst, src, count, kind) : cudaErrorInsufficientDriver;
}

}  // extern "C"
#pragma GCC visibility pop

#endif  // QEL_HAVE_CUDA
