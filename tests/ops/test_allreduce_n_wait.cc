// The background thread's wait for an AllReduceN kernel and its stall warning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "allreduce_n.h"

namespace {

using tensorflow::qel_tensorflow_context::kStallWarningSeconds;
using tensorflow::qel_tensorflow_context::stall_warning;
using tensorflow::qel_tensorflow_context::wait_for_kernel;

struct Waited {
  bool result;
  std::vector<long> warnings;
  int looks;
};

// A wait whose clock advances `step` seconds at every look; the kernel's
// invocation arrives at look `ready_at`, the flag is cleared at the
// `stop_at`-th check after a pause (0: never).
Waited wait_with_fake_clock(int ready_at, int stop_at, double step, double period) {
  Waited w{false, {}, 0};
  double now = 0;
  int checks = 0;
  auto look = [&] {
    now += step;
    return ++w.looks >= ready_at;
  };
  auto running = [&] { return stop_at == 0 || ++checks < stop_at; };
  auto stalled = [&](long periods) { w.warnings.push_back(periods); };
  auto clock = [&] { return now; };
  w.result = wait_for_kernel(look, running, stalled, period, clock);
  return w;
}

TEST(AllReduceNWait, WarnsOncePerWholePeriodUntilTheWaitEnds) {
  struct Case {
    const char* what;
    int ready_at, stop_at;
    double step, period;
    bool result;
    std::vector<long> warnings;
  } cases[] = {
      {"invocation already there", 1, 0, 1.0, 60.0, true, {}},
      {"arrives within the period", 60, 0, 1.0, 60.0, true, {}},
      {"one line per further period", 190, 0, 1.0, 60.0, true, {1, 2, 3}},
      {"a long gap gives one line with the periods waited", 5, 0, 100.0, 60.0, true, {1, 3, 5}},
      {"flag cleared while waiting", 1000, 3, 100.0, 60.0, false, {1, 3}},
      {"short test period", 12, 0, 1.0, 5.0, true, {1, 2}},
  };
  for (const Case& c : cases) {
    const Waited w = wait_with_fake_clock(c.ready_at, c.stop_at, c.step, c.period);
    EXPECT_EQ(w.result, c.result) << c.what;
    EXPECT_EQ(w.warnings, c.warnings) << c.what;
  }
}

TEST(AllReduceNWait, UsersGetOneMinute) {
  EXPECT_EQ(kStallWarningSeconds, 60.0);
  // The default period: 130 looks one second apart warn at 60 and 120 s.
  int looks = 0;
  double now = 0;
  std::vector<long> warnings;
  EXPECT_TRUE(wait_for_kernel([&] { now += 1; return ++looks >= 130; }, [] { return true; },
                              [&](long p) { warnings.push_back(p); }, kStallWarningSeconds,
                              [&] { return now; }));
  EXPECT_EQ(warnings, (std::vector<long>{1, 2}));
}

TEST(AllReduceNWait, RealClockWithShortPeriod) {
  // 20 ms periods on the monotonic clock: the wait ends once two warnings
  // have been given; a busy machine may skip a period, never repeat one.
  std::vector<long> warnings;
  EXPECT_TRUE(wait_for_kernel([&] { return warnings.size() >= 2; }, [] { return true; },
                              [&](long p) { warnings.push_back(p); }, 0.02));
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_GE(warnings[0], 1);
  EXPECT_GT(warnings[1], warnings[0]);
}

TEST(AllReduceNWait, WarningNamesTheKernelAndTheRule) {
  const std::string one = stall_warning("tower/K7", 3, 1);
  for (const char* part : {"name=tower/K7", "registry position 3", "for 1 minute:",
                           "every registered AllReduceN must run once per step"}) {
    EXPECT_NE(one.find(part), std::string::npos) << part << " in: " << one;
  }
  EXPECT_NE(stall_warning("K", 0, 2).find("for 2 minutes:"), std::string::npos);
}

}  // namespace
