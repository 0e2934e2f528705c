// What it costs the processes to agree on a collective (the op library's
// controller), without moving any data, under mpirun:
//
//   cached_1    one name the processes know, handed over and run, in a loop:
//               the steady state of a training step (one round: an
//               all-reduce of a few words)
//   cached_16   16 known names handed over together, the background thread
//               driving (one round when all are there in time)
//   new_name    a name never seen before each time: the round plus the
//               gather of its description at rank 0 and the broadcast of
//               the answer
//   mpi_band    MPI_Iallreduce (bitwise and) of 2 words, completed by
//               polling: the floor of a round
//
// The methods alternate repetition by repetition (after a barrier each), so
// that outside load falls on all alike; each repetition counts its slowest
// process's time, and the median is reported.  One JSON line per method on
// rank 0's standard output.
//
//   mpirun -np 2 qel_agreement_bench [--reps=N]
#include <mpi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller.h"
#include "qel.h"

namespace {

using tensorflow::qel_tensorflow_context::Agreement;
using tensorflow::qel_tensorflow_context::Collective;
using tensorflow::qel_tensorflow_context::Controller;
using tensorflow::qel_tensorflow_context::ControllerHooks;
using tensorflow::qel_tensorflow_context::Signature;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class Nothing : public Collective {
 public:
  explicit Nothing(std::string n) {
    name = std::move(n);
    op_name = "Bench";
    signature.dtype = 1;
    signature.shapes = {{4}};
  }
  void run(const Agreement&) override { done.store(true, std::memory_order_release); }
  void abort(const std::string& text, tensorflow::qel_tensorflow_context::Abort) override {
    std::fprintf(stderr, "agreement_bench: %s\n", text.c_str());
    std::exit(1);
  }
  std::atomic<bool> done{false};
};

void wait_all(std::vector<Nothing*>& ops) {
  for (Nothing* op : ops)
    while (!op->done.load(std::memory_order_acquire)) std::this_thread::yield();
}

}  // namespace

int main(int argc, char** argv) {
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
  int reps = 300;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind("--reps=", 0) == 0) reps = std::atoi(argv[i] + 7);
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  qel_init("mpi");

  Controller c;
  ControllerHooks hooks;
  hooks.warn = [](const std::string& t) { std::fprintf(stderr, "%s\n", t.c_str()); };
  hooks.fail = [](const std::string& t) {
    std::fprintf(stderr, "%s\n", t.c_str());
    std::exit(1);
  };
  hooks.peer_left = [](int, const std::string& t) -> std::string {
    std::fprintf(stderr, "left: %s\n", t.c_str());
    std::exit(1);
  };
  hooks.left_rank = [] { return -1; };
  hooks.describe = [](const Signature&) { return std::string("?"); };
  hooks.run_joined = [](const Signature&, const Agreement&) {};
  hooks.clock = now;
  hooks.stall_seconds = 0;
  c.connect(std::move(hooks));
  std::thread background([&] { c.run_background(); });

  MPI_Comm comm;
  MPI_Comm_dup(MPI_COMM_WORLD, &comm);
  int fresh = 0;
  std::vector<std::pair<std::string, std::function<void()>>> methods = {
      {"cached_1",
       [&] {
         Nothing op("step");
         c.submit(&op);
         std::vector<Nothing*> all{&op};
         wait_all(all);
       }},
      {"cached_16",
       [&] {
         // Handed over without driving, as by 16 executor threads at once.
         c.set_submitter_budget_seconds(0);
         std::vector<std::unique_ptr<Nothing>> ops;
         std::vector<Nothing*> all;
         for (int i = 0; i < 16; ++i) ops.push_back(std::make_unique<Nothing>("bucket" + std::to_string(i)));
         for (auto& op : ops) {
           all.push_back(op.get());
           c.submit(op.get());
         }
         wait_all(all);
         c.set_submitter_budget_seconds(500e-6);
       }},
      {"new_name",
       [&] {
         Nothing op("fresh" + std::to_string(fresh++));
         c.submit(&op);
         std::vector<Nothing*> all{&op};
         wait_all(all);
       }},
      {"mpi_band",
       [&] {
         uint64_t in[2] = {~0ull, ~0ull}, out[2];
         MPI_Request r;
         MPI_Iallreduce(in, out, 2, MPI_UINT64_T, MPI_BAND, comm, &r);
         for (int done = 0; !done;) MPI_Test(&r, &done, MPI_STATUS_IGNORE);
       }},
  };
  std::vector<std::vector<double>> times(methods.size());
  for (int rep = -10; rep < reps; ++rep) {
    for (size_t m = 0; m < methods.size(); ++m) {
      MPI_Barrier(MPI_COMM_WORLD);
      const double t0 = now();
      methods[m].second();
      double t = now() - t0, slowest = 0;
      MPI_Allreduce(&t, &slowest, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
      if (rep >= 0) times[m].push_back(slowest);
    }
  }
  if (rank == 0) {
    for (size_t m = 0; m < methods.size(); ++m) {
      std::vector<double>& v = times[m];
      std::sort(v.begin(), v.end());
      std::printf("{\"bench\": \"agreement\", \"np\": %d, \"op\": \"%s\", \"reps\": %zu, \"median_s\": %.9f, "
                  "\"min_s\": %.9f}\n",
                  size, methods[m].first.c_str(), v.size(), v[v.size() / 2], v.front());
    }
  }
  c.stop();
  background.join();
  MPI_Comm_free(&comm);
  qel_finalize();
  MPI_Finalize();
  return 0;
}
