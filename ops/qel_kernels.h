// Factories of the kernel rows, one family per source file.  The rows are
// registered together, in order, by qel_MDR_ops.cc.
#ifndef QEL_OPS_QEL_KERNELS_H_
#define QEL_OPS_QEL_KERNELS_H_

#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow {

using QEL_KernelFactory = OpKernel* (*)(OpKernelConstruction*);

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

}  // namespace tensorflow

#endif  // QEL_OPS_QEL_KERNELS_H_
