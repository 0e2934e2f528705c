#include "driver.h"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "qel_wait.h"
#include "transport.h"

namespace tensorflow {
namespace qel_tensorflow_context {

namespace {

// Rounds that ran nothing while every process has something waiting (the
// processes wait for different names) repeat after a pause that grows to
// this many seconds.
constexpr double kMaxEmptyPause = 1e-3;
constexpr double kFirstEmptyPause = 20e-6;
// The idle background thread looks this often for stall probes.
constexpr std::chrono::milliseconds kIdlePoll(200);
// With several controllers, how long the background thread drives one
// before it turns to the next.
constexpr double kSlice = 2e-3;

}  // namespace

Controller* Driver::add() {
  std::shared_ptr<Controller> c(new Controller(this));
  {
    std::lock_guard<std::mutex> lock(mu_);
    added_.push_back(c);
    shared_ = true;
  }
  wake();
  return c.get();
}

bool Driver::remove(Controller* c) {
  if (!c->idle()) return false;
  std::shared_ptr<Controller> gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(added_.begin(), added_.end(), [&](const auto& p) { return p.get() == c; });
    if (it == added_.end()) return false;
    gone = *it;
    added_.erase(it);
    shared_ = !added_.empty();
  }
  gone->stop();
  return true;
}

void Driver::wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    wake_ = true;
  }
  cv_.notify_all();
}

void Driver::stop() {
  std::vector<std::shared_ptr<Controller>> added;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    added = added_;
  }
  cv_.notify_all();
  for (auto& c : added) c->stop();
}

std::vector<std::shared_ptr<Controller>> Driver::snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::shared_ptr<Controller>> all{std::shared_ptr<Controller>(primary_, [](Controller*) {})};
  all.insert(all.end(), added_.begin(), added_.end());
  return all;
}

void Driver::run() {
  while (true) {
    {
      // Woken by a hand-over that no thread drives, a failure or a stop;
      // otherwise now and then for the stall probes of others.
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, kIdlePoll, [&] { return stop_ || wake_; });
      wake_ = false;
      if (stop_) break;
    }
    for (bool busy = true; busy;) {
      busy = false;
      const auto all = snapshot();
      const double slice = all.size() > 1 ? kSlice : std::numeric_limits<double>::infinity();
      for (const auto& c : all) busy = c->turn(slice) || busy;
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) break;
    }
  }
  for (const auto& c : snapshot()) c->finish();
}

bool Controller::turn(double slice) {
  {
    // While another thread drives, it takes what comes in (and wakes the
    // background thread when it leaves with work left).
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_ || driving_) return false;
  }
  if (!connected() || size() <= 1 || !take_drive()) return false;
  const DriveResult result = drive(hooks_.clock() + slice, nullptr);
  // After a failure or stop, no call on the communicator.
  if (result != DriveResult::kStopped) service_status();
  leave_drive();
  return result == DriveResult::kDeadline;
}

void Controller::finish() {
  // Complete what waits, or leave it to the thread that drives (it does so
  // when it leaves); never wait for that thread, which may be the one that
  // stops this one.
  while (!drain_if_free()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (driving_) return;
    }
    std::this_thread::yield();
  }
}

bool Controller::idle() {
  std::lock_guard<std::mutex> lock(drive_);
  absorb();
  if (round_in_flight_ || join_pending_ || joined_ || !joins_.empty()) return false;
  for (const auto& [name, n] : names_)
    if (!n.queue.empty() || n.kernels > 0) return false;
  return true;
}

void Controller::run_background() { driver_->run(); }

Controller* Controller::add(ControllerHooks hooks, std::unique_ptr<Transport> transport) {
  Controller* c = driver_->add();
  c->connect(std::move(hooks), std::move(transport));
  return c;
}

bool Controller::remove(Controller* c) { return driver_->remove(c); }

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

void Controller::wake_background() { driver_->wake(); }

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
  qel::Backoff backoff(qel::Backoff::Kind::kArrival, !qel::oversubscribed(size()));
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
    if (transport_->test_and()) {
      finish_round();
      if (last_round_ran_) empty_rounds.reset();
      backoff.reset();
      leave_seen_ = -1;
      continue;
    }
    check_waits();
    if (hooks_.clock() > deadline) return DriveResult::kDeadline;
    // The background thread gives the other controllers their turns.
    if (own == nullptr && deadline == std::numeric_limits<double>::infinity() && driver_->shared())
      return DriveResult::kDeadline;
    backoff.pause();
  }
}


}  // namespace qel_tensorflow_context
}  // namespace tensorflow
