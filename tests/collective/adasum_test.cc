// qel_adasum against the same recursion computed here, serially in double
// from every rank's input (each rank makes all of them from the seed), and
// against results known in closed form: parallel gradients average,
// orthogonal ones add up, a zero one leaves the other as it is.
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qel_adasum.h"
#include "qel_internal.h"
#include "test_support.h"

namespace qel_test {
namespace {

const char* name_of(QEL_Type type) {
  return type == QEL_FLOAT ? "float32" : type == QEL_DOUBLE ? "float64" : "float16";
}

// v rounded to the type, as the library stores each level's result.
double rounded(QEL_Type type, double v) {
  if (type == QEL_FLOAT) return static_cast<float>(v);
  if (type == QEL_HALF) return qel::half_to_float(qel::double_to_half(v));
  return v;
}

// Values as the bytes of the type, and back.
std::vector<unsigned char> to_bytes(QEL_Type type, const std::vector<double>& values) {
  std::vector<unsigned char> out(values.size() * qel_type_size(type));
  for (size_t i = 0; i < values.size(); ++i) {
    unsigned char* p = &out[i * qel_type_size(type)];
    if (type == QEL_FLOAT) {
      const float f = static_cast<float>(values[i]);
      std::memcpy(p, &f, sizeof f);
    } else if (type == QEL_DOUBLE) {
      std::memcpy(p, &values[i], sizeof(double));
    } else {
      const uint16_t h = qel::double_to_half(values[i]);
      std::memcpy(p, &h, sizeof h);
    }
  }
  return out;
}

std::vector<double> from_bytes(QEL_Type type, const std::vector<unsigned char>& bytes) {
  const size_t size = qel_type_size(type);
  std::vector<double> out(bytes.size() / size);
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned char* p = &bytes[i * size];
    if (type == QEL_FLOAT) {
      float f;
      std::memcpy(&f, p, sizeof f);
      out[i] = f;
    } else if (type == QEL_DOUBLE) {
      std::memcpy(&out[i], p, sizeof(double));
    } else {
      uint16_t h;
      std::memcpy(&h, p, sizeof h);
      out[i] = qel::half_to_float(h);
    }
  }
  return out;
}

std::vector<int64_t> offsets_of(const std::vector<int64_t>& counts) {
  std::vector<int64_t> at(1, 0);
  for (int64_t c : counts) at.push_back(at.back() + c);
  return at;
}

// Adasum up the tree of ranks: at distance d, the block starting at b
// (a multiple of 2d) combines its halves' results, held at b and b + d.
std::vector<double> reference(QEL_Type type, std::vector<std::vector<double>> v, const std::vector<int64_t>& counts) {
  const std::vector<int64_t> at = offsets_of(counts);
  const int ranks = static_cast<int>(v.size());
  for (int d = 1; d < ranks; d *= 2) {
    for (int b = 0; b < ranks; b += 2 * d) {
      std::vector<double>& left = v[b];
      const std::vector<double>& right = v[b + d];
      for (size_t t = 0; t + 1 < at.size(); ++t) {
        double dot = 0, ll = 0, rr = 0;
        for (int64_t i = at[t]; i < at[t + 1]; ++i) {
          dot += left[i] * right[i];
          ll += left[i] * left[i];
          rr += right[i] * right[i];
        }
        const double cl = ll > 0 ? 1 - dot / (2 * ll) : 1, cr = rr > 0 ? 1 - dot / (2 * rr) : 1;
        for (int64_t i = at[t]; i < at[t + 1]; ++i) left[i] = rounded(type, cl * left[i] + cr * right[i]);
      }
    }
  }
  return v[0];
}

uint64_t mix(uint64_t x) {
  x ^= x >> 31;
  x *= 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  return x ^ (x >> 32);
}

// In [-1, 1), from the seed.
double noise(uint64_t seed) { return static_cast<double>(mix(seed) >> 11) * 0x1p-52 - 1.0; }

// Rank r's gradient: per tensor t, a part shared by every rank (weight
// t % 3: none, some, most) plus a part of its own, so that the tensors'
// coefficients differ.
std::vector<double> gradient(QEL_Type type, int r, const std::vector<int64_t>& counts) {
  std::vector<double> g;
  for (size_t t = 0; t < counts.size(); ++t) {
    const double shared = static_cast<double>(t % 3);
    for (int64_t i = 0; i < counts[t]; ++i) {
      const uint64_t at = g.size();
      g.push_back(rounded(type, shared * noise(at) + noise((static_cast<uint64_t>(r) + 1) << 40 | at)));
    }
  }
  return g;
}

// Runs qel_adasum on values over comm; the result as doubles.
std::vector<double> run_adasum(QEL_Type type, const std::vector<double>& values, const std::vector<int64_t>& counts,
                               MPI_Comm comm, int* rc) {
  std::vector<unsigned char> buf = to_bytes(type, values);
  int64_t total = 0;
  for (int64_t c : counts) total += c;
  *rc = qel_adasum(buf.data(), total, type, counts.data(), static_cast<int>(counts.size()), comm);
  return from_bytes(type, buf);
}

// Each element within a few roundings of the type (scaled by the largest
// magnitude in its tensor) of want; exactly want with exact.
testing::AssertionResult close_to(QEL_Type type, const std::vector<double>& got, const std::vector<double>& want,
                                  const std::vector<int64_t>& counts, double scale, bool exact = false) {
  const double eps = type == QEL_HALF ? 0x1p-10 : type == QEL_FLOAT ? 0x1p-23 : 0x1p-40;
  if (got.size() != want.size()) return testing::AssertionFailure() << "size " << got.size();
  const std::vector<int64_t> at = offsets_of(counts);
  for (size_t t = 0; t + 1 < at.size(); ++t) {
    double largest = scale;
    for (int64_t i = at[t]; i < at[t + 1]; ++i) largest = std::max(largest, std::fabs(want[i]));
    for (int64_t i = at[t]; i < at[t + 1]; ++i) {
      const bool ok = exact ? got[i] == want[i] : std::fabs(got[i] - want[i]) <= 4 * eps * largest;
      if (!ok)
        return testing::AssertionFailure() << name_of(type) << " tensor " << t << " element " << i << ": "
                                           << got[i] << ", expected " << want[i];
    }
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult same_on_every_process(const std::vector<double>& values, MPI_Comm comm) {
  uint64_t hash = 1469598103934665603ull;
  for (double v : values) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    hash = (hash ^ bits) * 1099511628211ull;
  }
  int size = 0;
  MPI_Comm_size(comm, &size);
  std::vector<uint64_t> all(static_cast<size_t>(size));
  MPI_Allgather(&hash, 1, MPI_UINT64_T, all.data(), 1, MPI_UINT64_T, comm);
  for (int r = 0; r < size; ++r)
    if (all[r] != hash) return testing::AssertionFailure() << "rank " << r << " holds other bits";
  return testing::AssertionSuccess();
}

bool power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

const QEL_Type kTypes[] = {QEL_FLOAT, QEL_DOUBLE, QEL_HALF};

// Fused lists of tensors: odd lengths (segments that do not halve evenly),
// empty tensors, fewer elements than processes, tensors cut by the
// segments at every level; with whole messages and with messages of at
// most 8 bytes.
TEST(Adasum, MatchesTheRecursion) {
  if (!power_of_two(g_size)) GTEST_SKIP() << "Adasum needs a power-of-two number of processes";
  std::vector<int64_t> many;
  for (int t = 0; t < 40; ++t) many.push_back((t * 37) % 101);
  const std::vector<std::vector<int64_t>> lists = {{1}, {3}, {1001}, {1, 7, 0, 13, 2}, {0, 5, 0}, many};
  for (QEL_Type type : kTypes) {
    for (const std::vector<int64_t>& counts : lists) {
      for (int64_t limit : {0, 8}) {
        SCOPED_TRACE(testing::Message() << name_of(type) << ", " << counts.size() << " tensors, first of "
                                        << counts[0] << ", message limit " << limit);
        std::vector<std::vector<double>> inputs;
        for (int r = 0; r < g_size; ++r) inputs.push_back(gradient(type, r, counts));
        const int64_t previous = qel_internal_set_transfer_bytes(limit);
        int rc = -1;
        const std::vector<double> got = run_adasum(type, inputs[g_rank], counts, MPI_COMM_WORLD, &rc);
        qel_internal_set_transfer_bytes(previous);
        ASSERT_EQ(rc, QEL_SUCCESS) << qel_last_error();
        EXPECT_TRUE(close_to(type, got, reference(type, inputs, counts), counts, 1.0));
        EXPECT_TRUE(same_on_every_process(got, MPI_COMM_WORLD));
      }
    }
  }
}

// Results known without the recursion, in every type, on three tensors
// (the last all zero on every process: zero, no NaN):
//   equal gradients          -> that gradient, exactly;
//   rank r's = (r + 1) v     -> the average, (size + 1) / 2 v;
//   disjoint supports        -> the sum, exactly;
//   rank 0's zero            -> at 2 processes rank 1's, exactly; in
//                               general the recursion's.
TEST(Adasum, KnownResults) {
  if (!power_of_two(g_size)) GTEST_SKIP() << "Adasum needs a power-of-two number of processes";
  const std::vector<int64_t> counts = {9, 4, 6};
  const int64_t n = 19;
  for (QEL_Type type : kTypes) {
    std::vector<double> v(n);
    for (int64_t i = 0; i < n; ++i) v[i] = i < 13 ? static_cast<double>((i * 5) % 7 - 3) * 0.25 : 0.0;
    struct Case {
      const char* name;
      std::vector<double> (*input)(const std::vector<double>& v, int r, int64_t i);
    };
    const Case cases[] = {
        {"equal", [](const std::vector<double>& v, int, int64_t) { return v; }},
        {"parallel",
         [](const std::vector<double>& v, int r, int64_t) {
           std::vector<double> x = v;
           for (double& e : x) e *= r + 1;
           return x;
         }},
        {"orthogonal",
         [](const std::vector<double>& v, int r, int64_t) {
           std::vector<double> x = v;
           for (size_t i = 0; i < x.size(); ++i)
             if (static_cast<int>(i) % g_size != r) x[i] = 0;
           return x;
         }},
        {"zero on rank 0",
         [](const std::vector<double>& v, int r, int64_t) {
           std::vector<double> x = v;
           for (size_t i = 0; i < x.size(); ++i) x[i] = r == 0 || i >= 13 ? 0.0 : v[(i + r) % 13] * (r + 1);
           return x;
         }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << name_of(type) << ": " << c.name);
      std::vector<std::vector<double>> inputs;
      for (int r = 0; r < g_size; ++r) {
        inputs.push_back(c.input(v, r, n));
        for (double& e : inputs.back()) e = rounded(type, e);
      }
      int rc = -1;
      const std::vector<double> got = run_adasum(type, inputs[g_rank], counts, MPI_COMM_WORLD, &rc);
      ASSERT_EQ(rc, QEL_SUCCESS) << qel_last_error();
      for (double e : got) ASSERT_FALSE(std::isnan(e));
      const std::string name = c.name;
      if (name == "equal") {
        EXPECT_TRUE(close_to(type, got, inputs[0], counts, 0, true));
      } else if (name == "parallel") {
        std::vector<double> average = v;
        for (double& e : average) e *= (g_size + 1) / 2.0;
        EXPECT_TRUE(close_to(type, got, average, counts, 1.0));
      } else if (name == "orthogonal") {
        std::vector<double> sum(n, 0.0);
        for (int r = 0; r < g_size; ++r)
          for (int64_t i = 0; i < n; ++i) sum[i] += inputs[r][i];
        EXPECT_TRUE(close_to(type, got, sum, counts, 0, true));
      } else {
        if (g_size == 2) {
          EXPECT_TRUE(close_to(type, got, inputs[1], counts, 0, true));
        }
        EXPECT_TRUE(close_to(type, got, reference(type, inputs, counts), counts, 1.0));
      }
      EXPECT_TRUE(same_on_every_process(got, MPI_COMM_WORLD));
    }
  }
}

// On a communicator of part of the job, with ranks of its own: the even
// and the odd ranks, each a power-of-two set (at 3 processes, {0, 2} and
// {1}).
TEST(Adasum, OnASubCommunicator) {
  MPI_Comm half;
  ASSERT_EQ(MPI_Comm_split(MPI_COMM_WORLD, g_rank % 2, g_rank, &half), MPI_SUCCESS);
  int size = 0, rank = 0;
  MPI_Comm_size(half, &size);
  MPI_Comm_rank(half, &rank);
  const std::vector<int64_t> counts = {5, 12};
  std::vector<std::vector<double>> inputs;
  for (int r = 0; r < size; ++r) inputs.push_back(gradient(QEL_FLOAT, 2 * r + g_rank % 2, counts));
  int rc = -1;
  const std::vector<double> got = run_adasum(QEL_FLOAT, inputs[rank], counts, half, &rc);
  EXPECT_EQ(rc, QEL_SUCCESS) << qel_last_error();
  EXPECT_TRUE(close_to(QEL_FLOAT, got, reference(QEL_FLOAT, inputs, counts), counts, 1.0));
  EXPECT_TRUE(same_on_every_process(got, half));
  MPI_Comm_free(&half);
}

// Refusals, each with one line that names the call and says why, the
// buffer untouched: a number of processes that is no power of two (on
// every process, without waiting for the others), and bad arguments.
TEST(Adasum, Refusals) {
  struct Case {
    const char* name;
    QEL_Type type;
    int64_t count;
    std::vector<int64_t> counts;
    bool null_counts;
    const char* says;
  };
  std::vector<Case> cases = {
      {"integer type", QEL_INT32, 4, {4}, false, "float32, float64 or float16"},
      {"bfloat16", QEL_BFLOAT16, 4, {4}, false, "float32, float64 or float16"},
      {"negative count", QEL_FLOAT, -1, {}, true, "negative count"},
      {"tensors short of the count", QEL_FLOAT, 4, {1, 2}, false, "add up to 3 elements, the count is 4"},
      {"tensors beyond the count", QEL_FLOAT, 4, {3, 2}, false, "must add up to the count"},
      {"negative tensor", QEL_FLOAT, 4, {5, -1}, false, "must add up to the count"},
      {"null counts of two tensors", QEL_FLOAT, 4, {0, 0}, true, "null tensor_counts with 2 tensors"},
  };
  if (!power_of_two(g_size)) cases.push_back({"size", QEL_FLOAT, 4, {4}, false, "power-of-two number of processes"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> buf(4, 1.5);
    int rc = -1;
    const std::string err = stderr_of([&] {
      rc = qel_adasum(buf.data(), c.count, c.type, c.null_counts ? nullptr : c.counts.data(),
                      static_cast<int>(c.counts.size()), MPI_COMM_WORLD);
    });
    EXPECT_EQ(rc, QEL_ERR_INVALID_ARG);
    EXPECT_TRUE(is_one_line_from(err, "qel_adasum"));
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_NE(std::string(qel_last_error()).find(c.says), std::string::npos);
    EXPECT_EQ(buf, std::vector<double>(4, 1.5));
  }
  if (!power_of_two(g_size)) {
    // The whole line, and a zero count refused the same way.
    int rc = -1;
    const std::string err = stderr_of([&] { rc = qel_adasum(nullptr, 0, QEL_FLOAT, nullptr, 0, MPI_COMM_WORLD); });
    EXPECT_EQ(rc, QEL_ERR_INVALID_ARG);
    EXPECT_EQ(err, "qel_adasum: Adasum needs a power-of-two number of processes; the communicator has " +
                       std::to_string(g_size) + "\n");
  }
}

// double_to_half against the nearest half found by search, ties to the
// even one: around halfway points, in the subnormals, near the largest
// half and past it.
TEST(Adasum, HalfRoundsOnce) {
  auto nearest = [](double v) -> double {
    if (std::fabs(v) >= 65520.0) return std::copysign(INFINITY, v);
    double best = 0;
    uint16_t best_bits = 0;
    for (uint32_t h = 0; h < 0x7C00u; ++h) {
      const double x = std::copysign(static_cast<double>(qel::half_to_float(static_cast<uint16_t>(h))), v);
      const double e = std::fabs(x - v), b = std::fabs(best - v);
      if (h == 0 || e < b || (e == b && (h & 1u) == 0 && (best_bits & 1u))) {
        best = x;
        best_bits = static_cast<uint16_t>(h);
      }
    }
    return best;
  };
  std::vector<double> values = {0.0, 1.0, -1.0, 65504.0, 65519.99, 65520.0, 1e-8, 2.98e-8, 3e-8, 6.1e-5};
  // Just above and below halfway between neighbouring halves (even and odd
  // last bits), by less than float resolves: where rounding through float
  // to nearest goes wrong.
  for (double base : {1.0, 1.0 + 0x1p-10, 1000.0, 1000.5, -3.25, -3.25 - 0x1p-9, 0x1p-20, 0x1p-20 + 0x1p-24}) {
    const double ulp = std::fabs(base) >= 0x1p-14 ? std::ldexp(1.0, std::ilogb(base) - 10) : 0x1p-24;
    for (double off : {0.0, 0x1p-20, -0x1p-20}) values.push_back(base + std::copysign(ulp * (0.5 + off), base));
  }
  for (int i = 0; i < 200; ++i) values.push_back(noise(1000 + i) * std::ldexp(1.0, i % 40 - 25));
  for (double v : values) {
    const double got = qel::half_to_float(qel::double_to_half(v));
    EXPECT_EQ(got, nearest(v)) << "for " << v;
  }
}

}  // namespace
}  // namespace qel_test
