/*
 * Makes the processes of an MPI job run the reductions of their AllReduceN kernels in one common
 * order, with rank 0 deciding that order. A kernel registers once with add, which gives it a
 * position, and then calls hand_over for each invocation. The background thread in run() then does
 * the work: each other rank sends rank 0 a kReady message for every hand-over. Rank 0 orders a
 * position once every process has handed over that position's next invocation, compares their
 * layouts, broadcasts a kOrder and calls run_pending, and the other ranks execute the orders in
 * the sequence they receive. mu_ guards the entries and handed_now_, which kernel threads share;
 * views_, orders_ and left_ are used by the service path without it. check_waits reports stalls
 * and processes that announced leaving through disconnect, and fails the job through hooks_.
 */
#include "scheduler.h"

#include <mpi.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <utility>

namespace tensorflow {
namespace qel_tensorflow_context {

namespace {

// Message bodies: kReady (to rank 0) holds position, handed count and a layout flag, then
// optionally n, type, average, n element counts and the name; kOrder (from rank 0) holds a count
// and then the positions to execute in that order; kLeaving holds a count and then the sender's
// handed count per position.
enum Tag { kReady = 1, kOrder = 2, kLeaving = 3 };

// While its process waits for the others, the background thread first looks
// again at once (yielding the core) this many times, then pauses for
// growing times up to kMaxPauseUs (short: the others are usually close
// behind, and a pause costs a few microseconds of CPU).
constexpr int kSpins = 8;
// After the kSpins yields, successive pauses are 10, 20, 40, 80 and 160 us, then 200 us (the cap)
// from then on.
constexpr int kFirstPauseUs = 10;
constexpr int kMaxPauseUs = 200;
// Rank 0 looks this often while idle (the stall report, processes that
// left); the others sleep until they have something to hand over.
constexpr std::chrono::milliseconds kIdleLook(100);
// A hand_over notifies cv_, so a sleeping thread wakes earlier than this.
constexpr std::chrono::milliseconds kIdleSleep(1000);
// How often waits are examined for the stall report and for processes that
// left.
constexpr double kWaitCheckSeconds = 0.01;
// A process other than rank 0 that waits for a process which has left
// leaves the report to rank 0 for this long.
constexpr double kLeaveGraceSeconds = 3.0;

// comm_ is stored as a void* to the MPI_Comm allocated in connect.
MPI_Comm& comm_of(void* p) { return *static_cast<MPI_Comm*>(p); }

// Messages are sequences of 64-bit integers and strings.
class Writer {
 public:
  // Eight raw bytes in host byte order, read back by Reader::i64.
  void i64(int64_t v) { bytes_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  // Length-prefixed: "ab" becomes the 8-byte value 2 followed by 'a' and 'b'.
  void str(const std::string& s) {
    i64(static_cast<int64_t>(s.size()));
    bytes_ += s;
  }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

class Reader {
 public:
  explicit Reader(const std::string& b) : p_(b.data()), end_(b.data() + b.size()) {}
  // Returns false and leaves *v unchanged when fewer than 8 bytes remain; drain_messages ignores
  // the result, so fields of a short message keep their initial 0.
  bool i64(int64_t* v) {
    if (end_ - p_ < static_cast<ptrdiff_t>(sizeof *v)) return false;
    std::memcpy(v, p_, sizeof *v);
    p_ += sizeof *v;
    return true;
  }
  bool str(std::string* s) {
    int64_t n = 0;
    // A negative length, or one longer than the bytes left, is rejected without reading.
    if (!i64(&n) || n < 0 || end_ - p_ < n) return false;
    s->assign(p_, static_cast<size_t>(n));
    p_ += n;
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

// The codes Layout::type carries; any other value prints as "unknown".
const char* type_name(int32_t type) {
  switch (type) {
    case 0:
      return "float32";
    case 1:
      return "float16";
    default:
      return "unknown";
  }
}

// {2} gives "process 2"; {1,3} gives "processes 1,3".
std::string join_ranks(const std::vector<int>& ranks) {
  std::ostringstream os;
  os << (ranks.size() == 1 ? "process " : "processes ");
  for (size_t i = 0; i < ranks.size(); ++i) os << (i ? "," : "") << ranks[i];
  return os.str();
}

}  // namespace

// e.g. "N=2 T=float32 op=avg elements=[4,6]"; this text appears in mismatch reports.
std::string Layout::describe() const {
  std::ostringstream os;
  os << "N=" << n << " T=" << type_name(type) << " op=" << (average ? "avg" : "sum")
     << " elements=[";
  for (size_t i = 0; i < elements.size(); ++i) os << (i ? "," : "") << elements[i];
  os << "]";
  return os.str();
}

struct Scheduler::Outgoing {
  MPI_Request request = MPI_REQUEST_NULL;
  std::string bytes;
};

Scheduler::Scheduler() = default;
Scheduler::~Scheduler() = default;

Scheduler& scheduler() {
  // Never deleted, so exit-time code can still call disconnect.
  static Scheduler* const s = new Scheduler();  // outlives exit handlers
  return *s;
}

// Only the first call takes effect. If MPI is not initialized, rank_ and size_ keep their defaults
// and no communicator is made. Duplicating MPI_COMM_WORLD keeps the scheduler's messages separate
// from the application's traffic.
void Scheduler::connect(SchedulerHooks hooks) {
  std::lock_guard<std::mutex> lock(mu_);
  if (connected_) return;
  hooks_ = std::move(hooks);
  int initialized = 0;
  MPI_Initialized(&initialized);
  if (initialized) {
    MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
    MPI_Comm_size(MPI_COMM_WORLD, &size_);
  }
  // With one process no communicator exists; service then makes no MPI call.
  if (size_ > 1) {
    comm_ = new MPI_Comm;
    MPI_Comm_dup(MPI_COMM_WORLD, &comm_of(comm_));
  }
  connected_ = true;
}

// Positions are indices in call order and are never reused, so a position names the same kernel on
// every process only if all of them add their kernels in the same order.
size_t Scheduler::add(ScheduledKernel* kernel) {
  const std::string name = kernel->report_name();
  std::lock_guard<std::mutex> lock(mu_);
  entries_.emplace_back();
  entries_.back().kernel = kernel;
  entries_.back().name = name;
  return entries_.size() - 1;
}

// The entry stays, so later positions do not shift; a later order for this position fails in
// execute.
void Scheduler::remove(size_t position) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_[position].kernel = nullptr;
  entries_[position].pending = false;
}

// handed counts invocations and is compared with reduced + 1. A layout is passed only when it
// changed; layout_new makes send_ready_messages send it and check_layouts compare it.
void Scheduler::hand_over(size_t position, std::unique_ptr<Layout> layout) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    Entry& e = entries_[position];
    e.pending = true;
    ++e.handed;
    if (layout) {
      e.layout = std::move(*layout);
      e.layout_new = true;
    }
    handed_now_.push_back(position);
  }
  cv_.notify_one();
}

// run leaves its loop at its next check of stop_.
void Scheduler::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

// The caller holds mu_.
bool Scheduler::locally_pending() {
  for (const Entry& e : entries_)
    if (e.pending) return true;
  return false;
}

void Scheduler::run() {
  // Short pauses are meant as short: the default timer slack (50 us) would
  // stretch each of them.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  int spins = 0;
  while (!stop_) {
    if (service()) {
      spins = 0;
      continue;
    }
    std::unique_lock<std::mutex> lock(mu_);
    if (stop_) break;
    // A hand-over arrived meanwhile: service it at once, without waiting.
    if (!handed_now_.empty()) continue;
    if (locally_pending()) {
      // Waiting for the others: they are usually close behind.
      if (spins < kSpins) {
        ++spins;
        lock.unlock();
        std::this_thread::yield();
        continue;
      }
      // Example: spins = 10 gives 10 << 2 = 40 us; the shift is capped at 6, so the value stays
      // bounded before min caps it at 200.
      const int pause = std::min(kMaxPauseUs, kFirstPauseUs << std::min(spins++ - kSpins, 6));
      cv_.wait_for(lock, std::chrono::microseconds(pause));
    } else {
      spins = 0;
      // Rank 0 with peers wakes every 100 ms so check_waits can run while it is idle.
      cv_.wait_for(lock, rank_ == 0 && size_ > 1 ? kIdleLook : kIdleSleep);
    }
  }
}

// Messages are drained first, so coordinate and run_orders see this round's reports. The result
// tells run whether to look again at once.
bool Scheduler::service() {
  bool progress = false;
  if (size_ > 1) {
    progress |= drain_messages();
    reap_sends();
  }
  if (rank_ == 0) {
    progress |= coordinate();
  } else {
    progress |= send_ready_messages();
    progress |= run_orders();
  }
  if (size_ > 1) check_waits();
  return progress;
}

// Receives every message that has already arrived, from any source and with any tag, without
// blocking; kReady is acted on only at rank 0.
bool Scheduler::drain_messages() {
  bool any = false;
  for (;;) {
    int flag = 0;
    MPI_Status st;
    MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, comm_of(comm_), &flag, &st);
    if (!flag) return any;
    int count = 0;
    MPI_Get_count(&st, MPI_BYTE, &count);
    std::string bytes(static_cast<size_t>(count), '\0');
    MPI_Recv(bytes.empty() ? nullptr : &bytes[0], count, MPI_BYTE, st.MPI_SOURCE, st.MPI_TAG,
             comm_of(comm_), MPI_STATUS_IGNORE);
    any = true;
    Reader in(bytes);
    const int from = st.MPI_SOURCE;
    int64_t v = 0;
    if (st.MPI_TAG == kReady && rank_ == 0) {
      int64_t position = 0, handed = 0, with_layout = 0;
      in.i64(&position);
      in.i64(&handed);
      in.i64(&with_layout);
      if (position < 0) continue;
      // A remote may report a position that rank 0 has not added yet, so views_ grows on demand.
      if (views_.size() <= static_cast<size_t>(position)) views_.resize(position + 1);
      PositionView& view = views_[position];
      view.remote.resize(size_);
      Remote& r = view.remote[from];
      r.handed = handed;
      if (with_layout) {
        int64_t n = 0, type = 0, average = 0;
        in.i64(&n);
        in.i64(&type);
        in.i64(&average);
        r.layout.n = static_cast<int32_t>(n);
        r.layout.type = static_cast<int32_t>(type);
        r.layout.average = average != 0;
        // A negative n gives an empty element list.
        r.layout.elements.assign(std::max<int64_t>(n, 0), 0);
        for (auto& e : r.layout.elements) in.i64(&e);
        in.str(&r.name);
        r.has_layout = true;
        view.layout_new = true;
      }
    } else if (st.MPI_TAG == kOrder) {
      int64_t n = 0;
      in.i64(&n);
      for (int64_t i = 0; i < n && in.i64(&v); ++i) orders_.push_back(v);
    } else if (st.MPI_TAG == kLeaving) {
      int64_t n = 0;
      in.i64(&n);
      // Having any entry in left_ marks the sender as gone.
      std::vector<int64_t>& counts = left_[from];
      for (int64_t i = 0; i < n && in.i64(&v); ++i) counts.push_back(v);
    }
  }
}

// The Outgoing keeps the bytes alive until MPI_Test reports the send complete; the unique_ptr
// keeps their address fixed while sends_ grows.
void Scheduler::send(int dest, int tag, std::string bytes) {
  auto out = std::make_unique<Outgoing>();
  out->bytes = std::move(bytes);
  MPI_Isend(out->bytes.data(), static_cast<int>(out->bytes.size()), MPI_BYTE, dest, tag,
            comm_of(comm_), &out->request);
  sends_.push_back(std::move(out));
}

bool Scheduler::reap_sends() {
  const size_t before = sends_.size();
  sends_.erase(std::remove_if(sends_.begin(), sends_.end(),
                              [](const std::unique_ptr<Outgoing>& o) {
                                int done = 0;
                                MPI_Test(&o->request, &done, MPI_STATUS_IGNORE);
                                return done != 0;
                              }),
               sends_.end());
  return sends_.size() != before;
}

// Messages are built under mu_ and sent after it is released, so a kernel thread calling hand_over
// never waits on MPI.
bool Scheduler::send_ready_messages() {
  std::vector<std::string> messages;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (handed_now_.empty()) return false;
    if (size_ == 1) {
      handed_now_.clear();
      return true;
    }
    for (size_t position : handed_now_) {
      Entry& e = entries_[position];
      Writer w;
      w.i64(static_cast<int64_t>(position));
      w.i64(e.handed);
      w.i64(e.layout_new ? 1 : 0);
      if (e.layout_new) {
        w.i64(e.layout.n);
        w.i64(e.layout.type);
        w.i64(e.layout.average ? 1 : 0);
        for (int64_t n : e.layout.elements) w.i64(n);
        w.str(e.name);
        // A layout is sent once per change, not with every invocation.
        e.layout_new = false;
      }
      messages.push_back(w.take());
    }
    handed_now_.clear();
  }
  for (auto& m : messages) send(0, kReady, std::move(m));
  return true;
}

// Example: an entry with reduced = 4 is ready when every remote reports handed = 5, its fifth
// invocation.
bool Scheduler::coordinate() {
  std::vector<size_t> ready;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Rank 0 reads its own entries directly; clearing this only stops run from treating them as
    // new.
    handed_now_.clear();
    for (size_t p = 0; p < entries_.size(); ++p) {
      const Entry& e = entries_[p];
      if (!e.pending) continue;
      bool everywhere = true;
      for (int r = 1; r < size_ && everywhere; ++r) {
        everywhere = p < views_.size() && views_[p].remote.size() > static_cast<size_t>(r) &&
                     views_[p].remote[r].handed == e.reduced + 1;
      }
      if (everywhere) ready.push_back(p);
    }
  }
  if (ready.empty()) return false;
  for (size_t p : ready) check_layouts(p);
  if (size_ > 1) {
    Writer w;
    w.i64(static_cast<int64_t>(ready.size()));
    for (size_t p : ready) w.i64(static_cast<int64_t>(p));
    const std::string order = w.take();
    // Every rank receives the same order string and executes the positions in that sequence, as
    // rank 0 does just below.
    for (int r = 1; r < size_; ++r) send(r, kOrder, order);
  }
  for (size_t p : ready) execute(static_cast<int64_t>(p));
  return true;
}

bool Scheduler::run_orders() {
  if (orders_.empty()) return false;
  std::vector<int64_t> orders;
  orders.swap(orders_);
  for (int64_t p : orders) execute(p);
  return true;
}

// Runs only a position that is pending locally with a live kernel; otherwise the process disagrees
// with rank 0's order.
void Scheduler::execute(int64_t position) {
  ScheduledKernel* kernel = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (position >= 0 && static_cast<size_t>(position) < entries_.size() &&
        entries_[position].pending && entries_[position].kernel != nullptr) {
      Entry& e = entries_[position];
      // Idle before the callback runs: TensorFlow may invoke the kernel
      // again, or destroy it, as soon as the callback has run.
      e.pending = false;
      e.layout_new = false;
      ++e.reduced;
      kernel = e.kernel;
    }
  }
  if (kernel == nullptr) {
    // Rank 0 orders only what every process has handed over.
    hooks_.fail("AllReduceN scheduler: rank 0 ordered position " + std::to_string(position) +
                ", which this process has not handed over");
    return;
  }
  // The invocation is running, so its stall clock and warning count restart.
  if (static_cast<size_t>(position) < views_.size()) {
    views_[position].waiting_since = -1;
    views_[position].warned = 0;
  }
  // Called outside mu_, so the kernel may call hand_over again from inside it.
  kernel->run_pending();
}

// Compares only when rank 0's layout changed or a remote reported a new one; otherwise the last
// comparison still holds.
void Scheduler::check_layouts(size_t position) {
  Layout own;
  std::string own_name;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Entry& e = entries_[position];
    const bool fresh = e.layout_new || (position < views_.size() && views_[position].layout_new);
    if (!fresh) return;
    e.layout_new = false;
    own = e.layout;
    own_name = e.name;
  }
  if (size_ == 1) return;
  // Processes grouped by layout, rank 0's first.
  std::vector<std::pair<Layout, std::vector<int>>> groups{{own, {0}}};
  std::vector<std::string> names(size_, own_name);
  PositionView& view = views_[position];
  view.layout_new = false;
  for (int r = 1; r < size_; ++r) {
    const Remote& remote = view.remote[r];
    names[r] = remote.name;
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const auto& group) { return group.first == remote.layout; });
    if (g == groups.end()) {
      groups.push_back({remote.layout, {r}});
    } else {
      g->second.push_back(r);
    }
  }
  if (groups.size() == 1) return;
  std::ostringstream os;
  // e.g. "AllReduceN name=x (position 3) differs between processes: process 0 (name=x) have N=2
  // ...; processes 1,2 (name=y) have N=3 ...".
  os << "AllReduceN name=" << own_name << " (position " << position
     << ") differs between processes:";
  for (size_t i = 0; i < groups.size(); ++i) {
    const int first = groups[i].second.front();
    os << (i ? ";" : "") << " " << join_ranks(groups[i].second) << " (name=" << names[first]
       << ") have " << groups[i].first.describe();
  }
  os << "; every process must build the same AllReduceN kernels in the same order and hand "
        "them the same tensors";
  hooks_.fail(os.str());
}

// Falls back to the first name a remote reported, and to "?" when there is none.
std::string Scheduler::name_of(size_t position) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (position < entries_.size() && !entries_[position].name.empty())
      return entries_[position].name;
  }
  if (position < views_.size())
    for (const Remote& r : views_[position].remote)
      if (!r.name.empty()) return r.name;
  return "?";
}

// Runs at most once per kWaitCheckSeconds of hooks_.clock.
void Scheduler::check_waits() {
  const double now = hooks_.clock();
  if (last_wait_check_ >= 0 && now - last_wait_check_ < kWaitCheckSeconds) return;
  last_wait_check_ = now;

  if (rank_ != 0) {
    // Rank 0 reports what it sees; a process that waits for rank 0 itself,
    // or whose report rank 0 does not make in time, reports on its own.
    if (left_.empty()) return;
    // The grace period starts when the first leave is noticed.
    if (leave_seen_ < 0) leave_seen_ = now;
    std::string text;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t p = 0; p < entries_.size() && text.empty(); ++p) {
        const Entry& e = entries_[p];
        if (!e.pending) continue;
        for (const auto& [who, counts] : left_) {
          // A departure of rank 0 is reported at once; for other leavers, rank 0 gets
          // kLeaveGraceSeconds to report first.
          if (who != 0 && now - leave_seen_ < kLeaveGraceSeconds) continue;
          const int64_t theirs = p < counts.size() ? counts[p] : 0;
          std::ostringstream os;
          os << "AllReduceN name=" << e.name << " (position " << p
             << ") differs between processes: process " << rank_ << " handed over " << e.handed
             << (e.handed == 1 ? " invocation" : " invocations") << ", process " << who
             << " handed over " << theirs << "; process " << who << " has left the job";
          text = os.str();
          break;
        }
      }
    }
    if (!text.empty()) hooks_.fail(text);
    return;
  }

  // Rank 0: every position that some process has handed over and some not.
  size_t positions = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Also covers positions known only from remote reports.
    positions = std::max(entries_.size(), views_.size());
  }
  if (views_.size() < positions) views_.resize(positions);
  for (size_t p = 0; p < positions; ++p) {
    PositionView& view = views_[p];
    view.remote.resize(size_);
    int64_t reduced = 0;
    bool own = false;
    int64_t own_handed = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (p < entries_.size()) {
        reduced = entries_[p].reduced;
        own = entries_[p].pending;
        own_handed = entries_[p].handed;
      }
    }
    std::vector<int> have, have_not;
    (own ? have : have_not).push_back(0);
    // A remote holds this invocation when its handed count exceeds the number reduced here.
    for (int r = 1; r < size_; ++r) (view.remote[r].handed > reduced ? have : have_not).push_back(r);
    // Either no process or every process holds this invocation, so nothing is waiting: the stall
    // state resets.
    if (have.empty() || have_not.empty()) {
      view.waiting_since = -1;
      view.warned = 0;
      continue;
    }
    for (int r : have_not) {
      auto gone = left_.find(r);
      if (gone == left_.end()) continue;
      const int64_t theirs = p < gone->second.size() ? gone->second[p] : 0;
      const int first = have.front();
      const int64_t handed = first == 0 ? own_handed : view.remote[first].handed;
      std::ostringstream os;
      os << "AllReduceN name=" << name_of(p) << " (position " << p
         << ") differs between processes: " << join_ranks(have) << " handed over " << handed
         << (handed == 1 ? " invocation" : " invocations") << ", process " << r << " handed over "
         << theirs << "; process " << r << " has left the job";
      hooks_.fail(os.str());
    }
    if (view.waiting_since < 0) view.waiting_since = now;
    const double waited = now - view.waiting_since;
    auto report = [&](const char* what) {
      std::ostringstream os;
      os << "AllReduceN name=" << name_of(p) << " (position " << p << ") " << what << " "
         << std::round(waited * 10) / 10 << " s for invocation " << reduced + 1 << ": handed over by "
         << join_ranks(have) << ", not by " << join_ranks(have_not)
         << "; every process must run the same AllReduceN kernels";
      return os.str();
    };
    // A value of 0 or less turns this check off.
    if (hooks_.stall_abort_seconds > 0 && waited >= hooks_.stall_abort_seconds) {
      hooks_.fail(report("has waited") + " (QEL_STALL_ABORT_SECONDS ends the job)");
    }
    if (hooks_.stall_seconds > 0) {
      // Example: stall_seconds = 30 and waited = 65 give periods = 2; if warned was 1, one more
      // warning is sent.
      const long periods = static_cast<long>(waited / hooks_.stall_seconds);
      if (periods > view.warned) {
        view.warned = periods;
        hooks_.warn(report("has waited"));
      }
    }
  }
}

// Tells every other process how many invocations of each position this one handed over, so that
// the mismatch report can name the counts.
void Scheduler::disconnect() {
  if (!connected_ || size_ == 1) return;
  std::vector<int64_t> counts;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Entry& e : entries_) counts.push_back(e.handed);
  }
  Writer w;
  w.i64(static_cast<int64_t>(counts.size()));
  for (int64_t c : counts) w.i64(c);
  const std::string bye = w.take();
  for (int r = 0; r < size_; ++r)
    if (r != rank_) send(r, kLeaving, bye);
  // Small messages leave at once; never wait long for a process that may
  // already be gone.
  const double until = hooks_.clock() + 2.0;
  // Waits at most 2 s for completion, checking every 100 us.
  while (!sends_.empty() && hooks_.clock() < until) {
    reap_sends();
    if (!sends_.empty()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  for (auto& o : sends_) {
    if (o->request != MPI_REQUEST_NULL) MPI_Request_free(&o->request);
  }
  // The buffers of freed requests must outlive them: keep them.
  for (auto& o : sends_) o.release();
  sends_.clear();
}

}  // namespace qel_tensorflow_context
}  // namespace tensorflow
