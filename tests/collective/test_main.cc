// Runs the libqel tests in every process of an mpirun job.  Rank 0 prints
// gtest's usual output, the other ranks only their failures; any failure on
// any rank makes that process, and so mpirun, exit non-zero.
#include <mpi.h>

#include <cstdio>
#include <string>

#include "test_support.h"

namespace qel_test {

int g_rank = 0;
int g_size = 1;
BeforeInit g_before_init;

namespace {

class FailurePrinter : public testing::EmptyTestEventListener {
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (result.failed())
      std::printf("[rank %d] %s:%d: Failure\n%s\n", g_rank, result.file_name() ? result.file_name() : "?",
                  result.line_number(), result.summary());
  }
};

void record_before_init() {
  BeforeInit& b = g_before_init;
  b.rank_rc = qel_rank(&b.rank);
  b.size_rc = qel_size(&b.size);
  float x = 1.0f;
  b.allreduce_stderr = stderr_of([&] { b.allreduce_rc = qel_allreduce(&x, 1, QEL_FLOAT, 0); });
  int local_rank = 0;
  void* p = nullptr;
  stderr_of([&] {
    b.local_rank_rc = qel_local_rank(&local_rank);
    b.malloc_size = qel_malloc(&p, 64, 64);
  });
}

// qel_finalize completes a reduction nobody waited for, with one warning
// line; afterwards the library refuses work, and finalising twice is fine.
int check_finalize() {
  int bad = 0;
  auto expect = [&bad](bool ok, const char* what) {
    if (!ok) {
      std::printf("[rank %d] at qel_finalize: %s\n", g_rank, what);
      ++bad;
    }
  };
  // A communicator still alive is released by qel_finalize; its handle
  // goes afterwards.
  const int everyone[1] = {0};
  qel_comm_t alive = nullptr;
  expect(qel_comm_create(everyone, 1, &alive) == QEL_SUCCESS, "qel_comm_create failed");
  float never_waited[3] = {1, 2, 3};
  uint64_t handle = 0;
  expect(qel_allreduce_async(never_waited, 3, QEL_FLOAT, 1, &handle) == QEL_SUCCESS, "qel_allreduce_async failed");
  int finalize_rc = -1;
  const std::string warning = stderr_of([&] { finalize_rc = qel_finalize(); });
  expect(finalize_rc == QEL_SUCCESS, "qel_finalize failed");
  expect(is_one_line_from(warning, "qel_finalize") && warning.find("warning") != std::string::npos,
         "no single warning line about the reduction left open");
  expect(qel_finalize() == QEL_SUCCESS, "a second qel_finalize failed");
  expect(qel_comm_free(alive) == QEL_SUCCESS, "qel_comm_free after qel_finalize failed");
  float x = 1.0f;
  int rc = -1;
  const std::string err = stderr_of([&] { rc = qel_allreduce(&x, 1, QEL_FLOAT, 0); });
  expect(rc == QEL_ERR_NOT_INITIALIZED && is_one_line_from(err, "qel_allreduce"),
         "qel_allreduce after qel_finalize was not refused with one line");
  int rank = -1;
  expect(qel_rank(&rank) == QEL_SUCCESS && rank == g_rank, "qel_rank after qel_finalize changed");
  return bad;
}

}  // namespace
}  // namespace qel_test

int main(int argc, char** argv) {
  using namespace qel_test;
  testing::InitGoogleTest(&argc, argv);
  record_before_init();
  if (qel_init("auto") != QEL_SUCCESS) {
    std::printf("qel_init failed\n");
    return 1;
  }
  MPI_Comm_rank(MPI_COMM_WORLD, &g_rank);
  MPI_Comm_size(MPI_COMM_WORLD, &g_size);
  if (g_rank != 0) {
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
    listeners.Append(new FailurePrinter);
  }
  const int failed = RUN_ALL_TESTS();
  const int bad = check_finalize();
  std::fflush(stdout);
  return failed != 0 || bad != 0 ? 1 : 0;
}
