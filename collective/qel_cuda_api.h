// The CUDA runtime and NCCL entry points that libqel and the op library use,
// reached through a table that is filled at run time.
//
// Nothing links libcudart or libnccl: the first call of qel_cuda_api()
// loads "libcudart.so.12" and "libnccl.so.2" by name (the CUDA 12 runtime and
// NCCL of TensorFlow's GPU wheel; in a TensorFlow process with a GPU the
// runtime is already loaded and the same copy is used).  On a machine without
// them the table is empty and every device path reports "no device": one
// build serves machines with and without CUDA.  Only for CUDA builds.
#ifndef QEL_COLLECTIVE_QEL_CUDA_API_H_
#define QEL_COLLECTIVE_QEL_CUDA_API_H_

#include <cuda_runtime_api.h>
#include <nccl.h>

#define QEL_CUDART_FUNCTIONS(X) \
  X(cudaGetDeviceCount)         \
  X(cudaSetDevice)              \
  X(cudaGetDevice)              \
  X(cudaGetErrorString)         \
  X(cudaGetLastError)           \
  X(cudaStreamCreateWithFlags)  \
  X(cudaStreamDestroy)          \
  X(cudaStreamSynchronize)      \
  X(cudaStreamWaitEvent)        \
  X(cudaEventCreateWithFlags)   \
  X(cudaEventRecord)            \
  X(cudaEventQuery)             \
  X(cudaEventSynchronize)       \
  X(cudaEventDestroy)           \
  X(cudaFree)                   \
  X(cudaMemcpy)                 \
  X(cudaMemcpyAsync)            \
  X(cudaPointerGetAttributes)

#define QEL_NCCL_FUNCTIONS(X) \
  X(ncclGetUniqueId)          \
  X(ncclCommInitRankConfig)   \
  X(ncclCommGetAsyncError)    \
  X(ncclCommAbort)            \
  X(ncclCommFinalize)         \
  X(ncclCommDestroy)          \
  X(ncclAllReduce)            \
  X(ncclBroadcast)            \
  X(ncclAllGather)            \
  X(ncclReduceScatter)        \
  X(ncclReduce)               \
  X(ncclSend)                 \
  X(ncclRecv)                 \
  X(ncclGroupStart)           \
  X(ncclGroupEnd)             \
  X(ncclGetErrorString)       \
  X(ncclGetLastError)

#define QEL_CUDA_API_MEMBER(name) decltype(&::name) name;

struct QelCudaApi {
  // The runtime's functions, all set or (no runtime) all null.
  QEL_CUDART_FUNCTIONS(QEL_CUDA_API_MEMBER)
  // Overloaded by a template in cuda_runtime.h (which nccl.h includes).
  cudaError_t (*cudaMalloc)(void** ptr, size_t size);
  // NCCL's, all set or all null (NCCL may be missing where the runtime is not).
  QEL_NCCL_FUNCTIONS(QEL_CUDA_API_MEMBER)
  bool cudart;  // the runtime is loaded
  bool nccl;    // NCCL is loaded
};

#undef QEL_CUDA_API_MEMBER

#ifdef __cplusplus
extern "C" {
#endif
// The table, loaded at the first call (thread-safe); never null.
__attribute__((visibility("default"))) const struct QelCudaApi* qel_cuda_api(void);
#ifdef __cplusplus
}
#endif

#endif  // QEL_COLLECTIVE_QEL_CUDA_API_H_
