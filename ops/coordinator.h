// Rank 0's part of the controller's slow path, without MPI: the messages of
// one round from every process (names in full, releases, joins), matched
// by name and answered once for all (wire.h): run a name that every process
// not joined has sent alike (with a cache bit while bits are free), fail it
// when the signatures differ (one text naming the processes and both
// signatures), forget a cached name that a process sends again in full or
// that every process has released, and the joins.
#ifndef QEL_OPS_COORDINATOR_H_
#define QEL_OPS_COORDINATOR_H_

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "controller.h"

namespace tensorflow {
namespace qel_tensorflow_context {

// "process 1", "processes 0,2".
std::string join_ranks(const std::vector<int>& ranks);

class Coordinator {
 public:
  // describe: a signature for error texts.
  Coordinator(int size, std::function<std::string(const Signature&)> describe);
  // Answers one round's messages (by rank).  False when the message of
  // process *bad cannot be read.
  bool answer(const std::vector<std::string>& messages, std::string* responses, int* bad);

 private:
  // The full messages of one name, by rank.
  struct Table {
    std::vector<char> have;
    std::vector<Signature> signatures;
    std::vector<std::vector<int64_t>> payloads;
    std::vector<std::string> op_names;
    std::vector<std::vector<std::string>> labels;
  };
  void resolve(const std::string& name, std::string* responses);
  void evict(const std::string& name, std::string* responses);

  int size_;
  std::function<std::string(const Signature&)> describe_;
  std::map<std::string, Table> table_;
  std::map<std::string, std::vector<char>> released_by_;
  std::map<std::string, int64_t> cached_;  // the bits as answered
  std::set<int64_t> free_bits_;
  int64_t next_bit_ = 0;
  std::set<int> joined_;
};

}  // namespace qel_tensorflow_context
}  // namespace tensorflow

#endif  // QEL_OPS_COORDINATOR_H_
