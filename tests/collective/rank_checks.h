// Checks for the tests whose ranks each end on their own (a rank that
// leaves the job cannot wait for a test runner's verdict): every failed
// check prints one line, and the rank exits with status 1 if any failed.
#ifndef QEL_TESTS_COLLECTIVE_RANK_CHECKS_H_
#define QEL_TESTS_COLLECTIVE_RANK_CHECKS_H_

#include <cstdio>
#include <string>

namespace qel_test {

inline int g_failures = 0;
inline int g_rank = 0;  // set by main

inline void expect(bool ok, const std::string& what) {
  if (ok) return;
  std::printf("[rank %d] FAILED: %s\n", g_rank, what.c_str());
  ++g_failures;
}

inline int exit_status() { return g_failures == 0 ? 0 : 1; }

}  // namespace qel_test

#endif  // QEL_TESTS_COLLECTIVE_RANK_CHECKS_H_
