// Stall reports: a collective that has waited longer than the stall period
// makes this process ask every other how many invocations of its name each
// has handed over; once all have answered, the lowest process that has
// handed it over says who has and who has not (or ends the job past the
// abort period).  Driven by the controller's driver.
#ifndef QEL_OPS_STALL_H_
#define QEL_OPS_STALL_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "controller.h"
#include "transport.h"

namespace tensorflow {
namespace qel_tensorflow_context {

// The key of joins (no collective's name is empty).
extern const char* const kJoinKey;

class StallProbes {
 public:
  // A name with an invocation waiting here.
  struct Wait {
    std::string name;
    double since;        // when the invocation was handed over
    int64_t invocation;  // its number (1: the first of the name)
  };
  // What to call a waiting name in a report; *binding: it is the GPU binding.
  using Label = std::function<std::string(const std::string& name, bool* binding)>;
  // How many invocations of a name this process has handed over.
  using Handed = std::function<int64_t(const std::string& name)>;

  explicit StallProbes(const ControllerHooks* hooks) : hooks_(hooks) {}

  // The wait of `name`, `waited` seconds so far, is due for a report.
  bool due(const std::string& name, double waited) const;
  // The name's invocation has run: its reports start over.
  void forget(const std::string& name) { warned_.erase(name); }
  // Asks every process about the waits that are due (one probe at a time).
  void probe(Transport& t, double now, const std::vector<Wait>& waits, const Handed& handed);
  // Answers the probes of others and reports on this one's once answered.
  // Returns the failure text when a wait is past the abort period.
  std::string service(Transport& t, double now, const Handed& handed, const Label& label);

 private:
  const ControllerHooks* hooks_;
  std::map<std::string, long> warned_;  // name -> periods reported
  // The probe under way.
  bool probing_ = false;
  double asked_at_ = 0;
  std::vector<Wait> asked_;
  std::vector<double> waited_;
  std::vector<std::vector<int64_t>> handed_;  // by rank, by name (-1: no answer)
  int answers_ = 0;
  int64_t id_ = 0;
};

}  // namespace qel_tensorflow_context
}  // namespace tensorflow

#endif  // QEL_OPS_STALL_H_
