// The CUDA and NCCL side of libqel (device.cc).  In a build without CUDA
// support no device is ever usable, every pointer is host memory and copies
// are plain memcpy.
//
// Device state is created in qel_init and destroyed in qel_finalize under the
// exclusive State::life lock, and only read by calls holding it shared.
#ifndef QEL_COLLECTIVE_QEL_DEVICE_H_
#define QEL_COLLECTIVE_QEL_DEVICE_H_

#include <cstddef>
#include <cstdint>

#include "qel_state.h"

namespace qel {

// Opaque completion marker of a started device all-reduce.
using DeviceEvent = void*;

// Looks for a usable CUDA device (all processes agree; see device.cc); if
// there is one, creates the library's stream on the current device and,
// unless mode is kMpi or a process lacks a device or NCCL, the NCCL
// communicator and its worker thread (rank 0 makes the id, sent on comm).
int device_init(const char* fn, Mode mode, MPI_Comm comm, int rank, int size);
int device_teardown(const char* fn);

bool device_usable();  // a CUDA device is in use
bool nccl_active();    // device buffers go through NCCL

// qel_device_caller_orders; the agreement rounds made so far.
void device_caller_orders(bool on);
long device_rounds();
bool is_device_pointer(const void* p);

int device_malloc(const char* fn, void** p, size_t bytes);
int device_free(const char* fn, void* p);

// Copies bytes; when either side is device memory the copy is issued on the
// library's copy stream and completes at copy_sync, otherwise it is done now.
int copy(const char* fn, void* dst, const void* src, size_t bytes);
int copy_sync(const char* fn);

// Copies bytes on the library's stream and waits for it (staging of device
// buffers through host memory in "mpi" mode).
int staged_copy(const char* fn, Family family, void* dst, const void* src, size_t bytes);

// Whether NCCL does this reduction itself (no 16-bit integers; complex
// sums only); the others go through host memory.
bool nccl_reduces(QEL_Type type, QEL_Op op);

// In-place NCCL all-reduce (checked arguments, see check_reduction; a
// divisor other than the number of processes, and any divisor of halves
// and bfloat16, divides the sum once through host memory), issued by the
// worker in the order agreed for the family.  With done == nullptr it waits
// for completion; otherwise *done receives an event to pass to
// device_event_wait.
int nccl_allreduce(const char* fn, Family family, void* buf, int64_t count, QEL_Type type, QEL_Op op, int divisor,
                   DeviceEvent* done);
int device_event_wait(const char* fn, DeviceEvent event);

// The other NCCL collectives, issued like nccl_allreduce, each waiting for
// its completion; arguments as in qel.h, checked, sizes per rank.
int nccl_bcast(const char* fn, Family family, void* buf, size_t bytes, int root);
int nccl_allgatherv(const char* fn, Family family, const void* send, void* recv, const size_t* recv_bytes);
int nccl_alltoallv(const char* fn, Family family, const void* send, const size_t* send_bytes, void* recv,
                   const size_t* recv_bytes);
int nccl_reducescatter(const char* fn, Family family, const void* send, void* recv, const int64_t* counts,
                       QEL_Type type, QEL_Op op, int divisor);

// Stream order between the library's device stream and a caller's CUDA
// stream (stream == nullptr: the library's own).  record: an event after the
// work queued on stream so far; wait: the work queued on stream from now on
// waits for event on the device (the host does not wait); null events are
// complete.
int device_event_record(const char* fn, void* stream, DeviceEvent* event);
int device_stream_wait(const char* fn, void* stream, DeviceEvent event);
int device_event_release(const char* fn, DeviceEvent event);

// check_stream: a caller's stream needs a device in use.  order: work
// queued on waiter from now on waits for the work queued on waited so far
// (nullptr: the library stream); nothing without a device.
int check_stream(const char* fn, void* stream);
int order(const char* fn, void* waited, void* waiter);

// Around a synchronous collective on dst (the caller holds a Call):
// stream_prepare copies src to dst (dst == src: nothing) once src is written
// on stream, and tells whether dst is device memory; stream_conclude makes
// the work queued on stream afterwards wait for the result.
int stream_prepare(const char* fn, void* stream, void* dst, const void* src, size_t bytes, bool* device);
int stream_conclude(const char* fn, void* stream, bool device, int rc);

// Device binding, before and after qel_init.  device_count: 0 without a CUDA
// runtime, a driver or a device; an error only for any other failure.
// device_select sets *error to the runtime's text on failure.
int device_count(const char* fn, int* count);
int device_select(const char* fn, int device, const char** error);
int device_current(const char* fn, int* device);

}  // namespace qel

#endif  // QEL_COLLECTIVE_QEL_DEVICE_H_
