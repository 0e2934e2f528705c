// Process-wide state, error lines and the per-call guard.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "qel_state.h"

namespace qel {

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

Call::Call(const char* fn) : lock_(state().life), ok_(state().initialized) {
  if (!ok_) fail(QEL_ERR_NOT_INITIALIZED, fn, "qel is not initialised (qel_init has not run, or qel_finalize has)");
}

}  // namespace qel
