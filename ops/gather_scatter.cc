// Allgather, Alltoall and Reducescatter: collectives whose output differs in
// size from their input.  Each is an asynchronous kernel that hands its
// invocation to the controller; what one process needs to know of the others
// (an allgather's first dimensions, an all-to-all's splits) travels with the
// agreement, so every process sizes its outputs before any data moves, and
// the data moves once (bytes on the wire = the data).
//
// Allgather and Reducescatter take N tensors of one type and move them with
// one collective call: the tensors are packed per rank into one buffer (a
// single tensor needs no packing: its rows are already in rank order).
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "collective_op.h"
#include "qel_context.h"
#include "qel_gpu.h"
#include "qel_kernels.h"
#include "qel_stream.h"

namespace tensorflow {
namespace qel_tensorflow_context {
namespace {

// Bytes of one row (the first dimension's step) of a shape given without
// its first dimension.
int64_t row_elements(const std::vector<int64_t>& rest) {
  int64_t n = 1;
  for (int64_t d : rest) n *= d;
  return n;
}

std::vector<int64_t> without_first(const TensorShape& shape) {
  std::vector<int64_t> dims = dims_of(shape);
  dims.erase(dims.begin());
  return dims;
}

// A buffer for packing: host memory, or device memory from the library.
class Staging {
 public:
  Staging(bool device, size_t bytes) : device_(device) {
    if (device_) {
      if (bytes > 0 && qel_malloc(&data_, 1, bytes) == 0) data_ = nullptr;
    } else {
      host_.reset(new (std::nothrow) char[bytes > 0 ? bytes : 1]);
      data_ = host_.get();
    }
  }
  ~Staging() {
    if (device_) qel_free(data_);
  }
  char* data() const { return static_cast<char*>(data_); }
  bool ok() const { return data_ != nullptr; }

 private:
  bool device_;
  void* data_ = nullptr;
  std::unique_ptr<char[]> host_;
};

// Copies pieces (host or device memory, through the library's stream for
// device memory) from srcs to back-to-back at dst, or from src back to back
// out to dsts.
int pack(bool device, char* dst, const std::vector<const char*>& srcs, const std::vector<size_t>& sizes) {
  if (!device) {
    for (size_t i = 0; i < srcs.size(); ++i) {
      if (sizes[i] > 0) std::memcpy(dst, srcs[i], sizes[i]);
      dst += sizes[i];
    }
    return QEL_SUCCESS;
  }
  std::vector<void*> s(srcs.size());
  for (size_t i = 0; i < srcs.size(); ++i) s[i] = const_cast<char*>(srcs[i]);
  return qel_memcpy_gather(dst, s.data(), sizes.data(), static_cast<int>(s.size()));
}

int unpack(bool device, const std::vector<char*>& dsts, const std::vector<size_t>& sizes, const char* src) {
  if (!device) {
    for (size_t i = 0; i < dsts.size(); ++i) {
      if (sizes[i] > 0) std::memcpy(dsts[i], src, sizes[i]);
      src += sizes[i];
    }
    return QEL_SUCCESS;
  }
  std::vector<void*> d(dsts.begin(), dsts.end());
  return qel_memcpy_scatter(d.data(), sizes.data(), static_cast<int>(d.size()), src);
}

}  // namespace
}  // namespace qel_tensorflow_context

namespace ctx = qel_tensorflow_context;

// Allgather: every process's tensors concatenated along the first
// dimension, in rank order; the first dimensions may differ.
template <bool ON_GPU, typename T>
class QEL_Tensorflow_AllgatherOpKernel : public ctx::CollectiveKernel {
 public:
  explicit QEL_Tensorflow_AllgatherOpKernel(OpKernelConstruction* c)
      : ctx::CollectiveKernel(c, {"Allgather", ctx::Kind::kAllgather, ON_GPU, DataTypeToEnum<T>::value}) {
    call_ = "qel_comm_allgatherv";
  }

 protected:
  absl::Status describe(OpKernelContext* c, ctx::Collective* inv) override {
    for (int k = 0; k < c->num_inputs(); ++k) {
      const TensorShape& shape = c->input(k).shape();
      if (shape.dims() < 1)
        return absl::InvalidArgumentError("Allgather: input " + std::to_string(k) +
                                          " is a scalar; gather tensors of at least one dimension");
      inv->signature.shapes.push_back(ctx::without_first(shape));
      inv->payload.push_back(shape.dim_size(0));
    }
    return absl::OkStatus();
  }

  int exchange(OpKernelContext* c, const ctx::Agreement& a) override {
    const int n = c->num_inputs();
    const int size = a.size;
    const int me = a.rank;
    std::vector<int64_t> row(n);
    std::vector<Tensor*> out(n, nullptr);
    bool all_out = true;
    for (int k = 0; k < n; ++k) {
      const TensorShape& shape = c->input(k).shape();
      row[k] = ctx::row_elements(ctx::without_first(shape)) * sizeof(T);
      int64_t rows = 0;
      for (int r = 0; r < size; ++r) rows += a.payloads[r][k];
      TensorShape out_shape = shape;
      out_shape.set_dim(0, rows);
      const absl::Status s = c->allocate_output(k, out_shape, &out[k]);
      report(c, s);
      all_out = all_out && s.ok();
    }
    std::vector<size_t> recv_bytes(size, 0);
    for (int r = 0; r < size; ++r)
      for (int k = 0; k < n; ++k) recv_bytes[r] += static_cast<size_t>(a.payloads[r][k] * row[k]);
    size_t total = 0;
    for (size_t b : recv_bytes) total += b;
    if (total == 0) return QEL_SUCCESS;
    void* stream = nullptr;
#if QEL_HAVE_CUDA
    if constexpr (ON_GPU) stream = ctx::op_cuda_stream(c);
#endif
    if (n == 1 && out[0] != nullptr) {
      // The output is the concatenation itself.
      const void* send = c->input(0).tensor_data().data();
      void* recv = const_cast<char*>(out[0]->tensor_data().data());
      return ctx::execute_allgather(comm(), ON_GPU, stream, send, recv_bytes[me], recv, recv_bytes.data());
    }
    // Several tensors: packed per rank, gathered once, unpacked.
    ctx::Staging send(ON_GPU, recv_bytes[me]), recv(ON_GPU, total);
    if (!send.ok() || !recv.ok()) return QEL_ERR_NO_MEMORY;
    if (ON_GPU) qel_after_stream(stream);
    std::vector<const char*> srcs(n);
    std::vector<size_t> sizes(n);
    for (int k = 0; k < n; ++k) {
      srcs[k] = c->input(k).tensor_data().data();
      sizes[k] = c->input(k).TotalBytes();
    }
    int r = ctx::pack(ON_GPU, send.data(), srcs, sizes);
    if (r == QEL_SUCCESS) r = ctx::execute_allgather(comm(), ON_GPU, nullptr, send.data(), recv_bytes[me], recv.data(), recv_bytes.data());
    // An output that could not be allocated fails the op; the process has
    // taken part all the same.
    if (r != QEL_SUCCESS || !all_out) return r;
    std::vector<char*> dsts;
    std::vector<size_t> pieces;
    std::vector<int64_t> at(n, 0);
    for (int src = 0; src < size; ++src) {
      for (int k = 0; k < n; ++k) {
        const size_t bytes = static_cast<size_t>(a.payloads[src][k] * row[k]);
        dsts.push_back(const_cast<char*>(out[k]->tensor_data().data()) + at[k]);
        pieces.push_back(bytes);
        at[k] += bytes;
      }
    }
    r = ctx::unpack(ON_GPU, dsts, pieces, recv.data());
    if (ON_GPU && r == QEL_SUCCESS) r = qel_memsync();
    if (ON_GPU) qel_stream_after_library(stream);
    return r;
  }
};

// Alltoall: rank r's rows splits[i] (in order) go to rank i, which receives
// every rank's rows for it in rank order; also the rows received from each.
template <bool ON_GPU, typename T>
class QEL_Tensorflow_AlltoallOpKernel : public ctx::CollectiveKernel {
 public:
  explicit QEL_Tensorflow_AlltoallOpKernel(OpKernelConstruction* c)
      : ctx::CollectiveKernel(c, {"Alltoall", ctx::Kind::kAlltoall, ON_GPU, DataTypeToEnum<T>::value}) {
    call_ = "qel_comm_alltoallv";
  }

 protected:
  absl::Status describe(OpKernelContext* c, ctx::Collective* inv) override {
    const Tensor& x = c->input(0);
    const Tensor& splits = c->input(1);
    if (x.dims() < 1) return absl::InvalidArgumentError("Alltoall: the tensor must have at least one dimension");
    inv->signature.shapes.push_back(ctx::without_first(x.shape()));
    const int size = set_size_;
    const int64_t rows = x.dim_size(0);
    auto s = splits.flat<int64_t>();
    if (s.size() == 0) {
      if (rows % size != 0)
        return absl::InvalidArgumentError("Alltoall: " + std::to_string(rows) + " rows cannot be split evenly among " +
                                          std::to_string(size) + " processes; pass splits");
      inv->payload.assign(size, rows / size);
      return absl::OkStatus();
    }
    if (s.size() != size)
      return absl::InvalidArgumentError("Alltoall: splits has " + std::to_string(s.size()) + " entries, there are " +
                                        std::to_string(size) + " processes");
    int64_t total = 0;
    for (int i = 0; i < size; ++i) {
      if (s(i) < 0) return absl::InvalidArgumentError("Alltoall: splits must not be negative");
      total += s(i);
      inv->payload.push_back(s(i));
    }
    if (total != rows)
      return absl::InvalidArgumentError("Alltoall: splits add up to " + std::to_string(total) + ", the tensor has " +
                                        std::to_string(rows) + " rows");
    return absl::OkStatus();
  }

  int exchange(OpKernelContext* c, const ctx::Agreement& a) override {
    const int size = a.size;
    const int me = a.rank;
    const Tensor& x = c->input(0);
    const int64_t row = ctx::row_elements(ctx::without_first(x.shape())) * sizeof(T);
    std::vector<size_t> send_bytes(size), recv_bytes(size);
    int64_t rows = 0;
    Tensor* received = nullptr;
    absl::Status s = c->allocate_output(1, TensorShape({size}), &received);
    for (int i = 0; i < size; ++i) {
      send_bytes[i] = static_cast<size_t>(a.payloads[me][i] * row);
      recv_bytes[i] = static_cast<size_t>(a.payloads[i][me] * row);
      rows += a.payloads[i][me];
      if (s.ok()) received->flat<int64_t>()(i) = a.payloads[i][me];
    }
    report(c, s);
    TensorShape out_shape = x.shape();
    out_shape.set_dim(0, rows);
    Tensor* out = nullptr;
    s = c->allocate_output(0, out_shape, &out);
    std::unique_ptr<ctx::Staging> scratch;
    char* recv = nullptr;
    if (s.ok()) {
      recv = const_cast<char*>(out->tensor_data().data());
    } else {
      report(c, s);
      scratch = std::make_unique<ctx::Staging>(ON_GPU, static_cast<size_t>(rows * row));
      recv = scratch->data();
    }
    void* stream = nullptr;
#if QEL_HAVE_CUDA
    if constexpr (ON_GPU) stream = ctx::op_cuda_stream(c);
#endif
    return ctx::execute_alltoall(comm(), ON_GPU, stream, x.tensor_data().data(), send_bytes.data(), recv, recv_bytes.data());
  }
};

// Reducescatter: the element-wise reduction of every process's tensors, of
// which each process keeps its share of the first dimension (d / size rows,
// one more on the first d % size processes).
template <bool ON_GPU, typename T>
class QEL_Tensorflow_ReducescatterOpKernel : public ctx::CollectiveKernel {
 public:
  explicit QEL_Tensorflow_ReducescatterOpKernel(OpKernelConstruction* c)
      : ctx::CollectiveKernel(c, {"Reducescatter", ctx::Kind::kReducescatter, ON_GPU, DataTypeToEnum<T>::value}) {
    call_ = "qel_comm_reducescatter";
  }

 protected:
  absl::Status describe(OpKernelContext* c, ctx::Collective* inv) override {
    for (int k = 0; k < c->num_inputs(); ++k) {
      if (c->input(k).dims() < 1)
        return absl::InvalidArgumentError("Reducescatter: input " + std::to_string(k) +
                                          " is a scalar; its first dimension is what is split");
      inv->signature.shapes.push_back(ctx::dims_of(c->input(k).shape()));
    }
    return absl::OkStatus();
  }

  int exchange(OpKernelContext* c, const ctx::Agreement& a) override {
    const int size = a.size;
    const int me = a.rank;
    const int n = c->num_inputs();
    ctx::Signature sig;
    std::vector<int64_t> row(n);
    for (int k = 0; k < n; ++k) {
      sig.shapes.push_back(ctx::dims_of(c->input(k).shape()));
      row[k] = ctx::row_elements(ctx::without_first(c->input(k).shape())) * sizeof(T);
    }
    const std::vector<int64_t> counts = ctx::reducescatter_counts(sig, size);
    std::vector<Tensor*> out(n, nullptr);
    bool all_out = true;
    for (int k = 0; k < n; ++k) {
      TensorShape shape = c->input(k).shape();
      shape.set_dim(0, ctx::reducescatter_rows(shape.dim_size(0), size, me));
      const absl::Status s = c->allocate_output(k, shape, &out[k]);
      report(c, s);
      all_out = all_out && s.ok();
    }
    int64_t total = 0;
    for (int64_t e : counts) total += e;
    if (total == 0) return QEL_SUCCESS;
    void* stream = nullptr;
#if QEL_HAVE_CUDA
    if constexpr (ON_GPU) stream = ctx::op_cuda_stream(c);
#endif
    const size_t mine = static_cast<size_t>(counts[me]) * sizeof(T);
    if (n == 1 && all_out) {
      // One tensor: its rows are in rank order already.
      return ctx::execute_reducescatter(comm(), ON_GPU, stream, c->input(0).tensor_data().data(),
                                        const_cast<char*>(out[0]->tensor_data().data()), counts.data(), type_,
                                        signature_.op, a);
    }
    // Several tensors: every rank's share of each, packed in rank order.
    ctx::Staging send(ON_GPU, static_cast<size_t>(total) * sizeof(T)), recv(ON_GPU, mine);
    if (!send.ok() || !recv.ok()) return QEL_ERR_NO_MEMORY;
    if (ON_GPU) qel_after_stream(stream);
    std::vector<const char*> srcs;
    std::vector<size_t> sizes;
    std::vector<int64_t> at(n, 0);
    for (int dst = 0; dst < size; ++dst) {
      for (int k = 0; k < n; ++k) {
        const int64_t bytes = ctx::reducescatter_rows(c->input(k).dim_size(0), size, dst) * row[k];
        srcs.push_back(c->input(k).tensor_data().data() + at[k]);
        sizes.push_back(static_cast<size_t>(bytes));
        at[k] += bytes;
      }
    }
    int r = ctx::pack(ON_GPU, send.data(), srcs, sizes);
    if (r == QEL_SUCCESS)
      r = ctx::execute_reducescatter(comm(), ON_GPU, nullptr, send.data(), recv.data(), counts.data(), type_, signature_.op, a);
    if (r == QEL_SUCCESS && all_out) {
      std::vector<char*> dsts;
      std::vector<size_t> pieces;
      for (int k = 0; k < n; ++k) {
        dsts.push_back(const_cast<char*>(out[k]->tensor_data().data()));
        pieces.push_back(static_cast<size_t>(out[k]->TotalBytes()));
      }
      r = ctx::unpack(ON_GPU, dsts, pieces, recv.data());
    }
    if (ON_GPU && r == QEL_SUCCESS) r = qel_memsync();
    if (ON_GPU) qel_stream_after_library(stream);
    return r;
  }
};

template <bool ON_GPU, typename T>
OpKernel* new_allgather_kernel(OpKernelConstruction* c) {
  return new QEL_Tensorflow_AllgatherOpKernel<ON_GPU, T>(c);
}
template <bool ON_GPU, typename T>
OpKernel* new_alltoall_kernel(OpKernelConstruction* c) {
  return new QEL_Tensorflow_AlltoallOpKernel<ON_GPU, T>(c);
}
template <bool ON_GPU, typename T>
OpKernel* new_reducescatter_kernel(OpKernelConstruction* c) {
  return new QEL_Tensorflow_ReducescatterOpKernel<ON_GPU, T>(c);
}

#define QEL_INSTANTIATE(device, on_gpu, T)                                        \
  template OpKernel* new_allgather_kernel<on_gpu, T>(OpKernelConstruction*);     \
  template OpKernel* new_alltoall_kernel<on_gpu, T>(OpKernelConstruction*);      \
  template OpKernel* new_reducescatter_kernel<on_gpu, T>(OpKernelConstruction*)
#if QEL_HAVE_CUDA
QEL_ALLREDUCE_N_GPU_TYPES(QEL_INSTANTIATE, unused, true)
#endif
QEL_ALLREDUCE_N_CPU_TYPES(QEL_INSTANTIATE, unused, false)
#undef QEL_INSTANTIATE

}  // namespace tensorflow
