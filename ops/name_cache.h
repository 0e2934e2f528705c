// The names every process has agreed on, each with a bit of the round's
// vector: the same on every process, changed only by rank 0's answers
// (which the driver applies), so that a round costs one all-reduce of a few
// words.  Owned by the controller's driver.
#ifndef QEL_OPS_NAME_CACHE_H_
#define QEL_OPS_NAME_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "controller.h"

namespace tensorflow {
namespace qel_tensorflow_context {

class NameCache {
 public:
  struct Entry {
    std::string name;
    Signature signature;
    std::vector<std::vector<int64_t>> payloads;  // by rank
  };

  // Words of a round's vector that carry bits.
  size_t words() const { return (bits_.size() + 63) / 64; }
  size_t size() const { return by_name_.size(); }
  bool contains(const std::string& name) const { return by_name_.count(name) != 0; }

  void put(int64_t bit, const std::string& name, const Signature& sig, std::vector<std::vector<int64_t>> payloads);
  void drop(const std::string& name);
  // The bit of the name if `c` (this process's next invocation of it)
  // matches what was agreed, else -1.
  int64_t bit_for(const Collective& c, int rank, int size) const;
  // Sets the bit of every cached name in words (a joined process is ready
  // for all of them).
  void set_all(uint64_t* words) const;
  // The entries whose bits are set in words, in bit order.
  std::vector<const Entry*> ready(const uint64_t* words, size_t n) const;

 private:
  std::vector<std::unique_ptr<Entry>> bits_;  // by bit; null: free
  std::unordered_map<std::string, int64_t> by_name_;
};

}  // namespace qel_tensorflow_context
}  // namespace tensorflow

#endif  // QEL_OPS_NAME_CACHE_H_
