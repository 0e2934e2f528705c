// The controller: every collective of the op library pairs across processes
// by name.
//
// A kernel hands the controller one invocation at a time (a Collective): its
// name, the same on every process whatever the trace or the executor's order
// (the op's `key` attribute, else the node's name), and its signature (kind,
// dtype, shapes, reduction, root), which every process must give alike.
// The processes agree in rounds on which names every process has handed
// over; those run, in the same order on every process, each exactly once per
// invocation.  Within one name, invocations pair by count.  A name whose
// signature differs between processes fails on every process with one error
// naming the collective, the processes and both signatures; nothing moves.
//
// Rounds.  A process takes part in rounds while it has invocations waiting
// (or has joined, see below); an idle process makes none, and a round
// completes when every process has entered it.  Each round is one
// all-reduce (bitwise and) of a bit vector: every name that all processes
// have seen with the same signature has a bit in a cache that all processes
// keep alike, and a process sets the bits of the names it has waiting.  A
// name that is new, or whose signature or shapes changed, travels once in
// full to rank 0 (a gather that only rounds with such messages make), which
// matches the messages by name and answers every process with a broadcast:
// run it (with a cache bit), fail it (a mismatch), or forget a cached name.
// The steady state so costs one all-reduce of a few words per round: O(log P).
//
// Threads.  The thread that hands an invocation over may drive the rounds
// itself for a short while (then no other thread is woken); whoever drives
// when an agreed collective comes up runs it.  Otherwise the background
// thread drives.  Only one thread drives a controller at a time.
//
// Communicators.  A controller negotiates over one communicator (a
// Transport).  The job's is made at init; more can be added to it (add()),
// each over its own communicator, and are driven in turn by the same
// background thread, so that collectives on different communicators
// progress independently.
//
// Files: transport.h (and mpi_transport.cc) the communicator, name_cache.h
// the agreed names, coordinator.h rank 0's matching, stall.h the stall
// reports, driver.cc the threads that drive, this file's .cc the rounds.
//
// Join.  A process that has run out of data hands over a kJoin collective.
// It joins once everything it handed over before has run (those count its
// tensors); what it hands over later fails.  Until every process has joined,
// it takes part in every all-reduction with zeros (the op layer's run_joined
// hook), averages divide by the number of processes that contributed, and
// other kinds of collective fail while a process has joined.  When the last
// process joins, every join completes with that process's rank.
//
// The GPU binding.  The collective library's device is bound, collectively,
// when a process builds its first GPU collective: that too is handed over
// (kBind, one name), so that a process that never binds is seen in the stall
// reports and a process that leaves meanwhile fails the others.  A joined
// process takes part in it (run_joined).
//
// Nothing here uses TensorFlow types; reports and the joined part go through
// ControllerHooks.
#ifndef QEL_OPS_CONTROLLER_H_
#define QEL_OPS_CONTROLLER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tensorflow {
namespace qel_tensorflow_context {

enum class Kind : int32_t {
  kAllreduce = 0,       // AllReduceN, AllReduce
  kBroadcast = 1,       // Bcast
  kAllgather = 2,       // Allgather (first dimensions may differ)
  kAsyncAllreduce = 3,  // AllReduceAsync's start
  kJoin = 4,            // Join
  kAlltoall = 5,        // Alltoall (the splits travel as the payload)
  kReducescatter = 6,   // Reducescatter
  kBind = 7,            // the binding of the library's GPU (see bind_device)
};

// What every process must give alike for one name.
struct Signature {
  Kind kind = Kind::kAllreduce;
  int32_t dtype = 0;    // TensorFlow's DataType value
  int32_t op = 0;       // reduction (ReduceOp below), 0 for kinds without one
  int32_t root = -1;    // broadcast root, -1 for other kinds
  int32_t device = 0;   // 1: device buffers
  // Shapes of the tensors; for kAllgather without their first dimension,
  // which travels in the payload instead.
  std::vector<std::vector<int64_t>> shapes;

  bool operator==(const Signature& o) const {
    return kind == o.kind && dtype == o.dtype && op == o.op && root == o.root && device == o.device &&
           shapes == o.shapes;
  }
  bool operator!=(const Signature& o) const { return !(*this == o); }
  int64_t elements(size_t tensor) const {  // product of shapes[tensor]
    int64_t n = 1;
    for (int64_t d : shapes[tensor]) n *= d;
    return n;
  }
};

// Kinds whose processes each bring a payload.
inline bool carries_payload(Kind kind) { return kind == Kind::kAllgather || kind == Kind::kAlltoall; }

// Reductions of kAllreduce, kAsyncAllreduce and kReducescatter.
enum ReduceOp : int32_t { kSum = 0, kAverage = 1, kMin = 2, kMax = 3, kProduct = 4, kAdasum = 5 };

// What the processes agreed on for one collective about to run.
struct Agreement {
  int size = 1;
  // This process's rank in the communicator.
  int rank = 0;
  // Processes that hand tensors over; the others have joined and add zeros.
  int contributors = 1;
  // By rank: each process's payload (kAllgather: the first dimensions of
  // its tensors; kAlltoall: its splits); empty for kinds without one.
  std::vector<std::vector<int64_t>> payloads;
  // kJoin: the rank that joined last.
  int last_joined = -1;
};

// Why a collective is aborted: the processes disagree on it (nothing moved,
// later collectives pair as before), or the job cannot go on: a process it
// needs has left, or this process has failed (a failure line says why), or
// the library has been shut down in this process.
enum class Abort { kMismatch, kPeerLeft, kFailed, kShutdown };

// One invocation handed to the controller.  run() or abort() is called
// exactly once, on whichever thread drives; after that the controller does
// not touch the object again (it may delete itself).
class Collective {
 public:
  virtual ~Collective() = default;
  // Move the data as agreed and complete the op.
  virtual void run(const Agreement& agreement) = 0;
  // Complete the op with an error (FailedPrecondition for a mismatch);
  // nothing was moved.
  virtual void abort(const std::string& text, Abort why) = 0;

  std::string name;
  Signature signature;
  std::vector<int64_t> payload;
  // For reports: "AllReduceN", "Bcast", ...
  std::string op_name;
  // For reports, optional: what each tensor is (a gradient's variable).
  std::vector<std::string> labels;
  // kBind: op_name is the whole label.
  std::string label() const { return signature.kind == Kind::kBind ? op_name : op_name + " name=" + name; }
};

struct ControllerHooks {
  // A warning line on standard error, whatever TensorFlow's log level.
  std::function<void(const std::string&)> warn;
  // A failure line; the process is to end (and so the job).  The controller
  // then fails every collective waiting in it, and every later one, with
  // the text (see fail_all).
  std::function<void(const std::string&)> fail;
  // A process this one waits for has left the job: the failure line naming
  // the collective (label); returns the text the collectives fail with.
  std::function<std::string(int rank, const std::string& label)> peer_left;
  // The lowest rank that has left the job, or -1.
  std::function<int()> left_rank;
  // "float32 [3,5]; float32 [7] (op=sum)": a signature for error texts.
  std::function<std::string(const Signature&)> describe;
  // This process has joined: take part in the agreed collective with zeros
  // (kAllreduce, kAsyncAllreduce, kReducescatter), or bind (kBind); other
  // kinds are aborted everywhere.
  std::function<void(const Signature&, const Agreement&)> run_joined;
  // Monotonic seconds.
  std::function<double()> clock;
  // QEL_STALL_SECONDS and QEL_STALL_ABORT_SECONDS (0: off).
  double stall_seconds = 60.0;
  double stall_abort_seconds = 0.0;
  // How long a process that has learnt that another left still waits.
  double leave_grace_seconds = 2.0;
  // A controller over part of the job: the job ranks of its processes (by
  // rank in the communicator), and what reports call the part ("process set
  // 1 (ranks 0,2)").  Empty: the whole job.
  std::vector<int> ranks;
  std::string scope;
};

class Coordinator;
class Driver;
class NameCache;
class StallProbes;
class Transport;

class Controller {
 public:
  Controller();
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Collective over the job's communicator (comm points to an MPI_Comm;
  // null: MPI_COMM_WORLD): every process calls it once MPI is up (Init
  // does); later calls do nothing.  Without it the process counts as alone.
  void connect(ControllerHooks hooks, const void* comm = nullptr);
  // Over a transport (null: the process is alone).
  void connect(ControllerHooks hooks, std::unique_ptr<Transport> transport);
  bool connected() const { return connected_.load(); }

  // Another controller, connected over `transport` (another communicator;
  // every process of it adds one), driven by this one's background thread
  // and stopped with this one.
  Controller* add(ControllerHooks hooks, std::unique_ptr<Transport> transport);
  // Removes and deletes a controller added here if it is idle (nothing
  // handed over waits, no kernel holds a name in it); false otherwise.
  // Never from one of its collectives' run() or abort().
  bool remove(Controller* c);

  // The job cannot go on (a failure line has said why): every collective
  // waiting here, and every one handed over later, fails with text; no
  // further round starts.  Any thread, any time; the first text stays.
  void fail_all(const std::string& text, Abort why);

  // A kernel that hands over invocations of `name` exists / is gone (names
  // of which no kernel is left are dropped from the cache).
  void retain(const std::string& name);
  void release(const std::string& name);

  // Hands one invocation over, or refuses it (abort) after a failure or
  // stop().  The calling thread may drive for a short while: the collective
  // (and others) may run before submit returns.
  void submit(Collective* c);

  // The background thread's body (drives this controller and those added
  // to it): returns after stop().
  void run_background();
  // Makes run_background() return; every collective handed over and not run
  // fails (Abort::kShutdown), later ones are refused.  An agreement round
  // under way is abandoned (the process is leaving).
  void stop();

  // This process in the communicator, and the communicator's size.
  int rank() const;
  int size() const;
  // Names in the cache and names with state on this process (for tests).
  size_t cached_names();
  size_t known_names();

  // How long a submitting thread drives before it leaves the rest to the
  // background thread (tests set it to 0 to make the background drive).
  void set_submitter_budget_seconds(double s) { submitter_budget_ = s; }

 private:
  friend class Driver;
  struct NameState {
    std::deque<Collective*> queue;  // handed over, not yet run
    int64_t handed = 0;             // invocations handed over
    int64_t done = 0;               // invocations run or aborted
    int kernels = 0;                // live kernels with this name
    bool sent_full = false;         // the head travelled in full, awaiting rank 0's answer
    double head_since = 0;          // when the head was handed over
  };
  enum class DriveResult { kIdle, kOwnDone, kDeadline, kStopped };
  // The invocation a submitting thread drives for (compared by address only:
  // it may be gone).
  struct Own {
    const Collective* c;
    std::string name;
    bool join;
  };
  explicit Controller(Driver* driver);

  // driver.cc: who drives, and the loop.
  DriveResult drive(double deadline, const Own* own);
  DriveResult drive_rounds(double deadline, const Own* own);
  bool take_drive();
  void leave_drive();
  // The background thread's turn: drives for up to `slice` seconds if there
  // is work and no other thread drives.  True if work is left.
  bool turn(double slice);
  // After stop(): completes what waits unless another thread drives.
  void finish();
  // Nothing waits and no kernel holds a name (absorbs what came in).
  bool idle();
  void wake_background();

  // After a stop or failure: completes what waits if no thread drives.
  bool drain_if_free();
  // A failure line, then fail_all (the caller returns at once).
  void fail(const std::string& text);
  // fail_all's or stop's aborts, by the driver.
  bool abort_all_if_ending();
  bool own_done(const Own& own) const;
  void absorb();
  bool wants_round() const;
  void start_round();
  void finish_round();
  void apply_responses(const std::string& responses);
  Collective* pop_head(const std::string& name);
  void run_head(const std::string& name, const Agreement& a);
  void run_ready(const std::string& name, const Signature& sig, const Agreement& a);
  void abort_head(const std::string& name, const std::string& text);
  void check_waits();
  void service_status();
  // Invocations of a name (kJoinKey: joins) handed over here, those not yet
  // absorbed among pending.
  int64_t handed_over(const std::string& name, const std::map<std::string, int64_t>& pending) const;
  // Forgets a name of which no kernel is left here.
  void forget_if_unused(const std::string& name);
  Agreement agreement(std::vector<std::vector<int64_t>> payloads) const;
  std::string oldest_label() const;

  ControllerHooks hooks_;
  std::atomic<bool> connected_{false};
  std::unique_ptr<Transport> transport_;  // null: alone
  std::atomic<double> submitter_budget_{500e-6};
  std::unique_ptr<Driver> own_driver_;    // the controller that added this one has it otherwise
  Driver* driver_;

  // Guarded by mu_.
  std::mutex mu_;
  std::vector<Collective*> incoming_;
  std::vector<std::pair<std::string, int>> kernel_changes_;  // name, +1/-1
  bool stop_ = false;
  bool driving_ = false;     // a thread holds drive_ (the background thread waits)
  bool broken_ = false;      // fail_all: broken_text_ and broken_why_ say why
  std::string broken_text_;
  Abort broken_why_ = Abort::kFailed;

  // Held by the thread that drives; everything below is the driver's.
  std::mutex drive_;
  std::recursive_mutex alone_;  // a job of one process: one collective at a time
  std::unordered_map<std::string, NameState> names_;
  std::unique_ptr<NameCache> cache_;
  std::set<std::string> releases_;   // to tell rank 0
  bool join_pending_ = false;        // our join awaits its message
  bool joined_ = false;              // this process's join has gone out
  std::set<int> joined_ranks_;       // every process knows them
  std::vector<Collective*> joins_;   // our join invocations
  double join_since_ = 0;            // when the first of them came
  int64_t joins_done_ = 0;           // joins completed (every process alike)
  bool round_in_flight_ = false;
  std::vector<uint64_t> round_send_, round_recv_;
  std::string round_outbox_;
  bool last_round_ran_ = true;
  double next_round_at_ = 0;
  double empty_pause_ = 0;
  double leave_seen_ = -1;
  double last_check_ = -1;
  std::unique_ptr<Coordinator> coordinator_;  // rank 0's
  std::unique_ptr<StallProbes> probes_;
};

Controller& controller();

// The bit vector of a round has at most this many name bits; further names
// are agreed through the slow path each time.
constexpr int64_t kCacheBits = 4096;

}  // namespace qel_tensorflow_context
}  // namespace tensorflow

#endif  // QEL_OPS_CONTROLLER_H_
