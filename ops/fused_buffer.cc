/*
 * Plans a layout of byte pieces, grows one buffer from qel_malloc to fit them, and copies the
 * pieces in and out through the library. plan must run before gather or scatter, which use its
 * sizes_ and data_.
 */
#include "fused_buffer.h"

#include "qel.h"

namespace tensorflow {
namespace qel_tensorflow_context {

bool FusedBuffer::plan(const std::vector<size_t>& sizes, bool* allocated) {
  *allocated = true;
  // The same sizes as last time keep the buffer and layout; *allocated stays true.
  if (planned_ && sizes == sizes_) return false;
  planned_ = true;
  sizes_ = sizes;
  bytes_ = 0;
  for (size_t s : sizes_) bytes_ += s;
  // Example: pieces {12, 20} give 32 bytes, which reallocates only if capacity_ is below 32.
  if (bytes_ > capacity_) {
    // The old buffer has served its last scatter.
    release();
    void* ptr = nullptr;
    const size_t got = qel_malloc(&ptr, on_device_ ? 64 * element_size_ : element_size_, bytes_);
    if (got == 0 || ptr == nullptr) {
      *allocated = false;
      return true;
    }
    data_ = ptr;
    capacity_ = on_device_ ? got : bytes_;
  }
  return true;
}

int FusedBuffer::gather(void* const* pieces) const {
  // Nothing is copied for an empty layout, so a null data_ is never passed on.
  if (bytes_ == 0) return QEL_SUCCESS;
  return qel_memcpy_gather(data_, pieces, sizes_.data(), static_cast<int>(sizes_.size()));
}

int FusedBuffer::scatter(void* const* pieces) const {
  if (bytes_ == 0) return QEL_SUCCESS;
  return qel_memcpy_scatter(pieces, sizes_.data(), static_cast<int>(sizes_.size()), data_);
}

void FusedBuffer::release() {
  qel_free(data_);
  data_ = nullptr;
  capacity_ = 0;
}

}  // namespace qel_tensorflow_context
}  // namespace tensorflow
