// A process that leaves: the last rank calls qel_finalize after one
// all-reduce with the others; every other rank then finds each kind of
// collective give up with QEL_ERR_PEER_LEFT and one line naming the last
// rank, and finally calls qel_finalize too.  The leaving rank's qel_finalize
// returns only once all the others have called theirs.  Every process exits
// with status 0 when all its checks hold.  Run with 2 and 3 processes.
#include <mpi.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel.h"
#include "rank_checks.h"

namespace {

using qel_test::expect;
using qel_test::g_rank;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The call gives up within the grace period (plus slack for a loaded
// machine), with the status and one line naming fn and the leaving rank.
template <class Call>
void expect_gives_up(const char* fn, int leaver, Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  int rc = -1;
  testing::internal::CaptureStderr();
  rc = call();
  const std::string err = testing::internal::GetCapturedStderr();
  const double took = seconds_since(start);
  expect(rc == QEL_ERR_PEER_LEFT, std::string(fn) + " returned " + std::to_string(rc));
  // The lowest rank that has left is named: the leaving rank, or one of the
  // others that has given up before and called qel_finalize.
  int named = -1;
  const bool one_line =
      std::sscanf(err.c_str(), (std::string(fn) + ": process %d has left").c_str(), &named) == 1 &&
      err.find(" has left the job while this call waited for it\n") == err.size() - 48;
  expect(one_line && named != g_rank && named <= leaver, std::string(fn) + " wrote \"" + err + "\"");
  expect(std::string(qel_last_error()) == err.substr(0, err.size() - 1), "qel_last_error repeats the line");
  expect(took < QEL_LEAVE_GRACE_MS / 1000.0 + 3, std::string(fn) + " took " + std::to_string(took) + " s");
}

}  // namespace

int main() {
  int before = -7;
  const int none_before_init = qel_peer_left(&before);
  if (qel_init("mpi") != QEL_SUCCESS) return 2;
  int size = 1;
  qel_rank(&g_rank);
  qel_size(&size);
  expect(none_before_init == 0 && before == -7, "qel_peer_left before qel_init");
  const int leaver = size - 1;

  float x[4] = {1, 1, 1, 1};
  expect(qel_allreduce(x, 4, QEL_FLOAT, 0) == QEL_SUCCESS && x[0] == size, "the all-reduce before the leave");
  expect(qel_peer_left(nullptr) == 0, "qel_peer_left with everyone still there");
  MPI_Barrier(MPI_COMM_WORLD);  // nobody leaves before every rank has looked

  if (g_rank == leaver) {
    const auto start = std::chrono::steady_clock::now();
    expect(qel_finalize() == QEL_SUCCESS, "qel_finalize of the leaving rank");
    // The others spend at least three grace periods before theirs.
    expect(seconds_since(start) > 3 * QEL_LEAVE_GRACE_MS / 1000.0,
           "the leaving rank's qel_finalize returned before the others had called theirs");
    return qel_test::exit_status();
  }

  // Whatever the order, a collective with a process that has left ends.
  expect_gives_up("qel_allreduce", leaver, [&] { return qel_allreduce(x, 4, QEL_FLOAT, 0); });
  int who = -1;
  expect(qel_peer_left(&who) == 1 && who == leaver, "qel_peer_left names the leaving rank");
  char mine[8] = "abcdefg";
  char all[96];
  qel_comm_t world = nullptr;
  qel_comm_world(&world);
  std::vector<size_t> sizes(static_cast<size_t>(size), 8);
  expect_gives_up("qel_comm_allgatherv", leaver,
                  [&] { return qel_comm_allgatherv(mine, 8, all, sizes.data(), QEL_BYTE, world, nullptr); });
  expect_gives_up("qel_comm_alltoallv", leaver, [&] {
    return qel_comm_alltoallv(all, sizes.data(), all + 32, sizes.data(), QEL_BYTE, world, nullptr);
  });
  float y[2] = {1, 2};
  uint64_t handle = 0;
  expect(qel_allreduce_async(y, 2, QEL_FLOAT, 1, &handle) == QEL_SUCCESS, "qel_allreduce_async starts");
  expect_gives_up("qel_wait", leaver, [&] { return qel_wait(handle); });

  expect(qel_finalize() == QEL_SUCCESS, "qel_finalize after the leave");
  return qel_test::exit_status();
}
