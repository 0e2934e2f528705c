// The controller's transport over MPI: rounds and the slow path on one
// duplicate of the communicator, stall probes on another.
#include <mpi.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <utility>

#include "controller.h"
#include "qel_wait.h"
#include "transport.h"

namespace tensorflow {
namespace qel_tensorflow_context {

namespace {

// The other processes are in the same step: these waits are short.
void wait_request(MPI_Request* r) {
  // Polls with MPI_Test and pauses through qel::Backoff between tests. It returns only once the
  // request has completed.
  qel::Backoff backoff;
  for (int done = 0;;) {
    MPI_Test(r, &done, MPI_STATUS_IGNORE);
    if (done) return;
    backoff.pause();
  }
}

// round_ holds the single outstanding AND round, started by start_and and tested by test_and.
// gather and broadcast run to completion on comm_. post and poll use probes_, a separate
// duplicate, so their any-tag probes never match the traffic on comm_.
class MpiTransport : public Transport {
 public:
  // Takes comm (freed with the transport).
  explicit MpiTransport(MPI_Comm comm) : comm_(comm) {
    // Rank and size are read once and served by rank() and size() for the transport's life.
    MPI_Comm_rank(comm_, &rank_);
    MPI_Comm_size(comm_, &size_);
    MPI_Comm_dup(comm_, &probes_);
  }
  // No MPI call is allowed after MPI_Finalize, so a finalised MPI leaves the handles as they are.
  // Otherwise each pending send is released with MPI_Request_free, and then both communicators are
  // freed.
  ~MpiTransport() override {
    int finalized = 0;
    MPI_Finalized(&finalized);
    if (finalized) return;
    for (auto& s : sends_) MPI_Request_free(&s.first);
    MPI_Comm_free(&probes_);
    MPI_Comm_free(&comm_);
  }
  int rank() const override { return rank_; }
  int size() const override { return size_; }

  // Starts a non-blocking bitwise AND of words 64-bit words across the processes. A bit ends up
  // set in recv only if every process set it. send and recv must stay alive until test_and reports
  // done, and round_ holds one request, so only one round can be outstanding.
  void start_and(const uint64_t* send, uint64_t* recv, size_t words) override {
    MPI_Iallreduce(send, recv, static_cast<int>(words), MPI_UINT64_T, MPI_BAND, comm_, &round_);
  }
  // Once the round completes, MPI_Test resets round_ to MPI_REQUEST_NULL, and testing a null
  // request reports done. Later calls therefore keep returning true.
  bool test_and() override {
    int done = 0;
    MPI_Test(&round_, &done, MPI_STATUS_IGNORE);
    return done != 0;
  }

  // Gathers to rank 0 in two steps: first each process's length, then the bytes through Igatherv
  // at offsets computed on rank 0. On other ranks, all is left untouched. For example, lengths 3,
  // 0, 5 give counts 3, 0, 5, displs 0, 3, 3 and a total of 8.
  bool gather(const std::string& mine, std::vector<std::string>* all, std::string* error) override {
    int64_t length = static_cast<int64_t>(mine.size());
    // Only the root's receive buffer is read by MPI, so the other ranks allocate none.
    std::vector<int64_t> sizes(rank_ == 0 ? size_ : 0);
    MPI_Request r;
    MPI_Igather(&length, 1, MPI_INT64_T, sizes.data(), 1, MPI_INT64_T, 0, comm_, &r);
    wait_request(&r);
    std::vector<int> counts, displs;
    std::string bytes;
    if (rank_ == 0) {
      counts.resize(size_);
      displs.resize(size_);
      int64_t total = 0;
      for (int i = 0; i < size_; ++i) {
        // MPI counts and displacements are int, so the running total is checked against INT_MAX
        // before it is narrowed.
        if (total + sizes[i] > std::numeric_limits<int>::max()) {
          *error = "controller: the processes' messages to rank 0 exceed 2 GiB in one round";
          return false;
        }
        counts[i] = static_cast<int>(sizes[i]);
        displs[i] = static_cast<int>(total);
        total += sizes[i];
      }
      bytes.resize(static_cast<size_t>(total));
    }
    MPI_Igatherv(mine.data(), static_cast<int>(length), MPI_BYTE, bytes.data(), counts.data(), displs.data(),
                 MPI_BYTE, 0, comm_, &r);
    wait_request(&r);
    if (rank_ == 0) {
      all->resize(size_);
      // Slices the concatenated bytes back into one message per rank, indexed by rank.
      for (int i = 0; i < size_; ++i) (*all)[i] = bytes.substr(displs[i], counts[i]);
    }
    return true;
  }

  // The length goes first so each receiver can size its buffer; a length of zero skips the second
  // broadcast.
  bool broadcast(std::string* bytes, std::string* error) override {
    int64_t length = static_cast<int64_t>(bytes->size());
    MPI_Request r;
    MPI_Ibcast(&length, 1, MPI_INT64_T, 0, comm_, &r);
    wait_request(&r);
    // Every process tests the same broadcast length, so all of them return false together.
    if (length > std::numeric_limits<int>::max()) {
      *error = "controller: rank 0's answer exceeds 2 GiB";
      return false;
    }
    bytes->resize(static_cast<size_t>(length));
    if (length > 0) {
      MPI_Ibcast(bytes->data(), static_cast<int>(length), MPI_BYTE, 0, comm_, &r);
      wait_request(&r);
    }
    return true;
  }

  // Completed sends are reaped first. The message is moved into the deque, Isend reads from that
  // entry's buffer, and the entry stays until reap sees the send done.
  void post(int dest, int tag, std::string bytes) override {
    reap();
    sends_.emplace_back(MPI_REQUEST_NULL, std::move(bytes));
    auto& s = sends_.back();
    MPI_Isend(s.second.data(), static_cast<int>(s.second.size()), MPI_BYTE, dest, tag, probes_, &s.first);
  }
  // Receives exactly the probed message, by its source and tag, into a buffer of the probed size.
  // Returns false when nothing is waiting. An empty message is received with a null buffer and a
  // count of 0.
  bool poll(int* source, int* tag, std::string* bytes) override {
    reap();
    int flag = 0;
    MPI_Status st;
    MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, probes_, &flag, &st);
    if (!flag) return false;
    int count = 0;
    MPI_Get_count(&st, MPI_BYTE, &count);
    bytes->assign(static_cast<size_t>(count), '\0');
    MPI_Recv(bytes->empty() ? nullptr : &(*bytes)[0], count, MPI_BYTE, st.MPI_SOURCE, st.MPI_TAG, probes_,
             MPI_STATUS_IGNORE);
    *source = st.MPI_SOURCE;
    *tag = st.MPI_TAG;
    return true;
  }

 private:
  // Drops the entries whose sends have completed; MPI_Test also releases each completed request.
  void reap() {
    sends_.erase(std::remove_if(sends_.begin(), sends_.end(),
                                [](std::pair<MPI_Request, std::string>& s) {
                                  int done = 0;
                                  MPI_Test(&s.first, &done, MPI_STATUS_IGNORE);
                                  return done != 0;
                                }),
                 sends_.end());
  }

  MPI_Comm comm_;
  MPI_Comm probes_ = MPI_COMM_NULL;
  int rank_ = 0;
  int size_ = 1;
  MPI_Request round_ = MPI_REQUEST_NULL;
  // Probe messages on their way (a deque: the buffers must not move).
  std::deque<std::pair<MPI_Request, std::string>> sends_;
};

// A non-null comm points at an MPI_Comm; null means MPI_COMM_WORLD.
MPI_Comm base_of(const void* comm) { return comm != nullptr ? *static_cast<const MPI_Comm*>(comm) : MPI_COMM_WORLD; }

// MPI may be called only between its initialisation and its finalisation.
bool mpi_up() {
  int initialized = 0, finalized = 0;
  MPI_Initialized(&initialized);
  MPI_Finalized(&finalized);
  return initialized && !finalized;
}

}  // namespace

// Returns null when MPI is not usable or the job has a single process. Otherwise the transport
// gets, and owns, a duplicate of the base communicator.
std::unique_ptr<Transport> mpi_transport(const void* comm) {
  if (!mpi_up()) return nullptr;
  int size = 1;
  MPI_Comm_size(base_of(comm), &size);
  if (size <= 1) return nullptr;
  MPI_Comm dup;
  MPI_Comm_dup(base_of(comm), &dup);
  return std::make_unique<MpiTransport>(dup);
}

// Returns null when fewer than two ranks are given or this process is not among them.
// MPI_Comm_create_group is collective only over the group, so only members call it, with tag 0.
// Ranks in the new communicator follow the order of ranks; for example, ranks {2, 5} make base
// rank 5 rank 1.
std::unique_ptr<Transport> mpi_transport(const void* comm, const std::vector<int>& ranks) {
  if (!mpi_up() || ranks.size() < 2) return nullptr;
  const MPI_Comm base = base_of(comm);
  int me = 0;
  MPI_Comm_rank(base, &me);
  if (std::find(ranks.begin(), ranks.end(), me) == ranks.end()) return nullptr;
  MPI_Group all, group;
  MPI_Comm_group(base, &all);
  MPI_Group_incl(all, static_cast<int>(ranks.size()), ranks.data(), &group);
  MPI_Comm sub = MPI_COMM_NULL;
  MPI_Comm_create_group(base, group, 0, &sub);
  MPI_Group_free(&group);
  MPI_Group_free(&all);
  if (sub == MPI_COMM_NULL) return nullptr;
  return std::make_unique<MpiTransport>(sub);
}

// Forwards to the overload that takes a transport. mpi_transport may hand that overload null,
// either because MPI is not up or because the job has one process.
void Controller::connect(ControllerHooks hooks, const void* comm) {
  if (connected()) return;  // the communicator is duplicated once
  connect(std::move(hooks), mpi_transport(comm));
}

}  // namespace qel_tensorflow_context
}  // namespace tensorflow
