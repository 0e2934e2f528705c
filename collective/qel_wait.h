// How this project waits for another process: one policy for every such wait
// (host collectives, the node barrier, leaving, the op library's controller).
//
// A wait polls something (an MPI request, a shared counter).  Between polls
// it calls Backoff::pause(), which
//   1. spins with the processor's pause instruction for the first
//      kSpinMicros (others are usually close behind; none when the node has
//      more processes than cores, since a process that is not running
//      cannot arrive while others spin);
//   2. then sleeps, each pause a fraction (1/kSleepFraction) of the time
//      waited so far, at least kMinSleepMicros and at most the cap.
// So the extra latency a wait adds stays a small fraction of its length,
// and a process waiting for minutes wakes about once per cap (1 ms by
// default): well under 5% of a core.
//
// Waits that move data (the other processes are known to be in the same
// call) pass Kind::kTransfer: MPI moves a non-blocking collective on only
// inside MPI calls, so those polls come without sleeps (yielding the core)
// for the first kTransferYieldMicros before they too start to sleep.  A
// wait for a transfer of known size may spin and yield longer, for about as
// long as the transfer takes.
//
// Header-only, used by libqel and by the op library.
#ifndef QEL_COLLECTIVE_QEL_WAIT_H_
#define QEL_COLLECTIVE_QEL_WAIT_H_

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

namespace qel {

// The processor's spin-wait hint.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield" ::: "memory");
#elif defined(__powerpc64__)
  asm volatile("or 27,27,27" ::: "memory");
#else
  asm volatile("" ::: "memory");
#endif
}

// Whether this machine has fewer online cores than `processes` (then
// spinning only takes the core from the process being waited for).
inline bool oversubscribed(int processes) {
  static const long cores = sysconf(_SC_NPROCESSORS_ONLN);  // read once: a file read per call costs microseconds
  return cores > 0 && cores < processes;
}

class Backoff {
 public:
  enum class Kind { kArrival, kTransfer };
  using Clock = std::chrono::steady_clock;

  static constexpr int64_t kSpinMicros = 20;
  static constexpr int64_t kTransferYieldMicros = 20000;
  static constexpr int64_t kMinSleepMicros = 10;
  static constexpr int64_t kSleepFraction = 16;
  static constexpr int64_t kDefaultCapMicros = 1000;

  // spin_micros and yield_micros: how long the wait spins, and how long a
  // kTransfer wait yields before it sleeps (a transfer expected to take
  // longer may ask for more of either).
  explicit Backoff(Kind kind = Kind::kArrival, bool spin = true, int64_t cap_micros = kDefaultCapMicros,
                   int64_t yield_micros = kTransferYieldMicros, int64_t spin_micros = kSpinMicros)
      : kind_(kind),
        spin_(spin),
        cap_(std::max<int64_t>(cap_micros, kMinSleepMicros)),
        yield_(yield_micros),
        spin_for_(spin_micros),
        start_(Clock::now()) {}

  // Starts the wait over (the thing waited for has moved on).
  void reset() { start_ = Clock::now(); }

  // Microseconds since the wait (re)started.
  int64_t waited_micros() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
  }

  // Whether pause() would sleep now.  A wait that can block on what it
  // waits for (a futex that the other side wakes) blocks instead from then
  // on, with a timeout of at most the cap.
  bool sleeping() const {
    const int64_t waited = waited_micros();
    return !(spin_ && waited < spin_for_) && !(kind_ == Kind::kTransfer && waited < yield_);
  }
  // Whether the wait is still in its spin (a poll that is itself the spin,
  // such as a test that moves MPI's data on, may skip the pause then).
  bool spinning() const { return spin_ && waited_micros() < spin_for_; }
  int64_t cap_micros() const { return cap_; }

  // The pause between two polls.
  void pause() {
    const int64_t waited = waited_micros();
    if (spin_ && waited < spin_for_) {
      for (int i = 0; i < 16; ++i) cpu_relax();
      return;
    }
    if (kind_ == Kind::kTransfer && waited < yield_) {
      sched_yield();
      return;
    }
    const int64_t sleep = std::clamp(waited / kSleepFraction, kMinSleepMicros, cap_);
    std::this_thread::sleep_for(std::chrono::microseconds(sleep));
  }

 private:
  Kind kind_;
  bool spin_;
  int64_t cap_;
  int64_t yield_;
  int64_t spin_for_;
  Clock::time_point start_;
};

}  // namespace qel

#endif  // QEL_COLLECTIVE_QEL_WAIT_H_
