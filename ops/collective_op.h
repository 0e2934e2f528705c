// What every collective kernel shares: the name its invocations pair by, the
// one kernel base (parameters, hand-over, error reports), and the calls into
// the collective library, one per collective.
#ifndef QEL_OPS_COLLECTIVE_OP_H_
#define QEL_OPS_COLLECTIVE_OP_H_

#include <atomic>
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

// The root of a signature whose input this process refused: it matches no
// valid signature.
constexpr int32_t kInvalidInput = -2;

class CollectiveKernel;
struct ProcessSet;

// One invocation of a collective kernel, handed to the controller: run()
// executes it as agreed (nothing for a refused input) and calls the op's
// callback; abort() fails the op (abort_status).  Deletes itself after
// either.
class OpInvocation : public Collective {
 public:
  OpInvocation(CollectiveKernel* kernel, OpKernelContext* context, AsyncOpKernel::DoneCallback done);
  void run(const Agreement& agreement) override;
  void abort(const std::string& text, Abort why) override;
  // This process refused its input (the op has failed): it still takes part
  // in the agreement, with a signature that matches no valid one, so that
  // every process fails alike.
  void refuse();

 private:
  void finish();
  CollectiveKernel* kernel_;
  OpKernelContext* context_;
  AsyncOpKernel::DoneCallback done_;
  bool refused_ = false;
};

// What a collective kernel is, fixed when it is built.
struct KernelTraits {
  const char* op_name;  // "AllReduce", "Bcast", ...
  Kind kind;
  bool on_gpu = false;
  DataType dtype = DT_INVALID;  // the element type, for kinds that reduce
  int32_t op = kSum;            // the reduction, unless an "op" attribute names one
  // A fixed pairing name, not retained (Join's); null: collective_name.
  const char* name = nullptr;
  // Kernels that may be built before Init, and check it when they run.
  bool built_before_init = false;
};

// The base of every collective kernel.  The kernel's parameters (pairing
// name, kind, element type, reduction, device) are resolved once, at
// construction; each step's invocation describes itself (shapes, payload)
// and is handed to the controller from ComputeAsync; errors reach the op
// through report() only.
class CollectiveKernel : public AsyncOpKernel {
 public:
  CollectiveKernel(OpKernelConstruction* c, const KernelTraits& traits);
  ~CollectiveKernel() override;
  void ComputeAsync(OpKernelContext* c, DoneCallback done) final;

  // "AllReduce name=x": how reports name the kernel's runs.
  const std::string& label() const { return label_; }
  // Runs an agreed invocation (OpInvocation): exchange, its status reported.
  void execute(OpKernelContext* c, const Agreement& a) { report(c, exchange(c, a), call_); }

 protected:
  // The step's invocation: by default a new OpInvocation, described by
  // describe() and executed by exchange(), which takes the callback.  A
  // kernel that completes its step otherwise returns its own (or null after
  // reporting an error) and leaves *done to the base, which calls it once the
  // invocation is handed over.
  virtual Collective* start(OpKernelContext* c, DoneCallback* done);
  // Fills the invocation's shapes and payload from the inputs; an error
  // fails the op on this process and refuses the invocation.
  virtual absl::Status describe(OpKernelContext* c, Collective* invocation);
  // Moves the data as agreed; returns the library's status (output
  // allocation failures are reported directly).
  virtual int exchange(OpKernelContext* c, const Agreement& a);

  // The one way an op reports an error: an op status, or a library result
  // of `call` (see qel_result).
  void report(OpKernelContext* c, const absl::Status& s) const;
  void report(OpKernelContext* c, int r, const char* call) const;
  // A library call whose failure fails the job (the async slot's: the
  // processes' calls would no longer pair); returns the op's error.
  absl::Status required(int r, const std::string& call) const;

  // A kernel with a process set (its process_set_id attribute, not 0) checks
  // what the step needs of the set before the hand-over (Bcast: the root
  // belongs to it).
  virtual absl::Status check_set(const ProcessSet& set) {
    (void)set;
    return absl::OkStatus();
  }

  const char* op_name_;
  std::string name_;
  std::string label_;
  // The process set the kernel's collectives run in (0: the job), and, once
  // a step has found it, its communicator and size (fixed for an id).
  int32_t set_id_ = 0;
  std::atomic<qel_comm_t> comm_{nullptr};
  std::atomic<int> set_size_{1};
  // The communicator the kernel's collectives run on.
  qel_comm_t comm() const { return set_id_ == 0 ? _QEL_Tensorflow_context.world : comm_.load(); }
  // The signature every invocation starts from (kind, dtype, op, device).
  Signature signature_;
  QEL_Type type_ = QEL_BYTE;
  // The library call that exchange() makes, for reports.
  const char* call_ = "the library call";

 private:
  bool retained_ = false;
};

// Base of the AllReduceN kernels: one invocation at a time, held by the
// kernel itself (nothing is allocated per step).  A run claims the kernel by
// setting _pending_context from null (compare-exchange) before it writes
// _done; completion takes _done out, then clears it.
class QEL_Tensorflow_AllReduceOpKernelBase : public CollectiveKernel {
 public:
  QEL_Tensorflow_AllReduceOpKernelBase(OpKernelConstruction* c, const KernelTraits& traits);

  // Performs the fused reduction for the invocation, as agreed.
  virtual void all_reduce(OpKernelContext* context, const Agreement& agreement) = 0;
  // Copies the reduced data into the invocation's outputs.
  virtual void write_output_tensor(OpKernelContext* context) = 0;

  std::atomic<OpKernelContext*> _pending_context{nullptr};
  DoneCallback _done;

 protected:
  // Claims the kernel, updates the shapes and returns the invocation.
  Collective* start(OpKernelContext* c, DoneCallback* done) override;
  // Before the hand-over, the kernel claimed (an error: null, after report).
  virtual bool prepare(OpKernelContext* c) { (void)c; return true; }
  // Run or aborted by the controller.
  virtual void run_pending(const Agreement& a) = 0;
  virtual void abort_pending(const std::string& text, Abort why) = 0;

  class Invocation : public Collective {
   public:
    explicit Invocation(QEL_Tensorflow_AllReduceOpKernelBase* kernel) : kernel_(kernel) {}
    void run(const Agreement& a) override { kernel_->run_pending(a); }
    void abort(const std::string& text, Abort why) override { kernel_->abort_pending(text, why); }

   private:
    QEL_Tensorflow_AllReduceOpKernelBase* kernel_;
  };
  Invocation _invocation;
};

// The library's collectives, one function per collective: the only calls of
// the op library into them, each on the communicator `comm`.  `device`:
// device buffers, in order on `stream` (null: the library's own); otherwise
// host buffers.  Reductions follow the agreement: an average is over the
// processes that contributed.  Each returns the library's status.
//
// All-reduce of host pieces: dsts[i] = op of srcs[i] (sizes in bytes; a null
// dsts[i] drops its result), reduced together.
int execute_allreduce(qel_comm_t comm, void* const* dsts, const void* const* srcs, const size_t* sizes, int pieces,
                      QEL_Type type, int32_t op, const Agreement& a);
// All-reduce of one device buffer of count elements: dst = op of src.
int execute_allreduce_device(qel_comm_t comm, void* stream, void* dst, const void* src, int64_t count, QEL_Type type,
                             int32_t op, const Agreement& a);
// The sum of one tensor (AllReduce): count elements src -> dst.
int execute_sum(qel_comm_t comm, bool device, void* stream, void* dst, const void* src, int64_t count, QEL_Type type);
// dst = root's src, bytes bytes (root: a rank of comm).
int execute_bcast(qel_comm_t comm, bool device, void* stream, void* dst, const void* src, size_t bytes, int root);
int execute_allgather(qel_comm_t comm, bool device, void* stream, const void* send, size_t send_bytes, void* recv,
                      const size_t* recv_bytes);
int execute_alltoall(qel_comm_t comm, bool device, void* stream, const void* send, const size_t* send_bytes,
                     void* recv, const size_t* recv_bytes);
// Reduce-scatter: recv = this process's recv_counts block of the op of every
// process's send.
int execute_reducescatter(qel_comm_t comm, bool device, void* stream, const void* send, void* recv,
                          const int64_t* recv_counts, QEL_Type type, int32_t op, const Agreement& a);
// The async slot's reduction: started (buf = op of send, in place when send
// is buf; send null: this process contributes nothing) and completed by
// execute_wait (the handle knows its communicator).
int execute_allreduce_async(qel_comm_t comm, const void* send, void* buf, int64_t count, QEL_Type type, int32_t op,
                            const Agreement& a, uint64_t* handle);
int execute_wait(uint64_t handle);
// In-place Adasum of count elements of host memory over the job
// (qel_adasum.h): ntensors tensors of tensor_counts elements back to back.
int execute_adasum(void* buf, int64_t count, QEL_Type type, const int64_t* tensor_counts, int ntensors);

// The hooks of a controller whose joined part runs on comm.
ControllerHooks controller_hooks(qel_comm_t comm);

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

// Reductions: the QEL_Op of a ReduceOp (an average over the given number of
// contributors), its word in the ops' "op" attribute ("sum", "avg", "min",
// "max", "prod") and back.
QEL_Op qel_op_of(int32_t op, int contributors);
const char* reduce_op_name(int32_t op);
bool reduce_op_of(const std::string& word, int32_t* op);

// Reducescatter's split of a tensor's first dimension d among size
// processes: rank r gets d / size rows, one more for r < d % size; and the
// elements of every rank's block for a signature's tensors together.
int64_t reducescatter_rows(int64_t d, int size, int r);
std::vector<int64_t> reducescatter_counts(const Signature& s, int size);

}  // namespace qel_tensorflow_context
}  // namespace tensorflow

#endif  // QEL_OPS_COLLECTIVE_OP_H_
