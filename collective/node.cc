// All-reduce of host buffers through shared memory between the processes of
// a node, with MPI between nodes.
//
// A communicator gets, when it is made, a window of shared memory from
// MPI_Win_allocate_shared on its processes of the node: every
// process owns one region of two halves ("slots") of kSlotBytes, read by all.
// A call moves through the buffer in chunks of at most one slot, using the
// two halves in turn; for each chunk every process
//   1. copies its input into its own slot;
//   2. waits until every process of the node has done so (a barrier on
//      counters in shared memory);
//   3. sums its own part of the chunk (part q of L equal parts for local
//      rank q) over every process's slot, in local rank order, into its own
//      slot; between nodes, all-reduces that part over MPI with the
//      processes of the same local rank;
//   4. waits until every process has its part (barrier);
//   5. copies every process's part out of that process's slot.
// A process's own part goes from its input to its output directly where
// they are contiguous, without passing through the slot.  A half is written
// again two chunks later, after the barrier of the chunk in between, by
// which time every process has copied out of it.  Each part
// is computed once, so every process gets the same bits.  Memory traffic per
// process is about two copies of the buffer plus the sum of its own part,
// against several passes for MPI's all-reduce between processes.
//
// The path needs the same number of processes on every node; otherwise the
// communicator stays on MPI.
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "qel_state.h"
#include "qel_wait.h"

namespace qel {
namespace {

// One slot; a region holds the header page and two slots.
constexpr size_t kSlotBytes = size_t{256} << 10;
constexpr size_t kHeaderBytes = 4096;
// Parts begin on 64-byte boundaries (16 floats, 32 halves, 4 complex128).
constexpr int64_t kPartAlignBytes = 64;

// A process's barrier counter, in its region.  32 bits, for the futex; the
// count wraps, and is compared by difference.
struct alignas(64) Header {
  std::atomic<uint32_t> arrived;   // barriers this process has reached
  std::atomic<uint32_t> sleepers;  // processes asleep on arrived
};
static_assert(sizeof(Header) <= kHeaderBytes, "the header fits its page");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "counters shared between processes need no lock");

}  // namespace

struct Node {
  MPI_Comm local = MPI_COMM_NULL;  // the node's processes
  MPI_Comm cross = MPI_COMM_NULL;  // the same local rank on every node
  int cross_size = 1;
  MPI_Win window = MPI_WIN_NULL;
  int me = 0;      // local rank
  int count = 1;   // local size
  bool spin = true;    // barriers spin before they yield: not when the node has fewer cores than processes
  std::vector<Header*> headers;
  std::vector<char*> slots;  // per local rank: its two slots, back to back
  uint32_t barriers = 0;     // barriers this process has passed (wraps)
  uint64_t chunks = 0;       // chunks this process has reduced (picks the slot)
};

namespace {



std::atomic<bool> g_enabled{true};
std::atomic<int64_t> g_chunk_limit{0};  // bytes; 0: kSlotBytes

bool reached(const Header& h, uint32_t k) {
  return static_cast<int32_t>(h.arrived.load(std::memory_order_acquire) - k) >= 0;
}

// A barrier asleep looks whether a process has left this often.
constexpr long kFutexTimeoutNs = 2000000;

// Sleeps until h.arrived may have changed from seen, at most timeout_ns.
void futex_wait(std::atomic<uint32_t>& word, uint32_t seen, long timeout_ns) {
  const timespec timeout{0, timeout_ns};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT, seen, &timeout, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

// Waits until every process of the node has reached barrier number k.  The
// others are in the same call, usually close: the wait policy's spin and
// yield (qel_wait.h), then sleep on the counter (the process that arrives
// wakes the sleepers), looking now and then whether a process has left.
int barrier(const char* fn, Node& n) {
  const uint32_t k = ++n.barriers;
  Header& mine = *n.headers[n.me];
  mine.arrived.store(k, std::memory_order_seq_cst);
  if (mine.sleepers.load(std::memory_order_seq_cst) > 0) futex_wake(mine.arrived);
  LeaveWatch watch;
  Backoff backoff(Backoff::Kind::kTransfer, n.spin);
  for (int q = 0; q < n.count; ++q) {
    Header& h = *n.headers[q];
    while (!reached(h, k)) {
      if (!backoff.sleeping()) {
        backoff.pause();
        continue;
      }
      // Counted before the last look, so that the process arriving either
      // is seen here or sees a sleeper to wake.
      h.sleepers.fetch_add(1, std::memory_order_seq_cst);
      const uint32_t seen = h.arrived.load(std::memory_order_seq_cst);
      if (static_cast<int32_t>(seen - k) < 0) futex_wait(h.arrived, seen, kFutexTimeoutNs);
      h.sleepers.fetch_sub(1, std::memory_order_seq_cst);
      const int rc = watch.check(fn);
      if (rc != QEL_SUCCESS) return rc;
    }
  }
  return QEL_SUCCESS;
}

// The pieces of a call as one buffer: byte offsets into it map to pieces.
class Pieces {
 public:
  Pieces(const Piece* pieces, int count) : pieces_(pieces), count_(count), starts_(count + 1, 0) {
    for (int i = 0; i < count; ++i) starts_[i + 1] = starts_[i] + pieces[i].bytes;
  }
  size_t bytes() const { return starts_[count_]; }

  // Copies [offset, offset + length) of the sources to out.
  void read(size_t offset, size_t length, char* out) const {
    visit(offset, length, [&](int i, size_t at, size_t n) {
      std::memcpy(out, static_cast<const char*>(pieces_[i].src) + at, n);
      out += n;
    });
  }
  // The sources' or destinations' bytes [offset, offset + length) if they
  // lie in one piece, else null.
  const char* source_run(size_t offset, size_t length) const {
    const int i = within(offset, length);
    return i < 0 ? nullptr : static_cast<const char*>(pieces_[i].src) + (offset - starts_[i]);
  }
  char* destination_run(size_t offset, size_t length) const {
    const int i = within(offset, length);
    return i < 0 || pieces_[i].dst == nullptr ? nullptr : static_cast<char*>(pieces_[i].dst) + (offset - starts_[i]);
  }
  // Copies in to [offset, offset + length) of the destinations (none for a
  // piece without a destination).
  void write(size_t offset, size_t length, const char* in) const {
    visit(offset, length, [&](int i, size_t at, size_t n) {
      if (pieces_[i].dst != nullptr) std::memcpy(static_cast<char*>(pieces_[i].dst) + at, in, n);
      in += n;
    });
  }

 private:
  int piece_at(size_t offset) const {
    return static_cast<int>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin()) - 1;
  }
  int within(size_t offset, size_t length) const {
    const int i = piece_at(offset);
    return i >= 0 && i < count_ && offset + length <= starts_[i + 1] ? i : -1;
  }
  template <class F>
  void visit(size_t offset, size_t length, F&& f) const {
    for (int i = piece_at(offset); length > 0 && i < count_; ++i) {
      const size_t at = offset - starts_[i];
      const size_t n = std::min(length, pieces_[i].bytes - at);
      if (n > 0) f(i, at, n);
      offset += n;
      length -= n;
    }
  }

  const Piece* pieces_;
  int count_;
  std::vector<size_t> starts_;
};

// Element bounds of part q of a chunk of elements elements.
int64_t part_begin(int64_t elements, int q, int parts, int64_t align) {
  if (q >= parts) return elements;
  const int64_t at = elements * q / parts;
  return at - at % align;
}

int free_node(const char* fn, Node& n) {
  int rc = QEL_SUCCESS;
  auto keep_first = [&rc](int step) {
    if (rc == QEL_SUCCESS) rc = step;
  };
  if (n.window != MPI_WIN_NULL) keep_first(check_mpi(fn, MPI_Win_free(&n.window)));
  if (n.cross != MPI_COMM_NULL) keep_first(check_mpi(fn, MPI_Comm_free(&n.cross)));
  if (n.local != MPI_COMM_NULL) keep_first(check_mpi(fn, MPI_Comm_free(&n.local)));
  return rc;
}

// Sets the node path up on comm (collective over comm).  Returns
// QEL_SUCCESS with *used false, having released what it made, where the
// path does not apply.
int start_node(const char* fn, Node& n, MPI_Comm comm, int rank, bool* used) {
  *used = false;
  int rc = check_mpi(fn, MPI_Comm_split_type(comm, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, &n.local));
  if (rc == QEL_SUCCESS) rc = check_mpi(fn, MPI_Comm_rank(n.local, &n.me));
  if (rc == QEL_SUCCESS) rc = check_mpi(fn, MPI_Comm_size(n.local, &n.count));
  // Every node must have as many processes as this one: the parts must
  // match between nodes.
  int sizes[2] = {n.count, -n.count};
  if (rc == QEL_SUCCESS) rc = check_mpi(fn, MPI_Allreduce(MPI_IN_PLACE, sizes, 2, MPI_INT, MPI_MAX, comm));
  if (rc != QEL_SUCCESS || n.count == 1 || sizes[0] != -sizes[1]) {
    const int free_rc = free_node(fn, n);
    return rc == QEL_SUCCESS ? free_rc : rc;
  }
  rc = check_mpi(fn, MPI_Comm_split(comm, n.me, rank, &n.cross));
  if (rc == QEL_SUCCESS) rc = check_mpi(fn, MPI_Comm_set_errhandler(n.cross, MPI_ERRORS_RETURN));
  if (rc == QEL_SUCCESS) rc = check_mpi(fn, MPI_Comm_size(n.cross, &n.cross_size));
  MPI_Info info = MPI_INFO_NULL;
  if (rc == QEL_SUCCESS) rc = check_mpi(fn, MPI_Info_create(&info));
  // Each region on pages of its owner's choosing.
  if (rc == QEL_SUCCESS) rc = check_mpi(fn, MPI_Info_set(info, "alloc_shared_noncontig", "true"));
  char* mine = nullptr;
  if (rc == QEL_SUCCESS)
    rc = check_mpi(fn, MPI_Win_allocate_shared(static_cast<MPI_Aint>(kHeaderBytes + 2 * kSlotBytes), 1, info,
                                               n.local, &mine, &n.window));
  if (info != MPI_INFO_NULL) MPI_Info_free(&info);
  for (int q = 0; q < n.count && rc == QEL_SUCCESS; ++q) {
    MPI_Aint size = 0;
    int unit = 0;
    char* base = nullptr;
    rc = check_mpi(fn, MPI_Win_shared_query(n.window, q, &size, &unit, &base));
    if (rc == QEL_SUCCESS && (base == nullptr || size < static_cast<MPI_Aint>(kHeaderBytes + 2 * kSlotBytes)))
      rc = fail(QEL_ERR_MPI, fn, "MPI error: the shared window of local rank %d is too small", q);
    if (rc != QEL_SUCCESS) break;
    n.headers.push_back(reinterpret_cast<Header*>(base));
    n.slots.push_back(base + kHeaderBytes);
  }
  if (rc == QEL_SUCCESS) {
    Header* mine = new (n.headers[n.me]) Header();
    mine->arrived.store(0, std::memory_order_release);
    mine->sleepers.store(0, std::memory_order_release);
    // Every header is set before anyone reads one.
    rc = check_mpi(fn, MPI_Barrier(n.local));
  }
  if (rc != QEL_SUCCESS) {
    free_node(fn, n);
    return rc;
  }
  n.spin = !oversubscribed(n.count);
  *used = true;
  return QEL_SUCCESS;
}

// One chunk: bytes [offset, offset + elements * size) of the pieces.  This
// process's own part is read from its source and written to its
// destination directly where they lie in one piece; only the others go
// through its slot.
int reduce_chunk(const char* fn, Node& n, const Pieces& pieces, size_t offset, int64_t elements, QEL_Type type,
                 QEL_Op op, int divisor) {
  const State& s = state();
  const size_t size = type_size(type);
  const size_t half = (n.chunks++ & 1) * kSlotBytes;
  char* const own = n.slots[n.me] + half;
  const int64_t align = kPartAlignBytes / static_cast<int64_t>(size);
  const int64_t begin = part_begin(elements, n.me, n.count, align);
  const int64_t end = part_begin(elements, n.me + 1, n.count, align);
  const size_t part_at = offset + static_cast<size_t>(begin) * size;
  const size_t part_bytes = static_cast<size_t>(end - begin) * size;
  const char* own_source = pieces.source_run(part_at, part_bytes);
  if (own_source == nullptr) {
    pieces.read(offset, static_cast<size_t>(elements) * size, own);
    own_source = own + begin * size;
  } else {
    pieces.read(offset, static_cast<size_t>(begin) * size, own);
    pieces.read(part_at + part_bytes, static_cast<size_t>(elements - end) * size, own + end * size);
  }
  int rc = barrier(fn, n);
  if (rc != QEL_SUCCESS) return rc;

  // With other nodes the result is final only after their sums are in.
  char* direct = n.cross_size == 1 ? pieces.destination_run(part_at, part_bytes) : nullptr;
  if (end > begin) {
    std::vector<const char*> in(n.count);
    for (int q = 0; q < n.count; ++q) in[q] = q == n.me ? own_source : n.slots[q] + half + begin * size;
    char* out = own + begin * size;
    reduce_parts(out, direct, in.data(), n.count, end - begin, type, op, n.cross_size == 1 ? divisor : 0);
    if (n.cross_size > 1) {
      MPI_Request request;
      rc = check_mpi(fn, MPI_Iallreduce(MPI_IN_PLACE, out, static_cast<int>(end - begin),
                                        mpi_type(s, type), mpi_op(s, type, op), n.cross, &request));
      if (rc == QEL_SUCCESS) rc = wait_requests(fn, nullptr, &request, 1, static_cast<size_t>(end - begin) * size);
      if (rc != QEL_SUCCESS) return rc;
      divide(out, end - begin, type, divisor);
    }
  }
  rc = barrier(fn, n);
  if (rc != QEL_SUCCESS) return rc;
  for (int q = 0; q < n.count; ++q) {
    if (q == n.me && direct != nullptr) continue;
    const int64_t b = part_begin(elements, q, n.count, align);
    const int64_t e = part_begin(elements, q + 1, n.count, align);
    if (e > b) pieces.write(offset + b * size, static_cast<size_t>(e - b) * size, n.slots[q] + half + b * size);
  }
  return QEL_SUCCESS;
}

}  // namespace

LeaveWatch::LeaveWatch() = default;

int LeaveWatch::expired() {
  const int who = leave_lowest();
  if (who < 0) return -1;
  const auto now = std::chrono::steady_clock::now();
  if (!seen_) {
    seen_ = true;
    since_ = now;
  } else if (now - since_ > std::chrono::milliseconds(QEL_LEAVE_GRACE_MS)) {
    return who;
  }
  return -1;
}

int LeaveWatch::check(const char* fn) {
  const int who = expired();
  return who < 0 ? QEL_SUCCESS : peer_left(fn, who);
}

int peer_left(const char* fn, int who) {
  return fail(QEL_ERR_PEER_LEFT, fn, "process %d has left the job while this call waited for it", who);
}

int node_start(const char* fn, Comm& comm) {
  Node* n = new Node();
  bool used = false;
  const int rc = start_node(fn, *n, comm.mpi, comm.rank, &used);
  if (used) comm.node = n;
  else delete n;
  return rc;
}

int node_stop(const char* fn, Comm& comm) {
  if (comm.node == nullptr) return QEL_SUCCESS;
  const int rc = free_node(fn, *comm.node);
  delete comm.node;
  comm.node = nullptr;
  return rc;
}

void node_forget(Comm& comm) {
  delete comm.node;
  comm.node = nullptr;
}

bool node_serves(const Comm& comm) { return g_enabled.load() && comm.node != nullptr; }

int node_allreduce(const char* fn, Comm& comm, const Piece* pieces, int count, QEL_Type type, QEL_Op op,
                   int divisor) {
  Node& n = *comm.node;
  const Pieces all(pieces, count);
  const size_t size = type_size(type);
  const int64_t limit_bytes = g_chunk_limit.load();
  size_t chunk_bytes = limit_bytes > 0 ? std::min(kSlotBytes, static_cast<size_t>(limit_bytes)) : kSlotBytes;
  chunk_bytes = std::max(size, chunk_bytes - chunk_bytes % size);
  const int64_t total = static_cast<int64_t>(all.bytes() / size);
  const int64_t per_chunk = static_cast<int64_t>(chunk_bytes / size);
  for (int64_t done = 0; done < total;) {
    const int64_t elements = std::min(per_chunk, total - done);
    const int rc = reduce_chunk(fn, n, all, static_cast<size_t>(done) * size, elements, type, op, divisor);
    if (rc != QEL_SUCCESS) return rc;
    done += elements;
  }
  return QEL_SUCCESS;
}

}  // namespace qel

int qel_internal_set_node_path(int on) { return qel::g_enabled.exchange(on != 0) ? 1 : 0; }

int64_t qel_internal_set_node_chunk_bytes(int64_t bytes) { return qel::g_chunk_limit.exchange(bytes > 0 ? bytes : 0); }
