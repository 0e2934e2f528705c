// qel_comm_allreduce (pieces grouped) for every element type and operation,
// and qel_comm_reducescatter: exact results on both host paths, every process with
// the same bits.
#include <mpi.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qel_internal.h"
#include "test_support.h"
#include "typed.h"

namespace qel_test {
namespace {

// The node path on or off and the chunk limits of both paths (elements of
// the type; 0: the defaults), restored at the end.
class HostPaths {
 public:
  // Both paths get the same chunk in elements. The node path's limit is in bytes, so it is set to
  // chunk times the element size; chunk 0 keeps the defaults.
  HostPaths(size_t element_size, int64_t chunk, bool node_path) {
    qel_internal_set_chunk_elements(chunk);
    qel_internal_set_node_chunk_bytes(chunk * static_cast<int64_t>(element_size));
    qel_internal_set_node_path(node_path);
  }
  // Restores the default chunks and turns the node path back on, also when an ASSERT ends a test
  // early, so later tests start from the defaults.
  ~HostPaths() {
    qel_internal_set_chunk_elements(0);
    qel_internal_set_node_chunk_bytes(0);
    qel_internal_set_node_path(1);
  }
};

// Whether every process holds the same bytes.
testing::AssertionResult same_on_every_process(const std::vector<unsigned char>& bytes) {
  // Every byte is folded into a 64-bit hash by xor and then multiply, and all ranks exchange their
  // hashes; a rank whose hash differs holds other bits. MPI_Allgather is collective, so every rank
  // must reach this call at the same point, even when a check has already failed.
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char b : bytes) hash = (hash ^ b) * 1099511628211ull;
  std::vector<uint64_t> all(static_cast<size_t>(g_size));
  MPI_Allgather(&hash, 1, MPI_UINT64_T, all.data(), 1, MPI_UINT64_T, MPI_COMM_WORLD);
  for (int r = 0; r < g_size; ++r)
    if (all[r] != hash) return testing::AssertionFailure() << "rank " << r << " holds other bits";
  return testing::AssertionSuccess();
}

std::vector<QEL_Op> ops_of(QEL_Type type) {
  // Complex values have no order, so only sum and product apply; the bad-argument tests further
  // down expect complex minimum and maximum to be refused.
  if (is_complex(type)) return {QEL_OP_SUM, QEL_OP_PRODUCT};
  return {QEL_OP_SUM, QEL_OP_MIN, QEL_OP_MAX, QEL_OP_PRODUCT};
}

class AllreduceExTypes : public testing::TestWithParam<QEL_Type> {};

// Every operation (and for floating-point types the sum divided), on the
// node path and over MPI alone, with the default chunks and chunks of 64
// elements, in place and from separate inputs, the buffer cut into two
// pieces at a place that depends on the rank.
TEST_P(AllreduceExTypes, ExactOnBothPaths) {
  const QEL_Type type = GetParam();
  // The buffer has 1001 elements; the cut at 100 + 37 * rank elements stays inside them up to rank
  // 24.
  const int64_t count = 1001;
  struct Reduction {
    QEL_Op op;
    int divisor;
  };
  std::vector<Reduction> reductions;
  for (QEL_Op op : ops_of(type)) reductions.push_back({op, 0});
  // Floating-point types also check the sum divided by 3 and by the number of processes.
  if (is_floating_type(type)) {
    reductions.push_back({QEL_OP_SUM, 3});
    reductions.push_back({QEL_OP_SUM, g_size});
  }
  Typed input(type, count);
  input.fill(g_rank);
  const size_t size = input.element_size();
  // The two pieces differ in length from rank to rank (rank 0 cuts at 100 elements, rank 1 at 137)
  // while the whole buffer is the same size everywhere, so the result must not depend on where
  // each rank cuts.
  const size_t cut = static_cast<size_t>(100 + 37 * g_rank) * size;
  for (const Reduction& red : reductions) {
    const Typed want = expected_reduction(type, red.op, red.divisor, count, g_size);
    for (bool node_path : {true, false}) {
      for (int64_t chunk : {0, 64}) {
        for (bool in_place : {false, true}) {
          SCOPED_TRACE(testing::Message() << op_name(red.op) << " / " << red.divisor << (node_path ? " node" : " mpi")
                                          << " chunk " << chunk << (in_place ? " in place" : " separate"));
          HostPaths paths(size, chunk, node_path);
          Typed src = input;
          Typed out(type, count);
          // Filling the output with 0x5A keeps an element that was never written from matching by
          // chance as zero.
          std::memset(out.data(), 0x5A, out.bytes());
          char* s = static_cast<char*>(src.data());
          // In place, source and destination are the same two pieces of src.
          char* d = static_cast<char*>(in_place ? src.data() : out.data());
          void* dsts[] = {d, d + cut};
          const void* srcs[] = {s, s + cut};
          const size_t sizes[] = {cut, src.bytes() - cut};
          ASSERT_EQ(allreduce_pieces(dsts, srcs, sizes, 2, type, divided(red.op, red.divisor)), QEL_SUCCESS);
          const Typed& got = in_place ? src : out;
          EXPECT_TRUE(same_elements(type, got, want));
          EXPECT_TRUE(same_on_every_process(got.raw()));
          // With separate buffers the input must come through unchanged.
          if (!in_place) {
            EXPECT_EQ(src.raw(), input.raw()) << "the input changed";
          }
        }
      }
    }
  }
}

// There is one instance of the suite per reducible type, named by type_name.
INSTANTIATE_TEST_SUITE_P(Types, AllreduceExTypes, testing::ValuesIn(all_reducible_types()),
                         [](const testing::TestParamInfo<QEL_Type>& info) { return type_name(info.param); });

// Between the processes of one node, values are combined in rank order,
// halves and bfloat16 accumulated in float and rounded once.  The values
// make the order visible: (1 + 1e8) - 1e8 is 0 in float, 1 in other
// orders; 2048 + 1 + 1 is 2050 rounded once, 2048 rounded per step.
TEST(AllreduceEx, NodePathCombinesInRankOrder) {
  int local_size = 0;
  ASSERT_EQ(qel_local_size(&local_size), QEL_SUCCESS);
  if (local_size != g_size) GTEST_SKIP() << "processes on several nodes: MPI combines the nodes' sums in its order";
  struct Case {
    QEL_Type type;
    double values[3];
  };
  // Rank r contributes values[r % 3]. Floats are 8 apart near 1e8, so 1 + 1e8 rounds to 1e8, and
  // subtracting 1e8 in rank order gives 0. Halves step by 2 near 2048, so 2048 + 1 ties back to
  // 2048 at each step, while 2050 summed in float is exact. bfloat16 steps by 2 near 256 in the
  // same way. With only two processes the third value does not take part.
  const Case cases[] = {
      {QEL_FLOAT, {1, 1e8, -1e8}},
      {QEL_DOUBLE, {1, 1e17, -1e17}},
      {QEL_HALF, {2048, 1, 1}},
      {QEL_BFLOAT16, {256, 1, 1}},
      {QEL_COMPLEX64, {1, 1e8, -1e8}},
  };
  // Element size 1 does no harm here because chunk 0 keeps the defaults.
  HostPaths paths(1, 0, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(type_name(c.type));
    const int64_t count = 37;
    std::vector<Typed> inputs;
    for (int r = 0; r < g_size; ++r) {
      inputs.emplace_back(c.type, count);
      // Each element gets the pair {v, -v} of rank r's value v.
      for (int64_t i = 0; i < count; ++i) inputs.back().set_number(i, {c.values[r % 3], -c.values[r % 3]});
    }
    Typed buf = inputs[g_rank];
    ASSERT_EQ(qel_comm_allreduce(buf.data(), buf.data(), count, c.type, QEL_OP_SUM, world(), nullptr), QEL_SUCCESS);
    // The expected sum is built from these inputs instead of from fill; every rank builds all
    // ranks' arrays here.
    EXPECT_TRUE(same_elements(c.type, buf, expected_reduction(c.type, QEL_OP_SUM, 0, count, g_size, &inputs)));
  }
}

class ReducescatterTypes : public testing::TestWithParam<QEL_Type> {};

// Blocks of different sizes (rank 1's empty), every operation, both paths,
// default chunks and chunks of 64 elements: each rank gets its block of the
// reduction of everybody's whole buffer.
TEST_P(ReducescatterTypes, EachRankGetsItsBlock) {
  const QEL_Type type = GetParam();
  std::vector<int64_t> counts(static_cast<size_t>(g_size));
  int64_t total = 0, mine_at = 0;
  for (int r = 0; r < g_size; ++r) {
    // Rank 1's block is empty and the others have 150 + 77 * r elements: rank 0 has 150, rank 2
    // has 304 and rank 3 has 381. mine_at is this rank's first element in the whole reduction.
    counts[r] = r == 1 ? 0 : 150 + 77 * r;
    if (r == g_rank) mine_at = total;
    total += counts[r];
  }
  Typed input(type, total);
  input.fill(g_rank);
  std::vector<std::pair<QEL_Op, int>> reductions;
  for (QEL_Op op : ops_of(type)) reductions.push_back({op, 0});
  // Floating-point types also check the sum divided by g_size + 1.
  if (is_floating_type(type)) reductions.push_back({QEL_OP_SUM, g_size + 1});
  for (const auto& red : reductions) {
    const Typed want = expected_reduction(type, red.first, red.second, total, g_size);
    for (bool node_path : {true, false}) {
      for (int64_t chunk : {0, 64}) {
        SCOPED_TRACE(testing::Message() << op_name(red.first) << " / " << red.second << (node_path ? " node" : " mpi")
                                        << " chunk " << chunk);
        HostPaths paths(input.element_size(), chunk, node_path);
        // One extra element past the block is filled with 0x5A and copied into guard, to catch a
        // write beyond the block.
        Typed out(type, counts[g_rank] + 1);
        std::memset(out.data(), 0x5A, out.bytes());
        const std::vector<unsigned char> guard(out.raw().end() - static_cast<long>(out.element_size()), out.raw().end());
        ASSERT_EQ(qel_comm_reducescatter(input.data(), out.data(), counts.data(), type, divided(red.first, red.second),
                                         world(), nullptr),
                  QEL_SUCCESS);
        Typed block(type, counts[g_rank]);
        // The expected block is this rank's slice of the full reduction, starting mine_at elements
        // in.
        std::memcpy(block.data(), &want.raw()[mine_at * want.element_size()], block.bytes());
        Typed got(type, counts[g_rank]);
        std::memcpy(got.data(), out.data(), got.bytes());
        EXPECT_TRUE(same_elements(type, got, block));
        EXPECT_EQ(std::vector<unsigned char>(out.raw().end() - static_cast<long>(out.element_size()), out.raw().end()),
                  guard)
            << "written past the block";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Types, ReducescatterTypes, testing::ValuesIn(all_reducible_types()),
                         [](const testing::TestParamInfo<QEL_Type>& info) { return type_name(info.param); });

TEST(Reducescatter, BadArgumentsAreRefused) {
  std::vector<float> a(16 * g_size), b(16);
  // negative differs from counts only in the last rank's entry, so every rank passes a count of
  // -1.
  std::vector<int64_t> counts(static_cast<size_t>(g_size), 4), negative = counts, zeros(static_cast<size_t>(g_size), 0);
  negative[g_size - 1] = -1;
  const struct {
    const char* what;
    std::function<int()> call;
  } calls[] = {
      {"negative count",
       [&] { return qel_comm_reducescatter(a.data(), b.data(), negative.data(), QEL_FLOAT, QEL_OP_SUM, world(), nullptr); }},
      {"null counts",
       [&] { return qel_comm_reducescatter(a.data(), b.data(), nullptr, QEL_FLOAT, QEL_OP_SUM, world(), nullptr); }},
      {"complex minimum",
       [&] { return qel_comm_reducescatter(a.data(), b.data(), counts.data(), QEL_COMPLEX64, QEL_OP_MIN, world(), nullptr); }},
      {"average of bool",
       [&] { return qel_comm_reducescatter(a.data(), b.data(), counts.data(), QEL_BOOL, QEL_OP_AVERAGE, world(), nullptr); }},
      {"receive buffer inside the send buffer",
       [&] { return qel_comm_reducescatter(a.data(), a.data() + 1, counts.data(), QEL_FLOAT, QEL_OP_SUM, world(), nullptr); }},
  };
  for (const auto& c : calls) {
    int rc = -1;
    const std::string err = stderr_of([&] { rc = c.call(); });
    EXPECT_EQ(rc, QEL_ERR_INVALID_ARG) << c.what;
    EXPECT_TRUE(is_one_line_from(err, "qel_comm_reducescatter")) << c.what;
  }
  // With all counts zero, null buffers are accepted and nothing is written to stderr.
  const std::string quiet = stderr_of([&] {
    EXPECT_EQ(qel_comm_reducescatter(nullptr, nullptr, zeros.data(), QEL_BOOL, QEL_OP_MIN, world(), nullptr), QEL_SUCCESS);
  });
  EXPECT_EQ(quiet, "");
}

TEST(AllreduceEx, TypeSizes) {
  // The expected sizes are indexed by the numeric value of QEL_Type, 0 through 15; 16 and -1 lie
  // outside that range and must give size 0.
  const size_t sizes[] = {4, 2, 1, 8, 2, 1, 1, 2, 2, 4, 4, 8, 8, 8, 16, 1};
  for (int t = 0; t < 16; ++t) EXPECT_EQ(qel_type_size(static_cast<QEL_Type>(t)), sizes[t]) << t;
  EXPECT_EQ(qel_type_size(static_cast<QEL_Type>(16)), 0u);
  EXPECT_EQ(qel_type_size(static_cast<QEL_Type>(-1)), 0u);
}

TEST(AllreduceEx, BadArgumentsAreRefused) {
  double x[2] = {1, 2};
  struct Case {
    const char* what;
    QEL_Type type;
    // op is an int so that out-of-range values such as QEL_OP_AVERAGE + 1 and -1 can be formed.
    int op;
  } cases[] = {
      {"bytes are not reduced", QEL_BYTE, QEL_OP_SUM},
      {"unknown type", static_cast<QEL_Type>(16), QEL_OP_SUM},
      {"unknown operation", QEL_DOUBLE, QEL_OP_AVERAGE + 1},
      {"negative operation", QEL_DOUBLE, -1},
      {"complex minimum", QEL_COMPLEX64, QEL_OP_MIN},
      {"complex maximum", QEL_COMPLEX128, QEL_OP_MAX},
      {"average of bool", QEL_BOOL, QEL_OP_AVERAGE},
      {"average over no process", QEL_DOUBLE, qel_op_average_over(0)},
  };
  for (const Case& c : cases) {
    int rc = -1;
    const std::string err = stderr_of(
        [&] { rc = qel_comm_allreduce(x, x, 1, c.type, static_cast<QEL_Op>(c.op), world(), nullptr); });
    EXPECT_EQ(rc, QEL_ERR_INVALID_ARG) << c.what;
    EXPECT_TRUE(is_one_line_from(err, "qel_comm_allreduce")) << c.what;
  }
  // Refused calls must leave the buffer as it was.
  EXPECT_EQ(x[0], 1.0);
  // Nothing to do is done at once.
  const std::string quiet = stderr_of([&] {
    // A count of 0 succeeds at once, even with null buffers.
    EXPECT_EQ(qel_comm_allreduce(x, x, 0, QEL_INT8, QEL_OP_MAX, world(), nullptr), QEL_SUCCESS);
    EXPECT_EQ(qel_comm_allreduce(nullptr, nullptr, 0, QEL_BOOL, QEL_OP_SUM, world(), nullptr), QEL_SUCCESS);
  });
  EXPECT_EQ(quiet, "");
}

}  // namespace
}  // namespace qel_test
