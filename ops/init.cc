// Init: bind the process to its GPU, initialise the collective library,
// arrange the teardown and report the process's place in the job.  The
// package starts the library without an op (qel_tf_init, below), leaving
// the device to be bound at the first GPU collective.
#include <mpi.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "collective_op.h"
#include "qel_context.h"
#include "qel_gpu.h"
#include "qel_kernels.h"
#include "qel_stream.h"

namespace tensorflow {

using qel_tensorflow_context::_QEL_Tensorflow_context;

namespace qel_tensorflow_context {

absl::Status start_library(const std::string& mode, int64_t comm_handle, int local_gpuid, const std::string& label,
                           int32_t place[4]) {
  // A library that cannot start leaves nothing to report: the caller fails,
  // naming the cause, and nothing is registered for exit.
  // The job: MPI_COMM_WORLD, or the processes of the application's
  // communicator (its Fortran handle, which MPI checks).
  MPI_Comm comm = MPI_COMM_WORLD;
  if (comm_handle >= 0) {
    int initialized = 0;
    MPI_Initialized(&initialized);
    if (!initialized) {
      return absl::FailedPreconditionError(label + ": comm=" + std::to_string(comm_handle) +
                                           " names a communicator, but MPI is not initialised");
    }
    comm = MPI_Comm_f2c(static_cast<MPI_Fint>(comm_handle));
    if (comm == MPI_COMM_NULL || comm == MPI_Comm{}) {
      return absl::InvalidArgumentError(label + ": comm=" + std::to_string(comm_handle) +
                                        " is not the Fortran handle of a communicator");
    }
  }
  absl::Status s = qel_result(qel_init_comm(mode.c_str(), &comm), "qel_init(mode=\"" + mode + "\")", label);
  if (!s.ok()) return s;
  // From here on the process knows its place, read once from the library
  // and kept in the context.
  QEL_Tensorflow_Context& ctx = _QEL_Tensorflow_context;
  qel_rank(&ctx.rank);
  qel_size(&ctx.size);
  s = qel_result(qel_comm_world(&ctx.world), "qel_comm_world", label);
  if (!s.ok()) return s;
  start_controller(local_gpuid, &comm);
  finalize_before_mpi();
  std::call_once(ctx._atexit_once, [] { atexit(context_finalize); });
  s = qel_result(qel_local_rank(&ctx.local_rank), "qel_local_rank", label);
  if (s.ok()) s = qel_result(qel_local_size(&ctx.local_size), "qel_local_size", label);
  place[0] = ctx.rank;
  place[1] = ctx.size;
  place[2] = ctx.local_rank;
  place[3] = ctx.local_size;
  if (s.ok()) ctx.qel_initialized = true;
  return s;
}

}  // namespace qel_tensorflow_context

class QEL_Tensorflow_InitOpKernel : public OpKernel {
 public:
  explicit QEL_Tensorflow_InitOpKernel(OpKernelConstruction* c) : OpKernel(c) {
    OP_REQUIRES_OK(c, c->GetAttr("mode", &_mode));
    OP_REQUIRES_OK(c, c->GetAttr("pci", &_pci));
    bool dbg = false;
    OP_REQUIRES_OK(c, c->GetAttr("dbg", &dbg));
    _QEL_Tensorflow_context.dbg = dbg;
    OP_REQUIRES_OK(c, c->GetAttr("comm", &_comm));
  }
  ~QEL_Tensorflow_InitOpKernel() override = default;

  void Compute(OpKernelContext* c) override {
    const Tensor& input = c->input(0);
    // Every value goes to the first element of its output: without one there
    // is nowhere to put it, so refuse before anything is initialised.
    OP_REQUIRES(c, input.NumElements() > 0,
                absl::InvalidArgumentError("Init: user_gpuid must hold at least one element (the GPU "
                                           "to use), got shape " + input.shape().DebugString()));
    auto user_gpuid = input.flat<int32_t>();

    Tensor* outputs[5];
    for (int i = 0; i < 5; ++i) {
      OP_REQUIRES_OK(c, c->allocate_output(i, input.shape(), &outputs[i]));
    }
    auto rank = outputs[0]->flat<int32_t>();
    auto size = outputs[1]->flat<int32_t>();
    auto local_rank = outputs[2]->flat<int32_t>();
    auto local_size = outputs[3]->flat<int32_t>();
    auto local_gpuid = outputs[4]->flat<int32_t>();

    CHECK(!_mode.empty());
    CHECK(_mode.c_str());

    local_gpuid(0) = -1;
#if QEL_HAVE_CUDA
    // No CUDA runtime, driver or device counts as no device; any other
    // failure of the runtime ends the process rather than pass for "no GPU".
    int count = 0;
    OP_REQUIRES_OK(c, qel_device_count(&count) == QEL_SUCCESS
                          ? absl::OkStatus()
                          : QEL_CUDA_FAILURE_TEXT("Compute", "the CUDA runtime cannot count the devices"));
    if (count > 0) {
      const char* error = nullptr;
      OP_REQUIRES_OK(c, qel_device_set(user_gpuid(0), &error) == QEL_SUCCESS
                            ? absl::OkStatus()
                            : QEL_CUDA_FAILURE_TEXT("Compute", error));
      CHECK(qel_device_get(local_gpuid.data()) == QEL_SUCCESS);
    }
#else
    (void)user_gpuid;
#endif

    int32_t place[4] = {0, 0, 0, 0};
    OP_REQUIRES_OK(c, qel_tensorflow_context::start_library(_mode, _comm, local_gpuid(0), "Init name=" + name(), place));
    rank(0) = place[0];
    size(0) = place[1];
    local_rank(0) = place[2];
    local_size(0) = place[3];

    QEL_LOG(INFO) << " name=" << name() << " local_gpuid=" << local_gpuid(0)
                  << " local_rank=" << local_rank(0) << " local_size=" << local_size(0)
                  << std::flush;

    // The remaining elements of a larger input carry the same values.
    for (int i = 0; i < 5; ++i) {
      auto flat = outputs[i]->flat<int32_t>();
      for (int64_t k = 1; k < flat.size(); ++k) flat(k) = flat(0);
    }
  }

 private:
  std::string _mode;
  bool _pci = false;
  int64_t _comm = -1;  // Fortran handle of the job's communicator; -1: MPI_COMM_WORLD
};

OpKernel* new_init_kernel(OpKernelConstruction* c) { return new QEL_Tensorflow_InitOpKernel(c); }

}  // namespace tensorflow

// For the Python package (ctypes): the library started without running a
// TensorFlow op, so that the program can still configure TensorFlow's
// devices.  The device is bound when the first GPU collective kernel is
// built, to the one last planned with qel_tf_plan_device (see bind_device).  Returns 0 and
// fills place with rank, size, local rank and local size; otherwise 1, with
// the failure's text in error (error_size bytes, NUL-terminated).
extern "C" {
__attribute__((visibility("default"))) int qel_tf_init(const char* mode, int dbg, int64_t comm, int32_t* place,
                                                       char* error, size_t error_size) {
  namespace ctx = tensorflow::qel_tensorflow_context;
  ctx::_QEL_Tensorflow_context.dbg = dbg != 0;
  qel_device_defer();
  const absl::Status s = ctx::start_library(mode != nullptr ? mode : "", comm, -1, "init", place);
  if (s.ok()) {
    if (dbg) QEL_LOG(INFO) << " init local_rank=" << place[2] << " local_size=" << place[3] << std::flush;
    return 0;
  }
  if (error != nullptr && error_size > 0) {
    std::strncpy(error, std::string(s.message()).c_str(), error_size - 1);
    error[error_size - 1] = '\0';
  }
  return 1;
}
}
