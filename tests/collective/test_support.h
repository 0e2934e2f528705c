// Shared by the libqel tests, which run as one binary under mpirun.
#ifndef QEL_TESTS_COLLECTIVE_TEST_SUPPORT_H_
#define QEL_TESTS_COLLECTIVE_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "qel.h"

namespace qel_test {

// This process's rank and the job size, from MPI_COMM_WORLD.
extern int g_rank;
extern int g_size;

// What the library answered before main called qel_init.
struct BeforeInit {
  int rank_rc = -1, rank = -1;
  int size_rc = -1, size = -1;
  int allreduce_rc = -1;
  std::string allreduce_stderr;
  int local_rank_rc = -1;
  size_t malloc_size = 1;
};
extern BeforeInit g_before_init;

// What f() writes on stderr.
template <class F>
std::string stderr_of(F&& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// A failure reports exactly one line, naming the function.
inline testing::AssertionResult is_one_line_from(const std::string& text, const std::string& fn) {
  const bool one_line = !text.empty() && text.find('\n') == text.size() - 1;
  if (one_line && text.rfind(fn + ": ", 0) == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "expected one line starting with \"" << fn << ": \", got \"" << text << "\"";
}

}  // namespace qel_test

#endif  // QEL_TESTS_COLLECTIVE_TEST_SUPPORT_H_
