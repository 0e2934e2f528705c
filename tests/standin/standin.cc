// A stand-in for the CUDA runtime and NCCL, on the CPU, for tests only.  It
// provides the entry points that libqel and the op library use, under the
// names "libcudart.so.12" and "libnccl.so.2" (symbolic links to this
// library), so that libqel's device paths run on a machine without a GPU.
//
// - Devices: QEL_STANDIN_DEVICES of them (default 4).  The current device is
//   per thread, and a new thread starts on device 0, as in CUDA.
// - Device memory is host memory, filled with 0xff bytes (a NaN pattern)
//   when allocated; every allocation, stream, event and communicator belongs
//   to the device that was current when it was made.  Work that mixes
//   devices is counted as a device mismatch and logged.
// - Every stream is a queue that runs only at a synchronisation point
//   (stream or event synchronisation, an event query, cudaFree, a copy to
//   pageable host memory), and then only as far as that point needs, so
//   that work ordered by no wait reads stale data.  QEL_STANDIN_ORDER=
//   others-first is the delay mode: a synchronisation point first runs every
//   other stream to its end and the stream it waits for last, which reverses
//   the order of unrelated work.
// - NCCL calls become MPI calls on a communicator of their own, run when
//   their stream runs; each call is logged ("allreduce count=... ") in the
//   process's log, which qel_standin_log_line() returns and which is written
//   to QEL_STANDIN_LOG.<rank> at exit when that is set.
// - QEL_STANDIN_FAIL_RANK=<r>: cudaGetDeviceCount fails with
//   cudaErrorUnknown on rank r (-1: on every rank).
#include <mpi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <cuda_runtime_api.h>
#include <nccl.h>

#include "qel_half.h"

#include "standin.h"

struct CUstream_st {
  int device = 0;
  std::deque<std::function<void()>> items;
  uint64_t enqueued = 0;
  uint64_t done = 0;
  bool busy = false;
};

struct CUevent_st {
  int device = 0;
  cudaStream_t stream = nullptr;
  uint64_t target = 0;
};

struct ncclComm {
  MPI_Comm comm = MPI_COMM_NULL;
  int device = 0;
  int rank = 0;
  int size = 1;
};

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
std::set<cudaStream_t> g_streams;
CUstream_st g_legacy;  // stream 0, the legacy default stream
std::map<uintptr_t, std::pair<size_t, int>> g_allocations;  // base -> size, device
std::vector<std::string> g_log;
std::map<std::string, long> g_counts;
int g_mismatches = 0;
thread_local int t_device = 0;
thread_local cudaError_t t_last_error = cudaSuccess;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

int device_count() { return env_int("QEL_STANDIN_DEVICES", 4); }

bool others_first() {
  const char* v = std::getenv("QEL_STANDIN_ORDER");
  return v != nullptr && std::strcmp(v, "others-first") == 0;
}

int world_rank() { return env_int("OMPI_COMM_WORLD_RANK", 0); }

void log_line(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_log.push_back(line);
}

void count(const char* what) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_counts[what];
}

void mismatch(const std::string& what) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_mismatches;
  g_log.push_back("device mismatch: " + what);
  std::fprintf(stderr, "standin: device mismatch: %s\n", what.c_str());
}

cudaError_t status(cudaError_t e) {
  if (e != cudaSuccess) t_last_error = e;
  return e;
}

// The device of a pointer into a device allocation, or -1 for host memory.
int device_of(const void* p) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  auto it = g_allocations.upper_bound(a);
  if (it == g_allocations.begin()) return -1;
  --it;
  return a < it->first + it->second.first ? it->second.second : -1;
}

cudaStream_t resolve(cudaStream_t s) { return s == nullptr ? &g_legacy : s; }

void check_on(const char* what, const void* p, int device) {
  const int d = device_of(p);
  if (d >= 0 && d != device) mismatch(std::string(what) + " uses memory of device " + std::to_string(d) + " on device " + std::to_string(device));
}

void enqueue(cudaStream_t s, std::function<void()> item) {
  std::lock_guard<std::mutex> lock(g_mutex);
  s->items.push_back(std::move(item));
  ++s->enqueued;
}

// Runs s's items until target have run.  No lock is held while an item runs
// (it may block in MPI, or run another stream it waits for).
void run_until(cudaStream_t s, uint64_t target) {
  std::unique_lock<std::mutex> lock(g_mutex);
  while (s->done < target) {
    if (s->busy) {
      g_cv.wait(lock);
      continue;
    }
    std::function<void()> item = std::move(s->items.front());
    s->items.pop_front();
    s->busy = true;
    lock.unlock();
    item();
    lock.lock();
    s->busy = false;
    ++s->done;
    g_cv.notify_all();
  }
}

void sync_point(cudaStream_t s, uint64_t target) {
  if (others_first()) {
    std::vector<std::pair<cudaStream_t, uint64_t>> others;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      for (cudaStream_t o : g_streams)
        if (o != s) others.emplace_back(o, o->enqueued);
      if (&g_legacy != s) others.emplace_back(&g_legacy, g_legacy.enqueued);
    }
    for (auto it = others.rbegin(); it != others.rend(); ++it) run_until(it->first, it->second);
  }
  run_until(s, target);
}

void run_all_of_device(int device) {
  std::vector<std::pair<cudaStream_t, uint64_t>> all;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (cudaStream_t o : g_streams)
      if (o->device == device) all.emplace_back(o, o->enqueued);
    all.emplace_back(&g_legacy, g_legacy.enqueued);
  }
  for (auto& entry : all) run_until(entry.first, entry.second);
}

struct LogAtExit {
  ~LogAtExit() {
    const char* path = std::getenv("QEL_STANDIN_LOG");
    if (path == nullptr || *path == '\0') return;
    const std::string name = std::string(path) + "." + std::to_string(world_rank());
    FILE* f = std::fopen(name.c_str(), "w");
    if (f == nullptr) return;
    for (const std::string& line : g_log) std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
} g_log_at_exit;

}  // namespace

extern "C" {

// ---- Runtime ----

cudaError_t cudaGetDeviceCount(int* n) {
  const int fail_rank = env_int("QEL_STANDIN_FAIL_RANK", -2);
  if (fail_rank == -1 || fail_rank == world_rank()) return status(cudaErrorUnknown);
  *n = device_count();
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  if (device < 0 || device >= device_count()) return status(cudaErrorInvalidDevice);
  t_device = device;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  *device = t_device;
  return cudaSuccess;
}

const char* cudaGetErrorString(cudaError_t e) {
  switch (e) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorUnknown: return "unknown error";
    default: return "stand-in error";
  }
}

cudaError_t cudaGetLastError(void) {
  const cudaError_t e = t_last_error;
  t_last_error = cudaSuccess;
  return e;
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* s, unsigned int) {
  *s = new CUstream_st();
  (*s)->device = t_device;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_streams.insert(*s);
  return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t s) {
  run_until(s, s->enqueued);  // queued work still completes
  std::lock_guard<std::mutex> lock(g_mutex);
  g_streams.erase(s);
  delete s;
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t s) {
  s = resolve(s);
  sync_point(s, s->enqueued);
  return cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t s, cudaEvent_t e, unsigned int) {
  s = resolve(s);
  cudaStream_t waited = e->stream;
  const uint64_t target = e->target;
  if (waited != nullptr) enqueue(s, [waited, target] { run_until(waited, target); });
  return cudaSuccess;
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* e, unsigned int) {
  *e = new CUevent_st();
  (*e)->device = t_device;
  return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t e, cudaStream_t s) {
  s = resolve(s);
  if (s != &g_legacy && s->device != e->device)
    mismatch("event of device " + std::to_string(e->device) + " recorded on a stream of device " + std::to_string(s->device));
  std::lock_guard<std::mutex> lock(g_mutex);
  e->stream = s;
  e->target = s->enqueued;
  return cudaSuccess;
}

// A query is a synchronisation point here: pollers see progress.
cudaError_t cudaEventQuery(cudaEvent_t e) {
  if (e->stream != nullptr) sync_point(e->stream, e->target);
  return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t e) {
  if (e->stream != nullptr) sync_point(e->stream, e->target);
  return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t e) {
  delete e;
  return cudaSuccess;
}

cudaError_t cudaMalloc(void** p, size_t size) {
  const size_t rounded = (size + 255) / 256 * 256 + 256;
  void* m = std::aligned_alloc(256, rounded);
  if (m == nullptr) return status(cudaErrorMemoryAllocation);
  std::memset(m, 0xff, rounded);
  count("cudaMalloc");
  std::lock_guard<std::mutex> lock(g_mutex);
  g_allocations[reinterpret_cast<uintptr_t>(m)] = {size, t_device};
  *p = m;
  return cudaSuccess;
}

// Like CUDA's, waits for the device's work first.
cudaError_t cudaFree(void* p) {
  if (p == nullptr) return cudaSuccess;
  const int device = device_of(p);
  if (device < 0) return status(cudaErrorInvalidValue);
  run_all_of_device(device);
  count("cudaFree");
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_allocations.erase(reinterpret_cast<uintptr_t>(p));
  }
  std::free(p);
  return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t n, cudaMemcpyKind, cudaStream_t s) {
  s = resolve(s);
  const int device = s == &g_legacy ? t_device : s->device;
  check_on("cudaMemcpyAsync destination", dst, device);
  check_on("cudaMemcpyAsync source", src, device);
  count("cudaMemcpyAsync");
  if (device_of(src) < 0) {
    // Pageable host memory is taken when the call is made.
    std::vector<char> taken(static_cast<const char*>(src), static_cast<const char*>(src) + n);
    enqueue(s, [dst, taken] { std::memcpy(dst, taken.data(), taken.size()); });
  } else {
    enqueue(s, [dst, src, n] { std::memmove(dst, src, n); });
  }
  // A copy into pageable host memory returns when it is done.
  if (device_of(dst) < 0) sync_point(s, s->enqueued);
  return cudaSuccess;
}

// On the legacy stream, which non-blocking streams do not wait for.
cudaError_t cudaMemcpy(void* dst, const void* src, size_t n, cudaMemcpyKind kind) {
  cudaMemcpyAsync(dst, src, n, kind, nullptr);
  return cudaStreamSynchronize(nullptr);
}

cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* a, const void* p) {
  std::memset(a, 0, sizeof *a);
  const int device = device_of(p);
  a->type = device >= 0 ? cudaMemoryTypeDevice : cudaMemoryTypeUnregistered;
  a->device = device >= 0 ? device : -2;
  if (device >= 0) a->devicePointer = const_cast<void*>(p);
  return cudaSuccess;
}

// ---- NCCL ----

ncclResult_t ncclGetUniqueId(ncclUniqueId* id) {
  std::memset(id, 0, sizeof *id);
  std::snprintf(id->internal, sizeof id->internal, "standin-%d", static_cast<int>(getpid()));
  return ncclSuccess;
}

ncclResult_t ncclCommInitRank(ncclComm_t* comm, int n, ncclUniqueId, int rank) {
  ncclComm* c = new ncclComm();
  c->device = t_device;
  c->rank = rank;
  c->size = n;
  MPI_Comm_dup(MPI_COMM_WORLD, &c->comm);
  int mpi_rank = 0, mpi_size = 0;
  MPI_Comm_rank(c->comm, &mpi_rank);
  MPI_Comm_size(c->comm, &mpi_size);
  if (mpi_rank != rank || mpi_size != n) return ncclInvalidArgument;
  log_line("commInitRank nranks=" + std::to_string(n));
  count("ncclCommInitRank");
  *comm = c;
  return ncclSuccess;
}

ncclResult_t ncclCommDestroy(ncclComm_t comm) {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (!finalized) MPI_Comm_free(&comm->comm);
  delete comm;
  return ncclSuccess;
}

const char* ncclGetErrorString(ncclResult_t r) { return r == ncclSuccess ? "no error" : "stand-in NCCL error"; }

ncclResult_t ncclAllReduce(const void* send, void* recv, size_t n, ncclDataType_t type, ncclRedOp_t op,
                           ncclComm_t comm, cudaStream_t s) {
  if (type != ncclFloat && type != ncclHalf) return ncclInvalidArgument;
  if (op != ncclSum && op != ncclAvg) return ncclInvalidArgument;
  s = resolve(s);
  if (s->device != comm->device) mismatch("ncclAllReduce on a stream of another device than its communicator");
  check_on("ncclAllReduce send buffer", send, comm->device);
  check_on("ncclAllReduce receive buffer", recv, comm->device);
  log_line("allreduce count=" + std::to_string(n) + " type=" + (type == ncclHalf ? "half" : "float") +
           " op=" + (op == ncclAvg ? "avg" : "sum"));
  enqueue(s, [=] {
    // Float arithmetic for both types; an average scales each contribution
    // before the sum, as NCCL does.
    std::vector<float> values(n);
    for (size_t i = 0; i < n; ++i) {
      values[i] = type == ncclHalf ? qel::half_to_float(static_cast<const uint16_t*>(send)[i])
                                   : static_cast<const float*>(send)[i];
      if (op == ncclAvg) {
        values[i] *= 1.0f / static_cast<float>(comm->size);
        if (type == ncclHalf) values[i] = qel::half_to_float(qel::float_to_half(values[i]));
      }
    }
    MPI_Allreduce(MPI_IN_PLACE, values.data(), static_cast<int>(n), MPI_FLOAT, MPI_SUM, comm->comm);
    for (size_t i = 0; i < n; ++i) {
      if (type == ncclHalf)
        static_cast<uint16_t*>(recv)[i] = qel::float_to_half(values[i]);
      else
        static_cast<float*>(recv)[i] = values[i];
    }
  });
  return ncclSuccess;
}

ncclResult_t ncclBroadcast(const void* send, void* recv, size_t n, ncclDataType_t type, int root, ncclComm_t comm,
                           cudaStream_t s) {
  if (type != ncclUint8 && type != ncclInt8) return ncclInvalidArgument;
  s = resolve(s);
  if (s->device != comm->device) mismatch("ncclBroadcast on a stream of another device than its communicator");
  check_on("ncclBroadcast send buffer", send, comm->device);
  check_on("ncclBroadcast receive buffer", recv, comm->device);
  log_line("broadcast bytes=" + std::to_string(n) + " root=" + std::to_string(root));
  enqueue(s, [=] {
    if (comm->rank == root && send != recv) std::memmove(recv, send, n);
    MPI_Bcast(recv, static_cast<int>(n), MPI_BYTE, root, comm->comm);
  });
  return ncclSuccess;
}

// ---- For the tests ----

int qel_standin_log_lines(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return static_cast<int>(g_log.size());
}

const char* qel_standin_log_line(int i) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return i >= 0 && i < static_cast<int>(g_log.size()) ? g_log[i].c_str() : nullptr;
}

void qel_standin_clear_log(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_log.clear();
}

int qel_standin_mismatches(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_mismatches;
}

long qel_standin_count(const char* what) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_counts.find(what);
  return it == g_counts.end() ? 0 : it->second;
}

}  // extern "C"
