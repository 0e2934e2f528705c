// AllReduceN: how the background thread waits for a kernel's invocation, and
// the warning it gives when that wait lasts.
#ifndef QEL_OPS_ALLREDUCE_N_H_
#define QEL_OPS_ALLREDUCE_N_H_

#include <cstddef>
#include <functional>
#include <string>

#include "qel_context.h"

namespace tensorflow {
namespace qel_tensorflow_context {

// A graph that skips an AllReduceN holds up every step; after this long
// without the invocation, and again after each further period, the
// background thread says so.  Fixed: no setting changes it.
constexpr double kStallWarningSeconds = 60.0;

// The background thread's wait at one registry position.  look() is asked at
// once and again after every 1 ms pause; it returns true when the wait is
// over (the kernel has an invocation, or is gone).  The result is true then,
// false when running() turns false after a pause.  Each time the wait passes
// another whole `period` seconds of `clock`, stalled() is called once with
// the number of whole periods waited so far.
bool wait_for_kernel(const std::function<bool()>& look, const std::function<bool()>& running,
                     const std::function<void(long)>& stalled,
                     double period = kStallWarningSeconds,
                     const std::function<double()>& clock = get_cur_time);

// The stall warning's text, written after the log prefix.
std::string stall_warning(const std::string& node_name, size_t position, long minutes);

}  // namespace qel_tensorflow_context
}  // namespace tensorflow

#endif  // QEL_OPS_ALLREDUCE_N_H_
