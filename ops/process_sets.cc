/*
 * Runs a registry of process sets that is held in the context and guarded by reg.mu.
 * start_process_sets must come first: it duplicates the job's communicator and records every
 * rank's node, and add and remove report "not initialised" without it. add_process_set and
 * remove_process_set are collective over that communicator and compare their arguments across all
 * processes before acting, so every process fails alike. Each set holds a library communicator; on
 * member processes it also holds its own controller, run by a background thread over a
 * sub-communicator. Ops and the Python side read the registry through use_process_set and
 * process_set_info, while fail_process_sets and release_process_sets wind the sets down.
 */
#include "process_sets.h"

#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>

#include "collective_op.h"
#include "qel_context.h"
#include "transport.h"

namespace tensorflow {
namespace qel_tensorflow_context {

namespace {

ProcessSetRegistry& registry() { return *_QEL_Tensorflow_context._process_sets; }

// Formats as "[1, 2]"; an empty list gives "[]".
std::string list_text(const std::vector<int32_t>& v) {
  std::ostringstream os;
  os << "[";
  for (size_t i = 0; i < v.size(); ++i) os << (i ? ", " : "") << v[i];
  os << "]";
  return os.str();
}

// Every process's list, by job rank (the same on every process).
std::vector<std::vector<int32_t>> gather_lists(MPI_Comm comm, const std::vector<int32_t>& mine) {
  int size = 1;
  MPI_Comm_size(comm, &size);
  int n = static_cast<int>(mine.size());
  std::vector<int> counts(size), displs(size);
  // Collective over comm: the lengths are gathered first so that every process can lay out the
  // variable-size gather. displs are prefix sums; for example, counts 2, 0, 3 give displs 0, 2, 2
  // and a total of 5.
  MPI_Allgather(&n, 1, MPI_INT, counts.data(), 1, MPI_INT, comm);
  int total = 0;
  for (int r = 0; r < size; ++r) {
    displs[r] = total;
    total += counts[r];
  }
  // At least one element, so data() names a buffer even when every list is empty.
  std::vector<int32_t> all(static_cast<size_t>(std::max(total, 1)));
  MPI_Allgatherv(mine.data(), n, MPI_INT32_T, all.data(), counts.data(), displs.data(), MPI_INT32_T, comm);
  std::vector<std::vector<int32_t>> lists(size);
  for (int r = 0; r < size; ++r) lists[r].assign(all.begin() + displs[r], all.begin() + displs[r] + counts[r]);
  return lists;
}

// The first process whose list differs from process 0's, or the empty text.
std::string difference(const std::vector<std::vector<int32_t>>& lists, const char* what) {
  // Only the first process that differs is reported. The lists are identical on every process, so
  // every process builds the same text.
  for (size_t r = 1; r < lists.size(); ++r) {
    if (lists[r] != lists[0])
      return std::string(what) + " differs between processes: process 0 gives " + list_text(lists[0]) +
             ", process " + std::to_string(r) + " gives " + list_text(lists[r]) +
             "; every process registers the same sets in the same order";
  }
  return "";
}

// Starts from the job's hooks for the set's communicator, then restricts them to the set's ranks
// and label. peer_left is wrapped so that a departure reads "<label> of process set 3 (ranks
// 0,2)".
ControllerHooks set_hooks(const ProcessSet& set) {
  ControllerHooks hooks = controller_hooks(set.comm);
  hooks.ranks = set.ranks;
  hooks.scope = set.label;
  auto job_left = hooks.peer_left;
  const std::string scope = set.label;
  hooks.peer_left = [job_left, scope](int rank, const std::string& label) {
    return job_left(rank, label + " of " + scope);
  };
  return hooks;
}

// Stops the set's controller and its thread, waiting at most `seconds` for
// the thread (< 0: for as long as it takes).
void stop_set(ProcessSet& set, double seconds) {
  // The controller is stopped first so that run_background can return. thread_done is then polled
  // in 1 ms steps until the deadline. A finished thread, or any thread under an unlimited wait
  // (seconds < 0), is joined; otherwise it is detached. In both cases the thread pointer is reset.
  if (set.controller == nullptr) return;
  set.controller->stop();
  if (!set.thread) return;
  const double until = get_cur_time() + seconds;
  while (seconds >= 0 && !set.thread_done && get_cur_time() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (seconds < 0 || set.thread_done) {
    set.thread->join();
  } else {
    set.thread->detach();
  }
  set.thread.reset();
}

}  // namespace

void fail_process_sets(const std::string& text, Abort why) {
  // Not under the registry's lock: a registration may wait on it in MPI
  // for the process that fails.
  ProcessSetRegistry& reg = registry();
  std::vector<std::shared_ptr<ProcessSet>> sets;
  // try_lock means no set is failed when the registry is busy. The shared pointers copied here
  // keep each set alive after the lock is released.
  if (reg.mu.try_lock()) {
    for (auto& [id, set] : reg.sets) sets.push_back(set);
    reg.mu.unlock();
  }
  for (auto& set : sets)
    if (set->controller != nullptr) set->controller->fail_all(text, why);
}

// Commas without spaces, as used in set labels: {0, 2} gives "0,2".
std::string rank_list(const std::vector<int>& ranks) {
  std::ostringstream os;
  for (size_t i = 0; i < ranks.size(); ++i) os << (i ? "," : "") << ranks[i];
  return os.str();
}

// Collective, and it acts only once: a later call finds reg.comm already set. If qel_nodes fails,
// this process counts as node 0. The allgather leaves reg.nodes holding each job rank's node, from
// which sets derive their local ranks.
void start_process_sets(const void* comm) {
  ProcessSetRegistry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  if (reg.comm != MPI_COMM_NULL) return;
  MPI_Comm_dup(comm != nullptr ? *static_cast<const MPI_Comm*>(comm) : MPI_COMM_WORLD, &reg.comm);
  int node = 0, nodes = 1, same = 1;
  if (qel_nodes(&node, &nodes, &same) != QEL_SUCCESS) node = 0;
  int size = 1;
  MPI_Comm_size(reg.comm, &size);
  reg.nodes.assign(size, 0);
  MPI_Allgather(&node, 1, MPI_INT, reg.nodes.data(), 1, MPI_INT, reg.comm);
}

void release_process_sets() {
  ProcessSetRegistry& reg = registry();
  // Each thread gets at most one second to stop. The registry's communicator is freed only while
  // MPI is not finalised.
  std::lock_guard<std::mutex> lock(reg.mu);
  // A thread that does not stop at once (it waits in a collective after a
  // failure) is left where it is; the communicators go with the library's
  // finalisation.
  for (auto& [id, set] : reg.sets) stop_set(*set, 1.0);
  reg.sets.clear();
  if (reg.comm != MPI_COMM_NULL) {
    int finalized = 0;
    MPI_Finalized(&finalized);
    if (!finalized) MPI_Comm_free(&reg.comm);
    reg.comm = MPI_COMM_NULL;
  }
}

// Collective over the job. Returns 0 and sets *id on success, or 1 with the text in *error. The
// comparison works on gathered lists and the checks on the same list, so every process returns
// alike.
int add_process_set(const std::vector<int32_t>& ranks, int32_t* id, std::string* error) {
  ProcessSetRegistry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  if (reg.comm == MPI_COMM_NULL) {
    *error = "add_process_set: the library is not initialised";
    return 1;
  }
  // Compared on every process first, so that a difference fails everywhere
  // with the same line.
  *error = difference(gather_lists(reg.comm, ranks), "the process set registered");
  // The checks run in order: empty, out of the job's range (the smallest rank if negative,
  // otherwise the largest), then duplicates. For example, {3, 1, 3} in a job of 4 sorts to 1, 3, 3
  // and reports rank 3 as given twice.
  const int size = static_cast<int>(reg.nodes.size());
  std::vector<int> sorted(ranks.begin(), ranks.end());
  std::sort(sorted.begin(), sorted.end());
  if (error->empty()) {
    if (sorted.empty()) {
      *error = "a process set needs at least one rank";
    } else if (sorted.front() < 0 || sorted.back() >= size) {
      const int bad = sorted.front() < 0 ? sorted.front() : sorted.back();
      *error = "process set " + list_text(ranks) + ": rank " + std::to_string(bad) + " is not a rank of this job of " +
               std::to_string(size) + " processes";
    } else if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
      *error = "process set " + list_text(ranks) + ": rank " +
               std::to_string(*std::adjacent_find(sorted.begin(), sorted.end())) + " is given twice";
    }
  }
  if (!error->empty()) return 1;

  auto set = std::make_shared<ProcessSet>();
  set->id = reg.next_id++;
  // Ranks are kept sorted, so this process's index in sorted is its rank in the set. For example,
  // ranks {4, 1, 6} give process 4 set rank 1.
  set->ranks = sorted;
  set->size = static_cast<int>(sorted.size());
  set->label = "process set " + std::to_string(set->id) + " (ranks " + rank_list(sorted) + ")";
  const int me = _QEL_Tensorflow_context.rank;
  const auto at = std::find(sorted.begin(), sorted.end(), me);
  // local_size counts the members on this process's node, and local_rank counts the members below
  // it there. For example, with job ranks 0 and 1 on one node and 2 and 3 on another, set {1, 2,
  // 3} gives process 3 local_size 2, and local_rank goes from -1 to 0 at rank 2 and then to 1
  // below. A non-member keeps local_rank -1.
  for (int r : sorted)
    if (reg.nodes[r] == reg.nodes[me]) {
      if (r < me) ++set->local_rank;
      ++set->local_size;
    }
  if (at == sorted.end()) {
    set->local_rank = -1;
  } else {
    set->rank = static_cast<int>(at - sorted.begin());
    ++set->local_rank;  // counted from -1
  }
  // Called on every process of the job, members or not.
  const int r = qel_comm_create(sorted.data(), static_cast<int>(sorted.size()), &set->comm);
  if (r != QEL_SUCCESS) {
    *error = std::string(qel_result(r, "qel_comm_create", "add_process_set").message());
    return 1;
  }
  // Only members run a controller and thread. thread_done is set after run_background returns and
  // is read by stop_set. remove_process_set deletes the controller.
  if (set->rank >= 0) {
    set->controller = new Controller();  // outlives a thread left behind at exit
    set->controller->connect(set_hooks(*set), mpi_transport(&reg.comm, sorted));
    ProcessSet* s = set.get();
    set->thread = std::make_unique<std::thread>([s] {
      s->controller->run_background();
      s->thread_done = true;
    });
  }
  // The set is registered only after every step above has succeeded.
  reg.sets[set->id] = set;
  *id = set->id;
  return 0;
}

int remove_process_set(int32_t id, std::string* error) {
  ProcessSetRegistry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  if (reg.comm == MPI_COMM_NULL) {
    *error = "remove_process_set: the library is not initialised";
    return 1;
  }
  auto it = reg.sets.find(id);
  // Whether the set is busy here, compared on every process so that all
  // fail alike.
  const int32_t busy = it != reg.sets.end() && it->second->in_flight.load() > 0 ? 1 : 0;
  // Each process contributes the pair {id, busy}, so a differing id or busy flag fails every
  // process.
  const auto all = gather_lists(reg.comm, {id, busy});
  *error = difference(all, "the process set removed (id, collectives in flight)");
  if (!error->empty()) {
    std::vector<int> busy_on;
    for (size_t r = 0; r < all.size(); ++r)
      if (all[r].size() == 2 && all[r][1] != 0) busy_on.push_back(static_cast<int>(r));
    // When every process names the same id and some are busy, the general difference text is
    // replaced by one naming the busy processes.
    if (!busy_on.empty() && std::all_of(all.begin(), all.end(), [&](const auto& l) { return l[0] == id; }))
      *error = "process set " + std::to_string(id) + " cannot be removed: collectives of it are in flight on " +
               (busy_on.size() == 1 ? "process " : "processes ") + rank_list(busy_on);
    return 1;
  }
  if (id == 0) {
    *error = "process set 0 is the whole job and cannot be removed";
    return 1;
  }
  if (it == reg.sets.end()) {
    *error = "process set " + std::to_string(id) + " is unknown or removed";
    return 1;
  }
  if (busy) {
    *error = "process set " + std::to_string(id) + " cannot be removed: collectives of it are in flight on every process";
    return 1;
  }
  // The set is taken out of the map under the lock, its thread is joined with no time limit, and
  // only then are its controller and communicator released.
  std::shared_ptr<ProcessSet> set = it->second;
  reg.sets.erase(it);
  stop_set(*set, -1);
  delete set->controller;
  set->controller = nullptr;
  const int r = qel_comm_free(set->comm);
  set->comm = nullptr;
  if (r != QEL_SUCCESS) {
    *error = std::string(qel_result(r, "qel_comm_free", "remove_process_set").message());
    return 1;
  }
  return 0;
}

// Fails for an unknown set and for a set this process is not a member of; otherwise *use is built
// from the set's shared pointer.
absl::Status use_process_set(int32_t id, const std::string& what, std::shared_ptr<SetUse>* use) {
  ProcessSetRegistry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  auto it = reg.sets.find(id);
  if (it == reg.sets.end())
    return absl::InvalidArgumentError(what + ": process set " + std::to_string(id) + " is unknown or removed");
  if (it->second->rank < 0)
    return absl::InvalidArgumentError(what + ": this process (rank " + std::to_string(_QEL_Tensorflow_context.rank) +
                                      ") is not in " + it->second->label);
  *use = std::make_shared<SetUse>(it->second);
  return absl::OkStatus();
}

bool process_set_info(int32_t id, int32_t place[4]) {
  const QEL_Tensorflow_Context& ctx = _QEL_Tensorflow_context;
  // Set 0 is the whole job, read from the context without the registry's lock. For any other id,
  // false means the set is unknown.
  if (id == 0) {
    place[0] = ctx.rank, place[1] = ctx.size, place[2] = ctx.local_rank, place[3] = ctx.local_size;
    return true;
  }
  ProcessSetRegistry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  auto it = reg.sets.find(id);
  if (it == reg.sets.end()) return false;
  const ProcessSet& s = *it->second;
  place[0] = s.rank, place[1] = s.size, place[2] = s.local_rank, place[3] = s.local_size;
  return true;
}

}  // namespace qel_tensorflow_context
}  // namespace tensorflow

namespace {
// Copies at most error_len - 1 bytes and adds a NUL; for example, "abcdef" with error_len 4 gives
// "abc". Nothing is written for a null buffer or a length <= 0.
void copy_error(const std::string& text, char* error, int32_t error_len) {
  if (error == nullptr || error_len <= 0) return;
  const size_t n = std::min(text.size(), static_cast<size_t>(error_len - 1));
  std::memcpy(error, text.data(), n);
  error[n] = '\0';
}
}  // namespace

// For the Python package (ctypes), once the library is started; add and
// remove are collective over the job.
extern "C" {
__attribute__((visibility("default"))) int qel_tf_process_set_add(const int32_t* ranks, int32_t nranks, int32_t* id,
                                                                  char* error, int32_t error_len) {
  std::string text;
  // A negative nranks gives an empty list, which add_process_set refuses after the collective
  // comparison. The text is copied on success too, where it is empty.
  std::vector<int32_t> list(ranks, ranks + std::max(nranks, 0));
  const int r = tensorflow::qel_tensorflow_context::add_process_set(list, id, &text);
  copy_error(text, error, error_len);
  return r;
}
__attribute__((visibility("default"))) int qel_tf_process_set_remove(int32_t id, char* error, int32_t error_len) {
  std::string text;
  const int r = tensorflow::qel_tensorflow_context::remove_process_set(id, &text);
  copy_error(text, error, error_len);
  return r;
}
__attribute__((visibility("default"))) int qel_tf_process_set_info(int32_t id, int32_t* rank, int32_t* size,
                                                                   int32_t* local_rank, int32_t* local_size) {
  int32_t place[4];
  // Returns 1 for an unknown set, leaving the outputs untouched.
  if (!tensorflow::qel_tensorflow_context::process_set_info(id, place)) return 1;
  *rank = place[0], *size = place[1], *local_rank = place[2], *local_size = place[3];
  return 0;
}
}  // extern "C"
