// All-reduce (synchronous and asynchronous) and broadcast on a communicator.
//
// Host buffers go through MPI on the communicator (or its node path).
// Device buffers go through NCCL on the job's communicators, or, in "mpi"
// mode and on the others, through MPI on a host copy.  Every MPI or NCCL
// call on a communicator is made with its mutex held.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qel_device.h"
#include "qel_half.h"
#include "qel_state.h"

namespace qel {

namespace {

const char* const kAllreduceFn = "qel_allreduce";
const char* const kAsyncFn = "qel_allreduce_async";
const char* const kWaitFn = "qel_wait";
const char* const kBcastFn = "qel_bcast";

std::atomic<int64_t> g_chunk_elements{QEL_DEFAULT_CHUNK_ELEMENTS};
std::atomic<int64_t> g_transfer_bytes{QEL_DEFAULT_TRANSFER_BYTES};

int check_reduce_args(const char* fn, const void* buf, int64_t count, QEL_Type type) {
  if (type != QEL_FLOAT && type != QEL_HALF)
    return fail(QEL_ERR_INVALID_ARG, fn, "element type %d cannot be reduced (QEL_FLOAT or QEL_HALF)",
                static_cast<int>(type));
  if (count < 0) return fail(QEL_ERR_INVALID_ARG, fn, "negative count %lld", static_cast<long long>(count));
  if (count > INT64_MAX / 4) return fail(QEL_ERR_INVALID_ARG, fn, "count %lld is too large", static_cast<long long>(count));
  if (count > 0 && buf == nullptr)
    return fail(QEL_ERR_INVALID_ARG, fn, "null buffer with count %lld", static_cast<long long>(count));
  return QEL_SUCCESS;
}

// MPI counts are int: calls reduce(chunk, n) over consecutive chunks of the
// buffer of at most the chunk limit each, stopping at the first failure.
template <class Reduce>
int for_each_chunk(void* buf, int64_t count, QEL_Type type, Reduce&& reduce) {
  char* const base = static_cast<char*>(buf);
  const int64_t limit = g_chunk_elements.load();
  for (int64_t done = 0; done < count;) {
    const int n = static_cast<int>(std::min(limit, count - done));
    const int rc = reduce(base + done * static_cast<int64_t>(type_size(type)), n);
    if (rc != QEL_SUCCESS) return rc;
    done += n;
  }
  return QEL_SUCCESS;
}

// Host all-reduce of the pieces as one buffer: through the node path where
// it serves the communicator, otherwise over MPI.  MPI collectives are
// started nonblocking and completed by wait_requests, which gives up when a
// process they need has left.  The communicator's mutex is held from the
// first start to the completion, so that its calls are paired across
// processes in the order in which they were made.
int host_allreduce(const char* fn, Comm& channel, const Piece* pieces, int count, QEL_Type type, QEL_Op op,
                   int divisor) {
  State& s = state();
  std::lock_guard<std::mutex> lock(channel.mutex);
  if (node_serves(channel)) return node_allreduce(fn, channel, pieces, count, type, op, divisor);
  // MPI reduces one buffer in place: the single piece's destination (its
  // input copied there first), or else the pieces packed into the staging
  // buffer.
  size_t bytes = 0;
  for (int i = 0; i < count; ++i) bytes += pieces[i].bytes;
  char* buf;
  const bool in_destination = count == 1 && pieces[0].dst != nullptr;
  if (in_destination) {
    buf = static_cast<char*>(pieces[0].dst);
    if (pieces[0].dst != pieces[0].src) std::memcpy(buf, pieces[0].src, bytes);
  } else {
    if (channel.staging.size() < bytes) {
      try {
        channel.staging.resize(bytes);
      } catch (const std::bad_alloc&) {
        return fail(QEL_ERR_NO_MEMORY, fn, "cannot allocate %zu bytes of host memory for staging", bytes);
      }
    }
    buf = channel.staging.data();
    size_t at = 0;
    for (int i = 0; i < count; at += pieces[i++].bytes) std::memcpy(buf + at, pieces[i].src, pieces[i].bytes);
  }
  const int64_t elements = static_cast<int64_t>(bytes / type_size(type));
  std::vector<MPI_Request> requests;
  int rc = for_each_chunk(buf, elements, type, [&](void* chunk, int n) {
    MPI_Request request;
    const int chunk_rc = check_mpi(
        fn, MPI_Iallreduce(MPI_IN_PLACE, chunk, n, mpi_type(s, type), mpi_op(s, type, op), channel.mpi, &request));
    if (chunk_rc == QEL_SUCCESS) requests.push_back(request);
    return chunk_rc;
  });
  // Chunks already started are completed before a failure is returned.
  const int wait_rc = wait_requests(fn, nullptr, requests.data(), static_cast<int>(requests.size()), bytes);
  if (rc == QEL_SUCCESS) rc = wait_rc;
  if (rc != QEL_SUCCESS) return rc;
  divide(buf, elements, type, divisor);
  if (!in_destination) {
    size_t at = 0;
    for (int i = 0; i < count; at += pieces[i++].bytes)
      if (pieces[i].dst != nullptr) std::memcpy(pieces[i].dst, buf + at, pieces[i].bytes);
  }
  return QEL_SUCCESS;
}

// Broadcasts in rounds of at most the transfer limit, all started before
// the first is awaited.
int host_bcast(const char* fn, Comm& channel, void* buf, size_t bytes, int root) {
  std::lock_guard<std::mutex> lock(channel.mutex);
  const size_t limit = static_cast<size_t>(transfer_bytes());
  std::vector<MPI_Request> requests;
  int rc = QEL_SUCCESS;
  for (size_t done = 0; done < bytes && rc == QEL_SUCCESS;) {
    const int n = static_cast<int>(std::min(limit, bytes - done));
    MPI_Request request;
    rc = check_mpi(fn, MPI_Ibcast(static_cast<char*>(buf) + done, n, MPI_BYTE, root, channel.mpi, &request));
    if (rc == QEL_SUCCESS) requests.push_back(request);
    done += static_cast<size_t>(n);
  }
  const int wait_rc = wait_requests(fn, nullptr, requests.data(), static_cast<int>(requests.size()), bytes);
  return rc != QEL_SUCCESS ? rc : wait_rc;
}

std::unique_ptr<char[]> host_buffer(const char* fn, size_t bytes) {
  std::unique_ptr<char[]> host(new (std::nothrow) char[bytes]);
  if (!host) fail(QEL_ERR_NO_MEMORY, fn, "cannot allocate %zu bytes of host memory for staging", bytes);
  return host;
}

// "mpi" mode: runs on_host(host copy) for the device buffer buf, then copies
// the result back.
template <class OnHost>
int through_host(const char* fn, void* buf, size_t bytes, OnHost&& on_host) {
  std::unique_ptr<char[]> host = host_buffer(fn, bytes);
  if (!host) return QEL_ERR_NO_MEMORY;
  int rc = staged_copy(fn, kAllreduce, host.get(), buf, bytes);
  if (rc == QEL_SUCCESS) rc = on_host(host.get());
  if (rc == QEL_SUCCESS) rc = staged_copy(fn, kAllreduce, buf, host.get(), bytes);
  return rc;
}

// Routes one synchronous call by where buf lives: host memory to
// on_host(buf); device memory to on_nccl() under the communicator's mutex,
// or in "mpi" mode (or where NCCL cannot: nccl false, or a communicator
// without NCCL) to on_host(host copy).
template <class OnHost, class OnNccl>
int route(const char* fn, Comm& comm, void* buf, size_t bytes, OnHost&& on_host, OnNccl&& on_nccl,
          bool nccl = true) {
  if (!is_device_pointer(buf)) return on_host(buf);
  if (!nccl_active() || !nccl || comm.family == kFamilyCount) return through_host(fn, buf, bytes, on_host);
  std::lock_guard<std::mutex> lock(comm.mutex);
  return on_nccl();
}

// ---- Asynchronous all-reduce ----

struct Pending {
  Comm* comm = nullptr;
  void* buf = nullptr;  // the caller's buffer
  int64_t count = 0;
  QEL_Type type = QEL_FLOAT;
  QEL_Op op = QEL_OP_SUM;
  int divisor = 0;
  // MPI path: what MPI reduces, the caller's buffer or (device buffer in
  // "mpi" mode) the staging copy, and one request per chunk.
  void* host = nullptr;
  std::unique_ptr<char[]> staging;
  std::vector<MPI_Request> requests;
  // NCCL path.
  DeviceEvent event = nullptr;

  size_t bytes() const { return static_cast<size_t>(count) * type_size(type); }
};

// Handles are ids into this table, never pointers, so that an unknown or
// already completed handle is recognised instead of followed.  Ids are not
// reused.
struct HandleTable {
  std::mutex mutex;
  std::unordered_map<uint64_t, Pending> pending;
  uint64_t next = 1;
};

HandleTable& handles() {
  static HandleTable* const table = new HandleTable();  // outlives exit handlers
  return *table;
}

int start(const char* fn, Pending& p) {
  State& s = state();
  Comm& channel = *p.comm;
  const bool device = is_device_pointer(p.buf);
  if (device && nccl_active() && channel.family != kFamilyCount && nccl_reduces(p.type, p.op)) {
    std::lock_guard<std::mutex> lock(channel.mutex);
    return nccl_allreduce(fn, channel.family, p.buf, p.count, p.type, p.op, p.divisor, &p.event);
  }
  p.host = p.buf;
  if (device) {
    p.staging = host_buffer(fn, p.bytes());
    if (!p.staging) return QEL_ERR_NO_MEMORY;
    p.host = p.staging.get();
    const int rc = staged_copy(fn, kAllreduce, p.host, p.buf, p.bytes());
    if (rc != QEL_SUCCESS) return rc;
  }
  std::lock_guard<std::mutex> lock(channel.mutex);
  const int rc = for_each_chunk(p.host, p.count, p.type, [&](void* chunk, int n) {
    MPI_Request request;
    const int chunk_rc = check_mpi(
        fn, MPI_Iallreduce(MPI_IN_PLACE, chunk, n, mpi_type(s, p.type), mpi_op(s, p.type, p.op), channel.mpi,
                           &request));
    if (chunk_rc == QEL_SUCCESS) p.requests.push_back(request);
    return chunk_rc;
  });
  // MPI allows neither freeing nor cancelling a started collective: the
  // chunks already under way are completed before the failure is returned.
  if (rc != QEL_SUCCESS && !p.requests.empty())
    wait_requests(fn, nullptr, p.requests.data(), static_cast<int>(p.requests.size()), p.bytes());
  return rc;
}

// Completes the requests with the communicator's mutex held only for each
// test.  Holding it through the whole wait would keep every other thread
// from starting an asynchronous all-reduce (and from completing a shorter
// one) for as long as this one takes.
int wait_async_requests(const char* fn, Comm& comm, std::vector<MPI_Request>& requests, size_t bytes) {
  return wait_requests(fn, &comm.mutex, requests.data(), static_cast<int>(requests.size()), bytes);
}

// Completes p; with deliver, also finishes the result in the caller's buffer
// (average, copy back from staging).
int finish(const char* fn, Pending& p, bool deliver) {
  if (p.event != nullptr) return device_event_wait(fn, p.event);
  int rc = wait_async_requests(fn, *p.comm, p.requests, p.bytes());
  if (rc != QEL_SUCCESS || !deliver) return rc;
  divide(p.host, p.count, p.type, p.divisor);
  if (p.staging) rc = staged_copy(fn, kAllreduce, p.buf, p.host, p.bytes());
  return rc;
}

}  // namespace

int64_t chunk_elements() { return g_chunk_elements.load(); }
int64_t transfer_bytes() { return g_transfer_bytes.load(); }

int allreduce_buffer(const char* fn, Comm& comm, void* buf, int64_t count, QEL_Type type, QEL_Op op, int divisor) {
  const size_t bytes = static_cast<size_t>(count) * type_size(type);
  return route(
      fn, comm, buf, bytes,
      [&](void* host) {
        const Piece piece{host, host, bytes};
        return host_allreduce(fn, comm, &piece, 1, type, op, divisor);
      },
      [&] { return nccl_allreduce(fn, comm.family, buf, count, type, op, divisor, nullptr); },
      nccl_reduces(type, op));
}

int bcast_buffer(const char* fn, Comm& comm, void* buf, size_t bytes, int root) {
  return route(
      fn, comm, buf, bytes, [&](void* host) { return host_bcast(fn, comm, host, bytes, root); },
      [&] { return nccl_bcast(fn, comm.family, buf, bytes, root); });
}

int check_bcast(const char* fn, const Comm& comm, const void* buf, size_t bytes, int root) {
  const int size = comm.size;
  if (root < 0 || root >= size) return fail(QEL_ERR_INVALID_ARG, fn, "root %d is not a rank of %d processes", root, size);
  if (bytes > 0 && buf == nullptr) return fail(QEL_ERR_INVALID_ARG, fn, "null buffer with %zu bytes", bytes);
  return QEL_SUCCESS;
}

int complete_leftover_reductions(const char* fn, bool mpi_alive) {
  std::unordered_map<uint64_t, Pending> left;
  {
    HandleTable& table = handles();
    std::lock_guard<std::mutex> lock(table.mutex);
    left.swap(table.pending);
  }
  if (left.empty()) return QEL_SUCCESS;
  // Their buffers may be gone: the communication is completed (MPI must not
  // be finalised under it) but nothing more is written.  Once the caller has
  // finalised MPI, its requests are gone and only device work is awaited.
  fail(QEL_SUCCESS, fn, "warning: completing %zu asynchronous all-reduce(s) that qel_wait never received",
       left.size());
  int rc = QEL_SUCCESS;
  for (auto& entry : left) {
    if (!mpi_alive && entry.second.event == nullptr) continue;
    const int one = finish(fn, entry.second, false);
    if (rc == QEL_SUCCESS) rc = one;
  }
  return rc;
}

}  // namespace qel

namespace qel {
namespace {


int check_count(const char* fn, int64_t count) {
  if (count < 0) return fail(QEL_ERR_INVALID_ARG, fn, "negative count %lld", static_cast<long long>(count));
  if (count > INT64_MAX / 16) return fail(QEL_ERR_INVALID_ARG, fn, "count %lld is too large", static_cast<long long>(count));
  return QEL_SUCCESS;
}

// A process that contributes nothing (send NULL): recv holds the identity
// of op, reduced in place.
int contribute_identity(const char* fn, void* recv, int64_t count, QEL_Type type, QEL_Op op) {
  const size_t bytes = static_cast<size_t>(count) * type_size(type);
  if (!is_device_pointer(recv)) {
    fill_identity(recv, count, type, op);
    return QEL_SUCCESS;
  }
  std::unique_ptr<char[]> host = host_buffer(fn, bytes);
  if (!host) return QEL_ERR_NO_MEMORY;
  fill_identity(host.get(), count, type, op);
  return staged_copy(fn, kAllreduce, recv, host.get(), bytes);
}

// A host all-reduce deferred to the end of a group.
struct GroupCall {
  Comm* comm;
  const void* send;  // null: the identity
  void* recv;
  size_t bytes;
  QEL_Type type;
  Reduction reduction;
};

// This thread's group (qel_group_start); the vectors keep their capacity.
struct Group {
  int depth = 0;
  std::vector<GroupCall> calls;
  std::vector<Piece> pieces;
};

Group& group() {
  thread_local Group g;
  return g;
}

// The checked all-reduce of the communicator interface; the caller holds a
// Call.  A resolved reduction (op, divisor) is checked with
// integer_division as given.
int allreduce(const char* fn, const void* send, void* recv, int64_t count, QEL_Type type, const Reduction& r,
              bool integer_division, Comm& comm, void* stream) {
  int rc = check_reduction(fn, type, r.op, r.divisor, integer_division);
  if (rc == QEL_SUCCESS) rc = check_count(fn, count);
  if (rc != QEL_SUCCESS || count == 0) return rc;
  if (recv == nullptr) return fail(QEL_ERR_INVALID_ARG, fn, "null receive buffer with count %lld", static_cast<long long>(count));
  const size_t bytes = static_cast<size_t>(count) * type_size(type);
  Group& g = group();
  const bool host = stream == nullptr && !is_device_pointer(recv) && (send == nullptr || !is_device_pointer(send));
  if (host && g.depth > 0) {
    g.calls.push_back(GroupCall{&comm, send, recv, bytes, type, r});
    return QEL_SUCCESS;
  }
  if (host && send != nullptr && send != recv) {
    // Reduced straight from send into recv, without copying send first.
    const Piece piece{recv, send, bytes};
    return host_allreduce(fn, comm, &piece, 1, type, r.op, r.divisor);
  }
  bool device = false;
  if (send == nullptr) {
    rc = stream_prepare(fn, stream, recv, recv, bytes, &device);
    if (rc == QEL_SUCCESS) rc = contribute_identity(fn, recv, count, type, r.op);
  } else {
    rc = stream_prepare(fn, stream, recv, send, bytes, &device);
  }
  if (rc == QEL_SUCCESS) rc = allreduce_buffer(fn, comm, recv, count, type, r.op, r.divisor);
  return stream_conclude(fn, stream, device, rc);
}

// The per-channel all-reduces of float or half, average dividing by the
// number of processes.
int allreduce_on(const char* fn, Family family, void* buf, int64_t count, QEL_Type type, int average) {
  Call call(fn);
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  const int rc = check_reduce_args(fn, buf, count, type);
  if (rc != QEL_SUCCESS || count == 0) return rc;
  Comm& comm = state().channels[family];
  return allreduce(fn, buf, buf, count, type, Reduction{QEL_OP_SUM, average != 0 ? comm.size : 0}, false, comm,
                   nullptr);
}

// Starts p (p.comm, p.buf, p.count, ... set, checked) and files its handle.
int start_pending(const char* fn, Pending& p, uint64_t* handle) {
  const int rc = p.count > 0 ? start(fn, p) : QEL_SUCCESS;
  if (rc != QEL_SUCCESS) return rc;
  HandleTable& table = handles();
  std::lock_guard<std::mutex> lock(table.mutex);
  *handle = table.next++;
  table.pending.emplace(*handle, std::move(p));
  return QEL_SUCCESS;
}

// The broadcast of the communicator interface (bytes of recv from root);
// the caller holds a Call.
int bcast(const char* fn, const void* send, void* recv, size_t bytes, int root, Comm& comm, void* stream) {
  int rc = check_bcast(fn, comm, recv, bytes, root);
  if (rc != QEL_SUCCESS || bytes == 0) return rc;
  const bool root_here = root == comm.rank;
  if (root_here && send == nullptr) return fail(QEL_ERR_INVALID_ARG, fn, "null send buffer on the root with %zu bytes", bytes);
  bool device = false;
  rc = stream_prepare(fn, stream, recv, root_here ? send : recv, bytes, &device);
  if (rc == QEL_SUCCESS) rc = bcast_buffer(fn, comm, recv, bytes, root);
  return stream_conclude(fn, stream, device, rc);
}

// Runs the calls of a group: each run of consecutive calls on one
// communicator with one type and reduction as one host all-reduce.
int end_group(const char* fn, std::vector<GroupCall>& calls, std::vector<Piece>& pieces) {
  int first = QEL_SUCCESS;
  for (size_t i = 0; i < calls.size();) {
    const GroupCall& head = calls[i];
    pieces.clear();
    size_t j = i;
    for (; j < calls.size(); ++j) {
      const GroupCall& c = calls[j];
      if (c.comm != head.comm || c.type != head.type || c.reduction.op != head.reduction.op ||
          c.reduction.divisor != head.reduction.divisor)
        break;
      if (c.send == nullptr) fill_identity(c.recv, static_cast<int64_t>(c.bytes / type_size(c.type)), c.type, c.reduction.op);
      pieces.push_back(Piece{c.recv, c.send != nullptr ? c.send : c.recv, c.bytes});
    }
    int rc = head.comm->alive ? QEL_SUCCESS : fail(QEL_ERR_INVALID_ARG, fn, "the communicator has been released");
    if (rc == QEL_SUCCESS)
      rc = host_allreduce(fn, *head.comm, pieces.data(), static_cast<int>(pieces.size()), head.type,
                          head.reduction.op, head.reduction.divisor);
    if (first == QEL_SUCCESS) first = rc;
    i = j;
  }
  calls.clear();
  return first;
}

}  // namespace

int resolve_reduction(const char* fn, const Comm& comm, QEL_Type type, QEL_Op op, Reduction* out) {
  const int value = static_cast<int>(op);
  *out = Reduction{op, 0};
  if ((value & 0xff) == QEL_OP_AVERAGE) {
    const int n = value == QEL_OP_AVERAGE ? comm.size : value >> 8;
    if (n < 1) return fail(QEL_ERR_INVALID_ARG, fn, "an average over %d contributors", n);
    // Refused whatever n (also over one process).
    if (type == QEL_BOOL) return fail(QEL_ERR_INVALID_ARG, fn, "bool cannot be averaged");
    *out = Reduction{QEL_OP_SUM, n};
  }
  return check_reduction(fn, type, out->op, out->divisor, true);
}

int comm_allreduce(const char* fn, const void* send, void* recv, int64_t count, QEL_Type type, QEL_Op op,
                   qel_comm_t comm, void* stream) {
  Call call(fn);
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  Comm* c = checked_comm(fn, comm);
  if (c == nullptr) return QEL_ERR_INVALID_ARG;
  Reduction r;
  const int rc = resolve_reduction(fn, *c, type, op, &r);
  return rc != QEL_SUCCESS ? rc : allreduce(fn, send, recv, count, type, r, true, *c, stream);
}

int comm_bcast(const char* fn, const void* send, void* recv, size_t count, QEL_Type type, int root, qel_comm_t comm,
               void* stream) {
  return on_comm(fn, comm, type, [&](Comm& c, size_t size) -> int {
    if (count > SIZE_MAX / 2 / size) return fail(QEL_ERR_INVALID_ARG, fn, "count %zu is too large", count);
    return bcast(fn, send, recv, count * size, root, c, stream);
  });
}

}  // namespace qel

QEL_Op qel_op_average_over(int n) {
  // The count above the operation's byte; an unknown operation for n < 1.
  if (n < 1 || n > (INT32_MAX >> 8)) return static_cast<QEL_Op>(-1);
  return static_cast<QEL_Op>(QEL_OP_AVERAGE | n << 8);
}

int qel_comm_allreduce(const void* send, void* recv, int64_t count, QEL_Type type, QEL_Op op, qel_comm_t comm,
                       void* stream) {
  return qel::comm_allreduce("qel_comm_allreduce", send, recv, count, type, op, comm, stream);
}

int qel_group_start(void) {
  ++qel::group().depth;
  return QEL_SUCCESS;
}

int qel_group_end(void) {
  using namespace qel;
  const char* const fn = "qel_group_end";
  Group& g = group();
  if (g.depth == 0) return fail(QEL_ERR_INVALID_ARG, fn, "no group was started");
  if (--g.depth > 0 || g.calls.empty()) return QEL_SUCCESS;
  Call call(fn);
  if (!call.ok()) {
    g.calls.clear();
    return QEL_ERR_NOT_INITIALIZED;
  }
  return end_group(fn, g.calls, g.pieces);
}

int qel_comm_allreduce_start(const void* send, void* recv, int64_t count, QEL_Type type, QEL_Op op,
                             qel_comm_t comm, void* stream, uint64_t* handle) {
  using namespace qel;
  const char* const fn = "qel_comm_allreduce_start";
  Call call(fn);
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  if (handle == nullptr) return fail(QEL_ERR_INVALID_ARG, fn, "null handle pointer");
  Comm* c = checked_comm(fn, comm);
  if (c == nullptr) return QEL_ERR_INVALID_ARG;
  Reduction r;
  int rc = resolve_reduction(fn, *c, type, op, &r);
  if (rc == QEL_SUCCESS) rc = check_count(fn, count);
  if (rc != QEL_SUCCESS) return rc;
  if (count > 0 && recv == nullptr) return fail(QEL_ERR_INVALID_ARG, fn, "null receive buffer with count %lld", static_cast<long long>(count));
  const size_t bytes = static_cast<size_t>(count) * type_size(type);
  bool device = false;
  if (count > 0) {
    rc = send == nullptr ? stream_prepare(fn, stream, recv, recv, bytes, &device) : stream_prepare(fn, stream, recv, send, bytes, &device);
    if (rc == QEL_SUCCESS && send == nullptr) rc = contribute_identity(fn, recv, count, type, r.op);
    // Copies onto the device are complete before the reduction starts.
    if (rc == QEL_SUCCESS && device) rc = copy_sync(fn);
    if (rc != QEL_SUCCESS) return rc;
  }
  Pending p;
  p.comm = c;
  p.buf = recv;
  p.count = count;
  p.type = type;
  p.op = r.op;
  p.divisor = r.divisor;
  return start_pending(fn, p, handle);
}

int qel_comm_bcast(const void* send, void* recv, size_t count, QEL_Type type, int root, qel_comm_t comm,
                   void* stream) {
  return qel::comm_bcast("qel_comm_bcast", send, recv, count, type, root, comm, stream);
}

int qel_allreduce(void* buf, int64_t count, QEL_Type type, int average) {
  return qel::allreduce_on(qel::kAllreduceFn, qel::kAllreduce, buf, count, type, average);
}

int qel_allreduce_async(void* buf, int64_t count, QEL_Type type, int average, uint64_t* handle) {
  using namespace qel;
  Call call(kAsyncFn);
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  if (handle == nullptr) return fail(QEL_ERR_INVALID_ARG, kAsyncFn, "null handle pointer");
  const int rc = check_reduce_args(kAsyncFn, buf, count, type);
  if (rc != QEL_SUCCESS) return rc;
  Pending p;
  p.comm = &state().channels[kAsync];
  p.buf = buf;
  p.count = count;
  p.type = type;
  p.divisor = average != 0 ? p.comm->size : 0;
  return start_pending(kAsyncFn, p, handle);
}

int qel_wait(uint64_t handle) {
  using namespace qel;
  Call call(kWaitFn);
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  Pending p;
  {
    // Taken out of the table before waiting: a second qel_wait on the same
    // handle, even while this one runs, finds nothing.
    HandleTable& table = handles();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.pending.find(handle);
    if (it == table.pending.end())
      return fail(QEL_ERR_BAD_HANDLE, kWaitFn, "unknown or already completed handle %llu",
                  static_cast<unsigned long long>(handle));
    p = std::move(it->second);
    table.pending.erase(it);
  }
  return finish(kWaitFn, p, true);
}

int qel_bcast(void* buf, int bytes, QEL_Type type, int root) {
  using namespace qel;
  Call call(kBcastFn);
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  // Whatever the type, the broadcast moves bytes; QEL_BYTE is the usual one.
  if (type_size(type) == 0) return fail(QEL_ERR_INVALID_ARG, kBcastFn, "unknown type %d", static_cast<int>(type));
  if (bytes < 0) return fail(QEL_ERR_INVALID_ARG, kBcastFn, "negative byte count %d", bytes);
  return bcast(kBcastFn, buf, buf, static_cast<size_t>(bytes), root, state().channels[kBcast], nullptr);
}

int64_t qel_internal_set_chunk_elements(int64_t n) {
  if (n <= 0 || n > QEL_DEFAULT_CHUNK_ELEMENTS) n = QEL_DEFAULT_CHUNK_ELEMENTS;
  return qel::g_chunk_elements.exchange(n);
}

int64_t qel_internal_set_transfer_bytes(int64_t n) {
  if (n <= 0 || n > QEL_DEFAULT_TRANSFER_BYTES) n = QEL_DEFAULT_TRANSFER_BYTES;
  return qel::g_transfer_bytes.exchange(n);
}
