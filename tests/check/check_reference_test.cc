// Check mode's MPI reference across processes (run with 1, 2 and 3 ranks),
// and a passing check with the collective library's real reduction.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "check_mode.h"
#include "qel_half.h"

namespace {

namespace ctx = tensorflow::qel_tensorflow_context;

int rank() { return ctx::_QEL_Tensorflow_context.rank; }
int size() { return ctx::_QEL_Tensorflow_context.size; }

uint16_t bits(Eigen::half h) {
  uint16_t u;
  memcpy(&u, &h, sizeof u);
  return u;
}

// The half sum of two values, rounded to half once.
uint16_t half_sum_of(float a, float b) {
  const uint16_t x = qel::float_to_half(a);
  uint16_t sum = qel::float_to_half(b);
  qel::half_sum(&x, &sum, 1);
  return sum;
}

// Every expected sum holds whatever order MPI adds the contributions in:
// the only addition that rounds is of ranks 0 and 1 (the others add zeros),
// and partial sums of the other elements are exact in half.
TEST(CheckReference, HalfSumAddsInFloatAndRoundsToHalf) {
  const int n = size();
  const float rounding[] = {1.0f, 0x3p-12f};  // 1 + 3/4096 rounds to 1 + 1/1024
  std::vector<Eigen::half> buf = {
      Eigen::half(static_cast<float>(1 << rank())),  // each rank's own bit
      Eigen::half(rank() < 2 ? rounding[rank()] : 0.0f),
      Eigen::half(65504.0f),                         // the largest half
      Eigen::half(-0.5f * rank()),
  };
  ctx::reference_sum(buf.data(), static_cast<int64_t>(buf.size()));
  EXPECT_EQ(static_cast<float>(buf[0]), static_cast<float>((1 << n) - 1));
  EXPECT_EQ(bits(buf[1]), n == 1 ? qel::float_to_half(1.0f) : half_sum_of(rounding[0], rounding[1]));
  if (n > 1) EXPECT_EQ(static_cast<float>(buf[1]), 1.0f + 0x1p-10f);
  EXPECT_EQ(bits(buf[2]), n == 1 ? qel::float_to_half(65504.0f) : qel::float_to_half(INFINITY));
  EXPECT_EQ(static_cast<float>(buf[3]), -0.25f * n * (n - 1));
}

TEST(CheckReference, FloatSum) {
  const int n = size();
  std::vector<float> buf = {static_cast<float>(rank() + 1), 0.5f, -1.0f * rank()};
  ctx::reference_sum(buf.data(), static_cast<int64_t>(buf.size()));
  EXPECT_EQ(buf, (std::vector<float>{n * (n + 1) / 2.0f, 0.5f * n, -0.5f * n * (n - 1)}));
}

void copy_to_host(void* dst, const void* src, size_t bytes) { memcpy(dst, src, bytes); }

// The library's result is left in the buffer; an average is compared with
// the sum divided by the process count, so both pass a tight threshold.
TEST(CheckReference, PassingHalfCheckKeepsTheLibraryResult) {
  const int n = size();
  for (const bool avg : {false, true}) {
    SCOPED_TRACE(avg ? "avg" : "sum");
    std::vector<Eigen::half> buf = {Eigen::half(2.0f * (rank() + 1)), Eigen::half(6.0f)};
    const int status = ctx::check_mode_allreduce(buf.data(), static_cast<int64_t>(buf.size()), avg,
                                                 1e-3, "H", &qel_allreduce, &copy_to_host);
    ASSERT_EQ(status, QEL_SUCCESS);
    const float divisor = avg ? static_cast<float>(n) : 1.0f;
    EXPECT_EQ(static_cast<float>(buf[0]), static_cast<float>(Eigen::half(n * (n + 1) / divisor)));
    EXPECT_EQ(static_cast<float>(buf[1]), 6.0f * n / divisor);
  }
}

TEST(CheckReference, AverageReferenceDividesTheSum) {
  std::vector<float> f = {3.0f, 1.0f};
  ctx::reference_average(f.data(), 2, 3);
  EXPECT_EQ(f, (std::vector<float>{1.0f, 1.0f / 3.0f}));
  // Divided in float, then rounded to half once.
  std::vector<Eigen::half> h = {Eigen::half(1.0f)};
  ctx::reference_average(h.data(), 1, 3);
  EXPECT_EQ(bits(h[0]), qel::float_to_half(1.0f / 3.0f));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qel_init("mpi") != QEL_SUCCESS) return 2;
  // As Init does: the process's place in the job, from MPI.
  qel_rank(&ctx::_QEL_Tensorflow_context.rank);
  qel_size(&ctx::_QEL_Tensorflow_context.size);
  const int result = RUN_ALL_TESTS();
  qel_finalize();
  return result;
}
