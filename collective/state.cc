// Process-wide state, error lines and the per-call guard.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "qel_state.h"

namespace qel {

namespace {
// The calling thread's last failure line, for qel_last_error.
thread_local char t_last_error[1024] = "";
}  // namespace

State& state() {
  // Never destroyed: calls made while the process exits (from other
  // libraries' exit handlers) must still find it.
  static State* const s = new State();
  return *s;
}

int fail(int code, const char* fn, const char* format, ...) {
  char line[1024];
  int n = std::snprintf(line, sizeof line, "%s: ", fn);
  va_list args;
  va_start(args, format);
  n += std::vsnprintf(line + n, sizeof line - n, format, args);
  va_end(args);
  if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;
  if (code != QEL_SUCCESS) {  // warnings are not failures
    std::memcpy(t_last_error, line, static_cast<size_t>(n));
    t_last_error[n] = '\0';
  }
  line[n++] = '\n';
  // One write per line, so that lines from several threads or processes
  // sharing the terminal do not interleave.
  if (::write(STDERR_FILENO, line, n) < 0) {
    // Nothing sensible is left to report to.
  }
  return code;
}

int check_mpi(const char* fn, int mpi_rc) {
  if (mpi_rc == MPI_SUCCESS) return QEL_SUCCESS;
  char text[MPI_MAX_ERROR_STRING];
  int length = 0;
  if (MPI_Error_string(mpi_rc, text, &length) != MPI_SUCCESS) length = std::snprintf(text, sizeof text, "code %d", mpi_rc);
  return fail(QEL_ERR_MPI, fn, "MPI error: %.*s", length, text);
}

std::vector<size_t> block_offsets(const size_t* sizes, int n) {
  std::vector<size_t> at(static_cast<size_t>(n) + 1, 0);
  for (int r = 0; r < n; ++r) at[r + 1] = at[r] + sizes[r];
  return at;
}

Call::Call(const char* fn) : lock_(state().life), ok_(state().initialized) {
  if (!ok_) fail(QEL_ERR_NOT_INITIALIZED, fn, "qel is not initialised (qel_init has not run, or qel_finalize has)");
}

}  // namespace qel

const char* qel_status_string(int status) {
  switch (status) {
    case QEL_SUCCESS: return "success";
    case QEL_ERR_NOT_INITIALIZED: return "the library is not initialised (qel_init has not run, or qel_finalize has)";
    case QEL_ERR_INVALID_ARG: return "invalid argument";
    case QEL_ERR_BAD_HANDLE: return "unknown or already completed handle";
    case QEL_ERR_MPI: return "an MPI call failed";
    case QEL_ERR_CUDA: return "a CUDA runtime call failed";
    case QEL_ERR_NCCL: return "an NCCL call failed";
    case QEL_ERR_NO_MEMORY: return "out of memory";
    case QEL_ERR_ENVIRONMENT: return "the launcher's environment and MPI disagree on rank or size";
    case QEL_ERR_PEER_LEFT: return "a process this call needs has left the job";
    default: return "unknown qel status";
  }
}

const char* qel_last_error(void) { return qel::t_last_error; }
