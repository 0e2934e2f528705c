// CUDA and NCCL paths.  Compiled with QEL_HAVE_CUDA=1 in a CUDA build; the
// second half of the file stands in for them otherwise.
//
// The CUDA runtime and NCCL are loaded at run time (qel_cuda_api.h).  All
// device work of the library runs on one non-blocking stream of the bound
// device, and every NCCL collective goes through one communicator.  NCCL
// needs the same calls in the same order on every process.  Unless the
// caller orders them itself (qel_device_caller_orders), one worker thread
// issues them: before each NCCL call the processes agree which families have
// a call waiting on every process, and the worker issues those in family
// order, whichever threads made them and in whatever order.  The worker
// makes rounds only while a call is queued on its process.
//
// A peer that leaves (qel_finalize) would leave NCCL waiting for ever: the
// communicator is non-blocking, no call waits for the device on the host
// (every wait polls an event), and a wait that outlasts a departed peer by
// QEL_LEAVE_GRACE_MS aborts the communicator and gives up with
// QEL_ERR_PEER_LEFT.
#include "qel_device.h"

#include <cstring>

#if QEL_HAVE_CUDA

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qel_cuda_api.h"
#include "qel_half.h"
#include "qel_wait.h"

namespace qel {
namespace {

const QelCudaApi& cu() { return *qel_cuda_api(); }

// One NCCL call waiting for the worker.
struct Request {
  Family family;
  std::function<int()> issue;  // enqueues the call on the device stream
  bool issued = false;
  int rc = QEL_SUCCESS;
  int left = -1;  // rc QEL_ERR_PEER_LEFT: the rank that left
};

struct Worker {
  std::mutex mutex;
  std::condition_variable cv;  // requests queued, issued, stop
  std::deque<Request*> queues[kFamilyCount];
  bool stop = false;
  bool failed = false;  // agreement is broken: no further NCCL call
  int failed_rc = QEL_SUCCESS;
  int failed_left = -1;
  std::thread thread;
  MPI_Comm comm = MPI_COMM_NULL;  // agreement rounds only
  int size = 1;
  std::atomic<long> rounds{0};  // agreement rounds made
};

// The caller makes the device calls of all families in one order on every
// process (qel_device_caller_orders): no agreement rounds.
std::atomic<bool> g_caller_orders{false};

struct Device {
  bool usable = false;
  int device = 0;  // the bound device
  bool nccl = false;
  cudaStream_t stream = nullptr;  // copies and collectives, in issue order
  ncclComm_t comm = nullptr;      // non-blocking
  // Held while an NCCL call is issued or the communicator aborted.
  std::mutex issue_mutex;
  // The communicator was aborted (a peer left, or NCCL failed): every later
  // NCCL call fails at once.  aborted_rc says how.
  std::atomic<bool> aborted{false};
  int aborted_rc = QEL_SUCCESS;
  int aborted_left = -1;
  Worker worker;
  // Device buffers that qel_free gave back, by size: allocating and freeing
  // device memory may synchronise the whole device, so buffers are reused
  // and only released at teardown.
  std::mutex pool_mutex;
  std::multimap<size_t, void*> pool;
  std::map<void*, size_t> sizes;  // every device buffer handed out
};

Device& g() {
  static Device* const d = new Device();  // outlives exit handlers
  return *d;
}

int check_cuda(const char* fn, cudaError_t e) {
  if (e == cudaSuccess) return QEL_SUCCESS;
  cu().cudaGetLastError();  // clear the sticky error of the failed call
  return fail(QEL_ERR_CUDA, fn, "CUDA error: %s", cu().cudaGetErrorString(e));
}

int check_nccl(const char* fn, ncclResult_t r, ncclComm_t comm = nullptr) {
  if (r == ncclSuccess) return QEL_SUCCESS;
  const char* detail = comm != nullptr ? cu().ncclGetLastError(comm) : nullptr;
  return fail(QEL_ERR_NCCL, fn, "NCCL error: %s%s%s", cu().ncclGetErrorString(r),
              detail != nullptr && *detail != '\0' ? ": " : "", detail != nullptr ? detail : "");
}

int first_error(int a, int b) { return a != QEL_SUCCESS ? a : b; }

// Calls arrive on threads whose current device may be another one (a new
// thread starts on device 0): device work is done on the bound device.
int use_device(const char* fn) { return check_cuda(fn, cu().cudaSetDevice(g().device)); }

bool spin_here() { return !oversubscribed(state().local_size); }

// Aborts the communicator once (issue_mutex held): its queued and running
// operations end, so that streams waiting for them are released.
void abort_locked(int rc, int left) {
  Device& d = g();
  if (d.aborted.load() || d.comm == nullptr) return;
  cu().ncclCommAbort(d.comm);
  d.aborted_rc = rc;
  d.aborted_left = left;
  d.aborted.store(true);
}

void abort_comm(int rc, int left) {
  std::lock_guard<std::mutex> lock(g().issue_mutex);
  abort_locked(rc, left);
}

// The failure of a call made after the communicator was aborted.
int aborted_failure(const char* fn) {
  const Device& d = g();
  if (d.aborted_rc == QEL_ERR_PEER_LEFT) return peer_left(fn, d.aborted_left);
  return fail(d.aborted_rc, fn, "NCCL error: the communicator was aborted after an earlier failure");
}

// The state of the communicator's last call (ncclInProgress while it is
// still being enqueued) and any asynchronous error.
ncclResult_t comm_state(ncclComm_t comm) {
  ncclResult_t state = ncclSuccess;
  const ncclResult_t r = cu().ncclCommGetAsyncError(comm, &state);
  return r != ncclSuccess ? r : state;
}

// Completes an NCCL call on the non-blocking communicator: a call may
// return ncclInProgress while NCCL enqueues it (which may need the peers:
// connections are made at the first use), so the state is polled until it
// settles.  A peer that has left for QEL_LEAVE_GRACE_MS aborts the
// communicator (QEL_ERR_PEER_LEFT, *left set, no line: the caller writes
// it); an NCCL failure aborts it too.  issue_mutex is held.
int settle(const char* fn, ncclComm_t comm, ncclResult_t r, int* left) {
  if (r == ncclInProgress) {
    Backoff backoff(Backoff::Kind::kTransfer, spin_here());
    LeaveWatch watch;
    while ((r = comm_state(comm)) == ncclInProgress) {
      const int who = watch.expired();
      if (who >= 0) {
        abort_locked(QEL_ERR_PEER_LEFT, who);
        *left = who;
        return QEL_ERR_PEER_LEFT;
      }
      backoff.pause();
    }
  }
  if (r == ncclSuccess) return QEL_SUCCESS;
  const int rc = check_nccl(fn, r, comm);
  abort_locked(rc, -1);
  return rc;
}

// An NCCL call on the library's communicator, settled (see settle).
// Every NCCL call of issue() goes through it.
thread_local int* t_left = nullptr;  // where settle reports a departed peer
int nccl(const char* fn, ncclResult_t r) {
  int ignored = -1;
  return settle(fn, g().comm, r, t_left != nullptr ? t_left : &ignored);
}

// How NCCL carries a reduction of a QEL_Type: its type, how many of its
// elements make one of ours (complex numbers are pairs), its operation, and
// whether the sum is divided afterwards through host memory.
struct NcclReduction {
  bool possible = false;
  ncclDataType_t type = ncclFloat;
  size_t factor = 1;
  ncclRedOp_t op = ncclSum;
  bool divide_after = false;
};

NcclReduction nccl_reduction(QEL_Type type, QEL_Op op, int divisor) {
  NcclReduction r;
  r.possible = true;
  switch (type) {
    case QEL_FLOAT: r.type = ncclFloat; break;
    case QEL_DOUBLE: r.type = ncclDouble; break;
    case QEL_HALF: r.type = ncclHalf; break;
    case QEL_BFLOAT16: r.type = ncclBfloat16; break;
    case QEL_INT8: r.type = ncclInt8; break;
    case QEL_UINT8: r.type = ncclUint8; break;
    case QEL_INT32: r.type = ncclInt32; break;
    case QEL_UINT32: r.type = ncclUint32; break;
    case QEL_INT64: r.type = ncclInt64; break;
    case QEL_UINT64: r.type = ncclUint64; break;
    case QEL_BOOL: r.type = ncclUint8; break;  // 0 or 1: or is the maximum, and the minimum
    case QEL_COMPLEX64: r.type = ncclFloat, r.factor = 2; break;  // sums only, per component
    case QEL_COMPLEX128: r.type = ncclDouble, r.factor = 2; break;
    default: r.possible = false; break;  // 16-bit integers
  }
  if (r.factor == 2 && op != QEL_OP_SUM) r.possible = false;
  switch (op) {
    case QEL_OP_SUM: r.op = type == QEL_BOOL ? ncclMax : ncclSum; break;
    case QEL_OP_PRODUCT: r.op = type == QEL_BOOL ? ncclMin : ncclProd; break;
    case QEL_OP_AVERAGE: r.possible = false; break;  // resolved to a divided sum before
    case QEL_OP_MIN: r.op = ncclMin; break;
    case QEL_OP_MAX: r.op = ncclMax; break;
  }
  // NCCL's average scales every contribution before summing, which loses
  // the small values of half precision: halves and bfloat16 are summed and
  // divided once afterwards, like any divisor other than the number of
  // processes.
  if (divisor > 1) {
    const bool wide = type == QEL_FLOAT || type == QEL_DOUBLE || type == QEL_COMPLEX64 || type == QEL_COMPLEX128;
    if (wide && divisor == state().size) r.op = ncclAvg;
    else r.divide_after = true;
  }
  return r;
}

// ---- The worker ----

// One agreement round: the bits set on every process.  The others enter it
// once they too have a call queued: polls with the wait policy (qel_wait.h)
// and gives up with QEL_ERR_PEER_LEFT (*left set) once a process has left
// for QEL_LEAVE_GRACE_MS.
int agree(Worker& w, int mine, int* agreed, int* left) {
  const char* const fn = "qel device worker";
  MPI_Request request;
  int rc = check_mpi(fn, MPI_Iallreduce(&mine, agreed, 1, MPI_INT, MPI_BAND, w.comm, &request));
  Backoff backoff(Backoff::Kind::kArrival, spin_here());
  LeaveWatch watch;
  for (unsigned polls = 0; rc == QEL_SUCCESS; ++polls) {
    int done = 0;
    rc = check_mpi(fn, MPI_Test(&request, &done, MPI_STATUS_IGNORE));
    if (rc != QEL_SUCCESS || done) break;
    if (polls % 64 == 0 || !backoff.spinning()) {
      *left = watch.expired();
      if (*left >= 0) return QEL_ERR_PEER_LEFT;
    }
    backoff.pause();
  }
  if (rc == QEL_SUCCESS) w.rounds.fetch_add(1);
  return rc;
}

bool any_queued(const Worker& w) {
  for (const auto& q : w.queues)
    if (!q.empty()) return true;
  return false;
}

// Runs r's issue() on the calling thread, in the agreed or the caller's
// order.
void issue_one(Request& r) {
  Device& d = g();
  std::lock_guard<std::mutex> lock(d.issue_mutex);
  if (d.aborted.load()) {
    r.rc = d.aborted_rc;
    r.left = d.aborted_left;
    return;
  }
  t_left = &r.left;
  r.rc = r.issue();
  t_left = nullptr;
}

void worker_main() {
  Device& d = g();
  Worker& w = d.worker;
  cu().cudaSetDevice(d.device);
  // Pauses between rounds that agree on nothing (the others have calls of
  // other families queued): the same policy as any wait for another process.
  Backoff between(Backoff::Kind::kArrival, spin_here());
  for (;;) {
    int mine = 0;
    {
      // Rounds only while something is queued here: an idle process takes
      // part in none (a process with a call queued waits in its round for
      // the others to queue theirs).
      std::unique_lock<std::mutex> lock(w.mutex);
      w.cv.wait(lock, [&] { return any_queued(w) || w.stop; });
      if (!any_queued(w)) return;  // stopping; nothing can be queued then
      for (int f = 0; f < kFamilyCount; ++f)
        if (!w.queues[f].empty()) mine |= 1 << f;
    }
    int agreed = mine, left = -1;
    const int rc = w.size > 1 ? agree(w, mine, &agreed, &left) : QEL_SUCCESS;
    if (rc != QEL_SUCCESS) {
      // The round cannot be completed: no further NCCL call can be agreed.
      if (rc == QEL_ERR_PEER_LEFT) abort_comm(rc, left);
      std::lock_guard<std::mutex> lock(w.mutex);
      w.failed = true;
      w.failed_rc = rc;
      w.failed_left = left;
      for (auto& q : w.queues) {
        for (Request* r : q) {
          r->rc = rc;
          r->left = left;
          r->issued = true;
        }
        q.clear();
      }
      w.cv.notify_all();
      return;
    }
    if (agreed == 0) {
      between.pause();
      continue;
    }
    between.reset();
    for (int f = 0; f < kFamilyCount; ++f) {
      if (!(agreed & (1 << f))) continue;
      Request* r;
      {
        std::lock_guard<std::mutex> lock(w.mutex);
        r = w.queues[f].front();
        w.queues[f].pop_front();
      }
      issue_one(*r);
      std::lock_guard<std::mutex> lock(w.mutex);
      r->issued = true;
      w.cv.notify_all();
    }
  }
}

// Has issue run in the agreed order (or, when the caller orders, at once on
// this thread) and returns once it has run: the NCCL calls are then queued
// on the device stream, not finished.  A peer that left is named here, on
// the caller's thread.
int submit(const char* fn, Family family, std::function<int()> issue) {
  Device& d = g();
  Worker& w = d.worker;
  Request r;
  r.family = family;
  r.issue = std::move(issue);
  if (g_caller_orders.load()) {
    const int rc = use_device(fn);
    if (rc != QEL_SUCCESS) return rc;
    issue_one(r);
  } else {
    std::unique_lock<std::mutex> lock(w.mutex);
    if (w.failed) {
      if (w.failed_rc == QEL_ERR_PEER_LEFT) return peer_left(fn, w.failed_left);
      return fail(w.failed_rc, fn, "the device worker could not agree with the other processes");
    }
    w.queues[family].push_back(&r);
    w.cv.notify_all();
    w.cv.wait(lock, [&] { return r.issued; });
  }
  if (r.rc == QEL_ERR_PEER_LEFT) return peer_left(fn, r.left);
  if (r.rc != QEL_SUCCESS && d.aborted.load() && r.rc == d.aborted_rc) return aborted_failure(fn);
  return r.rc;
}

int start_worker(const char* fn, MPI_Comm comm, int size) {
  Worker& w = g().worker;
  int rc = check_mpi(fn, MPI_Comm_dup(comm, &w.comm));
  if (rc == QEL_SUCCESS) rc = check_mpi(fn, MPI_Comm_set_errhandler(w.comm, MPI_ERRORS_RETURN));
  if (rc != QEL_SUCCESS) return rc;
  w.size = size;
  w.stop = false;
  w.failed = false;
  w.thread = std::thread(worker_main);
  return QEL_SUCCESS;
}

// Nothing is queued when the library is torn down (no call is in progress),
// so the worker is in no round and stops at once.
void stop_worker() {
  Worker& w = g().worker;
  if (w.thread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(w.mutex);
      w.stop = true;
      w.cv.notify_all();
    }
    w.thread.join();
  }
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (w.comm != MPI_COMM_NULL && !finalized) MPI_Comm_free(&w.comm);
  w.comm = MPI_COMM_NULL;
}

// ---- Set-up ----

// The device count; a runtime without a driver or without a device counts
// as no device, any other failure is an error.
int count_devices(const char* fn, int* count) {
  *count = 0;
  if (!cu().cudart) return QEL_SUCCESS;  // no CUDA installation
  const cudaError_t e = cu().cudaGetDeviceCount(count);
  if (e == cudaErrorNoDevice || e == cudaErrorInsufficientDriver) {
    cu().cudaGetLastError();
    *count = 0;
    return QEL_SUCCESS;
  }
  return check_cuda(fn, e);
}

int create_nccl_comm(const char* fn, MPI_Comm comm, int rank, int size) {
  // Rank 0 sends whether it could make the id, so that the others do not
  // wait in NCCL for an id that never comes.
  struct {
    int ok;
    ncclUniqueId id;
  } message;
  std::memset(&message, 0, sizeof message);
  int rc = QEL_SUCCESS;
  if (rank == 0) {
    rc = check_nccl(fn, cu().ncclGetUniqueId(&message.id));
    message.ok = rc == QEL_SUCCESS;
  }
  const int mpi_rc = check_mpi(fn, MPI_Bcast(&message, sizeof message, MPI_BYTE, 0, comm));
  if (rc != QEL_SUCCESS || mpi_rc != QEL_SUCCESS) return first_error(rc, mpi_rc);
  if (!message.ok) return fail(QEL_ERR_NCCL, fn, "NCCL error: rank 0 could not create the communicator id");
  // Non-blocking: no NCCL call may keep a thread from seeing that a peer
  // has left.
  ncclConfig_t config = NCCL_CONFIG_INITIALIZER;
  config.blocking = 0;
  ncclComm_t c = nullptr;
  ncclResult_t r = cu().ncclCommInitRankConfig(&c, size, message.id, rank, &config);
  if (r == ncclInProgress && c != nullptr) {
    Backoff backoff(Backoff::Kind::kArrival, spin_here());
    while ((r = comm_state(c)) == ncclInProgress) backoff.pause();
  }
  rc = check_nccl(fn, r, c);
  if (rc != QEL_SUCCESS) {
    if (c != nullptr) cu().ncclCommAbort(c);
    return rc;
  }
  g().comm = c;
  return QEL_SUCCESS;
}

// Waits for the work queued on the library stream before event, polling:
// no thread ever blocks in CUDA on work that a departed peer would keep
// from completing.  Once a peer has left for QEL_LEAVE_GRACE_MS, or NCCL
// reports a failure, the communicator is aborted (which ends its
// operations) and the wait gives up with the call's line.
int wait_event(const char* fn, cudaEvent_t event) {
  Device& d = g();
  Backoff backoff(Backoff::Kind::kTransfer, spin_here());
  LeaveWatch watch;
  for (unsigned polls = 0;; ++polls) {
    const cudaError_t e = cu().cudaEventQuery(event);
    if (e == cudaSuccess) return QEL_SUCCESS;
    if (e != cudaErrorNotReady) return check_cuda(fn, e);
    if (polls % 64 == 0 || !backoff.spinning()) {
      if (d.aborted.load()) return aborted_failure(fn);
      if (d.nccl) {
        std::lock_guard<std::mutex> lock(d.issue_mutex);
        const ncclResult_t r = d.aborted.load() ? ncclSuccess : comm_state(d.comm);
        if (r != ncclSuccess && r != ncclInProgress) {
          const int rc = check_nccl(fn, r, d.comm);
          abort_locked(rc, -1);
          return rc;
        }
      }
      const int who = watch.expired();
      if (who >= 0) {
        abort_comm(QEL_ERR_PEER_LEFT, who);
        return peer_left(fn, who);
      }
    }
    backoff.pause();
  }
}

// Waits for the event and releases it.
int finish_event(const char* fn, cudaEvent_t e) {
  const int rc = wait_event(fn, e);
  cu().cudaEventDestroy(e);
  return rc;
}

int record(const char* fn, cudaStream_t s, cudaEvent_t* e) {
  *e = nullptr;
  int rc = check_cuda(fn, cu().cudaEventCreateWithFlags(e, cudaEventDisableTiming));
  if (rc == QEL_SUCCESS) rc = check_cuda(fn, cu().cudaEventRecord(*e, s));
  if (rc != QEL_SUCCESS && *e != nullptr) {
    cu().cudaEventDestroy(*e);
    *e = nullptr;
  }
  return rc;
}

// Waits for everything queued on the library stream so far.
int finish_stream(const char* fn) {
  cudaEvent_t e = nullptr;
  const int rc = record(fn, g().stream, &e);
  return rc != QEL_SUCCESS ? rc : finish_event(fn, e);
}

// A device sum divided once on the host, like the host path.
int divide_on_host(const char* fn, void* buf, int64_t count, QEL_Type type, int divisor) {
  const size_t bytes = static_cast<size_t>(count) * type_size(type);
  std::vector<char> host(bytes);
  cudaStream_t s = g().stream;
  int rc = check_cuda(fn, cu().cudaMemcpyAsync(host.data(), buf, bytes, cudaMemcpyDeviceToHost, s));
  if (rc == QEL_SUCCESS) rc = finish_stream(fn);
  if (rc != QEL_SUCCESS) return rc;
  divide(host.data(), count, type, divisor);
  rc = check_cuda(fn, cu().cudaMemcpyAsync(buf, host.data(), bytes, cudaMemcpyHostToDevice, s));
  return rc != QEL_SUCCESS ? rc : finish_stream(fn);
}

// Has issue() run in the family's turn (submit) and records *event after
// its NCCL calls.  On failure, work already queued is completed (or ended
// by the aborted communicator) before the buffers go back to the caller.
int issue_recorded(const char* fn, Family family, const std::function<int()>& issue, cudaEvent_t* event) {
  Device& d = g();
  *event = nullptr;
  const int rc = submit(fn, family, [&] {
    const int issue_rc = issue();
    return issue_rc != QEL_SUCCESS ? issue_rc : record(fn, d.stream, event);
  });
  if (rc == QEL_SUCCESS) return rc;
  if (*event != nullptr) cu().cudaEventDestroy(*event);
  *event = nullptr;
  if (!d.aborted.load()) finish_stream(fn);
  return rc;
}

// issue_recorded, then waits for the calls.
int issue_and_wait(const char* fn, Family family, const std::function<int()>& issue) {
  cudaEvent_t event = nullptr;
  const int rc = issue_recorded(fn, family, issue, &event);
  return rc != QEL_SUCCESS ? rc : finish_event(fn, event);
}

// NCCL calls between ncclGroupStart and ncclGroupEnd (which enqueues them).
int grouped(const char* fn, const std::function<int()>& calls) {
  int rc = check_nccl(fn, cu().ncclGroupStart());
  if (rc != QEL_SUCCESS) return rc;
  rc = calls();
  const int end = nccl(fn, cu().ncclGroupEnd());
  return rc != QEL_SUCCESS ? rc : end;
}

// Finalises the communicator, which NCCL completes together with the
// other processes, then frees it.  Every process gets here at about the
// same time (qel_finalize first waits until all have announced that they
// leave), but one whose communicator was aborted takes no part: a
// finalisation that has not completed QEL_LEAVE_GRACE_MS later is given up
// and the communicator aborted instead (no line: nothing is lost).
int close_comm(const char* fn) {
  Device& d = g();
  std::lock_guard<std::mutex> lock(d.issue_mutex);
  ncclResult_t r = cu().ncclCommFinalize(d.comm);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(QEL_LEAVE_GRACE_MS);
  Backoff backoff(Backoff::Kind::kArrival, spin_here());
  while (r == ncclSuccess || r == ncclInProgress) {
    r = comm_state(d.comm);
    if (r != ncclInProgress) break;
    if (std::chrono::steady_clock::now() > give_up) {
      abort_locked(QEL_SUCCESS, -1);
      return QEL_SUCCESS;
    }
    backoff.pause();
  }
  if (r != ncclSuccess) {
    const int rc = check_nccl(fn, r, d.comm);
    abort_locked(rc, -1);
    return rc;
  }
  return check_nccl(fn, cu().ncclCommDestroy(d.comm));
}

bool all_equal(const size_t* v, int n) {
  for (int r = 1; r < n; ++r)
    if (v[r] != v[0]) return false;
  return true;
}

}  // namespace

int device_init(const char* fn, Mode mode, MPI_Comm comm, int rank, int size) {
  Device& d = g();
  int count = 0;
  int rc = count_devices(fn, &count);
  if (rc == QEL_SUCCESS && count > 0) rc = check_cuda(fn, cu().cudaGetDevice(&d.device));
  // All processes decide together: a failure anywhere fails qel_init
  // everywhere, and NCCL is used only where every process can take part.
  int mine[3] = {rc == QEL_SUCCESS, count > 0, count > 0 && cu().nccl};
  int all[3];
  const int mpi_rc = check_mpi(fn, MPI_Allreduce(mine, all, 3, MPI_INT, MPI_MIN, comm));
  if (rc != QEL_SUCCESS || mpi_rc != QEL_SUCCESS) return first_error(rc, mpi_rc);
  if (!all[0]) return fail(QEL_ERR_CUDA, fn, "CUDA error: another process could not query its CUDA devices");
  if (mode == Mode::kNccl && !all[2]) {
    return fail(QEL_ERR_CUDA, fn, "mode \"nccl\" needs a usable CUDA device and NCCL on every process: %s",
                count == 0 ? "this process has no usable CUDA device"
                           : !cu().nccl ? "NCCL (libnccl.so.2) was not found" : "another process has none");
  }
  if (count == 0) return QEL_SUCCESS;
  d.aborted.store(false);
  d.usable = true;
  rc = use_device(fn);
  if (rc == QEL_SUCCESS) rc = check_cuda(fn, cu().cudaStreamCreateWithFlags(&d.stream, cudaStreamNonBlocking));
  if (rc != QEL_SUCCESS || mode == Mode::kMpi) return rc;
  if (!all[2]) {
    if (rank == 0)
      fail(QEL_SUCCESS, fn, "warning: not every process has a usable CUDA device and NCCL: device buffers go through MPI");
    return QEL_SUCCESS;
  }
  rc = create_nccl_comm(fn, comm, rank, size);
  if (rc == QEL_SUCCESS) rc = start_worker(fn, comm, size);
  d.nccl = rc == QEL_SUCCESS;
  return rc;
}

int device_teardown(const char* fn) {
  Device& d = g();
  stop_worker();
  // An aborted communicator is gone already.
  int rc = d.comm != nullptr && !d.aborted.load() ? close_comm(fn) : QEL_SUCCESS;
  d.comm = nullptr;
  d.aborted.store(false);
  if (d.stream != nullptr) {
    // A stream whose work an aborted communicator left unfinished is not
    // waited for.
    rc = first_error(rc, check_cuda(fn, cu().cudaStreamDestroy(d.stream)));
  }
  d.stream = nullptr;
  {
    std::lock_guard<std::mutex> lock(d.pool_mutex);
    for (auto& entry : d.pool) {
      d.sizes.erase(entry.second);
      rc = first_error(rc, check_cuda(fn, cu().cudaFree(entry.second)));
    }
    d.pool.clear();
  }
  d.usable = false;
  d.nccl = false;
  return rc;
}

bool device_usable() { return g().usable; }
bool nccl_active() { return g().nccl; }
void device_caller_orders(bool on) { g_caller_orders.store(on); }
long device_rounds() { return g().worker.rounds.load(); }

bool is_device_pointer(const void* p) {
  if (!g().usable || p == nullptr) return false;
  cudaPointerAttributes attributes;
  if (cu().cudaPointerGetAttributes(&attributes, p) != cudaSuccess) {
    cu().cudaGetLastError();
    return false;
  }
  return attributes.type == cudaMemoryTypeDevice || attributes.type == cudaMemoryTypeManaged;
}

int device_malloc(const char* fn, void** p, size_t bytes) {
  Device& d = g();
  {
    std::lock_guard<std::mutex> lock(d.pool_mutex);
    auto it = d.pool.find(bytes);
    if (it != d.pool.end()) {
      *p = it->second;
      d.pool.erase(it);
      return QEL_SUCCESS;
    }
  }
  int rc = use_device(fn);
  if (rc == QEL_SUCCESS) rc = check_cuda(fn, cu().cudaMalloc(p, bytes));
  if (rc != QEL_SUCCESS) return rc;
  std::lock_guard<std::mutex> lock(d.pool_mutex);
  d.sizes[*p] = bytes;
  return QEL_SUCCESS;
}

int device_free(const char* fn, void* p) {
  Device& d = g();
  std::lock_guard<std::mutex> lock(d.pool_mutex);
  auto it = d.sizes.find(p);
  // Kept for reuse while the library runs; after qel_finalize released the
  // pool, a buffer freed late goes back to CUDA at once.
  if (d.usable && it != d.sizes.end()) {
    d.pool.emplace(it->second, p);
    return QEL_SUCCESS;
  }
  if (it != d.sizes.end()) d.sizes.erase(it);
  return check_cuda(fn, cu().cudaFree(p));
}

int copy(const char* fn, void* dst, const void* src, size_t bytes) {
  if (bytes == 0) return QEL_SUCCESS;
  if (!is_device_pointer(dst) && !is_device_pointer(src)) {
    std::memcpy(dst, src, bytes);
    return QEL_SUCCESS;
  }
  const int rc = use_device(fn);
  return rc != QEL_SUCCESS ? rc : check_cuda(fn, cu().cudaMemcpyAsync(dst, src, bytes, cudaMemcpyDefault, g().stream));
}

int copy_sync(const char* fn) {
  if (!g().usable) return QEL_SUCCESS;
  const int rc = use_device(fn);
  return rc != QEL_SUCCESS ? rc : finish_stream(fn);
}

int staged_copy(const char* fn, Family, void* dst, const void* src, size_t bytes) {
  cudaStream_t s = g().stream;
  int rc = use_device(fn);
  if (rc == QEL_SUCCESS) rc = check_cuda(fn, cu().cudaMemcpyAsync(dst, src, bytes, cudaMemcpyDefault, s));
  return rc != QEL_SUCCESS ? rc : finish_stream(fn);
}

bool nccl_reduces(QEL_Type type, QEL_Op op) { return nccl_reduction(type, op, 0).possible; }

int nccl_allreduce(const char* fn, Family family, void* buf, int64_t count, QEL_Type type, QEL_Op op, int divisor,
                   DeviceEvent* done) {
  Device& d = g();
  const NcclReduction r = nccl_reduction(type, op, divisor);
  cudaEvent_t event = nullptr;
  int rc = issue_recorded(fn, family, [&] {
    return nccl(fn, cu().ncclAllReduce(buf, buf, static_cast<size_t>(count) * r.factor, r.type, r.op, d.comm, d.stream));
  }, &event);
  if (rc != QEL_SUCCESS) return rc;
  if (done == nullptr || r.divide_after) {
    rc = finish_event(fn, event);
    if (rc == QEL_SUCCESS && r.divide_after) rc = divide_on_host(fn, buf, count, type, divisor);
    // An event that is complete already, for the caller's later wait.
    if (rc == QEL_SUCCESS && done != nullptr) rc = record(fn, d.stream, reinterpret_cast<cudaEvent_t*>(done));
    return rc;
  }
  *done = event;
  return QEL_SUCCESS;
}

int device_event_wait(const char* fn, DeviceEvent event) {
  if (event == nullptr) return QEL_SUCCESS;  // completed when it was started
  return finish_event(fn, static_cast<cudaEvent_t>(event));
}

int nccl_bcast(const char* fn, Family family, void* buf, size_t bytes, int root) {
  Device& d = g();
  return issue_and_wait(fn, family, [&] {
    return nccl(fn, cu().ncclBroadcast(buf, buf, bytes, ncclUint8, root, d.comm, d.stream));
  });
}

// All sizes equal: one ncclAllGather; otherwise every rank broadcasts its
// block, in one group.
int nccl_allgatherv(const char* fn, Family family, const void* send, void* recv, const size_t* recv_bytes) {
  Device& d = g();
  const int size = state().size, me = state().rank;
  const std::vector<size_t> at = block_offsets(recv_bytes, size);
  char* out = static_cast<char*>(recv);
  return issue_and_wait(fn, family, [&] {
    if (all_equal(recv_bytes, size))
      return nccl(fn, cu().ncclAllGather(send, recv, recv_bytes[0], ncclUint8, d.comm, d.stream));
    return grouped(fn, [&] {
      int rc = QEL_SUCCESS;
      for (int r = 0; r < size && rc == QEL_SUCCESS; ++r) {
        if (recv_bytes[r] == 0) continue;
        const void* from = r == me ? send : out + at[r];
        rc = nccl(fn, cu().ncclBroadcast(from, out + at[r], recv_bytes[r], ncclUint8, r, d.comm, d.stream));
      }
      return rc;
    });
  });
}

// A send and a receive per rank with data, in one group.
int nccl_alltoallv(const char* fn, Family family, const void* send, const size_t* send_bytes, void* recv,
                   const size_t* recv_bytes) {
  Device& d = g();
  const int size = state().size;
  const std::vector<size_t> from = block_offsets(send_bytes, size), to = block_offsets(recv_bytes, size);
  return issue_and_wait(fn, family, [&] {
    return grouped(fn, [&] {
      int rc = QEL_SUCCESS;
      for (int r = 0; r < size && rc == QEL_SUCCESS; ++r) {
        if (send_bytes[r] > 0)
          rc = nccl(fn, cu().ncclSend(static_cast<const char*>(send) + from[r], send_bytes[r], ncclUint8, r,
                                      d.comm, d.stream));
        if (rc == QEL_SUCCESS && recv_bytes[r] > 0)
          rc = nccl(fn, cu().ncclRecv(static_cast<char*>(recv) + to[r], recv_bytes[r], ncclUint8, r, d.comm,
                                      d.stream));
      }
      return rc;
    });
  });
}

// Counts all equal: one ncclReduceScatter; otherwise one ncclReduce per
// rank to that rank, in one group.
int nccl_reducescatter(const char* fn, Family family, const void* send, void* recv, const int64_t* counts,
                       QEL_Type type, QEL_Op op, int divisor) {
  Device& d = g();
  const int size = state().size, me = state().rank;
  const NcclReduction r = nccl_reduction(type, op, divisor);
  const size_t element = type_size(type);
  std::vector<size_t> bytes(static_cast<size_t>(size));
  for (int q = 0; q < size; ++q) bytes[q] = static_cast<size_t>(counts[q]) * element;
  const std::vector<size_t> at = block_offsets(bytes.data(), size);
  int rc = issue_and_wait(fn, family, [&] {
    if (all_equal(bytes.data(), size))
      return nccl(fn, cu().ncclReduceScatter(send, recv, static_cast<size_t>(counts[0]) * r.factor, r.type, r.op,
                                             d.comm, d.stream));
    return grouped(fn, [&] {
      int one = QEL_SUCCESS;
      for (int q = 0; q < size && one == QEL_SUCCESS; ++q) {
        if (counts[q] == 0) continue;
        one = nccl(fn, cu().ncclReduce(static_cast<const char*>(send) + at[q], q == me ? recv : nullptr,
                                       static_cast<size_t>(counts[q]) * r.factor, r.type, r.op, q, d.comm,
                                       d.stream));
      }
      return one;
    });
  });
  if (rc == QEL_SUCCESS && r.divide_after) rc = divide_on_host(fn, recv, counts[me], type, divisor);
  return rc;
}

// ---- Stream order with the caller's streams ----

int device_event_record(const char* fn, void* stream, DeviceEvent* event) {
  *event = nullptr;
  cudaEvent_t e = nullptr;
  int rc = use_device(fn);
  if (rc == QEL_SUCCESS) rc = record(fn, stream != nullptr ? static_cast<cudaStream_t>(stream) : g().stream, &e);
  if (rc == QEL_SUCCESS) *event = e;
  return rc;
}

int device_stream_wait(const char* fn, void* stream, DeviceEvent event) {
  if (event == nullptr) return QEL_SUCCESS;
  cudaStream_t s = stream != nullptr ? static_cast<cudaStream_t>(stream) : g().stream;
  return check_cuda(fn, cu().cudaStreamWaitEvent(s, static_cast<cudaEvent_t>(event), 0));
}

int device_event_release(const char* fn, DeviceEvent event) {
  if (event == nullptr) return QEL_SUCCESS;
  return check_cuda(fn, cu().cudaEventDestroy(static_cast<cudaEvent_t>(event)));
}

int device_count(const char* fn, int* count) { return count_devices(fn, count); }

int device_select(const char* fn, int device, const char** error) {
  *error = nullptr;
  if (!cu().cudart) {
    *error = "no CUDA runtime (libcudart.so.12) was found";
    return fail(QEL_ERR_CUDA, fn, "CUDA error: %s", *error);
  }
  const cudaError_t e = cu().cudaSetDevice(device);
  if (e != cudaSuccess) *error = cu().cudaGetErrorString(e);
  return check_cuda(fn, e);
}

int device_current(const char* fn, int* device) {
  *device = -1;
  if (!cu().cudart) return fail(QEL_ERR_CUDA, fn, "CUDA error: no CUDA runtime (libcudart.so.12) was found");
  return check_cuda(fn, cu().cudaGetDevice(device));
}

}  // namespace qel

#else  // !QEL_HAVE_CUDA

namespace qel {
namespace {
int no_cuda(const char* fn) { return fail(QEL_ERR_CUDA, fn, "CUDA error: this build has no CUDA support"); }
}  // namespace

int device_init(const char* fn, Mode mode, MPI_Comm, int, int) {
  if (mode != Mode::kNccl) return QEL_SUCCESS;
  return fail(QEL_ERR_CUDA, fn, "mode \"nccl\" needs a usable CUDA device: this build has no CUDA support");
}
int device_teardown(const char*) { return QEL_SUCCESS; }
bool device_usable() { return false; }
bool nccl_active() { return false; }
void device_caller_orders(bool) {}
long device_rounds() { return 0; }
bool is_device_pointer(const void*) { return false; }
int device_malloc(const char* fn, void**, size_t) { return no_cuda(fn); }
int device_free(const char* fn, void*) { return no_cuda(fn); }

int copy(const char*, void* dst, const void* src, size_t bytes) {
  if (bytes != 0) std::memcpy(dst, src, bytes);
  return QEL_SUCCESS;
}
int copy_sync(const char*) { return QEL_SUCCESS; }
int staged_copy(const char* fn, Family, void*, const void*, size_t) { return no_cuda(fn); }
bool nccl_reduces(QEL_Type, QEL_Op) { return false; }
int nccl_allreduce(const char* fn, Family, void*, int64_t, QEL_Type, QEL_Op, int, DeviceEvent*) { return no_cuda(fn); }
int device_event_wait(const char* fn, DeviceEvent) { return no_cuda(fn); }
int nccl_bcast(const char* fn, Family, void*, size_t, int) { return no_cuda(fn); }
int nccl_allgatherv(const char* fn, Family, const void*, void*, const size_t*) { return no_cuda(fn); }
int nccl_alltoallv(const char* fn, Family, const void*, const size_t*, void*, const size_t*) { return no_cuda(fn); }
int nccl_reducescatter(const char* fn, Family, const void*, void*, const int64_t*, QEL_Type, QEL_Op, int) {
  return no_cuda(fn);
}
int device_event_record(const char* fn, void*, DeviceEvent* event) {
  *event = nullptr;
  return no_cuda(fn);
}
int device_stream_wait(const char* fn, void*, DeviceEvent) { return no_cuda(fn); }
int device_event_release(const char*, DeviceEvent) { return QEL_SUCCESS; }
int device_count(const char*, int* count) {
  *count = 0;
  return QEL_SUCCESS;
}
int device_select(const char* fn, int, const char** error) {
  *error = "this build has no CUDA support";
  return no_cuda(fn);
}
int device_current(const char* fn, int* device) {
  *device = -1;
  return no_cuda(fn);
}

}  // namespace qel

#endif  // QEL_HAVE_CUDA
