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
// - NCCL calls become non-blocking MPI calls on a communicator of their own,
//   started when their stream gets to them and complete once MPI has
//   completed them; each call is logged ("allreduce count=... ") in the
//   process's log, which qel_standin_log_line() returns and which is written
//   to QEL_STANDIN_LOG.<rank> at exit when that is set.  Reductions combine
//   the ranks' values in rank order (floating types in float, or double for
//   double; an average scales each value first, as NCCL does); calls in a
//   group (ncclGroupStart/End) run together when their stream runs.
// - As on a GPU, an NCCL call whose peer never makes it keeps its stream
//   waiting: a synchronisation waits for ever, an event query answers "not
//   ready".  ncclCommAbort ends the communicator's unfinished calls (their
//   results unwritten), which releases the streams.
// - ncclCommFinalize completes together with the other processes (a
//   barrier on a communicator of its own): its state reads ncclInProgress
//   until every process has finalised, and for ever if one has aborted its
//   communicator instead.
// - A communicator made with ncclConfig_t's blocking = 0 is non-blocking:
//   its init, every call outside a group and every ncclGroupEnd answer
//   ncclInProgress, and the call is enqueued on its stream only at the next
//   ncclCommGetAsyncError (which answers ncclInProgress once more, then
//   ncclSuccess), so that a caller that does not wait for the state sees
//   stale results.  Calls made while one is in progress, and any use of an
//   aborted communicator, count as misuse (logged like a device mismatch).
// - QEL_STANDIN_FAIL_RANK=<r>: cudaGetDeviceCount fails with
//   cudaErrorUnknown on rank r (-1: on every rank).
#include <mpi.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <cuda_runtime_api.h>
#include <nccl.h>

#include "qel_half.h"

#include "standin.h"

struct CUstream_st {
  int device = 0;
  // Each item is called until it answers true (done); one that waits for
  // another process answers false while it waits.
  std::deque<std::function<bool()>> items;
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
  bool nonblocking = false;
  std::atomic<bool> aborted{false};
  // Non-blocking: the call in progress (enqueued at the next
  // ncclCommGetAsyncError), and whether the state still reads in progress.
  std::function<void()> deferred;
  bool in_progress = false;
  // ncclCommFinalize's barrier, and its own communicator.
  MPI_Comm finalize_comm = MPI_COMM_NULL;
  MPI_Request finalize = MPI_REQUEST_NULL;
  bool finalizing = false;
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

void enqueue(cudaStream_t s, std::function<bool()> item) {
  std::lock_guard<std::mutex> lock(g_mutex);
  s->items.push_back(std::move(item));
  ++s->enqueued;
}

// Work that completes at once.
void enqueue_now(cudaStream_t s, std::function<void()> work) {
  enqueue(s, [work] {
    work();
    return true;
  });
}

// Runs s's items until target have run.  With block, waits (polling) for
// an item that waits for another process; without, returns false at such
// an item.  No lock is held while an item runs (it may call MPI, or run
// another stream it waits for).
bool run_until(cudaStream_t s, uint64_t target, bool block) {
  std::unique_lock<std::mutex> lock(g_mutex);
  while (s->done < target) {
    if (s->busy) {
      if (!block) return false;
      g_cv.wait(lock);
      continue;
    }
    // References to deque elements survive push_back; only the busy
    // thread pops.
    std::function<bool()>& item = s->items.front();
    s->busy = true;
    lock.unlock();
    const bool finished = item();
    lock.lock();
    s->busy = false;
    if (finished) {
      s->items.pop_front();
      ++s->done;
    }
    g_cv.notify_all();
    if (finished) continue;
    if (!block) return false;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    lock.lock();
  }
  return true;
}

bool sync_point(cudaStream_t s, uint64_t target, bool block = true) {
  if (others_first()) {
    std::vector<std::pair<cudaStream_t, uint64_t>> others;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      for (cudaStream_t o : g_streams)
        if (o != s) others.emplace_back(o, o->enqueued);
      if (&g_legacy != s) others.emplace_back(&g_legacy, g_legacy.enqueued);
    }
    for (auto it = others.rbegin(); it != others.rend(); ++it) run_until(it->first, it->second, block);
  }
  return run_until(s, target, block);
}

void run_all_of_device(int device) {
  std::vector<std::pair<cudaStream_t, uint64_t>> all;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (cudaStream_t o : g_streams)
      if (o->device == device) all.emplace_back(o, o->enqueued);
    all.emplace_back(&g_legacy, g_legacy.enqueued);
  }
  for (auto& entry : all) run_until(entry.first, entry.second, true);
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

// ---- NCCL's arithmetic, in rank order ----

size_t element_size(ncclDataType_t t) {
  switch (t) {
    case ncclInt8: case ncclUint8: return 1;
    case ncclHalf: case ncclBfloat16: return 2;
    case ncclInt32: case ncclUint32: case ncclFloat: return 4;
    case ncclInt64: case ncclUint64: case ncclDouble: return 8;
    default: return 0;
  }
}

bool is_floating(ncclDataType_t t) { return t == ncclHalf || t == ncclBfloat16 || t == ncclFloat || t == ncclDouble; }

std::string type_name(ncclDataType_t t) {
  switch (t) {
    case ncclInt8: return "int8";
    case ncclUint8: return "uint8";
    case ncclInt32: return "int32";
    case ncclUint32: return "uint32";
    case ncclInt64: return "int64";
    case ncclUint64: return "uint64";
    case ncclHalf: return "half";
    case ncclBfloat16: return "bfloat16";
    case ncclFloat: return "float";
    case ncclDouble: return "double";
    default: return "?";
  }
}

std::string op_name(ncclRedOp_t op) {
  switch (op) {
    case ncclSum: return "sum";
    case ncclProd: return "prod";
    case ncclMax: return "max";
    case ncclMin: return "min";
    case ncclAvg: return "avg";
    default: return "?";
  }
}

double load_floating(const char* p, ncclDataType_t t) {
  uint16_t h;
  switch (t) {
    case ncclHalf: std::memcpy(&h, p, 2); return qel::half_to_float(h);
    case ncclBfloat16: std::memcpy(&h, p, 2); return qel::bfloat16_to_float(h);
    case ncclFloat: { float f; std::memcpy(&f, p, 4); return f; }
    default: { double d; std::memcpy(&d, p, 8); return d; }
  }
}

void store_floating(char* p, ncclDataType_t t, double v) {
  uint16_t h;
  switch (t) {
    case ncclHalf: h = qel::float_to_half(static_cast<float>(v)); std::memcpy(p, &h, 2); break;
    case ncclBfloat16: h = qel::float_to_bfloat16(static_cast<float>(v)); std::memcpy(p, &h, 2); break;
    case ncclFloat: { const float f = static_cast<float>(v); std::memcpy(p, &f, 4); break; }
    default: std::memcpy(p, &v, 8); break;
  }
}

// out[i] = rank 0's element op rank 1's ... (all: ranks blocks of n
// elements).  Floating types in float (double for double), halves and
// bfloat16 rounded once; an average scales every contribution first (and
// rounds it back to half or bfloat16), as NCCL does; integers wrap.
void reduce_gathered(const char* all, int ranks, size_t n, ncclDataType_t t, ncclRedOp_t op, void* out) {
  const size_t size = element_size(t);
  const bool is_signed = t == ncclInt8 || t == ncclInt32 || t == ncclInt64;
  for (size_t i = 0; i < n; ++i) {
    char* o = static_cast<char*>(out) + i * size;
    if (is_floating(t)) {
      const bool wide = t == ncclDouble;
      double acc = 0;
      for (int r = 0; r < ranks; ++r) {
        double v = load_floating(all + (r * n + i) * size, t);
        if (op == ncclAvg) {
          v = wide ? v * (1.0 / ranks) : static_cast<float>(v) * (1.0f / static_cast<float>(ranks));
          if (t == ncclHalf || t == ncclBfloat16) { char b[2]; store_floating(b, t, v); v = load_floating(b, t); }
        }
        if (r == 0) { acc = v; continue; }
        switch (op) {
          case ncclProd: acc = wide ? acc * v : static_cast<float>(acc) * static_cast<float>(v); break;
          case ncclMin: acc = v < acc ? v : acc; break;
          case ncclMax: acc = v > acc ? v : acc; break;
          default: acc = wide ? acc + v : static_cast<float>(acc) + static_cast<float>(v); break;
        }
      }
      store_floating(o, t, acc);
      continue;
    }
    auto value = [&](const char* p) {
      uint64_t x = 0;
      std::memcpy(&x, p, size);
      if (is_signed && size < 8 && (x >> (size * 8 - 1)) & 1) x |= ~uint64_t{0} << (size * 8);
      return x;
    };
    auto less = [&](uint64_t a, uint64_t b) {
      return is_signed ? static_cast<int64_t>(a) < static_cast<int64_t>(b) : a < b;
    };
    uint64_t acc = value(all + i * size);
    for (int r = 1; r < ranks; ++r) {
      const uint64_t v = value(all + (r * n + i) * size);
      switch (op) {
        case ncclProd: acc *= v; break;
        case ncclMin: acc = less(v, acc) ? v : acc; break;
        case ncclMax: acc = less(acc, v) ? v : acc; break;
        default: acc += v; break;
      }
    }
    std::memcpy(o, &acc, size);
  }
}

// One NCCL operation as MPI: post starts its non-blocking MPI calls,
// complete finishes the result once they have completed.
struct Op {
  std::function<void(std::vector<MPI_Request>&)> post;
  std::function<void()> complete;
};

// A stream item that runs ops (one call, or a group's) on comm: posts them
// all, then answers done once MPI has completed every request.  An aborted
// communicator ends it at once, its results unwritten.
std::function<bool()> nccl_item(ncclComm_t comm, std::vector<Op> ops) {
  struct Progress {
    bool posted = false;
    std::vector<MPI_Request> requests;
  };
  auto progress = std::make_shared<Progress>();
  return [comm, ops, progress]() {
    if (comm->aborted.load()) return true;
    if (!progress->posted) {
      for (const Op& op : ops) op.post(progress->requests);
      progress->posted = true;
    }
    int done = 0;
    MPI_Testall(static_cast<int>(progress->requests.size()), progress->requests.data(), &done, MPI_STATUSES_IGNORE);
    if (!done) return false;
    for (const Op& op : ops)
      if (op.complete) op.complete();
    return true;
  };
}

// A call on an aborted communicator (freed, on a GPU).
bool used_after_abort(ncclComm_t comm, const char* call) {
  if (!comm->aborted.load()) return false;
  mismatch(std::string(call) + " on an aborted communicator");
  return true;
}

// ops enqueued on s; on a non-blocking communicator, at the next
// ncclCommGetAsyncError (ncclInProgress now).
ncclResult_t launch(cudaStream_t s, ncclComm_t comm, std::vector<Op> ops) {
  std::function<bool()> item = nccl_item(comm, std::move(ops));
  if (!comm->nonblocking) {
    enqueue(s, std::move(item));
    return ncclSuccess;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  if (comm->in_progress) {
    ++g_mismatches;
    g_log.push_back("device mismatch: an NCCL call while the communicator's last call is in progress");
  }
  comm->deferred = [s, item] { enqueue(s, item); };
  comm->in_progress = true;
  return ncclInProgress;
}

// The calls of an open group (ncclGroupStart) of this thread.
struct Group {
  int depth = 0;
  cudaStream_t stream = nullptr;
  ncclComm_t comm = nullptr;
  std::vector<Op> ops;
};
thread_local Group t_group;

// A call: on its own, launched on s; inside a group, kept for its end.
ncclResult_t run_or_group(cudaStream_t s, ncclComm_t comm, Op op) {
  if (t_group.depth == 0) return launch(s, comm, {std::move(op)});
  if (t_group.stream == nullptr) t_group.stream = s, t_group.comm = comm;
  if (t_group.stream != s) mismatch("one NCCL group on two streams");
  t_group.ops.push_back(std::move(op));
  return ncclSuccess;
}

// Every rank's bytes bytes at send, in rank order, into *all: the post of a
// gathering operation.
std::function<void(std::vector<MPI_Request>&)> gather_post(const void* send, size_t bytes, ncclComm_t comm,
                                                         std::shared_ptr<std::vector<char>> all) {
  return [=](std::vector<MPI_Request>& requests) {
    all->resize(bytes * comm->size);
    requests.emplace_back();
    MPI_Iallgather(send, static_cast<int>(bytes), MPI_BYTE, all->data(), static_cast<int>(bytes), MPI_BYTE,
                   comm->comm, &requests.back());
  };
}

bool bad_reduction(ncclDataType_t type, ncclRedOp_t op) {
  return element_size(type) == 0 || op > ncclAvg || (op == ncclAvg && !is_floating(type));
}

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
  run_until(s, s->enqueued, true);  // queued work still completes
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
  if (waited != nullptr) enqueue(s, [waited, target] { return run_until(waited, target, false); });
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

// A query is a synchronisation point here that goes as far as it can
// without waiting: pollers see progress.
cudaError_t cudaEventQuery(cudaEvent_t e) {
  if (e->stream == nullptr) return cudaSuccess;
  count("cudaEventQuery");
  return sync_point(e->stream, e->target, false) ? cudaSuccess : cudaErrorNotReady;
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
    enqueue_now(s, [dst, taken] { std::memcpy(dst, taken.data(), taken.size()); });
  } else {
    enqueue_now(s, [dst, src, n] { std::memmove(dst, src, n); });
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

ncclResult_t ncclCommInitRankConfig(ncclComm_t* comm, int n, ncclUniqueId, int rank, ncclConfig_t* config) {
  ncclComm* c = new ncclComm();
  c->device = t_device;
  c->rank = rank;
  c->size = n;
  c->nonblocking = config != nullptr && config->blocking == 0;
  MPI_Comm_dup(MPI_COMM_WORLD, &c->comm);
  MPI_Comm_dup(MPI_COMM_WORLD, &c->finalize_comm);
  int mpi_rank = 0, mpi_size = 0;
  MPI_Comm_rank(c->comm, &mpi_rank);
  MPI_Comm_size(c->comm, &mpi_size);
  if (mpi_rank != rank || mpi_size != n) return ncclInvalidArgument;
  log_line("commInitRank nranks=" + std::to_string(n) + (c->nonblocking ? " blocking=0" : ""));
  count("ncclCommInitRank");
  *comm = c;
  if (!c->nonblocking) return ncclSuccess;
  std::lock_guard<std::mutex> lock(g_mutex);
  c->deferred = [] {};
  c->in_progress = true;
  return ncclInProgress;
}

ncclResult_t ncclCommInitRank(ncclComm_t* comm, int n, ncclUniqueId id, int rank) {
  return ncclCommInitRankConfig(comm, n, id, rank, nullptr);
}

// A non-blocking communicator's call in progress is enqueued here: the
// first look after the call still reads ncclInProgress, the next success.
ncclResult_t ncclCommGetAsyncError(ncclComm_t comm, ncclResult_t* state) {
  if (used_after_abort(comm, "ncclCommGetAsyncError")) return ncclInvalidArgument;
  std::function<void()> deferred;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    deferred = std::move(comm->deferred);
    comm->deferred = nullptr;
    *state = comm->in_progress ? ncclInProgress : ncclSuccess;
    if (!deferred) comm->in_progress = false;
    if (comm->finalizing) {
      int done = 0;
      if (comm->finalize != MPI_REQUEST_NULL) MPI_Test(&comm->finalize, &done, MPI_STATUS_IGNORE);
      *state = comm->finalize == MPI_REQUEST_NULL ? ncclSuccess : ncclInProgress;
    }
  }
  if (deferred) deferred();
  return ncclSuccess;
}

const char* ncclGetLastError(ncclComm_t) { return ""; }

// Ends the communicator's unfinished calls, which releases their streams.
ncclResult_t ncclCommAbort(ncclComm_t comm) {
  if (used_after_abort(comm, "ncclCommAbort")) return ncclInvalidArgument;
  comm->aborted.store(true);
  log_line("commAbort");
  count("ncclCommAbort");
  // The object stays: queued items still look at it.  Its MPI calls may
  // never complete, so its MPI communicator is not freed either.
  return ncclSuccess;
}

// Flushes nothing here (the streams run when waited for); the barrier is
// what makes it collective.
ncclResult_t ncclCommFinalize(ncclComm_t comm) {
  if (used_after_abort(comm, "ncclCommFinalize")) return ncclInvalidArgument;
  log_line("commFinalize");
  count("ncclCommFinalize");
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    comm->finalizing = true;
    MPI_Ibarrier(comm->finalize_comm, &comm->finalize);
    if (comm->nonblocking) return ncclInProgress;
  }
  MPI_Wait(&comm->finalize, MPI_STATUS_IGNORE);
  return ncclSuccess;
}

ncclResult_t ncclCommDestroy(ncclComm_t comm) {
  if (used_after_abort(comm, "ncclCommDestroy")) return ncclInvalidArgument;
  if (comm->finalize != MPI_REQUEST_NULL) mismatch("ncclCommDestroy before its ncclCommFinalize completed");
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (!finalized) {
    MPI_Comm_free(&comm->comm);
    MPI_Comm_free(&comm->finalize_comm);
  }
  delete comm;
  return ncclSuccess;
}

const char* ncclGetErrorString(ncclResult_t r) { return r == ncclSuccess ? "no error" : "stand-in NCCL error"; }

ncclResult_t ncclAllReduce(const void* send, void* recv, size_t n, ncclDataType_t type, ncclRedOp_t op,
                           ncclComm_t comm, cudaStream_t s) {
  if (used_after_abort(comm, "ncclAllReduce")) return ncclInvalidArgument;
  if (bad_reduction(type, op)) return ncclInvalidArgument;
  s = resolve(s);
  if (s->device != comm->device) mismatch("ncclAllReduce on a stream of another device than its communicator");
  check_on("ncclAllReduce send buffer", send, comm->device);
  check_on("ncclAllReduce receive buffer", recv, comm->device);
  log_line("allreduce count=" + std::to_string(n) + " type=" + type_name(type) + " op=" + op_name(op));
  auto all = std::make_shared<std::vector<char>>();
  return run_or_group(s, comm, {gather_post(send, n * element_size(type), comm, all), [=] {
                                  reduce_gathered(all->data(), comm->size, n, type, op, recv);
                                }});
}

ncclResult_t ncclReduceScatter(const void* send, void* recv, size_t n, ncclDataType_t type, ncclRedOp_t op,
                               ncclComm_t comm, cudaStream_t s) {
  if (used_after_abort(comm, "ncclReduceScatter")) return ncclInvalidArgument;
  if (bad_reduction(type, op)) return ncclInvalidArgument;
  s = resolve(s);
  check_on("ncclReduceScatter send buffer", send, comm->device);
  check_on("ncclReduceScatter receive buffer", recv, comm->device);
  log_line("reducescatter count=" + std::to_string(n) + " type=" + type_name(type) + " op=" + op_name(op));
  const size_t size = element_size(type);
  auto all = std::make_shared<std::vector<char>>();
  return run_or_group(s, comm, {gather_post(send, n * comm->size * size, comm, all), [=] {
                                  std::vector<char> sum(n * comm->size * size);
                                  reduce_gathered(all->data(), comm->size, n * comm->size, type, op, sum.data());
                                  std::memcpy(recv, sum.data() + comm->rank * n * size, n * size);
                                }});
}

ncclResult_t ncclReduce(const void* send, void* recv, size_t n, ncclDataType_t type, ncclRedOp_t op, int root,
                        ncclComm_t comm, cudaStream_t s) {
  if (used_after_abort(comm, "ncclReduce")) return ncclInvalidArgument;
  if (bad_reduction(type, op)) return ncclInvalidArgument;
  if (comm->rank == root && recv == nullptr) return ncclInvalidArgument;
  s = resolve(s);
  check_on("ncclReduce send buffer", send, comm->device);
  if (comm->rank == root) check_on("ncclReduce receive buffer", recv, comm->device);
  log_line("reduce count=" + std::to_string(n) + " type=" + type_name(type) + " op=" + op_name(op) +
           " root=" + std::to_string(root));
  auto all = std::make_shared<std::vector<char>>();
  return run_or_group(s, comm, {gather_post(send, n * element_size(type), comm, all), [=] {
                                  if (comm->rank == root) reduce_gathered(all->data(), comm->size, n, type, op, recv);
                                }});
}

ncclResult_t ncclAllGather(const void* send, void* recv, size_t n, ncclDataType_t type, ncclComm_t comm,
                           cudaStream_t s) {
  if (used_after_abort(comm, "ncclAllGather")) return ncclInvalidArgument;
  if (element_size(type) == 0) return ncclInvalidArgument;
  s = resolve(s);
  check_on("ncclAllGather send buffer", send, comm->device);
  check_on("ncclAllGather receive buffer", recv, comm->device);
  log_line("allgather count=" + std::to_string(n) + " type=" + type_name(type));
  auto all = std::make_shared<std::vector<char>>();
  return run_or_group(s, comm, {gather_post(send, n * element_size(type), comm, all), [=] {
                                  std::memcpy(recv, all->data(), all->size());
                                }});
}

ncclResult_t ncclSend(const void* send, size_t n, ncclDataType_t type, int peer, ncclComm_t comm, cudaStream_t s) {
  if (used_after_abort(comm, "ncclSend")) return ncclInvalidArgument;
  if (element_size(type) == 0 || peer < 0 || peer >= comm->size) return ncclInvalidArgument;
  s = resolve(s);
  check_on("ncclSend buffer", send, comm->device);
  log_line("send count=" + std::to_string(n) + " type=" + type_name(type) + " peer=" + std::to_string(peer));
  const size_t bytes = n * element_size(type);
  return run_or_group(s, comm, {[=](std::vector<MPI_Request>& requests) {
                                  requests.emplace_back();
                                  MPI_Isend(send, static_cast<int>(bytes), MPI_BYTE, peer, 0, comm->comm,
                                            &requests.back());
                                }, nullptr});
}

ncclResult_t ncclRecv(void* recv, size_t n, ncclDataType_t type, int peer, ncclComm_t comm, cudaStream_t s) {
  if (used_after_abort(comm, "ncclRecv")) return ncclInvalidArgument;
  if (element_size(type) == 0 || peer < 0 || peer >= comm->size) return ncclInvalidArgument;
  s = resolve(s);
  check_on("ncclRecv buffer", recv, comm->device);
  log_line("recv count=" + std::to_string(n) + " type=" + type_name(type) + " peer=" + std::to_string(peer));
  const size_t bytes = n * element_size(type);
  return run_or_group(s, comm, {[=](std::vector<MPI_Request>& requests) {
                                  requests.emplace_back();
                                  MPI_Irecv(recv, static_cast<int>(bytes), MPI_BYTE, peer, 0, comm->comm,
                                            &requests.back());
                                }, nullptr});
}

// Calls between ncclGroupStart and ncclGroupEnd run together, when the
// stream gets there: all started, then complete together.
ncclResult_t ncclGroupStart(void) {
  if (t_group.depth++ == 0) t_group = Group{1};
  return ncclSuccess;
}

ncclResult_t ncclGroupEnd(void) {
  if (t_group.depth == 0) return ncclInvalidUsage;
  if (--t_group.depth > 0) return ncclSuccess;
  Group g = std::move(t_group);
  t_group = Group{};
  if (g.stream == nullptr) return ncclSuccess;  // an empty group
  log_line("group calls=" + std::to_string(g.ops.size()));
  return launch(g.stream, g.comm, std::move(g.ops));
}

ncclResult_t ncclBroadcast(const void* send, void* recv, size_t n, ncclDataType_t type, int root, ncclComm_t comm,
                           cudaStream_t s) {
  if (used_after_abort(comm, "ncclBroadcast")) return ncclInvalidArgument;
  if (type != ncclUint8 && type != ncclInt8) return ncclInvalidArgument;
  s = resolve(s);
  if (s->device != comm->device) mismatch("ncclBroadcast on a stream of another device than its communicator");
  check_on("ncclBroadcast send buffer", send, comm->device);
  check_on("ncclBroadcast receive buffer", recv, comm->device);
  log_line("broadcast bytes=" + std::to_string(n) + " root=" + std::to_string(root));
  return run_or_group(s, comm, {[=](std::vector<MPI_Request>& requests) {
                                  if (comm->rank == root && send != recv) std::memmove(recv, send, n);
                                  requests.emplace_back();
                                  MPI_Ibcast(recv, static_cast<int>(n), MPI_BYTE, root, comm->comm, &requests.back());
                                }, nullptr});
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
