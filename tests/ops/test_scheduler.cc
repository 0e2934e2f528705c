// The AllReduceN scheduler across the processes of an mpirun job, with
// stand-in kernels that record when they run.  Failures and warnings are
// recorded instead of ending the process.
#include <gtest/gtest.h>
#include <mpi.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "scheduler.h"

namespace {

using tensorflow::qel_tensorflow_context::Layout;
using tensorflow::qel_tensorflow_context::ScheduledKernel;
using tensorflow::qel_tensorflow_context::Scheduler;
using tensorflow::qel_tensorflow_context::SchedulerHooks;

int g_rank = 0, g_size = 1;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One scheduler with its background thread, and what it reported.
class Harness {
 public:
  explicit Harness(double stall_seconds = 60) {
    SchedulerHooks hooks;
    hooks.warn = [this](const std::string& t) { record(&warnings, t); };
    hooks.fail = [this](const std::string& t) { record(&failures, t); };
    hooks.clock = now;
    hooks.stall_seconds = stall_seconds;
    sched.connect(std::move(hooks));
  }
  void start() { thread = std::thread([this] { sched.run(); }); }
  // Stops the thread; leave: also tell the others this process leaves.
  void finish(bool leave = false) {
    sched.stop();
    if (thread.joinable()) thread.join();
    if (leave) sched.disconnect();
  }
  ~Harness() { finish(); }

  void record(std::vector<std::string>* to, const std::string& t) {
    std::lock_guard<std::mutex> lock(mu);
    to->push_back(t);
  }
  std::vector<std::string> snapshot(const std::vector<std::string>& v) {
    std::lock_guard<std::mutex> lock(mu);
    return v;
  }

  Scheduler sched;
  std::thread thread;
  std::mutex mu;
  std::vector<std::string> warnings, failures;
  std::vector<int> ran;  // kernel ids in the order they ran
  std::condition_variable cv;
};

class Kernel : public ScheduledKernel {
 public:
  Kernel(Harness* h, int id) : h_(h), id_(id) { position = h->sched.add(this); }
  std::string report_name() const override { return "K" + std::to_string(id_); }
  void run_pending() override {
    {
      std::lock_guard<std::mutex> lock(h_->mu);
      h_->ran.push_back(id_);
      ++completed;
    }
    h_->cv.notify_all();
  }
  void hand_over(std::vector<int64_t> elements = {4}) {
    auto layout = std::make_unique<Layout>();
    layout->n = static_cast<int32_t>(elements.size());
    layout->elements = std::move(elements);
    h_->sched.hand_over(position, first_ ? std::move(layout) : nullptr);
    first_ = false;
  }
  bool wait_completed(int n, double seconds = 20) {
    std::unique_lock<std::mutex> lock(h_->mu);
    return h_->cv.wait_for(lock, std::chrono::duration<double>(seconds),
                           [&] { return completed >= n; });
  }
  size_t position = 0;
  int completed = 0;

 private:
  Harness* h_;
  int id_;
  bool first_ = true;
};

// Every rank's sequence of run kernels, as rank r sees it.
std::vector<std::vector<int>> gather_sequences(const std::vector<int>& mine) {
  int n = static_cast<int>(mine.size());
  std::vector<int> counts(g_size);
  MPI_Allgather(&n, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
  std::vector<int> displs(g_size, 0);
  for (int r = 1; r < g_size; ++r) displs[r] = displs[r - 1] + counts[r - 1];
  std::vector<int> all(displs.back() + counts.back());
  MPI_Allgatherv(mine.data(), n, MPI_INT, all.data(), counts.data(), displs.data(), MPI_INT,
                 MPI_COMM_WORLD);
  std::vector<std::vector<int>> out(g_size);
  for (int r = 0; r < g_size; ++r)
    out[r].assign(all.begin() + displs[r], all.begin() + displs[r] + counts[r]);
  return out;
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Kernels handed over in a different order on every process run in the same
// order everywhere; each completes on its own, so a step may hand a kernel
// over only after another has completed (as tf.function's chained stateful
// ops do), and kernels that run only now and then, or never again, hold
// nothing up.
TEST(Scheduler, SameOrderEverywhereAndNoKernelWaitsForAnother) {
  Harness h;
  std::vector<std::unique_ptr<Kernel>> k;
  for (int i = 0; i < 5; ++i) k.push_back(std::make_unique<Kernel>(&h, i));
  h.start();
  // K4 is an old kernel (a retraced function's): never run again.
  const int steps = 12;
  for (int s = 0; s < steps; ++s) {
    // K0 and K1 are chained: K1 only after K0 completed.
    k[0]->hand_over();
    ASSERT_TRUE(k[0]->wait_completed(s + 1)) << "step " << s;
    // K2 and K3 handed over together, in a rank-dependent order and pace.
    if ((s + g_rank) % 2) {
      k[3]->hand_over();
      pause_ms(g_rank);
      k[2]->hand_over();
    } else {
      k[2]->hand_over();
      k[3]->hand_over();
    }
    k[1]->hand_over();
    ASSERT_TRUE(k[1]->wait_completed(s + 1));
    ASSERT_TRUE(k[2]->wait_completed(s + 1));
    ASSERT_TRUE(k[3]->wait_completed(s + 1));
  }
  // K3 runs every third step on top: an evaluation function.
  for (int s = 0; s < 3; ++s) {
    k[3]->hand_over();
    ASSERT_TRUE(k[3]->wait_completed(steps + s + 1));
  }
  h.finish();
  const auto seqs = gather_sequences(h.ran);
  for (int r = 1; r < g_size; ++r) EXPECT_EQ(seqs[r], seqs[0]) << "rank " << r;
  EXPECT_EQ(h.ran.size(), 4u * steps + 3);
  EXPECT_EQ(k[4]->completed, 0);
  EXPECT_TRUE(h.snapshot(h.failures).empty());
}

// A removed kernel leaves its position empty; later kernels keep theirs.
TEST(Scheduler, RemovedKernelKeepsPositions) {
  Harness h;
  auto a = std::make_unique<Kernel>(&h, 0);
  auto b = std::make_unique<Kernel>(&h, 1);
  h.start();
  const size_t pb = b->position;
  h.sched.remove(a->position);
  auto c = std::make_unique<Kernel>(&h, 2);
  EXPECT_EQ(b->position, pb);
  EXPECT_EQ(c->position, pb + 1);
  c->hand_over();
  b->hand_over();
  ASSERT_TRUE(b->wait_completed(1));
  ASSERT_TRUE(c->wait_completed(1));
  h.finish();
  EXPECT_EQ(h.ran, (std::vector<int>{1, 2}));
}

// A layout that differs on one process is reported by rank 0, naming the
// kernel, its position, the processes and both layouts.
TEST(Scheduler, LayoutMismatchIsReported) {
  if (g_size < 2) GTEST_SKIP() << "needs 2 processes";
  Harness h;
  Kernel k0(&h, 0), k1(&h, 1);
  h.start();
  k0.hand_over({3, 5});
  k1.hand_over(g_rank == 1 ? std::vector<int64_t>{5, 3} : std::vector<int64_t>{3, 5});
  ASSERT_TRUE(k1.wait_completed(1));
  h.finish();
  const auto failures = h.snapshot(h.failures);
  if (g_rank == 0) {
    ASSERT_EQ(failures.size(), 1u);
    const std::string others = g_size == 2 ? "process 0" : "processes 0,2";
    EXPECT_EQ(failures[0],
              "AllReduceN name=K1 (position 1) differs between processes: " + others +
                  " (name=K1) have N=2 T=float32 op=sum elements=[3,5]; process 1 (name=K1) have "
                  "N=2 T=float32 op=sum elements=[5,3]; every process must build the same "
                  "AllReduceN kernels in the same order and hand them the same tensors");
  } else {
    EXPECT_TRUE(failures.empty());
  }
}

// A kernel that one process does not hand over is reported after the stall
// period by rank 0, naming who has handed it over and who has not; once the
// process hands it over, it runs.
TEST(Scheduler, StallReportNamesTheMissingProcess) {
  if (g_size < 2) GTEST_SKIP() << "needs 2 processes";
  Harness h(/*stall_seconds=*/0.3);
  Kernel k(&h, 0);
  h.start();
  if (g_rank != 1) k.hand_over();
  MPI_Barrier(MPI_COMM_WORLD);
  pause_ms(800);
  MPI_Barrier(MPI_COMM_WORLD);
  if (g_rank == 1) k.hand_over();
  ASSERT_TRUE(k.wait_completed(1));
  h.finish();
  const auto warnings = h.snapshot(h.warnings);
  if (g_rank == 0) {
    const std::string have = g_size == 2 ? "process 0" : "processes 0,2";
    ASSERT_GE(warnings.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        warnings[0], std::regex("AllReduceN name=K0 \\(position 0\\) has waited 0\\.[3-9] s for "
                                "invocation 1: handed over by " + have + ", not by process 1; every "
                                "process must run the same AllReduceN kernels")))
        << warnings[0];
  } else {
    EXPECT_TRUE(warnings.empty());
  }
  EXPECT_TRUE(h.snapshot(h.failures).empty());
}

// A process that leaves while the others wait for it: they report it with
// both counts of invocations.
TEST(Scheduler, ProcessThatLeavesIsReported) {
  if (g_size < 2) GTEST_SKIP() << "needs 2 processes";
  Harness h;
  Kernel k(&h, 0);
  h.start();
  k.hand_over();
  if (g_rank != g_size - 1) {
    ASSERT_TRUE(k.wait_completed(1));
  } else {
    k.wait_completed(1);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  // The last process leaves after one invocation, the others hand over a
  // second.
  if (g_rank == g_size - 1) {
    h.finish(/*leave=*/true);
  } else {
    k.hand_over();
  }
  const double until = now() + 10;
  while (now() < until && h.snapshot(h.failures).empty() && g_rank == 0) pause_ms(10);
  const auto failures = h.snapshot(h.failures);
  if (g_rank == 0) {
    const std::string have = g_size == 2 ? "process 0" : "processes 0,1";
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures[0], "AllReduceN name=K0 (position 0) differs between processes: " + have +
                               " handed over 2 invocations, process " +
                               std::to_string(g_size - 1) + " 1 and has left the job");
  }
  MPI_Barrier(MPI_COMM_WORLD);
}

}  // namespace

int main(int argc, char** argv) {
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
  MPI_Comm_rank(MPI_COMM_WORLD, &g_rank);
  MPI_Comm_size(MPI_COMM_WORLD, &g_size);
  testing::InitGoogleTest(&argc, argv);
  if (g_rank != 0) {
    auto& listeners = testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
  }
  const int failed = RUN_ALL_TESTS();
  int any = 0;
  MPI_Allreduce(&failed, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  MPI_Finalize();
  return any;
}
