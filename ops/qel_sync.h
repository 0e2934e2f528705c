// Helpers of the single-tensor collectives (AllReduce, Bcast): their output
// and their trace lines.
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
