// Factories of the kernel rows, one family per source file.  The rows are
// registered together, in order, by qel_MDR_ops.cc.
#ifndef QEL_OPS_QEL_KERNELS_H_
#define QEL_OPS_QEL_KERNELS_H_

#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow {

using QEL_KernelFactory = OpKernel* (*)(OpKernelConstruction*);

// The element types of the AllReduceN kernels: every type the collective
// library reduces on the CPU; on the GPU those NCCL reduces (int32 stays in
// host memory on TensorFlow's GPUs).  X(device, on_gpu, T) per type.
#define QEL_ALLREDUCE_N_CPU_TYPES(X, device, on_gpu)                                             \
  X(device, on_gpu, float); X(device, on_gpu, Eigen::half); X(device, on_gpu, bfloat16);         \
  X(device, on_gpu, double); X(device, on_gpu, int8_t); X(device, on_gpu, uint8_t);              \
  X(device, on_gpu, int16_t); X(device, on_gpu, uint16_t); X(device, on_gpu, int32_t);          \
  X(device, on_gpu, uint32_t); X(device, on_gpu, int64_t); X(device, on_gpu, uint64_t);         \
  X(device, on_gpu, complex64); X(device, on_gpu, complex128); X(device, on_gpu, bool);
#define QEL_ALLREDUCE_N_GPU_TYPES(X, device, on_gpu)                                             \
  X(device, on_gpu, float); X(device, on_gpu, Eigen::half); X(device, on_gpu, bfloat16);         \
  X(device, on_gpu, double); X(device, on_gpu, int8_t); X(device, on_gpu, uint8_t);              \
  X(device, on_gpu, uint32_t); X(device, on_gpu, int64_t); X(device, on_gpu, uint64_t);

OpKernel* new_init_kernel(OpKernelConstruction* c);
template <bool ON_GPU, typename T>
OpKernel* new_allreduce_n_kernel(OpKernelConstruction* c);
template <bool ON_GPU, typename T>
OpKernel* new_allreduce_async_kernel(OpKernelConstruction* c);
template <bool ON_GPU>
OpKernel* new_wait_kernel(OpKernelConstruction* c);
template <bool ON_GPU, typename T>
OpKernel* new_bcast_kernel(OpKernelConstruction* c);
template <bool ON_GPU, typename T>
OpKernel* new_base_allreduce_kernel(OpKernelConstruction* c);
OpKernel* new_join_kernel(OpKernelConstruction* c);
template <bool ON_GPU, typename T>
OpKernel* new_allgather_kernel(OpKernelConstruction* c);
template <bool ON_GPU, typename T>
OpKernel* new_alltoall_kernel(OpKernelConstruction* c);
template <bool ON_GPU, typename T>
OpKernel* new_reducescatter_kernel(OpKernelConstruction* c);

}  // namespace tensorflow

#endif  // QEL_OPS_QEL_KERNELS_H_
