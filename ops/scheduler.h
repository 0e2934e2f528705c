// The AllReduceN scheduler: which kernel's fused reduction runs next, agreed
// by all processes.
//
// Every process registers its AllReduceN kernels in the order in which it
// builds them; a kernel's registry position is the same on every process
// that builds the same kernels in the same order.  An executor thread hands a
// kernel's invocation over; one background thread per process then runs,
// in registry order, exactly the kernels that every process has handed an
// invocation, and each kernel completes right after its own reduction.  A
// kernel that some process has not run yet waits without holding back the
// others, so a retraced function's old kernel, a function run every tenth
// step or once per epoch, or several eager kernels all work.
//
// Agreement: rank 0 coordinates.  Every other process sends rank 0 one small
// message per hand-over ("ready": position and invocation count, plus the
// layout when it was planned or re-planned); when a position is ready on
// every process, rank 0 sends every process one "order" listing the ready
// positions in registry order, and all processes reduce them in that order.
// The messages travel on a communicator of their own.  The steady state
// costs two small messages per process and round; a layout that differs
// between processes, a process that leaves while others wait for it, or (on
// request) a wait that lasts too long ends the job with one failure line.
//
// The background thread sleeps on a condition variable when its process has
// nothing handed over; while it waits for the others it polls, spinning
// briefly and then with pauses that grow to 200 us.  Rank 0 also looks every
// 100 ms while idle, for the stall report and for processes that left.
//
// Nothing here uses TensorFlow types: the kernels are seen through
// ScheduledKernel, and reports go through Hooks.
#ifndef QEL_OPS_SCHEDULER_H_
#define QEL_OPS_SCHEDULER_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tensorflow {
namespace qel_tensorflow_context {

// What a kernel reduces at its position: processes compare it whenever it is
// planned or re-planned.
struct Layout {
  int32_t n = 0;          // number of tensors
  int32_t type = 0;       // QEL_Type
  bool average = false;   // op "avg" (else "sum")
  std::vector<int64_t> elements;  // element count of each tensor

  bool operator==(const Layout& o) const {
    return n == o.n && type == o.type && average == o.average && elements == o.elements;
  }
  bool operator!=(const Layout& o) const { return !(*this == o); }
  // "N=2 T=float32 op=sum elements=[3,5]"
  std::string describe() const;
};

// A registered kernel as the scheduler sees it.
class ScheduledKernel {
 public:
  virtual ~ScheduledKernel() = default;
  // For reports: the node name, and its function where known.
  virtual std::string report_name() const = 0;
  // Reduce the handed-over invocation, write its outputs and invoke its
  // callback.  Runs on the background thread, after the scheduler has
  // marked the kernel idle: once the callback has run, the kernel may be
  // invoked again or destroyed.
  virtual void run_pending() = 0;
};

struct SchedulerHooks {
  // A warning line (the stall report).
  std::function<void(const std::string&)> warn;
  // A failure line; ends the process (and so the job).  Must not return.
  std::function<void(const std::string&)> fail;
  // Monotonic seconds.
  std::function<double()> clock;
  // QEL_STALL_SECONDS and QEL_STALL_ABORT_SECONDS (0: off).
  double stall_seconds = 60.0;
  double stall_abort_seconds = 0.0;
};

class Scheduler {
 public:
  Scheduler();
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Collective over MPI_COMM_WORLD: every process calls it once MPI is up
  // (Init does); later calls do nothing.  Without it the process counts as
  // alone.
  void connect(SchedulerHooks hooks);

  // Registry.  add returns the kernel's position; remove leaves the entry
  // empty, so that positions never change.  A kernel with a handed-over
  // invocation is not removed before its callback has run.
  size_t add(ScheduledKernel* kernel);
  void remove(size_t position);

  // An executor thread hands the kernel at position its next invocation.
  // layout: the invocation's layout when it differs from the previous
  // invocation's (always at the first), else null.
  void hand_over(size_t position, std::unique_ptr<Layout> layout);

  // The background thread's body: returns after stop().
  void run();
  // Wakes the background thread and makes run() return.
  void stop();
  // After run() has returned: tells the other processes that this one
  // leaves (with its invocation counts) so that none waits for it in vain.
  void disconnect();

  int rank() const { return rank_; }
  int size() const { return size_; }

 private:
  struct Entry {
    ScheduledKernel* kernel = nullptr;
    bool pending = false;
    int64_t handed = 0;    // invocations handed over
    int64_t reduced = 0;   // invocations reduced
    Layout layout;         // the latest layout
    bool layout_new = false;  // the pending invocation's layout is new
    std::string name;
  };
  // What rank 0 knows of one position on one other process.
  struct Remote {
    int64_t handed = 0;
    bool has_layout = false;
    Layout layout;
    std::string name;
  };
  struct PositionView {
    std::vector<Remote> remote;  // by rank (rank 0's own slot unused)
    bool layout_new = false;
    double waiting_since = -1;   // a process handed it over, not all
    long warned = 0;
  };

  bool service();
  bool drain_messages();
  bool send_ready_messages();
  bool coordinate();       // rank 0
  bool run_orders();       // other ranks
  void execute(int64_t position);
  void check_layouts(size_t position);
  void check_waits();
  void send(int dest, int tag, std::string bytes);
  bool reap_sends();
  std::vector<int> handed_by(size_t position, bool* any);
  std::string name_of(size_t position);
  bool locally_pending();

  SchedulerHooks hooks_;
  bool connected_ = false;
  int rank_ = 0;
  int size_ = 1;
  void* comm_ = nullptr;  // MPI_Comm, kept opaque here

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  std::vector<size_t> handed_now_;  // positions handed over since the last look
  std::atomic<bool> stop_{false};

  // Background thread only.
  std::vector<PositionView> views_;        // rank 0
  std::vector<int64_t> orders_;            // other ranks: positions to reduce, in order
  std::map<int, std::vector<int64_t>> left_;  // rank -> its invocation counts when it left
  double leave_seen_ = -1;
  double last_wait_check_ = -1;
  struct Outgoing;
  std::vector<std::unique_ptr<Outgoing>> sends_;
};

Scheduler& scheduler();

}  // namespace qel_tensorflow_context
}  // namespace tensorflow

#endif  // QEL_OPS_SCHEDULER_H_
