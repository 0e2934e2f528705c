#include "qel_context.h"

#include "scheduler.h"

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
  exit(status);
}

void failure_exit(const char* kind, const char* file, int line, const char* function,
                  const std::string& text, int status) {
  printf("%s %s:%s:%d %s %s\n", kind, get_hostname().c_str(), file, line, function, text.c_str());
  fatal_exit(status);
}

void context_finalize() {
  QEL_Tensorflow_Context& ctx = _QEL_Tensorflow_context;
  if (!ctx.qel_initialized.exchange(false)) return;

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

  scheduler().stop();
  if (ctx._allreduce_thread && ctx._allreduce_thread->joinable()) {
    if (ctx._allreduce_thread->get_id() == std::this_thread::get_id()) {
      // exit() called on the background thread itself: it cannot be joined,
      // and it never returns to its loop.
      ctx._allreduce_thread->detach();
    } else {
      ctx._allreduce_thread->join();
    }
  }
  // The others learn that this process leaves, and how far it got.
  scheduler().disconnect();

  {
    // A Wait still computing on another thread finishes its slot first.
    std::lock_guard<std::mutex> lock(ctx._async_mutex);
    for (size_t i = 0; i < ctx._allreduce_async_queue.size(); ++i) {
      QEL_Tensorflow_Async_Event& slot = ctx._allreduce_async_queue[i];
      if (slot.in_flight) qel_wait(slot.request);
      ctx._allreduce_async_queue[i].in_flight = false;
      slot.tensors.clear();  // while TensorFlow's allocators still exist
    }
  }

  QEL_LOG(INFO) << "calling qel_finalize" << std::endl << std::flush;
  qel_finalize();
}

}  // namespace qel_tensorflow_context
}  // namespace tensorflow
