// Adasum over MPI point-to-point messages (qel_adasum.h).
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "qel_state.h"

#pragma GCC visibility push(default)
#include "qel_adasum.h"
#pragma GCC visibility pop

namespace qel {
namespace {

const char* const kAdasumFn = "qel_adasum";

// Elements as double and back, rounded once.
template <class T>
struct Codec {
  static double load(T x) { return x; }
  static T store(double v) { return static_cast<T>(v); }
};
template <>
struct Codec<uint16_t> {
  static double load(uint16_t x) { return half_to_float(x); }
  static uint16_t store(double v) { return double_to_half(v); }
};

// Offsets of the tensors: tensor t is [at[t], at[t + 1]).  calls f(t, from,
// to) for every tensor that meets [lo, hi), with the part of it inside.
template <class F>
void for_each_tensor(const std::vector<int64_t>& at, int64_t lo, int64_t hi, F&& f) {
  if (lo >= hi) return;
  const int n = static_cast<int>(at.size()) - 1;
  int t = static_cast<int>(std::upper_bound(at.begin(), at.end(), lo) - at.begin()) - 1;
  for (; t < n && at[t] < hi; ++t) {
    const int64_t from = std::max(at[t], lo), to = std::min(at[t + 1], hi);
    if (from < to) f(t, from, to);
  }
}

// sums[3t .. 3t + 2] += left.right, |left|^2, |right|^2 over the elements
// [lo, hi) of the buffer, which left and right hold from lo on.
template <class T>
void add_products(const T* left, const T* right, int64_t lo, int64_t hi, const std::vector<int64_t>& at,
                  double* sums) {
  for_each_tensor(at, lo, hi, [&](int t, int64_t from, int64_t to) {
    double dot = 0, ll = 0, rr = 0;
    for (int64_t i = from - lo; i < to - lo; ++i) {
      const double l = Codec<T>::load(left[i]), r = Codec<T>::load(right[i]);
      dot += l * r;
      ll += l * l;
      rr += r * r;
    }
    sums[3 * t] += dot;
    sums[3 * t + 1] += ll;
    sums[3 * t + 2] += rr;
  });
}

// out = c_left left + c_right right over [lo, hi), with each tensor's
// coefficients from its sums; a zero side keeps the other side as it is.
template <class T>
void combine(T* out, const T* left, const T* right, int64_t lo, int64_t hi, const std::vector<int64_t>& at,
             const double* sums) {
  for_each_tensor(at, lo, hi, [&](int t, int64_t from, int64_t to) {
    const double dot = sums[3 * t], ll = sums[3 * t + 1], rr = sums[3 * t + 2];
    const double cl = ll > 0 ? 1 - dot / (2 * ll) : 1;
    const double cr = rr > 0 ? 1 - dot / (2 * rr) : 1;
    for (int64_t i = from - lo; i < to - lo; ++i)
      out[i] = Codec<T>::store(cl * Codec<T>::load(left[i]) + cr * Codec<T>::load(right[i]));
  });
}

class Adasum {
 public:
  Adasum(MPI_Comm comm, int rank, int size, std::vector<int64_t> at)
      : comm_(comm), rank_(rank), size_(size), at_(std::move(at)) {}

  template <class T>
  int run(T* buf) {
    const int64_t count = at_.back();
    // The half received at level 0 is the largest.
    std::vector<char>& scratch = scratch_buffer();
    const size_t scratch_bytes = static_cast<size_t>(count - count / 2) * sizeof(T);
    if (scratch.size() < scratch_bytes) {
      try {
        scratch.resize(scratch_bytes);
      } catch (const std::bad_alloc&) {
        return fail(QEL_ERR_NO_MEMORY, kAdasumFn, "cannot allocate %zu bytes of host memory", scratch_bytes);
      }
    }
    T* theirs = reinterpret_cast<T*>(scratch.data());
    std::vector<double> sums(3 * (at_.size() - 1));
    // Reduction: segments [lo, hi) of the levels, each halved at mid.
    std::vector<int64_t> los, his;
    int64_t lo = 0, hi = count;
    int rc = QEL_SUCCESS;
    for (int d = 1; d < size_ && rc == QEL_SUCCESS; d *= 2) {
      los.push_back(lo);
      his.push_back(hi);
      const int64_t mid = lo + (hi - lo) / 2;
      const bool upper = (rank_ & d) != 0;  // keeps [mid, hi); its block is the right side
      const int64_t keep_lo = upper ? mid : lo, keep_hi = upper ? hi : mid;
      const int64_t give_lo = upper ? lo : mid, give_hi = upper ? mid : hi;
      rc = exchange(rank_ ^ d, buf + give_lo, bytes<T>(give_lo, give_hi), theirs, bytes<T>(keep_lo, keep_hi));
      if (rc != QEL_SUCCESS) break;
      T* mine = buf + keep_lo;
      const T* left = upper ? theirs : mine;
      const T* right = upper ? mine : theirs;
      std::fill(sums.begin(), sums.end(), 0.0);
      add_products(left, right, keep_lo, keep_hi, at_, sums.data());
      rc = sum_over_block(2 * d, sums);
      if (rc != QEL_SUCCESS) break;
      combine(mine, left, right, keep_lo, keep_hi, at_, sums.data());
      lo = keep_lo;
      hi = keep_hi;
    }
    // Allgather: the segments back up the levels, in place.
    for (int level = static_cast<int>(los.size()) - 1; level >= 0 && rc == QEL_SUCCESS; --level) {
      const int d = 1 << level;
      const int64_t mid = los[level] + (his[level] - los[level]) / 2;
      const bool upper = (rank_ & d) != 0;
      const int64_t other_lo = upper ? los[level] : mid, other_hi = upper ? mid : his[level];
      rc = exchange(rank_ ^ d, buf + lo, bytes<T>(lo, hi), buf + other_lo, bytes<T>(other_lo, other_hi));
      lo = std::min(lo, other_lo);
      hi = std::max(hi, other_hi);
    }
    return rc;
  }

 private:
  template <class T>
  static size_t bytes(int64_t lo, int64_t hi) {
    return static_cast<size_t>(hi - lo) * sizeof(T);
  }

  // Sends send_bytes from send to partner and receives recv_bytes from it
  // into recv, in messages of at most the transfer limit (qel_internal.h).
  int exchange(int partner, const void* send, size_t send_bytes, void* recv, size_t recv_bytes) {
    const size_t limit = static_cast<size_t>(transfer_bytes());
    std::vector<MPI_Request> requests;
    int rc = QEL_SUCCESS;
    for (size_t done = 0; done < recv_bytes && rc == QEL_SUCCESS;) {
      const int k = static_cast<int>(std::min(limit, recv_bytes - done));
      MPI_Request request;
      rc = check_mpi(kAdasumFn, MPI_Irecv(static_cast<char*>(recv) + done, k, MPI_BYTE, partner, QEL_ADASUM_TAG,
                                          comm_, &request));
      if (rc == QEL_SUCCESS) requests.push_back(request);
      done += static_cast<size_t>(k);
    }
    for (size_t done = 0; done < send_bytes && rc == QEL_SUCCESS;) {
      const int k = static_cast<int>(std::min(limit, send_bytes - done));
      MPI_Request request;
      rc = check_mpi(kAdasumFn, MPI_Isend(static_cast<const char*>(send) + done, k, MPI_BYTE, partner,
                                          QEL_ADASUM_TAG, comm_, &request));
      if (rc == QEL_SUCCESS) requests.push_back(request);
      done += static_cast<size_t>(k);
    }
    // Messages already started are completed before a failure is returned.
    const int wait_rc = wait_requests(kAdasumFn, nullptr, requests.data(), static_cast<int>(requests.size()),
                                      send_bytes + recv_bytes);
    return rc != QEL_SUCCESS ? rc : wait_rc;
  }

  // sums summed over the block of ranks r / block (recursive doubling):
  // partners add the same two values, so the whole block ends with the
  // same bits.
  int sum_over_block(int block, std::vector<double>& sums) {
    std::vector<double> other(sums.size());
    for (int d = 1; d < block; d *= 2) {
      const int rc = exchange(rank_ ^ d, sums.data(), sums.size() * sizeof(double), other.data(),
                              other.size() * sizeof(double));
      if (rc != QEL_SUCCESS) return rc;
      for (size_t i = 0; i < sums.size(); ++i) sums[i] += other[i];
    }
    return QEL_SUCCESS;
  }

  // Grows, never shrinks: one per thread, so that calls on several
  // communicators may run at once.
  static std::vector<char>& scratch_buffer() {
    static thread_local std::vector<char> scratch;
    return scratch;
  }

  MPI_Comm comm_;
  int rank_;
  int size_;
  std::vector<int64_t> at_;
};

// The tensors' offsets (count + 1 entries), or a failure line.
int tensor_offsets(int64_t count, const int64_t* tensor_counts, int ntensors, std::vector<int64_t>* at) {
  if (tensor_counts == nullptr) {
    if (ntensors > 1) return fail(QEL_ERR_INVALID_ARG, kAdasumFn, "null tensor_counts with %d tensors", ntensors);
    *at = {0, count};
    return QEL_SUCCESS;
  }
  if (ntensors < 0) return fail(QEL_ERR_INVALID_ARG, kAdasumFn, "negative number of tensors (%d)", ntensors);
  at->assign(1, 0);
  for (int t = 0; t < ntensors; ++t) {
    if (tensor_counts[t] < 0 || tensor_counts[t] > count - at->back())
      return fail(QEL_ERR_INVALID_ARG, kAdasumFn,
                  "tensor %d has %lld elements; the tensors must add up to the count (%lld)", t,
                  static_cast<long long>(tensor_counts[t]), static_cast<long long>(count));
    at->push_back(at->back() + tensor_counts[t]);
  }
  if (at->back() != count)
    return fail(QEL_ERR_INVALID_ARG, kAdasumFn, "the tensors add up to %lld elements, the count is %lld",
                static_cast<long long>(at->back()), static_cast<long long>(count));
  return QEL_SUCCESS;
}

}  // namespace
}  // namespace qel

int qel_adasum(void* buf, int64_t count, QEL_Type type, const int64_t* tensor_counts, int ntensors, MPI_Comm comm) {
  using namespace qel;
  const char* fn = kAdasumFn;
  Call call(fn);
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  if (type != QEL_FLOAT && type != QEL_DOUBLE && type != QEL_HALF)
    return fail(QEL_ERR_INVALID_ARG, fn, "type %d: Adasum takes float32, float64 or float16", static_cast<int>(type));
  if (count < 0) return fail(QEL_ERR_INVALID_ARG, fn, "negative count (%lld)", static_cast<long long>(count));
  if (buf == nullptr && count > 0) return fail(QEL_ERR_INVALID_ARG, fn, "null buffer");
  if (static_cast<uint64_t>(count) > SIZE_MAX / 8) return fail(QEL_ERR_INVALID_ARG, fn, "count too large");
  if (comm == MPI_COMM_NULL) return fail(QEL_ERR_INVALID_ARG, fn, "MPI_COMM_NULL");
  std::vector<int64_t> at;
  int rc = tensor_offsets(count, tensor_counts, ntensors, &at);
  if (rc != QEL_SUCCESS) return rc;
  int inter = 0, rank = 0, size = 0;
  rc = check_mpi(fn, MPI_Comm_test_inter(comm, &inter));
  if (rc != QEL_SUCCESS) return rc;
  if (inter) return fail(QEL_ERR_INVALID_ARG, fn, "an inter-communicator");
  rc = check_mpi(fn, MPI_Comm_rank(comm, &rank));
  if (rc == QEL_SUCCESS) rc = check_mpi(fn, MPI_Comm_size(comm, &size));
  if (rc != QEL_SUCCESS) return rc;
  if ((size & (size - 1)) != 0)
    return fail(QEL_ERR_INVALID_ARG, fn, "Adasum needs a power-of-two number of processes; the communicator has %d",
                size);
  if (count == 0 || size == 1) return QEL_SUCCESS;
  Adasum adasum(comm, rank, size, std::move(at));
  switch (type) {
    case QEL_FLOAT: return adasum.run(static_cast<float*>(buf));
    case QEL_DOUBLE: return adasum.run(static_cast<double*>(buf));
    default: return adasum.run(static_cast<uint16_t*>(buf));
  }
}
