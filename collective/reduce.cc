// Element types and reduction operations: the element-wise arithmetic of
// every host reduction (the node path's kernel, the MPI operations the
// library defines itself, the division of a sum), and which MPI datatype
// and operation carry each type and operation.
//
// Every operation here is commutative and associative on the bits it
// produces, except floating-point sums and products (and the rounding of
// halves and bfloat16), whose result depends on the order: the node path
// fixes that order (reduce_parts), MPI chooses its own.
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "qel_half.h"
#include "qel_state.h"

namespace qel {
namespace {

// ---- Arithmetic per kind of element ----

template <class T>
struct FloatArith {
  static T sum(T a, T b) { return a + b; }
  static T prod(T a, T b) { return a * b; }
  // NaN wins; of two equal values -0 is the lesser.
  static T min(T a, T b) {
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<T>::quiet_NaN();
    if (a != b) return a < b ? a : b;
    return std::signbit(a) ? a : b;
  }
  static T max(T a, T b) {
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<T>::quiet_NaN();
    if (a != b) return a > b ? a : b;
    return std::signbit(a) ? b : a;
  }
  static T div(T a, int d) { return a / static_cast<T>(d); }
};

// Sums and products wrap around: computed unsigned (at least unsigned int,
// so that small types are not promoted to a signed int that overflows).
template <class T>
struct IntArith {
  using U = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, std::make_unsigned_t<T>>;
  static T sum(T a, T b) { return static_cast<T>(static_cast<U>(a) + static_cast<U>(b)); }
  static T prod(T a, T b) { return static_cast<T>(static_cast<U>(a) * static_cast<U>(b)); }
  static T min(T a, T b) { return b < a ? b : a; }
  static T max(T a, T b) { return a < b ? b : a; }
  // Floor division, as Python's //.
  static T div(T a, int d) {
    if constexpr (std::is_signed_v<T>) {
      const T q = static_cast<T>(a / d), r = static_cast<T>(a % d);
      return r != 0 && (r < 0) != (d < 0) ? static_cast<T>(q - 1) : q;
    } else {
      return static_cast<T>(a / static_cast<T>(d));
    }
  }
};

struct BoolArith {
  static uint8_t sum(uint8_t a, uint8_t b) { return (a | b) != 0; }
  static uint8_t prod(uint8_t a, uint8_t b) { return a != 0 && b != 0; }
  static uint8_t min(uint8_t a, uint8_t b) { return prod(a, b); }
  static uint8_t max(uint8_t a, uint8_t b) { return sum(a, b); }
  static uint8_t div(uint8_t a, int) { return a; }  // never called: refused by check_reduction
};

template <class F>
struct Complex {
  F re, im;
};

template <class F>
struct ComplexArith {
  using T = Complex<F>;
  static T sum(T a, T b) { return {a.re + b.re, a.im + b.im}; }
  static T prod(T a, T b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
  // Complex numbers have no order: refused by check_reduction, never called.
  static T min(T a, T) { return a; }
  static T max(T a, T) { return a; }
  static T div(T a, int d) { return {a.re / static_cast<F>(d), a.im / static_cast<F>(d)}; }
};

// ---- Element types: how an element is stored and computed ----

template <class S, class Arithmetic>
struct Direct {
  using Storage = S;
  using Acc = S;
  using Arith = Arithmetic;
  static Acc load(S s) { return s; }
  static S store(Acc a) { return a; }
};

// Halves and bfloat16: computed in float, rounded once when stored.
template <float (*Load)(uint16_t), uint16_t (*Store)(float)>
struct InFloat {
  using Storage = uint16_t;
  using Acc = float;
  using Arith = FloatArith<float>;
  static float load(uint16_t h) { return Load(h); }
  static uint16_t store(float f) { return Store(f); }
};
using HalfElement = InFloat<half_to_float, float_to_half>;
using BFloat16Element = InFloat<bfloat16_to_float, float_to_bfloat16>;

template <class E, QEL_Op kOp>
inline typename E::Acc combine(typename E::Acc a, typename E::Acc b) {
  using A = typename E::Arith;
  if constexpr (kOp == QEL_OP_SUM) return A::sum(a, b);
  else if constexpr (kOp == QEL_OP_PRODUCT) return A::prod(a, b);
  else if constexpr (kOp == QEL_OP_MIN) return A::min(a, b);
  else return A::max(a, b);
}

// Calls visit(E{}) with the element type of type; false for an unknown one.
template <class Visit>
bool with_element(QEL_Type type, Visit&& visit) {
  switch (type) {
    case QEL_FLOAT: visit(Direct<float, FloatArith<float>>{}); return true;
    case QEL_DOUBLE: visit(Direct<double, FloatArith<double>>{}); return true;
    case QEL_HALF: visit(HalfElement{}); return true;
    case QEL_BFLOAT16: visit(BFloat16Element{}); return true;
    case QEL_INT8: visit(Direct<int8_t, IntArith<int8_t>>{}); return true;
    case QEL_UINT8: visit(Direct<uint8_t, IntArith<uint8_t>>{}); return true;
    case QEL_INT16: visit(Direct<int16_t, IntArith<int16_t>>{}); return true;
    case QEL_UINT16: visit(Direct<uint16_t, IntArith<uint16_t>>{}); return true;
    case QEL_INT32: visit(Direct<int32_t, IntArith<int32_t>>{}); return true;
    case QEL_UINT32: visit(Direct<uint32_t, IntArith<uint32_t>>{}); return true;
    case QEL_INT64: visit(Direct<int64_t, IntArith<int64_t>>{}); return true;
    case QEL_UINT64: visit(Direct<uint64_t, IntArith<uint64_t>>{}); return true;
    case QEL_COMPLEX64: visit(Direct<Complex<float>, ComplexArith<float>>{}); return true;
    case QEL_COMPLEX128: visit(Direct<Complex<double>, ComplexArith<double>>{}); return true;
    case QEL_BOOL: visit(Direct<uint8_t, BoolArith>{}); return true;
    case QEL_BYTE: return false;
  }
  return false;
}

template <QEL_Op kOp>
using OpTag = std::integral_constant<QEL_Op, kOp>;

// Calls visit(OpTag<op>{}).
template <class Visit>
void with_op(QEL_Op op, Visit&& visit) {
  switch (op) {
    case QEL_OP_SUM: visit(OpTag<QEL_OP_SUM>{}); return;
    case QEL_OP_MIN: visit(OpTag<QEL_OP_MIN>{}); return;
    case QEL_OP_MAX: visit(OpTag<QEL_OP_MAX>{}); return;
    case QEL_OP_PRODUCT: visit(OpTag<QEL_OP_PRODUCT>{}); return;
    case QEL_OP_AVERAGE: return;  // resolved to a divided sum before any kernel
  }
}

// ---- Kernels ----

// Works through blocks that stay in the cache: the first input loaded,
// the others combined in, the division, then one store.
template <class E, QEL_Op kOp>
void reduce_parts_of(void* out, void* copy, const char* const* in, int parts, int64_t n, int divisor) {
  using S = typename E::Storage;
  using A = typename E::Acc;
  constexpr int64_t kBlock = 2048;
  A acc[kBlock];
  for (int64_t b = 0; b < n; b += kBlock) {
    const int64_t m = std::min(kBlock, n - b);
    const S* first = reinterpret_cast<const S*>(in[0]) + b;
    for (int64_t i = 0; i < m; ++i) acc[i] = E::load(first[i]);
    for (int q = 1; q < parts; ++q) {
      const S* s = reinterpret_cast<const S*>(in[q]) + b;
      for (int64_t i = 0; i < m; ++i) acc[i] = combine<E, kOp>(acc[i], E::load(s[i]));
    }
    if (kOp == QEL_OP_SUM && divisor > 1)
      for (int64_t i = 0; i < m; ++i) acc[i] = E::Arith::div(acc[i], divisor);
    S* o = static_cast<S*>(out) + b;
    for (int64_t i = 0; i < m; ++i) o[i] = E::store(acc[i]);
    if (copy != nullptr) std::memcpy(static_cast<S*>(copy) + b, o, static_cast<size_t>(m) * sizeof(S));
  }
}

// An MPI operation: inout[i] = in[i] op inout[i].
template <class E, QEL_Op kOp>
void mpi_combine(void* in, void* inout, int* len, MPI_Datatype*) {
  using S = typename E::Storage;
  const S* a = static_cast<const S*>(in);
  S* b = static_cast<S*>(inout);
  for (int i = 0; i < *len; ++i) b[i] = E::store(combine<E, kOp>(E::load(a[i]), E::load(b[i])));
}

// Where MPI's own operation does not give QEL_Op's result: halves and
// bfloat16 (no MPI type), the NaN and signed-zero rules of floating-point
// minimum and maximum, one formula for complex products everywhere, and
// sums of 8- and 16-bit integers (Open MPI 4.1's vectorised MPI_SUM
// saturates them instead of wrapping around).
bool needs_own_op(QEL_Type type, QEL_Op op) {
  switch (type) {
    case QEL_HALF:
    case QEL_BFLOAT16: return true;
    case QEL_INT8:
    case QEL_UINT8:
    case QEL_INT16:
    case QEL_UINT16: return op == QEL_OP_SUM;
    case QEL_FLOAT:
    case QEL_DOUBLE: return op == QEL_OP_MIN || op == QEL_OP_MAX;
    case QEL_COMPLEX64:
    case QEL_COMPLEX128: return op == QEL_OP_PRODUCT;
    default: return false;
  }
}

MPI_User_function* own_function(QEL_Type type, QEL_Op op) {
  MPI_User_function* f = nullptr;
  with_element(type, [&](auto e) {
    with_op(op, [&](auto o) { f = &mpi_combine<decltype(e), decltype(o)::value>; });
  });
  return f;
}

}  // namespace

size_t type_size(QEL_Type type) {
  if (type == QEL_BYTE) return 1;
  size_t size = 0;
  with_element(type, [&](auto e) { size = sizeof(typename decltype(e)::Storage); });
  return size;
}

bool is_floating(QEL_Type type) {
  switch (type) {
    case QEL_FLOAT:
    case QEL_DOUBLE:
    case QEL_HALF:
    case QEL_BFLOAT16:
    case QEL_COMPLEX64:
    case QEL_COMPLEX128: return true;
    default: return false;
  }
}

int check_reduction(const char* fn, QEL_Type type, QEL_Op op, int divisor, bool integer_division) {
  const int t = static_cast<int>(type);
  if (type == QEL_BYTE || type_size(type) == 0)
    return fail(QEL_ERR_INVALID_ARG, fn, "element type %d cannot be reduced", t);
  if (op < QEL_OP_SUM || op > QEL_OP_PRODUCT)
    return fail(QEL_ERR_INVALID_ARG, fn, "unknown reduction operation %d", static_cast<int>(op));
  if ((type == QEL_COMPLEX64 || type == QEL_COMPLEX128) && (op == QEL_OP_MIN || op == QEL_OP_MAX))
    return fail(QEL_ERR_INVALID_ARG, fn, "complex numbers have no order: QEL_OP_MIN and QEL_OP_MAX are refused");
  if (divisor < 0) return fail(QEL_ERR_INVALID_ARG, fn, "negative divisor %d", divisor);
  if (divisor > 1 && op != QEL_OP_SUM)
    return fail(QEL_ERR_INVALID_ARG, fn, "divisor %d with operation %d: only a sum is divided", divisor,
                static_cast<int>(op));
  if (divisor > 1 && type == QEL_BOOL)
    return fail(QEL_ERR_INVALID_ARG, fn, "divisor %d with bool: a bool sum is not divided", divisor);
  if (divisor > 1 && !is_floating(type) && !integer_division)
    return fail(QEL_ERR_INVALID_ARG, fn, "divisor %d with element type %d: only floating-point sums are divided",
                divisor, t);
  return QEL_SUCCESS;
}

int reduce_start(const char* fn, State& s) {
  int rc = check_mpi(fn, MPI_Type_contiguous(2, MPI_BYTE, &s.two_bytes));
  if (rc == QEL_SUCCESS) rc = check_mpi(fn, MPI_Type_commit(&s.two_bytes));
  for (int t = 0; t < kTypeCount && rc == QEL_SUCCESS; ++t) {
    for (int o = 0; o < kOpCount && rc == QEL_SUCCESS; ++o) {
      const QEL_Type type = static_cast<QEL_Type>(t);
      const QEL_Op op = static_cast<QEL_Op>(o);
      if (needs_own_op(type, op)) rc = check_mpi(fn, MPI_Op_create(own_function(type, op), 1, &s.own_ops[t][o]));
    }
  }
  return rc;
}

int reduce_stop(const char* fn, State& s) {
  int rc = QEL_SUCCESS;
  for (auto& ops : s.own_ops) {
    for (MPI_Op& op : ops) {
      if (op == MPI_OP_NULL) continue;
      const int one = check_mpi(fn, MPI_Op_free(&op));
      if (rc == QEL_SUCCESS) rc = one;
    }
  }
  if (s.two_bytes != MPI_DATATYPE_NULL) {
    const int one = check_mpi(fn, MPI_Type_free(&s.two_bytes));
    if (rc == QEL_SUCCESS) rc = one;
  }
  return rc;
}

// Forgets the MPI objects after the caller has finalised MPI.
void reduce_forget(State& s) {
  for (auto& ops : s.own_ops)
    for (MPI_Op& op : ops) op = MPI_OP_NULL;
  s.two_bytes = MPI_DATATYPE_NULL;
}

MPI_Datatype mpi_type(const State& s, QEL_Type type) {
  switch (type) {
    case QEL_FLOAT: return MPI_FLOAT;
    case QEL_DOUBLE: return MPI_DOUBLE;
    case QEL_HALF:
    case QEL_BFLOAT16: return s.two_bytes;
    case QEL_INT8: return MPI_INT8_T;
    case QEL_UINT8: return MPI_UINT8_T;
    case QEL_INT16: return MPI_INT16_T;
    case QEL_UINT16: return MPI_UINT16_T;
    case QEL_INT32: return MPI_INT32_T;
    case QEL_UINT32: return MPI_UINT32_T;
    case QEL_INT64: return MPI_INT64_T;
    case QEL_UINT64: return MPI_UINT64_T;
    case QEL_COMPLEX64: return MPI_C_FLOAT_COMPLEX;
    case QEL_COMPLEX128: return MPI_C_DOUBLE_COMPLEX;
    case QEL_BOOL: return MPI_C_BOOL;
    case QEL_BYTE: return MPI_BYTE;
  }
  return MPI_BYTE;
}

MPI_Op mpi_op(const State& s, QEL_Type type, QEL_Op op) {
  if (needs_own_op(type, op)) return s.own_ops[type][op];
  if (type == QEL_BOOL) return op == QEL_OP_SUM || op == QEL_OP_MAX ? MPI_LOR : MPI_LAND;
  switch (op) {
    case QEL_OP_SUM: return MPI_SUM;
    case QEL_OP_MIN: return MPI_MIN;
    case QEL_OP_MAX: return MPI_MAX;
    case QEL_OP_PRODUCT: return MPI_PROD;
    case QEL_OP_AVERAGE: break;
  }
  return MPI_SUM;
}

void divide(void* buf, int64_t count, QEL_Type type, int divisor) {
  if (divisor <= 1 || type == QEL_BOOL) return;
  with_element(type, [&](auto e) {
    using E = decltype(e);
    using S = typename E::Storage;
    S* p = static_cast<S*>(buf);
    for (int64_t i = 0; i < count; ++i) p[i] = E::store(E::Arith::div(E::load(p[i]), divisor));
  });
}

void reduce_parts(void* out, void* copy, const char* const* in, int parts, int64_t n, QEL_Type type, QEL_Op op,
                  int divisor) {
  with_element(type, [&](auto e) {
    with_op(op, [&](auto o) { reduce_parts_of<decltype(e), decltype(o)::value>(out, copy, in, parts, n, divisor); });
  });
}

void fill_identity(void* buf, int64_t count, QEL_Type type, QEL_Op op) {
  with_element(type, [&](auto e) {
    using E = decltype(e);
    using S = typename E::Storage;
    using A = typename E::Acc;
    A value{};
    if constexpr (std::is_arithmetic_v<A>) {
      using L = std::numeric_limits<A>;
      if (op == QEL_OP_PRODUCT) value = A(1);
      else if (op == QEL_OP_MIN) value = L::has_infinity ? L::infinity() : L::max();
      else if (op == QEL_OP_MAX) value = L::has_infinity ? -L::infinity() : L::lowest();
    } else if (op == QEL_OP_PRODUCT) {
      value.re = 1;  // complex numbers: 1 + 0i
    }
    S v;
    if constexpr (std::is_same_v<E, Direct<uint8_t, BoolArith>>) v = op == QEL_OP_PRODUCT || op == QEL_OP_MIN;
    else v = E::store(value);
    S* p = static_cast<S*>(buf);
    for (int64_t i = 0; i < count; ++i) p[i] = v;
  });
}

}  // namespace qel

size_t qel_type_size(QEL_Type type) { return qel::type_size(type); }
