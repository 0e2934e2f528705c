// The controller across the processes of an mpirun job, with stand-in
// collectives that record when they run.  Failures and warnings are recorded
// instead of ending the process.
#include <gtest/gtest.h>
#include <mpi.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "controller.h"
#include "qel.h"
#include "transport.h"

namespace {

using tensorflow::qel_tensorflow_context::Agreement;
using tensorflow::qel_tensorflow_context::Collective;
using tensorflow::qel_tensorflow_context::Controller;
using tensorflow::qel_tensorflow_context::ControllerHooks;
using tensorflow::qel_tensorflow_context::Kind;
using tensorflow::qel_tensorflow_context::Signature;

int g_rank = 0, g_size = 1;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// CPU seconds this process has used, every thread together.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// "process 1" or "processes 1,2": the ranks from `first` to the last.
std::string ranks_from(int first) {
  std::string s = g_size - first == 1 ? "process " : "processes ";
  for (int r = first; r < g_size; ++r) s += (r > first ? "," : "") + std::to_string(r);
  return s;
}

// One controller with its background thread, and what happened.
class Harness {
 public:
  explicit Harness(double stall_seconds = 60, double budget = 200e-6) {
    hooks.warn = [this](const std::string& t) { record(&warnings, t); };
    hooks.fail = [this](const std::string& t) { record(&failures, t); };
    hooks.peer_left = [this](int r, const std::string& label) {
      const std::string text = "left " + std::to_string(r) + " " + label;
      record(&failures, text);
      return text;
    };
    hooks.left_rank = [] {
      int who = -1;
      return qel_peer_left(&who) ? who : -1;
    };
    hooks.describe = [](const Signature& s) {
      std::string d = "dtype=" + std::to_string(s.dtype) + " [";
      for (size_t i = 0; i < s.shapes.size(); ++i) {
        d += i ? "; " : "";
        for (size_t k = 0; k < s.shapes[i].size(); ++k) d += (k ? "," : "") + std::to_string(s.shapes[i][k]);
      }
      return d + "]";
    };
    hooks.run_joined = [this](const Signature& s, const Agreement& a) {
      std::lock_guard<std::mutex> lock(mu);
      joined_runs.push_back({s.kind == Kind::kBind ? -1 : s.shapes.empty() ? 0 : s.elements(0), a.contributors});
    };
    hooks.clock = now;
    hooks.stall_seconds = stall_seconds;
    c.set_submitter_budget_seconds(budget);
    c.connect(hooks);
    thread = std::thread([this] { c.run_background(); });
  }
  ~Harness() {
    c.stop();
    if (thread.joinable()) thread.join();
  }
  void record(std::vector<std::string>* to, const std::string& t) {
    std::lock_guard<std::mutex> lock(mu);
    to->push_back(t);
  }
  template <class T>
  T snapshot(const T& v) {
    std::lock_guard<std::mutex> lock(mu);
    return v;
  }

  ControllerHooks hooks;
  Controller c;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> warnings, failures, ran, aborted;
  std::vector<std::pair<int64_t, int>> joined_runs;  // elements (-1: the binding), contributors
  std::vector<Agreement> agreements;
};

// A stand-in collective: records its name (and the agreement) when it runs.
class Op : public Collective {
 public:
  Op(Harness* h, const std::string& n, std::vector<int64_t> shape = {4}, Kind kind = Kind::kAllreduce)
      : h_(h) {
    name = n;
    op_name = "Test";
    signature.kind = kind;
    signature.dtype = 1;
    signature.shapes = {std::move(shape)};
  }
  void run(const Agreement& a) override {
    {
      std::lock_guard<std::mutex> lock(h_->mu);
      h_->ran.push_back(name);
      h_->agreements.push_back(a);
      done = true;
    }
    h_->cv.notify_all();
  }
  void abort(const std::string& text, tensorflow::qel_tensorflow_context::Abort) override {
    {
      std::lock_guard<std::mutex> lock(h_->mu);
      h_->aborted.push_back(text);
      done = true;
    }
    h_->cv.notify_all();
  }
  bool wait(double seconds = 20) {
    std::unique_lock<std::mutex> lock(h_->mu);
    return h_->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done; });
  }
  bool done = false;

 private:
  Harness* h_;
};

// Rank 0's first stall warning matches `pattern` (followed by the common
// tail); the other processes warn of nothing.
void expect_stall_warning(Harness& h, const std::string& pattern,
                          const std::string& rule = "; every process must make the same named collectives") {
  // The report may follow the collective when answers came late.
  for (int i = 0; i < 100 && g_rank == 0 && h.snapshot(h.warnings).empty(); ++i) pause_ms(50);
  const auto warnings = h.snapshot(h.warnings);
  if (g_rank != 0) {
    EXPECT_TRUE(warnings.empty()) << warnings[0];
    return;
  }
  ASSERT_GE(warnings.size(), 1u);
  EXPECT_TRUE(std::regex_match(warnings[0], std::regex(pattern + rule + " \\(QEL_STALL_ABORT_SECONDS=<seconds> "
                                                       "ends the job after such a wait\\)")))
      << warnings[0];
}

// Every rank's sequence of run names, as rank r sees it.
std::vector<std::vector<std::string>> gather_sequences(const std::vector<std::string>& mine) {
  std::string joined;
  for (const auto& s : mine) joined += s + "\n";
  int n = static_cast<int>(joined.size());
  std::vector<int> counts(g_size);
  MPI_Allgather(&n, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
  std::vector<int> displs(g_size, 0);
  for (int r = 1; r < g_size; ++r) displs[r] = displs[r - 1] + counts[r - 1];
  std::string all(displs.back() + counts.back(), '\0');
  MPI_Allgatherv(joined.data(), n, MPI_CHAR, &all[0], counts.data(), displs.data(), MPI_CHAR,
                 MPI_COMM_WORLD);
  std::vector<std::vector<std::string>> out(g_size);
  for (int r = 0; r < g_size; ++r) {
    std::string part = all.substr(displs[r], counts[r]);
    for (size_t at = 0, nl; (nl = part.find('\n', at)) != std::string::npos; at = nl + 1)
      out[r].push_back(part.substr(at, nl - at));
  }
  return out;
}

// Names handed over in a different order and from several threads on every
// process run in one order everywhere, every invocation once; a name that
// only some steps use, names used once, and waits driven by the submitting
// thread or by the background thread all work.
TEST(Controller, SameOrderEverywhere) {
  for (double budget : {200e-6, 0.0}) {
    Harness h(60, budget);
    std::vector<std::unique_ptr<Op>> ops;
    const int steps = 15;
    for (int s = 0; s < steps; ++s) {
      std::vector<std::string> names = {"a", "b", "c", "d"};
      if (s % 5 == 0) names.push_back("eval");
      names.push_back("once." + std::to_string(s));
      // Rank-dependent order, half of them from another thread.
      std::rotate(names.begin(), names.begin() + (s + g_rank) % names.size(), names.end());
      std::vector<Op*> step;
      for (const auto& n : names) {
        ops.push_back(std::make_unique<Op>(&h, n));
        step.push_back(ops.back().get());
      }
      std::thread other([&] {
        for (size_t i = 0; i < step.size(); i += 2) h.c.submit(step[i]);
      });
      for (size_t i = 1; i < step.size(); i += 2) {
        if (g_rank == 1) pause_ms(1);
        h.c.submit(step[i]);
      }
      other.join();
      for (Op* op : step) ASSERT_TRUE(op->wait()) << "step " << s << " " << op->name;
    }
    const auto seqs = gather_sequences(h.snapshot(h.ran));
    for (int r = 1; r < g_size; ++r) EXPECT_EQ(seqs[r], seqs[0]) << "rank " << r;
    EXPECT_EQ(seqs[0].size(), 4u * steps + 3 + steps);
    EXPECT_TRUE(h.snapshot(h.failures).empty());
    EXPECT_TRUE(h.snapshot(h.aborted).empty());
  }
}

// Within one name, invocations pair by count: a process that hands over the
// same name twice before the others hand it over once runs both, in order,
// against their first and second.
TEST(Controller, InvocationsOfOneNamePairByCount) {
  Harness h;
  Op a1(&h, "x", {1}), a2(&h, "x", {2});
  if (g_rank == 0) {
    h.c.submit(&a1);
    h.c.submit(&a2);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  if (g_rank != 0) {
    h.c.submit(&a1);
    pause_ms(5);
    h.c.submit(&a2);
  }
  ASSERT_TRUE(a1.wait());
  ASSERT_TRUE(a2.wait());
  EXPECT_TRUE(h.snapshot(h.aborted).empty()) << h.snapshot(h.aborted)[0];
}

// A name whose shape differs on one process fails on every process with one
// error naming the processes and both signatures; the next invocation with
// matching shapes runs.  A cached name whose shapes change everywhere runs
// with the new shapes.
TEST(Controller, MismatchFailsEverywhereAndNothingRuns) {
  if (g_size < 2) GTEST_SKIP() << "needs 2 processes";
  Harness h;
  Op warm(&h, "m", {3, 5});
  h.c.submit(&warm);
  ASSERT_TRUE(warm.wait());  // cached now
  Op bad(&h, "m", g_rank == 1 ? std::vector<int64_t>{5, 3} : std::vector<int64_t>{3, 5});
  h.c.submit(&bad);
  ASSERT_TRUE(bad.wait());
  Op good(&h, "m", {3, 5});
  h.c.submit(&good);
  ASSERT_TRUE(good.wait());
  Op grown(&h, "m", {4, 5});
  h.c.submit(&grown);
  ASSERT_TRUE(grown.wait());
  const auto aborted = h.snapshot(h.aborted);
  ASSERT_EQ(aborted.size(), 1u);
  std::string others = g_size == 2 ? "process 0 has" : "processes 0";
  for (int r = 2; r < g_size; ++r) others += "," + std::to_string(r);
  if (g_size > 2) others += " have";
  EXPECT_EQ(aborted[0], "Test name=m differs between processes, and no data was moved: " + others +
                            " dtype=1 [3,5]; process 1 has dtype=1 [5,3]; every process must make "
                            "the same named collectives with the same dtype, shapes and arguments");
  EXPECT_EQ(h.snapshot(h.ran), (std::vector<std::string>{"m", "m", "m"}));
}

// Payloads (an allgather's first dimensions) may differ; every process
// learns every process's payload.
TEST(Controller, PayloadsTravelToEveryone) {
  Harness h;
  for (int step = 0; step < 3; ++step) {
    Op g(&h, "gather", {7}, Kind::kAllgather);
    g.payload = {g_rank + step};
    h.c.submit(&g);
    ASSERT_TRUE(g.wait());
    const Agreement a = h.snapshot(h.agreements).back();
    ASSERT_EQ(a.payloads.size(), static_cast<size_t>(g_size));
    for (int r = 0; r < g_size; ++r) EXPECT_EQ(a.payloads[r], std::vector<int64_t>{r + step});
  }
}

// A process that joins takes part in every reduction with zeros and in the
// binding, the others see one contributor less; other kinds fail while a
// process has joined; when the last process joins, every join learns its
// rank.
TEST(Controller, JoinedProcessTakesPartWithZeros) {
  if (g_size < 2) GTEST_SKIP() << "needs 2 processes";
  Harness h;
  const int joiner = g_size - 1;
  Op join(&h, "join", {}, Kind::kJoin);
  if (g_rank == joiner) {
    h.c.submit(&join);
  } else {
    for (int s = 0; s < 3; ++s) {
      Op r(&h, "grad", {10});
      h.c.submit(&r);
      ASSERT_TRUE(r.wait());
    }
    Op bind(&h, "bind", {}, Kind::kBind);
    h.c.submit(&bind);
    ASSERT_TRUE(bind.wait());
    Op b(&h, "bcast", {2}, Kind::kBroadcast);
    h.c.submit(&b);
    ASSERT_TRUE(b.wait());
    ASSERT_EQ(h.snapshot(h.aborted).size(), 1u);
    EXPECT_NE(h.snapshot(h.aborted)[0].find("joined"), std::string::npos);
    MPI_Barrier(MPI_COMM_WORLD);  // the others join only now
    h.c.submit(&join);
  }
  if (g_rank == joiner) MPI_Barrier(MPI_COMM_WORLD);
  ASSERT_TRUE(join.wait());
  const auto agreements = h.snapshot(h.agreements);
  ASSERT_FALSE(agreements.empty());
  // The last of the others to join (several joining in one round: the
  // highest of them).
  EXPECT_GE(agreements.back().last_joined, 0);
  EXPECT_LT(agreements.back().last_joined, g_size - 1);
  if (g_rank == joiner) {
    std::vector<std::pair<int64_t, int>> want(3, {10, g_size - 1});
    want.push_back({-1, g_size - 1});
    EXPECT_EQ(h.snapshot(h.joined_runs), want);
  } else {
    for (size_t i = 0; i + 1 < agreements.size(); ++i) EXPECT_EQ(agreements[i].contributors, g_size - 1);
    EXPECT_EQ(h.snapshot(h.ran), (std::vector<std::string>{"grad", "grad", "grad", "bind", "join"}));
  }
  // After the join everything is as before.
  Op after(&h, "grad", {10});
  h.c.submit(&after);
  ASSERT_TRUE(after.wait());
  EXPECT_EQ(h.snapshot(h.agreements).back().contributors, g_size);
}

// Names of which no kernel is left are forgotten, in the cache too: a
// program that makes ever new names (functions traced again and again under
// new names) keeps no state for those that are gone.
TEST(Controller, NamesOfGoneKernelsAreForgotten) {
  Harness h;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20; ++i) {
      const std::string name = "gone" + std::to_string(round) + "." + std::to_string(i);
      h.c.retain(name);
      for (int k = 0; k < 2; ++k) {  // the second invocation is cached
        Op op(&h, name);
        h.c.submit(&op);
        ASSERT_TRUE(op.wait());
      }
      h.c.release(name);
    }
  }
  // The releases travel with the next round.
  h.c.retain("last");
  Op last(&h, "last");
  h.c.submit(&last);
  ASSERT_TRUE(last.wait());
  if (g_size > 1) {
    EXPECT_EQ(h.c.cached_names(), 1u);  // "last" itself
    EXPECT_EQ(h.c.known_names(), 1u);
  }
  h.c.release("last");
}

// A name one process does not hand over is reported after the stall period
// by the lowest process that has, naming who has and who has not; once the
// process hands it over, it runs.  Likewise a join that a process has not
// made, and a name whose kernel one process has re-created (its count of
// invocations goes on).
TEST(Controller, StallReportNamesTheMissingProcess) {
  if (g_size < 2) GTEST_SKIP() << "needs 2 processes";
  const std::string others = ranks_from(1);
  std::string have = g_size == 2 ? "process 0" : "processes 0";
  for (int r = 2; r < g_size; ++r) have += "," + std::to_string(r);
  // What process 1 (or the other processes) hand over late, and the report.
  enum Case { kName, kJoin, kRecreated };
  for (Case which : {kName, kJoin, kRecreated}) {
    Harness h(/*stall_seconds=*/0.3);
    std::string pattern;
    bool late = g_rank == 1;
    if (which == kName) {
      pattern = "Test name=slow has waited 0\\.[3-9] s for invocation 1: handed over by " + have +
                ", not by process 1";
    } else if (which == kJoin) {
      late = g_rank != 0;
      pattern = "Test name=join has waited 0\\.[3-9] s for invocation 1: handed over by process 0, not by " +
                others;
    } else {
      // Three invocations everywhere; then process 0 alone re-creates the
      // kernel (the release travels with the round of "sync").
      late = g_rank != 0;
      h.c.retain("slow");
      for (int i = 0; i < 3; ++i) {
        Op op(&h, "slow");
        h.c.submit(&op);
        ASSERT_TRUE(op.wait());
      }
      if (g_rank == 0) h.c.release("slow");
      Op sync(&h, "sync");
      h.c.submit(&sync);
      ASSERT_TRUE(sync.wait());
      if (g_rank == 0) h.c.retain("slow");
      pattern = "Test name=slow has waited 0\\.[3-9] s for invocation 4: handed over by process 0, not by " +
                others;
    }
    Op k(&h, which == kJoin ? "join" : "slow", {4}, which == kJoin ? Kind::kJoin : Kind::kAllreduce);
    if (!late) h.c.submit(&k);
    MPI_Barrier(MPI_COMM_WORLD);
    pause_ms(1200);
    MPI_Barrier(MPI_COMM_WORLD);
    if (late) h.c.submit(&k);
    ASSERT_TRUE(k.wait());
    SCOPED_TRACE("case " + std::to_string(which));
    expect_stall_warning(h, pattern);
    EXPECT_TRUE(h.snapshot(h.failures).empty());
    if (which == kRecreated) h.c.release("slow");
  }
}

// The GPU binding waits for every process; one that has not entered it is
// reported in the binding's own words.
TEST(Controller, StallReportNamesAProcessThatHasNotBound) {
  if (g_size < 2) GTEST_SKIP() << "needs 2 processes";
  std::string have = g_size == 2 ? "process 0" : "processes 0";
  for (int r = 2; r < g_size; ++r) have += "," + std::to_string(r);
  Harness h(/*stall_seconds=*/0.3);
  Op k(&h, "slow", {4}, Kind::kBind);
  if (g_rank != 1) h.c.submit(&k);
  MPI_Barrier(MPI_COMM_WORLD);
  pause_ms(900);
  MPI_Barrier(MPI_COMM_WORLD);
  if (g_rank == 1) h.c.submit(&k);
  ASSERT_TRUE(k.wait());
  expect_stall_warning(h, "Test has waited 0\\.[3-9] s: entered by " + have + ", not by process 1",
                       "; every process binds its GPU when it builds its first GPU collective, so every "
                       "process must build one before any waits for it");
  EXPECT_TRUE(h.snapshot(h.failures).empty());
  EXPECT_EQ(h.snapshot(h.ran), std::vector<std::string>{"slow"});
}

// A process that joins while a reduction it handed over earlier still waits
// for the others: the reduction counts this process's tensor on every
// process (the join takes effect after it), whether its name was cached or
// new.
TEST(Controller, JoinAfterAReductionInFlight) {
  if (g_size < 2) GTEST_SKIP() << "needs 2 processes";
  Harness h;
  const int joiner = g_size - 1;
  Op warm(&h, "cached");
  h.c.submit(&warm);
  ASSERT_TRUE(warm.wait());
  for (const char* name : {"cached", "new"}) {
    SCOPED_TRACE(name);
    Op r(&h, name), join(&h, "join", {}, Kind::kJoin);
    if (g_rank == joiner) {
      h.c.submit(&r);
      h.c.submit(&join);
      MPI_Barrier(MPI_COMM_WORLD);
    } else {
      MPI_Barrier(MPI_COMM_WORLD);
      pause_ms(200);  // the joiner's join has had time to travel
      h.c.submit(&r);
      ASSERT_TRUE(r.wait());
      h.c.submit(&join);
    }
    ASSERT_TRUE(r.wait());
    ASSERT_TRUE(join.wait());
    const auto agreements = h.snapshot(h.agreements);
    ASSERT_GE(agreements.size(), 2u);
    EXPECT_EQ(agreements[agreements.size() - 2].contributors, g_size);  // r's
    EXPECT_TRUE(h.snapshot(h.joined_runs).empty());
    EXPECT_TRUE(h.snapshot(h.aborted).empty());
  }
}

// While one thread runs a long collective and another has handed one over,
// the background thread waits without using the processor.
TEST(Controller, NoBusyWaitWhileACollectiveRuns) {
  if (g_size < 2) GTEST_SKIP() << "needs 2 processes";
  Harness h(60, /*budget=*/10);  // a submitting thread drives until its collective has run
  std::atomic<int> stage{0};
  double used = -1;
  class Long : public Op {
   public:
    Long(Harness* h, std::atomic<int>* stage, double* used) : Op(h, "long"), stage_(stage), used_(used) {}
    void run(const Agreement& a) override {
      stage_->store(1);
      while (stage_->load() != 2) pause_ms(1);
      const double before = cpu_seconds();
      pause_ms(1000);
      *used_ = cpu_seconds() - before;
      Op::run(a);
    }

   private:
    std::atomic<int>* stage_;
    double* used_;
  } slow(&h, &stage, &used);
  Op next(&h, "next");
  std::thread other([&] {
    while (stage.load() != 1) pause_ms(1);
    h.c.submit(&next);  // the thread that runs "long" drives: this one waits
    stage.store(2);
  });
  h.c.submit(&slow);
  other.join();
  ASSERT_TRUE(slow.wait());
  ASSERT_TRUE(next.wait());
  // A generous bound: waiting costs nothing, a busy loop a good part of the second.
  EXPECT_LT(used, 0.03) << "CPU seconds over one second of a long collective";
}

// A collective handed over while another thread fails the controller is
// refused or completed, never left waiting: its hand-over and the check for
// a failure are one step (a long name widens the gap between them).
TEST(Controller, HandOverDuringAFailureCompletes) {
  if (g_size < 2) GTEST_SKIP() << "needs 2 processes";
  for (int trial = 0; trial < 3; ++trial) {
    Harness h(60, /*budget=*/0);
    Op op(&h, std::string(32 << 20, 'n'));
    std::atomic<bool> entering{false};
    std::thread failer([&] {
      while (!entering.load()) {
      }
      pause_ms(1);
      h.c.fail_all("failed", tensorflow::qel_tensorflow_context::Abort::kFailed);
    });
    entering.store(true);
    h.c.submit(&op);
    failer.join();
    ASSERT_TRUE(op.wait(5)) << "trial " << trial;
    EXPECT_EQ(h.snapshot(h.aborted), std::vector<std::string>{"failed"});
  }
}

// stop() completes every collective that waits (handed over, a join) with
// an error; later ones are refused at once.
TEST(Controller, StopCompletesEverythingWaiting) {
  if (g_size < 2) GTEST_SKIP() << "needs 2 processes";
  Harness h(60, /*budget=*/0);
  Op alone(&h, "alone." + std::to_string(g_rank)), join(&h, "join", {}, Kind::kJoin);
  h.c.submit(&alone);
  if (g_rank == 0) h.c.submit(&join);
  pause_ms(100);
  MPI_Barrier(MPI_COMM_WORLD);
  h.c.stop();
  h.thread.join();
  ASSERT_TRUE(alone.wait(5));
  if (g_rank == 0) ASSERT_TRUE(join.wait(5));
  Op late(&h, "late");
  h.c.submit(&late);
  ASSERT_TRUE(late.wait(5));
  const auto aborted = h.snapshot(h.aborted);
  ASSERT_EQ(aborted.size(), g_rank == 0 ? 3u : 2u);
  for (const std::string& text : aborted) EXPECT_NE(text.find("shut"), std::string::npos) << text;
  EXPECT_TRUE(h.snapshot(h.ran).empty());
}

// Two more controllers, over {0,1,2} and {1,2,3}, driven by the one
// background thread: processes 1 and 2 hand over one collective on each in
// opposite orders, and process 0 hands its own over on the first only once
// the second's has run on process 3.  Neither communicator waits for the
// other.  An idle controller is removed; one a kernel uses is not.
TEST(Controller, CommunicatorsProgressIndependently) {
  if (g_size != 4) GTEST_SKIP() << "needs 4 processes";
  using tensorflow::qel_tensorflow_context::mpi_transport;
  for (double budget : {200e-6, 0.0}) {
    SCOPED_TRACE(budget);
    Harness h(60, budget);
    Controller* a = g_rank != 3 ? h.c.add(h.hooks, mpi_transport(nullptr, {0, 1, 2})) : nullptr;
    Controller* b = g_rank != 0 ? h.c.add(h.hooks, mpi_transport(nullptr, {1, 2, 3})) : nullptr;
    for (Controller* c : {a, b})
      if (c != nullptr) c->set_submitter_budget_seconds(budget);
    if (a != nullptr) EXPECT_EQ(a->size(), 3);
    Op on_a(&h, "on_a"), on_b(&h, "on_b");
    if (g_rank == 0) {
      int token = 0;
      MPI_Recv(&token, 1, MPI_INT, 3, 7, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      a->submit(&on_a);
    } else if (g_rank == 3) {
      b->submit(&on_b);
      on_b.wait();
      int token = 1;
      MPI_Send(&token, 1, MPI_INT, 0, 7, MPI_COMM_WORLD);
    } else if (g_rank == 1) {
      a->submit(&on_a);
      b->submit(&on_b);
    } else {
      b->submit(&on_b);
      a->submit(&on_a);
    }
    const bool ran = (a == nullptr || on_a.wait()) && (b == nullptr || on_b.wait());
    if (!ran) {
      // Nothing left waiting on the stack when the test ends.
      h.c.stop();
      h.thread.join();
    }
    ASSERT_TRUE(ran);
    EXPECT_TRUE(h.snapshot(h.aborted).empty());
    if (a != nullptr) {
      a->retain("kept");
      EXPECT_FALSE(h.c.remove(a));
      a->release("kept");
      EXPECT_TRUE(h.c.remove(a));
    }
    MPI_Barrier(MPI_COMM_WORLD);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
  MPI_Comm_rank(MPI_COMM_WORLD, &g_rank);
  MPI_Comm_size(MPI_COMM_WORLD, &g_size);
  qel_init("mpi");
  testing::InitGoogleTest(&argc, argv);
  if (g_rank != 0) {
    auto& listeners = testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
  }
  const int failed = RUN_ALL_TESTS();
  int any = 0;
  MPI_Allreduce(&failed, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  qel_finalize();
  MPI_Finalize();
  return any;
}
