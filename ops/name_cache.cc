/*
 * Keeps two views of the agreed names. bits_ is indexed by bit and owns each Entry; by_name_ maps
 * a name to its bit. put and drop change both views together. bit_for checks this process's next
 * invocation against the agreed entry. set_all and ready convert between entries and the words of
 * a round's vector.
 */
#include "name_cache.h"

#include <utility>

namespace tensorflow {
namespace qel_tensorflow_context {

// Dropping the name first frees any earlier bit it held, so a name never owns two bits. bits_
// grows just far enough to hold bit, and any gaps stay null (free).
void NameCache::put(int64_t bit, const std::string& name, const Signature& sig,
                    std::vector<std::vector<int64_t>> payloads) {
  drop(name);
  if (bits_.size() <= static_cast<size_t>(bit)) bits_.resize(static_cast<size_t>(bit) + 1);
  auto e = std::make_unique<Entry>();
  e->name = name;
  e->signature = sig;
  e->payloads = std::move(payloads);
  bits_[bit] = std::move(e);
  by_name_[name] = bit;
}

void NameCache::drop(const std::string& name) {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return;
  bits_[static_cast<size_t>(it->second)].reset();
  by_name_.erase(it);
}

// Returns -1 in three cases: the name is unknown, the signature differs, or, for kinds that carry
// a payload, the per-rank list has a length other than size or this rank's payload differs from
// c.payload.
int64_t NameCache::bit_for(const Collective& c, int rank, int size) const {
  auto it = by_name_.find(c.name);
  if (it == by_name_.end()) return -1;
  const Entry& e = *bits_[static_cast<size_t>(it->second)];
  if (e.signature != c.signature) return -1;
  if (carries_payload(e.signature.kind) &&
      (e.payloads.size() != static_cast<size_t>(size) || e.payloads[rank] != c.payload))
    return -1;
  return it->second;
}

// The bits are ORed in, so the caller's words need at least words() entries. For example, bit 70
// sets bit 6 of words[1].
void NameCache::set_all(uint64_t* words) const {
  for (size_t b = 0; b < bits_.size(); ++b)
    if (bits_[b]) words[b / 64] |= uint64_t{1} << (b % 64);
}

std::vector<const NameCache::Entry*> NameCache::ready(const uint64_t* words, size_t n) const {
  std::vector<const Entry*> out;
  for (size_t w = 0; w < n; ++w) {
    // bits &= bits - 1 clears the lowest set bit and ctz gives its index, so bits are visited from
    // low to high. For example, words[1] = 0b101 yields bits 64 and 66. A bit beyond bits_ or on a
    // freed slot is skipped.
    for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
      const size_t b = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
      if (b < bits_.size() && bits_[b]) out.push_back(bits_[b].get());
    }
  }
  return out;
}

}  // namespace qel_tensorflow_context
}  // namespace tensorflow
