// Raw MPI_Allreduce (separate send and receive buffers, and in place),
// memcpy and qel_allreduce on the same buffers, under mpirun.  For every size
// they are timed in turn, one repetition of each per round, so that load from
// outside falls on all of them alike.
// Each repetition starts after a barrier and counts as its slowest rank's
// time; the median over the repetitions is reported.
//
// Output: one JSON object per line on rank 0's standard output.
//
//   mpirun -np 2 qel_mpi_bench [--sizes=4096,1048576,...] [--budget=SECONDS]
//                              [--min-reps=N] [--max-reps=N] [--warmup=N]
//                              [--node-chunk=BYTES]
#include <mpi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qel.h"
#include "qel_internal.h"

namespace {

struct Options {
  std::vector<int64_t> sizes;  // bytes, each a multiple of 4
  double budget = 1.0;         // seconds per size for all methods, roughly
  int min_reps = 10;
  int max_reps = 500;
  int warmup = 3;
  int64_t node_chunk = 0;      // node path chunk limit in bytes; 0: the library's
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "qel_mpi_bench: %s\nusage: qel_mpi_bench [--sizes=BYTES,...] [--budget=SECONDS] "
               "[--min-reps=N] [--max-reps=N] [--warmup=N] [--node-chunk=BYTES]\n",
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

enum Method { kMpi, kMpiInPlace, kMemcpy, kQel, kQelMpiPath, kQelPieces, kQelChecked, kMethods };
const char* const kNames[kMethods] = {"mpi_allreduce", "mpi_allreduce_in_place", "memcpy", "qel_allreduce",
                                      "qel_allreduce_mpi_path", "qel_allreduce_pieces_16", "qel_allreduce_checked"};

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
};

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
      if (qel_allreduce_pieces(QEL_CHANNEL_FUSED, dsts, srcs, sizes, kPieces, QEL_FLOAT, 0) != QEL_SUCCESS)
        MPI_Abort(MPI_COMM_WORLD, 1);
      break;
    }
    case kQelChecked: {
      // The AllReduce op's calls: the layout check, then the sum, on the
      // synchronous channel.
      static std::vector<char> layouts;
      char mine[kLayoutBytes] = {};
      int size = 1;
      qel_size(&size);
      layouts.resize(static_cast<size_t>(size) * kLayoutBytes);
      if (qel_allgather(QEL_CHANNEL_SYNC, mine, layouts.data(), kLayoutBytes) != QEL_SUCCESS ||
          qel_allreduce_on(QEL_CHANNEL_SYNC, c.recv, c.count, QEL_FLOAT, 0) != QEL_SUCCESS)
        MPI_Abort(MPI_COMM_WORLD, 1);
      break;
    }
    default:
      break;
  }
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
  if (qel_init("auto") != QEL_SUCCESS) return 1;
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

  for (const int64_t bytes : o.sizes) {
    const int64_t count = bytes / 4;
    if (count > INT32_MAX) continue;
    Case c{buffer(bytes, 1.0f), buffer(bytes, 0.0f), static_cast<int>(count), bytes};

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
      if (rank == 0) {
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
