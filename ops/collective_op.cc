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
  if (end < f.size() && end > 1 && f[end - 1] == '_') f.resize(end - 1);
  return f;
}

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

void OpInvocation::run(const Agreement& agreement) {
  if (!refused_) kernel_->execute(context_, agreement);
  finish();
}

void OpInvocation::abort(const std::string& text, Abort why) {
  context_->CtxFailure(__FILE__, __LINE__, abort_status(text, why));
  finish();
}

void OpInvocation::refuse() {
  refused_ = true;
  signature.root = kInvalidInput;
  signature.shapes.clear();
  payload.clear();
}

absl::Status abort_status(const std::string& text, Abort why) {
  if (why == Abort::kMismatch) return absl::FailedPreconditionError(text);
  return why == Abort::kShutdown ? absl::UnavailableError(text) : absl::InternalError(text);
}

void OpInvocation::finish() {
  AsyncOpKernel::DoneCallback done = std::move(done_);
  delete this;
  done();
}

CollectiveKernel::CollectiveKernel(OpKernelConstruction* c, const KernelTraits& t)
    : AsyncOpKernel(c), op_name_(t.op_name) {
  if (!t.built_before_init) CHECK(qel_tensorflow_context::_QEL_Tensorflow_context.qel_initialized);
  name_ = t.name != nullptr ? t.name : collective_name(c);
  label_ = std::string(op_name_) + " name=" + name_;
  signature_.kind = t.kind;
  signature_.dtype = t.dtype;
  signature_.op = t.op;
  signature_.device = t.on_gpu ? 1 : 0;
  if (c->HasAttr("process_set_id")) {
    int64_t id = 0;
    OP_REQUIRES_OK(c, c->GetAttr("process_set_id", &id));
    OP_REQUIRES(c, id >= 0 && id <= std::numeric_limits<int32_t>::max(),
                absl::InvalidArgumentError(label_ + ": process_set_id " + std::to_string(id) + " is not a set id"));
    set_id_ = static_cast<int32_t>(id);
  }
  if (set_id_ == 0) {
    qel_comm_t world = nullptr;
    if (qel_comm_world(&world) == QEL_SUCCESS) comm_ = world;
    set_size_ = _QEL_Tensorflow_context.size;
  }
  // A set's controller goes with the set: its names are not retained.
  if (t.name == nullptr && set_id_ == 0) {
    controller().retain(name_);
    retained_ = true;
  }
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
  absl::Status s = use_process_set(set_id_, label_, &use);
  if (s.ok()) s = check_set(use->set());
  if (!s.ok()) {
    report(c, s);
    done();
    return;
  }
  comm_ = use->set().comm;
  set_size_ = use->set().size;
  done = [use, done = std::move(done)] { done(); };
  Collective* invocation = start(c, &done);
  if (invocation != nullptr) use->set().controller->submit(invocation);
  if (done) done();
}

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

absl::Status CollectiveKernel::describe(OpKernelContext*, Collective*) { return absl::OkStatus(); }

int CollectiveKernel::exchange(OpKernelContext*, const Agreement&) { return QEL_SUCCESS; }

void CollectiveKernel::report(OpKernelContext* c, const absl::Status& s) const {
  if (!s.ok()) c->CtxFailureWithWarning(__FILE__, __LINE__, s);
}

void CollectiveKernel::report(OpKernelContext* c, int r, const char* call) const {
  if (r != QEL_SUCCESS) report(c, qel_result(r, call, label_));
}

absl::Status CollectiveKernel::required(int r, const std::string& call) const {
  if (r == QEL_SUCCESS) return absl::OkStatus();
  if (r == QEL_ERR_PEER_LEFT) return qel_result(r, call, label_);
  return QEL_FAILURE("Compute", call + " failed with status " + std::to_string(r));
}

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
  if (!prepare(c)) {
    _pending_context.store(nullptr, std::memory_order_release);
    return nullptr;
  }
  _done = std::move(*done);
  *done = nullptr;
  // What the processes compare: the shapes (kept from the last invocation
  // when they have not changed: nothing is allocated in the steady state).
  auto& shapes = _invocation.signature.shapes;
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

QEL_Op qel_op_of(int32_t op) {
  switch (op) {
    case kMin: return QEL_OP_MIN;
    case kMax: return QEL_OP_MAX;
    case kProduct: return QEL_OP_PRODUCT;
    default: return QEL_OP_SUM;
  }
}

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

bool reduce_op_of(const std::string& word, int32_t* op) {
  for (int32_t k : {kSum, kAverage, kMin, kMax, kProduct, kAdasum}) {
    if (word == reduce_op_name(k)) {
      *op = k;
      return true;
    }
  }
  return false;
}

bool is_integer(QEL_Type type) { return type >= QEL_INT8 && type <= QEL_UINT64; }

// Element arithmetic that the collective library will own (to be removed
// with complete_average): floor division, identity elements.
namespace {

template <typename T>
void divide_as(void* p, size_t bytes, int d) {
  T* x = static_cast<T*>(p);
  for (size_t i = 0; i < bytes / sizeof(T); ++i) {
    if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      // Floor division, like Python's // (and TensorFlow's floordiv).
      const T q = x[i] / d, r = x[i] % d;
      x[i] = (r != 0 && (r < 0) != (d < 0)) ? q - 1 : q;
    } else {
      x[i] = static_cast<T>(x[i] / static_cast<T>(d));
    }
  }
}

template <typename T>
void fill_as(void* p, int64_t count, T value) {
  std::fill(static_cast<T*>(p), static_cast<T*>(p) + count, value);
}

// The element that leaves a reduction unchanged.
template <typename T>
T identity_of(int32_t op) {
  if (op == kProduct) return T(1);
  if (op == kMin) return std::numeric_limits<T>::has_infinity ? std::numeric_limits<T>::infinity()
                                                                : std::numeric_limits<T>::max();
  if (op == kMax) return std::numeric_limits<T>::has_infinity ? -std::numeric_limits<T>::infinity()
                                                                : std::numeric_limits<T>::lowest();
  return T(0);
}

void divide_host(void* p, size_t bytes, QEL_Type type, int d) {
  if (p == nullptr || d <= 1) return;
  switch (type) {
    case QEL_HALF: {
      uint16_t* h = static_cast<uint16_t*>(p);
      for (size_t i = 0; i < bytes / 2; ++i) h[i] = qel::float_to_half(qel::half_to_float(h[i]) / d);
      return;
    }
    case QEL_BFLOAT16: {
      bfloat16* h = static_cast<bfloat16*>(p);
      for (size_t i = 0; i < bytes / 2; ++i) h[i] = bfloat16(static_cast<float>(h[i]) / d);
      return;
    }
    case QEL_FLOAT: return divide_as<float>(p, bytes, d);
    case QEL_DOUBLE: return divide_as<double>(p, bytes, d);
    case QEL_COMPLEX64: return divide_as<float>(p, bytes, d);
    case QEL_COMPLEX128: return divide_as<double>(p, bytes, d);
    case QEL_INT8: return divide_as<int8_t>(p, bytes, d);
    case QEL_UINT8: return divide_as<uint8_t>(p, bytes, d);
    case QEL_INT16: return divide_as<int16_t>(p, bytes, d);
    case QEL_UINT16: return divide_as<uint16_t>(p, bytes, d);
    case QEL_INT32: return divide_as<int32_t>(p, bytes, d);
    case QEL_UINT32: return divide_as<uint32_t>(p, bytes, d);
    case QEL_INT64: return divide_as<int64_t>(p, bytes, d);
    case QEL_UINT64: return divide_as<uint64_t>(p, bytes, d);
    default: return;
  }
}

void fill_identity(void* p, int64_t count, QEL_Type type, int32_t op) {
  if (op == kSum || op == kAverage) {
    std::memset(p, 0, static_cast<size_t>(count) * qel_type_size(type));
    return;
  }
  switch (type) {
    case QEL_HALF: return fill_as<Eigen::half>(p, count, identity_of<Eigen::half>(op));
    case QEL_BFLOAT16: return fill_as<bfloat16>(p, count, identity_of<bfloat16>(op));
    case QEL_FLOAT: return fill_as<float>(p, count, identity_of<float>(op));
    case QEL_DOUBLE: return fill_as<double>(p, count, identity_of<double>(op));
    case QEL_COMPLEX64: return fill_as<complex64>(p, count, complex64(1));  // product only
    case QEL_COMPLEX128: return fill_as<complex128>(p, count, complex128(1));
    case QEL_INT8: return fill_as<int8_t>(p, count, identity_of<int8_t>(op));
    case QEL_UINT8: return fill_as<uint8_t>(p, count, identity_of<uint8_t>(op));
    case QEL_INT16: return fill_as<int16_t>(p, count, identity_of<int16_t>(op));
    case QEL_UINT16: return fill_as<uint16_t>(p, count, identity_of<uint16_t>(op));
    case QEL_INT32: return fill_as<int32_t>(p, count, identity_of<int32_t>(op));
    case QEL_UINT32: return fill_as<uint32_t>(p, count, identity_of<uint32_t>(op));
    case QEL_INT64: return fill_as<int64_t>(p, count, identity_of<int64_t>(op));
    case QEL_UINT64: return fill_as<uint64_t>(p, count, identity_of<uint64_t>(op));
    case QEL_BOOL: return fill_as<bool>(p, count, op == kMin || op == kProduct);
    default: return;
  }
}

}  // namespace

int complete_average(void* p, size_t bytes, QEL_Type type, int32_t op, int contributors, int library_divisor,
                     bool on_device) {
  if (op != kAverage || library_divisor > 0 || p == nullptr || contributors <= 1 || bytes == 0) return QEL_SUCCESS;
  if (!on_device) {
    divide_host(p, bytes, type, contributors);
    return QEL_SUCCESS;
  }
  std::vector<char> host(bytes);
  int r = qel_memsync();
  if (r == QEL_SUCCESS) r = qel_memcpy_device_to_host(host.data(), p, bytes);
  if (r == QEL_SUCCESS) r = qel_memsync();
  if (r != QEL_SUCCESS) return r;
  divide_host(host.data(), bytes, type, contributors);
  r = qel_memcpy_host_to_device(p, host.data(), bytes);
  return r == QEL_SUCCESS ? qel_memsync() : r;
}

int64_t reducescatter_rows(int64_t d, int size, int r) { return d / size + (r < d % size ? 1 : 0); }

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

int reduction_divisor(QEL_Type type, int32_t op, const Agreement& a) {
  if (op != kAverage || is_integer(type) || a.size <= 1) return 0;
  return a.contributors;
}

int execute_allreduce(void* const* dsts, const void* const* srcs, const size_t* sizes, int count, QEL_Type type,
                      int32_t op, const Agreement& a) {
  const int divisor = reduction_divisor(type, op, a);
  int r = qel_allreduce_ex(QEL_CHANNEL_FUSED, dsts, srcs, sizes, count, type, qel_op_of(op), divisor);
  for (int i = 0; r == QEL_SUCCESS && i < count; ++i)
    r = complete_average(dsts[i], sizes[i], type, op, a.contributors, divisor, false);
  return r;
}

int execute_allreduce_device(void* stream, void* dst, const void* src, int64_t count, QEL_Type type, int32_t op,
                             const Agreement& a) {
  const int divisor = reduction_divisor(type, op, a);
  int r = qel_allreduce_stream_ex(stream, QEL_CHANNEL_FUSED, dst, src, count, type, qel_op_of(op), divisor);
  if (r == QEL_SUCCESS)
    r = complete_average(dst, static_cast<size_t>(count) * qel_type_size(type), type, op, a.contributors, divisor,
                         true);
  return r;
}

int execute_sum(bool device, void* stream, void* dst, const void* src, int64_t count, QEL_Type type) {
  if (device) return qel_allreduce_stream(stream, QEL_CHANNEL_FUSED, dst, src, count, type, 0);
  const size_t bytes = static_cast<size_t>(count) * qel_type_size(type);
  return qel_allreduce_pieces(QEL_CHANNEL_FUSED, &dst, &src, &bytes, 1, type, 0);
}

int execute_bcast(bool device, void* stream, void* dst, const void* src, int bytes, int root) {
  if (device) return qel_bcast_stream(stream, dst, src, bytes, root);
  if (dst != src) memcpy(dst, src, static_cast<size_t>(bytes));
  return qel_bcast(dst, bytes, QEL_BYTE, root);
}

int execute_allgather(bool device, void* stream, const void* send, size_t send_bytes, void* recv,
                      const size_t* recv_bytes) {
  if (device) return qel_allgatherv_stream(stream, QEL_CHANNEL_FUSED, send, send_bytes, recv, recv_bytes);
  return qel_allgatherv(QEL_CHANNEL_FUSED, send, send_bytes, recv, recv_bytes);
}

int execute_alltoall(bool device, void* stream, const void* send, const size_t* send_bytes, void* recv,
                     const size_t* recv_bytes) {
  if (device) return qel_alltoallv_stream(stream, QEL_CHANNEL_FUSED, send, send_bytes, recv, recv_bytes);
  return qel_alltoallv(QEL_CHANNEL_FUSED, send, send_bytes, recv, recv_bytes);
}

int execute_reducescatter(bool device, void* stream, const void* send, void* recv, const int64_t* recv_counts,
                          QEL_Type type, int32_t op, const Agreement& a) {
  const int divisor = reduction_divisor(type, op, a);
  const int r = device ? qel_reducescatter_stream(stream, QEL_CHANNEL_FUSED, send, recv, recv_counts, type,
                                                  qel_op_of(op), divisor)
                       : qel_reducescatter(QEL_CHANNEL_FUSED, send, recv, recv_counts, type, qel_op_of(op), divisor);
  if (r != QEL_SUCCESS) return r;
  const size_t mine = static_cast<size_t>(recv_counts[_QEL_Tensorflow_context.rank]) * qel_type_size(type);
  return complete_average(recv, mine, type, op, a.contributors, divisor, device);
}

int execute_allreduce_async(void* buf, int64_t count, QEL_Type type, int average, uint64_t* handle) {
  return qel_allreduce_async(buf, count, type, average, handle);
}

int execute_wait(uint64_t handle) { return qel_wait(handle); }

int execute_adasum(void* buf, int64_t count, QEL_Type type, const int64_t* tensor_counts, int ntensors) {
  const auto* comm = static_cast<const MPI_Comm*>(_QEL_Tensorflow_context._adasum_comm);
  if (comm == nullptr) return QEL_ERR_NOT_INITIALIZED;
  return qel_adasum(buf, count, type, tensor_counts, ntensors, *comm);
}

namespace {

std::string describe_signature(const Signature& s) {
  if (s.root == kInvalidInput) return DataTypeString(static_cast<DataType>(s.dtype)) + " refused (its input is invalid)";
  std::string d = DataTypeString(static_cast<DataType>(s.dtype));
  const bool first_free = s.kind == Kind::kAllgather || s.kind == Kind::kAlltoall;
  for (size_t i = 0; i < s.shapes.size(); ++i) {
    d += i ? ", [" : " [";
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

// This process has joined: its part of an agreed reduction, with elements
// that leave the others' result unchanged (zeros for sums and averages), or
// of the others' binding.
void run_joined(qel_comm_t comm, const Signature& s, const Agreement& a) {
  (void)comm;
  if (s.kind == Kind::kBind) {
    bind_joined();  // so that this process's zeros of device reductions can go through NCCL
    return;
  }
  if (s.kind != Kind::kAllreduce && s.kind != Kind::kAsyncAllreduce && s.kind != Kind::kReducescatter) return;
  QEL_Type type;
  if (!qel_type_of(static_cast<DataType>(s.dtype), &type)) {
    QEL_FAILURE("join", "cannot add zeros of type " + DataTypeString(static_cast<DataType>(s.dtype))).IgnoreError();
    return;
  }
  int64_t count = 0;
  for (size_t i = 0; i < s.shapes.size(); ++i) count += s.elements(i);
  const size_t bytes = static_cast<size_t>(count) * qel_type_size(type);
  if (bytes == 0) return;
  const std::string what = "the zeros of a joined process";
  std::vector<char> host(bytes);
  fill_identity(host.data(), count, type, s.op);
  int r = QEL_SUCCESS;
  void* buf = host.data();
  if (s.device) {
    buf = nullptr;
    if (qel_malloc(&buf, 1, bytes) == 0) {
      QEL_FAILURE("join", "cannot allocate device memory for " + what).IgnoreError();
      return;
    }
    r = qel_memcpy_host_to_device(buf, host.data(), bytes);
    if (r == QEL_SUCCESS) r = qel_memsync();
  }
  if (r == QEL_SUCCESS) {
    if (s.op == kAdasum) {
      // A zero gradient leaves the others' combination as it is.
      std::vector<int64_t> counts;
      for (size_t i = 0; i < s.shapes.size(); ++i) counts.push_back(s.elements(i));
      r = execute_adasum(buf, count, type, counts.data(), static_cast<int>(counts.size()));
    } else if (s.kind == Kind::kAsyncAllreduce) {
      uint64_t handle = 0;
      r = execute_allreduce_async(buf, count, type, 0, &handle);
      if (r == QEL_SUCCESS) r = execute_wait(handle);
    } else if (s.kind == Kind::kReducescatter) {
      std::vector<int64_t> counts = reducescatter_counts(s, a.size);
      void* recv = nullptr;
      const size_t mine = static_cast<size_t>(counts[a.rank]) * qel_type_size(type);
      std::vector<char> host_recv(s.device ? 0 : mine + 1);
      if (s.device) {
        if (qel_malloc(&recv, 1, mine + 1) == 0) {
          QEL_FAILURE("join", "cannot allocate device memory for " + what).IgnoreError();
          qel_free(buf);
          return;
        }
      } else {
        recv = host_recv.data();
      }
      r = execute_reducescatter(s.device, nullptr, buf, recv, counts.data(), type, s.op, a);
      if (s.device) qel_free(recv);
    } else if (s.device) {
      r = execute_allreduce_device(nullptr, buf, buf, count, type, s.op, a);
    } else {
      const void* src = buf;
      void* dst = nullptr;
      r = execute_allreduce(&dst, &src, &bytes, 1, type, s.op, a);
    }
  }
  if (s.device) {
    if (r == QEL_SUCCESS) r = qel_memsync();
    qel_free(buf);
  }
  // The join has no op of its own to fail: the failure fails the job (the
  // waiting Join op among the rest).
  if (r != QEL_SUCCESS) {
    const absl::Status st = qel_result(r, "the reduction of " + what, "Join");
    if (r != QEL_ERR_PEER_LEFT) QEL_FAILURE("join", std::string(st.message())).IgnoreError();
  }
}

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
  hooks.warn = [](const std::string& text) {
    // Standard error, whatever TensorFlow's log level.
    std::fprintf(stderr, "%sqel: %s\n", log_prefix().c_str(), text.c_str());
    std::fflush(stderr);
  };
  hooks.fail = [](const std::string& text) { QEL_FAILURE("controller", text).IgnoreError(); };
  hooks.peer_left = [](int rank, const std::string& label) {
    return std::string(peer_left_failure(rank, label).message());
  };
  hooks.left_rank = [] {
    int who = -1;
    return qel_peer_left(&who) ? who : -1;
  };
  hooks.describe = describe_signature;
  hooks.run_joined = [comm](const Signature& s, const Agreement& a) { run_joined(comm, s, a); };
  hooks.clock = get_cur_time;
  hooks.stall_seconds = settings().stall_seconds;
  hooks.stall_abort_seconds = settings().stall_abort_seconds;
  hooks.leave_grace_seconds = QEL_LEAVE_GRACE_MS / 1000.0;
  return hooks;
}

void start_controller(int local_gpuid, const void* comm) {
  qel_comm_t world = nullptr;
  qel_comm_world(&world);
  ControllerHooks hooks = controller_hooks(world);
  controller().connect(std::move(hooks), comm);
  // The controller runs the agreed collectives one at a time, in the same
  // order on every process: the library need not agree on the order of its
  // NCCL calls again.
  qel_device_caller_orders(1);
  QEL_Tensorflow_Context& ctx = _QEL_Tensorflow_context;
  if (ctx._reference_comm == nullptr) {
    auto* dup = new MPI_Comm;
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
  std::lock_guard<std::mutex> lock(ctx._mutex);
  if (!ctx._allreduce_thread) {
    ctx._background_done.store(false);
    ctx._allreduce_thread = std::make_unique<std::thread>(run_background_thread, local_gpuid);
    if (ctx.dbg) QEL_LOG(INFO) << "QEL Allreduce background thread started.";
  }
}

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
    if (!finalized) MPI_Comm_free(dup);
    delete dup;
    *comm = nullptr;
  }
}

bool controller_thread_done() { return _QEL_Tensorflow_context._background_done.load(); }

const void* reference_communicator() { return _QEL_Tensorflow_context._reference_comm; }

}  // namespace qel_tensorflow_context
}  // namespace tensorflow
