// Processes that leave the job, and the polling wait of every host
// collective.
//
// At qel_init every process posts one receive per other process on a
// communicator of its own (the leave communicator).  A process that leaves
// (qel_finalize) sends one message to every other process on it, then waits
// until every other process's message has arrived before MPI is finalised:
// MPI_Finalize is collective in practice, and a process entering it while
// others still compute would otherwise hang there, and the others in their
// next collective.  A collective that waits for a process that has left
// gives up (QEL_ERR_PEER_LEFT) instead of waiting for ever.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "qel_state.h"
#include "qel_wait.h"

namespace qel {
namespace {

constexpr int kLeaveTag = 1;

struct Leave {
  std::mutex mutex;  // guards everything below except lowest and active
  MPI_Comm comm = MPI_COMM_NULL;
  int rank = 0;
  int size = 1;
  std::vector<MPI_Request> receives;  // one per rank, MPI_REQUEST_NULL for self and once arrived
  std::vector<int> payloads;
  std::vector<char> left;             // per rank: its notice has arrived
  std::vector<MPI_Request> sends;
  std::vector<int> send_payload;
  bool announced = false;
  std::atomic<bool> active{false};
  std::atomic<int> lowest{-1};  // lowest rank that has left, -1 for none
};

Leave& leave() {
  static Leave* const l = new Leave();  // outlives exit handlers
  return *l;
}

// Tests the posted receives; l.mutex is held.
void poll_locked(Leave& l) {
  if (l.receives.empty()) return;
  int count = 0;
  std::vector<int> indices(l.receives.size());
  if (MPI_Testsome(static_cast<int>(l.receives.size()), l.receives.data(), &count, indices.data(),
                   MPI_STATUSES_IGNORE) != MPI_SUCCESS ||
      count == MPI_UNDEFINED)
    return;
  for (int i = 0; i < count; ++i) l.left[indices[i]] = 1;
  for (int r = 0; r < l.size; ++r) {
    if (l.left[r]) {
      l.lowest.store(r);
      break;
    }
  }
}

bool everyone_left_locked(const Leave& l) {
  for (int r = 0; r < l.size; ++r)
    if (r != l.rank && !l.left[r]) return false;
  return true;
}

}  // namespace

int leave_start(const char* fn, MPI_Comm base, int rank, int size) {
  Leave& l = leave();
  std::lock_guard<std::mutex> lock(l.mutex);
  int rc = check_mpi(fn, MPI_Comm_dup(base, &l.comm));
  if (rc == QEL_SUCCESS) rc = check_mpi(fn, MPI_Comm_set_errhandler(l.comm, MPI_ERRORS_RETURN));
  if (rc != QEL_SUCCESS) return rc;
  l.rank = rank;
  l.size = size;
  l.receives.assign(size, MPI_REQUEST_NULL);
  l.payloads.assign(size, -1);
  l.left.assign(size, 0);
  l.sends.clear();
  l.send_payload.assign(1, rank);
  l.announced = false;
  l.lowest.store(-1);
  for (int r = 0; r < size && rc == QEL_SUCCESS; ++r) {
    if (r == rank) continue;
    rc = check_mpi(fn, MPI_Irecv(&l.payloads[r], 1, MPI_INT, r, kLeaveTag, l.comm, &l.receives[r]));
  }
  l.active.store(rc == QEL_SUCCESS);
  return rc;
}

int leave_lowest() {
  Leave& l = leave();
  if (!l.active.load()) return l.lowest.load();
  // Another thread polling right now gives the same answer a moment later.
  std::unique_lock<std::mutex> lock(l.mutex, std::try_to_lock);
  if (lock.owns_lock() && l.active.load()) poll_locked(l);
  return l.lowest.load();
}

int leave_announce_and_wait(const char* fn) {
  Leave& l = leave();
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    if (!l.active.load() || l.announced) return QEL_SUCCESS;
    l.announced = true;
    for (int r = 0; r < l.size; ++r) {
      if (r == l.rank) continue;
      MPI_Request request;
      const int rc = check_mpi(fn, MPI_Isend(l.send_payload.data(), 1, MPI_INT, r, kLeaveTag, l.comm, &request));
      if (rc != QEL_SUCCESS) return rc;
      l.sends.push_back(request);
    }
  }
  // Others may still compute for a long time (rank 0 writing a checkpoint):
  // sleep between looks, up to 10 ms.
  Backoff backoff(Backoff::Kind::kArrival, false, 10000);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(l.mutex);
      poll_locked(l);
      if (everyone_left_locked(l)) break;
    }
    backoff.pause();
  }
  std::lock_guard<std::mutex> lock(l.mutex);
  return check_mpi(fn, MPI_Waitall(static_cast<int>(l.sends.size()), l.sends.data(), MPI_STATUSES_IGNORE));
}

void leave_stop(const char* fn) {
  Leave& l = leave();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.active.store(false);
  if (l.comm == MPI_COMM_NULL) return;
  // Receives of processes that never announced (qel_init failed on the way,
  // or the caller finalises without waiting) are cancelled.
  for (MPI_Request& request : l.receives) {
    if (request == MPI_REQUEST_NULL) continue;
    MPI_Cancel(&request);
    MPI_Request_free(&request);
  }
  for (MPI_Request& request : l.sends)
    if (request != MPI_REQUEST_NULL) MPI_Request_free(&request);
  l.sends.clear();
  check_mpi(fn, MPI_Comm_free(&l.comm));
  l.comm = MPI_COMM_NULL;
}

void leave_forget() {
  Leave& l = leave();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.active.store(false);
  l.comm = MPI_COMM_NULL;
  l.receives.clear();
  l.sends.clear();
}

int wait_requests(const char* fn, std::mutex* mutex, MPI_Request* requests, int count, size_t bytes) {
  // MPI moves a non-blocking collective on only inside MPI calls: tests
  // spaced by sleeps would stall a large transfer, and a yield on a busy
  // machine gives the core away for a whole time slice.  So the tests come
  // back to back for the time the bytes take at 1 GiB/s (unless the node
  // has more processes than cores), then with yields for the policy's
  // yield phase plus their time at a slow 256 MiB/s; a wait that lasts
  // longer (a late peer) sleeps.
  constexpr int64_t kSpinMicrosPerMiB = 1000, kYieldMicrosPerMiB = 4096;
  const int64_t mib = static_cast<int64_t>(bytes >> 20);
  Backoff backoff(Backoff::Kind::kTransfer, !oversubscribed(state().local_size), Backoff::kDefaultCapMicros,
                  Backoff::kTransferYieldMicros + mib * kYieldMicrosPerMiB,
                  Backoff::kSpinMicros + mib * kSpinMicrosPerMiB);
  LeaveWatch watch;
  for (unsigned polls = 0;; ++polls) {
    int done = 0;
    int rc;
    {
      std::unique_lock<std::mutex> lock;
      if (mutex != nullptr) lock = std::unique_lock<std::mutex>(*mutex);
      rc = check_mpi(fn, MPI_Testall(count, requests, &done, MPI_STATUSES_IGNORE));
    }
    if (rc != QEL_SUCCESS || done) return rc;
    // A look at the leave notices costs a test of its own: now and then
    // while spinning, at every pause after.
    const bool spinning = backoff.spinning();
    if (polls % 64 == 0 || !spinning) {
      rc = watch.check(fn);
      if (rc != QEL_SUCCESS) return rc;
    }
    // While spinning the tests themselves are the spin: MPI moves the data
    // only inside them.
    if (!spinning) backoff.pause();
  }
}

}  // namespace qel

int qel_peer_left(int* rank) {
  const int who = qel::leave_lowest();
  if (who < 0) return 0;
  if (rank != nullptr) *rank = who;
  return 1;
}
