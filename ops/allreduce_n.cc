// AllReduceN: groups of tensors summed or averaged across all processes, one
// fused collective call per kernel and step.  ComputeAsync only hands the
// invocation over; one background thread reduces the kernels in the order in
// which they were built (the same on every process, whatever order
// TensorFlow runs them in) and, once all are reduced, completes them in
// reverse order.
#if QEL_HAVE_CUDA
// Device and stream-executor headers come before ours: qel_context.h
// includes TensorFlow's logging header last.
#include "tensorflow/core/framework/device_base.h"
#include "xla/stream_executor/event.h"
#include "xla/stream_executor/stream.h"
#endif

#include <errno.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "allreduce_n.h"
#include "check_mode.h"
#include "qel_context.h"
#include "qel_gpu.h"
#include "qel_kernels.h"

namespace tensorflow {
namespace qel_tensorflow_context {

namespace {

// The background thread's pause: 1 ms, resumed for the time left when a
// signal interrupts it.
void pause_1ms() {
  struct timespec pause = {0, 1000000};
  while (nanosleep(&pause, &pause) == -1 && errno == EINTR) {
  }
}

}  // namespace

bool wait_for_kernel(const std::function<bool()>& look, const std::function<bool()>& running,
                     const std::function<void(long)>& stalled, double period,
                     const std::function<double()>& clock) {
  if (look()) return true;
  const double start = clock();
  long warned = 0;
  for (;;) {
    pause_1ms();
    if (!running()) return false;
    if (look()) return true;
    const long periods = static_cast<long>((clock() - start) / period);
    if (periods > warned) {
      warned = periods;
      stalled(periods);
    }
  }
}

std::string stall_warning(const std::string& node_name, size_t position, long minutes) {
  std::ostringstream os;
  os << "AllReduceN name=" << node_name << " (registry position " << position << ") has not run for "
     << minutes << (minutes == 1 ? " minute" : " minutes")
     << ": every registered AllReduceN must run once per step; until it runs, the AllReduceN "
        "registered after it are not reduced and no AllReduceN of the step completes (a control "
        "dependency on another AllReduceN, such as those tf.function adds between stateful ops, "
        "also holds it back)";
  return os.str();
}

namespace {

bool running() { return _QEL_Tensorflow_context.qel_initialized.load(); }

size_t registry_length() {
  std::lock_guard<std::mutex> lock(_QEL_Tensorflow_context._mutex);
  return _QEL_Tensorflow_context._allreduce_kernels.size();
}

QEL_Tensorflow_AllReduceOpKernelBase* registry_kernel(size_t position) {
  std::lock_guard<std::mutex> lock(_QEL_Tensorflow_context._mutex);
  return _QEL_Tensorflow_context._allreduce_kernels[position].second;
}

// The walk of one cycle: each registered kernel's reduction, in registry
// order, each as soon as its invocation is there.  Returns the cycle's
// length, or 0 when the flag was cleared on the way (the cycle is
// abandoned).
size_t reduce_cycle(bool* reduced_any) {
  QEL_Tensorflow_Context& ctx = _QEL_Tensorflow_context;
  *reduced_any = false;
  for (size_t i = 0;; ++i) {
    QEL_Tensorflow_AllReduceOpKernelBase* kernel = nullptr;
    OpKernelContext* pending = nullptr;
    stream_executor::Event* event = nullptr;
    // Under the lock the kernel cannot be destroyed; a kernel with a pending
    // invocation is not destroyed before its callback has run.
    auto look = [&] {
      std::lock_guard<std::mutex> lock(ctx._mutex);
      kernel = ctx._allreduce_kernels[i].second;
      if (kernel == nullptr) return true;  // destroyed: its entry is skipped
      pending = kernel->_pending_context.load(std::memory_order_acquire);
      if (pending == nullptr) return false;
      event = kernel->_ready_event;
      return true;
    };
    auto stalled = [&](long minutes) {
      std::string name;
      {
        std::lock_guard<std::mutex> lock(ctx._mutex);
        QEL_Tensorflow_AllReduceOpKernelBase* k = ctx._allreduce_kernels[i].second;
        if (k == nullptr) return;
        name = k->name();
      }
      QEL_LOG(WARNING) << stall_warning(name, i, minutes);
    };
    if (!wait_for_kernel(look, running, stalled)) return 0;
    if (kernel != nullptr) {
      kernel->all_reduce(pending, event);
      *reduced_any = true;
    }

    if (i + 1 >= registry_length()) return i + 1;
    if (!running()) return 0;
  }
}

// The completion pass, last registered first.  The callback is taken out of
// the kernel and the kernel made idle before the callback runs: TensorFlow
// may then invoke the kernel again at once, or destroy it, and neither the
// new invocation nor the destroyed kernel is touched afterwards.
void complete_cycle(size_t length) {
  for (size_t j = length; j-- > 0;) {
    QEL_Tensorflow_AllReduceOpKernelBase* kernel = registry_kernel(j);
    if (kernel == nullptr) continue;
    OpKernelContext* c = kernel->_pending_context.load(std::memory_order_acquire);
    if (c == nullptr) continue;
    kernel->write_output_tensor(c);
    if (_QEL_Tensorflow_context.dbg) QEL_LOG(INFO) << " name=" << kernel->name() << " done";
    AsyncOpKernel::DoneCallback done = std::move(kernel->_done);
    kernel->_done = nullptr;
    kernel->_pending_context.store(nullptr, std::memory_order_release);
    done();
  }
}

void run_background_thread(int local_gpuid) {
#if QEL_HAVE_CUDA
  if (local_gpuid >= 0 && cudaSetDevice(local_gpuid) != cudaSuccess) {
    QEL_CUDA_FAILURE("background_thread");
  }
#else
  (void)local_gpuid;
#endif
  while (running()) {
    if (registry_length() == 0) {
      pause_1ms();
      continue;
    }
    bool reduced_any = false;
    const size_t length = reduce_cycle(&reduced_any);
    if (length == 0) break;
    complete_cycle(length);
    // Every kernel destroyed: pause as on an empty registry rather than
    // walking the null entries without end on a whole core.
    if (!reduced_any) pause_1ms();
  }
  if (_QEL_Tensorflow_context.dbg) QEL_LOG(INFO) << "background thread exiting";
}

}  // namespace
}  // namespace qel_tensorflow_context

template <bool ON_GPU, typename T>
class QEL_Tensorflow_AllReduceOpKernel
    : public qel_tensorflow_context::QEL_Tensorflow_AllReduceOpKernelBase {
 public:
  explicit QEL_Tensorflow_AllReduceOpKernel(OpKernelConstruction* c)
      : qel_tensorflow_context::QEL_Tensorflow_AllReduceOpKernelBase(c) {
    CHECK(qel_tensorflow_context::_QEL_Tensorflow_context.qel_initialized);
    OP_REQUIRES_OK(c, c->GetAttr("mpi", &_mpi));
    OP_REQUIRES_OK(c, c->GetAttr("check", &_check));
    OP_REQUIRES_OK(c, c->GetAttr("N", &_N));
    std::string op;
    OP_REQUIRES_OK(c, c->GetAttr("op", &op));
    _op_avg = op == "avg";

    qel_tensorflow_context::QEL_Tensorflow_Context& ctx =
        qel_tensorflow_context::_QEL_Tensorflow_context;
    std::lock_guard<std::mutex> lock(ctx._mutex);
    if (!ctx._allreduce_thread) {
      int local_gpuid = -1;
#if QEL_HAVE_CUDA
      if constexpr (ON_GPU) {
        CHECK(cudaGetDevice(&local_gpuid) == cudaSuccess);
      }
#endif
      ctx._allreduce_thread = std::make_unique<std::thread>(&background_thread, local_gpuid);
      if (ctx.dbg) QEL_LOG(INFO) << "QEL Allreduce background thread started.";
    }
    ctx._allreduce_kernels.emplace_back(qel_tensorflow_context::get_QEL_type<T>(), this);
  }

  ~QEL_Tensorflow_AllReduceOpKernel() override {
    qel_tensorflow_context::QEL_Tensorflow_Context& ctx =
        qel_tensorflow_context::_QEL_Tensorflow_context;
    {
      std::lock_guard<std::mutex> lock(ctx._mutex);
      for (auto& entry : ctx._allreduce_kernels) {
        if (entry.second == this) {
          entry.second = nullptr;  // the entry stays: positions never change
          break;
        }
      }
      release_buffer();
    }
#if QEL_HAVE_CUDA
    delete _ready_event;
#endif
  }

  void ComputeAsync(OpKernelContext* c, DoneCallback done) override {
    if (qel_tensorflow_context::_QEL_Tensorflow_context.dbg) {
      QEL_LOG(INFO) << " name=" << name() << " ComputeAsync";
    }
    // One invocation at a time: a second one before the first has completed
    // (two runs of one graph at once) would replace the first's callback.
    OP_REQUIRES_ASYNC(c, _pending_context.load(std::memory_order_acquire) == nullptr,
                      absl::FailedPreconditionError(
                          "AllReduceN name=" + name() +
                          " was invoked again before its previous invocation completed: each "
                          "AllReduceN kernel serves one invocation at a time"),
                      done);
    _done = std::move(done);
#if QEL_HAVE_CUDA
    if constexpr (ON_GPU) {
      // The previous invocation has completed, so its event is no longer
      // looked at; the kernel owns it and releases it here.
      delete _ready_event;
      _ready_event = qel_tensorflow_context::get_ready_event(c);
    }
#endif
    // Published last: whoever sees the context also sees _done and
    // _ready_event of this invocation.
    _pending_context.store(c, std::memory_order_release);
  }

  void all_reduce(OpKernelContext* c, stream_executor::Event* event) override {
    qel_tensorflow_context::QEL_Tensorflow_Context& ctx =
        qel_tensorflow_context::_QEL_Tensorflow_context;
    plan_layout(c);
    for (int k = 0; k < _N; ++k) _input_ptrs[k] = const_cast<T*>(c->input(k).flat<T>().data());
#if QEL_HAVE_CUDA
    if constexpr (ON_GPU) _wait_time = qel_tensorflow_context::wait_for_ready_event(event);
#endif
    (void)event;
    if (ctx.dbg) {
      QEL_LOG(INFO) << " name=" << name() << " _op_avg=" << int{_op_avg} << " _mpi=" << int{_mpi}
                    << " _check=" << _check << " _N=" << _N << " _wait_time=" << _wait_time
                    << " _global_buf_size=" << _global_buf_size;
    }

    // Inputs totalling no elements leave nothing to reduce and make no
    // collective call; every process sees the same element counts, so all
    // of them skip it alike.
    const bool reduce = _fused_bytes > 0;
    if (reduce) gather();
    // An output that cannot be allocated fails the op, but this process
    // still takes part in the step's collective call, which the others make.
    allocate_outputs(c);
    if (reduce) {
#if QEL_HAVE_CUDA
      if constexpr (ON_GPU) qel_memsync();
#endif
      // With a single process the gathered inputs are both sum and average.
      if (ctx.size > 1) {
        const int r = static_cast<double>(_check) > 1e-5 ? check_and_reduce(c) : plain_reduce();
        if (r != QEL_SUCCESS) {
          c->CtxFailureWithWarning(__FILE__, __LINE__,
                                   absl::InternalError("AllReduceN name=" + name() +
                                                       ": qel_allreduce failed with status " +
                                                       std::to_string(r)));
        }
      }
    }
    if (ctx.dbg) QEL_LOG(INFO) << "_iter=" << _iter;
    ++_iter;
  }

  void write_output_tensor(OpKernelContext* c) override {
    // A failed step (an output not allocated, a failed reduction) writes
    // nothing: the op reports the failure instead.
    if (!c->status().ok() || _fused_bytes == 0) return;
    if constexpr (ON_GPU) {
#if QEL_HAVE_CUDA
      DeviceContext* dc = c->op_device_context();
      if (dc != nullptr && dc->stream() != nullptr) dc->stream()->BlockHostUntilDone().IgnoreError();
      qel_memcpy_scatter(reinterpret_cast<void* const*>(_output_ptrs.data()), _input_sizes.data(),
                         _N, _global_buf_ptr);
      qel_memsync();
#endif
    } else {
      const char* pos = reinterpret_cast<const char*>(_global_buf_ptr);
      for (int k = 0; k < _N; ++k) {
        if (_input_sizes[k] > 0) memcpy(_output_ptrs[k], pos, _input_sizes[k]);
        pos += _input_sizes[k];
      }
    }
  }

  static void background_thread(int local_gpuid) {
    qel_tensorflow_context::run_background_thread(local_gpuid);
  }

 private:
  // Check mode (_check above 1e-5): the reduction verified against an MPI
  // reduction of the same data.  Returns the collective library's status.
  int check_and_reduce(OpKernelContext* c) {
    (void)c;
    auto to_host = [](void* dst, const void* src, size_t bytes) {
      if constexpr (ON_GPU) {
#if QEL_HAVE_CUDA
        // A failed copy would compare stale host memory and report a false
        // result.
        if (cudaMemcpy(dst, src, bytes, cudaMemcpyDeviceToHost) != cudaSuccess) {
          QEL_CUDA_FAILURE("check_and_reduce");
        }
#endif
      } else {
        memcpy(dst, src, bytes);
      }
    };
    return qel_tensorflow_context::check_mode_allreduce(_global_buf_ptr, _global_buf_size, _op_avg,
                                                        static_cast<double>(_check), name(),
                                                        &qel_allreduce, to_host);
  }

  int plain_reduce() {
    return qel_allreduce(_global_buf_ptr, _global_buf_size,
                         qel_tensorflow_context::get_QEL_type<T>(), _op_avg ? 1 : 0);
  }

  static size_t input_bytes(OpKernelContext* c, int k) {
    return static_cast<size_t>(c->input(k).NumElements()) * sizeof(T);
  }

  // The layout of the inputs in the fused buffer, planned at the first
  // invocation and again whenever an input's element count changes (all
  // processes run the same graph, so they re-plan at the same step).  The
  // buffer grows when the inputs no longer fit and never shrinks.
  void plan_layout(OpKernelContext* c) {
    const bool planned = _input_sizes.size() == static_cast<size_t>(_N);
    if (planned) {
      bool same = true;
      for (int k = 0; k < _N && same; ++k) same = input_bytes(c, k) == _input_sizes[k];
      if (same) return;
    } else {
      _input_ptrs.resize(_N);
      _output_ptrs.resize(_N);
      _input_sizes.resize(_N);
#if QEL_HAVE_CUDA
      if constexpr (ON_GPU) {
        CHECK(c->op_device_context()->stream());
        // The raw CUDA stream, formerly reached through
        // implementation()->GpuStreamMemberHack().
        CHECK(c->op_device_context()->stream()->platform_specific_handle().stream);
      }
#endif
    }
    _fused_bytes = 0;
    for (int k = 0; k < _N; ++k) {
      _input_sizes[k] = input_bytes(c, k);
      _fused_bytes += _input_sizes[k];
    }
    if (qel_tensorflow_context::_QEL_Tensorflow_context.rank == 0) {
      QEL_LOG(INFO) << " name=" << name() << " _global_buf_size=" << _fused_bytes / sizeof(T)
                    << " _N=" << _N;
    }
    if (_fused_bytes > static_cast<size_t>(_global_buf_size) * sizeof(T)) allocate_buffer();
  }

  // A buffer for _fused_bytes; the old one, if any, has served its last
  // scatter.  Without it the step cannot take part in the collective call
  // that the other processes make, so the process ends.
  void allocate_buffer() {
    release_buffer();
    size_t bytes = 0;
    if constexpr (ON_GPU) {
      void* ptr = nullptr;
      bytes = qel_malloc(&ptr, 64 * sizeof(T), _fused_bytes);
      _global_buf_ptr = static_cast<T*>(ptr);
    } else {
      _global_buf_ptr = static_cast<T*>(malloc(_fused_bytes));
      if (_global_buf_ptr != nullptr) bytes = _fused_bytes;
    }
    if (bytes == 0) {
      QEL_FAILURE("all_reduce", "AllReduceN name=" + name() + " cannot allocate its fused buffer of " +
                                    std::to_string(_fused_bytes) + " bytes");
    }
    _global_buf_size = static_cast<int64_t>(bytes / sizeof(T));
  }

  void release_buffer() {
    if constexpr (ON_GPU) {
      qel_free(_global_buf_ptr);
    } else {
      free(_global_buf_ptr);
    }
    _global_buf_ptr = nullptr;
    _global_buf_size = 0;
  }

  void gather() {
    if constexpr (ON_GPU) {
      qel_memcpy_gather(_global_buf_ptr, reinterpret_cast<void* const*>(_input_ptrs.data()),
                        _input_sizes.data(), _N);
    } else {
      char* pos = reinterpret_cast<char*>(_global_buf_ptr);
      for (int k = 0; k < _N; ++k) {
        if (_input_sizes[k] > 0) memcpy(pos, _input_ptrs[k], _input_sizes[k]);
        pos += _input_sizes[k];
      }
    }
  }

  // Allocates output k with input k's shape, for every k.  On a failure the
  // op fails with the allocation's status and the outputs from there on are
  // left unset.
  void allocate_outputs(OpKernelContext* c) {
    for (int k = 0; k < _N; ++k) {
      Tensor* output = nullptr;
      // An input that nothing else holds lends its memory to its output: the
      // gather has already copied it, and the output is written only once
      // the reduction is done.  This saves one allocation per tensor and step.
      const absl::Status s =
          c->forward_input_or_allocate_output({k}, k, c->input(k).shape(), &output);
      if (!s.ok()) {
        // What OP_REQUIRES_OK records; the macro itself refuses async
        // kernels, whatever thread it runs on.
        c->CtxFailureWithWarning(__FILE__, __LINE__, s);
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
  std::vector<size_t> _input_sizes;
  T* _global_buf_ptr = nullptr;
  // Elements in the fused buffer, all of them reduced; 64-bit, so a kernel's
  // inputs are not bounded by 2 GiB.
  int64_t _global_buf_size = 0;
  // Bytes of the current inputs at the head of the buffer.
  size_t _fused_bytes = 0;
};

template <bool ON_GPU, typename T>
OpKernel* new_allreduce_n_kernel(OpKernelConstruction* c) {
  return new QEL_Tensorflow_AllReduceOpKernel<ON_GPU, T>(c);
}

#if QEL_HAVE_CUDA
template OpKernel* new_allreduce_n_kernel<true, float>(OpKernelConstruction*);
template OpKernel* new_allreduce_n_kernel<true, Eigen::half>(OpKernelConstruction*);
#endif
template OpKernel* new_allreduce_n_kernel<false, float>(OpKernelConstruction*);

}  // namespace tensorflow
