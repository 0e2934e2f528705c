// All-reduce (synchronous and asynchronous) and broadcast.
//
// Host buffers go through MPI on the family's own communicator.  Device
// buffers go through NCCL, or, in "mpi" mode, through MPI on a host copy.
// Every MPI or NCCL call on a family's communicator is made with that
// family's mutex held.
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
// it serves the family, otherwise over MPI.  MPI collectives are started
// nonblocking and completed by wait_requests, which gives up when a process
// they need has left.  The family's mutex is held from the first start to
// the completion, so that calls of one family are paired across processes in
// the order in which they were made.
int host_allreduce(const char* fn, Family family, const Piece* pieces, int count, QEL_Type type, QEL_Op op,
                   int divisor) {
  State& s = state();
  Channel& channel = s.channels[family];
  std::lock_guard<std::mutex> lock(channel.mutex);
  if (node_serves(family)) return node_allreduce(fn, family, pieces, count, type, op, divisor);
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
        fn, MPI_Iallreduce(MPI_IN_PLACE, chunk, n, mpi_type(s, type), mpi_op(s, type, op), channel.comm, &request));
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
int host_bcast(const char* fn, Family family, void* buf, size_t bytes, int root) {
  Channel& channel = state().channels[family];
  std::lock_guard<std::mutex> lock(channel.mutex);
  const size_t limit = static_cast<size_t>(transfer_bytes());
  std::vector<MPI_Request> requests;
  int rc = QEL_SUCCESS;
  for (size_t done = 0; done < bytes && rc == QEL_SUCCESS;) {
    const int n = static_cast<int>(std::min(limit, bytes - done));
    MPI_Request request;
    rc = check_mpi(fn, MPI_Ibcast(static_cast<char*>(buf) + done, n, MPI_BYTE, root, channel.comm, &request));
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
int through_host(const char* fn, Family family, void* buf, size_t bytes, OnHost&& on_host) {
  std::unique_ptr<char[]> host = host_buffer(fn, bytes);
  if (!host) return QEL_ERR_NO_MEMORY;
  int rc = staged_copy(fn, family, host.get(), buf, bytes);
  if (rc == QEL_SUCCESS) rc = on_host(host.get());
  if (rc == QEL_SUCCESS) rc = staged_copy(fn, family, buf, host.get(), bytes);
  return rc;
}

// Routes one synchronous call by where buf lives: host memory to
// on_host(buf); device memory to on_nccl() under the family's mutex, or in
// "mpi" mode (or where NCCL cannot: nccl false) to on_host(host copy).
template <class OnHost, class OnNccl>
int route(const char* fn, Family family, void* buf, size_t bytes, OnHost&& on_host, OnNccl&& on_nccl,
          bool nccl = true) {
  if (!is_device_pointer(buf)) return on_host(buf);
  if (!nccl_active() || !nccl) return through_host(fn, family, buf, bytes, on_host);
  std::lock_guard<std::mutex> lock(state().channels[family].mutex);
  return on_nccl();
}

// ---- Asynchronous all-reduce ----

struct Pending {
  void* buf = nullptr;  // the caller's buffer
  int64_t count = 0;
  QEL_Type type = QEL_FLOAT;
  bool average = false;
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
  Channel& channel = s.channels[kAsync];
  const bool device = is_device_pointer(p.buf);
  if (device && nccl_active()) {
    std::lock_guard<std::mutex> lock(channel.mutex);
    return nccl_allreduce(fn, kAsync, p.buf, p.count, p.type, QEL_OP_SUM, p.average ? s.size : 0, &p.event);
  }
  p.host = p.buf;
  if (device) {
    p.staging = host_buffer(fn, p.bytes());
    if (!p.staging) return QEL_ERR_NO_MEMORY;
    p.host = p.staging.get();
    const int rc = staged_copy(fn, kAsync, p.host, p.buf, p.bytes());
    if (rc != QEL_SUCCESS) return rc;
  }
  std::lock_guard<std::mutex> lock(channel.mutex);
  const int rc = for_each_chunk(p.host, p.count, p.type, [&](void* chunk, int n) {
    MPI_Request request;
    const int chunk_rc = check_mpi(
        fn, MPI_Iallreduce(MPI_IN_PLACE, chunk, n, mpi_type(s, p.type), mpi_op(s, p.type, QEL_OP_SUM), channel.comm,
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

// Completes the requests with the async mutex held only for each test.
// Holding it through the whole wait would keep every other thread from
// starting an asynchronous all-reduce (and from completing a shorter one) for
// as long as this one takes.
int wait_async_requests(const char* fn, std::vector<MPI_Request>& requests, size_t bytes) {
  return wait_requests(fn, &state().channels[kAsync].mutex, requests.data(), static_cast<int>(requests.size()), bytes);
}

// Completes p; with deliver, also finishes the result in the caller's buffer
// (average, copy back from staging).
int finish(const char* fn, Pending& p, bool deliver) {
  if (p.event != nullptr) return device_event_wait(fn, p.event);
  int rc = wait_async_requests(fn, p.requests, p.bytes());
  if (rc != QEL_SUCCESS || !deliver) return rc;
  if (p.average) divide(p.host, p.count, p.type, state().size);
  if (p.staging) rc = staged_copy(fn, kAsync, p.buf, p.host, p.bytes());
  return rc;
}

}  // namespace

int64_t chunk_elements() { return g_chunk_elements.load(); }
int64_t transfer_bytes() { return g_transfer_bytes.load(); }

int allreduce_buffer(const char* fn, Family family, void* buf, int64_t count, QEL_Type type, QEL_Op op, int divisor) {
  const size_t bytes = static_cast<size_t>(count) * type_size(type);
  return route(
      fn, family, buf, bytes,
      [&](void* host) {
        const Piece piece{host, host, bytes};
        return host_allreduce(fn, family, &piece, 1, type, op, divisor);
      },
      [&] { return nccl_allreduce(fn, family, buf, count, type, op, divisor, nullptr); }, nccl_reduces(type, op));
}

int bcast_buffer(const char* fn, Family family, void* buf, size_t bytes, int root) {
  return route(
      fn, family, buf, bytes, [&](void* host) { return host_bcast(fn, family, host, bytes, root); },
      [&] { return nccl_bcast(fn, family, buf, bytes, root); });
}

int check_bcast(const char* fn, const void* buf, size_t bytes, int root) {
  const int size = state().size;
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

const char* const kAllreduceOnFn = "qel_allreduce_on";
const char* const kPiecesFn = "qel_allreduce_pieces";
const char* const kAllreduceExFn = "qel_allreduce_ex";
const char* const kAllgatherFn = "qel_allgather";

int allreduce_on(const char* fn, Family family, void* buf, int64_t count, QEL_Type type, int average) {
  Call call(fn);
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  const int rc = check_reduce_args(fn, buf, count, type);
  if (rc != QEL_SUCCESS || count == 0) return rc;
  return allreduce_buffer(fn, family, buf, count, type, QEL_OP_SUM, average != 0 ? state().size : 0);
}

// qel_allreduce_ex, and qel_allreduce_pieces with average: the divisor is
// the number of processes.
int allreduce_ex(const char* fn, QEL_Channel channel, void* const* dsts, const void* const* srcs, const size_t* sizes,
                 int count, QEL_Type type, QEL_Op op, int divisor, bool average) {
  Call call(fn);
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  const Family family = channel_family(channel);
  if (family != kAllreduce && family != kSync)
    return fail(QEL_ERR_INVALID_ARG, fn, "channel %d is not an all-reduce channel", static_cast<int>(channel));
  if (average) divisor = state().size;
  int rc = check_reduction(fn, type, op, divisor);
  if (rc != QEL_SUCCESS) return rc;
  if (count < 0) return fail(QEL_ERR_INVALID_ARG, fn, "negative count %d", count);
  if (count > 0 && (dsts == nullptr || srcs == nullptr || sizes == nullptr))
    return fail(QEL_ERR_INVALID_ARG, fn, "null pointer array or size array with count %d", count);
  const size_t size = type_size(type);
  std::vector<Piece> pieces;
  pieces.reserve(static_cast<size_t>(count));
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (sizes[i] == 0) continue;
    if (sizes[i] % size != 0)
      return fail(QEL_ERR_INVALID_ARG, fn, "size %d (%zu bytes) is not a whole number of elements", i, sizes[i]);
    if (srcs[i] == nullptr)
      return fail(QEL_ERR_INVALID_ARG, fn, "piece %d has a null source but %zu bytes", i, sizes[i]);
    if (is_device_pointer(srcs[i]) || (dsts[i] != nullptr && is_device_pointer(dsts[i])))
      return fail(QEL_ERR_INVALID_ARG, fn, "piece %d is in device memory (pieces are host memory only)", i);
    if (sizes[i] > static_cast<size_t>(INT64_MAX / 16) - total)
      return fail(QEL_ERR_INVALID_ARG, fn, "the sizes add up to too many elements");
    total += sizes[i];
    pieces.push_back(Piece{dsts[i], srcs[i], sizes[i]});
  }
  if (pieces.empty()) return QEL_SUCCESS;
  return host_allreduce(fn, family, pieces.data(), static_cast<int>(pieces.size()), type, op, divisor);
}

}  // namespace
}  // namespace qel

int qel_allreduce(void* buf, int64_t count, QEL_Type type, int average) {
  return qel::allreduce_on(qel::kAllreduceFn, qel::kAllreduce, buf, count, type, average);
}

int qel_allreduce_on(QEL_Channel channel, void* buf, int64_t count, QEL_Type type, int average) {
  using namespace qel;
  const Family family = channel_family(channel);
  if (family != kAllreduce && family != kSync)
    return fail(QEL_ERR_INVALID_ARG, kAllreduceOnFn, "channel %d is not an all-reduce channel",
                static_cast<int>(channel));
  return allreduce_on(kAllreduceOnFn, family, buf, count, type, average);
}

int qel_allreduce_ex(QEL_Channel channel, void* const* dsts, const void* const* srcs, const size_t* sizes, int count,
                     QEL_Type type, QEL_Op op, int divisor) {
  return qel::allreduce_ex(qel::kAllreduceExFn, channel, dsts, srcs, sizes, count, type, op, divisor, false);
}

int qel_allreduce_pieces(QEL_Channel channel, void* const* dsts, const void* const* srcs, const size_t* sizes,
                         int count, QEL_Type type, int average) {
  return qel::allreduce_ex(qel::kPiecesFn, channel, dsts, srcs, sizes, count, type, QEL_OP_SUM, 0, average != 0);
}

int qel_allgather(QEL_Channel channel, const void* send, void* recv, int bytes) {
  using namespace qel;
  Call call(kAllgatherFn);
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  const Family family = channel_family(channel);
  if (family == kFamilyCount)
    return fail(QEL_ERR_INVALID_ARG, kAllgatherFn, "unknown channel %d", static_cast<int>(channel));
  if (bytes < 0) return fail(QEL_ERR_INVALID_ARG, kAllgatherFn, "negative byte count %d", bytes);
  if (bytes == 0) return QEL_SUCCESS;
  if (send == nullptr || recv == nullptr)
    return fail(QEL_ERR_INVALID_ARG, kAllgatherFn, "null buffer with %d bytes", bytes);
  Channel& c = state().channels[family];
  std::lock_guard<std::mutex> lock(c.mutex);
  MPI_Request request;
  const int rc = check_mpi(kAllgatherFn, MPI_Iallgather(send, bytes, MPI_BYTE, recv, bytes, MPI_BYTE, c.comm, &request));
  return rc != QEL_SUCCESS ? rc
                           : wait_requests(kAllgatherFn, nullptr, &request, 1,
                                           static_cast<size_t>(bytes) * static_cast<size_t>(state().size));
}

int qel_allreduce_async(void* buf, int64_t count, QEL_Type type, int average, uint64_t* handle) {
  using namespace qel;
  Call call(kAsyncFn);
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  if (handle == nullptr) return fail(QEL_ERR_INVALID_ARG, kAsyncFn, "null handle pointer");
  int rc = check_reduce_args(kAsyncFn, buf, count, type);
  if (rc != QEL_SUCCESS) return rc;
  Pending p;
  p.buf = buf;
  p.count = count;
  p.type = type;
  p.average = average != 0;
  if (count > 0) rc = start(kAsyncFn, p);
  if (rc != QEL_SUCCESS) return rc;
  HandleTable& table = handles();
  std::lock_guard<std::mutex> lock(table.mutex);
  *handle = table.next++;
  table.pending.emplace(*handle, std::move(p));
  return QEL_SUCCESS;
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
  const int rc = check_bcast(kBcastFn, buf, static_cast<size_t>(bytes), root);
  if (rc != QEL_SUCCESS || bytes == 0) return rc;
  return bcast_buffer(kBcastFn, kBcast, buf, static_cast<size_t>(bytes), root);
}

int qel_bcast_ex(QEL_Channel channel, void* buf, size_t bytes, int root) {
  using namespace qel;
  const char* const fn = "qel_bcast_ex";
  Call call(fn);
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  const Family family = channel_family(channel);
  if (family == kFamilyCount) return fail(QEL_ERR_INVALID_ARG, fn, "unknown channel %d", static_cast<int>(channel));
  const int rc = check_bcast(fn, buf, bytes, root);
  if (rc != QEL_SUCCESS || bytes == 0) return rc;
  return bcast_buffer(fn, family, buf, bytes, root);
}

int64_t qel_internal_set_chunk_elements(int64_t n) {
  if (n <= 0 || n > QEL_DEFAULT_CHUNK_ELEMENTS) n = QEL_DEFAULT_CHUNK_ELEMENTS;
  return qel::g_chunk_elements.exchange(n);
}

int64_t qel_internal_set_transfer_bytes(int64_t n) {
  if (n <= 0 || n > QEL_DEFAULT_TRANSFER_BYTES) n = QEL_DEFAULT_TRANSFER_BYTES;
  return qel::g_transfer_bytes.exchange(n);
}
