// Check mode of AllReduceN in one process: the comparison rule on small
// arrays, and a failing check's report lines, dump files and exit status.
#include <fcntl.h>
#include <mpi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check_mode.h"

namespace {

namespace ctx = tensorflow::qel_tensorflow_context;
using ctx::CheckVerdict;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One comparison case: inputs are written as float and converted to the tested type, the threshold
// is passed on unchanged, and the rest is the verdict expected back. Pass cases carry index -1.
struct RuleCase {
  const char* what;
  std::vector<float> after;   // the library's result
  std::vector<float> before;  // the reference
  double threshold;
  CheckVerdict::Kind kind;
  int64_t index;  // kNaN, kNumericalError
  double error;   // kNumericalError: the error; kPass: the largest error
};

template <typename T>
CheckVerdict compare(const RuleCase& c) {
  // Converting here means half cases compare half-rounded values. For example, 0x1p-13f becomes
  // the half nearest to it before the comparison sees it.
  const std::vector<T> after(c.after.begin(), c.after.end());
  const std::vector<T> before(c.before.begin(), c.before.end());
  return ctx::compare_results(after.data(), before.data(), static_cast<int64_t>(after.size()),
                              c.threshold);
}

template <typename T>
void expect_verdicts(const std::vector<RuleCase>& cases) {
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.what);
    const CheckVerdict v = compare<T>(c);
    EXPECT_EQ(v.kind, c.kind);
    // The index is checked only for failing verdicts, so a pass case's -1 is never compared.
    if (c.kind != CheckVerdict::kPass) EXPECT_EQ(v.index, c.index);
    // A kNaN verdict's error is not checked, so the 0 in those cases is never read.
    if (c.kind == CheckVerdict::kNaN) continue;
    // An infinite expected error needs an exact match: EXPECT_NEAR would compute |inf - inf| as
    // NaN and fail even though the values agree.
    if (std::isinf(c.error)) {
      EXPECT_EQ(v.error, c.error);
    } else {
      // The tolerance is relative to the expected error, so an expected 0 must match exactly.
      EXPECT_NEAR(v.error, c.error, 1e-6 * std::fabs(c.error));
    }
    if (c.kind == CheckVerdict::kNumericalError) {
      // The reported pair is expected to be the two inputs after their round trip through T, read
      // back as float.
      EXPECT_EQ(v.a, static_cast<float>(static_cast<T>(c.after[c.index])));
      EXPECT_EQ(v.b, static_cast<float>(static_cast<T>(c.before[c.index])));
    }
  }
}

// Cases named after the floor expect a pass even though their largest error (0.5 or 0.99995)
// exceeds the 0.1 threshold. Relative error example: result 1.25 against reference 1 gives 0.25 >
// 0.1, a numerical error at that index.
TEST(CheckModeRule, Float) {
  expect_verdicts<float>({
      {"equal results pass with largest error 0", {1, 2, 3}, {1, 2, 3}, 0.1, CheckVerdict::kPass, -1, 0.0},
      {"error relative to the reference", {1, 1.25f}, {1, 1}, 0.1, CheckVerdict::kNumericalError, 1, 0.25},
      {"negative values", {-1.25f}, {-1}, 0.1, CheckVerdict::kNumericalError, 0, 0.25},
      {"an error equal to the threshold passes", {1.5f, 1}, {1, 1}, 0.5, CheckVerdict::kPass, -1, 0.5},
      {"the first error is reported", {1, 2.5f, 3, 8}, {1, 2, 3, 4}, 0.1, CheckVerdict::kNumericalError, 1, 0.25},
      {"reference at the floor", {0x1.8p-14f, 1}, {0x1p-14f, 1}, 0.1, CheckVerdict::kPass, -1, 0.5},
      {"result at the floor", {5e-5f}, {1}, 0.1, CheckVerdict::kPass, -1, 0.99995},
      {"zero reference: infinite error, never reported", {1}, {0}, 0.1, CheckVerdict::kPass, -1, kInf},
      {"every error NaN: largest -1", {0, 0}, {0, 0}, 0.1, CheckVerdict::kPass, -1, -1.0},
      {"NaN in the result", {1, kNaN, 9}, {1, 1, 1}, 0.1, CheckVerdict::kNaN, 1, 0},
      {"an error before a NaN", {2, kNaN}, {1, 1}, 0.1, CheckVerdict::kNumericalError, 0, 1.0},
  });
}

TEST(CheckModeRule, Half) {
  // Unlike the float cases, a NaN in a half result is expected to pass. The rounding case's error
  // is 1025 / 2^-13 = 1025 * 8192.
  expect_verdicts<Eigen::half>({
      {"error relative to the reference", {1, 1.25f}, {1, 1}, 0.1, CheckVerdict::kNumericalError, 1, 0.25},
      // 1025 - 2^-13 is formed in float and rounds to 1025 in half.
      {"difference rounded to half", {1025}, {0x1p-13f}, 0.1, CheckVerdict::kNumericalError, 0, 1025 * 8192.0},
      {"reference at the floor", {0x1.8p-14f}, {0x1p-14f}, 0.1, CheckVerdict::kPass, -1, 0.5},
      {"NaN in the result passes", {1, kNaN, 2}, {1, 1, 2}, 0.1, CheckVerdict::kPass, -1, 0.0},
      {"every error NaN: largest -1", {0, kNaN}, {0, 1}, 0.1, CheckVerdict::kPass, -1, -1.0},
  });
}

// A check of ten float elements whose reference is 1.0 everywhere (this
// process's contribution, alone in MPI_COMM_WORLD), run in a child as rank 3
// in `dir`; the library's result is `value` at `index`.  Standard output and
// error go to files in `dir`.
void run_failing_check(const std::string& dir, int64_t index, float value) {
  // Exit codes 100 to 103 mark a child that never reached the check's own exit; the tests expect
  // code 3 instead.
  if (chdir(dir.c_str()) != 0) _exit(100);
  // Standard output and error go to files in dir, so the parent can read both after the child has
  // ended. Each opened file is closed once dup2 holds a copy.
  for (int fd : {1, 2}) {
    const int file = open(fd == 1 ? "stdout.txt" : "stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file < 0 || dup2(file, fd) < 0) _exit(101);
    close(file);
  }
  MPI_Init(nullptr, nullptr);
  // With rank 3, the dump names end in 3 and the report lines carry "MPI:3" and "3>".
  ctx::_QEL_Tensorflow_context.rank = 3;
  std::vector<float> buf(10, 1.0f);
  // This reduction returns success and changes only b[index], so any failure comes from the
  // comparison with the all-1.0 reference.
  auto library_reduce = [&](float* b, int64_t, QEL_Type, int) {
    b[index] = value;
    return static_cast<int>(QEL_SUCCESS);
  };
  // The buffer already lives in host memory, so a plain memcpy serves as the copy to host.
  auto to_host = [](void* dst, const void* src, size_t bytes) { memcpy(dst, src, bytes); };
  const int status = ctx::check_mode_allreduce(buf.data(), static_cast<int64_t>(buf.size()), false, 0.1,
                                               "K", library_reduce, to_host);
  if (status != ctx::kCheckFailed) _exit(102);
  ctx::context_finalize();  // as at exit: ends at once with the check's status
  _exit(103);
}

std::string read_file(const std::string& path) {
  // The file is read in binary so dumps compare byte for byte; a missing file reads as an empty
  // string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

std::string floats_bytes(std::vector<float> v) {
  // The floats' raw bytes in native order, the form in which the dumps are compared.
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

// The one log line of `text` holding "[MPI:" is a warning and reads
// `expected` from there on.
void expect_one_warning(const std::string& text, const std::string& expected) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Only lines holding "[MPI:" are kept; any other output on the stream is ignored.
    if (line.find("[MPI:") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 1u) << text;
  // The first character is the severity letter, and 'W' means a warning.
  EXPECT_EQ(lines[0][0], 'W') << lines[0];
  // Only the text from "[MPI:" onward is compared, so whatever precedes it on the line is free to
  // vary.
  EXPECT_EQ(lines[0].substr(lines[0].find("[MPI:")), expected);
}

class CheckModeFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    // The "fast" style forks without re-running the binary, so the child runs run_failing_check
    // directly in this process's state.
    GTEST_FLAG_SET(death_test_style, "fast");
    // mkdtemp fills in the Xs, giving each test its own directory for the dumps and output files.
    char dir[] = "/tmp/qel_check_mode_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { EXPECT_EQ(system(("rm -rf " + dir_).c_str()), 0); }

  std::string dir_;
};

TEST_F(CheckModeFailure, NumericalErrorReportsDumpsAndExits) {
  // An older, longer dump is replaced.
  std::ofstream(dir_ + "/qel.after3") << std::string(100, 'x');

  // Index 7 set to 1.25 against a reference of 1.0 gives an error of 0.25, over the 0.1 threshold.
  EXPECT_EXIT(run_failing_check(dir_, 7, 1.25f), ::testing::ExitedWithCode(3), "");

  expect_one_warning(read_file(dir_ + "/stderr.txt"),
                     "[MPI:3   ]  _global_buf_size=10 numerical error i=7 error=2.500000000e-01 "
                     "host_before_global_buf_ptr[i]=1.000000000e+00 "
                     "host_after_global_buf_ptr[i]=1.250000000e+00");
  EXPECT_EQ(read_file(dir_ + "/stdout.txt"),
            "   3> writing dump qel.after3\n"
            "   3> writing dump qel.before3\n");
  // The new dump must hold exactly ten floats, so the 100-byte file written earlier has to be
  // truncated, not overwritten in part.
  std::vector<float> after(10, 1.0f);
  after[7] = 1.25f;
  EXPECT_EQ(read_file(dir_ + "/qel.after3"), floats_bytes(after));
  EXPECT_EQ(read_file(dir_ + "/qel.before3"), floats_bytes(std::vector<float>(10, 1.0f)));
}

TEST_F(CheckModeFailure, NaNWithAnUncreatableDumpStillWritesTheOther) {
  // A directory in the way of qel.after3.
  ASSERT_EQ(mkdir((dir_ + "/qel.after3").c_str(), 0755), 0);

  // A NaN at index 2 is reported as NAN detected, with no error value on the line.
  EXPECT_EXIT(run_failing_check(dir_, 2, kNaN), ::testing::ExitedWithCode(3), "");

  expect_one_warning(read_file(dir_ + "/stderr.txt"), "[MPI:3   ] NAN detected at i=2");
  // The failed creation is reported on standard output with strerror(EISDIR), and the other dump
  // is still written after it.
  EXPECT_EQ(read_file(dir_ + "/stdout.txt"),
            "   3> writing dump qel.after3\n"
            "   3> cannot write dump qel.after3: " + std::string(strerror(EISDIR)) + "\n"
            "   3> writing dump qel.before3\n");
  EXPECT_EQ(read_file(dir_ + "/qel.before3"), floats_bytes(std::vector<float>(10, 1.0f)));
}

}  // namespace
