// A process that leaves while the others wait in a device all-reduce, on
// the stand-in device (whose NCCL calls wait for a departed peer for ever,
// as a GPU's would, until the communicator is aborted).
//
// After a first device all-reduce with everyone, the last rank waits a
// little and calls qel_finalize; the others have started a second one by
// then.  Each of them must see it give up within the leave grace with
// QEL_ERR_PEER_LEFT and one line naming a rank that has left, the
// communicator aborted, a later device call fail at once the same way, and
// qel_finalize succeed, also on the leaving rank (whose finalisation of the
// communicator the others never join).  Every process exits with status 0 when its checks hold.
//
// argv[1] says where the others wait: "caller" (qel_device_caller_orders:
// the all-reduce is issued at once and waits in NCCL), "agreed" (the
// worker waits in its agreement round for the leaving rank's call) or
// "bind" (the device is bound after qel_init, qel_device_defer, and the
// others wait in qel_device_bind for the leaving rank, which never binds).
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>
#include <mpi.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qel.h"
#include "qel_stream.h"
#include "rank_checks.h"
#include "standin.h"

namespace {

using qel_test::expect;
using qel_test::g_rank;

// call() returns QEL_ERR_PEER_LEFT with one line naming fn and a rank that
// has left, within the grace (plus slack for a loaded machine).
template <class Call>
void expect_gives_up(const std::string& fn, int leaver, Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  const int rc = call();
  const std::string err = testing::internal::GetCapturedStderr();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  expect(rc == QEL_ERR_PEER_LEFT, fn + " returned " + std::to_string(rc));
  // The lowest rank that has left is named: the leaving rank, or another
  // that has given up before and called qel_finalize.
  int named = -1;
  const bool one_line = std::sscanf(err.c_str(), (fn + ": process %d has left").c_str(), &named) == 1 &&
                        err == fn + ": process " + std::to_string(named) + " has left the job while this call waited for it\n";
  expect(one_line && named != g_rank && named <= leaver, fn + " wrote \"" + err + "\"");
  expect(took < QEL_LEAVE_GRACE_MS / 1000.0 + 3, fn + " took " + std::to_string(took) + " s");
}

int aborts() {
  int n = 0;
  for (int i = 0; i < qel_standin_log_lines(); ++i)
    n += std::strcmp(qel_standin_log_line(i), "commAbort") == 0;
  return n;
}

}  // namespace

// The binding that the leaving rank never makes: the others give up, and
// everyone still finalises.
int bind_without_leaver(int device, int leaver) {
  MPI_Barrier(MPI_COMM_WORLD);
  if (g_rank == leaver) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the others wait in the binding by now
    expect(qel_finalize() == QEL_SUCCESS, "qel_finalize of the leaving rank");
    return qel_test::exit_status();
  }
  expect_gives_up("qel_device_bind", leaver, [&] { return qel_device_bind(device); });
  int bound = -2;
  expect(qel_device_bound(&bound) == QEL_SUCCESS && bound == -1, "bound " + std::to_string(bound));
  expect(qel_device_bind(device) == QEL_ERR_PEER_LEFT, "a second binding gives the first result");
  expect(qel_finalize() == QEL_SUCCESS, "qel_finalize after the leave");
  return qel_test::exit_status();
}

int main(int argc, char** argv) {
  const bool caller = argc > 1 && std::strcmp(argv[1], "caller") == 0;
  const bool bind = argc > 1 && std::strcmp(argv[1], "bind") == 0;
  const char* local = std::getenv("OMPI_COMM_WORLD_LOCAL_RANK");
  const int device = local != nullptr ? std::atoi(local) : 0;
  if (qel_device_set(device, nullptr) != QEL_SUCCESS) return 2;
  if (bind && qel_device_defer() != QEL_SUCCESS) return 2;
  if (qel_device_caller_orders(caller ? 1 : 0) != QEL_SUCCESS || qel_init("nccl") != QEL_SUCCESS) return 2;
  int size = 1;
  qel_rank(&g_rank);
  qel_size(&size);
  const int leaver = size - 1;
  if (bind) return bind_without_leaver(device, leaver);

  const int n = 16;
  void* buf = nullptr;
  expect(cudaMalloc(&buf, n * sizeof(float)) == cudaSuccess, "cudaMalloc");
  const std::vector<float> ones(n, 1.0f);
  expect(qel_memcpy_host_to_device(buf, ones.data(), sizeof(float) * n) == QEL_SUCCESS && qel_memsync() == QEL_SUCCESS,
         "the copy to the device");
  std::vector<float> back(n);
  expect(qel_allreduce(buf, n, QEL_FLOAT, 0) == QEL_SUCCESS, "the device all-reduce before the leave");
  std::memcpy(back.data(), buf, sizeof(float) * n);  // the stand-in's device memory is host memory
  expect(back == std::vector<float>(n, static_cast<float>(size)), "the all-reduce's result");
  MPI_Barrier(MPI_COMM_WORLD);

  if (g_rank == leaver) {
    // The others are waiting in their all-reduce by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    expect(qel_finalize() == QEL_SUCCESS, "qel_finalize of the leaving rank");
    // The others aborted their communicator: its finalisation never
    // completes, and is given up after the grace.
    const int lines = qel_standin_log_lines();
    expect(lines >= 2 && std::strcmp(qel_standin_log_line(lines - 2), "commFinalize") == 0 &&
               std::strcmp(qel_standin_log_line(lines - 1), "commAbort") == 0,
           "the leaving rank's communicator is finalised, then aborted");
    return qel_test::exit_status();
  }

  // The all-reduce that the leaving rank never makes.
  expect_gives_up("qel_allreduce", leaver, [&] { return qel_allreduce(buf, n, QEL_FLOAT, 0); });
  expect(aborts() == 1, "the communicator is aborted once (" + std::to_string(aborts()) + ")");
  // A later one fails at once.
  uint64_t handle = 0;
  expect_gives_up("qel_allreduce_async", leaver, [&] { return qel_allreduce_async(buf, n, QEL_FLOAT, 0, &handle); });
  expect(aborts() == 1 && qel_standin_mismatches() == 0, "no NCCL call after the abort");
  expect(qel_finalize() == QEL_SUCCESS, "qel_finalize after the leave");
  return qel_test::exit_status();
}
