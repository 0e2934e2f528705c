// State and helpers shared by libqel's sources.  Not installed, not part of
// the interface.
#ifndef QEL_COLLECTIVE_QEL_STATE_H_
#define QEL_COLLECTIVE_QEL_STATE_H_

#include <mpi.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <vector>

// The library is built with hidden visibility; the interface functions are
// the only symbols it exports.
#pragma GCC visibility push(default)
#include "qel.h"
#include "qel_internal.h"
#pragma GCC visibility pop

namespace qel {

// The job's communicators made at qel_init, one per family of the library's
// original calls, so that calls of different families made by different
// threads cannot pair up wrongly across processes.  kAllreduce is the job's
// communicator (qel_comm_world, and qel_allreduce's).  Their device calls share one NCCL communicator, in an
// interleaving that the device worker agrees on with the other processes
// (device.cc).
enum Family { kAllreduce, kSync, kAsync, kBcast, kFamilyCount };

enum class Mode { kAuto, kMpi, kNccl };

// QEL_Type and QEL_Op values are indices below these (QEL_OP_AVERAGE is a
// divided QEL_OP_SUM: no MPI operation of its own).
constexpr int kTypeCount = QEL_BOOL + 1;
constexpr int kOpCount = QEL_OP_PRODUCT + 1;

struct Node;  // the node path of a communicator (node.cc)

}  // namespace qel

// A communicator (qel.h).  Every MPI (or NCCL) call on mpi is made with mutex
// held, from the first start of a collective to its completion, so that the
// calls of one communicator pair across processes in the order they are
// made.
struct qel_comm {
  MPI_Comm mpi = MPI_COMM_NULL;
  int rank = 0;
  int size = 1;
  int local_rank = 0;
  int local_size = 1;
  // The job's communicators: their family (their turn on the NCCL
  // communicator); kFamilyCount for one made by qel_comm_create, whose
  // device buffers go through host copies.
  qel::Family family = qel::kFamilyCount;
  bool alive = false;  // its MPI objects exist (until qel_comm_free or teardown)
  std::mutex mutex;
  // Host all-reduces of several pieces over MPI pack them here (grows,
  // never shrinks; guarded by mutex).
  std::vector<char> staging;
  qel::Node* node = nullptr;  // null where the node path does not serve
};

namespace qel {

using Comm = qel_comm;

struct State {
  // Calls hold it shared for their whole length; qel_init and qel_finalize
  // hold it exclusively, so nothing is torn down under a running call.
  std::shared_mutex life;
  bool initialized = false;
  bool mpi_known = false;  // rank and size below come from MPI
  bool owns_mpi = false;   // qel_init called MPI_Init_thread
  int rank = 0;
  int size = 1;
  int local_rank = 0;
  int local_size = 1;
  // This process's node among the job's nodes, their number, and whether
  // each runs local_size processes (topology.cc).
  int node = 0;
  int nodes = 1;
  bool same_node_sizes = true;
  // The job's communicators (see Family); made at qel_init, never freed
  // (emptied at teardown), so that a handle stays valid.
  Comm channels[kFamilyCount];
  // Communicators made by qel_comm_create and not yet freed; released at
  // teardown.  qel_comm_create makes them over `control` (guarded by
  // control_mutex), so that other calls may run meanwhile.
  std::vector<Comm*> made;
  std::mutex made_mutex;
  MPI_Comm control = MPI_COMM_NULL;
  std::mutex control_mutex;
  // Halves and bfloat16 travel as this two-byte type; the reductions that
  // MPI has no operation for (reduce.cc) have their own.
  MPI_Datatype two_bytes = MPI_DATATYPE_NULL;
  MPI_Op own_ops[kTypeCount][kOpCount];

  State() {
    for (auto& ops : own_ops)
      for (MPI_Op& op : ops) op = MPI_OP_NULL;
  }
};

State& state();

// Writes "<fn>: <message>" as one line on stderr and returns code.
int fail(int code, const char* fn, const char* format, ...) __attribute__((format(printf, 3, 4)));

// QEL_SUCCESS for MPI_SUCCESS; otherwise QEL_ERR_MPI after the line
// "<fn>: MPI error: <MPI_Error_string>".
int check_mpi(const char* fn, int mpi_rc);

// One call into the library: holds State::life shared, and tells whether the
// library is initialised (if not, the not-initialised line has been written).
class Call {
 public:
  explicit Call(const char* fn);
  bool ok() const { return ok_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  bool ok_;
};

// Leave notices (leave.cc).  leave_start posts the receives on a duplicate
// of base; leave_lowest polls them and returns the lowest rank that has left
// (-1 for none); leave_announce_and_wait tells every other process that this
// one leaves and sleeps until all of them have said the same; leave_stop
// releases the communicator, leave_forget drops it after the caller has
// finalised MPI.
int leave_start(const char* fn, MPI_Comm base, int rank, int size);
int leave_lowest();
int leave_announce_and_wait(const char* fn);
void leave_stop(const char* fn);
void leave_forget();

// Gives up a wait once a process has left the job and QEL_LEAVE_GRACE_MS
// have passed since the wait learnt it: check returns QEL_ERR_PEER_LEFT
// with its line then, QEL_SUCCESS before.
// expired() is the same test without the line: the rank that has left
// once the grace has passed, -1 before (for a thread that waits on behalf
// of another, which writes the line).
class LeaveWatch {
 public:
  LeaveWatch();
  int check(const char* fn);
  int expired();

 private:
  bool seen_ = false;
  std::chrono::steady_clock::time_point since_{};
};

// Completes count requests that move about bytes bytes by polling
// MPI_Testall (holding *mutex, if not null, only for each test), with the
// wait policy of a transfer (qel_wait.h): it yields rather than sleeps for
// as long as those bytes may take.  Gives up with QEL_ERR_PEER_LEFT and its
// line once a process has left and QEL_LEAVE_GRACE_MS have passed since
// this wait learnt it.
int wait_requests(const char* fn, std::mutex* mutex, MPI_Request* requests, int count, size_t bytes);

// The line of a call that gives up because process who has left (written
// by LeaveWatch::check); returns QEL_ERR_PEER_LEFT.
int peer_left(const char* fn, int who);

// Element types and reductions (reduce.cc).  type_size: bytes of an
// element, 0 for an unknown type.  check_reduction: whether type, op and
// divisor make a reduction (a divisor only for floating-point sums, and with
// integer_division for integers too), with the failure
// line if not.  reduce_start makes the MPI datatype and operations of
// State (at qel_init), reduce_stop frees them.
size_t type_size(QEL_Type type);
bool is_floating(QEL_Type type);
// integer_division: a divisor with integers is allowed (floor division).
int check_reduction(const char* fn, QEL_Type type, QEL_Op op, int divisor, bool integer_division = false);
int reduce_start(const char* fn, State& s);
int reduce_stop(const char* fn, State& s);
void reduce_forget(State& s);  // after the caller has finalised MPI

// The MPI element type and operation of a reduction (own operations where
// MPI has none, or none with the rules of QEL_Op).
MPI_Datatype mpi_type(const State& s, QEL_Type type);
MPI_Op mpi_op(const State& s, QEL_Type type, QEL_Op op);

// buf[i] /= divisor for count elements (float and double in their own
// type, half and bfloat16 in float rounded once, complex per component,
// integers with floor division; bool unchanged); divisor <= 1 does nothing.
void divide(void* buf, int64_t count, QEL_Type type, int divisor);

// count elements of the identity of op: what a process that contributes
// nothing adds.
void fill_identity(void* buf, int64_t count, QEL_Type type, QEL_Op op);

// out[i] = in[0][i] op in[1][i] op ... op in[parts - 1][i], combined in that
// order (halves and bfloat16 in float, rounded once), then divided by
// divisor if it is above 1 (QEL_OP_SUM); also written to copy unless it is
// null.  out and copy may be one of the inputs.
void reduce_parts(void* out, void* copy, const char* const* in, int parts, int64_t n, QEL_Type type, QEL_Op op,
                  int divisor);

// One piece of a host all-reduce: bytes bytes of input at src, the result
// to dst (dst may be src).
struct Piece {
  void* dst;
  const void* src;
  size_t bytes;
};

// The node path (node.cc): all-reduce of host buffers through shared memory
// between the processes of a node, MPI between nodes.  node_start sets it up
// for a communicator (collective over it; leaves it without one where it
// does not apply); node_serves tells whether it serves the communicator;
// node_allreduce reduces the pieces as one buffer, with the communicator's
// mutex held by the caller.  node_stop releases it (collective), node_forget
// drops it after the caller has finalised MPI.
int node_start(const char* fn, Comm& comm);
int node_stop(const char* fn, Comm& comm);
void node_forget(Comm& comm);
bool node_serves(const Comm& comm);
int node_allreduce(const char* fn, Comm& comm, const Piece* pieces, int count, QEL_Type type, QEL_Op op,
                   int divisor);

// Offsets of n blocks of these sizes back to back; the last of the n + 1
// is the total.
std::vector<size_t> block_offsets(const size_t* sizes, int n);

// The limits of one MPI call (qel_internal.h): elements of a reduction,
// bytes of a byte-moving collective.
int64_t chunk_elements();
int64_t transfer_bytes();

// Checked, non-empty calls on one buffer of host or device memory
// (collective.cc): the all-reduce in place (device buffers through NCCL
// where it has the type and operation, otherwise through host memory), and
// the broadcast (check_bcast checks root and buffer).
int allreduce_buffer(const char* fn, Comm& comm, void* buf, int64_t count, QEL_Type type, QEL_Op op, int divisor);
int bcast_buffer(const char* fn, Comm& comm, void* buf, size_t bytes, int root);
int check_bcast(const char* fn, const Comm& comm, const void* buf, size_t bytes, int root);

// The communicator of a handle (qel_comm_t), checked: null with the failure
// line for a null or released one.  The caller holds a Call.
Comm* checked_comm(const char* fn, qel_comm_t comm);

// A reduction of the communicator interface resolved: QEL_OP_AVERAGE (and
// qel_op_average_over) as a sum and a divisor.  Checked (with the line) by
// resolve_reduction.
struct Reduction {
  QEL_Op op = QEL_OP_SUM;
  int divisor = 0;
};
int resolve_reduction(const char* fn, const Comm& comm, QEL_Type type, QEL_Op op, Reduction* out);

// qel_comm_allreduce and qel_comm_bcast, their lines naming fn.
int comm_allreduce(const char* fn, const void* send, void* recv, int64_t count, QEL_Type type, QEL_Op op,
                   qel_comm_t comm, void* stream);
int comm_bcast(const char* fn, const void* send, void* recv, size_t count, QEL_Type type, int root, qel_comm_t comm,
               void* stream);

// A call of the communicator interface: f(communicator, element size)
// under a Call, the communicator and the type checked.
template <class F>
int on_comm(const char* fn, qel_comm_t comm, QEL_Type type, F&& f) {
  Call call(fn);
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  Comm* c = checked_comm(fn, comm);
  if (c == nullptr) return QEL_ERR_INVALID_ARG;
  const size_t size = type_size(type);
  if (size == 0) return fail(QEL_ERR_INVALID_ARG, fn, "unknown type %d", static_cast<int>(type));
  return f(*c, size);
}

// The collectives of the communicator interface that gather.cc provides
// for the per-channel ones too (send and recv in bytes).
int comm_allgatherv(const char* fn, void* stream, Comm& comm, const void* send, size_t send_bytes, void* recv,
                    const size_t* recv_bytes);
int comm_alltoallv(const char* fn, void* stream, Comm& comm, const void* send, const size_t* send_bytes, void* recv,
                   const size_t* recv_bytes);
int comm_reducescatter(const char* fn, void* stream, Comm& comm, const void* send, void* recv,
                       const int64_t* recv_counts, QEL_Type type, QEL_Op op, int divisor, bool integer_division);

// Communicators of qel_comm_create released at teardown (lifecycle.cc).
void release_made(const char* fn, bool mpi_alive);

// Fills the node fields of State from the job's communicator and this
// process's node communicator (collective, at qel_init; topology.cc).
int read_nodes(const char* fn, MPI_Comm comm, MPI_Comm node, State& s);

// Launcher environment (launcher.cc): rank and size, -1 where not given;
// size_variable names where the size came from.
struct LauncherView {
  int rank = -1;
  int size = -1;
  const char* size_variable = nullptr;
};
LauncherView launcher_view();

// Completes every asynchronous all-reduce that was started and never waited
// for (collective.cc); used by qel_finalize.  mpi_alive: MPI is not yet
// finalised, so MPI requests can still be completed.
int complete_leftover_reductions(const char* fn, bool mpi_alive);

}  // namespace qel

#endif  // QEL_COLLECTIVE_QEL_STATE_H_
