// Device binding and stream order (qel_stream.h).
#include <cstring>

#include "qel_device.h"
#include "qel_state.h"

#pragma GCC visibility push(default)
#include "qel_stream.h"
#pragma GCC visibility pop

namespace qel {

// A null stream always passes; a given stream is refused only when qel_init found no usable CUDA
// device.
int check_stream(const char* fn, void* stream) {
  if (stream == nullptr || device_usable()) return QEL_SUCCESS;
  return fail(QEL_ERR_CUDA, fn, "a CUDA stream was given, but qel_init found no usable CUDA device");
}

// Records an event on `waited` and makes `waiter` wait for it, on the device only, so the host
// does not block; with no usable device there is nothing to order and it succeeds.
int order(const char* fn, void* waited, void* waiter) {
  if (!device_usable()) return QEL_SUCCESS;
  DeviceEvent event = nullptr;
  int rc = device_event_record(fn, waited, &event);
  if (rc == QEL_SUCCESS) rc = device_stream_wait(fn, waiter, event);
  // Runs even when the record or the wait failed, so the event is released on every path; the
  // first failure is the one returned.
  const int release_rc = device_event_release(fn, event);
  return rc != QEL_SUCCESS ? rc : release_rc;
}

// On device buffers the library's stream first waits for the caller's stream, so the copy reads
// what the caller wrote; an in-place call (dst == src) skips the copy, and zero bytes accept null
// buffers.
int stream_prepare(const char* fn, void* stream, void* dst, const void* src, size_t bytes, bool* device) {
  int rc = check_stream(fn, stream);
  if (rc != QEL_SUCCESS) return rc;
  if (bytes > 0 && (dst == nullptr || src == nullptr)) return fail(QEL_ERR_INVALID_ARG, fn, "null buffer with %zu bytes", bytes);
  *device = is_device_pointer(dst) || is_device_pointer(src);
  if (*device && stream != nullptr) rc = order(fn, stream, nullptr);
  if (rc == QEL_SUCCESS && dst != src) rc = copy(fn, dst, src, bytes);
  return rc;
}

// Passes an earlier failure through unchanged; only device work on a given stream makes that
// stream wait for the library's.
int stream_conclude(const char* fn, void* stream, bool device, int rc) {
  if (rc != QEL_SUCCESS || !device || stream == nullptr) return rc;
  return order(fn, nullptr, stream);
}

namespace {

int ordered(const char* fn, void* waited, void* waiter, void* stream) {
  Call call(fn);
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  const int rc = check_stream(fn, stream);
  return rc != QEL_SUCCESS ? rc : order(fn, waited, waiter);
}

}  // namespace
}  // namespace qel

int qel_device_count(int* count) {
  if (count == nullptr) return qel::fail(QEL_ERR_INVALID_ARG, "qel_device_count", "null pointer");
  return qel::device_count("qel_device_count", count);
}

int qel_device_set(int device, const char** error) {
  const char* text = nullptr;
  const int rc = qel::device_select("qel_device_set", device, &text);
  if (error != nullptr) *error = text;
  return rc;
}

int qel_device_get(int* device) {
  if (device == nullptr) return qel::fail(QEL_ERR_INVALID_ARG, "qel_device_get", "null pointer");
  return qel::device_current("qel_device_get", device);
}

// Any nonzero value turns the mode on.
int qel_device_caller_orders(int on) {
  qel::device_caller_orders(on != 0);
  return QEL_SUCCESS;
}

long qel_internal_device_rounds(void) { return qel::device_rounds(); }

// The event is nulled before any check, so on failure, or without a device (success), the caller
// holds null rather than a stale event.
int qel_event_record(void* stream, qel_event_t* event) {
  using namespace qel;
  const char* const fn = "qel_event_record";
  if (event == nullptr) return fail(QEL_ERR_INVALID_ARG, fn, "null event pointer");
  *event = nullptr;
  Call call(fn);
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  const int rc = check_stream(fn, stream);
  if (rc != QEL_SUCCESS || !device_usable()) return rc;
  return device_event_record(fn, stream, event);
}

int qel_event_wait(void* stream, qel_event_t event) {
  using namespace qel;
  const char* const fn = "qel_event_wait";
  Call call(fn);
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  const int rc = check_stream(fn, stream);
  return rc != QEL_SUCCESS || !device_usable() ? rc : device_stream_wait(fn, stream, event);
}

int qel_event_release(qel_event_t event) { return qel::device_event_release("qel_event_release", event); }

// The library's stream waits for `stream`.
int qel_after_stream(void* stream) { return qel::ordered("qel_after_stream", stream, nullptr, stream); }

// The reverse order: `stream` waits for the library's stream.
int qel_stream_after_library(void* stream) {
  return qel::ordered("qel_stream_after_library", nullptr, stream, stream);
}
