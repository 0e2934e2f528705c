// qel_init, qel_finalize, communicators and the node-local rank and size.
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <set>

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

// Rank and size of comm.mpi, and of its processes on this node.
int read_comm(const char* fn, Comm& comm) {
  MPI_Comm node = MPI_COMM_NULL;
  int rc = check_mpi(fn, MPI_Comm_rank(comm.mpi, &comm.rank));
  if (rc == QEL_SUCCESS) rc = check_mpi(fn, MPI_Comm_size(comm.mpi, &comm.size));
  if (rc == QEL_SUCCESS)
    rc = check_mpi(fn, MPI_Comm_split_type(comm.mpi, MPI_COMM_TYPE_SHARED, comm.rank, MPI_INFO_NULL, &node));
  if (rc == QEL_SUCCESS) rc = check_mpi(fn, MPI_Comm_rank(node, &comm.local_rank));
  if (rc == QEL_SUCCESS) rc = check_mpi(fn, MPI_Comm_size(node, &comm.local_size));
  if (node != MPI_COMM_NULL) MPI_Comm_free(&node);
  return rc;
}

// Releases comm's MPI objects (collective over it).
int release_comm(const char* fn, Comm& comm) {
  int rc = node_stop(fn, comm);
  if (comm.mpi != MPI_COMM_NULL) {
    const int free_rc = check_mpi(fn, MPI_Comm_free(&comm.mpi));
    if (rc == QEL_SUCCESS) rc = free_rc;
  }
  comm.mpi = MPI_COMM_NULL;
  comm.alive = false;
  return rc;
}

// Our own communicators, duplicates of the job's (base), all returning
// errors as codes; base itself stays the user's.  The all-reduce families
// get the node path.
int make_communicators(State& s, MPI_Comm base) {
  int rc = check_mpi(kInit, MPI_Comm_dup(base, &s.control));
  if (rc == QEL_SUCCESS) rc = check_mpi(kInit, MPI_Comm_set_errhandler(s.control, MPI_ERRORS_RETURN));
  for (int f = 0; f < kFamilyCount && rc == QEL_SUCCESS; ++f) {
    Comm& channel = s.channels[f];
    channel.family = static_cast<Family>(f);
    rc = check_mpi(kInit, MPI_Comm_dup(s.control, &channel.mpi));
    if (rc == QEL_SUCCESS) rc = check_mpi(kInit, MPI_Comm_set_errhandler(channel.mpi, MPI_ERRORS_RETURN));
    if (rc == QEL_SUCCESS) rc = read_comm(kInit, channel);
    channel.alive = rc == QEL_SUCCESS;
  }
  return rc;
}

int start_node_paths(State& s) {
  int rc = QEL_SUCCESS;
  for (Family f : {kAllreduce, kSync})
    if (rc == QEL_SUCCESS) rc = node_start(kInit, s.channels[f]);
  return rc;
}

// Rank, size and the node's share of the job, from MPI.  launcher: the
// environment as it was before MPI_Init.  A launcher that started this
// process as one of several while MPI sees it alone (srun without the MPI
// plugin that Open MPI needs, say) gets a warning: the process would train
// alone.  Variables of an allocation (a lone process inside a Slurm job)
// are no launch and say nothing here.
int read_layout(State& s, const LauncherView& launcher) {
  const Comm& world = s.channels[kAllreduce];
  s.rank = world.rank;
  s.size = world.size;
  s.local_rank = world.local_rank;
  s.local_size = world.local_size;
  MPI_Comm node = MPI_COMM_NULL;
  int rc = check_mpi(kInit, MPI_Comm_split_type(world.mpi, MPI_COMM_TYPE_SHARED, s.rank, MPI_INFO_NULL, &node));
  if (rc == QEL_SUCCESS) rc = read_nodes(kInit, world.mpi, node, s);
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
  release_made(fn, !mpi_finalized());
  if (!mpi_finalized()) {
    leave_stop(fn);
    keep_first(reduce_stop(fn, s));
    for (int f = kFamilyCount - 1; f >= 0; --f) keep_first(release_comm(fn, s.channels[f]));
    if (s.control != MPI_COMM_NULL) keep_first(check_mpi(fn, MPI_Comm_free(&s.control)));
    if (s.owns_mpi && !g_in_mpi_finalize) {
      g_in_mpi_finalize = true;
      keep_first(check_mpi(fn, MPI_Finalize()));
      g_in_mpi_finalize = false;
    }
  } else {
    for (Comm& channel : s.channels) node_forget(channel);
    leave_forget();
  }
  reduce_forget(s);
  for (Comm& channel : s.channels) {
    channel.mpi = MPI_COMM_NULL;
    channel.alive = false;
  }
  s.control = MPI_COMM_NULL;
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
  if (rc == QEL_SUCCESS) rc = start_node_paths(s);
  Binding& b = binding();
  b.pending = b.defer;
  b.mode = m;
  b.device = -2;
  b.rc = QEL_SUCCESS;
  if (rc == QEL_SUCCESS && b.pending) rc = check_mpi(kInit, MPI_Comm_dup(s.channels[kBcast].mpi, &b.comm));
  if (rc == QEL_SUCCESS && !b.pending) {
    rc = device_init(kInit, m, s.channels[kBcast].mpi, s.rank, s.size);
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

// ---- Communicators ----

namespace qel {

Comm* checked_comm(const char* fn, qel_comm_t comm) {
  if (comm == nullptr) {
    fail(QEL_ERR_INVALID_ARG, fn, "null communicator");
    return nullptr;
  }
  if (!comm->alive) {
    fail(QEL_ERR_INVALID_ARG, fn, "the communicator has been released");
    return nullptr;
  }
  return comm;
}

void release_made(const char* fn, bool mpi_alive) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.made_mutex);
  for (Comm* c : s.made) {
    if (mpi_alive) release_comm(fn, *c);
    else node_forget(*c);
    c->mpi = MPI_COMM_NULL;
    c->alive = false;
  }
  s.made.clear();
}

namespace {

// Whether every process passed the same valid list: MPI over the control
// communicator (its mutex held), polled like any host collective.
int agree_on_list(const char* fn, State& s, bool valid, const int* ranks, int nranks) {
  uint64_t hash = 1469598103934665603ull;
  auto mix = [&hash](int v) {
    hash ^= static_cast<uint32_t>(v);
    hash *= 1099511628211ull;
  };
  mix(nranks);
  for (int i = 0; valid && i < nranks; ++i) mix(ranks[i]);
  const long long h = static_cast<long long>(hash >> 2);
  long long mine[3] = {valid ? 1 : 0, h, -h};
  long long all[3] = {0, 0, 0};
  MPI_Request request;
  int rc = check_mpi(fn, MPI_Iallreduce(mine, all, 3, MPI_LONG_LONG, MPI_MIN, s.control, &request));
  if (rc == QEL_SUCCESS) rc = wait_requests(fn, nullptr, &request, 1, sizeof mine);
  if (rc != QEL_SUCCESS) return rc;
  if (!valid) return QEL_ERR_INVALID_ARG;  // this process's line is written
  if (all[0] == 0) return fail(QEL_ERR_INVALID_ARG, fn, "another process passed an invalid list of ranks");
  if (all[1] != -all[2]) return fail(QEL_ERR_INVALID_ARG, fn, "the processes passed different lists of ranks");
  return QEL_SUCCESS;
}

bool check_list(const char* fn, const int* ranks, int nranks, int size) {
  if (ranks == nullptr || nranks < 1 || nranks > size) {
    fail(QEL_ERR_INVALID_ARG, fn, "a list of %d ranks (1 to %d ranks of the job)", nranks, size);
    return false;
  }
  std::set<int> seen;
  for (int i = 0; i < nranks; ++i) {
    if (ranks[i] < 0 || ranks[i] >= size) {
      fail(QEL_ERR_INVALID_ARG, fn, "rank %d is not a rank of %d processes", ranks[i], size);
      return false;
    }
    if (!seen.insert(ranks[i]).second) {
      fail(QEL_ERR_INVALID_ARG, fn, "rank %d appears twice", ranks[i]);
      return false;
    }
  }
  return true;
}

int comm_value(const char* fn, qel_comm_t comm, int* out, int Comm::*field) {
  Call call(fn);
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  if (out == nullptr) return fail(QEL_ERR_INVALID_ARG, fn, "null pointer");
  const Comm* c = checked_comm(fn, comm);
  if (c == nullptr) return QEL_ERR_INVALID_ARG;
  *out = c->*field;
  return QEL_SUCCESS;
}

}  // namespace
}  // namespace qel

int qel_comm_world(qel_comm_t* comm) {
  using namespace qel;
  const char* const fn = "qel_comm_world";
  if (comm == nullptr) return fail(QEL_ERR_INVALID_ARG, fn, "null pointer");
  *comm = nullptr;
  Call call(fn);
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  *comm = &state().channels[kAllreduce];
  return QEL_SUCCESS;
}

int qel_comm_create(const int* ranks, int nranks, qel_comm_t* comm) {
  using namespace qel;
  const char* const fn = "qel_comm_create";
  if (comm == nullptr) return fail(QEL_ERR_INVALID_ARG, fn, "null pointer");
  *comm = nullptr;
  Call call(fn);
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.control_mutex);
  int rc = agree_on_list(fn, s, check_list(fn, ranks, nranks, s.size), ranks, nranks);
  if (rc != QEL_SUCCESS) return rc;
  MPI_Group all = MPI_GROUP_NULL, some = MPI_GROUP_NULL;
  MPI_Comm made = MPI_COMM_NULL;
  rc = check_mpi(fn, MPI_Comm_group(s.control, &all));
  if (rc == QEL_SUCCESS) rc = check_mpi(fn, MPI_Group_incl(all, nranks, ranks, &some));
  if (rc == QEL_SUCCESS) rc = check_mpi(fn, MPI_Comm_create(s.control, some, &made));
  if (some != MPI_GROUP_NULL) MPI_Group_free(&some);
  if (all != MPI_GROUP_NULL) MPI_Group_free(&all);
  if (rc != QEL_SUCCESS || made == MPI_COMM_NULL) return rc;
  Comm* c = new Comm();
  c->mpi = made;
  rc = check_mpi(fn, MPI_Comm_set_errhandler(made, MPI_ERRORS_RETURN));
  if (rc == QEL_SUCCESS) rc = read_comm(fn, *c);
  if (rc == QEL_SUCCESS) rc = node_start(fn, *c);
  if (rc != QEL_SUCCESS) {
    release_comm(fn, *c);
    delete c;
    return rc;
  }
  c->alive = true;
  {
    std::lock_guard<std::mutex> made_lock(s.made_mutex);
    s.made.push_back(c);
  }
  *comm = c;
  return QEL_SUCCESS;
}

int qel_comm_free(qel_comm_t comm) {
  using namespace qel;
  const char* const fn = "qel_comm_free";
  if (comm == nullptr || comm->family != kFamilyCount) return QEL_SUCCESS;
  State& s = state();
  std::shared_lock<std::shared_mutex> life(s.life);
  {
    std::lock_guard<std::mutex> lock(s.made_mutex);
    auto it = std::find(s.made.begin(), s.made.end(), comm);
    if (it != s.made.end()) s.made.erase(it);
  }
  // Released already at qel_finalize, or now (with no call running on it).
  int rc = QEL_SUCCESS;
  if (comm->alive) {
    std::lock_guard<std::mutex> lock(comm->mutex);
    rc = release_comm(fn, *comm);
  }
  delete comm;
  return rc;
}

int qel_comm_rank(qel_comm_t comm, int* rank) { return qel::comm_value("qel_comm_rank", comm, rank, &qel::Comm::rank); }
int qel_comm_size(qel_comm_t comm, int* size) { return qel::comm_value("qel_comm_size", comm, size, &qel::Comm::size); }
int qel_comm_local_rank(qel_comm_t comm, int* local_rank) {
  return qel::comm_value("qel_comm_local_rank", comm, local_rank, &qel::Comm::local_rank);
}
int qel_comm_local_size(qel_comm_t comm, int* local_size) {
  return qel::comm_value("qel_comm_local_size", comm, local_size, &qel::Comm::local_size);
}
