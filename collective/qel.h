/*
 * qel: collective communication for data-parallel training.
 *
 * Host buffers travel through MPI; in a CUDA build, device buffers travel
 * through NCCL on one library-owned CUDA stream.  Every call that moves data
 * is collective: all processes must make the same calls in the same order.
 *
 * Threads: calls may arrive from several threads at once.  Each family
 * (all-reduce, asynchronous all-reduce, broadcast) has its own communicator,
 * and calls of one family are serialised inside the library.
 *
 * Every failure returns a code other than QEL_SUCCESS and writes one line to
 * standard error naming the function and the MPI, NCCL or CUDA error text.
 */
#ifndef QEL_COLLECTIVE_QEL_H_
#define QEL_COLLECTIVE_QEL_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Element types.  QEL_BYTE is the type code qel_bcast is called with. */
typedef enum QEL_Type {
  QEL_FLOAT = 0, /* IEEE 754 binary32 */
  QEL_HALF = 1,  /* IEEE 754 binary16, summed in float, rounded to nearest even */
  QEL_BYTE = 2   /* raw bytes (broadcast only) */
} QEL_Type;

/* Status codes. */
enum {
  QEL_SUCCESS = 0,
  QEL_ERR_NOT_INITIALIZED = 1, /* qel_init has not run, or qel_finalize has */
  QEL_ERR_INVALID_ARG = 2,     /* null pointer, negative count, unknown type or op */
  QEL_ERR_BAD_HANDLE = 3,      /* unknown or already completed async handle */
  QEL_ERR_MPI = 4,             /* an MPI call failed */
  QEL_ERR_CUDA = 5,            /* a CUDA runtime call failed */
  QEL_ERR_NCCL = 6,            /* an NCCL call failed */
  QEL_ERR_NO_MEMORY = 7,       /* an allocation failed */
  QEL_ERR_ENVIRONMENT = 8      /* launcher and MPI disagree on rank or size */
};

/* Job-wide rank and size.  They answer before qel_init, from the launcher's
 * environment (Open MPI, PMIx, PMI, Slurm), and 0 and 1 for a process
 * started alone. */
int qel_rank(int* rank);
int qel_size(int* size);

/* Initialise.  Modes:
 *   "auto"   (default) device buffers over NCCL when a CUDA device is usable,
 *            host buffers over MPI;
 *   "mpi"    every buffer over MPI (device buffers are staged through host);
 *   "nccl"   like "auto", but a missing usable CUDA device is an error.
 * An unknown word gives one warning line naming these words, then "auto".
 * A second call does nothing. */
int qel_init(const char* mode);

/* Rank and number of processes on this node. */
int qel_local_rank(int* local_rank);
int qel_local_size(int* local_size);

/* In-place all-reduce of count elements: average != 0 divides the sum by the
 * number of processes. */
int qel_allreduce(void* buf, int64_t count, QEL_Type type, int average);

/* Start an in-place all-reduce; writes an 8-byte handle for qel_wait. */
int qel_allreduce_async(void* buf, int64_t count, QEL_Type type, int average,
                        uint64_t* handle);

/* Complete a started all-reduce (the average is applied here). */
int qel_wait(uint64_t handle);

/* In-place broadcast of bytes bytes from root to every process. */
int qel_bcast(void* buf, int bytes, QEL_Type type, int root);

/* Allocate at least bytes bytes, rounded up to a multiple of granularity:
 * device memory when a CUDA device is in use, aligned host memory otherwise.
 * Returns the usable size in bytes, 0 on failure. */
size_t qel_malloc(void** ptr, size_t granularity, size_t bytes);
int qel_free(void* ptr);

/* Copies: gather places count sources back to back at dst; scatter copies
 * consecutive pieces of src out to count destinations.  Device copies are
 * issued on the library's stream and are complete after qel_memsync. */
int qel_memcpy_gather(void* dst, void* const* srcs, const size_t* sizes, int count);
int qel_memcpy_scatter(void* const* dsts, const size_t* sizes, int count, const void* src);
int qel_memcpy_device_to_host(void* dst, const void* src, size_t bytes);
int qel_memcpy_host_to_device(void* dst, const void* src, size_t bytes);
int qel_memsync(void);

/* Release what qel_init made; MPI is finalised only if qel_init initialised
 * it.  A second call does nothing. */
int qel_finalize(void);

#ifdef __cplusplus
}
#endif

#endif /* QEL_COLLECTIVE_QEL_H_ */
