/*
 * qel: collective communication for data-parallel training.
 *
 * Host buffers travel through MPI (and, for all-reduces between the
 * processes of one node, through shared memory); in a CUDA build, device
 * buffers travel through NCCL, and all device work (copies and collectives)
 * runs on one library-owned CUDA stream; qel_stream.h orders it with a
 * caller's stream.  Every call that moves data is collective: all processes
 * must make the same calls in the same order (within each family below).
 * The collectives: all-reduce (sum, minimum, maximum, product of any element
 * type, a sum optionally divided), broadcast from any root, allgather(v),
 * alltoallv and reduce-scatter.
 *
 * Communicators: every collective runs on a communicator (qel_comm_t), the
 * job's (qel_comm_world, made by qel_init) or one made from a list of its
 * ranks (qel_comm_create).  Calls on one communicator pair across processes
 * in the order they are made, and are serialised inside the library; calls
 * on different communicators never pair with each other, so threads may use
 * different communicators at once.  Each communicator has its own node path
 * (shared memory between its processes of one node).  MPI_COMM_WORLD is left
 * to the caller.  Device buffers go through NCCL on the job's communicator
 * (in the order agreed with the other processes, qel_stream.h) and through
 * host copies on the others.

 * Every failure returns a code other than QEL_SUCCESS and writes one line to
 * standard error naming the function and the MPI, NCCL or CUDA error text;
 * qel_status_string names a code and qel_last_error repeats the line.
 *
 * Waiting: every wait for another process follows one policy (qel_wait.h):
 * a short spin (for a host collective, about as long as its bytes take to
 * move), then, for data that is moving, yields, then sleeps of a growing
 * fraction of the time waited (at most 1 ms apart), so that a process
 * waiting minutes for a late peer uses a few percent of a core.
 *
 * Processes that leave: qel_finalize first tells every other process that
 * this one is leaving, then waits (sleeping) until all of them have said the
 * same, and only then finalises MPI.  A host collective (every call below
 * that communicates, and qel_wait) waits by polling, and gives up with
 * QEL_ERR_PEER_LEFT when a process has left and the call has still not
 * completed QEL_LEAVE_GRACE_MS later (a process that leaves has finished its
 * own part of every call it made, so a call it took part in completes
 * within that time).  A process that has left can take part in no further
 * collective, and MPI may still write into the buffer of a call that gave
 * up: the caller should end the process.
 */
#ifndef QEL_COLLECTIVE_QEL_H_
#define QEL_COLLECTIVE_QEL_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Element types.  QEL_BYTE is the type code qel_bcast is called with.
 * Halves and bfloat16 are computed in float and rounded once to nearest
 * even (see qel_half.h); integers wrap around (two's complement); bool is
 * one byte holding 0 or 1; complex numbers are pairs (real, imaginary) of
 * float or double. */
typedef enum QEL_Type {
  QEL_FLOAT = 0,      /* IEEE 754 binary32 */
  QEL_HALF = 1,       /* IEEE 754 binary16 */
  QEL_BYTE = 2,       /* raw bytes (moved, never reduced) */
  QEL_DOUBLE = 3,     /* IEEE 754 binary64 */
  QEL_BFLOAT16 = 4,   /* the upper half of a binary32 */
  QEL_INT8 = 5,
  QEL_UINT8 = 6,
  QEL_INT16 = 7,
  QEL_UINT16 = 8,
  QEL_INT32 = 9,
  QEL_UINT32 = 10,
  QEL_INT64 = 11,
  QEL_UINT64 = 12,
  QEL_COMPLEX64 = 13,  /* two binary32 */
  QEL_COMPLEX128 = 14, /* two binary64 */
  QEL_BOOL = 15
} QEL_Type;

/* Reduction operations.  Per element, over the processes in rank order:
 *   QEL_OP_SUM      the sum; for bool, logical or;
 *   QEL_OP_PRODUCT  the product (complex: (ac - bd) + (ad + bc)i); for
 *                   bool, logical and;
 *   QEL_OP_MIN/MAX  the least / greatest value; for bool, logical and / or;
 *                   refused for complex types.  For floating-point types
 *                   any NaN makes the result NaN, and -0 counts as less
 *                   than +0, so the result does not depend on the order. */
typedef enum QEL_Op {
  QEL_OP_SUM = 0,
  QEL_OP_MIN = 1,
  QEL_OP_MAX = 2,
  QEL_OP_PRODUCT = 3,
  /* The sum divided by the number of processes of the communicator (see
   * qel_op_average_over): floating-point types in their own precision
   * (halves and bfloat16 in float, rounded once; complex numbers per
   * component), integers with floor division (as Python's //); refused for
   * bool.  Only on the communicator calls below. */
  QEL_OP_AVERAGE = 4
} QEL_Op;

/* Bytes of one element of type: 4, 2, 1, 8, 2, 1, 1, 2, 2, 4, 4, 8, 8, 8,
 * 16, 1 in the order above; 0 for an unknown type. */
size_t qel_type_size(QEL_Type type);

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

/* Kept until the op library calls the communicator API.
 * Communicators, one per family of calls: calls on different channels
 * never pair with each other across processes, and calls on one channel
 * pair in the order they are made.  All-reduces take FUSED or SYNC (only
 * those have the node path); the other collectives with a channel take
 * any. */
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

/* This process's node among the job's nodes (numbered in the order of their
 * lowest ranks), the number of nodes, and 1 if every node runs the same
 * number of processes, else 0. */
int qel_nodes(int* node, int* nodes, int* same_sizes);

/* In-place all-reduce of count elements of type QEL_FLOAT or QEL_HALF:
 * average != 0 divides the sum by the number of processes.  Half sums are
 * formed in float and rounded to nearest even.  count 0 does nothing. */
int qel_allreduce(void* buf, int64_t count, QEL_Type type, int average);

/* Kept until the op library calls the communicator API. */
/* qel_allreduce on the given channel; qel_allreduce is QEL_CHANNEL_FUSED.
 * QEL_CHANNEL_BCAST is refused (QEL_ERR_INVALID_ARG). */
int qel_allreduce_on(QEL_Channel channel, void* buf, int64_t count, QEL_Type type, int average);

/* Kept until the op library calls the communicator API. */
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

/* Kept until the op library calls the communicator API. */
/* qel_allreduce_pieces for any element type and operation (QEL_BYTE is
 * refused), on QEL_CHANNEL_FUSED or QEL_CHANNEL_SYNC, with the same rules
 * for the pieces.  divisor 0 or 1 means none; above 1 the QEL_OP_SUM result
 * is divided by it, for floating-point types only (float and double in
 * their own type, half and bfloat16 in float and rounded once, complex
 * numbers per component); a divisor with another operation, with an integer
 * or with bool is refused.  qel_allreduce_pieces(..., average) is
 * qel_allreduce_ex(..., QEL_OP_SUM, average ? size : 0).
 *
 * Every process gets the same bits.  Order: between the processes of one
 * node (the shared-memory path) every element is combined once, in local
 * rank order (((x0 op x1) op x2) ...), halves and bfloat16 accumulated in
 * float and rounded once, then divided; between nodes, and wherever that
 * path does not serve, in MPI's order, halves and bfloat16 rounded at
 * every step. */
int qel_allreduce_ex(QEL_Channel channel, void* const* dsts, const void* const* srcs,
                     const size_t* sizes, int count, QEL_Type type, QEL_Op op, int divisor);

/* Kept until the op library calls the communicator API. */
/* Every process's bytes bytes of send (host memory), placed in recv in rank
 * order (size * bytes bytes), on the channel's communicator: callers check
 * with it that their next call on that channel matches. */
int qel_allgather(QEL_Channel channel, const void* send, void* recv, int bytes);

/* The collectives below take any channel, and host or device memory (a
 * device buffer goes through NCCL on the library's stream and the call
 * returns once it is done, or through a host copy in mode "mpi"); send and
 * receive buffers are both host or both device memory.  Byte counts are
 * size_t: above INT_MAX, MPI is called in rounds.  Every process passes the
 * same sizes for every rank (a mismatch is not detected: MPI may fail or
 * wait).  Counts of 0 everywhere complete at once; null pointers are
 * allowed with 0 bytes. */

/* Kept until the op library calls the communicator API. */
/* recv receives every process's send in rank order: recv_bytes[r] bytes
 * from rank r (size entries; recv_bytes[rank] must be send_bytes).  Only
 * the data travels (no padding to the largest).  send may be recv's own
 * block (in place); otherwise the buffers must not overlap. */
int qel_allgatherv(QEL_Channel channel, const void* send, size_t send_bytes, void* recv,
                   const size_t* recv_bytes);

/* Kept until the op library calls the communicator API. */
/* qel_bcast with a channel and a size_t byte count: bytes bytes of buf from
 * root (any rank) to every process, in place. */
int qel_bcast_ex(QEL_Channel channel, void* buf, size_t bytes, int root);

/* Kept until the op library calls the communicator API. */
/* Every process sends block i of send (send_bytes[i] bytes, the blocks back
 * to back in rank order) to rank i, which places it at block r (r the
 * sender) of its recv (recv_bytes[r] bytes, back to back in rank order).
 * send_bytes[i] on rank r must equal recv_bytes[r] on rank i.  send and
 * recv must not overlap. */
int qel_alltoallv(QEL_Channel channel, const void* send, const size_t* send_bytes, void* recv,
                  const size_t* recv_bytes);

/* Kept until the op library calls the communicator API. */
/* The element-wise reduction of every process's send (the sum of
 * recv_counts elements) with the operation and divisor rules of
 * qel_allreduce_ex; rank r receives block r of it (recv_counts[r] elements,
 * the blocks in rank order) in recv.  recv must not overlap send. */
int qel_reducescatter(QEL_Channel channel, const void* send, void* recv, const int64_t* recv_counts,
                      QEL_Type type, QEL_Op op, int divisor);

/* Start an in-place all-reduce; writes an 8-byte handle for qel_wait.  The
 * buffer must stay untouched until then.  count 0 gives a handle that
 * completes at once. */
int qel_allreduce_async(void* buf, int64_t count, QEL_Type type, int average,
                        uint64_t* handle);

/* Complete a started all-reduce (the average is applied here).  Each handle
 * completes once; an unknown or already completed one gives
 * QEL_ERR_BAD_HANDLE. */
int qel_wait(uint64_t handle);

/* In-place broadcast of bytes bytes from root (any rank) to every process,
 * on QEL_CHANNEL_BCAST.  type is QEL_BYTE; every other type is accepted too
 * and also means bytes. */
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


/* ---- Communicators ----
 *
 * A communicator is a set of the job's processes with ranks 0..size-1 of
 * its own.  qel_comm_world gives the job's, made by qel_init and released by
 * qel_finalize (qel_comm_free on it does nothing).  qel_comm_create is
 * called by every process of the job, in the same order, with the same
 * list of distinct job ranks (nranks >= 1): the communicator of those
 * processes, rank i being ranks[i]; a process not in the list gets NULL.  A
 * list that differs between processes fails everywhere
 * (QEL_ERR_INVALID_ARG).  qel_comm_free releases one (collective over its
 * processes; NULL does nothing); communicators still alive at qel_finalize
 * are released there, and only the handle is left for qel_comm_free. */
typedef struct qel_comm* qel_comm_t;

int qel_comm_world(qel_comm_t* comm);
int qel_comm_create(const int* ranks, int nranks, qel_comm_t* comm);
int qel_comm_free(qel_comm_t comm);

/* This process's rank in comm, its number of processes, and the same for
 * the processes of comm on this node. */
int qel_comm_rank(qel_comm_t comm, int* rank);
int qel_comm_size(qel_comm_t comm, int* size);
int qel_comm_local_rank(qel_comm_t comm, int* local_rank);
int qel_comm_local_size(qel_comm_t comm, int* local_size);

/* An average over n contributors, for processes of which some contribute
 * nothing (a process that has stopped feeding data): QEL_OP_AVERAGE, the sum
 * divided by n instead of the communicator's size.  n < 1 gives a value
 * that every call refuses. */
QEL_Op qel_op_average_over(int n);

/* ---- Collectives on a communicator ----
 *
 * Every call: send and recv in host memory (stream NULL) or both in device
 * memory, in place when send == recv (where allowed).  A device buffer is
 * read after the work queued on stream so far and the work queued on stream
 * afterwards sees the result (stream NULL: the library's stream); the call
 * returns once the result is written.  Counts are elements of type
 * (QEL_BYTE: bytes).  A process that contributes nothing to a reduction
 * passes send NULL: it adds the identity of op (0 for sums and averages, 1
 * for products, the greatest and the least value for minimum and maximum).
 * Counts of 0 complete at once.  The reductions follow qel_allreduce_ex's
 * rules for types, operations and the order of combination. */

/* recv = op over the processes of send, count elements. */
int qel_comm_allreduce(const void* send, void* recv, int64_t count, QEL_Type type, QEL_Op op, qel_comm_t comm,
                       void* stream);

/* Group calls: qel_comm_allreduce calls of host buffers (stream NULL) made
 * by this thread between qel_group_start and qel_group_end are only
 * checked when made; qel_group_end reduces them, every run of consecutive
 * calls on one communicator with one type and operation as one reduction
 * of their buffers back to back (no copy into a buffer of their own on the
 * node path), and returns the first failure.  Their results are in recv
 * only after qel_group_end.  Every process makes the same calls in the
 * group, with the same counts.  Groups nest (the outermost end reduces);
 * calls of device buffers inside a group run at once. */
int qel_group_start(void);
int qel_group_end(void);

/* qel_comm_allreduce started: writes a handle that qel_wait completes (the
 * result is in recv only then).  recv (and send) stay untouched until then.
 * Started calls pair across processes in the order they are started. */
int qel_comm_allreduce_start(const void* send, void* recv, int64_t count, QEL_Type type, QEL_Op op,
                             qel_comm_t comm, void* stream, uint64_t* handle);

/* recv of every process = send of root (a rank of comm); only root reads
 * send (other processes may pass NULL). */
int qel_comm_bcast(const void* send, void* recv, size_t count, QEL_Type type, int root, qel_comm_t comm,
                   void* stream);

/* recv = every process's send in rank order, recv_counts[r] elements from
 * rank r (recv_counts[rank] == send_count); send may be this process's own
 * block of recv. */
int qel_comm_allgatherv(const void* send, size_t send_count, void* recv, const size_t* recv_counts, QEL_Type type,
                        qel_comm_t comm, void* stream);

/* Block i of send (send_counts[i] elements, blocks back to back) goes to
 * rank i, which places it at block r (r the sender) of recv; send_counts[i]
 * on rank r equals recv_counts[r] on rank i.  No overlap. */
int qel_comm_alltoallv(const void* send, const size_t* send_counts, void* recv, const size_t* recv_counts,
                       QEL_Type type, qel_comm_t comm, void* stream);

/* The reduction of every process's send (the sum of recv_counts elements);
 * rank r receives block r of it (recv_counts[r] elements).  No overlap. */
int qel_comm_reducescatter(const void* send, void* recv, const int64_t* recv_counts, QEL_Type type, QEL_Op op,
                           qel_comm_t comm, void* stream);

#ifdef __cplusplus
}
#endif

#endif /* QEL_COLLECTIVE_QEL_H_ */
