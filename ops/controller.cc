#include "controller.h"

#include <mpi.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>
#include <thread>
#include <utility>

#include "coordinator.h"
#include "qel_wait.h"
#include "wire.h"

namespace tensorflow {
namespace qel_tensorflow_context {

namespace {

using wire::Reader;
using wire::Writer;

// Stall probes on the status communicator.
enum StatusTag { kProbe = 1, kAnswer = 2 };

// Flag word of a round (inverted, since the round takes the bitwise and):
// set when this process has no full message for rank 0.
constexpr uint64_t kNoFull = 1;

// Rounds that ran nothing while every process has something waiting (the
// processes wait for different names) repeat after a pause that grows to
// this many seconds.
constexpr double kMaxEmptyPause = 1e-3;
constexpr double kFirstEmptyPause = 20e-6;
// How often waits are examined for stalls and processes that left.
constexpr double kCheckSeconds = 0.05;
// The idle background thread looks this often for stall probes.
constexpr std::chrono::milliseconds kIdlePoll(200);
// A stall probe gives up waiting for answers after this long.
constexpr double kProbeAnswerSeconds = 2.0;
// The key of joins in stall probes (no collective's name is empty).
const char* const kJoinKey = "";

MPI_Comm& comm_of(void* p) { return *static_cast<MPI_Comm*>(p); }
MPI_Request& request_of(void* p) { return *static_cast<MPI_Request*>(p); }

bool is_reduction(Kind kind) {
  return kind == Kind::kAllreduce || kind == Kind::kAsyncAllreduce || kind == Kind::kReducescatter;
}

const char* kind_op_name(Kind kind) {
  switch (kind) {
    case Kind::kAllreduce: return "AllReduce";
    case Kind::kBroadcast: return "Bcast";
    case Kind::kAllgather: return "Allgather";
    case Kind::kAsyncAllreduce: return "AllReduceAsync";
    case Kind::kJoin: return "Join";
    case Kind::kAlltoall: return "Alltoall";
    case Kind::kReducescatter: return "Reducescatter";
    case Kind::kBind: return "GPU binding";
  }
  return "collective";
}

std::string shut_down_text(const Collective& c) {
  return c.label() + ": the library has been shut down in this process";
}

// Completes an MPI request of the slow path or a probe, with the wait policy.
// Every process is in the same step, so these waits are short.
void wait_request(MPI_Request* r) {
  qel::Backoff backoff;
  for (int done = 0;;) {
    MPI_Test(r, &done, MPI_STATUS_IGNORE);
    if (done) return;
    backoff.pause();
  }
}

}  // namespace

// Stall probes: the questions this process has asked and the answers so far.
struct Controller::Status {
  struct Outgoing {
    MPI_Request request = MPI_REQUEST_NULL;
    std::string bytes;
  };
  std::vector<std::unique_ptr<Outgoing>> sends;
  // The probe under way, if any.
  bool probing = false;
  double asked_at = 0;
  std::vector<std::string> names;          // the stalled names asked about
  std::vector<int64_t> invocations;        // this process's waiting invocation of each
  std::vector<double> waited;              // how long each has waited
  std::vector<std::vector<int64_t>> handed;  // by rank: handed-over counts of each name (-1: no answer)
  int answers = 0;

  void send(MPI_Comm comm, int dest, int tag, std::string bytes) {
    auto out = std::make_unique<Outgoing>();
    out->bytes = std::move(bytes);
    MPI_Isend(out->bytes.data(), static_cast<int>(out->bytes.size()), MPI_BYTE, dest, tag, comm,
              &out->request);
    sends.push_back(std::move(out));
  }
  void reap() {
    sends.erase(std::remove_if(sends.begin(), sends.end(),
                               [](const std::unique_ptr<Outgoing>& o) {
                                 int done = 0;
                                 MPI_Test(&o->request, &done, MPI_STATUS_IGNORE);
                                 return done != 0;
                               }),
                sends.end());
  }
};

Controller::Controller() : status_(new Status) {}
Controller::~Controller() = default;

Controller& controller() {
  static Controller* const c = new Controller();  // outlives exit handlers
  return *c;
}

void Controller::connect(ControllerHooks hooks, const void* comm) {
  std::lock_guard<std::mutex> lock(drive_);
  if (connected_) return;
  hooks_ = std::move(hooks);
  const MPI_Comm base = comm != nullptr ? *static_cast<const MPI_Comm*>(comm) : MPI_COMM_WORLD;
  int initialized = 0;
  MPI_Initialized(&initialized);
  if (initialized) {
    MPI_Comm_rank(base, &rank_);
    MPI_Comm_size(base, &size_);
  }
  if (size_ > 1) {
    comm_ = new MPI_Comm;
    status_comm_ = new MPI_Comm;
    round_request_ = new MPI_Request(MPI_REQUEST_NULL);
    MPI_Comm_dup(base, &comm_of(comm_));
    MPI_Comm_dup(base, &comm_of(status_comm_));
    if (rank_ == 0) coordinator_ = std::make_unique<Coordinator>(size_, hooks_.describe);
  }
  connected_ = true;
}

void Controller::fail_all(const std::string& text, Abort why) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (broken_) return;
    broken_ = true;
    broken_text_ = text;
    broken_why_ = why;
  }
  cv_.notify_all();
}

void Controller::fail(const std::string& text) {
  hooks_.fail(text);
  fail_all(text, Abort::kFailed);
}

bool Controller::abort_all_if_ending() {
  std::vector<Collective*> incoming;
  std::string text;
  Abort why;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!broken_ && !stop_) return false;
    incoming.swap(incoming_);
    text = broken_text_;
    why = broken_ ? broken_why_ : Abort::kShutdown;
  }
  // The round under way (if any) is abandoned with the rest: no MPI call
  // on our communicators from here on.
  round_in_flight_ = false;
  const auto abort = [&](Collective* c) { c->abort(why == Abort::kShutdown ? shut_down_text(*c) : text, why); };
  for (auto& [name, n] : names_) {
    while (!n.queue.empty()) {
      Collective* c = n.queue.front();
      n.queue.pop_front();
      ++n.done;
      abort(c);
    }
  }
  for (Collective* c : incoming) abort(c);
  std::vector<Collective*> joins;
  joins.swap(joins_);
  for (Collective* c : joins) abort(c);
  return true;
}

void Controller::retain(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  kernel_changes_.emplace_back(name, 1);
}

void Controller::release(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  kernel_changes_.emplace_back(name, -1);
}

void Controller::wake_background() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    round_open_ = true;
  }
  cv_.notify_one();
}

void Controller::submit(Collective* c) {
  // Read before the hand-over: once handed over, c may run (and be gone)
  // on another thread at any moment.
  const Own own{c, c->name, c->signature.kind == Kind::kJoin};
  {
    // Refused, or handed over in the same step: whatever fails or stops
    // later completes it.
    std::unique_lock<std::mutex> lock(mu_);
    if (broken_ || stop_) {
      const std::string text = broken_ ? broken_text_ : shut_down_text(*c);
      const Abort why = broken_ ? broken_why_ : Abort::kShutdown;
      lock.unlock();
      c->abort(text, why);
      return;
    }
    if (size_ > 1) incoming_.push_back(c);
  }
  if (size_ <= 1) {
    // Alone: nothing to agree on.  Still one collective at a time, as with
    // several processes (the driver runs them one after another); the same
    // thread may come back through a callback.
    std::lock_guard<std::recursive_mutex> lock(alone_);
    Agreement a;
    a.payloads.assign(1, c->payload);
    a.last_joined = 0;
    c->run(a);
    return;
  }
  const double budget = submitter_budget_.load();
  if (budget <= 0 || !take_drive()) {
    // Someone drives already (it takes this one), or the background thread
    // is to drive.
    if (budget <= 0) wake_background();
    return;
  }
  const DriveResult result = drive(hooks_.clock() + budget, &own);
  const bool more = round_in_flight_ || wants_round();
  leave_drive();
  if (result == DriveResult::kStopped) return;
  bool waiting;
  {
    std::lock_guard<std::mutex> lock(mu_);
    waiting = !incoming_.empty();
  }
  if (more || waiting) wake_background();
}

size_t Controller::cached_names() {
  std::lock_guard<std::mutex> lock(drive_);
  return cache_.size();
}

size_t Controller::known_names() {
  std::lock_guard<std::mutex> lock(drive_);
  return names_.size();
}

void Controller::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  drain_if_free();
}

bool Controller::drain_if_free() {
  if (!drive_.try_lock()) return false;
  abort_all_if_ending();
  drive_.unlock();
  return true;
}

bool Controller::take_drive() {
  if (!drive_.try_lock()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  driving_ = true;
  return true;
}

void Controller::leave_drive() {
  bool ending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    driving_ = false;
    ending = stop_ || broken_;
  }
  drive_.unlock();
  // A stop or failure while this thread drove (it may have been running a
  // collective): what waits is completed now, unless another thread drives
  // (which does so when it leaves).
  if (ending) drain_if_free();
}

void Controller::run_background() {
  while (true) {
    bool stopping;
    {
      // While another thread drives, it takes what comes in: sleep until it
      // leaves (it wakes this thread if work is left).
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, kIdlePoll, [&] {
        return stop_ || (!driving_ && (broken_ || round_open_ || !incoming_.empty()));
      });
      stopping = stop_;
      if (!stopping && driving_) continue;
      round_open_ = false;
    }
    if (stopping) {
      // Complete what waits, or leave it to the thread that drives (it does
      // so when it leaves); never wait for that thread, which may be the one
      // that stops this one.
      while (!drain_if_free()) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (driving_) return;
        }
        std::this_thread::yield();
      }
      return;
    }
    if (size_ <= 1) continue;
    if (!take_drive()) continue;
    const DriveResult result = drive(std::numeric_limits<double>::infinity(), nullptr);
    service_status();
    leave_drive();
    if (result == DriveResult::kStopped) return;
  }
}

void Controller::absorb() {
  std::vector<Collective*> incoming;
  std::vector<std::pair<std::string, int>> changes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    incoming.swap(incoming_);
    changes.swap(kernel_changes_);
  }
  const double now = incoming.empty() ? 0 : hooks_.clock();
  for (Collective* c : incoming) {
    if (c->signature.kind == Kind::kJoin) {
      joins_.push_back(c);
      if (joins_.size() == 1) {
        join_pending_ = true;
        join_since_ = now;
      }
      continue;
    }
    if (joined_) {
      c->abort(c->label() + ": this process has joined (join()); no collective starts here until every "
               "process has joined", Abort::kMismatch);
      continue;
    }
    NameState& n = names_[c->name];
    if (n.queue.empty()) {
      n.head_since = now;
      n.sent_full = false;
    }
    n.queue.push_back(c);
    ++n.handed;
    last_round_ran_ = true;  // new work: the next round comes at once
  }
  for (const auto& [name, delta] : changes) {
    NameState& n = names_[name];
    n.kernels += delta;
    if (n.kernels <= 0 && n.queue.empty()) {
      // A cached name is forgotten when rank 0 evicts it (every process has
      // released it); until then its counts go on, should a kernel come back.
      if (cache_.count(name)) {
        releases_.insert(name);
      } else {
        names_.erase(name);
      }
    } else {
      releases_.erase(name);
    }
  }
}

void Controller::forget_if_unused(const std::string& name) {
  auto it = names_.find(name);
  if (it != names_.end() && it->second.kernels <= 0 && it->second.queue.empty()) names_.erase(it);
}

bool Controller::wants_round() const {
  if (joined_ || join_pending_) return true;
  for (const auto& [name, n] : names_)
    if (!n.queue.empty()) return true;
  return false;
}

bool Controller::matches_cache(const Collective& head, const CacheEntry** entry) const {
  auto it = cache_.find(head.name);
  if (it == cache_.end()) return false;
  const CacheEntry& e = *bits_[static_cast<size_t>(it->second)];
  if (e.signature != head.signature) return false;
  if (carries_payload(e.signature.kind) &&
      (e.payloads.size() != static_cast<size_t>(size_) || e.payloads[rank_] != head.payload))
    return false;
  *entry = &e;
  return true;
}

void Controller::start_round() {
  round_words_ = 1 + (bits_.size() + 63) / 64;
  round_send_.assign(round_words_, 0);
  round_recv_.assign(round_words_, 0);
  Writer out;
  bool waiting = false;
  for (auto& [name, n] : names_) {
    if (!n.queue.empty()) waiting = true;
    if (n.queue.empty() || n.sent_full) continue;
    const Collective& head = *n.queue.front();
    const CacheEntry* e = nullptr;
    if (matches_cache(head, &e)) {
      const int64_t bit = cache_.at(name);
      round_send_[1 + bit / 64] |= uint64_t{1} << (bit % 64);
    } else {
      out.i64(wire::kFull);
      out.str(name);
      out.str(head.op_name);
      out.sig(head.signature);
      out.vec(head.payload);
      out.i64(static_cast<int64_t>(head.labels.size()));
      for (const std::string& label : head.labels) out.str(label);
      n.sent_full = true;
    }
  }
  for (const std::string& name : releases_) {
    out.i64(wire::kRelease);
    out.str(name);
  }
  releases_.clear();
  if (joined_) {
    // Ready for every cached name: the zeros wait for no tensor.
    for (size_t b = 0; b < bits_.size(); ++b)
      if (bits_[b]) round_send_[1 + b / 64] |= uint64_t{1} << (b % 64);
  }
  // The join goes out once everything handed over before it has run (with
  // this process's tensors, as every process counts them); from then on
  // this process has joined (its zeros from the next round on: rank 0
  // answers this round with the join).
  if (join_pending_ && !waiting) {
    out.i64(wire::kJoin);
    join_pending_ = false;
    joined_ = true;
  }
  round_outbox_ = std::move(out.bytes());
  if (round_outbox_.empty()) round_send_[0] |= kNoFull;
  MPI_Iallreduce(round_send_.data(), round_recv_.data(), static_cast<int>(round_words_), MPI_UINT64_T,
                 MPI_BAND, comm_of(comm_), &request_of(round_request_));
  round_in_flight_ = true;
}

Agreement Controller::agreement_for(const CacheEntry& e) const {
  Agreement a;
  a.size = size_;
  a.contributors = contributors();
  a.payloads = e.payloads;
  return a;
}

int Controller::contributors() const { return size_ - static_cast<int>(joined_ranks_.size()); }

void Controller::finish_round() {
  round_in_flight_ = false;
  bool ran = false;
  // The names every process has waiting (as the cache stood when the round
  // began), in bit order.
  std::vector<int64_t> ready;
  for (size_t w = 1; w < round_words_; ++w) {
    for (uint64_t bits = round_recv_[w]; bits != 0; bits &= bits - 1) {
      const int64_t b = static_cast<int64_t>((w - 1) * 64) + __builtin_ctzll(bits);
      if (static_cast<size_t>(b) < bits_.size() && bits_[b]) ready.push_back(b);
    }
  }
  for (int64_t b : ready) {
    const CacheEntry& e = *bits_[b];
    run_ready(e.name, e.signature, agreement_for(e));
    ran = true;
  }
  if (!(round_recv_[0] & kNoFull)) {
    std::string responses;
    slow_path(round_outbox_, &responses);
    apply_responses(responses);
    ran = ran || !responses.empty();
  }
  round_outbox_.clear();
  last_round_ran_ = ran;
}

void Controller::slow_path(const std::string& outbox, std::string* responses) {
  MPI_Comm comm = comm_of(comm_);
  int64_t mine = static_cast<int64_t>(outbox.size());
  std::vector<int64_t> sizes(rank_ == 0 ? size_ : 0);
  MPI_Request r;
  MPI_Igather(&mine, 1, MPI_INT64_T, sizes.data(), 1, MPI_INT64_T, 0, comm, &r);
  wait_request(&r);
  std::vector<int> counts, displs;
  std::string all;
  if (rank_ == 0) {
    counts.resize(size_);
    displs.resize(size_);
    int64_t total = 0;
    for (int i = 0; i < size_; ++i) {
      if (total + sizes[i] > std::numeric_limits<int>::max())
        return fail("controller: the processes' messages to rank 0 exceed 2 GiB in one round");
      counts[i] = static_cast<int>(sizes[i]);
      displs[i] = static_cast<int>(total);
      total += sizes[i];
    }
    all.resize(static_cast<size_t>(total));
  }
  MPI_Igatherv(outbox.data(), static_cast<int>(mine), MPI_BYTE, all.data(), counts.data(), displs.data(),
               MPI_BYTE, 0, comm, &r);
  wait_request(&r);
  if (rank_ == 0) {
    std::vector<std::string> messages(size_);
    for (int i = 0; i < size_; ++i) messages[i] = all.substr(displs[i], counts[i]);
    int bad = -1;
    if (!coordinator_->answer(messages, responses, &bad))
      return fail("controller: rank 0 cannot read the message of process " + std::to_string(bad));
  }
  int64_t length = static_cast<int64_t>(responses->size());
  MPI_Ibcast(&length, 1, MPI_INT64_T, 0, comm, &r);
  wait_request(&r);
  if (length > std::numeric_limits<int>::max()) return fail("controller: rank 0's answer exceeds 2 GiB");
  responses->resize(static_cast<size_t>(length));
  if (length > 0) {
    MPI_Ibcast(responses->data(), static_cast<int>(length), MPI_BYTE, 0, comm, &r);
    wait_request(&r);
  }
}

void Controller::cache_put(int64_t bit, const std::string& name, const Signature& sig,
                           std::vector<std::vector<int64_t>> payloads) {
  cache_drop(name);
  if (bits_.size() <= static_cast<size_t>(bit)) bits_.resize(static_cast<size_t>(bit) + 1);
  auto e = std::make_unique<CacheEntry>();
  e->name = name;
  e->signature = sig;
  e->payloads = std::move(payloads);
  bits_[bit] = std::move(e);
  cache_[name] = bit;
}

void Controller::cache_drop(const std::string& name) {
  auto it = cache_.find(name);
  if (it == cache_.end()) return;
  bits_[static_cast<size_t>(it->second)].reset();
  cache_.erase(it);
}

void Controller::apply_responses(const std::string& responses) {
  Reader in(responses.data(), responses.size());
  while (!in.done() && in.ok()) {
    int64_t type = 0;
    if (!in.i64(&type)) break;
    if (type == wire::kReady) {
      std::string name;
      int64_t bit = -1, n = 0;
      Signature sig;
      in.str(&name), in.i64(&bit), in.sig(&sig), in.i64(&n);
      std::vector<std::vector<int64_t>> payloads(static_cast<size_t>(std::max<int64_t>(n, 0)));
      for (auto& p : payloads) in.vec(&p);
      if (!in.ok()) break;
      Agreement a;
      a.size = size_;
      a.contributors = contributors();
      a.payloads = payloads;
      if (bit >= 0) cache_put(bit, name, sig, std::move(payloads));
      auto it = names_.find(name);
      if (it != names_.end()) it->second.sent_full = false;
      run_ready(name, sig, a);
    } else if (type == wire::kError) {
      std::string name, text;
      in.str(&name), in.str(&text);
      if (!in.ok()) break;
      auto it = names_.find(name);
      if (it != names_.end()) it->second.sent_full = false;
      abort_head(name, text);
    } else if (type == wire::kEvict) {
      std::string name;
      if (!in.str(&name)) break;
      cache_drop(name);
      forget_if_unused(name);
    } else if (type == wire::kJoined) {
      int64_t r = 0;
      if (!in.i64(&r)) break;
      joined_ranks_.insert(static_cast<int>(r));
      if (r == rank_) joined_ = true;
    } else if (type == wire::kJoinDone) {
      int64_t last = 0;
      if (!in.i64(&last)) break;
      std::vector<Collective*> joins;
      joins.swap(joins_);
      joined_ranks_.clear();
      joined_ = false;
      ++joins_done_;
      stall_warned_.erase(kJoinKey);
      Agreement a;
      a.size = size_;
      a.contributors = size_;
      a.last_joined = static_cast<int>(last);
      for (Collective* c : joins) c->run(a);
    } else {
      break;
    }
  }
  if (!in.ok()) return fail("controller: cannot read rank 0's answer");
}

void Controller::run_ready(const std::string& name, const Signature& sig, const Agreement& a) {
  const bool with_joined = a.contributors < a.size;
  if (with_joined && !is_reduction(sig.kind) && sig.kind != Kind::kBind) {
    std::vector<int> joined(joined_ranks_.begin(), joined_ranks_.end());
    abort_head(name, std::string(kind_op_name(sig.kind)) + " name=" + name + ": " + join_ranks(joined) +
                         (joined.size() == 1 ? " has" : " have") +
                         " joined (join()); only all-reductions run until every process has joined");
    return;
  }
  auto it = names_.find(name);
  if (it != names_.end() && !it->second.queue.empty()) {
    run_head(name, a);
    return;
  }
  if (joined_) {
    hooks_.run_joined(sig, a);
    return;
  }
  fail("controller: the processes agreed to run " + std::string(kind_op_name(sig.kind)) + " name=" + name +
       ", which this process has not handed over");
}

Collective* Controller::pop_head(const std::string& name) {
  auto it = names_.find(name);
  if (it == names_.end() || it->second.queue.empty()) return nullptr;
  NameState& n = it->second;
  Collective* c = n.queue.front();
  n.queue.pop_front();
  ++n.done;
  n.sent_full = false;
  n.head_since = hooks_.clock();
  stall_warned_.erase(name);
  return c;
}

void Controller::run_head(const std::string& name, const Agreement& a) {
  if (Collective* c = pop_head(name)) c->run(a);
}

void Controller::abort_head(const std::string& name, const std::string& text) {
  // A joined process has no invocation of its own to fail.
  if (Collective* c = pop_head(name)) c->abort(text, Abort::kMismatch);
}

std::string Controller::oldest_label() const {
  const Collective* oldest = nullptr;
  double since = std::numeric_limits<double>::infinity();
  for (const auto& [name, n] : names_) {
    if (!n.queue.empty() && n.head_since < since) {
      since = n.head_since;
      oldest = n.queue.front();
    }
  }
  if (oldest != nullptr) return oldest->label();
  if (!joins_.empty()) return joins_.front()->label();
  return "a collective";
}

bool Controller::own_done(const Own& own) const {
  if (own.join) return std::find(joins_.begin(), joins_.end(), own.c) == joins_.end();
  auto it = names_.find(own.name);
  return it == names_.end() ||
         std::find(it->second.queue.begin(), it->second.queue.end(), own.c) == it->second.queue.end();
}

Controller::DriveResult Controller::drive(double deadline, const Own* own) {
  // Short pauses are meant as short: the default timer slack (50 us) would
  // stretch each of them.  Restored for the thread when it stops driving.
  const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  if (slack > 1000) prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  const DriveResult result = drive_rounds(deadline, own);
  if (slack > 1000) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0, 0, 0);
  return result;
}

Controller::DriveResult Controller::drive_rounds(double deadline, const Own* own) {
  qel::Backoff backoff(qel::Backoff::Kind::kArrival, !qel::oversubscribed(size_));
  qel::Backoff empty_rounds(qel::Backoff::Kind::kArrival, false, static_cast<int64_t>(kMaxEmptyPause * 1e6));
  while (true) {
    if (abort_all_if_ending()) return DriveResult::kStopped;
    absorb();
    // The submitted invocation has been absorbed by now (the submitter
    // drives): once it has left its queue it has run or been aborted.
    if (own != nullptr && own_done(*own)) return DriveResult::kOwnDone;
    if (!round_in_flight_) {
      if (!wants_round()) return DriveResult::kIdle;
      const double now = hooks_.clock();
      if (!last_round_ran_) {
        // The last round ran nothing: every process waits for a name that
        // another has not handed over yet.  Pause before the next.
        if (next_round_at_ == 0) {
          empty_pause_ = empty_pause_ == 0 ? kFirstEmptyPause : std::min(kMaxEmptyPause, empty_pause_ * 2);
          next_round_at_ = now + empty_pause_;
        }
        if (now < next_round_at_) {
          if (now > deadline) return DriveResult::kDeadline;
          empty_rounds.pause();
          continue;
        }
      } else {
        empty_pause_ = 0;
      }
      next_round_at_ = 0;
      start_round();
    }
    int done = 0;
    MPI_Test(&request_of(round_request_), &done, MPI_STATUS_IGNORE);
    if (done) {
      finish_round();
      if (last_round_ran_) empty_rounds.reset();
      backoff.reset();
      leave_seen_ = -1;
      continue;
    }
    check_waits();
    if (hooks_.clock() > deadline) return DriveResult::kDeadline;
    backoff.pause();
  }
}

void Controller::check_waits() {
  const double now = hooks_.clock();
  if (last_check_ >= 0 && now - last_check_ < kCheckSeconds) {
    return;
  }
  last_check_ = now;
  service_status();
  // A process that has left can take part in no further round.
  const int left = hooks_.left_rank();
  if (left >= 0) {
    if (leave_seen_ < 0) leave_seen_ = now;
    if (now - leave_seen_ >= hooks_.leave_grace_seconds) {
      fail_all(hooks_.peer_left(left, oldest_label()), Abort::kPeerLeft);
      return;
    }
  }
  if (hooks_.stall_seconds <= 0 && hooks_.stall_abort_seconds <= 0) return;
  bool stalled = !joins_.empty() && stall_due(kJoinKey, now - join_since_);
  for (const auto& [name, n] : names_)
    if (!n.queue.empty() && stall_due(name, now - n.head_since)) stalled = true;
  if (stalled) send_probe();
}

int64_t Controller::handed_over(const std::string& name, const std::map<std::string, int64_t>& pending) const {
  auto p = pending.find(name);
  const int64_t waiting = p == pending.end() ? 0 : p->second;
  // Joins handed over together complete together: one each time.
  if (name == kJoinKey) return joins_done_ + (!joins_.empty() || waiting > 0 ? 1 : 0);
  auto it = names_.find(name);
  return (it == names_.end() ? 0 : it->second.handed) + waiting;
}

bool Controller::stall_due(const std::string& name, double waited) {
  if (hooks_.stall_abort_seconds > 0 && waited >= hooks_.stall_abort_seconds) return true;
  if (hooks_.stall_seconds <= 0) return false;
  return static_cast<long>(waited / hooks_.stall_seconds) > stall_warned_[name];
}

void Controller::send_probe() {
  std::unique_lock<std::mutex> lock(status_mu_, std::try_to_lock);
  if (!lock.owns_lock() || status_->probing) return;
  Status& s = *status_;
  const double now = hooks_.clock();
  s.names.clear();
  s.invocations.clear();
  s.waited.clear();
  const auto ask = [&](const std::string& name, double since, int64_t invocation) {
    const double waited = now - since;
    if (!stall_due(name, waited)) return;
    if (hooks_.stall_seconds > 0) stall_warned_[name] = static_cast<long>(waited / hooks_.stall_seconds);
    s.names.push_back(name);
    s.invocations.push_back(invocation);
    s.waited.push_back(waited);
  };
  if (!joins_.empty()) ask(kJoinKey, join_since_, joins_done_ + 1);
  for (const auto& [name, n] : names_)
    if (!n.queue.empty()) ask(name, n.head_since, n.done + 1);
  if (s.names.empty()) return;
  Writer w;
  w.i64(static_cast<int64_t>(s.names.size()));
  for (const std::string& name : s.names) w.str(name);
  s.handed.assign(size_, std::vector<int64_t>(s.names.size(), -1));
  for (size_t i = 0; i < s.names.size(); ++i) s.handed[rank_][i] = handed_over(s.names[i], {});
  s.answers = 1;
  s.asked_at = now;
  s.probing = true;
  for (int r = 0; r < size_; ++r)
    if (r != rank_) s.send(comm_of(status_comm_), r, kProbe, w.bytes());
}

void Controller::service_status() {
  if (size_ <= 1 || status_comm_ == nullptr) return;
  std::unique_lock<std::mutex> lock(status_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  Status& s = *status_;
  MPI_Comm comm = comm_of(status_comm_);
  s.reap();
  for (;;) {
    int flag = 0;
    MPI_Status st;
    MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, comm, &flag, &st);
    if (!flag) break;
    int count = 0;
    MPI_Get_count(&st, MPI_BYTE, &count);
    std::string bytes(static_cast<size_t>(count), '\0');
    MPI_Recv(bytes.empty() ? nullptr : &bytes[0], count, MPI_BYTE, st.MPI_SOURCE, st.MPI_TAG, comm,
             MPI_STATUS_IGNORE);
    Reader in(bytes.data(), bytes.size());
    int64_t n = 0;
    if (!in.i64(&n) || n < 0) continue;
    if (st.MPI_TAG == kProbe) {
      // Answer with how many invocations of each name this process has
      // handed over (those not yet absorbed by the driver included).
      std::vector<std::string> asked(static_cast<size_t>(n));
      for (auto& name : asked) in.str(&name);
      std::map<std::string, int64_t> pending;
      {
        std::lock_guard<std::mutex> l(mu_);
        for (const Collective* c : incoming_) ++pending[c->signature.kind == Kind::kJoin ? kJoinKey : c->name];
      }
      Writer w;
      w.i64(static_cast<int64_t>(asked.size()));
      for (const std::string& name : asked) w.i64(handed_over(name, pending));
      s.send(comm, st.MPI_SOURCE, kAnswer, std::move(w.bytes()));
    } else if (st.MPI_TAG == kAnswer && s.probing && static_cast<size_t>(n) == s.names.size()) {
      for (size_t i = 0; i < s.names.size(); ++i) in.i64(&s.handed[st.MPI_SOURCE][i]);
      ++s.answers;
    }
  }
  if (!s.probing) return;
  const double now = hooks_.clock();
  if (s.answers < size_ && now - s.asked_at < kProbeAnswerSeconds) return;
  s.probing = false;
  for (size_t i = 0; i < s.names.size(); ++i) {
    std::vector<int> have, have_not, silent;
    for (int r = 0; r < size_; ++r) {
      const int64_t h = s.handed[r][i];
      if (h < 0) {
        silent.push_back(r);
      } else {
        (h >= s.invocations[i] ? have : have_not).push_back(r);
      }
    }
    // The lowest process that has handed it over reports, once for all.
    if (have.empty() || have.front() != rank_) continue;
    auto it = names_.find(s.names[i]);
    const Collective* head = it != names_.end() && !it->second.queue.empty() ? it->second.queue.front() : nullptr;
    std::string label = "collective name=" + s.names[i];
    if (s.names[i] == kJoinKey) {
      label = joins_.empty() ? "Join" : joins_.front()->label();
    } else if (head != nullptr) {
      label = head->label();
    }
    // The binding is made once: "entered" is all there is to say.
    const bool binding = head != nullptr && head->signature.kind == Kind::kBind;
    std::ostringstream os;
    os << label << " has waited " << std::round(s.waited[i] * 10) / 10 << " s";
    if (!binding) os << " for invocation " << s.invocations[i];
    os << ": " << (binding ? "entered" : "handed over") << " by " << join_ranks(have);
    if (!have_not.empty()) os << ", not by " << join_ranks(have_not);
    if (!silent.empty()) os << ", no answer from " << join_ranks(silent);
    os << (binding ? "; every process binds its GPU when it builds its first GPU collective, so every process "
                     "must build one before any waits for it"
                   : "; every process must make the same named collectives");
    const bool abort = hooks_.stall_abort_seconds > 0 && s.waited[i] >= hooks_.stall_abort_seconds;
    if (abort) {
      fail(os.str() + " (QEL_STALL_ABORT_SECONDS ends the job)");
      return;
    } else {
      os << " (QEL_STALL_ABORT_SECONDS=<seconds> ends the job after such a wait)";
      hooks_.warn(os.str());
    }
  }
}

}  // namespace qel_tensorflow_context
}  // namespace tensorflow
