// AllReduceAsync and Wait: an averaging all-reduce of a group of tensors,
// started in one step and completed in a later one.  The two meet in a slot
// of the context's async queue: every Wait kernel owns one slot and outputs
// its index, which AllReduceAsync takes on its event_id input.  The next run
// of the Wait completes the reduction and writes the averages back into the
// very tensors that the start received.
//
// The start pairs across processes by name like every collective: the
// AllReduceAsync gathers the tensors into the slot's buffer and hands the
// start to the controller, which starts the reduction once every process has
// handed over the same name; the Wait waits for that start (or for the
// processes' disagreement, which it reports) before it completes the slot.
//
// A library call that moves a slot's data or completes its reduction must
// succeed (required(): a failure fails the job): otherwise the tensors would
// get something other than the average, and the processes' calls would no
// longer pair.
//
// Each slot has its own mutex; the context's _async_mutex guards only the
// queue (appends, finding a slot by index).  Slots never move (a deque), so
// the controller may start one while another step computes.  A Wait whose
// start has not run yet (a process is late) holds no thread and no lock: it
// parks in its slot and completes once the controller runs or fails the
// start, or when its step is cancelled, or at the exit-time teardown.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "collective_op.h"
#include "qel_context.h"
#include "qel_gpu.h"
#include "qel_kernels.h"
#include "tensorflow/core/platform/env.h"
#include "xla/stream_executor/stream.h"

namespace tensorflow {

using qel_tensorflow_context::_QEL_Tensorflow_context;
using qel_tensorflow_context::QEL_Tensorflow_Async_Event;

namespace {

// The start of a slot's reduction, as the controller runs it.  A Wait
// parked on the slot resumes on a thread of its own: its qel_wait must not
// hold up the thread that drives the controller.
template <typename T>
class AsyncStart : public qel_tensorflow_context::Collective {
 public:
  explicit AsyncStart(QEL_Tensorflow_Async_Event* slot) : slot_(slot) {}
  void run(const qel_tensorflow_context::Agreement& a) override {
    namespace qc = qel_tensorflow_context;
    std::function<void()> parked;
    {
      std::lock_guard<std::mutex> lock(slot_->mutex);
      // Otherwise the exit-time teardown has given the start up.
      if (slot_->state.load(std::memory_order_acquire) == qc::kSlotHandedOver) {
        // With processes that have joined, the average is over the others.
        slot_->contributors = a.contributors;
        slot_->start_status = qc::execute_allreduce_async(
            _QEL_Tensorflow_context.world, slot_->buffer, slot_->buffer,
            static_cast<int64_t>(slot_->buffer_size / sizeof(T)), qc::get_QEL_type<T>(), qc::kAverage, a,
            &slot_->request);
        slot_->state.store(slot_->start_status == QEL_SUCCESS ? qc::kSlotStarted : qc::kSlotFailed,
                           std::memory_order_release);
        parked = qc::take_parked_wait(*slot_);
      }
    }
    if (parked) Env::Default()->SchedClosure(std::move(parked));
    delete this;
  }
  void abort(const std::string& text, qel_tensorflow_context::Abort why) override {
    namespace qc = qel_tensorflow_context;
    std::function<void()> parked;
    {
      std::lock_guard<std::mutex> lock(slot_->mutex);
      if (slot_->state.load(std::memory_order_acquire) == qc::kSlotHandedOver) {
        slot_->failure = text;
        slot_->failure_why = why;
        slot_->state.store(qc::kSlotFailed, std::memory_order_release);
        parked = qc::take_parked_wait(*slot_);
      }
    }
    if (parked) Env::Default()->SchedClosure(std::move(parked));
    delete this;
  }

 private:
  QEL_Tensorflow_Async_Event* slot_;
};

}  // namespace

template <bool ON_GPU, typename T>
class QEL_Tensorflow_AllReduceAsyncOpKernel : public qel_tensorflow_context::CollectiveKernel {
 public:
  explicit QEL_Tensorflow_AllReduceAsyncOpKernel(OpKernelConstruction* c)
      : qel_tensorflow_context::CollectiveKernel(c, {"AllReduceAsync", qel_tensorflow_context::Kind::kAsyncAllreduce,
                                                     ON_GPU, DataTypeToEnum<T>::value, qel_tensorflow_context::kAverage,
                                                     nullptr, true}) {}

 protected:
  // The step ends once the start is handed over; the slot's Wait completes
  // the reduction.
  qel_tensorflow_context::Collective* start(OpKernelContext* c, DoneCallback*) override {
    qel_tensorflow_context::Collective* handed = nullptr;
    report(c, begin(c, &handed));
    return handed;
  }

 private:
  absl::Status begin(OpKernelContext* c, qel_tensorflow_context::Collective** handed) {
    auto& ctx = _QEL_Tensorflow_context;
    // Before Init the process knows neither its rank nor the job: it cannot
    // tell a job of one from a job whose others it has not met.
    if (!ctx.qel_initialized) {
      return absl::FailedPreconditionError("AllReduceAsync name=" + name() +
                                           ": run Init (qel_tensorflow.init()) first, on every process");
    }
    if (ON_GPU) TF_RETURN_IF_ERROR(qel_tensorflow_context::bind_device(label_));
#if QEL_HAVE_CUDA
    // event_id and the tensors are written on the op's stream, the library
    // reads them on its own: its stream waits for the op's stream (on the
    // device; the host goes on).
    if constexpr (ON_GPU) {
      TF_RETURN_IF_ERROR(required(qel_after_stream(qel_tensorflow_context::op_cuda_stream(c)), "qel_after_stream"));
    }
#endif
    {
      std::lock_guard<std::mutex> queue_lock(ctx._async_mutex);
      if (_slot == nullptr) TF_RETURN_IF_ERROR(read_queue_index(c));
    }
    // The output is event_id itself; later values of event_id are not read.
    c->set_output(0, c->input(0));

    QEL_Tensorflow_Async_Event& slot = *_slot;
    std::unique_lock<std::mutex> lock(slot.mutex);
    if (slot.in_flight) {
      lock.unlock();
      return QEL_FAILURE("Compute", "Multiple QEL Calls Running\n");
    }

    const int n = c->num_inputs() - 1;
    std::vector<size_t> sizes(n);
    std::vector<void*> ptrs(n);
    std::vector<Tensor> tensors(n);
    for (int i = 0; i < n; ++i) {
      tensors[i] = c->input(i + 1);
      auto flat = tensors[i].flat<T>();
      sizes[i] = static_cast<size_t>(flat.size()) * sizeof(T);
      ptrs[i] = const_cast<T*>(flat.data());
    }

    if (slot.buffer == nullptr) {
      TF_RETURN_IF_ERROR(first_start(slot, sizes));
      if (ctx.rank == 0) {
        QEL_LOG(INFO) << " name=" << name() << " _global_buf_size=" << slot.buffer_size
                      << " _N=" << n;
      }
    } else {
      TF_RETURN_IF_ERROR(same_layout(slot, sizes));
    }
    slot.tensor_ptrs = std::move(ptrs);
    // Held until the Wait has written the averages: TensorFlow must not free
    // or reuse their memory before then.
    slot.tensors = std::move(tensors);

    TF_RETURN_IF_ERROR(gather(slot));
    slot.type = type_;
    slot.in_flight = true;
    slot.failure.clear();
    slot.state.store(qel_tensorflow_context::kSlotHandedOver, std::memory_order_release);
    auto* invocation = new AsyncStart<T>(&slot);
    invocation->name = name_;
    invocation->op_name = op_name_;
    invocation->signature = signature_;
    for (const Tensor& t : slot.tensors)
      invocation->signature.shapes.push_back(qel_tensorflow_context::dims_of(t.shape()));
    // Handed over once the slot's lock is released: the controller may run
    // the start on this thread before submit returns.
    *handed = invocation;
    return absl::OkStatus();
  }

  // First compute (under the queue's mutex): read the slot index from
  // event_id and make sure it names a slot.  A refused index leaves the
  // kernel as it was.
  absl::Status read_queue_index(OpKernelContext* c) {
    const Tensor& event_id = c->input(0);
    auto flat = event_id.flat<int32_t>();
    if (flat.size() != 1) {
      return absl::InvalidArgumentError(
          absl::StrCat("AllReduceAsync: event_id must hold exactly one slot index, got shape ",
                       event_id.shape().DebugString()));
    }
    int32_t index = 0;
#if QEL_HAVE_CUDA
    if constexpr (ON_GPU) {
      // Also completes the copy with which a GPU Wait wrote the index.
      TF_RETURN_IF_ERROR(required(qel_memsync(), "qel_memsync"));
      TF_RETURN_IF_ERROR(required(qel_memcpy_device_to_host(&index, flat.data(), sizeof(index)),
                                  "qel_memcpy_device_to_host"));
      TF_RETURN_IF_ERROR(required(qel_memsync(), "qel_memsync"));
    } else {
      index = flat(0);
    }
#else
    index = flat(0);
#endif
    const size_t slots = _QEL_Tensorflow_context._allreduce_async_queue.size();
    if (index < 0 || static_cast<size_t>(index) >= slots) {
      return absl::InvalidArgumentError(
          absl::StrCat("AllReduceAsync: event_id ", index,
                       " is not the index of an async slot: the queue has ", slots,
                       " slots (one per Wait kernel)"));
    }
    queue_index = index;
    _slot = &_QEL_Tensorflow_context._allreduce_async_queue[index];
    return absl::OkStatus();
  }

  // First start of a slot: fix its sizes and allocate its buffer.  A refused
  // start leaves the slot empty.
  absl::Status first_start(QEL_Tensorflow_Async_Event& slot, const std::vector<size_t>& sizes) {
    size_t total = 0;
    for (size_t s : sizes) total += s;
    if (total == 0) {
      return absl::InvalidArgumentError(
          absl::StrCat("AllReduceAsync: the ", sizes.size(), " tensors for async slot ",
                       queue_index, " hold no bytes: there is nothing to reduce"));
    }
    auto fused = std::make_unique<qel_tensorflow_context::FusedBuffer>(sizeof(T), ON_GPU);
    bool allocated = false;
    fused->plan(sizes, &allocated);
    if (!allocated) {
      return QEL_FAILURE("Compute", absl::StrCat("cannot allocate ", total,
                                                 " bytes for the buffer of async slot ", queue_index));
    }
    slot.tensor_sizes = sizes;
    slot.num_tensors = static_cast<int64_t>(sizes.size());
    slot.buffer = fused->data();
    slot.buffer_size = static_cast<size_t>(fused->elements()) * sizeof(T);
    slot.fused = std::move(fused);
    return absl::OkStatus();
  }

  // Every later start must bring tensors of the slot's fixed sizes.
  absl::Status same_layout(const QEL_Tensorflow_Async_Event& slot,
                           const std::vector<size_t>& sizes) {
    if (static_cast<int64_t>(sizes.size()) != slot.num_tensors) {
      return absl::InvalidArgumentError(
          absl::StrCat("AllReduceAsync: async slot ", queue_index, " was first started with ",
                       slot.num_tensors, " tensors, this start has ", sizes.size()));
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (sizes[i] != slot.tensor_sizes[i]) {
        return absl::InvalidArgumentError(
            absl::StrCat("AllReduceAsync: tensor ", i, " for async slot ", queue_index, " has ",
                         sizes[i], " bytes, the slot's first start had ", slot.tensor_sizes[i]));
      }
    }
    return absl::OkStatus();
  }

  // Place the tensors back to back in the slot's buffer (on a device, on the
  // library's stream, before the reduction that follows there).
  absl::Status gather(QEL_Tensorflow_Async_Event& slot) const {
    TF_RETURN_IF_ERROR(required(slot.fused->gather(slot.tensor_ptrs.data()), "qel_memcpy_gather"));
    return absl::OkStatus();
  }

  QEL_Tensorflow_Async_Event* _slot = nullptr;  // set by the first accepted event_id
  int32_t queue_index = 0;
};

template <bool ON_GPU>
class QEL_Tensorflow_WaitOpKernel : public qel_tensorflow_context::CollectiveKernel {
 public:
  // The Wait hands nothing over (its slot's start is the collective): its
  // name is its node's, not retained.
  explicit QEL_Tensorflow_WaitOpKernel(OpKernelConstruction* c)
      : qel_tensorflow_context::CollectiveKernel(c, {"Wait", qel_tensorflow_context::Kind::kAsyncAllreduce, ON_GPU,
                                                     DT_INVALID, qel_tensorflow_context::kAverage,
                                                     c->def().name().c_str(), true}) {
    auto& ctx = _QEL_Tensorflow_context;
    std::lock_guard<std::mutex> lock(ctx._async_mutex);
    ctx._allreduce_async_queue.emplace_back();
    queue_index = static_cast<int32_t>(ctx._allreduce_async_queue.size() - 1);
    slot_ = &ctx._allreduce_async_queue.back();
  }
  ~QEL_Tensorflow_WaitOpKernel() override = default;

 protected:
  // Completes the slot now, or parks the callback in it until the
  // controller has run the start: nothing to hand over.
  qel_tensorflow_context::Collective* start(OpKernelContext* c, DoneCallback* done_ptr) override {
    DoneCallback done = std::move(*done_ptr);
    *done_ptr = nullptr;
    QEL_Tensorflow_Async_Event& slot = *slot_;
    std::unique_lock<std::mutex> lock(slot.mutex);
    if (!slot.in_flight || slot.state.load(std::memory_order_acquire) != qel_tensorflow_context::kSlotHandedOver) {
      // Nothing started, or the start has run on every process (or failed):
      // what is left is the reduction's own transfer.
      const absl::Status s = complete_slot(c, slot);
      lock.unlock();
      finish(c, s, std::move(done));
      return nullptr;
    }
    // A process is late with the start: the Wait parks in the slot until the
    // controller runs or fails it, holding no thread.
    if (slot.parked) {
      lock.unlock();
      finish(c,
             absl::FailedPreconditionError(absl::StrCat(
                 "Wait on async slot ", queue_index,
                 ": another run of this Wait already waits for the slot's start (two runs of one graph at once)")),
             std::move(done));
      return nullptr;
    }
    CancellationManager* cm = c->cancellation_manager();
    CancellationToken token = 0;
    if (cm != nullptr) {
      token = cm->get_cancellation_token();
      if (!cm->RegisterCallback(token, [this, cm, token] { cancel_parked(cm, token); })) {
        lock.unlock();
        finish(c, cancelled(), std::move(done));
        return nullptr;
      }
    }
    slot.parked = [this, c, done = std::move(done)](const absl::Status& why) mutable {
      absl::Status s = why;
      if (s.ok()) {
        std::lock_guard<std::mutex> relock(slot_->mutex);
        s = complete_slot(c, *slot_);
      }
      finish(c, s, std::move(done));
    };
    slot.parked_cancel = cm;
    slot.parked_token = token;
    return nullptr;
  }

 private:
  // The op's end: its error, or the slot's index as its output.
  void finish(OpKernelContext* c, const absl::Status& s, DoneCallback done) {
    report(c, s.ok() ? write_output(c) : s);
    done();
  }

  absl::Status write_output(OpKernelContext* c) {
    Tensor* output = nullptr;
    TF_RETURN_IF_ERROR(c->allocate_output(0, TensorShape(), &output));
    auto out = output->flat<int32_t>();
#if QEL_HAVE_CUDA
    if constexpr (ON_GPU) return write_index(c, out.data());
#endif
    out(0) = queue_index;
    return absl::OkStatus();
  }

  absl::Status cancelled() const {
    return absl::CancelledError(absl::StrCat("Wait on async slot ", queue_index,
                                             ": the step was cancelled while the slot's start waited for "
                                             "other processes"));
  }

  // The step of a parked Wait is cancelled: the Wait fails; the start stays
  // handed over, for a later Wait to complete.
  void cancel_parked(CancellationManager* cm, CancellationToken token) {
    std::function<void(const absl::Status&)> parked;
    {
      std::lock_guard<std::mutex> lock(slot_->mutex);
      if (!slot_->parked || slot_->parked_cancel != cm || slot_->parked_token != token) return;
      parked = std::move(slot_->parked);
      slot_->parked = nullptr;
      slot_->parked_cancel = nullptr;
    }
    parked(cancelled());
  }

#if QEL_HAVE_CUDA
  // GPU: the slot index, written on the library's stream after the op's
  // stream is done with the output's memory; whoever reads the index on the
  // op's stream finds it written.
  absl::Status write_index(OpKernelContext* c, int32_t* out) {
    void* stream = qel_tensorflow_context::op_cuda_stream(c);
    TF_RETURN_IF_ERROR(required(qel_after_stream(stream), "qel_after_stream"));
    TF_RETURN_IF_ERROR(required(qel_memcpy_host_to_device(out, &queue_index, sizeof(queue_index)),
                                "qel_memcpy_host_to_device"));
    TF_RETURN_IF_ERROR(required(qel_stream_after_library(stream), "qel_stream_after_library"));
    return absl::OkStatus();
  }
#endif

  // With the slot's mutex held: if a reduction runs in the slot, wait for it
  // and copy the averages back into the tensors of its start.  Otherwise
  // nothing is communicated.
  absl::Status complete_slot(OpKernelContext* c, QEL_Tensorflow_Async_Event& slot) {
    if (!slot.in_flight) return absl::OkStatus();
    const int state = slot.state.load(std::memory_order_acquire);
    if (state == qel_tensorflow_context::kSlotHandedOver) {
      // A parked Wait resumed after another run of it had completed the
      // slot and a new start had come.
      return absl::FailedPreconditionError(
          absl::StrCat("Wait on async slot ", queue_index,
                       ": another run of this Wait completed the slot first (two runs of one graph at once)"));
    }
    if (state == qel_tensorflow_context::kSlotFailed) {
      slot.in_flight = false;
      slot.tensors.clear();
      if (slot.start_status != QEL_SUCCESS) {
        TF_RETURN_IF_ERROR(required(slot.start_status, "qel_comm_allreduce_start"));
      }
      return qel_tensorflow_context::abort_status(slot.failure, slot.failure_why);
    }
    {
      const int r = qel_tensorflow_context::execute_wait(slot.request);
      // The reduction is over (or given up): nothing is left to wait for.
      if (r != QEL_SUCCESS) slot.in_flight = false;
      TF_RETURN_IF_ERROR(required(r, "qel_wait"));
    }
#if QEL_HAVE_CUDA
    if constexpr (ON_GPU) {
      // The library's stream writes the tensors once the op's stream is done
      // with them, and the op's stream reads them after that: stream order,
      // no drain of the op's stream on the host.
      void* stream = qel_tensorflow_context::op_cuda_stream(c);
      TF_RETURN_IF_ERROR(required(qel_after_stream(stream), "qel_after_stream"));
      TF_RETURN_IF_ERROR(required(slot.fused->scatter(slot.tensor_ptrs.data()), "qel_memcpy_scatter"));
      TF_RETURN_IF_ERROR(required(qel_stream_after_library(stream), "qel_stream_after_library"));
      slot.tensors.clear();
      slot.in_flight = false;
      return absl::OkStatus();
    }
#endif
    DeviceContext* device_context = c->op_device_context();
    if (device_context != nullptr && device_context->stream() != nullptr) {
      device_context->stream()->BlockHostUntilDone().IgnoreError();
    }
    TF_RETURN_IF_ERROR(required(slot.fused->scatter(slot.tensor_ptrs.data()), "qel_memcpy_scatter"));
    slot.tensors.clear();
    slot.in_flight = false;
    return absl::OkStatus();
  }

  int32_t queue_index = 0;
  QEL_Tensorflow_Async_Event* slot_ = nullptr;
};

template <bool ON_GPU, typename T>
OpKernel* new_allreduce_async_kernel(OpKernelConstruction* c) {
  return new QEL_Tensorflow_AllReduceAsyncOpKernel<ON_GPU, T>(c);
}

template <bool ON_GPU>
OpKernel* new_wait_kernel(OpKernelConstruction* c) {
  return new QEL_Tensorflow_WaitOpKernel<ON_GPU>(c);
}

#if QEL_HAVE_CUDA
template OpKernel* new_allreduce_async_kernel<true, float>(OpKernelConstruction*);
template OpKernel* new_allreduce_async_kernel<true, Eigen::half>(OpKernelConstruction*);
template OpKernel* new_wait_kernel<true>(OpKernelConstruction*);
#endif
template OpKernel* new_allreduce_async_kernel<false, float>(OpKernelConstruction*);
template OpKernel* new_wait_kernel<false>(OpKernelConstruction*);

}  // namespace tensorflow
