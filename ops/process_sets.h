// Process sets: collectives on part of the job.  A set is a list of job
// ranks registered by every process of the job in the same order; each set
// has its own communicator and its own controller, driven by a thread of its
// own, so that the collectives of different sets pair only within their set
// and progress independently.  Set 0 is the whole job.
// Ids are given in registration order from 1 and never reused.
#ifndef QEL_OPS_PROCESS_SETS_H_
#define QEL_OPS_PROCESS_SETS_H_

#include <mpi.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller.h"
#include "qel.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow {
namespace qel_tensorflow_context {

struct ProcessSet {
  int32_t id = 0;
  std::vector<int> ranks;  // job ranks, ascending
  // This process in the set and within its node; rank and local_rank -1
  // when it is not in the set.
  int rank = -1;
  int size = 0;
  int local_rank = -1;
  int local_size = 0;
  // The set's communicator and controller, on its processes only.  The
  // controller has a thread of its own: a thread that runs one set's
  // collective waits in it for that set's processes, so a thread shared
  // with another set could make the two wait for each other.
  qel_comm_t comm = nullptr;
  Controller* controller = nullptr;
  std::unique_ptr<std::thread> thread;
  std::atomic<bool> thread_done{false};
  // Collectives of the set started on this process and not yet completed.
  std::atomic<int> in_flight{0};
  // "process set 1 (ranks 0,2)", for reports.
  std::string label;
};

// The registry, in the process context: set 0 is not in it.
struct ProcessSetRegistry {
  std::mutex mu;  // the map; add and remove hold it throughout
  std::map<int32_t, std::shared_ptr<ProcessSet>> sets;
  int32_t next_id = 1;
  // A duplicate of the job's communicator (an MPI_Comm) for registrations,
  // and every process's node (qel_nodes), by job rank.
  MPI_Comm comm = MPI_COMM_NULL;
  std::vector<int> nodes;
};

// A collective's hold on its set, from its start to its completion: the set
// cannot be removed meanwhile.
class SetUse {
 public:
  explicit SetUse(std::shared_ptr<ProcessSet> set) : set_(std::move(set)) { set_->in_flight.fetch_add(1); }
  ~SetUse() { set_->in_flight.fetch_sub(1); }
  SetUse(const SetUse&) = delete;
  SetUse& operator=(const SetUse&) = delete;
  const ProcessSet& set() const { return *set_; }

 private:
  std::shared_ptr<ProcessSet> set_;
};

// The set `id` (not 0) for a collective of this process (what: "AllReduce
// name=x", for the error): InvalidArgument when the set is unknown, removed,
// or does not include this process.
absl::Status use_process_set(int32_t id, const std::string& what, std::shared_ptr<SetUse>* use);

// Collective over the job (every process, same order, same arguments); 0 on
// success, else nonzero with a one-line reason.
int add_process_set(const std::vector<int32_t>& ranks, int32_t* id, std::string* error);
int remove_process_set(int32_t id, std::string* error);
// This process's place in set id (0: the job); false for an unknown or
// removed set.
bool process_set_info(int32_t id, int32_t place[4]);

// At start: the job's communicator (comm points to an MPI_Comm, null for
// MPI_COMM_WORLD), duplicated for registrations.  At shutdown: every set is
// released (its controller has stopped with the job's).
void start_process_sets(const void* comm);
void release_process_sets();
// The job has failed: every set's collectives fail too (Controller::fail_all).
void fail_process_sets(const std::string& text, Abort why);

// "0,2,3".
std::string rank_list(const std::vector<int>& ranks);

}  // namespace qel_tensorflow_context
}  // namespace tensorflow

#endif  // QEL_OPS_PROCESS_SETS_H_
