// The half and bfloat16 <-> float conversions and the half sum of qel_half.h.
#include <cmath>
#include <cstdint>
#include <limits>

#include "qel_half.h"
#include "test_support.h"

namespace {

using qel::float_to_half;
using qel::half_to_float;

// In binary16, bits 10 to 14 hold the exponent and bits 0 to 9 the mantissa. An all-ones exponent
// with a nonzero mantissa is a NaN; with a zero mantissa (0x7C00, 0xFC00) it is infinity and fails
// this test.
bool is_half_nan(uint16_t h) { return (h & 0x7C00u) == 0x7C00u && (h & 0x3FFu) != 0; }

const float kInf = std::numeric_limits<float>::infinity();

struct ToHalfCase {
  const char* what;
  float value;
  uint16_t expected;
};

TEST(HalfConversion, FloatToHalfRoundsToNearestEven) {
  // Near 1 the half step is 0x1p-10, so 1 + 0x1p-11 lies midway between 0x3C00 and 0x3C01 and goes
  // to the even 0x3C00, while 1 + 3 * 0x1p-11 lies midway between 0x3C01 and 0x3C02 and goes up.
  // Above 2048 the step is 2, which makes 2049 and 2051 ties. 65520 is midway between 65504 and
  // 65536, which does not fit, so it becomes infinity. Subnormals step by 0x1p-24, so 0x1p-20 +
  // 0x1p-26 is 16 steps plus a quarter and gives 0x0010.
  const ToHalfCase cases[] = {
      {"zero", 0.0f, 0x0000},
      {"negative zero", -0.0f, 0x8000},
      {"one", 1.0f, 0x3C00},
      {"minus two", -2.0f, 0xC000},
      {"one third", 1.0f / 3.0f, 0x3555},
      {"tie below one ulp rounds to even (down)", 1.0f + 0x1p-11f, 0x3C00},
      {"tie above an odd mantissa rounds up", 1.0f + 3 * 0x1p-11f, 0x3C02},
      {"just past a tie rounds up", 1.0f + 0x1p-11f + 0x1p-20f, 0x3C01},
      {"2049 is a tie and goes to 2048", 2049.0f, 0x6800},
      {"2051 is a tie and goes to 2052", 2051.0f, 0x6802},
      {"largest finite", 65504.0f, 0x7BFF},
      {"below the overflow midpoint", 65519.99f, 0x7BFF},
      {"overflow midpoint rounds to infinity", 65520.0f, 0x7C00},
      {"far beyond the range", 1e10f, 0x7C00},
      {"negative overflow", -1e10f, 0xFC00},
      {"infinity", kInf, 0x7C00},
      {"minus infinity", -kInf, 0xFC00},
      {"smallest normal", 0x1p-14f, 0x0400},
      {"largest subnormal", 1023 * 0x1p-24f, 0x03FF},
      {"largest subnormal plus a half ulp rounds to the smallest normal", 1023.5f * 0x1p-24f, 0x0400},
      {"smallest subnormal", 0x1p-24f, 0x0001},
      {"negative smallest subnormal", -0x1p-24f, 0x8001},
      {"half the smallest subnormal is a tie to zero", 0x1p-25f, 0x0000},
      {"just above that rounds up", 0x1p-25f + 0x1p-40f, 0x0001},
      {"one and a half subnormal ulps is a tie to two", 3 * 0x1p-25f, 0x0002},
      {"subnormal with rounding", 0x1p-20f + 0x1p-26f, 0x0010},
      {"tiny float", 1e-30f, 0x0000},
      {"float subnormal", std::numeric_limits<float>::denorm_min(), 0x0000},
  };
  for (const ToHalfCase& c : cases) EXPECT_EQ(float_to_half(c.value), c.expected) << c.what;
}

TEST(HalfConversion, NanStaysNan) {
  // 0x7F800001 is a float NaN whose only set mantissa bit lies below the ten that binary16 keeps.
  // Cutting those bits off alone would give 0x7C00, which is infinity, so this checks that the
  // result still comes out as a NaN.
  const float nans[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                        std::numeric_limits<float>::signaling_NaN(), qel::float_from_bits(0x7F800001u)};
  for (float nan : nans) {
    EXPECT_TRUE(is_half_nan(float_to_half(nan))) << std::hex << qel::float_bits(nan);
    EXPECT_TRUE(std::isnan(half_to_float(float_to_half(nan))));
  }
}

struct ToFloatCase {
  uint16_t half;
  float expected;
};

TEST(HalfConversion, HalfToFloatIsExact) {
  const ToFloatCase cases[] = {
      {0x0000, 0.0f},          {0x3C00, 1.0f},          {0xC000, -2.0f},      {0x3555, 0.333251953125f},
      {0x7BFF, 65504.0f},      {0x0400, 0x1p-14f},      {0x0001, 0x1p-24f},   {0x03FF, 1023 * 0x1p-24f},
      {0x8001, -0x1p-24f},     {0x7C00, kInf},          {0xFC00, -kInf},
  };
  for (const ToFloatCase& c : cases) EXPECT_EQ(half_to_float(c.half), c.expected) << std::hex << c.half;
  // EXPECT_EQ counts -0 and +0 as equal, so the sign of 0x8000 is checked on its own.
  EXPECT_TRUE(std::signbit(half_to_float(0x8000)));
  EXPECT_TRUE(std::isnan(half_to_float(0x7E00)));
  EXPECT_TRUE(std::isnan(half_to_float(0x7C01)));
}

TEST(HalfConversion, EveryHalfSurvivesARoundTrip) {
  // The counter is 32-bit so that h <= 0xFFFF can become false; a uint16_t would wrap to 0 and
  // loop forever.
  for (uint32_t h = 0; h <= 0xFFFF; ++h) {
    const uint16_t half = static_cast<uint16_t>(h);
    // For NaNs only the class is compared, not the payload. Every other pattern, including -0, the
    // infinities and the subnormals, must come back with the same bits.
    if (is_half_nan(half)) {
      ASSERT_TRUE(is_half_nan(float_to_half(half_to_float(half)))) << std::hex << h;
    } else {
      ASSERT_EQ(float_to_half(half_to_float(half)), half) << std::hex << h;
    }
  }
}

struct SumCase {
  const char* what;
  uint16_t a, b, expected;
};

TEST(HalfSum, RoundsEachSumOnce) {
  // Each sum is rounded once from the exact value. 2048 + 1.5 = 2049.5 goes to 2050 (0x6801).
  // 65504 + 16 = 65520 is the overflow midpoint and becomes infinity, while 65504 + 8 = 65512
  // stays finite.
  const SumCase cases[] = {
      {"exact", 0x3C00 /*1*/, 0x4000 /*2*/, 0x4200 /*3*/},
      {"2048 + 1 ties to 2048", 0x6800, 0x3C00, 0x6800},
      {"2048 + 3 ties to 2052", 0x6800, 0x4200, 0x6802},
      {"2048 + 1.5 rounds to 2050", 0x6800, 0x3E00, 0x6801},
      {"65504 + 16 overflows", 0x7BFF, 0x4C00, 0x7C00},
      {"65504 + 8 stays finite", 0x7BFF, 0x4800, 0x7BFF},
      {"subnormals add exactly", 0x0001, 0x03FF, 0x0400},
      {"x + -x is +0", 0x3C00, 0xBC00, 0x0000},
      {"infinity absorbs", 0x7C00, 0xFBFF, 0x7C00},
  };
  for (const SumCase& c : cases) {
    // half_sum adds the first array into the second, element by element, so the result is read
    // back from inout.
    uint16_t inout = c.b;
    qel::half_sum(&c.a, &inout, 1);
    EXPECT_EQ(inout, c.expected) << c.what;
  }
  const uint16_t in[] = {0x7C00, 0x7E00};
  uint16_t inout[] = {0xFC00, 0x3C00};
  qel::half_sum(in, inout, 2);
  EXPECT_TRUE(is_half_nan(inout[0])) << "inf + -inf";
  EXPECT_TRUE(is_half_nan(inout[1])) << "NaN + 1";
}

TEST(BFloat16Conversion, RoundsToNearestEven) {
  // bfloat16 keeps a float's top 16 bits, so near 1 the tie is at 0x1p-8 and 257 lies midway
  // between 256 and 258. 0x00018000 is a tie above the odd 0x0001 and rounds up to 0x0002;
  // 0x00008000 is a tie above 0 and rounds down.
  const struct {
    const char* what;
    float value;
    uint16_t expected;
  } cases[] = {
      {"one", 1.0f, 0x3F80},
      {"minus two", -2.0f, 0xC000},
      {"tie rounds to even (down)", 1.0f + 0x1p-8f, 0x3F80},
      {"tie above an odd mantissa rounds up", 1.0f + 3 * 0x1p-8f, 0x3F82},
      {"just past a tie rounds up", 1.0f + 0x1p-8f + 0x1p-20f, 0x3F81},
      {"257 is a tie and goes to 256", 257.0f, 0x4380},
      {"largest float rounds to infinity", 3.4028235e38f, 0x7F80},
      {"largest bfloat16", qel::float_from_bits(0x7F7F0000u), 0x7F7F},
      {"infinity", kInf, 0x7F80},
      {"minus infinity", -kInf, 0xFF80},
      {"float subnormal rounds", qel::float_from_bits(0x00018000u), 0x0002},
      {"smallest float subnormal is a tie to zero", qel::float_from_bits(0x00008000u), 0x0000},
      {"negative zero", -0.0f, 0x8000},
  };
  for (const auto& c : cases) EXPECT_EQ(qel::float_to_bfloat16(c.value), c.expected) << c.what;
  for (uint32_t b = 0; b <= 0xFFFF; ++b) {
    const uint16_t x = static_cast<uint16_t>(b);
    const float f = qel::bfloat16_to_float(x);
    if (std::isnan(f)) {
      ASSERT_TRUE(std::isnan(qel::bfloat16_to_float(qel::float_to_bfloat16(f)))) << std::hex << b;
    } else {
      ASSERT_EQ(qel::float_to_bfloat16(f), x) << std::hex << b;
    }
  }
  EXPECT_TRUE(std::isnan(qel::bfloat16_to_float(qel::float_to_bfloat16(qel::float_from_bits(0x7F800001u)))))
      << "a NaN whose payload is all below bfloat16's bits";
}

}  // namespace
