// qel_malloc, qel_free and the copies.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "qel_device.h"
#include "qel_state.h"

namespace qel {
namespace {

const char* const kMallocFn = "qel_malloc";
const char* const kFreeFn = "qel_free";

// Host buffers are aligned like cudaMalloc's, which covers any vector unit.
constexpr size_t kHostAlignment = 256;

// What qel_malloc handed out, so that qel_free releases each pointer the way
// it was allocated (and refuses pointers it never gave out).
struct Allocations {
  std::mutex mutex;
  std::unordered_map<void*, bool> on_device;
};

Allocations& allocations() {
  static Allocations* const a = new Allocations();  // outlives exit handlers
  return *a;
}

// Copies count pieces between the packed buffer and the separate pieces:
// gather packs them (pieces -> packed), scatter unpacks them.  Everything is
// checked before the first byte moves.
int copy_pieces(const char* fn, bool gather, char* packed, void* const* pieces, const size_t* sizes, int count) {
  if (count < 0) return fail(QEL_ERR_INVALID_ARG, fn, "negative count %d", count);
  if (count > 0 && (pieces == nullptr || sizes == nullptr))
    return fail(QEL_ERR_INVALID_ARG, fn, "null pointer array or size array with count %d", count);
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (sizes[i] > 0 && pieces[i] == nullptr)
      return fail(QEL_ERR_INVALID_ARG, fn, "pointer %d is null but its size is %zu", i, sizes[i]);
    if (sizes[i] > SIZE_MAX - total) return fail(QEL_ERR_INVALID_ARG, fn, "the sizes add up past SIZE_MAX");
    total += sizes[i];
  }
  if (total > 0 && packed == nullptr) return fail(QEL_ERR_INVALID_ARG, fn, "null buffer for %zu bytes", total);
  size_t offset = 0;
  for (int i = 0; i < count; ++i) {
    char* at = packed + offset;
    const int rc = gather ? copy(fn, at, pieces[i], sizes[i]) : copy(fn, pieces[i], at, sizes[i]);
    if (rc != QEL_SUCCESS) return rc;
    offset += sizes[i];
  }
  return QEL_SUCCESS;
}

int copy_one(const char* fn, void* dst, const void* src, size_t bytes) {
  qel::Call call(fn);
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  if (bytes > 0 && (dst == nullptr || src == nullptr))
    return fail(QEL_ERR_INVALID_ARG, fn, "null pointer with %zu bytes", bytes);
  return copy(fn, dst, src, bytes);
}

}  // namespace
}  // namespace qel

size_t qel_malloc(void** ptr, size_t granularity, size_t bytes) {
  using namespace qel;
  if (ptr != nullptr) *ptr = nullptr;
  Call call(kMallocFn);
  if (!call.ok()) return 0;
  if (ptr == nullptr) return fail(0, kMallocFn, "null pointer");
  const size_t unit = granularity == 0 ? 1 : granularity;
  // A request of 0 bytes still gets one granule, so that success is never 0.
  const size_t units = bytes == 0 ? 1 : bytes / unit + (bytes % unit != 0);
  if (units > SIZE_MAX / unit)
    return fail(0, kMallocFn, "%zu bytes rounded up to a multiple of %zu overflow", bytes, unit);
  const size_t size = units * unit;
  const bool on_device = device_usable();
  void* p = nullptr;
  if (on_device) {
    if (device_malloc(kMallocFn, &p, size) != QEL_SUCCESS) return 0;
  } else {
    const int e = posix_memalign(&p, kHostAlignment, size);
    if (e != 0) return fail(0, kMallocFn, "cannot allocate %zu bytes of host memory: %s", size, std::strerror(e));
  }
  Allocations& a = allocations();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.on_device.emplace(p, on_device);
  *ptr = p;
  return size;
}

// Works also after qel_finalize: the memory stays the caller's until freed.
int qel_free(void* ptr) {
  using namespace qel;
  if (ptr == nullptr) return QEL_SUCCESS;
  bool found = false;
  bool on_device = false;
  {
    Allocations& a = allocations();
    std::lock_guard<std::mutex> lock(a.mutex);
    auto it = a.on_device.find(ptr);
    if (it != a.on_device.end()) {
      found = true;
      on_device = it->second;
      a.on_device.erase(it);
    }
  }
  if (found) {
    if (on_device) return device_free(kFreeFn, ptr);
    std::free(ptr);
    return QEL_SUCCESS;
  }
  Call call(kFreeFn);
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  return fail(QEL_ERR_INVALID_ARG, kFreeFn, "%p did not come from qel_malloc, or was freed already", ptr);
}

int qel_memcpy_gather(void* dst, void* const* srcs, const size_t* sizes, int count) {
  qel::Call call("qel_memcpy_gather");
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  return qel::copy_pieces("qel_memcpy_gather", true, static_cast<char*>(dst), srcs, sizes, count);
}

int qel_memcpy_scatter(void* const* dsts, const size_t* sizes, int count, const void* src) {
  qel::Call call("qel_memcpy_scatter");
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  // src is only read: scatter copies out of the packed buffer.
  return qel::copy_pieces("qel_memcpy_scatter", false, static_cast<char*>(const_cast<void*>(src)), dsts, sizes, count);
}

int qel_memcpy_device_to_host(void* dst, const void* src, size_t bytes) {
  return qel::copy_one("qel_memcpy_device_to_host", dst, src, bytes);
}

int qel_memcpy_host_to_device(void* dst, const void* src, size_t bytes) {
  return qel::copy_one("qel_memcpy_host_to_device", dst, src, bytes);
}

int qel_memsync(void) {
  qel::Call call("qel_memsync");
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  return qel::copy_sync("qel_memsync");
}
