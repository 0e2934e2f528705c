#include "collective_op.h"

#include <mpi.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "qel_context.h"
#include "qel_gpu.h"
#include "qel_half.h"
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

OpInvocation::OpInvocation(OpKernelContext* context, AsyncOpKernel::DoneCallback done, std::string op,
                           std::string collective)
    : context_(context), done_(std::move(done)) {
  op_name = std::move(op);
  name = std::move(collective);
}

void OpInvocation::run(const Agreement& agreement) {
  body(agreement);
  finish();
}

void OpInvocation::abort(const std::string& text, Abort why) {
  context_->CtxFailure(__FILE__, __LINE__, abort_status(text, why));
  finish();
}

absl::Status abort_status(const std::string& text, Abort why) {
  return why == Abort::kMismatch ? absl::FailedPreconditionError(text) : absl::InternalError(text);
}

void OpInvocation::finish() {
  AsyncOpKernel::DoneCallback done = std::move(done_);
  delete this;
  done();
}

bool qel_type_of(DataType dtype, QEL_Type* type) {
  switch (dtype) {
    case DT_FLOAT:
      *type = QEL_FLOAT;
      return true;
    case DT_HALF:
      *type = QEL_HALF;
      return true;
    default:
      return false;
  }
}

namespace {

size_t qel_type_bytes(QEL_Type type) { return type == QEL_HALF ? 2 : 4; }

}  // namespace

void divide_host(void* p, size_t bytes, QEL_Type type, int d) {
  if (p == nullptr || d <= 1) return;
  if (type == QEL_HALF) {
    uint16_t* h = static_cast<uint16_t*>(p);
    for (size_t i = 0; i < bytes / 2; ++i) h[i] = qel::float_to_half(qel::half_to_float(h[i]) / d);
  } else {
    float* f = static_cast<float*>(p);
    for (size_t i = 0; i < bytes / 4; ++i) f[i] /= static_cast<float>(d);
  }
}

namespace {

std::string describe(const Signature& s) {
  std::string d = DataTypeString(static_cast<DataType>(s.dtype));
  for (size_t i = 0; i < s.shapes.size(); ++i) {
    d += i ? ", [" : " [";
    if (s.kind == Kind::kAllgather) d += "?";
    for (size_t k = 0; k < s.shapes[i].size(); ++k)
      d += ((k || s.kind == Kind::kAllgather) ? "," : "") + std::to_string(s.shapes[i][k]);
    d += "]";
  }
  if (s.kind == Kind::kAllreduce || s.kind == Kind::kAsyncAllreduce)
    d += std::string(" op=") + (s.op == kAverage ? "avg" : "sum");
  if (s.kind == Kind::kBroadcast) d += " root=" + std::to_string(s.root);
  if (s.device) d += " on a GPU";
  return d;
}

// This process has joined: its part of an agreed reduction, with zeros.
void run_joined(const Signature& s, const Agreement& a) {
  (void)a;
  if (s.kind != Kind::kAllreduce && s.kind != Kind::kAsyncAllreduce) return;
  QEL_Type type;
  if (!qel_type_of(static_cast<DataType>(s.dtype), &type)) {
    QEL_FAILURE("join", "cannot add zeros of type " + DataTypeString(static_cast<DataType>(s.dtype))).IgnoreError();
    return;
  }
  int64_t count = 0;
  for (size_t i = 0; i < s.shapes.size(); ++i) count += s.elements(i);
  const size_t bytes = static_cast<size_t>(count) * qel_type_bytes(type);
  if (bytes == 0) return;
  const std::string what = "the zeros of a joined process";
  int r = QEL_SUCCESS;
  if (s.device) {
    void* buf = nullptr;
    if (qel_malloc(&buf, 1, bytes) == 0) {
      QEL_FAILURE("join", "cannot allocate device memory for " + what).IgnoreError();
      return;
    }
    std::vector<char> zeros(bytes, 0);
    r = qel_memcpy_host_to_device(buf, zeros.data(), bytes);
    if (r == QEL_SUCCESS) r = qel_memsync();
    if (r == QEL_SUCCESS) {
      if (s.kind == Kind::kAllreduce) {
        r = qel_allreduce(buf, count, type, 0);
      } else {
        uint64_t handle = 0;
        r = qel_allreduce_async(buf, count, type, 0, &handle);
        if (r == QEL_SUCCESS) r = qel_wait(handle);
      }
    }
    if (r == QEL_SUCCESS) r = qel_memsync();
    qel_free(buf);
  } else if (s.kind == Kind::kAllreduce) {
    std::vector<char> zeros(bytes, 0);
    const void* src = zeros.data();
    void* dst = nullptr;
    r = qel_allreduce_pieces(QEL_CHANNEL_FUSED, &dst, &src, &bytes, 1, type, 0);
  } else {
    std::vector<char> zeros(bytes, 0);
    uint64_t handle = 0;
    r = qel_allreduce_async(zeros.data(), count, type, 0, &handle);
    if (r == QEL_SUCCESS) r = qel_wait(handle);
  }
  // The join has no op of its own to fail: the failure fails the job (the
  // waiting Join op among the rest).
  if (r != QEL_SUCCESS) {
    const absl::Status st = qel_result(r, "the reduction of " + what, "Join");
    if (r != QEL_ERR_PEER_LEFT) QEL_FAILURE("join", std::string(st.message())).IgnoreError();
  }
}

std::atomic<bool> background_done{true};
MPI_Comm reference_comm = MPI_COMM_NULL;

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
  background_done.store(true);
}

}  // namespace

int allreduce_host_pieces(void* const* dsts, const void* const* srcs, const size_t* sizes, int count,
                          QEL_Type type, bool average, const Agreement& agreement) {
  if (!average || agreement.contributors == agreement.size)
    return qel_allreduce_pieces(QEL_CHANNEL_FUSED, dsts, srcs, sizes, count, type, average ? 1 : 0);
  // Some processes have joined and added zeros: the average is over the
  // others.
  const int r = qel_allreduce_pieces(QEL_CHANNEL_FUSED, dsts, srcs, sizes, count, type, 0);
  if (r == QEL_SUCCESS)
    for (int i = 0; i < count; ++i) divide_host(dsts[i], sizes[i], type, agreement.contributors);
  return r;
}

void start_controller(int local_gpuid, const void* comm) {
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
  hooks.describe = describe;
  hooks.run_joined = run_joined;
  hooks.clock = get_cur_time;
  hooks.stall_seconds = settings().stall_seconds;
  hooks.stall_abort_seconds = settings().stall_abort_seconds;
  hooks.leave_grace_seconds = QEL_LEAVE_GRACE_MS / 1000.0;
  controller().connect(std::move(hooks), comm);
  if (reference_comm == MPI_COMM_NULL)
    MPI_Comm_dup(comm != nullptr ? *static_cast<const MPI_Comm*>(comm) : MPI_COMM_WORLD, &reference_comm);
  QEL_Tensorflow_Context& ctx = _QEL_Tensorflow_context;
  timeline().open(settings().timeline, ctx.rank, ctx.size);
  std::lock_guard<std::mutex> lock(ctx._mutex);
  if (!ctx._allreduce_thread) {
    background_done.store(false);
    ctx._allreduce_thread = std::make_unique<std::thread>(run_background_thread, local_gpuid);
    if (ctx.dbg) QEL_LOG(INFO) << "QEL Allreduce background thread started.";
  }
}

void stop_controller() {
  QEL_Tensorflow_Context& ctx = _QEL_Tensorflow_context;
  controller().stop();
  if (ctx._allreduce_thread && ctx._allreduce_thread->joinable()) ctx._allreduce_thread->join();
  if (reference_comm != MPI_COMM_NULL) {
    int finalized = 0;
    MPI_Finalized(&finalized);
    if (!finalized) MPI_Comm_free(&reference_comm);
    reference_comm = MPI_COMM_NULL;
  }
}

bool controller_thread_done() { return background_done.load(); }

const void* reference_communicator() { return reference_comm == MPI_COMM_NULL ? nullptr : &reference_comm; }

}  // namespace qel_tensorflow_context
}  // namespace tensorflow
