// Check mode of AllReduceN: a fused reduction verified against an MPI
// reduction of the same data.  A reduction that agrees writes one summary
// line; the first disagreement (or, for float, the first NaN in the library's
// result) is reported, both results are dumped to qel.after<rank> and
// qel.before<rank>, and the process ends with kCheckFailedStatus.
#ifndef QEL_OPS_CHECK_MODE_H_
#define QEL_OPS_CHECK_MODE_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "qel_context.h"

namespace tensorflow {
namespace qel_tensorflow_context {

// Exit status of a process whose check found a NaN or a numerical error:
// the run produced wrong results, so it must not end as a success.
constexpr int kCheckFailedStatus = 3;

// Elements of this magnitude or less, on either side, are never reported.
constexpr double kCheckMagnitudeFloor = 1e-4;

struct CheckVerdict {
  enum Kind { kPass, kNaN, kNumericalError };
  Kind kind = kPass;
  // The offending element (kNaN, kNumericalError).
  int64_t index = -1;
  // kNumericalError: its relative error.  kPass: the largest relative error
  // seen, -1 when every error was NaN.
  double error = -1.0;
  // kNumericalError: the library's result and the reference (half widened).
  float a = 0.0f;
  float b = 0.0f;
};

// |(a - b) / b|, with the difference formed in the element type (for half:
// in float, rounded to half) and the division in double.
inline double relative_error(float a, float b) {
  return std::fabs(static_cast<double>(a - b) / static_cast<double>(b));
}
inline double relative_error(Eigen::half a, Eigen::half b) {
  const Eigen::half difference(static_cast<float>(a) - static_cast<float>(b));
  return std::fabs(static_cast<double>(static_cast<float>(difference)) /
                   static_cast<double>(static_cast<float>(b)));
}

// Compares the library's result `after` with the reference `before`,
// element by element in buffer order, and stops at the first NaN in `after`
// (float only; half results are not looked at for NaN) or the first element
// whose relative error exceeds `threshold` while both sides exceed the
// magnitude floor.
template <typename T>
CheckVerdict compare_results(const T* after, const T* before, int64_t count, double threshold) {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, Eigen::half>,
                "check mode covers float and half");
  CheckVerdict verdict;
  for (int64_t i = 0; i < count; ++i) {
    const float a = static_cast<float>(after[i]);
    const float b = static_cast<float>(before[i]);
    if constexpr (std::is_same_v<T, float>) {
      if (std::isnan(a)) {
        verdict.kind = CheckVerdict::kNaN;
        verdict.index = i;
        return verdict;
      }
    }
    const double error = relative_error(after[i], before[i]);
    if (error > threshold && std::fabs(static_cast<double>(a)) > kCheckMagnitudeFloor &&
        std::fabs(static_cast<double>(b)) > kCheckMagnitudeFloor) {
      verdict.kind = CheckVerdict::kNumericalError;
      verdict.index = i;
      verdict.error = error;
      verdict.a = a;
      verdict.b = b;
      return verdict;
    }
    if (error > verdict.error) verdict.error = error;  // a NaN error changes nothing
  }
  return verdict;
}

// In-place element-wise sum of `buf` over every process of the job (its
// communicator once Init has run, MPI_COMM_WORLD before).  Half elements
// travel as a 2-byte MPI type and are added in float and rounded to half at
// every addition, as the collective library does.  QEL_SUCCESS, or
// QEL_ERR_PEER_LEFT when a process has left the job.
int reference_sum(float* buf, int64_t count);
int reference_sum(Eigen::half* buf, int64_t count);

// The average of an MPI reference sum over `processes` processes, as the
// collective library forms it: divided in float, half rounded back once.
template <typename T>
void reference_average(T* buf, int64_t count, int processes) {
  const float d = static_cast<float>(processes);
  for (int64_t i = 0; i < count; ++i) buf[i] = T(static_cast<float>(buf[i]) / d);
}

// The prefix of the summary line: log_prefix() with its closing "] "
// replaced by "] check" and twelve blanks.
std::string check_summary_prefix();

// A pass writes the summary line for node `name` and returns true.
// Otherwise the report line is written, `after` and `before` (count elements
// of element_size bytes each) are dumped, the job fails with exit status
// kCheckFailedStatus (record_failure: the process ends with it, without
// waiting for the other processes) and false is returned.
bool conclude_check(const CheckVerdict& verdict, const std::string& name, int64_t count,
                    const void* after, const void* before, size_t element_size);

// Two host arrays of `bytes` each for the duration of one check; a process
// that cannot have them cannot take part in the check's collective calls:
// the job fails with a failure line (failure holds the op's error).
class CheckHostCopies {
 public:
  explicit CheckHostCopies(size_t bytes);
  ~CheckHostCopies();
  CheckHostCopies(const CheckHostCopies&) = delete;
  CheckHostCopies& operator=(const CheckHostCopies&) = delete;

  void* before;  // this process's contribution, then the MPI reference
  void* after;   // the collective library's result
  absl::Status failure;
};

// check_mode_allreduce's result for a failed check (see conclude_check).
constexpr int kCheckFailed = -3;

// The check-mode reduction of the fused buffer `buf` (device or host memory)
// of `count` elements.  `library_reduce(buf, count, type, average)` makes the
// real reduction, whose result stays in `buf` (it behaves as qel_allreduce);
// `to_host(dst, src, bytes)` copies from `buf` to host memory.  The MPI
// reference is the sum, or with `op_avg` the sum divided by the number of
// processes, as the library is asked to reduce.
// Returns the library's status (a failed reduction leaves no result to
// compare, and the caller reports it as outside check mode; QEL_ERR_PEER_LEFT
// also for the reference), kCheckFailed when the check failed, or
// QEL_ERR_NO_MEMORY without the host copies (the job has failed then).
template <typename T, typename Reduce, typename ToHost>
int check_mode_allreduce(T* buf, int64_t count, bool op_avg, double threshold,
                         const std::string& name, Reduce&& library_reduce, ToHost&& to_host) {
  const size_t bytes = static_cast<size_t>(count) * sizeof(T);
  CheckHostCopies host(bytes);
  if (!host.failure.ok()) return QEL_ERR_NO_MEMORY;
  T* before = static_cast<T*>(host.before);
  T* after = static_cast<T*>(host.after);

  to_host(before, buf, bytes);
  int status = reference_sum(before, count);
  if (status != QEL_SUCCESS) return status;
  if (op_avg) reference_average(before, count, _QEL_Tensorflow_context.size);
  status = library_reduce(buf, count, get_QEL_type<T>(), op_avg ? 1 : 0);
  if (status != QEL_SUCCESS) return status;
  to_host(after, buf, bytes);

  const bool passed = conclude_check(compare_results(after, before, count, threshold), name, count, after,
                                     before, sizeof(T));
  return passed ? status : kCheckFailed;
}

}  // namespace qel_tensorflow_context
}  // namespace tensorflow

#endif  // QEL_OPS_CHECK_MODE_H_
