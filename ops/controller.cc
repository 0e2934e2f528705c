#include "controller.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "coordinator.h"
#include "driver.h"
#include "name_cache.h"
#include "stall.h"
#include "transport.h"
#include "wire.h"

namespace tensorflow {
namespace qel_tensorflow_context {

namespace {

using wire::Reader;
using wire::Writer;

// Flag word of a round (inverted, since the round takes the bitwise and):
// set when this process has no full message for rank 0.
constexpr uint64_t kNoFull = 1;

// How often waits are examined for stalls and processes that left.
constexpr double kCheckSeconds = 0.05;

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

}  // namespace

Controller::Controller() : Controller(nullptr) {}
Controller::Controller(Driver* driver)
    : own_driver_(driver == nullptr ? new Driver(this) : nullptr),
      driver_(driver == nullptr ? own_driver_.get() : driver),
      cache_(new NameCache),
      probes_(new StallProbes(&hooks_)) {}
Controller::~Controller() = default;

Controller& controller() {
  static Controller* const c = new Controller();  // outlives exit handlers
  return *c;
}

int Controller::rank() const { return transport_ ? transport_->rank() : 0; }
int Controller::size() const { return transport_ ? transport_->size() : 1; }

void Controller::connect(ControllerHooks hooks, std::unique_ptr<Transport> transport) {
  std::lock_guard<std::mutex> lock(drive_);
  if (connected_) return;
  hooks_ = std::move(hooks);
  transport_ = std::move(transport);
  if (transport_ && transport_->rank() == 0) coordinator_ = std::make_unique<Coordinator>(size(), hooks_.describe);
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
  driver_->wake();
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
    if (size() > 1) incoming_.push_back(c);
  }
  if (size() <= 1) {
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
  return cache_->size();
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
  driver_->wake();
  drain_if_free();
  if (own_driver_) own_driver_->stop();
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
      if (cache_->contains(name)) {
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

void Controller::start_round() {
  const size_t words = 1 + cache_->words();
  round_send_.assign(words, 0);
  round_recv_.assign(words, 0);
  Writer out;
  bool waiting = false;
  for (auto& [name, n] : names_) {
    if (!n.queue.empty()) waiting = true;
    if (n.queue.empty() || n.sent_full) continue;
    const Collective& head = *n.queue.front();
    const int64_t bit = cache_->bit_for(head, rank(), size());
    if (bit >= 0) {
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
  // Ready for every cached name: the zeros wait for no tensor.
  if (joined_) cache_->set_all(&round_send_[1]);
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
  transport_->start_and(round_send_.data(), round_recv_.data(), words);
  round_in_flight_ = true;
}

Agreement Controller::agreement(std::vector<std::vector<int64_t>> payloads) const {
  Agreement a;
  a.size = size();
  a.rank = rank();
  a.contributors = size() - static_cast<int>(joined_ranks_.size());
  a.payloads = std::move(payloads);
  return a;
}

void Controller::finish_round() {
  round_in_flight_ = false;
  bool ran = false;
  // The names every process has waiting (as the cache stood when the round
  // began), in bit order.  Only rank 0's answers change the cache.
  for (const NameCache::Entry* e : cache_->ready(&round_recv_[1], round_recv_.size() - 1)) {
    run_ready(e->name, e->signature, agreement(e->payloads));
    ran = true;
  }
  if (!(round_recv_[0] & kNoFull)) {
    // The slow path: every process's full messages to rank 0, its answer to
    // every process.
    std::vector<std::string> messages;
    std::string responses, error;
    if (!transport_->gather(round_outbox_, &messages, &error)) return fail(error);
    if (rank() == 0) {
      int bad = -1;
      if (!coordinator_->answer(messages, &responses, &bad))
        return fail("controller: rank 0 cannot read the message of process " + std::to_string(bad));
    }
    if (!transport_->broadcast(&responses, &error)) return fail(error);
    apply_responses(responses);
    ran = ran || !responses.empty();
  }
  round_outbox_.clear();
  last_round_ran_ = ran;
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
      const Agreement a = agreement(payloads);
      if (bit >= 0) cache_->put(bit, name, sig, std::move(payloads));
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
      cache_->drop(name);
      forget_if_unused(name);
    } else if (type == wire::kJoined) {
      int64_t r = 0;
      if (!in.i64(&r)) break;
      joined_ranks_.insert(static_cast<int>(r));
      if (r == rank()) joined_ = true;
    } else if (type == wire::kJoinDone) {
      int64_t last = 0;
      if (!in.i64(&last)) break;
      std::vector<Collective*> joins;
      joins.swap(joins_);
      joined_ranks_.clear();
      joined_ = false;
      ++joins_done_;
      probes_->forget(kJoinKey);
      Agreement a;
      a.size = size();
      a.rank = rank();
      a.contributors = size();
      // A rank of the job, also for a controller over part of it.
      a.last_joined = hooks_.ranks.empty() ? static_cast<int>(last) : hooks_.ranks.at(static_cast<size_t>(last));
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
  probes_->forget(name);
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

void Controller::check_waits() {
  const double now = hooks_.clock();
  if (last_check_ >= 0 && now - last_check_ < kCheckSeconds) return;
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
  std::vector<StallProbes::Wait> waits;
  if (!joins_.empty()) waits.push_back({kJoinKey, join_since_, joins_done_ + 1});
  for (const auto& [name, n] : names_)
    if (!n.queue.empty()) waits.push_back({name, n.head_since, n.done + 1});
  probes_->probe(*transport_, now, waits, [this](const std::string& name) { return handed_over(name, {}); });
}

int64_t Controller::handed_over(const std::string& name, const std::map<std::string, int64_t>& pending) const {
  auto p = pending.find(name);
  const int64_t waiting = p == pending.end() ? 0 : p->second;
  // Joins handed over together complete together: one each time.
  if (name == kJoinKey) return joins_done_ + (!joins_.empty() || waiting > 0 ? 1 : 0);
  auto it = names_.find(name);
  return (it == names_.end() ? 0 : it->second.handed) + waiting;
}

void Controller::service_status() {
  if (!transport_) return;
  // Answers count what has been handed over and not yet absorbed too.
  std::map<std::string, int64_t> pending;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const Collective* c : incoming_) ++pending[c->signature.kind == Kind::kJoin ? kJoinKey : c->name];
  }
  const std::string failure = probes_->service(
      *transport_, hooks_.clock(), [&](const std::string& name) { return handed_over(name, pending); },
      [this](const std::string& name, bool* binding) {
        if (name == kJoinKey) return joins_.empty() ? std::string("Join") : joins_.front()->label();
        auto it = names_.find(name);
        if (it == names_.end() || it->second.queue.empty()) return "collective name=" + name;
        const Collective* head = it->second.queue.front();
        *binding = head->signature.kind == Kind::kBind;
        return head->label();
      });
  if (!failure.empty()) fail(failure);
}

}  // namespace qel_tensorflow_context
}  // namespace tensorflow
