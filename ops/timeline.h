// The timeline: with QEL_TIMELINE=<file> every process writes a Chrome trace
// (chrome://tracing, Perfetto) of its AllReduceN invocations: the wait for
// all processes, gather, reduce, scatter and callback of each, one row per
// kernel.  With more than one process, process r writes <file> with ".r"
// before the extension (trace.json -> trace.1.json).
#ifndef QEL_OPS_TIMELINE_H_
#define QEL_OPS_TIMELINE_H_

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

namespace tensorflow {
namespace qel_tensorflow_context {

class Timeline {
 public:
  // Opens the file when path is not empty; otherwise (or when the file
  // cannot be created, which gives one warning line) records nothing.
  void open(const std::string& path, int rank, int size);
  bool enabled() const { return file_ != nullptr; }
  // One span of kernel `row` (its registry position), from start to end
  // (monotonic seconds).
  void span(const std::string& kernel, size_t row, const char* phase, double start, double end);
  // Writes out what is buffered.
  void flush();

  // The file process `rank` of `size` writes for `path`.
  static std::string file_for(const std::string& path, int rank, int size);

 private:
  std::mutex mu_;
  std::FILE* file_ = nullptr;
  int rank_ = 0;
  std::set<size_t> rows_;  // rows already named
};

Timeline& timeline();

}  // namespace qel_tensorflow_context
}  // namespace tensorflow

#endif  // QEL_OPS_TIMELINE_H_
