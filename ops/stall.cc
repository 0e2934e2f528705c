/*
 * Counts report periods per collective name and runs one probe at a time over a Transport: probe()
 * fills asked_, waited_ and handed_, which service() reads later. service() must be called
 * repeatedly, because it both answers other processes' probes and completes this one's. A finished
 * probe becomes a warning line, or failure text for the caller past the abort period.
 */
#include "stall.h"

#include <cmath>
#include <sstream>
#include <utility>

#include "coordinator.h"
#include "wire.h"

namespace tensorflow {
namespace qel_tensorflow_context {

const char* const kJoinKey = "";

namespace {

enum Tag { kProbe = 1, kAnswer = 2 };

// A probe gives up waiting for answers after this long.
constexpr double kAnswerSeconds = 2.0;

}  // namespace

bool StallProbes::due(const std::string& name, double waited) const {
  if (hooks_->stall_abort_seconds > 0 && waited >= hooks_->stall_abort_seconds) return true;
  if (hooks_->stall_seconds <= 0) return false;
  auto it = warned_.find(name);
  // With stall_seconds 60, a wait of 130 s gives 2 periods; if warned_ holds 1 for the name, then
  // 2 > 1 makes it due. probe() then records 2, so the next report comes at 180 s.
  return static_cast<long>(waited / hooks_->stall_seconds) > (it == warned_.end() ? 0 : it->second);
}

void StallProbes::probe(Transport& t, double now, const std::vector<Wait>& waits, const Handed& handed) {
  if (probing_) return;
  asked_.clear();
  waited_.clear();
  for (const Wait& w : waits) {
    const double waited = now - w.since;
    if (!due(w.name, waited)) continue;
    if (hooks_->stall_seconds > 0) warned_[w.name] = static_cast<long>(waited / hooks_->stall_seconds);
    asked_.push_back(w);
    waited_.push_back(waited);
  }
  if (asked_.empty()) return;
  // Answers carry the probe's id: a late answer to an earlier probe (or
  // one on a communicator freed before) is not taken for one to this.
  id_ = static_cast<int64_t>(now * 1e6);
  wire::Writer w;
  w.i64(id_);
  w.i64(static_cast<int64_t>(asked_.size()));
  for (const Wait& a : asked_) w.str(a.name);
  // Every rank and name starts at -1, meaning no answer. This process fills its own row locally
  // and counts it as the first answer.
  handed_.assign(t.size(), std::vector<int64_t>(asked_.size(), -1));
  for (size_t i = 0; i < asked_.size(); ++i) handed_[t.rank()][i] = handed(asked_[i].name);
  answers_ = 1;
  asked_at_ = now;
  probing_ = true;
  for (int r = 0; r < t.size(); ++r)
    if (r != t.rank()) t.post(r, kProbe, w.bytes());
}

std::string StallProbes::service(Transport& t, double now, const Handed& handed, const Label& label) {
  int source = 0, tag = 0;
  std::string bytes;
  while (t.poll(&source, &tag, &bytes)) {
    wire::Reader in(bytes.data(), bytes.size());
    int64_t id = 0, n = 0;
    if (!in.i64(&id) || !in.i64(&n) || n < 0 || source < 0 || source >= t.size()) continue;
    if (tag == kProbe) {
      std::vector<std::string> names(static_cast<size_t>(n));
      for (auto& name : names) in.str(&name);
      wire::Writer w;
      w.i64(id);
      w.i64(static_cast<int64_t>(names.size()));
      for (const std::string& name : names) w.i64(handed(name));
      t.post(source, kAnswer, std::move(w.bytes()));
    } else if (tag == kAnswer && probing_ && id == id_ && static_cast<size_t>(n) == asked_.size() &&
               handed_[source][0] < 0) {
      // Reached only for an answer to the probe under way, with as many names as were asked, from
      // a rank whose first slot is still -1. So each rank counts once.
      for (size_t i = 0; i < asked_.size(); ++i) in.i64(&handed_[source][i]);
      ++answers_;
    }
  }
  // The probe finishes when every rank has answered or kAnswerSeconds have passed; ranks still at
  // -1 are then listed as giving no answer.
  if (!probing_ || (answers_ < t.size() && now - asked_at_ < kAnswerSeconds)) return "";
  probing_ = false;
  for (size_t i = 0; i < asked_.size(); ++i) {
    std::vector<int> have, have_not, silent;
    // Processes are named by their rank in the job.
    for (int r = 0; r < t.size(); ++r) {
      const int64_t h = handed_[r][i];
      const int job = hooks_->ranks.empty() ? r : hooks_->ranks.at(static_cast<size_t>(r));
      // A rank has handed the invocation over once its count reaches the wait's number. For
      // invocation 3, counts 3 and 2 put the first rank in have and the second in have_not.
      if (h < 0) {
        silent.push_back(job);
      } else {
        (h >= asked_[i].invocation ? have : have_not).push_back(job);
      }
    }
    // The lowest process that has handed it over reports, once for all.
    const int me = hooks_->ranks.empty() ? t.rank() : hooks_->ranks.at(static_cast<size_t>(t.rank()));
    // Only the first rank in have, in communicator order, reports, so each wait gets one line.
    if (have.empty() || have.front() != me) continue;
    bool binding = false;
    std::string what = label(asked_[i].name, &binding);
    if (!hooks_->scope.empty()) what += " of " + hooks_->scope;
    // The binding is made once: "entered" is all there is to say.
    std::ostringstream os;
    os << what << " has waited " << std::round(waited_[i] * 10) / 10 << " s";
    if (!binding) os << " for invocation " << asked_[i].invocation;
    os << ": " << (binding ? "entered" : "handed over") << " by " << join_ranks(have);
    if (!have_not.empty()) os << ", not by " << join_ranks(have_not);
    if (!silent.empty()) os << ", no answer from " << join_ranks(silent);
    os << (binding ? "; every process binds its GPU when it builds its first GPU collective, so every process "
                     "must build one before any waits for it"
                   : "; every process must make the same named collectives");
    // Past the abort period the text is returned instead of warned, and later waits of this probe
    // go unreported.
    if (hooks_->stall_abort_seconds > 0 && waited_[i] >= hooks_->stall_abort_seconds)
      return os.str() + " (QEL_STALL_ABORT_SECONDS ends the job)";
    os << " (QEL_STALL_ABORT_SECONDS=<seconds> ends the job after such a wait)";
    hooks_->warn(os.str());
  }
  return "";
}

}  // namespace qel_tensorflow_context
}  // namespace tensorflow
