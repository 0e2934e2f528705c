// Bcast: every process gets the root's copy of a tensor (rank 0 by default).
// The controller runs it once every process has handed over the same name.
#include <algorithm>
#include <atomic>
#include <vector>

#include "collective_op.h"
#include "process_sets.h"
#include "qel_context.h"
#include "qel_kernels.h"
#include "qel_sync.h"

namespace tensorflow {

namespace {

// dst = root's src, bytes bytes (dst == src: in place); root: a rank of comm.
template <bool ON_GPU>
int bcast_bytes(OpKernelContext* c, qel_comm_t comm, void* dst, const void* src, int64_t bytes, int root) {
  void* stream = nullptr;
#if QEL_HAVE_CUDA
  if constexpr (ON_GPU) stream = qel_tensorflow_context::op_cuda_stream(c);
#endif
  (void)c;
  return qel_tensorflow_context::execute_bcast(comm, ON_GPU, stream, dst, src, static_cast<size_t>(bytes), root);
}

}  // namespace

template <bool ON_GPU, typename T>
class QEL_Tensorflow_BcastOpKernel : public qel_tensorflow_context::CollectiveKernel {
 public:
  explicit QEL_Tensorflow_BcastOpKernel(OpKernelConstruction* c)
      : qel_tensorflow_context::CollectiveKernel(
            c, {"Bcast", qel_tensorflow_context::Kind::kBroadcast, ON_GPU, DataTypeToEnum<T>::value}) {
    call_ = "qel_comm_bcast";
    OP_REQUIRES_OK(c, c->GetAttr("root", &_root));
    signature_.root = _root;
    _set_root = _root;
    const int size = qel_tensorflow_context::_QEL_Tensorflow_context.size;
    OP_REQUIRES(c, _root >= 0 && _root < size,
                absl::InvalidArgumentError("Bcast: root " + std::to_string(_root) +
                                           " is not a rank of this job of " + std::to_string(size) +
                                           " processes"));
  }

 protected:
  absl::Status describe(OpKernelContext* c, qel_tensorflow_context::Collective* inv) override {
    inv->signature.shapes = {qel_tensorflow_context::dims_of(c->input(0).shape())};
    return absl::OkStatus();
  }

  // The root, a rank of the job, is the set's rank _set_root.
  absl::Status check_set(const qel_tensorflow_context::ProcessSet& set) override {
    const auto at = std::find(set.ranks.begin(), set.ranks.end(), _root);
    if (at == set.ranks.end())
      return absl::InvalidArgumentError(label_ + ": root " + std::to_string(_root) + " is not in " + set.label);
    _set_root = static_cast<int>(at - set.ranks.begin());
    return absl::OkStatus();
  }

  int exchange(OpKernelContext* c, const qel_tensorflow_context::Agreement& a) override {
    namespace ctx = qel_tensorflow_context;
    const auto in = c->input(0).flat<T>();
    const int64_t input_size = in.size();
    ctx::OutputOrScratch out(c, ON_GPU);
    if (input_size == 0) return QEL_SUCCESS;
    const int r = broadcast(c, in, out, a.rank);
    ctx::trace_call("qel_bcast", *this, ctx::trace_device<ON_GPU>(), input_size, r);
    return r;
  }

 private:
  using ConstFlat = typename TTypes<T>::ConstFlat;

  // Fixed-size elements: the bytes of the input, overwritten by the root's.
  // me: this process's rank in the set.
  int broadcast(OpKernelContext* c, ConstFlat in, const qel_tensorflow_context::OutputOrScratch& out, int me) {
    (void)me;
    const int64_t bytes = in.size() * static_cast<int64_t>(sizeof(T));
    return bcast_bytes<ON_GPU>(c, comm(), out.data(), in.data(), bytes, _set_root);
  }

  int32_t _root = 0;
  // The root's rank in the kernel's set (fixed for a set id).
  std::atomic<int> _set_root{0};
};

// Strings have their own lengths.  The root's lengths go first, so that
// every process knows how many content bytes follow; then the root's
// contents, back to back.  Lengths and contents are raw bytes, so empty
// strings and NULs pass unchanged.
template <>
int QEL_Tensorflow_BcastOpKernel<false, tstring>::broadcast(
    OpKernelContext* c, ConstFlat in, const qel_tensorflow_context::OutputOrScratch& out, int me) {
  const int64_t n = in.size();
  std::vector<int64_t> lengths(n);
  for (int64_t i = 0; i < n; ++i) lengths[i] = static_cast<int64_t>(in(i).size());
  int r = bcast_bytes<false>(c, comm(), lengths.data(), lengths.data(), n * static_cast<int64_t>(sizeof(int64_t)),
                             _set_root);
  if (r != QEL_SUCCESS) return r;

  int64_t total = 0;
  for (int64_t len : lengths) total += len;
  std::vector<char> contents(static_cast<size_t>(total));
  if (me == _set_root) {
    int64_t offset = 0;
    for (int64_t i = 0; i < n; ++i) {
      memcpy(contents.data() + offset, in(i).data(), static_cast<size_t>(lengths[i]));
      offset += lengths[i];
    }
  }
  // All strings empty: no content bytes and, on every process, no call.
  if (total > 0) r = bcast_bytes<false>(c, comm(), contents.data(), contents.data(), total, _set_root);
  if (r != QEL_SUCCESS || out.output() == nullptr) return r;

  auto flat = out.output()->flat<tstring>();
  int64_t offset = 0;
  for (int64_t i = 0; i < n; ++i) {
    flat(i).assign(contents.data() + offset, static_cast<size_t>(lengths[i]));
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
