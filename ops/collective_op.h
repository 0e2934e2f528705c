// What every collective kernel shares: the name its invocations pair by, its
// signature, one invocation as the controller sees it, and the host
// reductions as the agreement asks for them.
#ifndef QEL_OPS_COLLECTIVE_OP_H_
#define QEL_OPS_COLLECTIVE_OP_H_

#include <functional>
#include <string>
#include <vector>

#include "controller.h"
#include "qel_context.h"
#include "qel.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor_shape.h"

namespace tensorflow {
namespace qel_tensorflow_context {

// The name a kernel's invocations pair by across processes: its "key"
// attribute when set, else its node's name; a node that TensorFlow inlined
// from a function is prefixed with that function's name without its trace
// suffix ("__inference_step_123" becomes "step").  The same on every process
// that runs the same program, whatever the trace or the executor's order.
std::string collective_name(OpKernelConstruction* c);

// "__inference_train_step_1234" -> "train_step".
std::string strip_trace_suffix(const std::string& function);

std::vector<int64_t> dims_of(const TensorShape& shape);

// The op error of an aborted collective: FailedPrecondition for a mismatch,
// Internal when a process it needs has left or after a failure, Unavailable
// after a shutdown.
absl::Status abort_status(const std::string& text, Abort why);

// The root of a signature whose input this process refused (see
// gather_scatter.cc): it matches no valid signature.
constexpr int32_t kInvalidInput = -2;

// One invocation of an asynchronous kernel, handed to the controller.  run()
// calls `body` with the agreement and then the kernel's callback; abort()
// fails the op (abort_status).  Deletes itself after either.
class OpInvocation : public Collective {
 public:
  OpInvocation(OpKernelContext* context, AsyncOpKernel::DoneCallback done, std::string op_name,
               std::string collective_name);
  void run(const Agreement& agreement) override;
  void abort(const std::string& text, Abort why) override;

  OpKernelContext* context() const { return context_; }
  std::function<void(const Agreement&)> body;

 private:
  void finish();
  OpKernelContext* context_;
  AsyncOpKernel::DoneCallback done_;
};

// The base of the collective kernels that run through OpInvocation: the
// collective's name, retained for the kernel's life, and each invocation
// handed over with the signature the subclass describes; exchange runs
// when the processes have agreed.
template <bool ON_GPU>
class CollectiveKernel : public AsyncOpKernel {
 public:
  CollectiveKernel(OpKernelConstruction* c, const char* op_name) : AsyncOpKernel(c), op_name_(op_name) {
    CHECK(qel_tensorflow_context::_QEL_Tensorflow_context.qel_initialized);
    name_ = collective_name(c);
    controller().retain(name_);
    if (ON_GPU) OP_REQUIRES_OK(c, qel_tensorflow_context::bind_device(op_name_ + std::string(" name=") + name_));
  }
  ~CollectiveKernel() override { controller().release(name_); }

  void ComputeAsync(OpKernelContext* c, DoneCallback done) override {
    auto* invocation = new OpInvocation(c, std::move(done), op_name_, name_);
    invocation->signature.dtype = c->input(0).dtype();
    invocation->signature.device = ON_GPU ? 1 : 0;
    const absl::Status s = describe(c, invocation);
    if (!s.ok()) {
      // This process's input is refused, but the others may be waiting for
      // it: it still takes part in the agreement, with a signature that
      // matches no valid one, so that every process fails alike.
      c->CtxFailure(__FILE__, __LINE__, s);
      invocation->signature.root = kInvalidInput;
      invocation->signature.shapes.clear();
      invocation->payload.clear();
      invocation->body = [](const Agreement&) {};
      controller().submit(invocation);
      return;
    }
    invocation->body = [this, c](const Agreement& a) {
      const int r = exchange(c, a);
      if (r != QEL_SUCCESS) {
        const absl::Status st = qel_result(r, "the library call", op_name_ + std::string(" name=") + name_);
        if (!st.ok()) c->CtxFailureWithWarning(__FILE__, __LINE__, st);
      }
    };
    controller().submit(invocation);
  }

 protected:
  // Fills the invocation's signature and payload from the inputs; an error
  // fails the op on this process before any agreement.
  virtual absl::Status describe(OpKernelContext* c, Collective* invocation) = 0;
  // Moves the data as agreed; returns the library's status (output
  // allocation failures go to the op's status directly).
  virtual int exchange(OpKernelContext* c, const Agreement& a) = 0;

  const char* op_name_;
  std::string name_;
};


// Connects the controller (collective over the job's communicator, comm
// pointing to an MPI_Comm, null for MPI_COMM_WORLD: every process calls it
// once MPI is up, Init does) and starts its background thread on the given
// device (-1: none).
void start_controller(int local_gpuid, const void* comm);
// Stops the background thread (exit-time teardown).
void stop_controller();
// The background thread has returned (or never started).
bool controller_thread_done();
// A duplicate of the job's communicator (an MPI_Comm*) for check mode's
// reference reductions; null before start_controller.
const void* reference_communicator();

// The QEL_Type of a dtype the collective library reduces; false for others
// (string, resource, ...).
bool qel_type_of(DataType dtype, QEL_Type* type);
bool is_integer(QEL_Type type);

// Reductions: the QEL_Op of a ReduceOp (sum and average: QEL_OP_SUM), its
// word in the ops' "op" attribute ("sum", "avg", "min", "max", "prod") and
// back.
QEL_Op qel_op_of(int32_t op);
const char* reduce_op_name(int32_t op);
bool reduce_op_of(const std::string& word, int32_t* op);

// The divisor the collective library applies for op: the processes that
// contributed, for an average of floating-point elements; 0 otherwise (an
// integer average is a sum floor-divided afterwards, divide_host).
int reduction_divisor(QEL_Type type, int32_t op, const Agreement& agreement);

// Divides bytes of host elements of type in place by d: floating types in
// their own type (halves and bfloat16 through float, rounded once),
// integers with floor division.
void divide_host(void* p, size_t bytes, QEL_Type type, int d);
// The same in place in a buffer of the library's memory: on the host, or
// (on_device) through a host copy of the device buffer, after the device
// work queued on it.  Returns a qel status.
int divide_in_place(void* p, size_t bytes, QEL_Type type, int d, bool on_device);

// count host elements of type set to the element that leaves op's result
// unchanged (0 for sums, 1 for products, +-infinity or the type's limits for
// min and max).
void fill_identity(void* p, int64_t count, QEL_Type type, int32_t op);

// Host all-reduce of pieces (qel_allreduce_ex on the fused channel) as
// agreed: op, averaged over the processes that contributed (those that
// have joined add elements that change nothing).
int reduce_host_pieces(void* const* dsts, const void* const* srcs, const size_t* sizes, int count,
                       QEL_Type type, int32_t op, const Agreement& agreement);

// Reducescatter's split of a tensor's first dimension d among size
// processes: rank r gets d / size rows, one more for r < d % size; and the
// elements of every rank's block for a signature's tensors together.
int64_t reducescatter_rows(int64_t d, int size, int r);
std::vector<int64_t> reducescatter_counts(const Signature& s, int size);

}  // namespace qel_tensorflow_context
}  // namespace tensorflow

#endif  // QEL_OPS_COLLECTIVE_OP_H_
