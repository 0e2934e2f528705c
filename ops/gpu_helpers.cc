// Keep host code in step with the GPU stream of an operation: a "ready"
// event recorded on the stream, a polling wait for it, a blocking drain, and
// the raw stream for the collective library's stream-ordered calls.
#if QEL_HAVE_CUDA

#include <errno.h>
#include <time.h>

#include <memory>

#include "qel_gpu.h"
#include "tensorflow/core/framework/device_base.h"
#include "xla/stream_executor/event.h"
#include "xla/stream_executor/stream.h"
#include "xla/stream_executor/stream_executor.h"

namespace tensorflow {
namespace qel_tensorflow_context {

namespace {

// The stream of the op's device context (the device's default context when
// the op has none of its own); null for an op without one.
stream_executor::Stream* op_stream(OpKernelContext* c) {
  DeviceContext* dc = c->op_device_context();
  return dc == nullptr ? nullptr : dc->stream();
}

}  // namespace

stream_executor::Event* get_ready_event(OpKernelContext* c) {
  stream_executor::Stream* stream = op_stream(c);
  if (stream == nullptr) return nullptr;  // nothing queued that the op could wait for
  // Events come from the stream's executor.
  auto event = stream->parent()->CreateEvent();
  if (event.ok() && stream->RecordEvent(event->get()).ok()) return event->release();
  // Without a recorded event a later poll could not tell when the inputs are
  // written: wait for them here instead, so that they are ready by the time
  // the caller reads them.  The caller then gets no event, which reads as
  // ready at once.
  stream->BlockHostUntilDone().IgnoreError();
  return nullptr;
}

size_t wait_for_ready_event(stream_executor::Event* event) {
  size_t pauses = 0;
  if (event == nullptr) return pauses;
  // Any status but pending ends the wait, an error included.
  while (event->PollForStatus() == stream_executor::Event::Status::kPending) {
    struct timespec pause = {0, 1000};
    // An interrupted pause is resumed for the time it has left.
    while (nanosleep(&pause, &pause) == -1 && errno == EINTR) {
    }
    ++pauses;
  }
  return pauses;
}

cudaError_t sync_on_stream(OpKernelContext* c) {
  stream_executor::Stream* stream = op_stream(c);
  if (stream == nullptr) return cudaSuccess;  // no stream, nothing to drain
  // Through the stream executor, which runs on TensorFlow's own CUDA runtime.
  return stream->BlockHostUntilDone().ok() ? cudaSuccess : cudaErrorUnknown;
}

void* op_cuda_stream(OpKernelContext* c) {
  stream_executor::Stream* stream = op_stream(c);
  // The platform handle is the cudaStream_t itself.
  return stream == nullptr ? nullptr : stream->platform_specific_handle().stream;
}

}  // namespace qel_tensorflow_context
}  // namespace tensorflow

#endif  // QEL_HAVE_CUDA
