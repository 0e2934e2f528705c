/*
 * Rank 0's matching of the processes' messages for one round. answer() reads each rank's byte
 * stream in rank order: full descriptions fill a per-name table, releases count toward evicting a
 * name, and joins are noted. resolve() then decides each touched name once every process that has
 * not joined has described it. It writes either a ready answer (cache bit, signature, every rank's
 * payload) or one error text that groups the ranks by signature. joined_, cached_ and the bit
 * pools persist across calls.
 */
#include "coordinator.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "wire.h"

namespace tensorflow {
namespace qel_tensorflow_context {

// For example, {2} gives "process 2" and {0,2} gives "processes 0,2".
std::string join_ranks(const std::vector<int>& ranks) {
  std::ostringstream os;
  os << (ranks.size() == 1 ? "process " : "processes ");
  for (size_t i = 0; i < ranks.size(); ++i) os << (i ? "," : "") << ranks[i];
  return os.str();
}

Coordinator::Coordinator(int size, std::function<std::string(const Signature&)> describe)
    : size_(size), describe_(std::move(describe)) {}

// Only a cached name yields an evict response. Its bit goes back to free_bits_, so the next name
// resolved reuses it before any fresh bit.
void Coordinator::evict(const std::string& name, std::string* responses) {
  auto it = cached_.find(name);
  if (it == cached_.end()) return;
  wire::Writer out;
  out.i64(wire::kEvict);
  out.str(name);
  responses->append(out.bytes());
  free_bits_.insert(it->second);
  cached_.erase(it);
}

// messages holds one entry per rank. On the first rank whose stream fails to parse or has an
// unknown type, *bad is set and false returned; responses may already hold evictions written for
// earlier messages.
bool Coordinator::answer(const std::vector<std::string>& messages, std::string* responses, int* bad) {
  responses->clear();
  std::vector<int> joined_now;
  std::set<std::string> touched;
  for (int r = 0; r < size_; ++r) {
    wire::Reader in(messages[r].data(), messages[r].size());
    while (!in.done() && in.ok()) {
      int64_t type = 0;
      if (!in.i64(&type)) break;
      if (type == wire::kFull) {
        std::string name, op_name;
        Signature sig;
        std::vector<int64_t> payload;
        in.str(&name), in.str(&op_name), in.sig(&sig), in.vec(&payload);
        int64_t nlabels = 0;
        in.i64(&nlabels);
        // The count read from the wire is clamped to [0, 2^20] before it sizes the vector.
        std::vector<std::string> labels(static_cast<size_t>(std::clamp<int64_t>(nlabels, 0, 1 << 20)));
        for (auto& label : labels) in.str(&label);
        if (!in.ok()) break;
        // A process brings a cached name with another signature or payload:
        // everyone sends it in full again.
        evict(name, responses);
        Table& t = table_[name];
        // The first full description of a name sizes every per-rank slot to size_.
        if (t.have.empty()) {
          t.have.assign(size_, 0);
          t.signatures.resize(size_);
          t.payloads.resize(size_);
          t.op_names.resize(size_);
          t.labels.resize(size_);
        }
        t.have[r] = 1;
        t.signatures[r] = std::move(sig);
        t.payloads[r] = std::move(payload);
        t.op_names[r] = std::move(op_name);
        t.labels[r] = std::move(labels);
        auto rel = released_by_.find(name);
        // A newer full description from this rank cancels its earlier release, so only releases
        // that follow every use can evict.
        if (rel != released_by_.end()) rel->second[r] = 0;
        touched.insert(name);
      } else if (type == wire::kRelease) {
        std::string name;
        if (!in.str(&name)) break;
        auto& by = released_by_[name];
        if (by.empty()) by.assign(size_, 0);
        by[r] = 1;
        // Eviction waits for all ranks: with size 3, releases from ranks 0 and 2 wait for rank 1.
        if (std::count(by.begin(), by.end(), 1) == size_) {
          released_by_.erase(name);
          evict(name, responses);
        }
      } else if (type == wire::kJoin) {
        joined_now.push_back(r);
      } else {
        break;
      }
    }
    if (!in.ok() || !in.done()) {
      *bad = r;
      return false;
    }
  }
  wire::Writer out;
  // Joins are applied only after every message has parsed, so a bad message leaves joined_
  // unchanged.
  for (int r : joined_now) {
    joined_.insert(r);
    out.i64(wire::kJoined);
    out.i64(r);
  }
  responses->append(out.bytes());
  // A join may complete names that wait for no one else now.
  if (!joined_now.empty())
    for (const auto& [name, t] : table_) touched.insert(name);
  for (const std::string& name : touched) resolve(name, responses);
  // kJoinDone carries the highest rank among those that joined in this call; joined_ is then
  // cleared so later joins start afresh.
  if (static_cast<int>(joined_.size()) == size_ && !joined_now.empty()) {
    wire::Writer done;
    done.i64(wire::kJoinDone);
    done.i64(*std::max_element(joined_now.begin(), joined_now.end()));
    responses->append(done.bytes());
    joined_.clear();
  }
  return true;
}

void Coordinator::resolve(const std::string& name, std::string* responses) {
  auto it = table_.find(name);
  if (it == table_.end()) return;
  Table& t = it->second;
  std::vector<int> ranks;
  for (int r = 0; r < size_; ++r) {
    // Joined ranks are not waited for; a missing rank leaves the entry for a later round.
    if (joined_.count(r)) continue;
    if (!t.have[r]) return;  // not everyone yet
    ranks.push_back(r);
  }
  // Every process has joined: the entry is dropped without any answer.
  if (ranks.empty()) {
    table_.erase(it);
    return;
  }
  // Processes grouped by signature (payloads differ legitimately for kinds
  // that carry them; everything else must be equal).
  std::vector<std::pair<const Signature*, std::vector<int>>> groups;
  for (int r : ranks) {
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const auto& group) { return *group.first == t.signatures[r]; });
    if (g == groups.end()) {
      groups.push_back({&t.signatures[r], {r}});
    } else {
      g->second.push_back(r);
    }
  }
  wire::Writer out;
  if (groups.size() == 1) {
    const Signature& sig = *groups[0].first;
    int64_t bit = -1;
    // kJoin names never get a bit. Once all kCacheBits are in use, bit stays -1 and the name is
    // described in full each time.
    if (sig.kind != Kind::kJoin) {
      if (!free_bits_.empty()) {
        bit = *free_bits_.begin();
        free_bits_.erase(free_bits_.begin());
      } else if (next_bit_ < kCacheBits) {
        bit = next_bit_++;
      }
    }
    if (bit >= 0) cached_[name] = bit;
    out.i64(wire::kReady);
    out.str(name);
    out.i64(bit);
    out.sig(sig);
    const bool payload = carries_payload(sig.kind);
    // The count is size_, then one vector per rank, joined ranks included.
    out.i64(payload ? size_ : 0);
    if (payload)
      for (int r = 0; r < size_; ++r) out.vec(t.payloads[r]);
  } else {
    std::ostringstream os;
    os << t.op_names[groups[0].second[0]] << " name=" << name
       << " differs between processes, and no data was moved:";
    for (size_t i = 0; i < groups.size(); ++i)
      os << (i ? ";" : "") << " " << join_ranks(groups[i].second) << " "
         << (groups[i].second.size() == 1 ? "has " : "have ") << describe_(*groups[i].first);
    // Name the first tensor that differs, where the caller said what it is.
    const Signature& a = *groups[0].first;
    // With more than one group, groups[1] exists; only the first shape difference between the
    // first two groups is named.
    const Signature& b = *groups[1].first;
    const auto& labels = t.labels[groups[0].second[0]];
    for (size_t i = 0; i < std::min(a.shapes.size(), b.shapes.size()); ++i) {
      if (a.shapes[i] == b.shapes[i]) continue;
      if (i < labels.size() && !labels[i].empty()) os << "; the first tensor that differs is " << labels[i];
      break;
    }
    os << "; every process must make the same named collectives with the same dtype, shapes and "
          "arguments";
    out.i64(wire::kError);
    out.str(name);
    out.str(os.str());
  }
  responses->append(out.bytes());
  // The entry is erased whether the name ran or failed, so the next invocation must be described
  // afresh unless it got a bit.
  table_.erase(it);
}

}  // namespace qel_tensorflow_context
}  // namespace tensorflow
