// Synchronous and asynchronous all-reduce across the processes of the job.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "qel_half.h"
#include "qel_internal.h"
#include "test_support.h"

namespace qel_test {
namespace {

const float kInf = std::numeric_limits<float>::infinity();
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kSentinel = 1234.0f;  // exact in half and float

// A buffer of float or half elements, read and written as float, with one
// sentinel element past the end that no reduction may touch.
class Elements {
 public:
  Elements(QEL_Type type, int64_t count)
      : type_(type), count_(count), bytes_((count + 1) * (type == QEL_HALF ? 2 : 4)) {
    set(count, kSentinel);
  }
  void* data() { return bytes_.data(); }
  int64_t count() const { return count_; }
  void set(int64_t i, float v) {
    if (type_ == QEL_HALF) {
      const uint16_t h = qel::float_to_half(v);
      std::memcpy(&bytes_[i * 2], &h, 2);
    } else {
      std::memcpy(&bytes_[i * 4], &v, 4);
    }
  }
  float get(int64_t i) const {
    if (type_ == QEL_FLOAT) {
      float v;
      std::memcpy(&v, &bytes_[i * 4], 4);
      return v;
    }
    uint16_t h;
    std::memcpy(&h, &bytes_[i * 2], 2);
    return qel::half_to_float(h);
  }
  // The value v as this buffer's type stores it.
  float stored(float v) const { return type_ == QEL_HALF ? qel::half_to_float(qel::float_to_half(v)) : v; }
  bool sentinel_intact() const { return get(count_) == kSentinel; }

 private:
  QEL_Type type_;
  int64_t count_;
  std::vector<unsigned char> bytes_;
};

bool same(float a, float b) { return std::isnan(a) ? std::isnan(b) : a == b; }

// What rank r contributes at element i: small multiples of 1/2, whose sums
// are exact in half and float, after three special elements.
float contribution(int r, int64_t i) {
  switch (i) {
    case 0: return r == 0 ? kInf : 1.0f;                     // inf + finite = inf
    case 1: return r == 0 ? kNan : 1.0f;                     // NaN spreads
    case 2: return r == 0 ? kInf : r == 1 ? -kInf : 0.0f;    // inf - inf = NaN
    default: return static_cast<float>((i * 7 + r * 3) % 23 - 11) + 0.5f * static_cast<float>((i + r) % 2);
  }
}

Elements contributions(QEL_Type type, int64_t count) {
  Elements e(type, count);
  for (int64_t i = 0; i < count; ++i) e.set(i, contribution(g_rank, i));
  return e;
}

// Compares the reduced buffer with the sum (or mean) over all ranks.
testing::AssertionResult reduced_correctly(const Elements& e, bool average) {
  for (int64_t i = 0; i < e.count(); ++i) {
    float sum = 0.0f;
    for (int r = 0; r < g_size; ++r) sum += contribution(r, i);
    const float expected = e.stored(average ? sum / static_cast<float>(g_size) : sum);
    if (!same(e.get(i), expected))
      return testing::AssertionFailure() << "element " << i << " is " << e.get(i) << ", expected " << expected;
  }
  if (!e.sentinel_intact()) return testing::AssertionFailure() << "the element past the end was written";
  return testing::AssertionSuccess();
}

struct ReduceCase {
  QEL_Type type;
  int64_t count;
  bool average;
  bool async;
  int64_t chunk;  // elements per MPI call and per chunk of the node path; 0 for the default
  bool mpi_only;  // the node path switched off
};

// Sets the chunk limits of both paths to chunk elements of type (0: the
// defaults) and the node path on or off, and restores them.
class Paths {
 public:
  Paths(QEL_Type type, int64_t chunk, bool mpi_only) {
    qel_internal_set_chunk_elements(chunk);
    qel_internal_set_node_chunk_bytes(chunk * (type == QEL_HALF ? 2 : 4));
    qel_internal_set_node_path(!mpi_only);
  }
  ~Paths() {
    qel_internal_set_chunk_elements(0);
    qel_internal_set_node_chunk_bytes(0);
    qel_internal_set_node_path(1);
  }
};

class AllreduceTest : public testing::TestWithParam<ReduceCase> {};

TEST_P(AllreduceTest, MatchesTheSumOverRanks) {
  const ReduceCase& c = GetParam();
  Paths paths(c.type, c.chunk, c.mpi_only);
  Elements e = contributions(c.type, c.count);
  if (c.async) {
    uint64_t handle = 0;
    ASSERT_EQ(qel_allreduce_async(e.data(), c.count, c.type, c.average, &handle), QEL_SUCCESS);
    ASSERT_EQ(qel_wait(handle), QEL_SUCCESS);
  } else {
    ASSERT_EQ(qel_allreduce(e.data(), c.count, c.type, c.average), QEL_SUCCESS);
  }
  EXPECT_TRUE(reduced_correctly(e, c.average));
}

void PrintTo(const ReduceCase& c, std::ostream* os) {
  *os << (c.type == QEL_HALF ? "half" : "float") << " x" << c.count << (c.average ? " average" : " sum")
      << (c.async ? " async" : " sync") << " chunk " << c.chunk << (c.mpi_only ? " mpi only" : "");
}

std::vector<ReduceCase> reduce_cases() {
  std::vector<ReduceCase> cases;
  for (QEL_Type type : {QEL_FLOAT, QEL_HALF})
    for (int64_t count : {1, 7, 1001})  // 1001: a multiple of neither 2 nor 3
      for (bool average : {false, true})
        for (bool async : {false, true})
          for (int64_t chunk : {0, 5, 64})  // 64: parts of several elements per process
            for (bool mpi_only : {false, true})
              if (!async || !mpi_only) cases.push_back({type, count, average, async, chunk, mpi_only});
  return cases;
}

std::string case_name(const testing::TestParamInfo<ReduceCase>& info) {
  const ReduceCase& c = info.param;
  return std::string(c.type == QEL_HALF ? "half" : "float") + "_n" + std::to_string(c.count) +
         (c.average ? "_average" : "_sum") + (c.async ? "_async" : "_sync") +
         (c.chunk ? "_chunk" + std::to_string(c.chunk) : "") + (c.mpi_only ? "_mpi" : "");
}

INSTANTIATE_TEST_SUITE_P(Cases, AllreduceTest, testing::ValuesIn(reduce_cases()), case_name);

TEST(AllreduceChunks, LimitIsSetAndRestored) {
  EXPECT_EQ(qel_internal_set_chunk_elements(3), QEL_DEFAULT_CHUNK_ELEMENTS);
  EXPECT_EQ(qel_internal_set_chunk_elements(int64_t{1} << 40), 3);
  EXPECT_EQ(qel_internal_set_chunk_elements(0), QEL_DEFAULT_CHUNK_ELEMENTS);
}

// Pieces cut differently on every process, some in place, some not, one
// empty, one without a destination on rank 1, reduce like the buffer they
// make together, on both paths and with chunks that cross the pieces'
// edges.
TEST(AllreducePieces, ReduceAsOneBuffer) {
  const int64_t total = 1001;
  for (QEL_Type type : {QEL_FLOAT, QEL_HALF}) {
    for (int64_t chunk : {0, 64, 5}) {
      for (bool mpi_only : {false, true}) {
        SCOPED_TRACE(testing::Message() << (type == QEL_HALF ? "half" : "float") << " chunk " << chunk
                                        << (mpi_only ? " mpi only" : ""));
        Paths paths(type, chunk, mpi_only);
        const size_t size = type == QEL_HALF ? 2 : 4;
        Elements in = contributions(type, total);
        Elements out(type, total);
        // Cuts at rank-dependent places; piece 1 is empty, piece 2 in place.
        const int64_t cut1 = 100 + 37 * g_rank, cut2 = 600 - 11 * g_rank;
        char* src = static_cast<char*>(in.data());
        char* dst = static_cast<char*>(out.data());
        // The last piece's result is discarded on rank 1 (it still takes part).
        void* last = g_rank == 1 ? nullptr : dst + cut2 * size;
        void* dsts[] = {dst, nullptr, src + cut1 * size, last};
        const void* srcs[] = {src, nullptr, src + cut1 * size, src + cut2 * size};
        const size_t sizes[] = {cut1 * size, 0, (cut2 - cut1) * size, (total - cut2) * size};
        for (int average : {0, 1}) {
          Elements fresh = contributions(type, total);
          std::memcpy(in.data(), fresh.data(), total * size);
          ASSERT_EQ(allreduce_pieces(dsts, srcs, sizes, 4, type, average ? QEL_OP_AVERAGE : QEL_OP_SUM), QEL_SUCCESS);
          // The in-place piece is in the input buffer, the others in out.
          std::memcpy(dst + cut1 * size, src + cut1 * size, (cut2 - cut1) * size);
          if (g_rank == 1) {
            for (int64_t i = cut2; i < total; ++i) EXPECT_EQ(out.get(i), 0.0f) << "discarded element " << i;
            continue;
          }
          EXPECT_TRUE(reduced_correctly(out, average != 0));
        }
      }
    }
  }
}

TEST(AllreducePieces, BadArgumentsAreRefused) {
  float x[3] = {1, 2, 3};
  struct Case {
    const char* what;
    float* recv;
    int64_t count;
    QEL_Type type;
  } cases[] = {
      {"null receive buffer", nullptr, 3, QEL_FLOAT},
      {"negative count", x, -1, QEL_FLOAT},
      {"bytes", x, 3, QEL_BYTE},
  };
  for (const Case& c : cases) {
    int rc = -1, end = -1;
    const std::string err = stderr_of([&] {
      qel_group_start();
      rc = qel_comm_allreduce(x, c.recv, c.count, c.type, QEL_OP_SUM, world(), nullptr);
      end = qel_group_end();
    });
    EXPECT_EQ(rc, QEL_ERR_INVALID_ARG) << c.what;
    EXPECT_EQ(end, QEL_SUCCESS) << c.what;  // nothing else was grouped
    EXPECT_TRUE(is_one_line_from(err, "qel_comm_allreduce")) << c.what;
  }
}

// Half sums are rounded to nearest even.  Rank 0 adds a, rank 1 adds b, any
// other rank 0, so the result does not depend on the reduction order.
TEST(AllreduceHalf, SumsRoundToNearestEven) {
  struct Case {
    float a, b, sum;
  };
  const Case cases[] = {
      {2048, 1, 2048},       // tie, stays on the even 2048
      {2048, 3, 2052},       // tie, up to the even 2052
      {2048, 1.5f, 2050},    // nearest
      {1, 0x1p-11f, 1},      // tie below 1 + 2^-10
      {-2048, -1, -2048},    // negative tie
      {65504, 16, kInf},     // rounds past the largest half
      {65504, 8, 65504},
  };
  const int n = sizeof cases / sizeof cases[0];
  std::vector<uint16_t> buf(n);
  for (int i = 0; i < n; ++i)
    buf[i] = qel::float_to_half(g_rank == 0 ? cases[i].a : g_rank == 1 ? cases[i].b : 0.0f);
  ASSERT_EQ(qel_allreduce(buf.data(), n, QEL_HALF, 0), QEL_SUCCESS);
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(qel::half_to_float(buf[i]), g_size == 1 ? cases[i].a : cases[i].sum) << cases[i].a << " + " << cases[i].b;
}

// An asynchronous reduction stays pending across other calls, and handles
// complete in any order.
TEST(AllreduceAsync, CompletesAfterOtherCalls) {
  Elements first = contributions(QEL_FLOAT, 33);
  Elements second = contributions(QEL_HALF, 9);
  uint64_t first_handle = 0, second_handle = 0, empty_handle = 0;
  ASSERT_EQ(qel_allreduce_async(first.data(), first.count(), QEL_FLOAT, 1, &first_handle), QEL_SUCCESS);

  Elements sync = contributions(QEL_HALF, 17);
  EXPECT_EQ(qel_allreduce(sync.data(), sync.count(), QEL_HALF, 0), QEL_SUCCESS);
  std::vector<int> words(5, g_rank == 0 ? 77 : -1);
  EXPECT_EQ(qel_bcast(words.data(), static_cast<int>(words.size() * sizeof(int)), QEL_BYTE, 0), QEL_SUCCESS);
  EXPECT_EQ(qel_allreduce_async(second.data(), second.count(), QEL_HALF, 0, &second_handle), QEL_SUCCESS);
  EXPECT_EQ(qel_allreduce_async(nullptr, 0, QEL_FLOAT, 1, &empty_handle), QEL_SUCCESS);
  EXPECT_NE(first_handle, second_handle);

  EXPECT_EQ(qel_wait(second_handle), QEL_SUCCESS);
  EXPECT_EQ(qel_wait(empty_handle), QEL_SUCCESS);
  EXPECT_EQ(qel_wait(first_handle), QEL_SUCCESS);
  EXPECT_TRUE(reduced_correctly(first, true));
  EXPECT_TRUE(reduced_correctly(second, false));
  EXPECT_TRUE(reduced_correctly(sync, false));
  EXPECT_EQ(words, std::vector<int>(5, 77));
}

TEST(AllreduceAsync, BadHandlesAreRefused) {
  uint64_t handle = 0;
  float x = 1.0f;
  ASSERT_EQ(qel_allreduce_async(&x, 1, QEL_FLOAT, 0, &handle), QEL_SUCCESS);
  ASSERT_EQ(qel_wait(handle), QEL_SUCCESS);
  for (uint64_t bad : {handle, handle + 1000, uint64_t{0}, ~uint64_t{0}}) {
    int rc = -1;
    const std::string err = stderr_of([&] { rc = qel_wait(bad); });
    EXPECT_EQ(rc, QEL_ERR_BAD_HANDLE) << bad;
    EXPECT_TRUE(is_one_line_from(err, "qel_wait")) << bad;
  }
}

}  // namespace
}  // namespace qel_test
