// Init: bind the process to its GPU, initialise the collective library,
// arrange the teardown and report the process's place in the job.
#include <mpi.h>

#include <cstdlib>
#include <string>

#include "collective_op.h"
#include "qel_context.h"
#include "qel_gpu.h"
#include "qel_kernels.h"

namespace tensorflow {

using qel_tensorflow_context::_QEL_Tensorflow_context;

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

    // A library that cannot start leaves nothing to report: the op fails,
    // naming the cause, and nothing is registered for exit.
    namespace ctx = qel_tensorflow_context;
    const std::string label = "Init name=" + name();
    // The job: MPI_COMM_WORLD, or the processes of the application's
    // communicator (its Fortran handle, which MPI checks).
    MPI_Comm comm = MPI_COMM_WORLD;
    if (_comm >= 0) {
      int initialized = 0;
      MPI_Initialized(&initialized);
      OP_REQUIRES(c, initialized,
                  absl::FailedPreconditionError(label + ": comm=" + std::to_string(_comm) +
                                                " names a communicator, but MPI is not initialised"));
      comm = MPI_Comm_f2c(static_cast<MPI_Fint>(_comm));
      OP_REQUIRES(c, comm != MPI_COMM_NULL && comm != MPI_Comm{},
                  absl::InvalidArgumentError(label + ": comm=" + std::to_string(_comm) +
                                             " is not the Fortran handle of a communicator"));
    }
    OP_REQUIRES_OK(c, ctx::qel_result(qel_init_comm(_mode.c_str(), &comm), "qel_init(mode=\"" + _mode + "\")",
                                      label));
    // From here on the process knows its place: MPI's.
    qel_rank(&_QEL_Tensorflow_context.rank);
    qel_size(&_QEL_Tensorflow_context.size);
    rank(0) = _QEL_Tensorflow_context.rank;
    size(0) = _QEL_Tensorflow_context.size;
    ctx::start_controller(local_gpuid(0), &comm);
    ctx::finalize_before_mpi();
    atexit(ctx::context_finalize);
    OP_REQUIRES_OK(c, ctx::qel_result(qel_local_rank(local_rank.data()), "qel_local_rank", label));
    OP_REQUIRES_OK(c, ctx::qel_result(qel_local_size(local_size.data()), "qel_local_size", label));

    QEL_LOG(INFO) << " name=" << name() << " local_gpuid=" << local_gpuid(0)
                  << " local_rank=" << local_rank(0) << " local_size=" << local_size(0)
                  << std::flush;

    // The remaining elements of a larger input carry the same values.
    for (int i = 0; i < 5; ++i) {
      auto flat = outputs[i]->flat<int32_t>();
      for (int64_t k = 1; k < flat.size(); ++k) flat(k) = flat(0);
    }
    _QEL_Tensorflow_context.qel_initialized = true;
  }

 private:
  std::string _mode;
  bool _pci = false;
  int64_t _comm = -1;  // Fortran handle of the job's communicator; -1: MPI_COMM_WORLD
};

OpKernel* new_init_kernel(OpKernelConstruction* c) { return new QEL_Tensorflow_InitOpKernel(c); }

}  // namespace tensorflow
