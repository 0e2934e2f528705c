// Process-wide state of the op library: the one context object, the async
// slots, log and failure conventions.
#ifndef QEL_OPS_QEL_CONTEXT_H_
#define QEL_OPS_QEL_CONTEXT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "controller.h"
#include "fused_buffer.h"
#include "qel.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/types.h"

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
// Its own mutex guards it: a start, a Wait, the controller's start of the
// reduction and the exit-time teardown take it, never for longer than a
// reduction whose start has run on every process.
struct QEL_Tensorflow_Async_Event {
  std::mutex mutex;
  uint64_t request = 0;
  std::vector<void*> tensor_ptrs;
  // The started tensors themselves, which keep their memory alive until the
  // Wait has written into it.
  std::vector<Tensor> tensors;
  std::vector<size_t> tensor_sizes;
  int64_t num_tensors = 0;
  // The slot's fused buffer (fused_buffer.h), laid out at the first start;
  // buffer and buffer_size are its data and the bytes reduced.
  std::unique_ptr<FusedBuffer> fused;
  void* buffer = nullptr;
  size_t buffer_size = 0;
  // Handed to the controller and not yet completed by the Wait.
  bool in_flight = false;
  // Set by the controller: the reduction has started (request is valid), or
  // the processes disagreed (failure holds why); contributors: processes
  // that did not join (an average divides by them).
  std::atomic<int> state{0};  // kSlotHandedOver, kSlotStarted, kSlotFailed
  std::string failure;
  Abort failure_why = Abort::kMismatch;
  int contributors = 0;
  int start_status = 0;
  QEL_Type type = QEL_FLOAT;
  // A Wait that came while the start was still handed over (a process was
  // late): called once, with OK when the start has run or failed, or with
  // the error of a cancelled step (parked_cancel: the step's cancellation
  // manager and token).
  std::function<void(const absl::Status&)> parked;
  CancellationManager* parked_cancel = nullptr;
  CancellationToken parked_token = 0;
};
enum { kSlotHandedOver = 0, kSlotStarted = 1, kSlotFailed = 2 };

// Takes the Wait parked on a slot, if any (the caller holds slot.mutex):
// the returned function, called without the mutex, completes it from the
// slot's state.
std::function<void()> take_parked_wait(QEL_Tensorflow_Async_Event& slot);

struct ProcessSetRegistry;

class QEL_Tensorflow_Context {
 public:
  QEL_Tensorflow_Context();
  ~QEL_Tensorflow_Context();
  QEL_Tensorflow_Context(const QEL_Tensorflow_Context&) = delete;
  QEL_Tensorflow_Context& operator=(const QEL_Tensorflow_Context&) = delete;

  // This process's place in the job, read once from the collective library
  // at start-up (start_library); everything else asks here.
  int32_t rank = 0;
  int32_t size = 0;
  int32_t local_rank = 0;
  int32_t local_size = 0;
  // The job's communicator in the collective library, from the same start.
  qel_comm_t world = nullptr;
  std::atomic<bool> dbg{false};
  std::mutex _mutex;
  // A deque: appending keeps the slots where they are, so the controller
  // may start a slot's reduction while another Wait kernel is built.
  std::deque<QEL_Tensorflow_Async_Event> _allreduce_async_queue;
  // Guards the queue itself (appends, finding a slot by index), never a
  // slot's work: each slot has its own mutex.
  std::mutex _async_mutex;
  // The controller's background thread (controller.h).
  std::unique_ptr<std::thread> _allreduce_thread;
  std::atomic<bool> qel_initialized{false};

  // The background thread has returned (or never started).
  std::atomic<bool> _background_done{true};
  // Check mode's duplicate of the job's communicator (an MPI_Comm*), or null.
  void* _reference_comm = nullptr;
  // Adasum's duplicate of the job's communicator (an MPI_Comm*), or null.
  void* _adasum_comm = nullptr;
  // The exit status recorded by the first failure, -1 for none; whether a
  // process leaving has been reported.
  std::atomic<int> _failing_status{-1};
  std::atomic<bool> _peer_left_reported{false};
  // The device to bind at the first GPU collective (plan_device), and the
  // binding itself (bind_device); never freed: kernels may bind while the
  // process exits.
  std::atomic<int> _planned_device{-1};
  struct Binding;
  Binding* _binding;
  // The process sets (process_sets.h); never freed, as the binding.
  ProcessSetRegistry* _process_sets;
  // The exit-time hooks are registered once.
  std::once_flag _atexit_once;
  std::once_flag _mpi_finalize_once;
  // Timeline rows handed to AllReduceN kernels.
  std::atomic<size_t> _timeline_rows{0};
};

extern QEL_Tensorflow_Context _QEL_Tensorflow_context;

// Exit-time teardown, registered with atexit by Init; also run by the
// package's atexit handler and when the application finalises MPI (see
// qel_context.cc).  After a failure it ends the process with the recorded
// status.
void context_finalize();
// The package's atexit handler (qel_tf_shutdown): the teardown, or after a
// failure only the stop of the library's threads.
void package_shutdown();
// Init, once MPI is up: the teardown runs inside MPI_Finalize if the
// application finalises MPI itself before the exit-time code.
void finalize_before_mpi();

// Starts the collective library on the job's communicator (comm_handle:
// its Fortran handle, -1 for MPI_COMM_WORLD) and the controller (whose
// thread works on local_gpuid, -1 for none yet), and arranges the teardown;
// place receives rank, size, local rank and local size.  label starts
// every error's text.
absl::Status start_library(const std::string& mode, int64_t comm_handle, int local_gpuid, const std::string& label,
                           int32_t place[4]);

// The device to bind at the first collective when the library was started
// with its device left for later (qel_tf_init): a CUDA device, or -1 for
// none.  The package sets it from TensorFlow's device configuration.
void plan_device(int device);
// Binds the library's device, once: every GPU collective kernel calls it
// when it is built, before any device work (collective across the
// processes, see qel_device_bind: every process builds the same GPU
// collectives).  The binding goes through the controller as a collective
// of its own (Kind::kBind), so a process that does not come is named in
// the stall reports and one that leaves fails the others.  Host
// collectives need no device and do not wait for it, so that the
// controller still sees, and reports, a process that is late for them.
// Nothing to do when the device was bound at start-up; later calls return
// the first result.  at: the kernel that binds ("AllReduceN name=x"), for
// reports.
absl::Status bind_device(const std::string& at);
// A joined process takes part in the others' binding (from run_joined).
void bind_joined();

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

// How the op library ends the process after a failure, the one way:
//   1. job_failure prints the failure line "<kind> <host>:<file>:<line>
//      <function> <text>" on standard output, records `status` as the
//      process's exit status, fails every collective waiting in the
//      controller (and every later one) with the text, arms the backstop,
//      and returns the error for the caller's op, which fails with it;
//   2. Python unwinds as for any error: an uncaught one ends the
//      interpreter normally (atexit handlers run, files are flushed), and
//      at exit the teardown ends the process with the recorded status at
//      once, without waiting for other processes (which may sit in a
//      collective that this one will never join) and without finalising
//      MPI; the launcher then ends the whole job;
//   3. the backstop: a process that has not ended kBackstopSeconds after
//      the failure (the error was caught, a thread hangs) is ended then
//      with the recorded status.
// No thread of the library calls exit(): static destructors never race
// TensorFlow's threads.
constexpr double kBackstopSeconds = 5.0;
absl::Status job_failure(const char* kind, const char* file, int line, const char* function,
                         const std::string& text, int status = 1);

// Records status as the exit status (the first one stays) and arms the
// backstop, for failures whose line was printed already (check mode's
// report) or that Python reports (an uncaught exception).
void record_failure(int status);
// The recorded exit status, or -1.
int failure_status();

// The process `rank` has left the job while `operation` (e.g. "AllReduce
// name=loss_sum") waited for it, or before it started: prints "QEL
// Tensorflow failure <host>:<file>:<line> <operation> process <rank> has
// left the job; <operation> cannot complete without it" and fails the job
// as job_failure does (status 1).  The error is Internal: TensorFlow turns
// Unavailable and Aborted errors of ops inside functions into Internal ones,
// so one code reads the same in eager and graph mode.
absl::Status peer_left_failure(int rank, const std::string& operation);

// The op status for a collective library result r of `call` (such as
// "qel_init(mode=\"nccl\")"): OK for QEL_SUCCESS; otherwise an error that
// names the call, qel_status_string(r) and the library's failure line.  A
// QEL_ERR_PEER_LEFT result is peer_left_failure, naming `operation`.
absl::Status qel_result(int r, const std::string& call, const std::string& operation);

// Basename of a source path, for failure lines.
const char* source_name(const char* path);

}  // namespace qel_tensorflow_context
}  // namespace tensorflow

#define QEL_LOG(severity) LOG(severity) << ::tensorflow::qel_tensorflow_context::log_prefix()

// "QEL Tensorflow failure host:file:line function text", the job failed
// (job_failure); the op's error.
#define QEL_FAILURE(function, text)                                                          \
  ::tensorflow::qel_tensorflow_context::job_failure(                                         \
      "QEL Tensorflow failure",                                                              \
      ::tensorflow::qel_tensorflow_context::source_name(__FILE__), __LINE__, function, text, 1)

#endif  // QEL_OPS_QEL_CONTEXT_H_
