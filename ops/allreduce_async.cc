// AllReduceAsync and Wait: an averaging all-reduce of a group of tensors,
// started in one step and completed in a later one.  The two meet in a slot
// of the context's async queue: every Wait kernel owns one slot and outputs
// its index, which AllReduceAsync takes on its event_id input.  The next run
// of the Wait completes the reduction and writes the averages back into the
// very tensors that the start received.
//
// The queue is guarded by the context's _async_mutex: a Wait kernel built
// while another step computes appends a slot, which may move every slot, so
// appends and computes never overlap.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "qel_context.h"
#include "qel_gpu.h"
#include "qel_kernels.h"
#include "xla/stream_executor/stream.h"

namespace tensorflow {

using qel_tensorflow_context::_QEL_Tensorflow_context;
using qel_tensorflow_context::QEL_Tensorflow_Async_Event;

// A library call that moves a slot's data or completes its reduction must
// succeed: otherwise the tensors would get something other than the average,
// and the other processes' calls would no longer pair up with this one's.
#define QEL_ASYNC_REQUIRE(call, what)                                                  \
  do {                                                                                 \
    const int qel_status_ = (call);                                                    \
    if (qel_status_ != QEL_SUCCESS)                                                    \
      QEL_FAILURE("Compute", absl::StrCat(what, " failed with status ", qel_status_)); \
  } while (0)

template <bool ON_GPU, typename T>
class QEL_Tensorflow_AllReduceAsyncOpKernel : public OpKernel {
 public:
  explicit QEL_Tensorflow_AllReduceAsyncOpKernel(OpKernelConstruction* c) : OpKernel(c) {}
  ~QEL_Tensorflow_AllReduceAsyncOpKernel() override = default;

  void Compute(OpKernelContext* c) override {
    auto& ctx = _QEL_Tensorflow_context;
#if QEL_HAVE_CUDA
    // event_id and the tensors are written on the op's stream, the library
    // reads them on its own: its stream waits for the op's stream (on the
    // device; the host goes on).
    if constexpr (ON_GPU) {
      QEL_ASYNC_REQUIRE(qel_after_stream(qel_tensorflow_context::op_cuda_stream(c)),
                        "qel_after_stream");
    }
#endif
    std::unique_lock<std::mutex> lock(ctx._async_mutex);
    if (!queue_index_valid) {
      OP_REQUIRES_OK(c, read_queue_index(c));
      queue_index_valid = true;
    }
    // The output is event_id itself; later values of event_id are not read.
    c->set_output(0, c->input(0));

    if (ctx._allreduce_async_queue[queue_index].in_flight) {
      lock.unlock();
      QEL_FAILURE("Compute", "Multiple QEL Calls Running\n");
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

    QEL_Tensorflow_Async_Event& slot = ctx._allreduce_async_queue[queue_index];
    if (slot.buffer == nullptr) {
      OP_REQUIRES_OK(c, first_start(slot, sizes));
      if (ctx.rank == 0) {
        QEL_LOG(INFO) << " name=" << name() << " _global_buf_size=" << slot.buffer_size
                      << " _N=" << n;
      }
    } else {
      OP_REQUIRES_OK(c, same_layout(slot, sizes));
    }
    slot.tensor_ptrs = std::move(ptrs);
    // Held until the Wait has written the averages: TensorFlow must not free
    // or reuse their memory before then.
    slot.tensors = std::move(tensors);

    gather(slot);
    QEL_ASYNC_REQUIRE(qel_allreduce_async(slot.buffer,
                                          static_cast<int64_t>(slot.buffer_size / sizeof(T)),
                                          qel_tensorflow_context::get_QEL_type<T>(), 1,
                                          &slot.request),
                      "qel_allreduce_async");
    slot.in_flight = true;
  }

 private:
  // First compute: read the slot index from event_id and make sure it names
  // a slot.  A refused index leaves the kernel as it was.
  absl::Status read_queue_index(OpKernelContext* c) {
    const Tensor& event_id = c->input(0);
    auto flat = event_id.flat<int32_t>();
    if (flat.size() < 1) {
      return absl::InvalidArgumentError(
          absl::StrCat("AllReduceAsync: event_id must hold a slot index, got shape ",
                       event_id.shape().DebugString()));
    }
    int32_t index = 0;
#if QEL_HAVE_CUDA
    if constexpr (ON_GPU) {
      // Also completes the copy with which a GPU Wait wrote the index.
      QEL_ASYNC_REQUIRE(qel_memsync(), "qel_memsync");
      QEL_ASYNC_REQUIRE(qel_memcpy_device_to_host(&index, flat.data(), sizeof(index)),
                        "qel_memcpy_device_to_host");
      QEL_ASYNC_REQUIRE(qel_memsync(), "qel_memsync");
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
    void* buffer = nullptr;
    size_t buffer_size = total;
#if QEL_HAVE_CUDA
    if constexpr (ON_GPU) {
      buffer_size = qel_malloc(&buffer, 64 * sizeof(T), total);
      if (buffer_size == 0) buffer = nullptr;
    } else {
      buffer = malloc(total);
    }
#else
    buffer = malloc(total);
#endif
    if (buffer == nullptr) {
      QEL_FAILURE("Compute", absl::StrCat("cannot allocate ", total,
                                          " bytes for the buffer of async slot ", queue_index));
    }
    slot.tensor_sizes = sizes;
    slot.num_tensors = static_cast<int64_t>(sizes.size());
    slot.buffer = buffer;
    slot.buffer_size = buffer_size;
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

  // Place the tensors back to back in the slot's buffer.
  static void gather(QEL_Tensorflow_Async_Event& slot) {
#if QEL_HAVE_CUDA
    if constexpr (ON_GPU) {
      // On the library's stream, before the reduction that follows there.
      QEL_ASYNC_REQUIRE(qel_memcpy_gather(slot.buffer, slot.tensor_ptrs.data(),
                                          slot.tensor_sizes.data(),
                                          static_cast<int>(slot.num_tensors)),
                        "qel_memcpy_gather");
      return;
    }
#endif
    char* pos = static_cast<char*>(slot.buffer);
    for (int64_t i = 0; i < slot.num_tensors; ++i) {
      if (slot.tensor_sizes[i] > 0) memcpy(pos, slot.tensor_ptrs[i], slot.tensor_sizes[i]);
      pos += slot.tensor_sizes[i];
    }
  }

  bool queue_index_valid = false;
  int32_t queue_index = 0;
};

template <bool ON_GPU>
class QEL_Tensorflow_WaitOpKernel : public OpKernel {
 public:
  explicit QEL_Tensorflow_WaitOpKernel(OpKernelConstruction* c) : OpKernel(c) {
    auto& ctx = _QEL_Tensorflow_context;
    std::lock_guard<std::mutex> lock(ctx._async_mutex);
    ctx._allreduce_async_queue.push_back(QEL_Tensorflow_Async_Event());
    queue_index = static_cast<int32_t>(ctx._allreduce_async_queue.size() - 1);
  }
  ~QEL_Tensorflow_WaitOpKernel() override = default;

  void Compute(OpKernelContext* c) override {
    complete_slot(c);

    Tensor* output = nullptr;
    OP_REQUIRES_OK(c, c->allocate_output(0, TensorShape(), &output));
    auto out = output->flat<int32_t>();
#if QEL_HAVE_CUDA
    if constexpr (ON_GPU) {
      // Written on the library's stream after the op's stream is done with
      // the output's memory; whoever reads the index on the op's stream
      // finds it written.
      void* stream = qel_tensorflow_context::op_cuda_stream(c);
      QEL_ASYNC_REQUIRE(qel_after_stream(stream), "qel_after_stream");
      QEL_ASYNC_REQUIRE(qel_memcpy_host_to_device(out.data(), &queue_index, sizeof(queue_index)),
                        "qel_memcpy_host_to_device");
      QEL_ASYNC_REQUIRE(qel_stream_after_library(stream), "qel_stream_after_library");
      return;
    }
#endif
    out(0) = queue_index;
  }

 private:
  // If a reduction runs in the slot, wait for it and copy the averages back
  // into the tensors of its start.  Otherwise nothing is communicated.
  void complete_slot(OpKernelContext* c) {
    auto& ctx = _QEL_Tensorflow_context;
    std::lock_guard<std::mutex> lock(ctx._async_mutex);
    QEL_Tensorflow_Async_Event& slot = ctx._allreduce_async_queue[queue_index];
    if (!slot.in_flight) return;

    QEL_ASYNC_REQUIRE(qel_wait(slot.request), "qel_wait");
#if QEL_HAVE_CUDA
    if constexpr (ON_GPU) {
      // The library's stream writes the tensors once the op's stream is done
      // with them, and the op's stream reads them after that: stream order,
      // no drain of the op's stream on the host.
      void* stream = qel_tensorflow_context::op_cuda_stream(c);
      QEL_ASYNC_REQUIRE(qel_after_stream(stream), "qel_after_stream");
      QEL_ASYNC_REQUIRE(qel_memcpy_scatter(slot.tensor_ptrs.data(), slot.tensor_sizes.data(),
                                           static_cast<int>(slot.num_tensors), slot.buffer),
                        "qel_memcpy_scatter");
      QEL_ASYNC_REQUIRE(qel_stream_after_library(stream), "qel_stream_after_library");
      slot.tensors.clear();
      slot.in_flight = false;
      return;
    }
#endif
    DeviceContext* device_context = c->op_device_context();
    if (device_context != nullptr && device_context->stream() != nullptr) {
      device_context->stream()->BlockHostUntilDone().IgnoreError();
    }
    const char* pos = static_cast<const char*>(slot.buffer);
    for (int64_t i = 0; i < slot.num_tensors; ++i) {
      if (slot.tensor_sizes[i] > 0) memcpy(slot.tensor_ptrs[i], pos, slot.tensor_sizes[i]);
      pos += slot.tensor_sizes[i];
    }
    slot.tensors.clear();
    slot.in_flight = false;
  }

  int32_t queue_index = 0;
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
