// Process-wide state of the op library: the one context object, the async
// slots, the AllReduceN kernel base class, log and failure conventions.
#ifndef QEL_OPS_QEL_CONTEXT_H_
#define QEL_OPS_QEL_CONTEXT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qel.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/types.h"

namespace stream_executor {
class Event;
}  // namespace stream_executor

// TensorFlow's logging header comes last: it decides which LOG macro is in
// force for everything below.
#include "tensorflow/core/platform/logging.h"

// Host name for failure lines.
std::string get_hostname();
// Kernel thread id of the calling thread.
int gettid();
// Local wall-clock time as HH:MM:SS.mmm.
std::string get_timestamp();
// Monotonic time in seconds.
double get_cur_time();

namespace tensorflow {
namespace qel_tensorflow_context {

// One slot of a split all-reduce (AllReduceAsync starts it, Wait completes it).
struct QEL_Tensorflow_Async_Event {
  uint64_t request = 0;
  std::vector<void*> tensor_ptrs;
  // The started tensors themselves, which keep their memory alive until the
  // Wait has written into it.
  std::vector<Tensor> tensors;
  std::vector<size_t> tensor_sizes;
  int64_t num_tensors = 0;
  void* buffer = nullptr;
  size_t buffer_size = 0;
  bool in_flight = false;
};

// Base of the AllReduceN kernels, as the background thread sees them.
class QEL_Tensorflow_AllReduceOpKernelBase : public AsyncOpKernel {
 public:
  explicit QEL_Tensorflow_AllReduceOpKernelBase(OpKernelConstruction* c) : AsyncOpKernel(c) {}
  ~QEL_Tensorflow_AllReduceOpKernelBase() override = default;

  // Copy the reduced data into the invocation's outputs.
  virtual void write_output_tensor(OpKernelContext* /*context*/) {}
  // Perform the fused reduction for the invocation.
  virtual void all_reduce(OpKernelContext* /*context*/, stream_executor::Event* /*event*/) {}

  // The pending invocation.  _pending_context is published last (release)
  // and read first (acquire): whoever sees it non-null also sees _done and
  // _ready_event of the same invocation.
  std::atomic<OpKernelContext*> _pending_context{nullptr};
  stream_executor::Event* _ready_event = nullptr;
  DoneCallback _done;
};

class QEL_Tensorflow_Context {
 public:
  QEL_Tensorflow_Context();
  ~QEL_Tensorflow_Context();
  QEL_Tensorflow_Context(const QEL_Tensorflow_Context&) = delete;
  QEL_Tensorflow_Context& operator=(const QEL_Tensorflow_Context&) = delete;

  int32_t rank = 0;
  int32_t size = 0;
  std::atomic<bool> dbg{false};
  std::mutex _mutex;
  std::vector<QEL_Tensorflow_Async_Event> _allreduce_async_queue;
  // Guards _allreduce_async_queue: a Wait kernel's append may move the
  // slots, so it must not overlap a compute of AllReduceAsync or Wait.
  std::mutex _async_mutex;
  // The AllReduceN background thread (the registry itself is the
  // scheduler's, scheduler.h).
  std::unique_ptr<std::thread> _allreduce_thread;
  std::atomic<bool> qel_initialized{false};
};

extern QEL_Tensorflow_Context _QEL_Tensorflow_context;

// Exit-time teardown, registered with atexit by Init.
void context_finalize();

template <typename T>
QEL_Type get_QEL_type();
template <>
inline QEL_Type get_QEL_type<float>() {
  return QEL_FLOAT;
}
template <>
inline QEL_Type get_QEL_type<Eigen::half>() {
  return QEL_HALF;
}

// "[MPI:" + rank left-aligned in 4 columns + "] ", the start of every line.
std::string log_prefix();

// Print a failure line on standard output and end the process with status.
// The exit-time teardown then skips every step that could block on other
// processes (joining a thread stuck in a collective, waiting for requests,
// finalising MPI), so that the launcher sees the status at once and ends the
// whole job.
[[noreturn]] void failure_exit(const char* kind, const char* file, int line, const char* function,
                               const std::string& text, int status);
// End the process with status after the caller has reported why; same
// teardown as failure_exit.
[[noreturn]] void fatal_exit(int status);

// Basename of a source path, for failure lines.
const char* source_name(const char* path);

}  // namespace qel_tensorflow_context
}  // namespace tensorflow

#define QEL_LOG(severity) LOG(severity) << ::tensorflow::qel_tensorflow_context::log_prefix()

// "QEL Tensorflow failure host:file:line function text", then exit(1).
#define QEL_FAILURE(function, text)                                                          \
  ::tensorflow::qel_tensorflow_context::failure_exit(                                        \
      "QEL Tensorflow failure",                                                              \
      ::tensorflow::qel_tensorflow_context::source_name(__FILE__), __LINE__, function, text, 1)

#endif  // QEL_OPS_QEL_CONTEXT_H_
