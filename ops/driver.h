// The background thread of a set of controllers, one per communicator: it
// drives each in turn, so that a collective waiting for a late process on
// one communicator holds up none on another.
#ifndef QEL_OPS_DRIVER_H_
#define QEL_OPS_DRIVER_H_

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "controller.h"

namespace tensorflow {
namespace qel_tensorflow_context {

class Driver {
 public:
  // primary: the controller that owns this driver (not owned here).
  explicit Driver(Controller* primary) : primary_(primary) {}

  // A new controller driven here (owned here until removed).
  Controller* add();
  // Removes and deletes c if it is idle; false otherwise.
  bool remove(Controller* c);
  // Something may be due: the thread looks at every controller.
  void wake();
  // The thread's body: returns after stop().
  void run();
  // Stops every controller added, and run().
  void stop();
  // More than one controller is driven here.
  bool shared() const { return shared_.load(std::memory_order_relaxed); }

 private:
  std::vector<std::shared_ptr<Controller>> snapshot();

  Controller* primary_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool wake_ = false;
  bool stop_ = false;
  std::atomic<bool> shared_{false};
  std::vector<std::shared_ptr<Controller>> added_;
};

}  // namespace qel_tensorflow_context
}  // namespace tensorflow

#endif  // QEL_OPS_DRIVER_H_
