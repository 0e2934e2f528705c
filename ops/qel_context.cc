#include "qel_context.h"

#include "collective_op.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>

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

namespace {
// Set on the way out after a failure line: the exit status to end with.
std::atomic<int> failing_status{-1};
// context_finalize is running: the exit-time functions are under way, and
// exit() must not be called again from inside them.
std::atomic<bool> in_teardown{false};
}  // namespace

QEL_Tensorflow_Context::QEL_Tensorflow_Context() {
  qel_rank(&rank);
  qel_size(&size);
}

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

void fatal_exit(int status) {
  failing_status.store(status);
  fflush(stdout);
  fflush(stderr);
  if (in_teardown.load()) _exit(status);
  exit(status);
}

void failure_exit(const char* kind, const char* file, int line, const char* function,
                  const std::string& text, int status) {
  printf("%s %s:%s:%d %s %s\n", kind, get_hostname().c_str(), file, line, function, text.c_str());
  fatal_exit(status);
}

void peer_left_exit(int rank, const std::string& operation) {
  failure_exit("QEL Tensorflow failure", source_name(__FILE__), __LINE__, operation.c_str(),
               "process " + std::to_string(rank) + " has left the job; " + operation +
                   " cannot complete without it",
               1);
}

absl::Status qel_result(int r, const std::string& call, const std::string& operation) {
  if (r == QEL_SUCCESS) return absl::OkStatus();
  if (r == QEL_ERR_PEER_LEFT) {
    int who = -1;
    qel_peer_left(&who);
    peer_left_exit(who, operation);
  }
  std::string text = operation + ": " + call + " failed: " + qel_status_string(r) + " (status " +
                     std::to_string(r) + ")";
  const std::string line = qel_last_error();
  if (!line.empty()) text += ": " + line;
  return r == QEL_ERR_INVALID_ARG ? absl::InvalidArgumentError(text) : absl::InternalError(text);
}

void context_finalize() {
  QEL_Tensorflow_Context& ctx = _QEL_Tensorflow_context;
  if (!ctx.qel_initialized.exchange(false)) return;
  in_teardown.store(true);

  const int status = failing_status.load();
  if (status >= 0) {
    // Leaving after a failure: other processes may sit in a collective that
    // this one will never join, so joining the background thread, waiting
    // for requests or finalising MPI could block for ever.  End now with the
    // intended status; the launcher then ends the job.
    fflush(stdout);
    fflush(stderr);
    _exit(status);
  }

  stop_controller();

  {
    // A Wait still computing on another thread finishes its slot first.
    std::lock_guard<std::mutex> lock(ctx._async_mutex);
    for (size_t i = 0; i < ctx._allreduce_async_queue.size(); ++i) {
      QEL_Tensorflow_Async_Event& slot = ctx._allreduce_async_queue[i];
      // A reduction that a process which has left never joined cannot
      // complete: that ends the process (other failures change nothing now).
      if (slot.in_flight)
        qel_result(qel_wait(slot.request), "qel_wait",
                   "the exit-time completion of async slot " + std::to_string(i)).IgnoreError();
      ctx._allreduce_async_queue[i].in_flight = false;
      slot.tensors.clear();  // while TensorFlow's allocators still exist
    }
  }

  QEL_LOG(INFO) << "calling qel_finalize" << std::endl << std::flush;
  qel_finalize();
}

}  // namespace qel_tensorflow_context
}  // namespace tensorflow
