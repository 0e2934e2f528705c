// The controller without MPI: the processes of a job are threads of this
// one, each with its own controller over an in-process transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "controller.h"
#include "transport.h"

namespace {

using namespace tensorflow::qel_tensorflow_context;  // NOLINT

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What the processes share: rounds, gathers and broadcasts by their number,
// and a mailbox each.
struct Hub {
  explicit Hub(int n) : size(n), mailboxes(n) {}
  const int size;
  std::mutex mu;
  std::condition_variable cv;
  // Keyed by each process's own round counter; a round is complete once it holds one word vector
  // per process. Entries are never erased.
  std::map<int64_t, std::vector<std::vector<uint64_t>>> rounds;
  std::map<int64_t, std::vector<std::string>> gathers;
  // Written only by rank 0 and read by the others under the same broadcast number.
  std::map<int64_t, std::string> broadcasts;
  // One queue per destination rank of (source rank, tag, bytes), read in arrival order.
  std::vector<std::deque<std::tuple<int, int, std::string>>> mailboxes;
};

class LocalTransport : public Transport {
 public:
  LocalTransport(Hub* hub, int rank) : hub_(hub), rank_(rank) {}
  int rank() const override { return rank_; }
  int size() const override { return hub_->size; }

  // round_ advances only in test_and, so test_and must return true before the next start_and, or
  // the second contribution lands in the same round.
  void start_and(const uint64_t* send, uint64_t* recv, size_t words) override {
    std::lock_guard<std::mutex> lock(hub_->mu);
    hub_->rounds[round_].push_back(std::vector<uint64_t>(send, send + words));
    recv_ = recv;
    words_ = words;
  }
  bool test_and() override {
    std::lock_guard<std::mutex> lock(hub_->mu);
    const auto& all = hub_->rounds[round_];
    // Not done until every process has deposited for this round; the caller has to poll again.
    if (static_cast<int>(all.size()) < hub_->size) return false;
    // Bitwise AND across all processes, word by word: with three processes sending 0b110, 0b011
    // and 0b111, each process receives 0b010.
    for (size_t w = 0; w < words_; ++w) {
      recv_[w] = ~uint64_t{0};
      for (const auto& v : all) recv_[w] &= v[w];
    }
    ++round_;
    return true;
  }
  // Only rank 0 blocks and fills all; the others return at once and leave all untouched. The third
  // argument is unused and the call always returns true.
  bool gather(const std::string& mine, std::vector<std::string>* all, std::string*) override {
    std::unique_lock<std::mutex> lock(hub_->mu);
    auto& slot = hub_->gathers[gather_];
    if (slot.empty()) slot.resize(hub_->size + 1);  // the last: how many have arrived
    slot[rank_] = mine;
    // Each arrival adds one dot, so with three processes the gather is complete at "...".
    slot.back() += '.';
    hub_->cv.notify_all();
    if (rank_ == 0) {
      hub_->cv.wait(lock, [&] { return static_cast<int>(slot.back().size()) == hub_->size; });
      // Leaves out the counter element, so all holds size strings indexed by rank.
      all->assign(slot.begin(), slot.end() - 1);
    }
    ++gather_;
    return true;
  }
  bool broadcast(std::string* bytes, std::string*) override {
    std::unique_lock<std::mutex> lock(hub_->mu);
    if (rank_ == 0) {
      hub_->broadcasts[bcast_] = *bytes;
      hub_->cv.notify_all();
    } else {
      // Blocks until rank 0 has published under the same number, which relies on every process
      // making its broadcasts in the same order.
      hub_->cv.wait(lock, [&] { return hub_->broadcasts.count(bcast_) != 0; });
      *bytes = hub_->broadcasts[bcast_];
    }
    ++bcast_;
    return true;
  }
  void post(int dest, int tag, std::string bytes) override {
    std::lock_guard<std::mutex> lock(hub_->mu);
    hub_->mailboxes[dest].emplace_back(rank_, tag, std::move(bytes));
  }
  // Non-blocking: returns false on an empty mailbox, otherwise the oldest message.
  bool poll(int* source, int* tag, std::string* bytes) override {
    std::lock_guard<std::mutex> lock(hub_->mu);
    auto& box = hub_->mailboxes[rank_];
    if (box.empty()) return false;
    std::tie(*source, *tag, *bytes) = std::move(box.front());
    box.pop_front();
    return true;
  }

 private:
  Hub* hub_;
  int rank_;
  // Per-process sequence numbers; they match across processes only because each process makes the
  // same calls of each kind in the same order.
  int64_t round_ = 0, gather_ = 0, bcast_ = 0;
  // Set by start_and and used by the test_and that completes that round.
  uint64_t* recv_ = nullptr;
  size_t words_ = 0;
};

// One "process": a controller, its background thread, what happened.
struct Process {
  Process(Hub* hub, int rank, double stall_seconds) {
    ControllerHooks hooks;
    hooks.warn = [this](const std::string& t) { record(&warnings, t); };
    hooks.fail = [this](const std::string& t) { record(&failures, t); };
    hooks.peer_left = [](int, const std::string& label) { return label; };
    hooks.left_rank = [] { return -1; };
    // Renders a signature by its first dimension, which is how the mismatch text shows "[3]" and
    // "[5]".
    hooks.describe = [](const Signature& s) { return "[" + std::to_string(s.shapes[0][0]) + "]"; };
    // A reduction this process has joined out of is logged as zeros with its contributor count,
    // and it counts toward wait_for.
    hooks.run_joined = [this](const Signature&, const Agreement& a) {
      record(&ran, "zeros/" + std::to_string(a.contributors));
    };
    hooks.clock = now;
    hooks.stall_seconds = stall_seconds;
    c.set_submitter_budget_seconds(rank == 1 ? 0 : 200e-6);  // one process leaves driving to its thread
    // The hooks capture this, so the thread starts only after the controller is connected.
    c.connect(std::move(hooks), std::make_unique<LocalTransport>(hub, rank));
    thread = std::thread([this] { c.run_background(); });
  }
  ~Process() {
    // Hooks capture this, so the thread is stopped and joined before the members go away.
    c.stop();
    thread.join();
  }
  // Called from the background thread and from Op; the notify wakes wait_for.
  void record(std::vector<std::string>* to, const std::string& t) {
    std::lock_guard<std::mutex> lock(mu);
    to->push_back(t);
    cv.notify_all();
  }
  // Returns a copy taken under the lock, so it can be read while the background thread still
  // appends.
  std::vector<std::string> get(const std::vector<std::string>& v) {
    std::lock_guard<std::mutex> lock(mu);
    return v;
  }
  // Waits until n collectives have completed here.
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    // Counts completions and aborts together. After 20 seconds it returns false, so a hung job
    // fails an ASSERT instead of blocking.
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return ran.size() + aborted.size() >= n; });
  }

  Controller c;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran, aborted, warnings, failures;
};

class Op : public Collective {
 public:
  // op_name "Test" and the single shape {elements} are what the controller's texts show, as in
  // "Test name=m … [3]".
  Op(Process* p, const std::string& n, int64_t elements, Kind kind = Kind::kAllreduce) : p_(p) {
    name = n;
    op_name = "Test";
    signature.kind = kind;
    signature.dtype = 1;
    signature.shapes = {{elements}};
  }
  // With three processes whose payloads are 10, 11 and 12, an allgather logs "g/3/10/11/12".
  void run(const Agreement& a) override {
    std::string line = name + "/" + std::to_string(a.contributors);
    for (const auto& payload : a.payloads)
      for (int64_t x : payload) line += "/" + std::to_string(x);
    p_->record(&p_->ran, line);
    // Each Op is allocated with new at submit and frees itself in run or abort, whichever the
    // controller calls.
    delete this;
  }
  void abort(const std::string& text, Abort) override {
    p_->record(&p_->aborted, text);
    delete this;
  }

 private:
  Process* p_;
};

struct Job {
  Job(int n, double stall_seconds = 60) : hub(n) {
    // hub is declared before processes, so it is built first and destroyed after every Process has
    // stopped its thread.
    for (int r = 0; r < n; ++r) processes.push_back(std::make_unique<Process>(&hub, r, stall_seconds));
  }
  // Runs body(rank, process) on one thread per process.
  template <class F>
  void each(F body) {
    std::vector<std::thread> threads;
    // body is captured by reference, which holds because every thread is joined before each
    // returns. A failing ASSERT in body ends only that rank's thread.
    for (int r = 0; r < hub.size; ++r) threads.emplace_back([&, r] { body(r, *processes[r]); });
    for (auto& t : threads) t.join();
  }
  Hub hub;
  std::vector<std::unique_ptr<Process>> processes;
};

// Names handed over in a different order by every process run in one order
// everywhere; a name whose shape differs on one process fails everywhere
// with one text and the next runs; payloads reach every process.
TEST(LocalController, AgreesOnOrderMismatchesAndPayloads) {
  Job job(3);
  job.each([](int rank, Process& p) {
    std::vector<std::string> names = {"a", "b", "c", "d", "e"};
    for (int step = 0; step < 10; ++step) {
      // Rotating by rank+1 each step gives each rank its own order. Ten steps of five names make
      // 50 collectives.
      std::rotate(names.begin(), names.begin() + rank + 1, names.end());
      for (const auto& n : names) p.c.submit(new Op(&p, n, 4));
    }
    ASSERT_TRUE(p.wait_for(50));
    // Rank 2 gives this m five elements and the others give three, so it aborts; the second m is
    // equal everywhere and runs.
    p.c.submit(new Op(&p, "m", rank == 2 ? 5 : 3));
    p.c.submit(new Op(&p, "m", 3));
    Op* g = new Op(&p, "g", 1, Kind::kAllgather);
    g->payload = {10 + rank};
    p.c.submit(g);
    // The 50 earlier collectives, m and g that run, and one abort make 53.
    ASSERT_TRUE(p.wait_for(53));
  });
  const auto first = job.processes[0]->get(job.processes[0]->ran);
  ASSERT_EQ(first.size(), 52u);
  std::vector<std::string> last(first.end() - 2, first.end());  // two names: either order
  std::sort(last.begin(), last.end());
  EXPECT_EQ(last, (std::vector<std::string>{"g/3/10/11/12", "m/3"}));
  for (auto& p : job.processes) {
    EXPECT_EQ(p->get(p->ran), first);
    EXPECT_EQ(p->get(p->aborted),
              std::vector<std::string>{"Test name=m differs between processes, and no data was moved: processes 0,1 "
                                       "have [3]; process 2 has [5]; every process must make the same named "
                                       "collectives with the same dtype, shapes and arguments"});
    EXPECT_TRUE(p->get(p->failures).empty());
  }
}

// A process that joins adds zeros to the others' reductions, which count
// one contributor less; when the last joins, every join completes.  A name
// one process hands over late is reported by the lowest process that has.
TEST(LocalController, JoinAndStallReport) {
  Job job(3, /*stall_seconds=*/0.2);
  job.each([](int rank, Process& p) {
    if (rank == 2) {
      p.c.submit(new Op(&p, "join", 0, Kind::kJoin));
      ASSERT_TRUE(p.wait_for(1));  // the join completes last
    } else {
      p.c.submit(new Op(&p, "grad", 4));
      ASSERT_TRUE(p.wait_for(1));
      p.c.submit(new Op(&p, "join", 0, Kind::kJoin));
      ASSERT_TRUE(p.wait_for(2));
    }
    // 700 ms is well past the 0.2 s stall limit, so the others wait on late long enough to be
    // warned.
    if (rank == 2) std::this_thread::sleep_for(std::chrono::milliseconds(700));
    p.c.submit(new Op(&p, "late", 4));
    ASSERT_TRUE(p.wait_for(3));
  });
  for (int r = 0; r < 3; ++r) {
    auto& p = *job.processes[r];
    const auto ran = p.get(p.ran);
    if (r == 2) {
      // Rank 2 logs grad as zeros with two contributors because it had joined; the join itself
      // completes with three.
      EXPECT_EQ(ran, (std::vector<std::string>{"zeros/2", "join/3", "late/3"}));
    } else {
      EXPECT_EQ(ran, (std::vector<std::string>{"grad/2", "join/3", "late/3"}));
    }
    const auto warnings = p.get(p.warnings);
    if (r != 0) {
      EXPECT_TRUE(warnings.empty());
      continue;
    }
    ASSERT_FALSE(warnings.empty());
    EXPECT_TRUE(std::regex_search(warnings[0], std::regex("^Test name=late has waited [0-9.]+ s for invocation 1: "
                                                          "handed over by processes 0,1, not by process 2;")))
        << warnings[0];
  }
}

}  // namespace
