// Helpers of the single-tensor collectives (AllReduce, Bcast): asynchronous
// kernels whose invocations the controller runs once every process has
// handed over the same name.
#ifndef QEL_OPS_QEL_SYNC_H_
#define QEL_OPS_QEL_SYNC_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "collective_op.h"
#include "qel_context.h"
#include "qel_gpu.h"

namespace tensorflow {
namespace qel_tensorflow_context {

// "AllReduce name=<node>", how failure texts name a kernel's run.
inline std::string op_label(const char* op, const OpKernel& kernel) {
  return std::string(op) + " name=" + kernel.name();
}

// Where a single-tensor collective writes: output 0, of the input's shape
// (taking over the input's memory when nothing else holds it).  When the
// output cannot be allocated the op fails, but the process still takes part
// in the exchange the others make: the result then goes to a scratch buffer
// (host: nowhere at all where the call allows it) and is dropped.
class OutputOrScratch {
 public:
  OutputOrScratch(OpKernelContext* c, bool on_gpu) {
    const Tensor& input = c->input(0);
    const absl::Status s = c->forward_input_or_allocate_output({0}, 0, input.shape(), &output_);
    if (s.ok()) return;
    c->CtxFailureWithWarning(__FILE__, __LINE__, s);
    output_ = nullptr;
    const size_t bytes = input.TotalBytes();
    if (on_gpu) {
      qel_malloc(&device_scratch_, 1, bytes);
    } else {
      host_scratch_.reset(new (std::nothrow) char[bytes > 0 ? bytes : 1]);
    }
  }
  ~OutputOrScratch() { qel_free(device_scratch_); }
  OutputOrScratch(const OutputOrScratch&) = delete;
  OutputOrScratch& operator=(const OutputOrScratch&) = delete;

  Tensor* output() const { return output_; }
  // The destination's memory: the output's, else the scratch buffer's (null
  // when even that could not be had).
  void* data() const {
    if (output_ != nullptr) return const_cast<char*>(output_->tensor_data().data());
    return device_scratch_ != nullptr ? device_scratch_ : host_scratch_.get();
  }

 private:
  Tensor* output_ = nullptr;
  void* device_scratch_ = nullptr;
  std::unique_ptr<char[]> host_scratch_;
};

// dst = the sum of src over all processes (count elements).  GPU: in stream
// order with the op's stream (qel_stream.h): the library's stream waits for
// the input to be written, copies it into the output and reduces it there,
// and the op's stream waits for the result; the host never drains the op's
// stream.  Host: from the input straight into the output (the same memory
// when the output took the input's over); a null dst drops the result.
template <bool ON_GPU>
int allreduce_into_output(OpKernelContext* c, void* dst, const void* src, int64_t count, QEL_Type type) {
#if QEL_HAVE_CUDA
  if constexpr (ON_GPU) {
    return qel_allreduce_stream(op_cuda_stream(c), QEL_CHANNEL_FUSED, dst, src, count, type, 0);
  }
#endif
  (void)c;
  const size_t bytes = static_cast<size_t>(count) * (type == QEL_HALF ? 2 : 4);
  return qel_allreduce_pieces(QEL_CHANNEL_FUSED, &dst, &src, &bytes, 1, type, 0);
}

// dst = root's src, bytes bytes, the same way.
template <bool ON_GPU>
int bcast_into_output(OpKernelContext* c, void* dst, const void* src, int bytes, int root) {
#if QEL_HAVE_CUDA
  if constexpr (ON_GPU) return qel_bcast_stream(op_cuda_stream(c), dst, src, bytes, root);
#endif
  (void)c;
  if (dst != src) memcpy(dst, src, static_cast<size_t>(bytes));
  return qel_bcast(dst, bytes, QEL_BYTE, root);
}

// The CUDA device for trace lines: -1 on the CPU.
template <bool ON_GPU>
int trace_device() {
  int dev = -1;
#if QEL_HAVE_CUDA
  if constexpr (ON_GPU) cudaGetDevice(&dev);
#endif
  return dev;
}

// "<call> name=<node> dev=<dev> input_size=<elements> r=<status>", while dbg is on.
inline void trace_call(const char* call, const OpKernel& kernel, int dev, int64_t input_size,
                       int r) {
  if (!_QEL_Tensorflow_context.dbg) return;
  QEL_LOG(INFO) << call << " name=" << kernel.name() << " dev=" << dev
                << " input_size=" << input_size << " r=" << r;
}

}  // namespace qel_tensorflow_context
}  // namespace tensorflow

#endif  // QEL_OPS_QEL_SYNC_H_
