// AllReduceN: groups of tensors reduced across all processes, one collective
// call per kernel and step.  The kernel hands its own invocation over (see
// QEL_Tensorflow_AllReduceOpKernelBase); the controller runs the reduction
// once every process has handed over the same name, and completes the kernel
// right after it.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "check_mode.h"
#include "collective_op.h"
#include "controller.h"
#include "fused_buffer.h"
#include "qel_context.h"
#include "qel_gpu.h"
#include "qel_kernels.h"
#include "timeline.h"

namespace tensorflow {

template <bool ON_GPU, typename T>
class QEL_Tensorflow_AllReduceOpKernel
    : public qel_tensorflow_context::QEL_Tensorflow_AllReduceOpKernelBase {
 public:
  explicit QEL_Tensorflow_AllReduceOpKernel(OpKernelConstruction* c)
      : qel_tensorflow_context::QEL_Tensorflow_AllReduceOpKernelBase(
            c, {"AllReduceN", qel_tensorflow_context::Kind::kAllreduce, ON_GPU, DataTypeToEnum<T>::value}),
        _buffer(sizeof(T), ON_GPU) {
    OP_REQUIRES_OK(c, c->GetAttr("mpi", &_mpi));
    OP_REQUIRES_OK(c, c->GetAttr("check", &_check));
    OP_REQUIRES_OK(c, c->GetAttr("N", &_N));
    _op_avg = signature_.op == qel_tensorflow_context::kAverage;
    _row = qel_tensorflow_context::_QEL_Tensorflow_context._timeline_rows++;
    if (signature_.op == qel_tensorflow_context::kAdasum) {
      constexpr bool kAdasumType =
          std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, Eigen::half>;
      const int size = qel_tensorflow_context::_QEL_Tensorflow_context.size;
      OP_REQUIRES(c, kAdasumType,
                  absl::InvalidArgumentError(label_ + ": op adasum combines float32, float64 and float16 tensors, not " +
                                             DataTypeString(DataTypeToEnum<T>::value)));
      OP_REQUIRES(c, set_id_ == 0,
                  absl::InvalidArgumentError(label_ + ": op adasum runs on the whole job only, not on process set " +
                                             std::to_string(set_id_)));
      OP_REQUIRES(c, size > 0 && (size & (size - 1)) == 0,
                  absl::InvalidArgumentError(label_ + ": op adasum needs a number of processes that is a power of "
                                             "two; this job has " + std::to_string(size)));
    }
  }

  ~QEL_Tensorflow_AllReduceOpKernel() override {
#if QEL_HAVE_CUDA
    if (_ready != nullptr) qel_event_release(_ready);
#endif
  }

 protected:
  // The kernel is claimed: the GPU inputs' ready event, the hand-over time.
  bool prepare(OpKernelContext* c) override {
    if (qel_tensorflow_context::_QEL_Tensorflow_context.dbg) {
      QEL_LOG(INFO) << " name=" << name() << " ComputeAsync";
    }
#if QEL_HAVE_CUDA
    if constexpr (ON_GPU) {
      // The inputs are written once the work queued on the op's stream so
      // far is done: the library's stream waits for this event before the
      // gather (no host wait).
      _stream = qel_tensorflow_context::op_cuda_stream(c);
      const int r = qel_event_record(_stream, &_ready);
      if (r != QEL_SUCCESS) {
        report(c, r, "qel_event_record (the inputs' ready event)");
        return false;
      }
    }
#endif
    (void)c;
    if (qel_tensorflow_context::timeline().enabled()) _times[kHanded] = get_cur_time();
    return true;
  }

  // Reduce, write the outputs, complete.  The callback is taken out and the
  // kernel made idle before it runs: TensorFlow may invoke the kernel again
  // at once, or destroy it.
  void run_pending(const qel_tensorflow_context::Agreement& agreement) override {
    qel_tensorflow_context::Timeline& tl = qel_tensorflow_context::timeline();
    if (tl.enabled()) _times[kStarted] = get_cur_time();
    OpKernelContext* c = _pending_context.load(std::memory_order_acquire);
    all_reduce(c, agreement);
    write_output_tensor(c);
    if (tl.enabled()) _times[kScattered] = get_cur_time();
    if (qel_tensorflow_context::_QEL_Tensorflow_context.dbg) {
      QEL_LOG(INFO) << " name=" << name() << " done";
    }
    complete(tl.enabled());
  }

  // The processes disagree on this name, or the job has failed: nothing
  // was moved.
  void abort_pending(const std::string& text, qel_tensorflow_context::Abort why) override {
    OpKernelContext* c = _pending_context.load(std::memory_order_acquire);
#if QEL_HAVE_CUDA
    if constexpr (ON_GPU) {
      qel_event_release(_ready);
      _ready = nullptr;
    }
#endif
    c->CtxFailure(__FILE__, __LINE__, qel_tensorflow_context::abort_status(text, why));
    complete(false);
  }

 private:
  void complete(bool timed) {
    DoneCallback done = std::move(_done);
    _done = nullptr;
    _pending_context.store(nullptr, std::memory_order_release);
    if (!timed) {
      done();
      return;
    }
    qel_tensorflow_context::Timeline& tl = qel_tensorflow_context::timeline();
    // The times are the kernel's until the callback: copy them first.
    double t[kPhases];
    std::copy(_times, _times + kPhases, t);
    const std::string kernel = name_;
    const size_t row = _row;
    done();
    const double finished = get_cur_time();
    static const char* const kNames[] = {"wait for all processes", "gather", "reduce", "scatter"};
    for (int i = kHanded; i < kScattered; ++i) {
      if (t[i + 1] >= t[i]) tl.span(kernel, row, kNames[i], t[i], t[i + 1]);
    }
    tl.span(kernel, row, "callback", t[kScattered], finished);
    tl.flush();
  }

 public:
  void all_reduce(OpKernelContext* c, const qel_tensorflow_context::Agreement& agreement) override {
    qel_tensorflow_context::QEL_Tensorflow_Context& ctx =
        qel_tensorflow_context::_QEL_Tensorflow_context;
    if (ctx.dbg) {
      QEL_LOG(INFO) << " name=" << name() << " _op_avg=" << int{_op_avg} << " _mpi=" << int{_mpi}
                    << " _check=" << _check << " _N=" << _N << " _wait_time=" << _wait_time;
    }
    if (fused()) {
      fused_all_reduce(c, agreement);
    } else {
      direct_all_reduce(c, agreement);
    }
    if (ctx.dbg) QEL_LOG(INFO) << "_iter=" << _iter;
    ++_iter;
  }

  void write_output_tensor(OpKernelContext* c) override {
    // A failed step (an output not allocated, a failed reduction) writes
    // nothing: the op reports the failure instead.  Host outputs are
    // written by the reduction itself.
    if (!fused() || !c->status().ok() || _buffer.bytes() == 0) return;
#if QEL_HAVE_CUDA
    // The outputs come from TensorFlow's allocator: work queued on the op's
    // stream may still use that memory, so the scatter waits for it; the
    // op's stream then waits for the scatter.  The host waits for neither.
    if constexpr (ON_GPU) qel_after_stream(_stream);
#endif
    _buffer.scatter(reinterpret_cast<void* const*>(_output_ptrs.data()));
#if QEL_HAVE_CUDA
    if constexpr (ON_GPU) qel_stream_after_library(_stream);
#endif
  }

 private:
  // Check mode compares float and half reductions (sums and averages) of
  // the whole job.
  static constexpr bool kCheckable = std::is_same_v<T, float> || std::is_same_v<T, Eigen::half>;
  bool check_mode() const {
    return kCheckable && static_cast<double>(_check) > 1e-5 && set_id_ == 0 &&
           (signature_.op == qel_tensorflow_context::kSum || _op_avg);
  }
  // Device tensors and check mode go through the fused buffer; host tensors
  // are reduced from the inputs straight into the outputs.
  // Adasum combines the tensors gathered in the fused buffer too.
  bool fused() const { return ON_GPU || check_mode() || adasum(); }
  bool adasum() const { return signature_.op == qel_tensorflow_context::kAdasum; }

  // Host tensors: the inputs, as pieces of one buffer, reduced into the
  // outputs (which take over their inputs' memory where nothing else holds
  // it) by one collective call.
  void direct_all_reduce(OpKernelContext* c, const qel_tensorflow_context::Agreement& agreement) {
    const bool timed = qel_tensorflow_context::timeline().enabled();
    if (_input_ptrs.size() != static_cast<size_t>(_N)) {
      _input_ptrs.resize(_N);
      _output_ptrs.resize(_N);
      _sizes.resize(_N);
    }
    size_t total = 0;
    for (int k = 0; k < _N; ++k) {
      _input_ptrs[k] = const_cast<T*>(c->input(k).flat<T>().data());
      _sizes[k] = static_cast<size_t>(c->input(k).NumElements()) * sizeof(T);
      total += _sizes[k];
    }
    if (_sizes != _planned_sizes) {
      _planned_sizes = _sizes;
      log_layout(total);
    }
    // An output that could not be allocated fails the op, but this process
    // still takes part in the collective call that the others make (its
    // result is not written).
    allocate_outputs(c);
    if (timed) _times[kGathered] = get_cur_time();
    // Inputs totalling no elements leave nothing to reduce and make no
    // collective call; the processes agreed on the element counts, so all
    // of them skip it alike.
    if (total > 0) {
      int r = QEL_SUCCESS;
      if (agreement.size > 1) {
        r = qel_tensorflow_context::execute_allreduce(
            comm(), reinterpret_cast<void* const*>(_output_ptrs.data()),
            reinterpret_cast<const void* const*>(_input_ptrs.data()), _sizes.data(), _N, type_, signature_.op,
            agreement);
      } else {
        // One process: the inputs are both sum and average.
        for (int k = 0; k < _N; ++k)
          if (_output_ptrs[k] != nullptr && _output_ptrs[k] != _input_ptrs[k] && _sizes[k] > 0)
            memcpy(_output_ptrs[k], _input_ptrs[k], _sizes[k]);
      }
      // A process that has left fails the job; any other failure fails
      // the op.
      report(c, r, "qel_comm_allreduce");
    }
    if (timed) _times[kReduced] = get_cur_time();
  }

  // Device tensors and check mode: gathered into the fused buffer, reduced
  // there, scattered by write_output_tensor.
  void fused_all_reduce(OpKernelContext* c, const qel_tensorflow_context::Agreement& agreement) {
    const absl::Status planned = plan_layout(c);
    if (!planned.ok()) {
      report(c, planned);
      return;
    }
    for (int k = 0; k < _N; ++k) _input_ptrs[k] = const_cast<T*>(c->input(k).flat<T>().data());
#if QEL_HAVE_CUDA
    if constexpr (ON_GPU) {
      // Stream order: the library's stream waits for the inputs.
      qel_event_wait(nullptr, _ready);
      qel_event_release(_ready);
      _ready = nullptr;
    }
#endif
    const bool reduce = _buffer.bytes() > 0;
    const bool timed = qel_tensorflow_context::timeline().enabled();
    if (reduce) _buffer.gather(reinterpret_cast<void* const*>(_input_ptrs.data()));
    // An output that cannot be allocated fails the op, but this process
    // still takes part in the step's collective call, which the others make.
    allocate_outputs(c);
    if (reduce) {
      if (timed) _times[kGathered] = get_cur_time();
      // With a single process the gathered inputs are both sum and average.
      if (agreement.size > 1) {
        // While some processes have joined (and add zeros), the average is
        // over the others, and check mode (whose reference averages over all)
        // stands aside.
        const bool all = agreement.contributors == agreement.size;
        const int r = check_mode() && all ? check_and_reduce(agreement) : plain_reduce(agreement);
        // A process that has left fails the job; any other failure fails
        // the op.
        if (r == qel_tensorflow_context::kCheckFailed) {
          report(c, absl::InternalError(label_ +
                                        ": check mode found a reduction beyond its tolerance (see the dump files)"));
        } else {
          report(c, r, "qel_allreduce");
        }
      }
    }
    if (timed) {
      if (!reduce) _times[kGathered] = get_cur_time();
      _times[kReduced] = get_cur_time();
    }
  }

  // Check mode (_check above 1e-5): the reduction verified against an MPI
  // reduction of the same data.  Returns the collective library's status.
  int check_and_reduce(const qel_tensorflow_context::Agreement& agreement) {
    if constexpr (kCheckable) {
      auto to_host = [](void* dst, const void* src, size_t bytes) {
        if constexpr (ON_GPU) {
#if QEL_HAVE_CUDA
          // A failed copy would compare stale host memory and report a false
          // result.  (The job fails; the check then compares, and the
          // process ends.)
          if (qel_memcpy_device_to_host(dst, src, bytes) != QEL_SUCCESS || qel_memsync() != QEL_SUCCESS) {
            QEL_CUDA_FAILURE_TEXT("check_and_reduce", "cannot copy the fused buffer to the host").IgnoreError();
          }
#endif
        } else {
          memcpy(dst, src, bytes);
        }
      };
      return qel_tensorflow_context::check_mode_allreduce(
          static_cast<T*>(_buffer.data()), _buffer.elements(), _op_avg, static_cast<double>(_check),
          name(), &qel_allreduce, to_host);
    } else {
      return plain_reduce(agreement);
    }
  }

  // The fused buffer reduced in place as agreed (device buffers in stream
  // order on the library's stream).
  int plain_reduce(const qel_tensorflow_context::Agreement& agreement) {
    namespace ctx = qel_tensorflow_context;
    void* buf = _buffer.data();
    if (adasum()) return adasum_reduce();
    if constexpr (ON_GPU) {
      return ctx::execute_allreduce_device(comm(), nullptr, buf, buf, _buffer.elements(), type_, signature_.op, agreement);
    } else {
      const void* src = buf;
      const size_t bytes = _buffer.bytes();
      return ctx::execute_allreduce(comm(), &buf, &src, &bytes, 1, type_, signature_.op, agreement);
    }
  }

  // Adasum of the fused buffer, tensor by tensor, in host memory (device
  // buffers go through the host).
  int adasum_reduce() {
    namespace ctx = qel_tensorflow_context;
    OpKernelContext* c = _pending_context.load(std::memory_order_acquire);
    _counts.resize(_N);
    for (int k = 0; k < _N; ++k) _counts[k] = c->input(k).NumElements();
    const int64_t count = static_cast<int64_t>(_buffer.elements());
    if constexpr (ON_GPU) {
      std::vector<T> host(static_cast<size_t>(count));
      const size_t bytes = static_cast<size_t>(count) * sizeof(T);
      int r = qel_memsync();
      if (r == QEL_SUCCESS) r = qel_memcpy_device_to_host(host.data(), _buffer.data(), bytes);
      if (r == QEL_SUCCESS) r = qel_memsync();
      if (r == QEL_SUCCESS) r = ctx::execute_adasum(host.data(), count, type_, _counts.data(), _N);
      if (r == QEL_SUCCESS) r = qel_memcpy_host_to_device(_buffer.data(), host.data(), bytes);
      return r == QEL_SUCCESS ? qel_memsync() : r;
    } else {
      return ctx::execute_adasum(_buffer.data(), count, type_, _counts.data(), _N);
    }
  }

  // The layout of the inputs in the fused buffer, planned at the first
  // invocation and again whenever an input's element count changes (the
  // processes have agreed on the counts).  Without a buffer the step cannot
  // take part in the collective call that the other processes make, so the
  // job fails (the returned error).
  absl::Status plan_layout(OpKernelContext* c) {
    if (_input_ptrs.size() != static_cast<size_t>(_N)) {
      _input_ptrs.resize(_N);
      _output_ptrs.resize(_N);
#if QEL_HAVE_CUDA
      if constexpr (ON_GPU) CHECK(_stream);
#endif
    }
    std::vector<size_t> sizes(_N);
    for (int k = 0; k < _N; ++k) sizes[k] = static_cast<size_t>(c->input(k).NumElements()) * sizeof(T);
    bool allocated = true;
    if (!_buffer.plan(sizes, &allocated)) return absl::OkStatus();
    log_layout(_buffer.bytes());
    if (!allocated) {
      return QEL_FAILURE("all_reduce", "AllReduceN name=" + name() + " cannot allocate its fused buffer of " +
                                           std::to_string(_buffer.bytes()) + " bytes");
    }
    return absl::OkStatus();
  }

  // Rank 0 logs each layout planned: the elements of all inputs together.
  void log_layout(size_t bytes) {
    if (qel_tensorflow_context::_QEL_Tensorflow_context.rank == 0) {
      QEL_LOG(INFO) << " name=" << name() << " _global_buf_size=" << bytes / sizeof(T) << " _N=" << _N;
    }
  }

  // Allocates output k with input k's shape, for every k.  On a failure the
  // op fails with the allocation's status and the outputs from there on are
  // left unset.
  void allocate_outputs(OpKernelContext* c) {
    for (int k = 0; k < _N; ++k) {
      Tensor* output = nullptr;
      // An input that nothing else holds lends its memory to its output:
      // the reduction reads each part of the input before it writes that
      // part of the output (the fused path has gathered it already).  This
      // saves one allocation, and memory, per tensor and step.
      const absl::Status s =
          c->forward_input_or_allocate_output({k}, k, c->input(k).shape(), &output);
      if (!s.ok()) {
        report(c, s);
        for (; k < _N; ++k) _output_ptrs[k] = nullptr;
        return;
      }
      _output_ptrs[k] = output->flat<T>().data();
    }
  }

  uint64_t _wait_time = 0;
  uint64_t _iter = 0;
  bool _op_avg = false;
  bool _mpi = false;
  float _check = 0.0f;
  int32_t _N = -1;
  std::vector<T*> _input_ptrs;
  std::vector<T*> _output_ptrs;
  std::vector<size_t> _sizes;          // bytes per input (host path)
  std::vector<size_t> _planned_sizes;  // those of the last layout logged
  std::vector<int64_t> _counts;        // elements per input (Adasum)
  qel_tensorflow_context::FusedBuffer _buffer;
  size_t _row = 0;  // timeline row
#if QEL_HAVE_CUDA
  // GPU: the op's stream and the inputs' ready event of the pending
  // invocation.
  void* _stream = nullptr;
  qel_event_t _ready = nullptr;
#endif
  // Timeline: when the invocation was handed over, started, gathered,
  // reduced and scattered.
  enum { kHanded, kStarted, kGathered, kReduced, kScattered, kPhases };
  double _times[kPhases] = {};
};

template <bool ON_GPU, typename T>
OpKernel* new_allreduce_n_kernel(OpKernelConstruction* c) {
  return new QEL_Tensorflow_AllReduceOpKernel<ON_GPU, T>(c);
}

#define QEL_INSTANTIATE(device, on_gpu, T) template OpKernel* new_allreduce_n_kernel<on_gpu, T>(OpKernelConstruction*)
#if QEL_HAVE_CUDA
QEL_ALLREDUCE_N_GPU_TYPES(QEL_INSTANTIATE, unused, true)
#endif
QEL_ALLREDUCE_N_CPU_TYPES(QEL_INSTANTIATE, unused, false)
#undef QEL_INSTANTIATE

}  // namespace tensorflow
