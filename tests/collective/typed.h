// Typed test data for the reductions of every QEL_Type: what rank r
// contributes at element i, and the expected result, computed here with
// plain C++ arithmetic in rank order (the order of the node path).
#ifndef QEL_TESTS_COLLECTIVE_TYPED_H_
#define QEL_TESTS_COLLECTIVE_TYPED_H_

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "qel.h"
#include "qel_half.h"

namespace qel_test {

inline const std::vector<QEL_Type>& all_reducible_types() {
  static const std::vector<QEL_Type> types = {
      QEL_FLOAT, QEL_HALF,  QEL_DOUBLE, QEL_BFLOAT16, QEL_INT8,      QEL_UINT8,      QEL_INT16, QEL_UINT16,
      QEL_INT32, QEL_UINT32, QEL_INT64, QEL_UINT64,   QEL_COMPLEX64, QEL_COMPLEX128, QEL_BOOL};
  return types;
}

inline const char* type_name(QEL_Type t) {
  static const char* const names[] = {"float", "half",   "byte",   "double", "bfloat16", "int8",
                                      "uint8", "int16",  "uint16", "int32",  "uint32",   "int64",
                                      "uint64", "complex64", "complex128", "bool"};
  const int i = static_cast<int>(t);
  return i >= 0 && i < 16 ? names[i] : "unknown";
}

inline const char* op_name(QEL_Op op) {
  switch (op) {
    case QEL_OP_SUM: return "sum";
    case QEL_OP_MIN: return "min";
    case QEL_OP_MAX: return "max";
    case QEL_OP_PRODUCT: return "product";
    case QEL_OP_AVERAGE: return "average";
  }
  return "unknown";
}

inline bool is_complex(QEL_Type t) { return t == QEL_COMPLEX64 || t == QEL_COMPLEX128; }
inline bool is_real_floating(QEL_Type t) {
  return t == QEL_FLOAT || t == QEL_DOUBLE || t == QEL_HALF || t == QEL_BFLOAT16;
}
inline bool is_floating_type(QEL_Type t) { return is_real_floating(t) || is_complex(t); }

// A floating-point value as the test computes with it: double holds every
// float, half and bfloat16 value exactly; arithmetic on them happens in the
// element's own precision (float for half and bfloat16).
struct Number {
  double re = 0, im = 0;
};

// Small multiples of 1/2 in [-2, 2], whose sums and products over three
// ranks are exact in every floating-point type (bfloat16 included), zeros
// signed by rank; elements 0 and 1 carry an infinity and a NaN from rank 0.
inline double real_input(int r, int64_t i, bool specials) {
  if (specials && i == 0) return r == 0 ? std::numeric_limits<double>::infinity() : 1.0;
  if (specials && i == 1) return r == 0 ? std::numeric_limits<double>::quiet_NaN() : 1.0;
  const double v = static_cast<double>((i * 7 + r * 3) % 9 - 4) * 0.5;
  return v == 0 ? (r % 2 ? -0.0 : 0.0) : v;
}

inline uint64_t int_input(int r, int64_t i) {
  uint64_t x = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(r + 1) * 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return x * 0x94D049BB133111EBull;
}

// Element bytes of one value.
class Typed {
 public:
  Typed(QEL_Type type, int64_t count) : type_(type), size_(qel_type_size(type)), bytes_(count * size_) {}
  void* data() { return bytes_.data(); }
  const void* data() const { return bytes_.data(); }
  size_t element_size() const { return size_; }
  int64_t count() const { return static_cast<int64_t>(bytes_.size() / size_); }
  size_t bytes() const { return bytes_.size(); }
  const std::vector<unsigned char>& raw() const { return bytes_; }
  std::vector<unsigned char>& raw() { return bytes_; }

  // Rank r's contribution (see real_input and int_input).
  void fill(int r) {
    for (int64_t i = 0; i < count(); ++i) {
      if (is_complex(type_)) {
        set_number(i, {real_input(r, i, false), real_input(r, i + 5, false)});
      } else if (is_real_floating(type_)) {
        set_number(i, {real_input(r, i, true), 0});
      } else if (type_ == QEL_BOOL) {
        bytes_[i] = (i * 5 + r) % 3 == 0;
      } else {
        const uint64_t x = int_input(r, i);
        std::memcpy(&bytes_[i * size_], &x, size_);  // little-endian: the low bytes
      }
    }
  }

  Number number(int64_t i) const {
    const unsigned char* p = &bytes_[i * size_];
    Number n;
    switch (type_) {
      case QEL_FLOAT: n.re = load<float>(p); break;
      case QEL_DOUBLE: n.re = load<double>(p); break;
      case QEL_HALF: n.re = qel::half_to_float(load<uint16_t>(p)); break;
      case QEL_BFLOAT16: n.re = qel::bfloat16_to_float(load<uint16_t>(p)); break;
      case QEL_COMPLEX64: n.re = load<float>(p), n.im = load<float>(p + 4); break;
      case QEL_COMPLEX128: n.re = load<double>(p), n.im = load<double>(p + 8); break;
      default: break;
    }
    return n;
  }

  void set_number(int64_t i, Number n) {
    unsigned char* p = &bytes_[i * size_];
    switch (type_) {
      case QEL_FLOAT: store<float>(p, static_cast<float>(n.re)); break;
      case QEL_DOUBLE: store<double>(p, n.re); break;
      case QEL_HALF: store<uint16_t>(p, qel::float_to_half(static_cast<float>(n.re))); break;
      case QEL_BFLOAT16: store<uint16_t>(p, qel::float_to_bfloat16(static_cast<float>(n.re))); break;
      case QEL_COMPLEX64:
        store<float>(p, static_cast<float>(n.re));
        store<float>(p + 4, static_cast<float>(n.im));
        break;
      case QEL_COMPLEX128:
        store<double>(p, n.re);
        store<double>(p + 8, n.im);
        break;
      default: break;
    }
  }

  // The integer element as its low bits (bool as 0 or 1).
  uint64_t bits(int64_t i) const {
    uint64_t x = 0;
    std::memcpy(&x, &bytes_[i * size_], size_);
    return x;
  }
  void set_bits(int64_t i, uint64_t x) { std::memcpy(&bytes_[i * size_], &x, size_); }

 private:
  template <class T>
  static T load(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  template <class T>
  static void store(unsigned char* p, T v) {
    std::memcpy(p, &v, sizeof v);
  }

  QEL_Type type_;
  size_t size_;
  std::vector<unsigned char> bytes_;
};

// a op b for one element type, in that type's arithmetic (F is float for
// float, half, bfloat16 and complex64, double otherwise).
template <class F>
Number combine_floating(QEL_Op op, Number a, Number b, bool complex) {
  const F ar = static_cast<F>(a.re), ai = static_cast<F>(a.im), br = static_cast<F>(b.re), bi = static_cast<F>(b.im);
  const bool nan = std::isnan(ar) || std::isnan(br);
  switch (op) {
    case QEL_OP_SUM: return {ar + br, ai + bi};
    case QEL_OP_PRODUCT:
      if (complex) return {ar * br - ai * bi, ar * bi + ai * br};
      return {ar * br, 0};
    case QEL_OP_MIN:
      if (nan) return {std::numeric_limits<double>::quiet_NaN(), 0};
      if (ar == br) return {std::signbit(ar) ? ar : br, 0};
      return {ar < br ? ar : br, 0};
    case QEL_OP_MAX:
      if (nan) return {std::numeric_limits<double>::quiet_NaN(), 0};
      if (ar == br) return {std::signbit(ar) ? br : ar, 0};
      return {ar > br ? ar : br, 0};
    case QEL_OP_AVERAGE: break;  // a divided sum, never combined as such
  }
  return a;
}

inline uint64_t combine_integer(QEL_Type type, QEL_Op op, uint64_t a, uint64_t b) {
  const size_t bits = qel_type_size(type) * 8;
  const uint64_t mask = bits == 64 ? ~0ull : (1ull << bits) - 1;
  const bool is_signed = type == QEL_INT8 || type == QEL_INT16 || type == QEL_INT32 || type == QEL_INT64;
  auto value = [&](uint64_t x) -> long double {  // the element's value, for comparisons
    if (!is_signed) return static_cast<long double>(x & mask);
    const uint64_t sign = 1ull << (bits - 1);
    return static_cast<long double>(static_cast<int64_t>(((x & mask) ^ sign) - sign));
  };
  if (type == QEL_BOOL) {
    const bool x = a != 0, y = b != 0;
    return op == QEL_OP_SUM || op == QEL_OP_MAX ? (x || y) : (x && y);
  }
  switch (op) {
    case QEL_OP_SUM: return (a + b) & mask;
    case QEL_OP_PRODUCT: return (a * b) & mask;
    case QEL_OP_MIN: return value(b) < value(a) ? b & mask : a & mask;
    case QEL_OP_MAX: return value(a) < value(b) ? b & mask : a & mask;
    case QEL_OP_AVERAGE: break;  // a divided sum, never combined as such
  }
  return a;
}

// The reduction of the ranks' inputs in rank order, then the division.
inline Typed expected_reduction(QEL_Type type, QEL_Op op, int divisor, int64_t count, int ranks,
                                 const std::vector<Typed>* inputs = nullptr) {
  std::vector<Typed> made;
  if (inputs == nullptr) {
    for (int r = 0; r < ranks; ++r) {
      made.emplace_back(type, count);
      made.back().fill(r);
    }
    inputs = &made;
  }
  Typed out(type, count);
  const bool wide = type == QEL_DOUBLE || type == QEL_COMPLEX128;
  for (int64_t i = 0; i < count; ++i) {
    if (!is_floating_type(type)) {
      uint64_t acc = (*inputs)[0].bits(i);
      for (int r = 1; r < ranks; ++r) acc = combine_integer(type, op, acc, (*inputs)[r].bits(i));
      out.set_bits(i, type == QEL_BOOL ? (acc != 0) : acc);
      continue;
    }
    Number acc = (*inputs)[0].number(i);
    for (int r = 1; r < ranks; ++r) {
      acc = wide ? combine_floating<double>(op, acc, (*inputs)[r].number(i), is_complex(type))
                 : combine_floating<float>(op, acc, (*inputs)[r].number(i), is_complex(type));
    }
    if (op == QEL_OP_SUM && divisor > 1) {
      if (wide) {
        acc = {acc.re / divisor, acc.im / divisor};
      } else {
        acc = {static_cast<float>(acc.re) / static_cast<float>(divisor),
               static_cast<float>(acc.im) / static_cast<float>(divisor)};
      }
    }
    out.set_number(i, acc);  // halves and bfloat16 rounded once, here
  }
  return out;
}

// Element-wise equality: bits, except that any NaN equals any NaN.
inline testing::AssertionResult same_elements(QEL_Type type, const Typed& got, const Typed& want, int64_t from = 0,
                                              int64_t to = -1) {
  if (to < 0) to = want.count();
  const size_t size = want.element_size();
  for (int64_t i = from; i < to; ++i) {
    const bool equal_bits = std::memcmp(&got.raw()[i * size], &want.raw()[i * size], size) == 0;
    if (equal_bits) continue;
    if (is_floating_type(type)) {
      const Number a = got.number(i), b = want.number(i);
      const bool re = std::isnan(a.re) ? std::isnan(b.re) : std::memcmp(&a.re, &b.re, sizeof a.re) == 0;
      const bool im = std::isnan(a.im) ? std::isnan(b.im) : std::memcmp(&a.im, &b.im, sizeof a.im) == 0;
      if (re && im) continue;
      return testing::AssertionFailure() << type_name(type) << " element " << i << " is (" << a.re << ", " << a.im
                                         << "), expected (" << b.re << ", " << b.im << ")";
    }
    return testing::AssertionFailure() << type_name(type) << " element " << i << " is " << got.bits(i)
                                       << ", expected " << want.bits(i);
  }
  return testing::AssertionSuccess();
}

}  // namespace qel_test

#endif  // QEL_TESTS_COLLECTIVE_TYPED_H_
