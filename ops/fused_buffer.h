// The fused buffer of an AllReduceN kernel (and of an async slot): the
// layout of a group of tensors packed back to back, the buffer that holds
// them, and the copies in and out of it through the collective library, for
// host and device memory alike.
#ifndef QEL_OPS_FUSED_BUFFER_H_
#define QEL_OPS_FUSED_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tensorflow {
namespace qel_tensorflow_context {

class FusedBuffer {
 public:
  // element_size: bytes per element.  on_device: the buffer comes from
  // qel_malloc in device memory, with a granularity of 64 elements, and the
  // copies are complete only after qel_memsync.
  FusedBuffer(size_t element_size, bool on_device)
      : element_size_(element_size), on_device_(on_device) {}
  ~FusedBuffer() { release(); }
  FusedBuffer(const FusedBuffer&) = delete;
  FusedBuffer& operator=(const FusedBuffer&) = delete;

  // Lays the pieces (sizes in bytes) out back to back.  Returns true when
  // the layout differs from the previous one (always the first time).  The
  // buffer grows when the pieces no longer fit and never shrinks.  Returns
  // false in *allocated when the buffer cannot be allocated (it is then
  // empty).
  bool plan(const std::vector<size_t>& sizes, bool* allocated);

  const std::vector<size_t>& sizes() const { return sizes_; }
  // Bytes of the current pieces at the head of the buffer.
  size_t bytes() const { return bytes_; }
  // Elements to reduce: those of the current pieces (never the rest of a
  // buffer that grew for earlier pieces: processes pair by name, so the
  // count must not depend on a kernel's history).
  int64_t elements() const { return static_cast<int64_t>(bytes_ / element_size_); }
  void* data() const { return data_; }

  // Copies the pieces in (gather) and out (scatter); null pointers are
  // allowed for pieces of 0 bytes.  Return the collective library's status.
  int gather(void* const* pieces) const;
  int scatter(void* const* pieces) const;

  void release();

 private:
  size_t element_size_;
  bool on_device_;
  std::vector<size_t> sizes_;
  bool planned_ = false;
  size_t bytes_ = 0;
  size_t capacity_ = 0;
  void* data_ = nullptr;
};

}  // namespace qel_tensorflow_context
}  // namespace tensorflow

#endif  // QEL_OPS_FUSED_BUFFER_H_
