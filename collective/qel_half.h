// IEEE 754 binary16 ("half") and bfloat16 <-> binary32 conversion and the
// half sum that the all-reduce uses.  Header-only, so that other parts of
// the project can reproduce the library's half arithmetic bit for bit.
//
// Rounding is to nearest, ties to even.  Values beyond the largest half
// (65504) round to infinity once they reach 65520, the midpoint to the next
// power of two; infinities keep their sign; NaN stays NaN (quiet, with the top
// bits of its payload kept); subnormals on both sides are exact or correctly
// rounded.
#ifndef QEL_COLLECTIVE_QEL_HALF_H_
#define QEL_COLLECTIVE_QEL_HALF_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qel {

inline uint32_t float_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

inline float float_from_bits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

namespace half_detail {
// Whether a value truncated to q, with the dropped part rest, rounds up:
// past the halfway point, or exactly on it with q odd (ties to even).
inline uint32_t round_up(uint32_t q, uint32_t rest, uint32_t halfway) {
  return (rest > halfway || (rest == halfway && (q & 1u))) ? 1u : 0u;
}
}  // namespace half_detail

inline uint16_t float_to_half(float f) {
  const uint32_t x = float_bits(f);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t a = x & 0x7FFFFFFFu;
  if (a >= 0x7F800000u) {  // infinity or NaN
    const uint32_t nan = a == 0x7F800000u ? 0u : 0x0200u | ((a >> 13) & 0x3FFu);
    return static_cast<uint16_t>(sign | 0x7C00u | nan);
  }
  if (a >= 0x477FF000u)  // >= 65520: rounds past the largest finite half
    return static_cast<uint16_t>(sign | 0x7C00u);
  if (a >= 0x38800000u) {  // >= 2^-14: normal half; rebias exponent 127 -> 15
    const uint32_t q = (a - 0x38000000u) >> 13;
    // A carry out of the mantissa correctly moves on to the next exponent.
    return static_cast<uint16_t>(sign | (q + half_detail::round_up(q, a & 0x1FFFu, 0x1000u)));
  }
  if (a < 0x33000000u)  // < 2^-25, under half the smallest subnormal
    return static_cast<uint16_t>(sign);
  // Subnormal half: the value in units of 2^-24 is the float's significand
  // (with its implicit bit) shifted right by 14 to 24 places.
  const uint32_t significand = (a & 0x7FFFFFu) | 0x800000u;
  const uint32_t shift = 126u - (a >> 23);
  const uint32_t q = significand >> shift;
  const uint32_t rest = significand & ((1u << shift) - 1u);
  // Rounding the largest subnormal up gives 0x0400, the smallest normal.
  return static_cast<uint16_t>(sign | (q + half_detail::round_up(q, rest, 1u << (shift - 1u))));
}

inline float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1Fu;
  const uint32_t mantissa = h & 0x3FFu;
  if (exponent == 0x1Fu)  // infinity or NaN
    return float_from_bits(sign | 0x7F800000u | (mantissa << 13));
  if (exponent != 0)
    return float_from_bits(sign | ((exponent + 112u) << 23) | (mantissa << 13));
  const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;  // zero or subnormal, exact
  return sign ? -magnitude : magnitude;
}

// bfloat16 is the upper 16 bits of a binary32: the same exponent range,
// 8 significant bits.  Rounding is to nearest, ties to even, also into the
// subnormals and to infinity; NaN stays NaN (quiet, the top of its payload
// kept).
inline float bfloat16_to_float(uint16_t b) { return float_from_bits(static_cast<uint32_t>(b) << 16); }

inline uint16_t float_to_bfloat16(float f) {
  const uint32_t x = float_bits(f);
  if ((x & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((x >> 16) | 0x0040u);
  return static_cast<uint16_t>((x + 0x7FFFu + ((x >> 16) & 1u)) >> 16);
}

// inout[i] = inout[i] + in[i] for n halves.  The sum is formed in float and
// rounded once to half; since float carries more than twice half's precision
// plus two bits, this equals the correctly rounded half sum.
inline void half_sum(const uint16_t* in, uint16_t* inout, size_t n) {
  for (size_t i = 0; i < n; ++i)
    inout[i] = float_to_half(half_to_float(inout[i]) + half_to_float(in[i]));
}

}  // namespace qel

#endif  // QEL_COLLECTIVE_QEL_HALF_H_
