// Shared by the libqel tests, which run as one binary under mpirun.
#ifndef QEL_TESTS_COLLECTIVE_TEST_SUPPORT_H_
#define QEL_TESTS_COLLECTIVE_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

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

// The job's communicator.
inline qel_comm_t world() {
  qel_comm_t w = nullptr;
  qel_comm_world(&w);
  return w;
}

// A sum divided by divisor (above 1) as a communicator operation.
inline QEL_Op divided(QEL_Op op, int divisor) { return divisor > 1 ? qel_op_average_over(divisor) : op; }

// The all-reduce of host pieces on the job's communicator, as one group:
// dsts[i] = op of srcs[i] (sizes in bytes); a null dsts[i] drops its result.
inline int allreduce_pieces(void* const* dsts, const void* const* srcs, const size_t* sizes, int count,
                            QEL_Type type, QEL_Op op) {
  std::vector<std::vector<char>> dropped;
  int rc = qel_group_start();
  for (int i = 0; rc == QEL_SUCCESS && i < count; ++i) {
    void* dst = dsts[i];
    if (dst == nullptr) {
      dropped.emplace_back(sizes[i] + 1);
      dst = dropped.back().data();
    }
    rc = qel_comm_allreduce(srcs[i], dst, static_cast<int64_t>(sizes[i] / qel_type_size(type)), type, op, world(),
                            nullptr);
  }
  const int end = qel_group_end();
  return rc != QEL_SUCCESS ? rc : end;
}

}  // namespace qel_test

#endif  // QEL_TESTS_COLLECTIVE_TEST_SUPPORT_H_
