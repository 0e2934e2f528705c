// Settings read from the environment.  Every variable the op library reads is
// named here, read once (at the first call of settings()), and listed in the
// README's settings table.
#ifndef QEL_OPS_SETTINGS_H_
#define QEL_OPS_SETTINGS_H_

#include <string>

namespace tensorflow {
namespace qel_tensorflow_context {

struct Settings {
  // QEL_STALL_SECONDS: an AllReduceN that some processes have handed over and
  // others not for this long is reported, and again after each further
  // period.  0 switches the report off.
  double stall_seconds = 60.0;
  // QEL_STALL_ABORT_SECONDS: after this long the job ends with a failure line
  // instead.  0 (the default) never ends it.
  double stall_abort_seconds = 0.0;
  // QEL_TIMELINE: a file for a Chrome trace of the AllReduceN invocations
  // (timeline.h); empty: none.
  std::string timeline;
};

// Reads the variables at the first call; a value that is not a number >= 0
// gives one warning line and the default.
const Settings& settings();

}  // namespace qel_tensorflow_context
}  // namespace tensorflow

#endif  // QEL_OPS_SETTINGS_H_
