/*
 * qel device binding and stream order: the part of libqel that callers
 * running on CUDA streams (TensorFlow's GPU kernels) use besides qel.h.
 *
 * The library does all its device work (copies, NCCL collectives) on one
 * CUDA stream of its own, the "library stream", in the order the calls are
 * made.  A caller that produces or consumes device buffers on its own stream
 * orders the two streams with events instead of waiting on the host:
 *
 *   qel_after_stream(s)          library work from now on waits for the work
 *                                queued on s so far (inputs are written);
 *   qel_stream_after_library(s)  work queued on s from now on waits for the
 *                                library work so far (outputs are written);
 *   qel_event_record/_wait       the same in two steps, for an event recorded
 *                                on one thread and waited for on another.
 *
 * A stream argument is a cudaStream_t; NULL names the library stream.
 * Without a device in use (no CUDA, no GPU, or a CPU-only build) the calls
 * on NULL do nothing and succeed, and a non-NULL stream is an error
 * (QEL_ERR_CUDA): device buffers cannot be handed to a library that found no
 * device.
 */
#ifndef QEL_COLLECTIVE_QEL_STREAM_H_
#define QEL_COLLECTIVE_QEL_STREAM_H_

#include "qel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* qel_event_t;

/* Binding, also before qel_init.  qel_device_count gives 0 (QEL_SUCCESS)
 * when there is no CUDA runtime, driver or device, QEL_ERR_CUDA only when the
 * runtime fails otherwise.  qel_device_set makes device current for the
 * calling thread (qel_init uses the current device); on failure *error (if
 * error is not NULL) points to the runtime's text. */
int qel_device_count(int* count);
int qel_device_set(int device, const char** error);
int qel_device_get(int* device);

/* NCCL needs the device collectives of all channels in one order on every
 * process.  By default the library agrees on that order with the other
 * processes before each call (rounds over MPI while a call is queued), so
 * that calls that threads make in any order pair up.  A caller that makes
 * its device collectives one at a time in an order that every process
 * shares (its own agreement) says so with qel_device_caller_orders(1): the
 * calls are then issued as they come, without rounds.  Every process makes
 * the same choice before its next device collective (right after qel_init,
 * say); 0 restores the default.  Also before qel_init. */
int qel_device_caller_orders(int on);

/* Binding after qel_init, for a process whose device is settled only later
 * (a framework that picks its GPU after start-up).  qel_device_defer, called
 * before qel_init, makes qel_init leave the device paths unset: every
 * buffer is host memory until qel_device_bind.  qel_device_bind is
 * collective (on a communicator of its own, so other calls may run on the
 * other processes meanwhile): every process calls it once, before its first
 * call on device memory, with the CUDA device it uses, or -1 for none (host
 * paths only; then every process must give -1, and mode "nccl" is refused).
 * It sets up the device paths as qel_init would on that device.  A failure
 * anywhere fails it everywhere; later calls return the first result.  Its
 * wait for the others polls like a host collective's: QEL_LEAVE_GRACE_MS
 * after it learns that a process has left it gives up with
 * QEL_ERR_PEER_LEFT, and no device is bound (-1).
 * Without qel_device_defer it does nothing.  qel_device_bound gives the
 * bound device, -1 for none, -2 while the binding is pending. */
int qel_device_defer(void);
int qel_device_bind(int device);
int qel_device_bound(int* device);

int qel_event_record(void* stream, qel_event_t* event);
int qel_event_wait(void* stream, qel_event_t event);
int qel_event_release(qel_event_t event);

int qel_after_stream(void* stream);
int qel_stream_after_library(void* stream);

/* Device buffers on a communicator (qel.h, stream not NULL) go through
 * NCCL where it has the type and operation (not 16-bit integers; of complex
 * numbers only sums), otherwise through host memory like mode "mpi"; an
 * average over other than the communicator's size, and any average of
 * halves and bfloat16, divides the NCCL sum once through host memory.
 * NCCL's own rules decide the minimum and maximum of NaN and of zeros of
 * both signs on a device.  The host waits for the library stream only,
 * never for the caller's stream. */

#ifdef __cplusplus
}
#endif

#endif /* QEL_COLLECTIVE_QEL_STREAM_H_ */
