// Start-up, broadcast, concurrency and argument checking.
#include <mpi.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace qel_test {
namespace {

TEST(Startup, LauncherAnswersMatchMpi) {
  EXPECT_EQ(g_before_init.rank_rc, QEL_SUCCESS);
  EXPECT_EQ(g_before_init.size_rc, QEL_SUCCESS);
  EXPECT_EQ(g_before_init.rank, g_rank);
  EXPECT_EQ(g_before_init.size, g_size);
  int rank = -1, size = -1;
  EXPECT_EQ(qel_rank(&rank), QEL_SUCCESS);
  EXPECT_EQ(qel_size(&size), QEL_SUCCESS);
  EXPECT_EQ(rank, g_rank);
  EXPECT_EQ(size, g_size);
}

TEST(Startup, CallsBeforeInitAreRefused) {
  EXPECT_EQ(g_before_init.allreduce_rc, QEL_ERR_NOT_INITIALIZED);
  EXPECT_TRUE(is_one_line_from(g_before_init.allreduce_stderr, "qel_allreduce"));
  EXPECT_EQ(g_before_init.local_rank_rc, QEL_ERR_NOT_INITIALIZED);
  EXPECT_EQ(g_before_init.malloc_size, 0u);
}

TEST(Startup, SecondInitDoesNothing) {
  int rc = -1;
  EXPECT_EQ(stderr_of([&] { rc = qel_init("no-such-mode"); }), "");
  EXPECT_EQ(rc, QEL_SUCCESS);
}

// Node-local rank and size and the job's nodes, against the host names of
// all ranks.
TEST(Startup, LocalRankCountsRanksOnThisHost) {
  // The buffer is one byte larger than gethostname may fill, so the name stays zero-terminated
  // even if it is cut short.
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  std::vector<char> names(sizeof name * g_size);
  // Each rank's name travels in a fixed 256-byte slot, so rank r's host starts at names[r * 256].
  MPI_Allgather(name, sizeof name, MPI_CHAR, names.data(), sizeof name, MPI_CHAR, MPI_COMM_WORLD);
  int expected_rank = 0, expected_size = 0;
  // Only earlier ranks on the same host count toward the local rank. For example, with hosts A, A,
  // B, A and this process as rank 3, the expected local size is 3 and the expected local rank is
  // 2.
  for (int r = 0; r < g_size; ++r) {
    if (std::strcmp(&names[r * sizeof name], name) != 0) continue;
    ++expected_size;
    if (r < g_rank) ++expected_rank;
  }
  int local_rank = -1, local_size = -1;
  EXPECT_EQ(qel_local_rank(&local_rank), QEL_SUCCESS);
  EXPECT_EQ(qel_local_size(&local_size), QEL_SUCCESS);
  EXPECT_EQ(local_rank, expected_rank);
  EXPECT_EQ(local_size, expected_size);
  // The hosts in the order of their lowest ranks, and how many ranks each has.
  std::vector<std::string> hosts;
  std::vector<int> counts;
  // Hosts are kept in the order their lowest rank appears, by linear search; counts[h] is the
  // number of ranks on hosts[h].
  for (int r = 0; r < g_size; ++r) {
    const std::string host = &names[r * sizeof name];
    size_t h = 0;
    while (h < hosts.size() && hosts[h] != host) ++h;
    if (h == hosts.size()) {
      hosts.push_back(host);
      counts.push_back(0);
    }
    ++counts[h];
  }
  int node = -1, nodes = -1, same_sizes = -1;
  // node must index the same first-appearance ordering, so hosts[node] has to be this process's
  // own name.
  ASSERT_EQ(qel_nodes(&node, &nodes, &same_sizes), QEL_SUCCESS);
  ASSERT_TRUE(node >= 0 && node < static_cast<int>(hosts.size())) << node;
  EXPECT_EQ(hosts[node], name);
  EXPECT_EQ(nodes, static_cast<int>(hosts.size()));
  // same_sizes should be 1 only when every host has the same rank count: counts {2, 2} give 1,
  // while {3, 1} give 0.
  EXPECT_EQ(same_sizes, std::set<int>(counts.begin(), counts.end()).size() == 1 ? 1 : 0);
  int rc = -1;
  // A null nodes pointer must be refused with the invalid-argument status and exactly one stderr
  // line naming qel_nodes.
  EXPECT_TRUE(is_one_line_from(stderr_of([&] { rc = qel_nodes(&node, nullptr, &same_sizes); }), "qel_nodes"));
  EXPECT_EQ(rc, QEL_ERR_INVALID_ARG);
}

// The byte depends on both index and seed, so shifted offsets or data left from another case show
// up. For example, i = 2 and seed = 7 give 262 + 49 + 1 = 312, stored as 56.
unsigned char pattern(size_t i, int seed) { return static_cast<unsigned char>(i * 131 + seed * 7 + 1); }

TEST(Bcast, RootBytesReachEveryRank) {
  struct Case {
    int bytes;
    bool last_rank_is_root;
    QEL_Type type;
  };
  // The cases cover empty, single-byte, odd and just-over-1 MiB sizes, roots at either end, and
  // non-byte types. The second argument to qel_bcast is always a byte count, whatever the type.
  const Case cases[] = {{0, false, QEL_BYTE},    {1, false, QEL_BYTE},      {7, false, QEL_BYTE},
                        {(1 << 20) + 3, false, QEL_BYTE}, {7, true, QEL_FLOAT}, {1000, true, QEL_HALF}};
  for (const Case& c : cases) {
    const int root = c.last_rank_is_root ? g_size - 1 : 0;
    // One guard byte past the end, which must stay as it is.
    std::vector<unsigned char> buf(c.bytes + 1, 0xEE);
    // Only the root fills in the pattern; other ranks keep 0xEE, so a broadcast that did not
    // arrive shows up as mismatches.
    if (g_rank == root)
      for (int i = 0; i < c.bytes; ++i) buf[i] = pattern(i, c.bytes);
    EXPECT_EQ(qel_bcast(buf.data(), c.bytes, c.type, root), QEL_SUCCESS) << c.bytes;
    int wrong = 0;
    // Mismatches are counted rather than asserted one by one, so a failure reports a single number
    // per case.
    for (int i = 0; i < c.bytes; ++i) wrong += buf[i] != pattern(i, c.bytes);
    EXPECT_EQ(wrong, 0) << c.bytes << " bytes from rank " << root;
    EXPECT_EQ(buf[c.bytes], 0xEE) << c.bytes;
  }
}

// Three families, a communicator of all ranks and the user's own
// MPI_COMM_WORLD, each from its own thread at once; every result is checked.
TEST(Threads, FamiliesRunConcurrently) {
  const int rounds = 200;
  std::vector<int> ranks(g_size);
  for (int r = 0; r < g_size; ++r) ranks[r] = r;
  qel_comm_t all_ranks = nullptr;
  // The communicator lists every rank in order; it must outlive the sync thread, which uses it.
  ASSERT_EQ(qel_comm_create(ranks.data(), g_size, &all_ranks), QEL_SUCCESS);
  std::atomic<int> wrong_sums{0}, wrong_bcasts{0}, wrong_means{0}, wrong_world{0}, failures{0};
  // ranks_sum is 0 + 1 + ... + (g_size - 1); with 4 ranks it is 6.
  const float ranks_sum = g_size * (g_size - 1) / 2.0f;
  // Operation 0 is expected to sum. Element i of round k gathers k + i + r from each rank r,
  // giving (k + i) * g_size + ranks_sum; with 4 ranks, k = 1 and i = 2, that is 12 + 6 = 18.
  std::thread reducer([&] {
    for (int k = 0; k < rounds; ++k) {
      std::vector<float> v(16);
      for (int i = 0; i < 16; ++i) v[i] = static_cast<float>(k + i + g_rank);
      failures += qel_allreduce(v.data(), 16, QEL_FLOAT, 0) != QEL_SUCCESS;
      for (int i = 0; i < 16; ++i) wrong_sums += v[i] != static_cast<float>((k + i) * g_size) + ranks_sum;
    }
  });
  std::thread broadcaster([&] {
    for (int k = 0; k < rounds; ++k) {
      // The root rotates each round, so every rank broadcasts in turn.
      const int root = k % g_size;
      std::vector<int> v(8, -1);
      if (g_rank == root)
        for (int i = 0; i < 8; ++i) v[i] = k * 10 + i;
      // Eight ints are sent as 8 * sizeof(int) bytes of QEL_BYTE.
      failures += qel_bcast(v.data(), 8 * sizeof(int), QEL_BYTE, root) != QEL_SUCCESS;
      for (int i = 0; i < 8; ++i) wrong_bcasts += v[i] != k * 10 + i;
    }
  });
  // Operation 1 is expected to average. Values 2r + k average to g_size - 1 + k; with 4 ranks, (0
  // + 2 + 4 + 6) / 4 = 3, plus k.
  std::thread averager([&] {
    for (int k = 0; k < rounds / 2; ++k) {
      std::vector<float> v(5, static_cast<float>(g_rank * 2 + k));
      uint64_t handle = 0;
      failures += qel_allreduce_async(v.data(), 5, QEL_FLOAT, 1, &handle) != QEL_SUCCESS;
      // The buffer is read only after qel_wait returns for its handle.
      failures += qel_wait(handle) != QEL_SUCCESS;
      for (float x : v) wrong_means += x != static_cast<float>(g_size - 1 + k);
    }
  });
  // On the communicator: a layout check (allgather) then a sum.
  std::atomic<int> wrong_sync{0};
  std::thread sync([&] {
    for (int k = 0; k < rounds; ++k) {
      // all has room for two ints from each of up to 16 ranks; slot r should come back as the pair
      // (k, r).
      int mine[2] = {k, g_rank}, all[2 * 16] = {};
      const std::vector<size_t> counts(g_size, 2);
      failures += qel_comm_allgatherv(mine, 2, all, counts.data(), QEL_INT32, all_ranks, nullptr) != QEL_SUCCESS;
      for (int r = 0; r < g_size; ++r) wrong_sync += all[2 * r] != k || all[2 * r + 1] != r;
      std::vector<float> v(3, static_cast<float>(-k - g_rank));
      failures += qel_comm_allreduce(v.data(), v.data(), 3, QEL_FLOAT, QEL_OP_SUM, all_ranks, nullptr) != QEL_SUCCESS;
      // Each rank adds -k - r, so the sum is -(k * g_size) - ranks_sum.
      for (float x : v) wrong_sync += x != -static_cast<float>(k * g_size) - ranks_sum;
    }
  });
  // Plain MPI on MPI_COMM_WORLD runs beside the library's own threads; every round's sum must
  // still be correct.
  std::thread user([&] {
    for (int k = 0; k < rounds; ++k) {
      int v = k + g_rank, sum = 0;
      MPI_Allreduce(&v, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
      wrong_world += sum != k * g_size + g_size * (g_size - 1) / 2;
    }
  });
  // All threads are joined before the communicator is freed and the counters are read.
  for (std::thread* t : {&reducer, &broadcaster, &averager, &sync, &user}) t->join();
  EXPECT_EQ(qel_comm_free(all_ranks), QEL_SUCCESS);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(wrong_sync, 0);
  EXPECT_EQ(wrong_sums, 0);
  EXPECT_EQ(wrong_bcasts, 0);
  EXPECT_EQ(wrong_means, 0);
  EXPECT_EQ(wrong_world, 0);
}

// what labels the case in failure messages. fn is the function the single stderr line must come
// from. call runs the refused call only when the loop invokes it.
struct BadCall {
  const char* what;
  const char* fn;
  int expected;
  std::function<int()> call;
};

TEST(Errors, BadArgumentsAreRefusedWithOneLine) {
  float x[4] = {};
  char bytes[8] = {};
  uint64_t handle = 0;
  // The second source is null but has four bytes, so gather and scatter with a count of 2 reach a
  // null pointer that carries data.
  void* const srcs[] = {bytes, nullptr};
  const size_t sizes[] = {4, 4};
  const BadCall calls[] = {
      {"null buffer", "qel_allreduce", QEL_ERR_INVALID_ARG, [&] { return qel_allreduce(nullptr, 3, QEL_FLOAT, 0); }},
      {"negative count", "qel_allreduce", QEL_ERR_INVALID_ARG, [&] { return qel_allreduce(x, -1, QEL_FLOAT, 0); }},
      {"byte type", "qel_allreduce", QEL_ERR_INVALID_ARG, [&] { return qel_allreduce(x, 4, QEL_BYTE, 0); }},
      {"null handle", "qel_allreduce_async", QEL_ERR_INVALID_ARG,
       [&] { return qel_allreduce_async(x, 4, QEL_FLOAT, 1, nullptr); }},
      {"negative count", "qel_allreduce_async", QEL_ERR_INVALID_ARG,
       [&] { return qel_allreduce_async(x, -4, QEL_FLOAT, 1, &handle); }},
      {"null buffer", "qel_allreduce_async", QEL_ERR_INVALID_ARG,
       [&] { return qel_allreduce_async(nullptr, 4, QEL_HALF, 1, &handle); }},
      {"negative bytes", "qel_bcast", QEL_ERR_INVALID_ARG, [&] { return qel_bcast(bytes, -1, QEL_BYTE, 0); }},
      {"negative root", "qel_bcast", QEL_ERR_INVALID_ARG, [&] { return qel_bcast(bytes, 8, QEL_BYTE, -1); }},
      {"root past the last rank", "qel_bcast", QEL_ERR_INVALID_ARG,
       [&] { return qel_bcast(bytes, 8, QEL_BYTE, g_size); }},
      {"unknown type", "qel_bcast", QEL_ERR_INVALID_ARG,
       [&] { return qel_bcast(bytes, 8, static_cast<QEL_Type>(16), 0); }},
      {"null buffer", "qel_bcast", QEL_ERR_INVALID_ARG, [&] { return qel_bcast(nullptr, 8, QEL_BYTE, 0); }},
      {"negative count", "qel_memcpy_gather", QEL_ERR_INVALID_ARG,
       [&] { return qel_memcpy_gather(bytes, srcs, sizes, -1); }},
      {"null source with bytes", "qel_memcpy_gather", QEL_ERR_INVALID_ARG,
       [&] { return qel_memcpy_gather(bytes, srcs, sizes, 2); }},
      {"null destination with bytes", "qel_memcpy_scatter", QEL_ERR_INVALID_ARG,
       [&] { return qel_memcpy_scatter(srcs, sizes, 2, bytes); }},
      {"null source", "qel_memcpy_device_to_host", QEL_ERR_INVALID_ARG,
       [&] { return qel_memcpy_device_to_host(bytes, nullptr, 4); }},
      {"null destination", "qel_memcpy_host_to_device", QEL_ERR_INVALID_ARG,
       [&] { return qel_memcpy_host_to_device(nullptr, bytes, 4); }},
      {"pointer not from qel_malloc", "qel_free", QEL_ERR_INVALID_ARG, [&] { return qel_free(bytes); }},
      {"null pointer", "qel_rank", QEL_ERR_INVALID_ARG, [&] { return qel_rank(nullptr); }},
      {"null pointer", "qel_local_size", QEL_ERR_INVALID_ARG, [&] { return qel_local_size(nullptr); }},
  };
  // Each refusal must print exactly one line. That line must equal qel_last_error() plus a
  // newline.
  for (const BadCall& c : calls) {
    int rc = -1;
    const std::string err = stderr_of([&] { rc = c.call(); });
    EXPECT_EQ(rc, c.expected) << c.fn << ": " << c.what;
    EXPECT_TRUE(is_one_line_from(err, c.fn)) << c.what;
    EXPECT_EQ(qel_last_error() + std::string("\n"), err) << c.what;
  }
  // The refused calls must leave the caller's buffers untouched.
  EXPECT_EQ(x[0], 0.0f);
  EXPECT_EQ(bytes[0], 0);
}

TEST(Errors, EveryStatusHasItsOwnText) {
  std::set<std::string> texts;
  // Statuses are taken to run contiguously up to QEL_ERR_PEER_LEFT. The set-size check requires
  // each text to be distinct, which also requires QEL_SUCCESS to be zero.
  for (int status = QEL_SUCCESS; status <= QEL_ERR_PEER_LEFT; ++status) {
    const std::string text = qel_status_string(status);
    EXPECT_NE(text, "unknown qel status") << status;
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), static_cast<size_t>(QEL_ERR_PEER_LEFT + 1));
  // Both the value one past the last status and a negative value fall back to the generic text.
  EXPECT_STREQ(qel_status_string(QEL_ERR_PEER_LEFT + 1), "unknown qel status");
  EXPECT_STREQ(qel_status_string(-1), "unknown qel status");
  // Nobody has left a running job.
  int who = -5;
  // With no peer gone, qel_peer_left returns 0 and does not write its argument.
  EXPECT_EQ(qel_peer_left(&who), 0);
  EXPECT_EQ(who, -5);
}

// Zero-sized work with null pointers must succeed without output. This holds for a synchronous and
// an asynchronous all-reduce, a broadcast, gather, copy and free; the async handle must also be
// waitable.
TEST(Errors, EmptyWorkSucceedsQuietly) {
  uint64_t handle = 0;
  const std::string err = stderr_of([&] {
    EXPECT_EQ(qel_allreduce(nullptr, 0, QEL_HALF, 1), QEL_SUCCESS);
    EXPECT_EQ(qel_bcast(nullptr, 0, QEL_BYTE, 0), QEL_SUCCESS);
    EXPECT_EQ(qel_allreduce_async(nullptr, 0, QEL_FLOAT, 0, &handle), QEL_SUCCESS);
    EXPECT_EQ(qel_wait(handle), QEL_SUCCESS);
    EXPECT_EQ(qel_memcpy_gather(nullptr, nullptr, nullptr, 0), QEL_SUCCESS);
    EXPECT_EQ(qel_memcpy_device_to_host(nullptr, nullptr, 0), QEL_SUCCESS);
    EXPECT_EQ(qel_free(nullptr), QEL_SUCCESS);
  });
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace qel_test
