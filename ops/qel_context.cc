#include "qel_context.h"

#include "collective_op.h"
#include "process_sets.h"
#include "qel_stream.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <mpi.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <thread>

std::string get_hostname() {
  char name[128];
  if (gethostname(name, sizeof(name)) != 0) name[0] = '\0';
  name[sizeof(name) - 1] = '\0';
  return std::string(name);
}

int gettid() { return static_cast<int>(syscall(SYS_gettid)); }

std::string get_timestamp() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm local;
  time_t seconds = tv.tv_sec;
  localtime_r(&seconds, &local);
  char buf[32];
  size_t n = strftime(buf, 18, "%H:%M:%S", &local);
  snprintf(buf + n, sizeof(buf) - n, ".%03d", static_cast<int>(tv.tv_usec / 1000));
  return std::string(buf);
}

double get_cur_time() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

namespace tensorflow {
namespace qel_tensorflow_context {

// The binding of this process's device: pending until it has run, or has
// failed in a way that ends the job.  `waiting`: a thread has handed it to
// the controller and waits for it (the others wait for that one).
struct QEL_Tensorflow_Context::Binding {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool waiting = false;
  absl::Status result;
};

// Rank and size are the library's, set by Init; until then the process
// knows neither.
QEL_Tensorflow_Context::QEL_Tensorflow_Context() : _binding(new Binding()), _process_sets(new ProcessSetRegistry()) {}

QEL_Tensorflow_Context::~QEL_Tensorflow_Context() {
  if (_allreduce_thread && _allreduce_thread->joinable()) {
    // Only reachable when the process ends without running the teardown
    // (exit without Init's atexit hook having run): never terminate here.
    _allreduce_thread->detach();
  }
  _allreduce_thread.reset();
}

std::string log_prefix() {
  std::ostringstream os;
  os << "[MPI:" << std::left << std::setw(4) << _QEL_Tensorflow_context.rank << "] ";
  return os.str();
}

const char* source_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

namespace {

void flush_all() {
  fflush(stdout);
  fflush(stderr);
}

void backstop(int status) {
  std::this_thread::sleep_for(std::chrono::duration<double>(kBackstopSeconds));
  std::fprintf(stderr, "%sqel: the process has not ended %g s after its failure; ending it now (status %d)\n",
               log_prefix().c_str(), kBackstopSeconds, status);
  flush_all();
  _exit(status);
}

// After a failure: end now, with the recorded status, without waiting for
// anyone (see job_failure).
void exit_if_failing() {
  const int status = _QEL_Tensorflow_context._failing_status.load();
  if (status < 0) return;
  flush_all();
  _exit(status);
}

// Stops the background thread, waiting at most `seconds` when bounded
// (after a failure it may sit in a call that waits for a process that will
// never come; it is then left where it is).
void stop_background(bool bounded, double seconds) {
  QEL_Tensorflow_Context& ctx = _QEL_Tensorflow_context;
  if (!bounded) {
    stop_controller();
    return;
  }
  controller().stop();
  const double until = get_cur_time() + seconds;
  while (!controller_thread_done() && get_cur_time() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (controller_thread_done()) {
    stop_controller();
  } else if (ctx._allreduce_thread && ctx._allreduce_thread->joinable()) {
    ctx._allreduce_thread->detach();
  }
}

// The orderly teardown, once: the library's threads stop, reductions in
// flight complete, the collective library is finalised.  Nothing of the
// op library calls MPI afterwards.
void teardown() {
  QEL_Tensorflow_Context& ctx = _QEL_Tensorflow_context;
  if (!ctx.qel_initialized.exchange(false)) return;

  stop_controller();

  std::vector<QEL_Tensorflow_Async_Event*> slots;
  {
    std::lock_guard<std::mutex> lock(ctx._async_mutex);
    for (QEL_Tensorflow_Async_Event& slot : ctx._allreduce_async_queue) slots.push_back(&slot);
  }
  for (size_t i = 0; i < slots.size(); ++i) {
    QEL_Tensorflow_Async_Event& slot = *slots[i];
    std::function<void()> parked;
    {
      // A Wait completing the slot on another thread finishes first.
      std::lock_guard<std::mutex> lock(slot.mutex);
      const int state = slot.state.load();
      // A reduction that a process which has left never joined cannot
      // complete: that fails the job (other failures change nothing now).
      if (slot.in_flight && state == kSlotStarted) {
        const absl::Status s = qel_result(execute_wait(slot.request), "qel_wait",
                                          "the exit-time completion of async slot " + std::to_string(i));
        if (!s.ok()) exit_if_failing();
      } else if (slot.in_flight && state == kSlotHandedOver) {
        // The start never ran on every process: there is nothing to wait
        // for, and a Wait parked on it fails.
        slot.failure = "the process is ending before every process started the reduction of async slot " +
                       std::to_string(i);
        slot.failure_why = Abort::kFailed;
        slot.state.store(kSlotFailed);
        parked = take_parked_wait(slot);
      }
      if (!parked) {
        slot.in_flight = false;
        slot.tensors.clear();  // while TensorFlow's allocators still exist
      }
    }
    // It empties the slot.
    if (parked) parked();
  }

  QEL_LOG(INFO) << "calling qel_finalize" << std::endl << std::flush;
  qel_finalize();
}

// MPI_Finalize deletes MPI_COMM_SELF's attributes first, newest first,
// while MPI still works: an application that finalises MPI itself (mpi4py
// at interpreter exit, say) gets our teardown there, before the collective
// library's own (whose attribute is older).
int on_mpi_finalize(MPI_Comm, int, void*, void*) {
  exit_if_failing();
  teardown();
  return MPI_SUCCESS;
}

}  // namespace

void finalize_before_mpi() {
  std::call_once(_QEL_Tensorflow_context._mpi_finalize_once, [] {
    int key = MPI_KEYVAL_INVALID;
    if (MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, on_mpi_finalize, &key, nullptr) == MPI_SUCCESS)
      MPI_Comm_set_attr(MPI_COMM_SELF, key, nullptr);
  });
}

void record_failure(int status) {
  int none = -1;
  if (!_QEL_Tensorflow_context._failing_status.compare_exchange_strong(none, status)) return;
  std::thread(backstop, status).detach();
}

int failure_status() { return _QEL_Tensorflow_context._failing_status.load(); }

namespace {
// "<kind> <host>:<file>:<line> <function> <text>" on standard output.
void print_failure_line(const char* kind, const char* file, int line, const char* function,
                        const std::string& text) {
  printf("%s %s:%s:%d %s %s\n", kind, get_hostname().c_str(), file, line, function, text.c_str());
  flush_all();
}
}  // namespace

absl::Status job_failure(const char* kind, const char* file, int line, const char* function,
                         const std::string& text, int status) {
  print_failure_line(kind, file, line, function, text);
  record_failure(status);
  const std::string message = std::string(kind) + ": " + text;
  controller().fail_all(message, Abort::kFailed);
  fail_process_sets(message, Abort::kFailed);
  return absl::InternalError(message);
}

absl::Status peer_left_failure(int rank, const std::string& operation) {
  const std::string text =
      "process " + std::to_string(rank) + " has left the job; " + operation + " cannot complete without it";
  if (!_QEL_Tensorflow_context._peer_left_reported.exchange(true))
    print_failure_line("QEL Tensorflow failure", source_name(__FILE__), __LINE__, operation.c_str(), text);
  record_failure(1);
  controller().fail_all(text, Abort::kPeerLeft);
  fail_process_sets(text, Abort::kPeerLeft);
  return absl::InternalError(text);
}

absl::Status qel_result(int r, const std::string& call, const std::string& operation) {
  if (r == QEL_SUCCESS) return absl::OkStatus();
  if (r == QEL_ERR_PEER_LEFT) {
    int who = -1;
    qel_peer_left(&who);
    return peer_left_failure(who, operation);
  }
  std::string text = operation + ": " + call + " failed: " + qel_status_string(r) + " (status " +
                     std::to_string(r) + ")";
  const std::string line = qel_last_error();
  if (!line.empty()) text += ": " + line;
  return r == QEL_ERR_INVALID_ARG ? absl::InvalidArgumentError(text) : absl::InternalError(text);
}

namespace {
using Binding = QEL_Tensorflow_Context::Binding;

Binding& binding() { return *_QEL_Tensorflow_context._binding; }

// Binds now (b.mutex held): qel_device_bind, which every process runs at
// this point of the agreed order.
void bind_locked(Binding& b) {
  const int device = _QEL_Tensorflow_context._planned_device.load();
  b.result = qel_result(qel_device_bind(device), "qel_device_bind(" + std::to_string(device) + ")",
                        "the binding of the library's device");
  b.done = true;
  if (b.result.ok() && _QEL_Tensorflow_context.dbg) QEL_LOG(INFO) << " bound device=" << device << std::flush;
}

// The binding as a collective of the controller: it runs once every process
// has handed it over, so that the wait for the others is the controller's,
// with its stall reports and its watch for processes that leave.
class BindCollective : public Collective {
 public:
  explicit BindCollective(const std::string& at) {
    name = "qel_device_bind";
    op_name = "GPU binding (" + at + ")";
    signature.kind = Kind::kBind;
  }
  void run(const Agreement&) override {
    Binding& b = binding();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (!b.done) bind_locked(b);
    finish(b);
  }
  void abort(const std::string& text, Abort why) override {
    Binding& b = binding();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (why == Abort::kMismatch) {
      // This process has joined: the binding comes with the others' (a later
      // kernel may still bind).
      refused_ = absl::FailedPreconditionError(text);
    } else {
      b.result = absl::InternalError(text);
      b.done = true;
    }
    finish(b);
  }
  // Waits until run or abort has been called (b.mutex held by lock).
  absl::Status wait(std::unique_lock<std::mutex>& lock) {
    binding().cv.wait(lock, [&] { return finished_; });
    return refused_.ok() ? binding().result : refused_;
  }

 private:
  void finish(Binding& b) {
    finished_ = true;
    b.cv.notify_all();
  }
  bool finished_ = false;
  absl::Status refused_;
};
}  // namespace

void plan_device(int device) { _QEL_Tensorflow_context._planned_device.store(device < 0 ? -1 : device); }

absl::Status bind_device(const std::string& at) {
  Binding& b = binding();
  std::unique_lock<std::mutex> lock(b.mutex);
  b.cv.wait(lock, [&] { return !b.waiting; });
  if (b.done) return b.result;
  int bound = -2;
  if (qel_device_bound(&bound) == QEL_SUCCESS && bound != -2) {
    b.done = true;  // bound at start-up (Init)
    return b.result;
  }
  b.waiting = true;
  BindCollective c(at);
  // Not held while handing over: the binding may run on this thread.
  lock.unlock();
  controller().submit(&c);
  lock.lock();
  const absl::Status result = c.wait(lock);
  b.waiting = false;
  b.cv.notify_all();
  return result;
}

void bind_joined() {
  Binding& b = binding();
  std::lock_guard<std::mutex> lock(b.mutex);
  if (!b.done) bind_locked(b);
}

std::function<void()> take_parked_wait(QEL_Tensorflow_Async_Event& slot) {
  if (!slot.parked) return nullptr;
  std::function<void(const absl::Status&)> wait = std::move(slot.parked);
  slot.parked = nullptr;
  CancellationManager* cm = slot.parked_cancel;
  slot.parked_cancel = nullptr;
  const CancellationToken token = slot.parked_token;
  return [wait = std::move(wait), cm, token] {
    if (cm != nullptr) cm->TryDeregisterCallback(token);
    wait(absl::OkStatus());
  };
}

void context_finalize() {
  exit_if_failing();
  teardown();
}

void package_shutdown() {
  if (failure_status() >= 0) {
    // Python is ending after a failure: the threads stop; the rest waits
    // for no one (context_finalize ends the process once Python is done).
    stop_background(true, 1.0);
    return;
  }
  teardown();
}

}  // namespace qel_tensorflow_context
}  // namespace tensorflow

// For the Python package (ctypes).  qel_tf_shutdown: the teardown, from the
// package's atexit handler (Python runs it before handlers registered
// earlier, and before the interpreter finalises MPI through mpi4py);
// qel_tf_record_failure: an uncaught Python exception, status to exit with.
extern "C" {
__attribute__((visibility("default"))) void qel_tf_shutdown() {
  tensorflow::qel_tensorflow_context::package_shutdown();
}
__attribute__((visibility("default"))) void qel_tf_record_failure(int status) {
  tensorflow::qel_tensorflow_context::record_failure(status);
}

// For the package: the device to bind at the first GPU collective (see
// plan_device); the binding itself (bind_device; 0 on success), as a GPU
// kernel does it; and the library's device: the bound CUDA device, -1 for
// none, -2 while the binding is pending, -3 before start-up.
__attribute__((visibility("default"))) void qel_tf_plan_device(int device) {
  tensorflow::qel_tensorflow_context::plan_device(device);
}
__attribute__((visibility("default"))) int qel_tf_bind() {
  return tensorflow::qel_tensorflow_context::bind_device("qel_tf_bind").ok() ? 0 : 1;
}
__attribute__((visibility("default"))) int qel_tf_device() {
  int device = -3;
  return qel_device_bound(&device) == QEL_SUCCESS ? device : -3;
}
}
