// qel_init, qel_finalize and the node-local rank and size.
#include <cstdlib>
#include <cstring>

#include "qel_device.h"
#include "qel_state.h"

#pragma GCC visibility push(default)
#include "qel_stream.h"
#pragma GCC visibility pop

namespace qel {
namespace {

const char* const kInit = "qel_init";
const char* const kFinalize = "qel_finalize";

Mode parse_mode(const char* word) {
  if (word == nullptr || *word == '\0' || std::strcmp(word, "auto") == 0) return Mode::kAuto;
  if (std::strcmp(word, "mpi") == 0) return Mode::kMpi;
  if (std::strcmp(word, "nccl") == 0) return Mode::kNccl;
  fail(QEL_SUCCESS, kInit, "warning: unknown mode \"%s\" (accepted: auto, mpi, nccl); using auto", word);
  return Mode::kAuto;
}

bool mpi_finalized() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  return finalized != 0;
}

int start_mpi(State& s) {
  int initialized = 0;
  if (mpi_finalized()) return fail(QEL_ERR_MPI, kInit, "MPI error: MPI has been finalised and cannot be initialised again");
  MPI_Initialized(&initialized);
  int provided = MPI_THREAD_SINGLE;
  if (!initialized) {
    int rc = check_mpi(kInit, MPI_Init_thread(nullptr, nullptr, MPI_THREAD_MULTIPLE, &provided));
    if (rc != QEL_SUCCESS) return rc;
    s.owns_mpi = true;
  } else {
    MPI_Query_thread(&provided);
  }
  // Calls of different families run in MPI from different threads at once.
  if (provided < MPI_THREAD_MULTIPLE)
    return fail(QEL_ERR_MPI, kInit, "MPI error: MPI provides thread level %d, MPI_THREAD_MULTIPLE (%d) is needed",
                provided, MPI_THREAD_MULTIPLE);
  return QEL_SUCCESS;
}

// Our own communicators, duplicates of the job's (base), all returning
// errors as codes; base itself stays the user's.
int make_communicators(State& s, MPI_Comm base) {
  for (Channel& channel : s.channels) {
    int rc = check_mpi(kInit, MPI_Comm_dup(base, &channel.comm));
    if (rc == QEL_SUCCESS) rc = check_mpi(kInit, MPI_Comm_set_errhandler(channel.comm, MPI_ERRORS_RETURN));
    if (rc != QEL_SUCCESS) return rc;
    base = channel.comm;
  }
  return QEL_SUCCESS;
}

// Rank, size and the node's share of the job, from MPI.  launcher: the
// environment as it was before MPI_Init.  A launcher that started this
// process as one of several while MPI sees it alone (srun without the MPI
// plugin that Open MPI needs, say) gets a warning: the process would train
// alone.  Variables of an allocation (a lone process inside a Slurm job)
// are no launch and say nothing here.
int read_layout(State& s, const LauncherView& launcher) {
  MPI_Comm comm = s.channels[kAllreduce].comm;
  MPI_Comm node = MPI_COMM_NULL;
  int rc = check_mpi(kInit, MPI_Comm_rank(comm, &s.rank));
  if (rc == QEL_SUCCESS) rc = check_mpi(kInit, MPI_Comm_size(comm, &s.size));
  if (rc == QEL_SUCCESS) rc = check_mpi(kInit, MPI_Comm_split_type(comm, MPI_COMM_TYPE_SHARED, s.rank, MPI_INFO_NULL, &node));
  if (rc == QEL_SUCCESS) rc = check_mpi(kInit, MPI_Comm_rank(node, &s.local_rank));
  if (rc == QEL_SUCCESS) rc = check_mpi(kInit, MPI_Comm_size(node, &s.local_size));
  if (rc == QEL_SUCCESS) rc = read_nodes(kInit, comm, node, s);
  if (node != MPI_COMM_NULL) MPI_Comm_free(&node);
  if (rc != QEL_SUCCESS) return rc;
  s.mpi_known = true;
  if (s.size == 1 && launcher.size > 1)
    fail(QEL_SUCCESS, kInit,
         "warning: MPI runs this process alone (rank 0 of 1), but %s=%d says a launcher started it as one of %d "
         "processes; if it did, MPI is not connected to that launcher (under Slurm: srun --mpi=pmix) and this "
         "process works alone",
         launcher.size_variable, launcher.size, launcher.size);
  return QEL_SUCCESS;
}

// Deferred binding (qel_device_defer, qel_device_bind): set up under the
// exclusive State::life lock (qel_init, teardown); qel_device_bind holds it
// shared and `mutex` (see there).
struct Binding {
  std::mutex mutex;
  bool defer = false;    // the next qel_init leaves the device for later
  bool pending = false;  // qel_init ran so; qel_device_bind has not
  Mode mode = Mode::kAuto;
  int device = -2;       // the bound device, -1 for none, -2 pending
  int rc = QEL_SUCCESS;  // the result of the binding, for later calls
  // The binding's own communicator: the other families' calls may run on
  // other processes while one process binds.
  MPI_Comm comm = MPI_COMM_NULL;
  // What the processes tell each other first; here, not on the stack: a
  // wait that gives up leaves its request to MPI.
  int flags[3] = {0, 0, 0};
  int all[3] = {0, 0, 0};
};

Binding& binding() {
  static Binding b;
  return b;
}

// Set while MPI_Finalize runs: the application's (qel_finalize runs inside
// it, see on_mpi_finalize) or our own (the callback has nothing to do).
bool g_in_mpi_finalize = false;

// Releases whatever qel_init made, in reverse order, and finalises MPI if we
// initialised it.  If the caller has finalised MPI already, our MPI objects
// went with it.  Returns the first failure; every failure has its line.
int teardown(State& s, const char* fn) {
  int rc = device_teardown(fn);
  MPI_Comm& binding_comm = binding().comm;
  if (binding_comm != MPI_COMM_NULL && !mpi_finalized()) MPI_Comm_free(&binding_comm);
  binding_comm = MPI_COMM_NULL;
  auto keep_first = [&rc](int step) {
    if (rc == QEL_SUCCESS) rc = step;
  };
  if (!mpi_finalized()) {
    keep_first(node_stop(fn));
    leave_stop(fn);
    keep_first(reduce_stop(fn, s));
    for (int f = kFamilyCount - 1; f >= 0; --f)
      if (s.channels[f].comm != MPI_COMM_NULL) keep_first(check_mpi(fn, MPI_Comm_free(&s.channels[f].comm)));
    if (s.owns_mpi && !g_in_mpi_finalize) {
      g_in_mpi_finalize = true;
      keep_first(check_mpi(fn, MPI_Finalize()));
      g_in_mpi_finalize = false;
    }
  } else {
    node_forget();
    leave_forget();
  }
  reduce_forget(s);
  for (Channel& channel : s.channels) channel.comm = MPI_COMM_NULL;
  s.owns_mpi = false;
  return rc;
}

// The communicator a caller hands qel_init_comm: an intra-communicator of
// which this process is a member.
int job_communicator(MPI_Comm comm, MPI_Comm* base) {
  if (comm == MPI_COMM_NULL) return fail(QEL_ERR_INVALID_ARG, kInit, "the communicator is MPI_COMM_NULL");
  int inter = 0;
  int rc = check_mpi(kInit, MPI_Comm_test_inter(comm, &inter));
  if (rc != QEL_SUCCESS) return rc;
  if (inter) return fail(QEL_ERR_INVALID_ARG, kInit, "the communicator is an inter-communicator; an intra-communicator is needed");
  *base = comm;
  return QEL_SUCCESS;
}

// The application may finalise MPI itself, before the exit-time code that
// would call qel_finalize.  MPI_Finalize first deletes the attributes of
// MPI_COMM_SELF, newest first, while MPI still works: qel_finalize runs
// there, so that the library's threads have stopped and its communicators
// are released before MPI goes.  (Attributes set after qel_init, such as
// the op library's, run before this one.)
int on_mpi_finalize(MPI_Comm, int, void*, void*) {
  if (g_in_mpi_finalize) return MPI_SUCCESS;
  g_in_mpi_finalize = true;
  qel_finalize();
  g_in_mpi_finalize = false;
  return MPI_SUCCESS;
}

int finalize_with_mpi(const char* fn) {
  static bool set = false;  // under State::life
  if (set) return QEL_SUCCESS;
  int key = MPI_KEYVAL_INVALID;
  int rc = check_mpi(fn, MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, on_mpi_finalize, &key, nullptr));
  if (rc == QEL_SUCCESS) rc = check_mpi(fn, MPI_Comm_set_attr(MPI_COMM_SELF, key, nullptr));
  set = rc == QEL_SUCCESS;
  return rc;
}

int node_value(const char* fn, int* out, int State::*field) {
  Call call(fn);
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  if (out == nullptr) return fail(QEL_ERR_INVALID_ARG, fn, "null pointer");
  *out = state().*field;
  return QEL_SUCCESS;
}

}  // namespace
}  // namespace qel

int qel_init(const char* mode) { return qel_init_comm(mode, nullptr); }

int qel_init_comm(const char* mode, const void* comm) {
  using namespace qel;
  State& s = state();
  std::unique_lock<std::shared_mutex> lock(s.life);
  if (s.initialized) return QEL_SUCCESS;
  const Mode m = parse_mode(mode);
  const LauncherView launcher = launcher_view();
  int rc = start_mpi(s);
  MPI_Comm base = MPI_COMM_WORLD;
  if (rc == QEL_SUCCESS && comm != nullptr) rc = job_communicator(*static_cast<const MPI_Comm*>(comm), &base);
  if (rc == QEL_SUCCESS) rc = make_communicators(s, base);
  if (rc == QEL_SUCCESS) rc = read_layout(s, launcher);
  if (rc == QEL_SUCCESS) rc = reduce_start(kInit, s);
  if (rc == QEL_SUCCESS) rc = leave_start(kInit, base, s.rank, s.size);
  if (rc == QEL_SUCCESS) rc = node_start(kInit, s);
  Binding& b = binding();
  b.pending = b.defer;
  b.mode = m;
  b.device = -2;
  b.rc = QEL_SUCCESS;
  if (rc == QEL_SUCCESS && b.pending) rc = check_mpi(kInit, MPI_Comm_dup(s.channels[kBcast].comm, &b.comm));
  if (rc == QEL_SUCCESS && !b.pending) {
    rc = device_init(kInit, m, s.channels[kBcast].comm, s.rank, s.size);
    b.device = -1;
    if (rc == QEL_SUCCESS && device_usable()) rc = device_current(kInit, &b.device);
  }
  if (rc == QEL_SUCCESS) rc = finalize_with_mpi(kInit);
  if (rc != QEL_SUCCESS) {
    teardown(s, kInit);
    return rc;
  }
  s.initialized = true;
  return QEL_SUCCESS;
}

int qel_finalize(void) {
  using namespace qel;
  State& s = state();
  std::unique_lock<std::shared_mutex> lock(s.life);
  if (!s.initialized) return QEL_SUCCESS;
  s.initialized = false;
  const bool mpi_alive = !mpi_finalized();
  const int leftover = complete_leftover_reductions(kFinalize, mpi_alive);
  // Announced only now: reductions this process took part in are complete,
  // so a process that learns of the leave misses nothing from this one.
  const int left = mpi_alive ? leave_announce_and_wait(kFinalize) : QEL_SUCCESS;
  const int rc = teardown(s, kFinalize);
  if (leftover != QEL_SUCCESS) return leftover;
  return left != QEL_SUCCESS ? left : rc;
}

int qel_local_rank(int* local_rank) { return qel::node_value("qel_local_rank", local_rank, &qel::State::local_rank); }

int qel_local_size(int* local_size) { return qel::node_value("qel_local_size", local_size, &qel::State::local_size); }

int qel_device_defer(void) {
  using namespace qel;
  std::unique_lock<std::shared_mutex> lock(state().life);
  binding().defer = true;
  return QEL_SUCCESS;
}

int qel_device_bind(int device) {
  using namespace qel;
  const char* const fn = "qel_device_bind";
  State& s = state();
  // Shared, not exclusive: while this process waits here for the others,
  // its other families' calls go on, and the other processes may be waiting
  // in them for this one.  Those calls are on host memory (no device buffer
  // exists before the binding); once device_init has made the device usable
  // they may allocate device memory, as they would after it.
  Call call(fn);
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  Binding& b = binding();
  std::lock_guard<std::mutex> bind_lock(b.mutex);
  if (!b.pending) return b.rc;
  b.pending = false;
  const bool mine = device >= 0;
  const char* error = nullptr;
  int rc = mine ? device_select(fn, device, &error) : QEL_SUCCESS;
  // Every process learns whether all selected their device, and whether all
  // or none use one, before any of them sets up anything.  The others may
  // come late or never (a process that leaves first): the wait polls, as a
  // host collective's, and gives up once a process has left.
  const int* const all = b.all;
  b.flags[0] = rc == QEL_SUCCESS;
  b.flags[1] = mine;
  b.flags[2] = !mine;
  MPI_Request request = MPI_REQUEST_NULL;
  int mpi_rc = check_mpi(fn, MPI_Iallreduce(b.flags, b.all, 3, MPI_INT, MPI_MIN, b.comm, &request));
  if (mpi_rc == QEL_SUCCESS) mpi_rc = wait_requests(fn, nullptr, &request, 1, 0);
  if (mpi_rc != QEL_SUCCESS) {
    // The request may still be pending: the communicator goes at teardown.
    b.device = -1;
    b.rc = mpi_rc;
    return mpi_rc;
  }
  if (rc == QEL_SUCCESS && !all[0]) rc = fail(QEL_ERR_CUDA, fn, "CUDA error: another process could not select its CUDA device");
  if (rc == QEL_SUCCESS && !all[1] && !all[2]) {
    rc = fail(QEL_ERR_CUDA, fn, "some processes use a GPU and others none (this one: %s); every process must use one, "
              "or none", mine ? "a GPU" : "none");
  }
  if (rc == QEL_SUCCESS && all[2] && b.mode == Mode::kNccl)
    rc = fail(QEL_ERR_CUDA, fn, "mode \"nccl\" needs a usable CUDA device and NCCL on every process: no process uses a GPU");
  if (rc == QEL_SUCCESS && all[1]) rc = device_init(fn, b.mode, b.comm, s.rank, s.size);
  MPI_Comm_free(&b.comm);
  b.device = rc == QEL_SUCCESS && all[1] ? device : -1;
  b.rc = rc;
  return rc;
}

int qel_device_bound(int* device) {
  using namespace qel;
  if (device == nullptr) return fail(QEL_ERR_INVALID_ARG, "qel_device_bound", "null pointer");
  Call call("qel_device_bound");
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  Binding& b = binding();
  std::lock_guard<std::mutex> bind_lock(b.mutex);
  *device = b.pending ? -2 : b.device;
  return QEL_SUCCESS;
}
