// What every collective kernel shares: the name its invocations pair by, its
// signature, one invocation as the controller sees it, and the host
// reductions as the agreement asks for them.
#ifndef QEL_OPS_COLLECTIVE_OP_H_
#define QEL_OPS_COLLECTIVE_OP_H_

#include <functional>
#include <string>
#include <vector>

#include "controller.h"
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
// Internal when a process it needs has left or after a failure.
absl::Status abort_status(const std::string& text, Abort why);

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

// The QEL_Type of a dtype that the host reductions take; false for others.
bool qel_type_of(DataType dtype, QEL_Type* type);

// Divides bytes of host elements of type in place by d (halves in float,
// rounded once).
void divide_host(void* p, size_t bytes, QEL_Type type, int d);

// Host all-reduce of pieces (qel_allreduce_pieces) as agreed: with fewer
// contributors than processes (some have joined and add zeros), an average
// is the sum divided by the contributors.
int allreduce_host_pieces(void* const* dsts, const void* const* srcs, const size_t* sizes, int count,
                          QEL_Type type, bool average, const Agreement& agreement);

}  // namespace qel_tensorflow_context
}  // namespace tensorflow

#endif  // QEL_OPS_COLLECTIVE_OP_H_
