// Raw MPI_Allreduce (separate send and receive buffers, and in place),
// memcpy and qel_allreduce on the same buffers, under mpirun; and the other
// collectives of the library beside the MPI call that does the same:
// qel_comm_allgatherv / MPI_Allgatherv (sizes that differ by rank),
// qel_comm_bcast / MPI_Bcast from the last rank, qel_comm_alltoallv /
// MPI_Alltoallv (blocks that differ by pair), qel_comm_reducescatter /
// MPI_Reduce_scatter, each on the job's communicator; and qel_adasum
// (at a power-of-two number of processes), beside the sum.  For every size
// they are timed in turn, one repetition of each per round, so that load from
// outside falls on all of them alike.
// Each repetition starts after a barrier and counts as its slowest rank's
// time; the median over the repetitions is reported.
//
// --wait-cpu=SECONDS measures instead what a process waiting for a late
// peer costs: every rank but 0 sleeps that long before it joins a host
// all-reduce over MPI, a broadcast, and an all-reduce through the node path
// (its barrier); rank 0 reports its CPU time (getrusage) per second waited.
//
// --device-idle=SECONDS, on a device (the stand-in device of the tests on a
// machine without a GPU), measures the device worker between and in calls,
// in turn and three times over: a process that makes no call for that long
// (CPU share, agreement rounds), and rank 0 waiting in a device all-reduce
// that the others join that much later (CPU share, rounds).
//
// Output: one JSON object per line on rank 0's standard output.
//
//   mpirun -np 2 qel_mpi_bench [--sizes=4096,1048576,...] [--budget=SECONDS]
//                              [--min-reps=N] [--max-reps=N] [--warmup=N]
//                              [--node-chunk=BYTES] [--wait-cpu=SECONDS]
//                              [--device-idle=SECONDS]
#include <mpi.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qel.h"
#include "qel_adasum.h"
#include "qel_internal.h"

namespace {

struct Options {
  std::vector<int64_t> sizes;  // bytes, each a multiple of 4
  double budget = 1.0;         // seconds per size for all methods, roughly
  int min_reps = 10;
  int max_reps = 500;
  int warmup = 3;
  int64_t node_chunk = 0;      // node path chunk limit in bytes; 0: the library's
  double wait_cpu = 0;         // seconds a late peer sleeps; 0: the latency rows
  double device_idle = 0;      // seconds of each device window; 0: none
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "qel_mpi_bench: %s\nusage: qel_mpi_bench [--sizes=BYTES,...] [--budget=SECONDS] "
               "[--min-reps=N] [--max-reps=N] [--warmup=N] [--node-chunk=BYTES] [--wait-cpu=SECONDS]\n"
               "       [--device-idle=SECONDS]\n",
               why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const size_t eq = a.find('=');
    if (a.compare(0, 2, "--") != 0 || eq == std::string::npos) usage(("bad argument " + a).c_str());
    const std::string key = a.substr(2, eq - 2);
    const std::string value = a.substr(eq + 1);
    if (key == "sizes") {
      size_t pos = 0;
      while (pos <= value.size()) {
        const size_t comma = std::min(value.find(',', pos), value.size());
        const long long bytes = std::atoll(value.substr(pos, comma - pos).c_str());
        if (bytes <= 0 || bytes % 4 != 0) usage("sizes must be positive multiples of 4 bytes");
        o.sizes.push_back(bytes);
        pos = comma + 1;
      }
    } else if (key == "budget") {
      o.budget = std::atof(value.c_str());
    } else if (key == "min-reps") {
      o.min_reps = std::atoi(value.c_str());
    } else if (key == "max-reps") {
      o.max_reps = std::atoi(value.c_str());
    } else if (key == "node-chunk") {
      o.node_chunk = std::atoll(value.c_str());
    } else if (key == "wait-cpu") {
      o.wait_cpu = std::atof(value.c_str());
    } else if (key == "device-idle") {
      o.device_idle = std::atof(value.c_str());
    } else if (key == "warmup") {
      o.warmup = std::atoi(value.c_str());
    } else {
      usage(("unknown option --" + key).c_str());
    }
  }
  if (o.sizes.empty())
    for (int64_t b = 4096; b <= (int64_t{256} << 20); b *= 2) o.sizes.push_back(b);
  if (o.budget <= 0 || o.min_reps < 1 || o.max_reps < o.min_reps || o.warmup < 1) usage("bad repetition settings");
  return o;
}

// Page-aligned and touched, so that no first-touch fault lands in a timing.
float* buffer(int64_t bytes, float value) {
  void* p = nullptr;
  if (posix_memalign(&p, 4096, static_cast<size_t>(bytes)) != 0) {
    std::fprintf(stderr, "qel_mpi_bench: cannot allocate %lld bytes\n", static_cast<long long>(bytes));
    MPI_Abort(MPI_COMM_WORLD, 1);
  }
  float* f = static_cast<float*>(p);
  std::fill(f, f + bytes / 4, value);
  return f;
}

enum Method {
  kMpi, kMpiInPlace, kMemcpy, kQel, kQelMpiPath, kQelPieces, kQelChecked,
  kMpiAllgatherv, kQelAllgatherv, kMpiBcastLast, kQelBcastLast, kMpiAlltoallv, kQelAlltoallv,
  kMpiReduceScatter, kQelReducescatter, kQelAdasum, kMethods
};
const char* const kNames[kMethods] = {
    "mpi_allreduce", "mpi_allreduce_in_place", "memcpy", "qel_allreduce", "qel_allreduce_mpi_path",
    "qel_allreduce_pieces_16", "qel_allreduce_checked", "mpi_allgatherv", "qel_allgatherv", "mpi_bcast_last_root",
    "qel_bcast_ex_last_root", "mpi_alltoallv", "qel_alltoallv", "mpi_reduce_scatter", "qel_reducescatter",
    "qel_adasum"};

// The shapes of the other collectives for a size of bytes bytes per
// process, in 4-byte units: rank r's share of an allgatherv grows with r
// (r + 1 parts of n (n + 1) / 2), as does the block from r to i of an
// alltoallv (1 + (r + i) % n parts); a reduce-scatter gives each rank an
// equal block of the floats (the last one the rest).
struct Shapes {
  std::vector<int> gather_counts, gather_displs;        // bytes, per rank
  std::vector<size_t> gather_sizes;
  std::vector<int> send_counts, send_displs, recv_counts, recv_displs;  // bytes, per peer
  std::vector<size_t> send_sizes, recv_sizes;
  std::vector<int> scatter_counts;                      // floats, per rank
  std::vector<int64_t> scatter_counts64;
};

Shapes shapes_of(int64_t bytes, int rank, int n) {
  Shapes sh;
  const int64_t units = bytes / 4, parts = static_cast<int64_t>(n) * (n + 1) / 2;
  auto share = [&](int64_t k) { return static_cast<int>(units * k / parts * 4); };
  int at = 0;
  for (int r = 0; r < n; ++r) {
    const int c = r + 1 == n ? static_cast<int>(bytes) - at : share(r + 1);
    sh.gather_counts.push_back(c);
    sh.gather_displs.push_back(at);
    sh.gather_sizes.push_back(static_cast<size_t>(c));
    at += c;
  }
  int sent = 0, received = 0;
  for (int i = 0; i < n; ++i) {
    const int out = share(1 + (rank + i) % n), in = share(1 + (i + rank) % n);
    sh.send_counts.push_back(out);
    sh.send_displs.push_back(sent);
    sh.send_sizes.push_back(static_cast<size_t>(out));
    sh.recv_counts.push_back(in);
    sh.recv_displs.push_back(received);
    sh.recv_sizes.push_back(static_cast<size_t>(in));
    sent += out;
    received += in;
  }
  for (int r = 0; r < n; ++r) {
    const int c = r + 1 == n ? static_cast<int>(units - units / n * (n - 1)) : static_cast<int>(units / n);
    sh.scatter_counts.push_back(c);
    sh.scatter_counts64.push_back(c);
  }
  return sh;
}

// kQelPieces: the buffer as 16 pieces, from send to recv, as AllReduceN
// hands its inputs and outputs over.
constexpr int kPieces = 16;

// The partner check of the synchronous ops: one layout (88 bytes) from every
// process, as the AllReduce and Bcast ops send it before their data.
constexpr int kLayoutBytes = 88;

struct Case {
  float* send;
  float* recv;
  int count;
  int64_t bytes;
  int rank;
  int size;
  Shapes shapes;
};

void check(bool ok) {
  if (!ok) MPI_Abort(MPI_COMM_WORLD, 1);
}

// The job's communicator (set after qel_init).
qel_comm_t g_world = nullptr;

void run(Method m, const Case& c) {
  switch (m) {
    case kMpi:
      if (MPI_Allreduce(c.send, c.recv, c.count, MPI_FLOAT, MPI_SUM, MPI_COMM_WORLD) != MPI_SUCCESS)
        MPI_Abort(MPI_COMM_WORLD, 1);
      break;
    case kMpiInPlace:
      if (MPI_Allreduce(MPI_IN_PLACE, c.recv, c.count, MPI_FLOAT, MPI_SUM, MPI_COMM_WORLD) != MPI_SUCCESS)
        MPI_Abort(MPI_COMM_WORLD, 1);
      break;
    case kMemcpy:
      std::memcpy(c.recv, c.send, static_cast<size_t>(c.bytes));
      break;
    case kQel:
      // In place, as the ops call it.
      if (qel_allreduce(c.recv, c.count, QEL_FLOAT, 0) != QEL_SUCCESS) MPI_Abort(MPI_COMM_WORLD, 1);
      break;
    case kQelMpiPath:
      // qel_allreduce with the node path switched off: MPI only.
      qel_internal_set_node_path(0);
      if (qel_allreduce(c.recv, c.count, QEL_FLOAT, 0) != QEL_SUCCESS) MPI_Abort(MPI_COMM_WORLD, 1);
      qel_internal_set_node_path(1);
      break;
    case kQelPieces: {
      void* dsts[kPieces];
      const void* srcs[kPieces];
      size_t sizes[kPieces];
      const int64_t per = c.count / kPieces;
      for (int i = 0; i < kPieces; ++i) {
        const int64_t begin = per * i, end = i + 1 == kPieces ? c.count : per * (i + 1);
        dsts[i] = c.recv + begin;
        srcs[i] = c.send + begin;
        sizes[i] = static_cast<size_t>(end - begin) * sizeof(float);
      }
      // As the AllReduceN op calls it: one group of the pieces.
      check(qel_group_start() == QEL_SUCCESS);
      for (int i = 0; i < kPieces; ++i)
        check(qel_comm_allreduce(srcs[i], dsts[i], static_cast<int64_t>(sizes[i] / sizeof(float)), QEL_FLOAT,
                                 QEL_OP_SUM, g_world, nullptr) == QEL_SUCCESS);
      check(qel_group_end() == QEL_SUCCESS);
      break;
    }
    case kQelChecked: {
      // A layout check, then the sum.
      static std::vector<char> layouts;
      static std::vector<size_t> counts;
      char mine[kLayoutBytes] = {};
      layouts.resize(static_cast<size_t>(c.size) * kLayoutBytes);
      counts.assign(static_cast<size_t>(c.size), kLayoutBytes);
      check(qel_comm_allgatherv(mine, kLayoutBytes, layouts.data(), counts.data(), QEL_BYTE, g_world, nullptr) ==
                QEL_SUCCESS &&
            qel_comm_allreduce(c.recv, c.recv, c.count, QEL_FLOAT, QEL_OP_SUM, g_world, nullptr) == QEL_SUCCESS);
      break;
    }
    case kMpiAllgatherv: {
      const Shapes& sh = c.shapes;
      check(MPI_Allgatherv(c.send, sh.gather_counts[c.rank], MPI_BYTE, c.recv, sh.gather_counts.data(),
                           sh.gather_displs.data(), MPI_BYTE, MPI_COMM_WORLD) == MPI_SUCCESS);
      break;
    }
    case kQelAllgatherv:
      check(qel_comm_allgatherv(c.send, c.shapes.gather_sizes[c.rank], c.recv, c.shapes.gather_sizes.data(), QEL_BYTE,
                                g_world, nullptr) == QEL_SUCCESS);
      break;
    case kMpiBcastLast:
      check(MPI_Bcast(c.recv, static_cast<int>(c.bytes), MPI_BYTE, c.size - 1, MPI_COMM_WORLD) == MPI_SUCCESS);
      break;
    case kQelBcastLast:
      check(qel_comm_bcast(c.recv, c.recv, static_cast<size_t>(c.bytes), QEL_BYTE, c.size - 1, g_world, nullptr) ==
            QEL_SUCCESS);
      break;
    case kMpiAlltoallv: {
      const Shapes& sh = c.shapes;
      check(MPI_Alltoallv(c.send, sh.send_counts.data(), sh.send_displs.data(), MPI_BYTE, c.recv,
                          sh.recv_counts.data(), sh.recv_displs.data(), MPI_BYTE, MPI_COMM_WORLD) == MPI_SUCCESS);
      break;
    }
    case kQelAlltoallv:
      check(qel_comm_alltoallv(c.send, c.shapes.send_sizes.data(), c.recv, c.shapes.recv_sizes.data(), QEL_BYTE,
                               g_world, nullptr) == QEL_SUCCESS);
      break;
    case kMpiReduceScatter:
      check(MPI_Reduce_scatter(c.send, c.recv, c.shapes.scatter_counts.data(), MPI_FLOAT, MPI_SUM, MPI_COMM_WORLD) ==
            MPI_SUCCESS);
      break;
    case kQelReducescatter:
      check(qel_comm_reducescatter(c.send, c.recv, c.shapes.scatter_counts64.data(), QEL_FLOAT, QEL_OP_SUM, g_world,
                                   nullptr) == QEL_SUCCESS);
      break;
    case kQelAdasum: {
      // In place, one tensor, on a communicator of its own.
      static MPI_Comm comm = [] {
        MPI_Comm dup;
        check(MPI_Comm_dup(MPI_COMM_WORLD, &dup) == MPI_SUCCESS);
        return dup;
      }();
      if ((c.size & (c.size - 1)) == 0) check(qel_adasum(c.recv, c.count, QEL_FLOAT, nullptr, 0, comm) == QEL_SUCCESS);
      break;
    }
    default:
      break;
  }
}

double cpu_seconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Rank 0 enters each call at once, the others after sleeping seconds.
void wait_cpu(double seconds, int rank, int size) {
  std::vector<float> buf(1024, 1.0f);
  struct Waited {
    const char* op;
    std::function<void()> call;
  } waits[] = {
      {"wait_cpu_allreduce_mpi_path",
       [&] {
         qel_internal_set_node_path(0);
         check(qel_allreduce(buf.data(), 1024, QEL_FLOAT, 0) == QEL_SUCCESS);
         qel_internal_set_node_path(1);
       }},
      {"wait_cpu_bcast", [&] { check(qel_bcast(buf.data(), 4096, QEL_BYTE, size - 1) == QEL_SUCCESS); }},
      {"wait_cpu_node_barrier", [&] { check(qel_allreduce(buf.data(), 1024, QEL_FLOAT, 0) == QEL_SUCCESS); }},
  };
  for (const Waited& w : waits) {
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank != 0) usleep(static_cast<useconds_t>(seconds * 1e6));
    const double wall0 = MPI_Wtime(), cpu0 = cpu_seconds();
    w.call();
    const double wall = MPI_Wtime() - wall0, cpu = cpu_seconds() - cpu0;
    if (rank == 0) {
      std::printf("{\"bench\": \"mpi\", \"np\": %d, \"op\": \"%s\", \"waited_s\": %.6f, \"cpu_s\": %.6f, "
                  "\"cpu_share\": %.6f}\n",
                  size, w.op, wall, cpu, cpu / wall);
      std::fflush(stdout);
    }
  }
}

// The device worker while idle and while a call waits for late peers.
int device_idle(double seconds, int rank, int size) {
  const size_t n = 1024;
  void* buf = nullptr;
  check(qel_malloc(&buf, 256, n * sizeof(float)) > 0);
  const std::vector<float> ones(n, 1.0f);
  check(qel_memcpy_host_to_device(buf, ones.data(), n * sizeof(float)) == QEL_SUCCESS && qel_memsync() == QEL_SUCCESS);
  check(qel_allreduce(buf, n, QEL_FLOAT, 0) == QEL_SUCCESS);
  if (size < 2 || qel_internal_device_rounds() == 0) {
    std::fprintf(stderr, "qel_mpi_bench: --device-idle needs 2 processes or more and a device with NCCL\n");
    return 1;
  }
  auto report = [&](const char* op, double wall, double cpu, long rounds) {
    if (rank != 0) return;
    std::printf("{\"bench\": \"mpi\", \"np\": %d, \"op\": \"%s\", \"window_s\": %.6f, \"cpu_s\": %.6f, "
                "\"cpu_share\": %.6f, \"rounds\": %ld}\n",
                size, op, wall, cpu, cpu / wall, rounds);
    std::fflush(stdout);
  };
  for (int rep = 0; rep < 3; ++rep) {
    MPI_Barrier(MPI_COMM_WORLD);
    double wall0 = MPI_Wtime(), cpu0 = cpu_seconds();
    long rounds0 = qel_internal_device_rounds();
    usleep(static_cast<useconds_t>(seconds * 1e6));
    report("device_idle_cpu", MPI_Wtime() - wall0, cpu_seconds() - cpu0, qel_internal_device_rounds() - rounds0);

    MPI_Barrier(MPI_COMM_WORLD);
    if (rank != 0) usleep(static_cast<useconds_t>(seconds * 1e6));
    wall0 = MPI_Wtime(), cpu0 = cpu_seconds(), rounds0 = qel_internal_device_rounds();
    check(qel_allreduce(buf, n, QEL_FLOAT, 0) == QEL_SUCCESS);
    report("device_wait_cpu", MPI_Wtime() - wall0, cpu_seconds() - cpu0, qel_internal_device_rounds() - rounds0);
  }
  check(qel_free(buf) == QEL_SUCCESS);
  return 0;
}

// One repetition: the slowest rank's time is taken later, after all of them.
double timed(Method m, const Case& c) {
  MPI_Barrier(MPI_COMM_WORLD);
  const double t0 = MPI_Wtime();
  run(m, c);
  return MPI_Wtime() - t0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  // qel_init initialises MPI (with MPI_THREAD_MULTIPLE, as under the op
  // library), so the raw MPI calls run under the same conditions.
  if (qel_init("auto") != QEL_SUCCESS || qel_comm_world(&g_world) != QEL_SUCCESS) return 1;
  qel_internal_set_node_chunk_bytes(o.node_chunk);
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  if (rank == 0) {
    char version[MPI_MAX_LIBRARY_VERSION_STRING];
    int len = 0;
    MPI_Get_library_version(version, &len);
    std::string v(version, static_cast<size_t>(len));
    v = v.substr(0, v.find_first_of("\n,"));
    std::printf("{\"bench\": \"mpi\", \"np\": %d, \"meta\": true, \"mpi\": \"%s\"}\n", size, v.c_str());
    std::fflush(stdout);
  }

  if (o.wait_cpu > 0) {
    wait_cpu(o.wait_cpu, rank, size);
    qel_finalize();
    return 0;
  }
  if (o.device_idle > 0) {
    const int rc = device_idle(o.device_idle, rank, size);
    qel_finalize();
    return rc;
  }

  for (const int64_t bytes : o.sizes) {
    const int64_t count = bytes / 4;
    if (count > INT32_MAX) continue;
    Case c{buffer(bytes, 1.0f), buffer(bytes, 0.0f), static_cast<int>(count), bytes, rank, size,
           shapes_of(bytes, rank, size)};

    // Warm-up, and the repetition count from the slowest warm-up round
    // (the same on every rank).
    double round = 0;
    for (int w = 0; w < o.warmup; ++w) {
      round = 0;
      for (int m = 0; m < kMethods; ++m) round += timed(static_cast<Method>(m), c);
    }
    MPI_Allreduce(MPI_IN_PLACE, &round, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    const int reps = std::clamp(static_cast<int>(o.budget / std::max(round, 1e-9)), o.min_reps, o.max_reps);

    std::vector<std::vector<double>> times(kMethods, std::vector<double>(static_cast<size_t>(reps)));
    for (int r = 0; r < reps; ++r)
      for (int m = 0; m < kMethods; ++m) times[m][r] = timed(static_cast<Method>(m), c);
    for (int m = 0; m < kMethods; ++m) {
      MPI_Allreduce(MPI_IN_PLACE, times[m].data(), reps, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
      if (rank == 0 && (m != kQelAdasum || (size & (size - 1)) == 0)) {
        std::printf(
            "{\"bench\": \"mpi\", \"np\": %d, \"op\": \"%s\", \"bytes\": %lld, \"reps\": %d, "
            "\"median_s\": %.9g, \"min_s\": %.9g}\n",
            size, kNames[m], static_cast<long long>(bytes), reps, median(times[m]),
            *std::min_element(times[m].begin(), times[m].end()));
      }
    }
    if (rank == 0) std::fflush(stdout);
    std::free(c.send);
    std::free(c.recv);
  }
  qel_finalize();
  return 0;
}
