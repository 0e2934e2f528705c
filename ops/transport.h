// What the controller needs from a communicator: a bitwise-and round, a
// gather to process 0 and a broadcast from it, and point-to-point messages
// apart from both for the stall probes.  mpi_transport.cc has the MPI one;
// tests drive the controller over an in-process one.
#ifndef QEL_OPS_TRANSPORT_H_
#define QEL_OPS_TRANSPORT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tensorflow {
namespace qel_tensorflow_context {

class Transport {
 public:
  virtual ~Transport() = default;
  virtual int rank() const = 0;
  virtual int size() const = 0;

  // Starts a bitwise and of `words` words of every process into recv (both
  // stay valid until test_and() says it is done).  One at a time.
  virtual void start_and(const uint64_t* send, uint64_t* recv, size_t words) = 0;
  virtual bool test_and() = 0;

  // Every process in the same step.  Process 0 gets every process's bytes
  // (by rank) in *all.  False, with *error, when it cannot be done.
  virtual bool gather(const std::string& mine, std::vector<std::string>* all, std::string* error) = 0;
  // Process 0's *bytes to every process.
  virtual bool broadcast(std::string* bytes, std::string* error) = 0;

  // Stall probes: a message to one process, and the next one that has
  // arrived here (false: none).  Never blocks.
  virtual void post(int dest, int tag, std::string bytes) = 0;
  virtual bool poll(int* source, int* tag, std::string* bytes) = 0;
};

// Over a duplicate of an MPI communicator (comm points to an MPI_Comm;
// null: MPI_COMM_WORLD); collective over it.  Null when MPI is not up or
// the communicator has one process.
std::unique_ptr<Transport> mpi_transport(const void* comm);
// Over the processes `ranks` of an MPI communicator (null: MPI_COMM_WORLD);
// collective over those processes only.  Null when this process is not
// among them, or they are fewer than two.
std::unique_ptr<Transport> mpi_transport(const void* comm, const std::vector<int>& ranks);

}  // namespace qel_tensorflow_context
}  // namespace tensorflow

#endif  // QEL_OPS_TRANSPORT_H_
