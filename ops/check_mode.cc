// Check mode of AllReduceN: the MPI reference, the report and summary lines,
// the dump files and the end of a process whose check failed.
#include "check_mode.h"

#include <mpi.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "collective_op.h"
#include "qel_half.h"
#include "qel_wait.h"

namespace tensorflow {
namespace qel_tensorflow_context {

namespace {

// Completes an MPI request of the reference by polling (the wait policy of
// qel_wait.h), so that a process that has left fails this one (as the
// collective library's calls do) instead of leaving it in MPI for ever:
// QEL_ERR_PEER_LEFT then.
int wait_reference(MPI_Request* request) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point left_seen{};
  qel::Backoff backoff(qel::Backoff::Kind::kTransfer);
  for (;;) {
    int done = 0;
    MPI_Test(request, &done, MPI_STATUS_IGNORE);
    if (done) return QEL_SUCCESS;
    if (qel_peer_left(nullptr)) {
      const Clock::time_point now = Clock::now();
      if (left_seen == Clock::time_point{}) {
        left_seen = now;
      } else if (now - left_seen > std::chrono::milliseconds(QEL_LEAVE_GRACE_MS)) {
        return QEL_ERR_PEER_LEFT;
      }
    }
    backoff.pause();
  }
}

// The job's communicator (a duplicate, once Init has run).
MPI_Comm reference_comm() {
  const void* comm = reference_communicator();
  return comm != nullptr ? *static_cast<const MPI_Comm*>(comm) : MPI_COMM_WORLD;
}

// MPI_Allreduce takes an int count: larger buffers go in pieces.
int allreduce_in_place(void* buf, int64_t count, size_t element_size, MPI_Datatype type, MPI_Op op) {
  char* pos = static_cast<char*>(buf);
  while (count > 0) {
    const int n = count > INT_MAX ? INT_MAX : static_cast<int>(count);
    MPI_Request request;
    MPI_Iallreduce(MPI_IN_PLACE, pos, n, type, op, reference_comm(), &request);
    const int r = wait_reference(&request);
    if (r != QEL_SUCCESS) return r;
    pos += static_cast<size_t>(n) * element_size;
    count -= n;
  }
  return QEL_SUCCESS;
}

void half_sum_op(void* in, void* inout, int* len, MPI_Datatype* /*type*/) {
  qel::half_sum(static_cast<const uint16_t*>(in), static_cast<uint16_t*>(inout),
                static_cast<size_t>(*len));
}

// The half type and its sum, made at the first half check and kept until
// MPI ends.
struct HalfSum {
  MPI_Datatype type;
  MPI_Op op;
};

const HalfSum& half_sum() {
  static const HalfSum made = [] {
    HalfSum h;
    MPI_Type_contiguous(2, MPI_BYTE, &h.type);
    MPI_Type_commit(&h.type);
    MPI_Op_create(&half_sum_op, /*commute=*/1, &h.op);
    return h;
  }();
  return made;
}

std::string scientific(double value) {
  std::ostringstream os;
  os << std::scientific << std::setprecision(9) << value;
  return os.str();
}

// Writes one dump file; a file that cannot be written is named on standard
// output with the system's reason, and the caller goes on.
void write_dump(const char* format, int rank, const void* data, size_t element_size,
                int64_t count) {
  char name[64];
  snprintf(name, sizeof(name), format, rank);
  printf("%4d> writing dump %s\n", rank, name);
  FILE* file = fopen(name, "wb");
  if (file == nullptr) {
    const int error = errno;
    printf("%4d> cannot write dump %s: %s\n", rank, name, strerror(error));
    return;
  }
  const size_t written = fwrite(data, element_size, static_cast<size_t>(count), file);
  int error = written == static_cast<size_t>(count) ? 0 : errno;
  if (fclose(file) != 0 && error == 0) error = errno;
  if (error != 0) printf("%4d> cannot write dump %s: %s\n", rank, name, strerror(error));
}

}  // namespace

int reference_sum(float* buf, int64_t count) {
  return allreduce_in_place(buf, count, sizeof(float), MPI_FLOAT, MPI_SUM);
}

int reference_sum(Eigen::half* buf, int64_t count) {
  static_assert(sizeof(Eigen::half) == 2, "half elements travel as two bytes");
  const HalfSum& h = half_sum();
  return allreduce_in_place(buf, count, sizeof(Eigen::half), h.type, h.op);
}

std::string check_summary_prefix() {
  std::string prefix = log_prefix();
  prefix.resize(prefix.size() - 2);  // the closing "] "
  return prefix + "] check" + std::string(12, ' ');
}

bool conclude_check(const CheckVerdict& verdict, const std::string& name, int64_t count,
                    const void* after, const void* before, size_t element_size) {
  switch (verdict.kind) {
    case CheckVerdict::kPass:
      LOG(INFO) << check_summary_prefix() + " name=" + name + " max_err=" +
                       scientific(verdict.error);
      return true;
    case CheckVerdict::kNaN:
      QEL_LOG(WARNING) << "NAN detected at i=" << verdict.index;
      break;
    case CheckVerdict::kNumericalError:
      QEL_LOG(WARNING) << " _global_buf_size=" + std::to_string(count) +
                              " numerical error i=" + std::to_string(verdict.index) +
                              " error=" + scientific(verdict.error) +
                              " host_before_global_buf_ptr[i]=" + scientific(verdict.b) +
                              " host_after_global_buf_ptr[i]=" + scientific(verdict.a);
      break;
  }
  const int rank = _QEL_Tensorflow_context.rank;
  write_dump("qel.after%d", rank, after, element_size, count);
  write_dump("qel.before%d", rank, before, element_size, count);
  fflush(stdout);
  record_failure(kCheckFailedStatus);
  controller().fail_all("AllReduceN name=" + name + ": check mode found a wrong reduction (qel.after" +
                            std::to_string(rank) + ", qel.before" + std::to_string(rank) + ")",
                        Abort::kFailed);
  return false;
}

CheckHostCopies::CheckHostCopies(size_t bytes)
    : before(malloc(bytes == 0 ? 1 : bytes)), after(malloc(bytes == 0 ? 1 : bytes)) {
  if (before == nullptr || after == nullptr) {
    failure = QEL_FAILURE("check_and_reduce", "cannot allocate the check's two host copies of " +
                                                  std::to_string(bytes) + " bytes");
  }
}

CheckHostCopies::~CheckHostCopies() {
  free(before);
  free(after);
}

}  // namespace qel_tensorflow_context
}  // namespace tensorflow
