// Bcast: every process gets rank 0's copy of a tensor, synchronously on the
// executor thread.
#include <algorithm>
#include <vector>

#include "qel_context.h"
#include "qel_kernels.h"
#include "qel_sync.h"

namespace tensorflow {

namespace {

// qel_bcast takes a 32-bit byte count: a larger buffer goes in pieces of
// this size and a remainder.  Every process broadcasts the same byte count,
// so all of them make the same calls.
constexpr int64_t kMaxBcastBytes = int64_t{1} << 30;

// dst = rank 0's src, bytes bytes (dst == src: in place); the status of the
// last call (QEL_SUCCESS: any other status ends the process).
template <bool ON_GPU>
int bcast_bytes(OpKernelContext* c, void* dst, const void* src, int64_t bytes) {
  char* d = static_cast<char*>(dst);
  const char* s = static_cast<const char*>(src);
  int r = QEL_SUCCESS;
  for (int64_t offset = 0; offset < bytes; offset += kMaxBcastBytes) {
    const int piece = static_cast<int>(std::min(kMaxBcastBytes, bytes - offset));
    r = qel_tensorflow_context::bcast_into_output<ON_GPU>(c, d + offset, s + offset, piece);
    CHECK(r == QEL_SUCCESS);
  }
  return r;
}

}  // namespace

template <bool ON_GPU, typename T>
class QEL_Tensorflow_BcastOpKernel : public OpKernel {
 public:
  explicit QEL_Tensorflow_BcastOpKernel(OpKernelConstruction* c) : OpKernel(c) {
    CHECK(qel_tensorflow_context::_QEL_Tensorflow_context.qel_initialized);
  }
  ~QEL_Tensorflow_BcastOpKernel() override = default;

  void Compute(OpKernelContext* c) override {
    const auto in = c->input(0).flat<T>();
    const int64_t input_size = in.size();
    Tensor* output = qel_tensorflow_context::output_like_input(c);
    if (output == nullptr) return;

    int r = broadcast(c, in, output->flat<T>());
    qel_tensorflow_context::trace_call("qel_bcast", *this,
                                       qel_tensorflow_context::trace_device<ON_GPU>(), input_size, r);
  }

 private:
  using ConstFlat = typename TTypes<T>::ConstFlat;
  using Flat = typename TTypes<T>::Flat;

  // Fixed-size elements: the bytes of the input, overwritten by rank 0's.
  int broadcast(OpKernelContext* c, ConstFlat in, Flat out) {
    const int64_t bytes = in.size() * static_cast<int64_t>(sizeof(T));
    return bcast_bytes<ON_GPU>(c, out.data(), in.data(), bytes);
  }
};

// Strings have their own lengths.  Rank 0's lengths go first, so that every
// process knows how many content bytes follow; then rank 0's contents, back
// to back.  Lengths and contents are raw bytes, so empty strings and NULs
// pass unchanged.
template <>
int QEL_Tensorflow_BcastOpKernel<false, tstring>::broadcast(OpKernelContext* c, ConstFlat in,
                                                           Flat out) {
  const int64_t n = in.size();
  std::vector<int64_t> lengths(n);
  for (int64_t i = 0; i < n; ++i) lengths[i] = static_cast<int64_t>(in(i).size());
  int r = bcast_bytes<false>(c, lengths.data(), lengths.data(), n * static_cast<int64_t>(sizeof(int64_t)));

  int64_t total = 0;
  for (int64_t len : lengths) total += len;
  std::vector<char> contents(static_cast<size_t>(total));
  if (qel_tensorflow_context::_QEL_Tensorflow_context.rank == 0) {
    int64_t offset = 0;
    for (int64_t i = 0; i < n; ++i) {
      memcpy(contents.data() + offset, in(i).data(), static_cast<size_t>(lengths[i]));
      offset += lengths[i];
    }
  }
  // All strings empty: no content bytes and, on every process, no call.
  if (total > 0) r = bcast_bytes<false>(c, contents.data(), contents.data(), total);

  int64_t offset = 0;
  for (int64_t i = 0; i < n; ++i) {
    out(i).assign(contents.data() + offset, static_cast<size_t>(lengths[i]));
    offset += lengths[i];
  }
  return r;
}

template <bool ON_GPU, typename T>
OpKernel* new_bcast_kernel(OpKernelConstruction* c) {
  return new QEL_Tensorflow_BcastOpKernel<ON_GPU, T>(c);
}

#if QEL_HAVE_CUDA
template OpKernel* new_bcast_kernel<true, Eigen::half>(OpKernelConstruction*);
template OpKernel* new_bcast_kernel<true, float>(OpKernelConstruction*);
template OpKernel* new_bcast_kernel<true, double>(OpKernelConstruction*);
template OpKernel* new_bcast_kernel<true, bool>(OpKernelConstruction*);
template OpKernel* new_bcast_kernel<true, complex64>(OpKernelConstruction*);
template OpKernel* new_bcast_kernel<true, complex128>(OpKernelConstruction*);
#endif
template OpKernel* new_bcast_kernel<false, int64_t>(OpKernelConstruction*);
template OpKernel* new_bcast_kernel<false, int32_t>(OpKernelConstruction*);
template OpKernel* new_bcast_kernel<false, uint16_t>(OpKernelConstruction*);
template OpKernel* new_bcast_kernel<false, int16_t>(OpKernelConstruction*);
template OpKernel* new_bcast_kernel<false, uint8_t>(OpKernelConstruction*);
template OpKernel* new_bcast_kernel<false, int8_t>(OpKernelConstruction*);
template OpKernel* new_bcast_kernel<false, Eigen::half>(OpKernelConstruction*);
template OpKernel* new_bcast_kernel<false, bfloat16>(OpKernelConstruction*);
template OpKernel* new_bcast_kernel<false, float>(OpKernelConstruction*);
template OpKernel* new_bcast_kernel<false, double>(OpKernelConstruction*);
template OpKernel* new_bcast_kernel<false, complex64>(OpKernelConstruction*);
template OpKernel* new_bcast_kernel<false, complex128>(OpKernelConstruction*);
template OpKernel* new_bcast_kernel<false, bool>(OpKernelConstruction*);
template OpKernel* new_bcast_kernel<false, tstring>(OpKernelConstruction*);

}  // namespace tensorflow
