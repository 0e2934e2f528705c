// The partner check of the synchronous ops: before moving data, every
// process learns every other process's dtype and shape.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qel_sync.h"

namespace tensorflow {
namespace qel_tensorflow_context {

namespace {

// Dimensions sent in full; a shape of more dimensions is compared through
// its element count and a hash of all its dimensions.
constexpr int kSentDims = 6;

// One process's description, the same bytes on every machine of a job.
struct Layout {
  int32_t dtype;
  int32_t dims;
  int64_t elements;
  uint64_t shape_hash;
  int64_t shape[kSentDims];
};

Layout describe(const Tensor& t) {
  Layout l;
  std::memset(&l, 0, sizeof l);
  l.dtype = static_cast<int32_t>(t.dtype());
  l.dims = t.dims();
  l.elements = t.NumElements();
  uint64_t hash = 1469598103934665603ull;  // FNV-1a over the dimensions
  for (int d = 0; d < t.dims(); ++d) {
    const int64_t size = t.dim_size(d);
    if (d < kSentDims) l.shape[d] = size;
    for (int b = 0; b < 8; ++b) {
      hash ^= static_cast<uint64_t>(size >> (8 * b)) & 0xff;
      hash *= 1099511628211ull;
    }
  }
  l.shape_hash = hash;
  return l;
}

bool same(const Layout& a, const Layout& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// "float32 [10,3] (30 elements)"
std::string text(const Layout& l) {
  std::string s = DataTypeString(static_cast<DataType>(l.dtype)) + " [";
  for (int d = 0; d < l.dims && d < kSentDims; ++d) s += (d ? "," : "") + std::to_string(l.shape[d]);
  if (l.dims > kSentDims) s += ",... (" + std::to_string(l.dims) + " dimensions)";
  return s + "] (" + std::to_string(l.elements) + " elements)";
}

}  // namespace

std::mutex& sync_op_mutex(QEL_Channel channel) {
  static std::mutex mutexes[3];
  return mutexes[channel == QEL_CHANNEL_BCAST ? 2 : channel == QEL_CHANNEL_SYNC ? 1 : 0];
}

absl::Status check_partners(const Tensor& input, const std::string& operation, QEL_Channel channel) {
  const int size = _QEL_Tensorflow_context.size;
  if (size <= 1) return absl::OkStatus();
  const Layout mine = describe(input);
  std::vector<Layout> all(static_cast<size_t>(size));
  absl::Status s = qel_result(qel_allgather(channel, &mine, all.data(), static_cast<int>(sizeof mine)),
                              "qel_allgather", operation);
  if (!s.ok()) return s;
  std::string differing;
  int first = -1;
  for (int r = 1; r < size; ++r) {
    if (same(all[r], all[0])) continue;
    if (first < 0) first = r;
    differing += (differing.empty() ? "" : ", ") + std::to_string(r);
  }
  if (first < 0) return absl::OkStatus();
  return absl::InvalidArgumentError(
      operation + ": the processes pass different tensors, and no data was moved: process 0 has " +
      text(all[0]) + ", process " + std::to_string(first) + " has " + text(all[first]) +
      " (processes that differ from process 0: " + differing +
      "); every process must pass the same dtype and shape");
}

}  // namespace qel_tensorflow_context
}  // namespace tensorflow
