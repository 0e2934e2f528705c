/*
 * qel: collective communication for data-parallel training.
 *
 * Host buffers travel through MPI; in a CUDA build, device buffers travel
 * through NCCL, and all device work (copies and collectives) runs on one
 * library-owned CUDA stream; qel_stream.h orders it with a caller's stream.
 * Every call that moves data is collective: all processes must make the same
 * calls in the same order (within each family below).
 *
 * Threads: calls may arrive from several threads at once.  Each family
 * (all-reduce on each channel, asynchronous all-reduce, broadcast) has its
 * own communicator, and calls of one family are serialised inside the
 * library.  Device calls share one NCCL communicator: one worker thread
 * issues them, each family's in its order, in an interleaving that all
 * processes agree on first.  MPI_COMM_WORLD is left to the caller.
 *
 * Every failure returns a code other than QEL_SUCCESS and writes one line to
 * standard error naming the function and the MPI, NCCL or CUDA error text;
 * qel_status_string names a code and qel_last_error repeats the line.
 *
 * Processes that leave: qel_finalize first tells every other process that
 * this one is leaving, then waits (sleeping) until all of them have said the
 * same, and only then finalises MPI.  A host collective (qel_allreduce,
 * qel_allreduce_on, qel_allgather, qel_bcast, qel_wait) waits by polling, and
 * gives up with QEL_ERR_PEER_LEFT when a process has left and the call has
 * still not completed QEL_LEAVE_GRACE_MS later (a process that leaves has
 * finished its own part of every call it made, so a call it took part in
 * completes within that time).  A process that has left can take part in no
 * further collective, and MPI may still write into the buffer of a call that
 * gave up: the caller should end the process.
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
  QEL_ERR_ENVIRONMENT = 8,     /* launcher and MPI disagree on rank or size */
  QEL_ERR_PEER_LEFT = 9        /* a process this call needs has left the job */
};

/* How long a collective still waits after learning that a process has left. */
#define QEL_LEAVE_GRACE_MS 2000

/* Communicators of the all-reduce families.  Calls on different channels
 * never pair with each other across processes. */
typedef enum QEL_Channel {
  QEL_CHANNEL_FUSED = 0, /* qel_allreduce: the fused reductions (AllReduceN) */
  QEL_CHANNEL_SYNC = 1,  /* single synchronous reductions (the AllReduce op) */
  QEL_CHANNEL_BCAST = 2  /* qel_bcast's (for qel_allgather before a broadcast) */
} QEL_Channel;

/* Fixed text for a status code, such as "a process this call needs has left
 * the job"; never NULL (an unknown code gives "unknown qel status"). */
const char* qel_status_string(int status);

/* The last failure line (without its newline) written by a call of the
 * calling thread, "" if none. */
const char* qel_last_error(void);

/* Job-wide rank and size.  From qel_init on, MPI's values.  Before it,
 * MPI_COMM_WORLD's once the application has initialised MPI; else the
 * environment of a launch (Open MPI, PMIx, PMI, srun), and 0 and 1 for a
 * process started alone. */
int qel_rank(int* rank);
int qel_size(int* size);

/* Initialise.  MPI is initialised with MPI_THREAD_MULTIPLE unless it already
 * is (it must then provide MPI_THREAD_MULTIPLE).  Rank, size and the node
 * come from MPI; a launcher that says it started this process as one of
 * several while MPI runs it alone gives one warning line.  Modes:
 *   "auto"   (default) device buffers over NCCL when a CUDA device is usable,
 *            host buffers over MPI;
 *   "mpi"    every buffer over MPI (device buffers are staged through host);
 *   "nccl"   like "auto", but a missing usable CUDA device is an error.
 * NULL or "" means "auto"; an unknown word gives one warning line naming
 * these words, then "auto".  A second call does nothing.  After qel_finalize
 * the library cannot be initialised again when it had to initialise MPI. */
int qel_init(const char* mode);

/* qel_init on the processes of an MPI communicator: comm points to an
 * MPI_Comm (an intra-communicator this process belongs to; NULL means
 * MPI_COMM_WORLD), which the application has initialised MPI for.  The
 * library works on duplicates of it; ranks are ranks in it.
 * An application that finalises MPI itself may do so before qel_finalize:
 * MPI_Finalize then runs qel_finalize first (through an attribute of
 * MPI_COMM_SELF), while MPI still works. */
int qel_init_comm(const char* mode, const void* comm);

/* Rank and number of processes on this node. */
int qel_local_rank(int* local_rank);
int qel_local_size(int* local_size);

/* In-place all-reduce of count elements of type QEL_FLOAT or QEL_HALF:
 * average != 0 divides the sum by the number of processes.  Half sums are
 * formed in float and rounded to nearest even.  count 0 does nothing. */
int qel_allreduce(void* buf, int64_t count, QEL_Type type, int average);

/* qel_allreduce on the given channel; qel_allreduce is QEL_CHANNEL_FUSED.
 * QEL_CHANNEL_BCAST is refused (QEL_ERR_INVALID_ARG). */
int qel_allreduce_on(QEL_Channel channel, void* buf, int64_t count, QEL_Type type, int average);

/* An all-reduce of count pieces of host memory taken as one buffer, the
 * pieces back to back, on the given channel (like qel_allreduce_on): srcs[i]
 * holds sizes[i] bytes of input and dsts[i] receives the same bytes of the
 * result, or nothing if it is NULL (the process takes part all the same).
 * dsts[i] may be srcs[i] (in place); pieces must not overlap otherwise.
 * Sizes are whole numbers of elements; pieces of 0 bytes may have null
 * pointers.  Device memory is refused (QEL_ERR_INVALID_ARG).  The
 * processes must pass the same total size (their pieces may be cut
 * differently). */
int qel_allreduce_pieces(QEL_Channel channel, void* const* dsts, const void* const* srcs,
                         const size_t* sizes, int count, QEL_Type type, int average);

/* Every process's bytes bytes of send (host memory), placed in recv in rank
 * order (size * bytes bytes), on the channel's communicator: callers check
 * with it that their next call on that channel matches. */
int qel_allgather(QEL_Channel channel, const void* send, void* recv, int bytes);

/* Start an in-place all-reduce; writes an 8-byte handle for qel_wait.  The
 * buffer must stay untouched until then.  count 0 gives a handle that
 * completes at once. */
int qel_allreduce_async(void* buf, int64_t count, QEL_Type type, int average,
                        uint64_t* handle);

/* Complete a started all-reduce (the average is applied here).  Each handle
 * completes once; an unknown or already completed one gives
 * QEL_ERR_BAD_HANDLE. */
int qel_wait(uint64_t handle);

/* In-place broadcast of bytes bytes from root to every process.  type is
 * QEL_BYTE; QEL_FLOAT and QEL_HALF are accepted too and also mean bytes. */
int qel_bcast(void* buf, int bytes, QEL_Type type, int root);

/* Allocate at least bytes bytes, rounded up to a multiple of granularity
 * (0 counts as 1; a request of 0 bytes gets one granule): device memory when
 * a CUDA device is in use, 256-byte aligned host memory otherwise.  Returns
 * the usable size in bytes, or 0 with *ptr set to NULL on failure.
 * qel_free takes only pointers from qel_malloc (NULL does nothing), also
 * after qel_finalize. */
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
 * it.  Reductions started and never waited for are completed first, with one
 * warning line, and their results are not written back.  Then this process
 * announces that it is leaving and waits until every other process has done
 * the same (see the top of this file).  A second call does nothing. */
int qel_finalize(void);

/* Nonzero, with *rank (if not NULL) set to the lowest such rank, once some
 * other process has announced that it is leaving (its qel_finalize has
 * begun); 0 otherwise, and always 0 before qel_init.  Cheap (one test of
 * posted receives), thread-safe, meant for polling loops; it does not take
 * the library's call lock and may be called during qel_finalize. */
int qel_peer_left(int* rank);

#ifdef __cplusplus
}
#endif

#endif /* QEL_COLLECTIVE_QEL_H_ */
