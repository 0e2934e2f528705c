/*
 * Turns TensorFlow collective kernels into invocations for a controller and carries out the
 * collectives the processes agree on through the collective library. ComputeAsync has start build
 * an invocation, with describe filling its signature, and submits it to the job's controller (set
 * 0) or to a process set's controller; the controller later calls run or abort, and both end in
 * finish, which deletes the invocation and then runs the op's callback. The allreduce base kernel
 * reuses one embedded invocation, claimed atomically per run. The execute_* wrappers map reduce-op
 * codes and streams onto library calls, and run_joined supplies a joined process's part.
 * start_controller must run before kernels not built before Init, and stop_controller joins the
 * background thread before freeing the duplicated communicators.
 */
#include "collective_op.h"

#include <mpi.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <algorithm>
#include <limits>
#include <thread>
#include <type_traits>

#include "process_sets.h"
#include "qel_adasum.h"
#include "qel_context.h"
#include "qel_gpu.h"
#include "qel_half.h"
#include "qel_stream.h"
#include "settings.h"
#include "timeline.h"

namespace tensorflow {
namespace qel_tensorflow_context {

// Drops at most one leading "__inference_", "__forward_" or "__backward_", then a trailing
// "_<digits>": "__inference_train_step_123" becomes "train_step_123", then "train_step".
std::string strip_trace_suffix(const std::string& function) {
  std::string f = function;
  for (const char* prefix : {"__inference_", "__forward_", "__backward_"}) {
    if (f.rfind(prefix, 0) == 0) {
      f = f.substr(std::strlen(prefix));
      break;
    }
  }
  size_t end = f.size();
  while (end > 0 && std::isdigit(static_cast<unsigned char>(f[end - 1]))) --end;
  // Only when digits were found after an underscore that is not the first character: "_5" and
  // "step5" stay as they are.
  if (end < f.size() && end > 1 && f[end - 1] == '_') f.resize(end - 1);
  return f;
}

// A non-empty "key" attribute wins; otherwise the traced function's name plus "/" and the node
// name, or the bare node name when no function is recorded.
std::string collective_name(OpKernelConstruction* c) {
  std::string key;
  if (c->HasAttr("key") && c->GetAttr("key", &key).ok() && !key.empty()) return key;
  const auto& funcs = c->def().experimental_debug_info().original_func_names();
  if (!funcs.empty()) return strip_trace_suffix(funcs[0]) + "/" + c->def().name();
  return c->def().name();
}

std::vector<int64_t> dims_of(const TensorShape& shape) {
  std::vector<int64_t> dims(shape.dims());
  for (int d = 0; d < shape.dims(); ++d) dims[d] = shape.dim_size(d);
  return dims;
}

OpInvocation::OpInvocation(CollectiveKernel* kernel, OpKernelContext* context, AsyncOpKernel::DoneCallback done)
    : kernel_(kernel), context_(context), done_(std::move(done)) {}

// A refused invocation skips the kernel's execute but still finishes, so its callback always runs
// once.
void OpInvocation::run(const Agreement& agreement) {
  if (!refused_) kernel_->execute(context_, agreement);
  finish();
}

// The op fails with the status abort_status picks for why, then finishes as run does.
void OpInvocation::abort(const std::string& text, Abort why) {
  context_->CtxFailure(__FILE__, __LINE__, abort_status(text, why));
  finish();
}

// The signature the processes compare now carries kInvalidInput as root with no shapes or payload,
// which describe_signature prints as "refused".
void OpInvocation::refuse() {
  refused_ = true;
  signature.root = kInvalidInput;
  signature.shapes.clear();
  payload.clear();
}

// kMismatch gives FailedPrecondition, kShutdown gives Unavailable, and any other reason gives
// Internal.
absl::Status abort_status(const std::string& text, Abort why) {
  if (why == Abort::kMismatch) return absl::FailedPreconditionError(text);
  return why == Abort::kShutdown ? absl::UnavailableError(text) : absl::InternalError(text);
}

// The callback is moved out before delete this, since it would die with the object; after it runs
// the kernel itself may be gone, so nothing may touch this invocation afterwards.
void OpInvocation::finish() {
  AsyncOpKernel::DoneCallback done = std::move(done_);
  delete this;
  done();
}

CollectiveKernel::CollectiveKernel(OpKernelConstruction* c, const KernelTraits& t)
    : AsyncOpKernel(c), op_name_(t.op_name) {
  // Unless the traits allow construction before Init, a kernel built first stops the process
  // through CHECK.
  if (!t.built_before_init) CHECK(qel_tensorflow_context::_QEL_Tensorflow_context.qel_initialized);
  name_ = t.name != nullptr ? t.name : collective_name(c);
  label_ = std::string(op_name_) + " name=" + name_;
  signature_.kind = t.kind;
  signature_.dtype = t.dtype;
  signature_.op = t.op;
  signature_.device = t.on_gpu ? 1 : 0;
  // Any id from 0 to INT32_MAX is accepted here; whether the set exists is only checked in
  // ComputeAsync.
  if (c->HasAttr("process_set_id")) {
    int64_t id = 0;
    OP_REQUIRES_OK(c, c->GetAttr("process_set_id", &id));
    OP_REQUIRES(c, id >= 0 && id <= std::numeric_limits<int32_t>::max(),
                absl::InvalidArgumentError(label_ + ": process_set_id " + std::to_string(id) + " is not a set id"));
    set_id_ = static_cast<int32_t>(id);
  }
  // Set 0 is the whole job; other sets learn their size from the set on each ComputeAsync.
  if (set_id_ == 0) set_size_ = _QEL_Tensorflow_context.size;
  // A set's controller goes with the set: its names are not retained.
  if (t.name == nullptr && set_id_ == 0) {
    // Paired with release in the destructor, which releases only when retained_ was set here.
    controller().retain(name_);
    retained_ = true;
  }
  // Only reduction kinds read "op" and map the dtype; an unknown op word or an unreducible dtype
  // fails construction.
  const bool reduces = t.kind == Kind::kAllreduce || t.kind == Kind::kAsyncAllreduce || t.kind == Kind::kReducescatter;
  if (reduces && t.dtype != DT_INVALID) {
    if (c->HasAttr("op")) {
      std::string op;
      OP_REQUIRES_OK(c, c->GetAttr("op", &op));
      OP_REQUIRES(c, reduce_op_of(op, &signature_.op),
                  absl::InvalidArgumentError(std::string(op_name_) + ": unknown op \"" + op + "\""));
    }
    OP_REQUIRES(c, qel_type_of(t.dtype, &type_),
                absl::InvalidArgumentError(std::string(op_name_) + ": cannot reduce " + DataTypeString(t.dtype)));
  }
  if (t.on_gpu && !t.built_before_init) OP_REQUIRES_OK(c, bind_device(label_));
}

CollectiveKernel::~CollectiveKernel() {
  if (retained_) controller().release(name_);
}

// On the set-0 path, start takes done unless it returns nullptr early, so the check below still
// calls the callback when no invocation was made.
void CollectiveKernel::ComputeAsync(OpKernelContext* c, DoneCallback done) {
  if (set_id_ == 0) {
    Collective* invocation = start(c, &done);
    // The invocation may run, and the kernel be gone, before submit returns.
    if (invocation != nullptr) controller().submit(invocation);
    if (done) done();
    return;
  }
  // The set is held from here until the op's callback has run and submit
  // has returned.
  std::shared_ptr<SetUse> use;
  // use_process_set and the kernel's check_set hook can both refuse; then the error is reported
  // and the callback runs without any invocation.
  absl::Status s = use_process_set(set_id_, label_, &use);
  if (s.ok()) s = check_set(use->set());
  if (!s.ok()) {
    report(c, s);
    done();
    return;
  }
  // The communicator and size are stored on the kernel for the exchange this call leads to.
  comm_ = use->set().comm;
  set_size_ = use->set().size;
  // The wrapped callback holds its own copy of use, while the local copy keeps the set alive
  // through submit.
  done = [use, done = std::move(done)] { done(); };
  Collective* invocation = start(c, &done);
  if (invocation != nullptr) use->set().controller->submit(invocation);
  if (done) done();
}

// The default invocation is heap-allocated per call and deletes itself in finish; a describe
// failure is reported, yet the refused invocation is still returned and submitted.
Collective* CollectiveKernel::start(OpKernelContext* c, DoneCallback* done) {
  auto* invocation = new OpInvocation(this, c, std::move(*done));
  *done = nullptr;
  invocation->name = name_;
  invocation->op_name = op_name_;
  invocation->signature = signature_;
  const absl::Status s = describe(c, invocation);
  if (!s.ok()) {
    report(c, s);
    invocation->refuse();
  }
  return invocation;
}

// Default hooks: no per-call signature data, and an exchange that moves nothing and succeeds.
absl::Status CollectiveKernel::describe(OpKernelContext*, Collective*) { return absl::OkStatus(); }

int CollectiveKernel::exchange(OpKernelContext*, const Agreement&) { return QEL_SUCCESS; }

void CollectiveKernel::report(OpKernelContext* c, const absl::Status& s) const {
  if (!s.ok()) c->CtxFailureWithWarning(__FILE__, __LINE__, s);
}

// A non-zero library status becomes a Status through qel_result, naming the call and this kernel's
// label.
void CollectiveKernel::report(OpKernelContext* c, int r, const char* call) const {
  if (r != QEL_SUCCESS) report(c, qel_result(r, call, label_));
}

// A peer that left gets qel_result's text; any other non-zero code a generic failure quoting the
// number.
absl::Status CollectiveKernel::required(int r, const std::string& call) const {
  if (r == QEL_SUCCESS) return absl::OkStatus();
  if (r == QEL_ERR_PEER_LEFT) return qel_result(r, call, label_);
  return QEL_FAILURE("Compute", call + " failed with status " + std::to_string(r));
}

// The one invocation reused by every run of this kernel; the "labels" attribute is optional.
QEL_Tensorflow_AllReduceOpKernelBase::QEL_Tensorflow_AllReduceOpKernelBase(OpKernelConstruction* c,
                                                                           const KernelTraits& traits)
    : CollectiveKernel(c, traits), _invocation(this) {
  _invocation.name = name_;
  _invocation.op_name = op_name_;
  _invocation.signature = signature_;
  if (c->HasAttr("labels")) OP_REQUIRES_OK(c, c->GetAttr("labels", &_invocation.labels));
}

Collective* QEL_Tensorflow_AllReduceOpKernelBase::start(OpKernelContext* c, DoneCallback* done) {
  // One invocation at a time: a run that finds another pending (two runs of
  // one graph at once) fails.  Claiming is one atomic step, so that of two
  // concurrent runs exactly one gets the kernel and no callback is lost.
  OpKernelContext* idle = nullptr;
  if (!_pending_context.compare_exchange_strong(idle, c, std::memory_order_acq_rel)) {
    report(c, absl::FailedPreconditionError(label_ +
                                            " was invoked again before its previous invocation completed: each " +
                                            op_name_ + " kernel serves one invocation at a time"));
    return nullptr;
  }
  // A failed prepare releases the claim and leaves done untouched, so ComputeAsync calls it.
  if (!prepare(c)) {
    _pending_context.store(nullptr, std::memory_order_release);
    return nullptr;
  }
  _done = std::move(*done);
  *done = nullptr;
  // What the processes compare: the shapes (kept from the last invocation
  // when they have not changed: nothing is allocated in the steady state).
  auto& shapes = _invocation.signature.shapes;
  // Dims are rewritten only where rank or sizes changed: [2,3] then [2,3] allocates nothing, while
  // [2,3] then [4] replaces that entry.
  shapes.resize(c->num_inputs());
  for (int k = 0; k < c->num_inputs(); ++k) {
    const TensorShape& shape = c->input(k).shape();
    auto& dims = shapes[k];
    bool same = dims.size() == static_cast<size_t>(shape.dims());
    for (int d = 0; same && d < shape.dims(); ++d) same = dims[d] == shape.dim_size(d);
    if (!same) dims = dims_of(shape);
  }
  return &_invocation;
}

// Any other dtype, DT_STRING among them, returns false and leaves *type untouched.
bool qel_type_of(DataType dtype, QEL_Type* type) {
  switch (dtype) {
    case DT_FLOAT: *type = QEL_FLOAT; return true;
    case DT_HALF: *type = QEL_HALF; return true;
    case DT_DOUBLE: *type = QEL_DOUBLE; return true;
    case DT_BFLOAT16: *type = QEL_BFLOAT16; return true;
    case DT_INT8: *type = QEL_INT8; return true;
    case DT_UINT8: *type = QEL_UINT8; return true;
    case DT_INT16: *type = QEL_INT16; return true;
    case DT_UINT16: *type = QEL_UINT16; return true;
    case DT_INT32: *type = QEL_INT32; return true;
    case DT_UINT32: *type = QEL_UINT32; return true;
    case DT_INT64: *type = QEL_INT64; return true;
    case DT_UINT64: *type = QEL_UINT64; return true;
    case DT_COMPLEX64: *type = QEL_COMPLEX64; return true;
    case DT_COMPLEX128: *type = QEL_COMPLEX128; return true;
    case DT_BOOL: *type = QEL_BOOL; return true;
    default: return false;
  }
}

// Codes outside the five named cases, kSum included, print as "sum".
const char* reduce_op_name(int32_t op) {
  switch (op) {
    case kAverage: return "avg";
    case kMin: return "min";
    case kMax: return "max";
    case kProduct: return "prod";
    case kAdasum: return "adasum";
    default: return "sum";
  }
}

// Exact, case-sensitive match against the names of the six ops: "avg" gives kAverage, "Avg" fails.
bool reduce_op_of(const std::string& word, int32_t* op) {
  for (int32_t k : {kSum, kAverage, kMin, kMax, kProduct, kAdasum}) {
    if (word == reduce_op_name(k)) {
      *op = k;
      return true;
    }
  }
  return false;
}

// Splits d rows as evenly as possible, the first d % size ranks taking one extra: d=10, size=4
// gives 3, 3, 2, 2.
int64_t reducescatter_rows(int64_t d, int size, int r) { return d / size + (r < d % size ? 1 : 0); }

// Each rank's element count over all tensors, its rows times the product of the remaining dims;
// shapes [10,5] and [3] over 4 ranks give rank 0 3*5+1=16 and rank 3 2*5+0=10; rank-0 shapes are
// skipped.
std::vector<int64_t> reducescatter_counts(const Signature& s, int size) {
  std::vector<int64_t> counts(size, 0);
  for (const auto& shape : s.shapes) {
    if (shape.empty()) continue;
    int64_t rest = 1;
    for (size_t k = 1; k < shape.size(); ++k) rest *= shape[k];
    for (int r = 0; r < size; ++r) counts[r] += reducescatter_rows(shape[0], size, r) * rest;
  }
  return counts;
}

namespace {

// Host tensors: nowhere to write the result of a piece whose output could
// not be allocated; it goes to scratch memory (the process takes part all
// the same).
int allreduce_pieces(qel_comm_t comm, void* const* dsts, const void* const* srcs, const size_t* sizes, int count,
                     QEL_Type type, QEL_Op op) {
  // sizes are bytes, turned into element counts; zero-size pieces are skipped, and the inner
  // scratch buffers keep their addresses when the outer vector grows.
  const size_t element = qel_type_size(type);
  std::vector<std::vector<char>> scratch;
  int r = qel_group_start();
  for (int i = 0; r == QEL_SUCCESS && i < count; ++i) {
    if (sizes[i] == 0) continue;
    void* dst = dsts[i];
    if (dst == nullptr) {
      scratch.emplace_back(sizes[i]);
      dst = scratch.back().data();
    }
    r = qel_comm_allreduce(srcs[i], dst, static_cast<int64_t>(sizes[i] / element), type, op, comm, nullptr);
  }
  // The group is always closed, even after a failed piece; the first piece failure wins over the
  // end's status.
  const int end = qel_group_end();
  return r != QEL_SUCCESS ? r : end;
}

}  // namespace

// Average needs the contributor count, held at 1 or more; any other code, kSum included, maps to
// QEL_OP_SUM.
QEL_Op qel_op_of(int32_t op, int contributors) {
  switch (op) {
    case kMin: return QEL_OP_MIN;
    case kMax: return QEL_OP_MAX;
    case kProduct: return QEL_OP_PRODUCT;
    case kAverage: return qel_op_average_over(std::max(1, contributors));
    default: return QEL_OP_SUM;
  }
}

int execute_allreduce(qel_comm_t comm, void* const* dsts, const void* const* srcs, const size_t* sizes, int count,
                      QEL_Type type, int32_t op, const Agreement& a) {
  return allreduce_pieces(comm, dsts, srcs, sizes, count, type, qel_op_of(op, a.contributors));
}

int execute_allreduce_device(qel_comm_t comm, void* stream, void* dst, const void* src, int64_t count, QEL_Type type,
                             int32_t op, const Agreement& a) {
  return qel_comm_allreduce(src, dst, count, type, qel_op_of(op, a.contributors), comm, stream);
}

// The stream is passed only for device memory; host calls get nullptr.
int execute_sum(qel_comm_t comm, bool device, void* stream, void* dst, const void* src, int64_t count,
                QEL_Type type) {
  return qel_comm_allreduce(src, dst, count, type, QEL_OP_SUM, comm, device ? stream : nullptr);
}

// Broadcast, allgather and alltoall move raw bytes (QEL_BYTE), whatever the tensor's type.
int execute_bcast(qel_comm_t comm, bool device, void* stream, void* dst, const void* src, size_t bytes, int root) {
  return qel_comm_bcast(src, dst, bytes, QEL_BYTE, root, comm, device ? stream : nullptr);
}

int execute_allgather(qel_comm_t comm, bool device, void* stream, const void* send, size_t send_bytes, void* recv,
                      const size_t* recv_bytes) {
  return qel_comm_allgatherv(send, send_bytes, recv, recv_bytes, QEL_BYTE, comm, device ? stream : nullptr);
}

int execute_alltoall(qel_comm_t comm, bool device, void* stream, const void* send, const size_t* send_bytes,
                     void* recv, const size_t* recv_bytes) {
  return qel_comm_alltoallv(send, send_bytes, recv, recv_bytes, QEL_BYTE, comm, device ? stream : nullptr);
}

int execute_reducescatter(qel_comm_t comm, bool device, void* stream, const void* send, void* recv,
                          const int64_t* recv_counts, QEL_Type type, int32_t op, const Agreement& a) {
  return qel_comm_reducescatter(send, recv, recv_counts, type, qel_op_of(op, a.contributors), comm,
                                device ? stream : nullptr);
}

// The returned handle is completed later by execute_wait.
int execute_allreduce_async(qel_comm_t comm, const void* send, void* buf, int64_t count, QEL_Type type, int32_t op,
                            const Agreement& a, uint64_t* handle) {
  return qel_comm_allreduce_start(send, buf, count, type, qel_op_of(op, a.contributors), comm, nullptr, handle);
}

int execute_wait(uint64_t handle) { return qel_wait(handle); }

// Uses the MPI duplicate made by start_controller; before that it returns QEL_ERR_NOT_INITIALIZED.
int execute_adasum(void* buf, int64_t count, QEL_Type type, const int64_t* tensor_counts, int ntensors) {
  const auto* comm = static_cast<const MPI_Comm*>(_QEL_Tensorflow_context._adasum_comm);
  if (comm == nullptr) return QEL_ERR_NOT_INITIALIZED;
  return qel_adasum(buf, count, type, tensor_counts, ntensors, *comm);
}

namespace {

// An allreduce of float with shapes {[2,3]}, op avg, on a GPU reads "float [2,3] op=avg on a GPU".
std::string describe_signature(const Signature& s) {
  if (s.root == kInvalidInput) return DataTypeString(static_cast<DataType>(s.dtype)) + " refused (its input is invalid)";
  std::string d = DataTypeString(static_cast<DataType>(s.dtype));
  const bool first_free = s.kind == Kind::kAllgather || s.kind == Kind::kAlltoall;
  for (size_t i = 0; i < s.shapes.size(); ++i) {
    d += i ? ", [" : " [";
    // Allgather and alltoall shapes print a leading "?" before the stored dims: stored {3} shows
    // "[?,3]".
    if (first_free) d += "?";
    for (size_t k = 0; k < s.shapes[i].size(); ++k)
      d += ((k || first_free) ? "," : "") + std::to_string(s.shapes[i][k]);
    d += "]";
  }
  if (s.kind == Kind::kAllreduce || s.kind == Kind::kAsyncAllreduce || s.kind == Kind::kReducescatter)
    d += std::string(" op=") + reduce_op_name(s.op);
  if (s.kind == Kind::kBroadcast) d += " root=" + std::to_string(s.root);
  if (s.device) d += " on a GPU";
  return d;
}

// This process has joined: its part of an agreed reduction on comm,
// contributing nothing (the library adds the identity of the reduction), or
// of the others' binding.
void run_joined(qel_comm_t comm, const Signature& s, const Agreement& a) {
  // Only binding and the three reduction kinds get a part; any other kind returns without a call.
  if (s.kind == Kind::kBind) {
    bind_joined();  // so that this process's part of device reductions can go through NCCL
    return;
  }
  if (s.kind != Kind::kAllreduce && s.kind != Kind::kAsyncAllreduce && s.kind != Kind::kReducescatter) return;
  QEL_Type type;
  if (!qel_type_of(static_cast<DataType>(s.dtype), &type)) {
    QEL_FAILURE("join", "cannot reduce type " + DataTypeString(static_cast<DataType>(s.dtype))).IgnoreError();
    return;
  }
  int64_t count = 0;
  // The whole signature's elements, or for reducescatter this rank's share of them.
  for (size_t i = 0; i < s.shapes.size(); ++i) count += s.elements(i);
  std::vector<int64_t> counts;
  if (s.kind == Kind::kReducescatter) {
    int rank = 0;
    qel_comm_rank(comm, &rank);
    counts = reducescatter_counts(s, a.size);
    count = counts[rank];
  }
  const size_t bytes = static_cast<size_t>(count) * qel_type_size(type);
  // A reducescatter still runs when this rank's share is empty, since its counts come from the
  // whole signature.
  if (bytes == 0 && s.kind != Kind::kReducescatter) return;
  const std::string what = "the part of a joined process";
  if (s.op == kAdasum) {
    // A zero gradient leaves the others' combination as it is (host memory,
    // whatever the others reduce).
    std::vector<char> zeros(bytes);
    std::vector<int64_t> tensors;
    for (size_t i = 0; i < s.shapes.size(); ++i) tensors.push_back(s.elements(i));
    const int r = execute_adasum(zeros.data(), count, type, tensors.data(), static_cast<int>(tensors.size()));
    if (r != QEL_SUCCESS && r != QEL_ERR_PEER_LEFT)
      QEL_FAILURE("join", std::string(qel_result(r, "the Adasum of " + what, "Join").message())).IgnoreError();
    return;
  }
  // Where the result goes (and is dropped): memory of the kind the others reduce.
  void* buf = nullptr;
  // One extra byte keeps the buffer non-empty when bytes is 0.
  std::vector<char> host(s.device ? 0 : bytes + 1);
  if (s.device) {
    if (qel_malloc(&buf, 1, bytes + 1) == 0) {
      QEL_FAILURE("join", "cannot allocate device memory for " + what).IgnoreError();
      return;
    }
  } else {
    buf = host.data();
  }
  int r;
  if (s.kind == Kind::kAsyncAllreduce) {
    uint64_t handle = 0;
    r = execute_allreduce_async(comm, nullptr, buf, count, type, s.op, a, &handle);
    if (r == QEL_SUCCESS) r = execute_wait(handle);
  } else if (s.kind == Kind::kReducescatter) {
    r = qel_comm_reducescatter(nullptr, buf, counts.data(), type, qel_op_of(s.op, a.contributors), comm,
                               nullptr);
  } else {
    r = qel_comm_allreduce(nullptr, buf, count, type, qel_op_of(s.op, a.contributors), comm, nullptr);
  }
  // Device memory is freed only after the stream work is synchronized; the sync runs only if the
  // reduction succeeded.
  if (s.device) {
    if (r == QEL_SUCCESS) r = qel_memsync();
    qel_free(buf);
  }
  // The join has no op of its own to fail: the failure fails the job (the
  // waiting Join op among the rest).
  if (r != QEL_SUCCESS) {
    const absl::Status st = qel_result(r, "the reduction of " + what, "Join");
    // A peer that left is not reported as a failure of its own here.
    if (r != QEL_ERR_PEER_LEFT) QEL_FAILURE("join", std::string(st.message())).IgnoreError();
  }
}

// When the device cannot be selected the controller loop never runs, yet the done flag is still
// set.
void run_background_thread(int local_gpuid) {
  bool ok = true;
#if QEL_HAVE_CUDA
  const char* error = nullptr;
  if (local_gpuid >= 0 && qel_device_set(local_gpuid, &error) != QEL_SUCCESS) {
    QEL_CUDA_FAILURE_TEXT("background_thread", error ? error : "cannot select the device").IgnoreError();
    ok = false;
  }
#else
  (void)local_gpuid;
#endif
  if (ok) controller().run_background();
  if (_QEL_Tensorflow_context.dbg) QEL_LOG(INFO) << "background thread exiting";
  _QEL_Tensorflow_context._background_done.store(true);
}

}  // namespace

ControllerHooks controller_hooks(qel_comm_t comm) {
  ControllerHooks hooks;
  // Written straight to standard error with the log prefix and flushed.
  hooks.warn = [](const std::string& text) {
    // Standard error, whatever TensorFlow's log level.
    std::fprintf(stderr, "%sqel: %s\n", log_prefix().c_str(), text.c_str());
    std::fflush(stderr);
  };
  hooks.fail = [](const std::string& text) { QEL_FAILURE("controller", text).IgnoreError(); };
  hooks.peer_left = [](int rank, const std::string& label) {
    return std::string(peer_left_failure(rank, label).message());
  };
  // -1 when no process is known to have left.
  hooks.left_rank = [] {
    int who = -1;
    return qel_peer_left(&who) ? who : -1;
  };
  hooks.describe = describe_signature;
  hooks.run_joined = [comm](const Signature& s, const Agreement& a) { run_joined(comm, s, a); };
  hooks.clock = get_cur_time;
  hooks.stall_seconds = settings().stall_seconds;
  hooks.stall_abort_seconds = settings().stall_abort_seconds;
  // The grace is kept in milliseconds elsewhere; the controller takes seconds.
  hooks.leave_grace_seconds = QEL_LEAVE_GRACE_MS / 1000.0;
  return hooks;
}

// Safe to call again: each communicator is duplicated only while its slot is empty, and the thread
// starts only when none exists, under the context mutex.
void start_controller(int local_gpuid, const void* comm) {
  ControllerHooks hooks = controller_hooks(_QEL_Tensorflow_context.world);
  controller().connect(std::move(hooks), comm);
  // The controller runs the agreed collectives one at a time, in the same
  // order on every process: the library need not agree on the order of its
  // NCCL calls again.
  qel_device_caller_orders(1);
  QEL_Tensorflow_Context& ctx = _QEL_Tensorflow_context;
  if (ctx._reference_comm == nullptr) {
    auto* dup = new MPI_Comm;
    // Both duplicates come from the given communicator, or MPI_COMM_WORLD when none is given.
    MPI_Comm_dup(comm != nullptr ? *static_cast<const MPI_Comm*>(comm) : MPI_COMM_WORLD, dup);
    ctx._reference_comm = dup;
  }
  if (ctx._adasum_comm == nullptr) {
    auto* dup = new MPI_Comm;
    MPI_Comm_dup(comm != nullptr ? *static_cast<const MPI_Comm*>(comm) : MPI_COMM_WORLD, dup);
    ctx._adasum_comm = dup;
  }
  start_process_sets(comm);
  timeline().open(settings().timeline, ctx.rank, ctx.size);
  // The controller is connected and the sets started before the background thread exists.
  std::lock_guard<std::mutex> lock(ctx._mutex);
  if (!ctx._allreduce_thread) {
    ctx._background_done.store(false);
    ctx._allreduce_thread = std::make_unique<std::thread>(run_background_thread, local_gpuid);
    if (ctx.dbg) QEL_LOG(INFO) << "QEL Allreduce background thread started.";
  }
}

// The thread is stopped and joined before the sets and communicators it may use are released.
void stop_controller() {
  QEL_Tensorflow_Context& ctx = _QEL_Tensorflow_context;
  controller().stop();
  if (ctx._allreduce_thread && ctx._allreduce_thread->joinable()) ctx._allreduce_thread->join();
  release_process_sets();
  for (void** comm : {&ctx._reference_comm, &ctx._adasum_comm}) {
    if (*comm == nullptr) continue;
    auto* dup = static_cast<MPI_Comm*>(*comm);
    int finalized = 0;
    MPI_Finalized(&finalized);
    // MPI_Comm_free is skipped after MPI has been finalized; the slot is then deleted and nulled
    // so a later start duplicates anew.
    if (!finalized) MPI_Comm_free(dup);
    delete dup;
    *comm = nullptr;
  }
}

bool controller_thread_done() { return _QEL_Tensorflow_context._background_done.load(); }

// Null before start_controller and after stop_controller; check mode then uses MPI_COMM_WORLD.
const void* reference_communicator() { return _QEL_Tensorflow_context._reference_comm; }

}  // namespace qel_tensorflow_context
}  // namespace tensorflow
