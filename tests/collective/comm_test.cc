// Communicators made from lists of ranks: each collective within one, two
// used at once, averages over a communicator's own processes, and release.
#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "qel_internal.h"
#include "test_support.h"

namespace qel_test {
namespace {

// A communicator of the listed job ranks (every process calls), with its
// members' job ranks; comm is null where this process is not a member.
struct Made {
  std::vector<int> ranks;
  qel_comm_t comm = nullptr;
  int rank = -1;  // this process's rank in it
  int size() const { return static_cast<int>(ranks.size()); }
};

Made make(std::vector<int> ranks) {
  Made m;
  m.ranks = std::move(ranks);
  EXPECT_EQ(qel_comm_create(m.ranks.data(), m.size(), &m.comm), QEL_SUCCESS);
  const auto at = std::find(m.ranks.begin(), m.ranks.end(), g_rank);
  EXPECT_EQ(m.comm != nullptr, at != m.ranks.end());
  if (m.comm != nullptr) m.rank = static_cast<int>(at - m.ranks.begin());
  return m;
}

std::vector<int> where(bool (*keep)(int)) {
  std::vector<int> out;
  for (int r = 0; r < g_size; ++r)
    if (keep(r)) out.push_back(r);
  return out;
}

int64_t floor_div(int64_t a, int64_t d) { return a / d - (a % d != 0 && (a < 0) != (d < 0) ? 1 : 0); }

// Every collective within m, with values that tell the members apart:
// member i (job rank ranks[i]) contributes from ranks[i].
void every_collective_within(const Made& m) {
  int rank = -1, size = -1, local_rank = -1, local_size = -1;
  ASSERT_EQ(qel_comm_rank(m.comm, &rank), QEL_SUCCESS);
  ASSERT_EQ(qel_comm_size(m.comm, &size), QEL_SUCCESS);
  ASSERT_EQ(qel_comm_local_rank(m.comm, &local_rank), QEL_SUCCESS);
  ASSERT_EQ(qel_comm_local_size(m.comm, &local_size), QEL_SUCCESS);
  EXPECT_EQ(rank, m.rank);
  EXPECT_EQ(size, m.size());
  EXPECT_TRUE(local_rank >= 0 && local_rank < local_size && local_size <= size);

  // Sum, minimum, maximum, product; in place and not.
  const int64_t n = 70000;  // several chunks of the node path
  std::vector<int64_t> in(n), out(n);
  for (int64_t i = 0; i < n; ++i) in[i] = (i % 7) * 10 + g_rank + 1;
  struct Case {
    QEL_Op op;
    int64_t (*of)(const std::vector<int>&, int64_t);
  };
  const Case cases[] = {
      {QEL_OP_SUM, [](const std::vector<int>& rs, int64_t base) { int64_t s = 0; for (int r : rs) s += base + r + 1; return s; }},
      {QEL_OP_MIN, [](const std::vector<int>& rs, int64_t base) { return base + *std::min_element(rs.begin(), rs.end()) + 1; }},
      {QEL_OP_MAX, [](const std::vector<int>& rs, int64_t base) { return base + *std::max_element(rs.begin(), rs.end()) + 1; }},
      {QEL_OP_PRODUCT, [](const std::vector<int>& rs, int64_t base) { int64_t p = 1; for (int r : rs) p *= base + r + 1; return p; }},
  };
  for (const Case& c : cases) {
    for (bool in_place : {false, true}) {
      std::vector<int64_t> buf = in;
      ASSERT_EQ(qel_comm_allreduce(buf.data(), in_place ? buf.data() : out.data(), n, QEL_INT64, c.op, m.comm, nullptr),
                QEL_SUCCESS);
      const std::vector<int64_t>& got = in_place ? buf : out;
      for (int64_t i = 0; i < n; i += 997) ASSERT_EQ(got[i], c.of(m.ranks, (i % 7) * 10)) << "op " << c.op << " at " << i;
    }
  }

  // Averages divide by the communicator's size; integers floor-divide.
  {
    std::vector<int32_t> v(5), w(5);
    for (int i = 0; i < 5; ++i) v[i] = (i - 2) * 7 - g_rank;
    ASSERT_EQ(qel_comm_allreduce(v.data(), w.data(), 5, QEL_INT32, QEL_OP_AVERAGE, m.comm, nullptr), QEL_SUCCESS);
    for (int i = 0; i < 5; ++i) {
      int64_t s = 0;
      for (int r : m.ranks) s += (i - 2) * 7 - r;
      EXPECT_EQ(w[i], floor_div(s, m.size())) << "int32 average at " << i;
    }
    std::vector<double> d(3, 1.0 + g_rank);
    ASSERT_EQ(qel_comm_allreduce(d.data(), d.data(), 3, QEL_DOUBLE, QEL_OP_AVERAGE, m.comm, nullptr), QEL_SUCCESS);
    double expected = 0;
    for (int r : m.ranks) expected += 1.0 + r;
    EXPECT_EQ(d[2], expected / m.size());
  }

  // Members other than the first contribute nothing (send NULL): the
  // average is over the one that does.
  {
    std::vector<int64_t> v(4, -7 - g_rank);
    ASSERT_EQ(qel_comm_allreduce(m.rank == 0 ? v.data() : nullptr, v.data(), 4, QEL_INT64, qel_op_average_over(1),
                                 m.comm, nullptr),
              QEL_SUCCESS);
    EXPECT_EQ(v[3], -7 - m.ranks[0]);
    std::vector<float> f(3, 2.0f + g_rank);
    ASSERT_EQ(qel_comm_allreduce(m.rank == 0 ? f.data() : nullptr, f.data(), 3, QEL_FLOAT, QEL_OP_MIN, m.comm, nullptr),
              QEL_SUCCESS);
    EXPECT_EQ(f[0], 2.0f + m.ranks[0]);
  }

  // Started, then completed.
  {
    std::vector<float> a(1000, 1.0f + g_rank), b(1000, 0.0f);
    uint64_t h1 = 0, h2 = 0;
    ASSERT_EQ(qel_comm_allreduce_start(a.data(), a.data(), 1000, QEL_FLOAT, QEL_OP_SUM, m.comm, nullptr, &h1), QEL_SUCCESS);
    ASSERT_EQ(qel_comm_allreduce_start(a.data() + 0, b.data(), 0, QEL_FLOAT, QEL_OP_SUM, m.comm, nullptr, &h2), QEL_SUCCESS);
    ASSERT_EQ(qel_wait(h1), QEL_SUCCESS);
    ASSERT_EQ(qel_wait(h2), QEL_SUCCESS);
    float expected = 0;
    for (int r : m.ranks) expected += 1.0f + r;
    EXPECT_EQ(a[999], expected);
  }

  // Broadcast from the last member.
  {
    std::vector<int32_t> v(10, g_rank), w(10, -1);
    const int root = m.size() - 1;
    ASSERT_EQ(qel_comm_bcast(m.rank == root ? v.data() : nullptr, w.data(), 10, QEL_INT32, root, m.comm, nullptr),
              QEL_SUCCESS);
    EXPECT_EQ(w[9], m.ranks[root]);
  }

  // Allgatherv: member i sends i + 1 elements holding its job rank.
  {
    std::vector<size_t> counts(m.size());
    for (int i = 0; i < m.size(); ++i) counts[i] = i + 1;
    std::vector<int16_t> mine(m.rank + 1, static_cast<int16_t>(g_rank));
    std::vector<int16_t> all(std::accumulate(counts.begin(), counts.end(), size_t{0}), -1);
    ASSERT_EQ(qel_comm_allgatherv(mine.data(), mine.size(), all.data(), counts.data(), QEL_INT16, m.comm, nullptr),
              QEL_SUCCESS);
    size_t at = 0;
    for (int i = 0; i < m.size(); ++i)
      for (size_t k = 0; k < counts[i]; ++k) EXPECT_EQ(all[at++], m.ranks[i]);
  }

  // Alltoallv: member i sends j + 1 elements of value 100 * i + j to member j.
  {
    std::vector<size_t> send_counts(m.size()), recv_counts(m.size(), m.rank + 1);
    std::vector<int32_t> send;
    for (int j = 0; j < m.size(); ++j) {
      send_counts[j] = j + 1;
      send.insert(send.end(), j + 1, 100 * m.rank + j);
    }
    std::vector<int32_t> recv(static_cast<size_t>(m.size()) * (m.rank + 1), -1);
    ASSERT_EQ(qel_comm_alltoallv(send.data(), send_counts.data(), recv.data(), recv_counts.data(), QEL_INT32, m.comm,
                                 nullptr),
              QEL_SUCCESS);
    for (int i = 0; i < m.size(); ++i) EXPECT_EQ(recv[i * (m.rank + 1)], 100 * i + m.rank);
  }

  // Reduce-scatter of averages: member i gets i + 1 elements.
  {
    std::vector<int64_t> counts(m.size());
    for (int i = 0; i < m.size(); ++i) counts[i] = i + 1;
    const int64_t total = std::accumulate(counts.begin(), counts.end(), int64_t{0});
    std::vector<int64_t> send(total);
    for (int64_t k = 0; k < total; ++k) send[k] = k - 3 * g_rank;
    std::vector<int64_t> recv(counts[m.rank], 0);
    ASSERT_EQ(qel_comm_reducescatter(send.data(), recv.data(), counts.data(), QEL_INT64, QEL_OP_AVERAGE, m.comm, nullptr),
              QEL_SUCCESS);
    const int64_t first = m.rank * (m.rank + 1) / 2;
    for (int64_t k = 0; k < counts[m.rank]; ++k) {
      int64_t s = 0;
      for (int r : m.ranks) s += first + k - 3 * r;
      EXPECT_EQ(recv[k], floor_div(s, m.size())) << "element " << k;
    }
  }
}

TEST(Comm, EvenAndOddRanksEachRunEveryCollective) {
  Made even = make(where([](int r) { return r % 2 == 0; }));
  Made odd = g_size > 1 ? make(where([](int r) { return r % 2 == 1; })) : Made{};
  every_collective_within(g_rank % 2 == 0 ? even : odd);
  EXPECT_EQ(qel_comm_free(even.comm), QEL_SUCCESS);
  EXPECT_EQ(qel_comm_free(odd.comm), QEL_SUCCESS);
}

// All ranks in reverse order, and the first and last rank: member order is
// list order, and a process in both uses both.
TEST(Comm, OverlappingListsInTheirOwnOrder) {
  std::vector<int> reversed(g_size);
  std::iota(reversed.rbegin(), reversed.rend(), 0);
  Made all = make(reversed);
  Made ends = make(g_size > 1 ? std::vector<int>{g_size - 1, 0} : std::vector<int>{0});
  every_collective_within(all);
  if (ends.comm != nullptr) every_collective_within(ends);
  qel_comm_t world = nullptr;
  ASSERT_EQ(qel_comm_world(&world), QEL_SUCCESS);
  every_collective_within(Made{where([](int) { return true; }), world, g_rank});
  EXPECT_EQ(qel_comm_free(world), QEL_SUCCESS);  // does nothing
  int size = 0;
  EXPECT_EQ(qel_comm_size(world, &size), QEL_SUCCESS);
  EXPECT_EQ(size, g_size);
  EXPECT_EQ(qel_comm_free(all.comm), QEL_SUCCESS);
  EXPECT_EQ(qel_comm_free(ends.comm), QEL_SUCCESS);
}

// Two threads, one per communicator, each a run of all-reduces; the
// processes start them in opposite orders.  Every result is its own
// communicator's.
TEST(Comm, TwoCommunicatorsUsedAtOnceDoNotMix) {
  qel_comm_t world = nullptr;
  ASSERT_EQ(qel_comm_world(&world), QEL_SUCCESS);
  Made all = make(where([](int) { return true; }));
  const qel_comm_t comms[2] = {world, all.comm};
  std::vector<int> bad(2, 0);
  auto run = [&](int which) {
    for (int k = 0; k < 40; ++k) {
      std::vector<float> v(3000, static_cast<float>(1000 * which + k));
      if (qel_comm_allreduce(v.data(), v.data(), 3000, QEL_FLOAT, QEL_OP_AVERAGE, comms[which], nullptr) != QEL_SUCCESS ||
          v[2999] != static_cast<float>(1000 * which + k))
        ++bad[which];
    }
  };
  const int first = g_rank % 2;
  std::thread a([&] { run(first); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::thread b([&] { run(1 - first); });
  a.join();
  b.join();
  EXPECT_EQ(bad[0], 0);
  EXPECT_EQ(bad[1], 0);
  EXPECT_EQ(qel_comm_free(all.comm), QEL_SUCCESS);
}

// Calls between qel_group_start and qel_group_end are reduced together at
// the end: pieces of several sizes, one contributing nothing, an integer
// average over fewer contributors, a call on another communicator and one
// of another type (runs of their own), nested groups; through the node path
// and through MPI.  Nothing is written before the end.
TEST(Comm, GroupedCallsAreReducedAtTheEnd) {
  qel_comm_t world = nullptr;
  ASSERT_EQ(qel_comm_world(&world), QEL_SUCCESS);
  Made all = make(where([](int) { return true; }));
  int64_t sum_ranks = 0;
  for (int r = 0; r < g_size; ++r) sum_ranks += r;
  const int64_t sizes[] = {1, 700, 0, 70001};
  for (int node_path : {1, 0}) {
    const int before = qel_internal_set_node_path(node_path);
    std::vector<std::vector<int64_t>> in, out;
    for (int64_t n : sizes) {
      in.emplace_back(n);
      for (int64_t i = 0; i < n; ++i) in.back()[i] = i * 3 - g_rank;
      out.emplace_back(n, -99);
    }
    std::vector<int64_t> idle(5, -99);  // rank 0 contributes nothing
    std::vector<int64_t> avg(9, 10 * g_rank + 1), avg_out(9, -99);
    std::vector<double> dbl(4, 0.5 + g_rank);
    std::vector<int32_t> other(6, g_rank + 1);
    ASSERT_EQ(qel_group_start(), QEL_SUCCESS);
    for (size_t k = 0; k < in.size(); ++k)
      ASSERT_EQ(qel_comm_allreduce(in[k].data(), out[k].data(), sizes[k], QEL_INT64, QEL_OP_SUM, world, nullptr),
                QEL_SUCCESS);
    ASSERT_EQ(qel_comm_allreduce(g_rank == 0 ? nullptr : in[1].data(), idle.data(), 5, QEL_INT64, QEL_OP_SUM, world,
                                 nullptr),
              QEL_SUCCESS);
    ASSERT_EQ(qel_group_start(), QEL_SUCCESS);
    ASSERT_EQ(qel_comm_allreduce(avg.data(), avg_out.data(), 9, QEL_INT64, qel_op_average_over(g_size + 1), world,
                                 nullptr),
              QEL_SUCCESS);
    ASSERT_EQ(qel_group_end(), QEL_SUCCESS);  // inner: nothing yet
    ASSERT_EQ(qel_comm_allreduce(dbl.data(), dbl.data(), 4, QEL_DOUBLE, QEL_OP_MAX, world, nullptr), QEL_SUCCESS);
    ASSERT_EQ(qel_comm_allreduce(other.data(), other.data(), 6, QEL_INT32, QEL_OP_PRODUCT, all.comm, nullptr),
              QEL_SUCCESS);
    EXPECT_EQ(out[3][70000], -99);
    EXPECT_EQ(idle[0], -99);
    EXPECT_EQ(avg_out[0], -99);
    EXPECT_EQ(dbl[0], 0.5 + g_rank);
    EXPECT_EQ(other[0], g_rank + 1);
    ASSERT_EQ(qel_group_end(), QEL_SUCCESS);
    for (size_t k = 0; k < in.size(); ++k)
      for (int64_t i = 0; i < sizes[k]; i += 997)
        ASSERT_EQ(out[k][i], i * 3 * g_size - sum_ranks) << "piece " << k << " at " << i << " node path " << node_path;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(idle[i], i * 3 * (g_size - 1) - sum_ranks);
    int64_t avg_sum = 0;
    for (int r = 0; r < g_size; ++r) avg_sum += 10 * r + 1;
    EXPECT_EQ(avg_out[8], floor_div(avg_sum, g_size + 1));
    EXPECT_EQ(dbl[3], 0.5 + (g_size - 1));
    int32_t product = 1;
    for (int r = 0; r < g_size; ++r) product *= r + 1;
    EXPECT_EQ(other[5], product);
    qel_internal_set_node_path(before);
  }
  // An empty group; an end without a start.
  ASSERT_EQ(qel_group_start(), QEL_SUCCESS);
  EXPECT_EQ(qel_group_end(), QEL_SUCCESS);
  const std::string err = stderr_of([] { EXPECT_EQ(qel_group_end(), QEL_ERR_INVALID_ARG); });
  EXPECT_TRUE(is_one_line_from(err, "qel_group_end"));
  EXPECT_EQ(qel_comm_free(all.comm), QEL_SUCCESS);
}

// Lists refused everywhere with one line: out of range, repeated, empty,
// and (with several processes) different lists.
TEST(Comm, BadListsAreRefusedEverywhere) {
  struct Case {
    std::vector<int> ranks;
  };
  std::vector<Case> cases = {{{g_size}}, {{0, 0}}, {{}}, {{-1}}};
  if (g_size > 1) cases.push_back({{g_rank == 0 ? 0 : 1}});
  for (const Case& c : cases) {
    qel_comm_t comm = reinterpret_cast<qel_comm_t>(&cases);
    int rc = -1;
    const std::string err = stderr_of([&] { rc = qel_comm_create(c.ranks.data(), static_cast<int>(c.ranks.size()), &comm); });
    EXPECT_EQ(rc, QEL_ERR_INVALID_ARG);
    EXPECT_EQ(comm, nullptr);
    EXPECT_TRUE(is_one_line_from(err, "qel_comm_create"));
  }
  int v = 0;
  const std::string err = stderr_of([&] { EXPECT_EQ(qel_comm_size(nullptr, &v), QEL_ERR_INVALID_ARG); });
  EXPECT_TRUE(is_one_line_from(err, "qel_comm_size"));
  qel_comm_t world = nullptr;
  ASSERT_EQ(qel_comm_world(&world), QEL_SUCCESS);
  float x = 1;
  const std::string avg = stderr_of([&] {
    EXPECT_EQ(qel_comm_allreduce(&x, &x, 1, QEL_FLOAT, qel_op_average_over(0), world, nullptr), QEL_ERR_INVALID_ARG);
  });
  EXPECT_TRUE(is_one_line_from(avg, "qel_comm_allreduce"));
}

}  // namespace
}  // namespace qel_test
