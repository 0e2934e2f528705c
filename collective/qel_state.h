// State and helpers shared by libqel's sources.  Not installed, not part of
// the interface.
#ifndef QEL_COLLECTIVE_QEL_STATE_H_
#define QEL_COLLECTIVE_QEL_STATE_H_

#include <mpi.h>

#include <cstddef>
#include <mutex>
#include <shared_mutex>

// The library is built with hidden visibility; the interface functions are
// the only symbols it exports.
#pragma GCC visibility push(default)
#include "qel.h"
#include "qel_internal.h"
#pragma GCC visibility pop

namespace qel {

// Each family of calls has its own communicator, so that calls of different
// families made by different threads cannot pair up wrongly across processes.
// Their device calls share one NCCL communicator, in an interleaving that the
// device worker agrees on with the other processes (device.cc).
enum Family { kAllreduce, kAsync, kBcast, kFamilyCount };

enum class Mode { kAuto, kMpi, kNccl };

struct Channel {
  MPI_Comm comm = MPI_COMM_NULL;
  std::mutex mutex;  // held by whoever is inside MPI (or NCCL) on comm
};

struct State {
  // Calls hold it shared for their whole length; qel_init and qel_finalize
  // hold it exclusively, so nothing is torn down under a running call.
  std::shared_mutex life;
  bool initialized = false;
  bool mpi_known = false;  // rank and size below come from MPI
  bool owns_mpi = false;   // qel_init called MPI_Init_thread
  int rank = 0;
  int size = 1;
  int local_rank = 0;
  int local_size = 1;
  Channel channels[kFamilyCount];
  MPI_Datatype half_type = MPI_DATATYPE_NULL;
  MPI_Op half_sum = MPI_OP_NULL;
};

State& state();

// Writes "<fn>: <message>" as one line on stderr and returns code.
int fail(int code, const char* fn, const char* format, ...) __attribute__((format(printf, 3, 4)));

// QEL_SUCCESS for MPI_SUCCESS; otherwise QEL_ERR_MPI after the line
// "<fn>: MPI error: <MPI_Error_string>".
int check_mpi(const char* fn, int mpi_rc);

// One call into the library: holds State::life shared, and tells whether the
// library is initialised (if not, the not-initialised line has been written).
class Call {
 public:
  explicit Call(const char* fn);
  bool ok() const { return ok_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  bool ok_;
};

// Launcher environment (launcher.cc): rank and size, -1 where not given.
struct LauncherView {
  int rank = -1;
  int size = -1;
};
LauncherView launcher_view();

// Completes every asynchronous all-reduce that was started and never waited
// for (collective.cc); used by qel_finalize.  mpi_alive: MPI is not yet
// finalised, so MPI requests can still be completed.
int complete_leftover_reductions(const char* fn, bool mpi_alive);

}  // namespace qel

#endif  // QEL_COLLECTIVE_QEL_STATE_H_
