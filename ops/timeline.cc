/*
 * Writes one Chrome trace per process. open() picks the file and writes the process-name event,
 * span() appends one complete event and names each row on first use, and flush() pushes buffered
 * output. One mutex orders all three.
 */
#include "timeline.h"

#include <cerrno>
#include <cstring>

namespace tensorflow {
namespace qel_tensorflow_context {

namespace {

// A JSON string's contents.
std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Timeline& timeline() {
  static Timeline* const t = new Timeline();  // outlives exit handlers
  return *t;
}

std::string Timeline::file_for(const std::string& path, int rank, int size) {
  if (size <= 1) return path;
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const std::string tag = "." + std::to_string(rank);
  // The rank goes at the end when there is no extension, when the last dot is in a directory name,
  // or when the file name starts with a dot: dir.d/trace -> dir.d/trace.1, .trace -> .trace.1.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1)) {
    return path + tag;
  }
  return path.substr(0, dot) + tag + path.substr(dot);
}

void Timeline::open(const std::string& path, int rank, int size) {
  std::lock_guard<std::mutex> lock(mu_);
  // A second open, even with another path, keeps the first file.
  if (file_ != nullptr || path.empty()) return;
  rank_ = rank;
  const std::string name = file_for(path, rank, size);
  file_ = std::fopen(name.c_str(), "w");
  if (file_ == nullptr) {
    std::fprintf(stderr, "qel: QEL_TIMELINE: cannot create %s: %s; no timeline is written\n",
                 name.c_str(), std::strerror(errno));
    return;
  }
  // The array form of the trace format: the closing bracket may be missing,
  // so a process that ends abruptly still leaves a readable file.
  std::fprintf(file_,
               "[\n{\"name\": \"process_name\", \"ph\": \"M\", \"pid\": %d, \"args\": {\"name\": "
               "\"process %d\"}}",
               rank, rank);
}

void Timeline::span(const std::string& kernel, size_t row, const char* phase, double start,
                    double end) {
  std::lock_guard<std::mutex> lock(mu_);
  if (file_ == nullptr) return;
  if (rows_.insert(row).second) {
    std::fprintf(file_,
                 ",\n{\"name\": \"thread_name\", \"ph\": \"M\", \"pid\": %d, \"tid\": %zu, "
                 "\"args\": {\"name\": \"%s\"}}",
                 rank_, row, escaped(kernel).c_str());
  }
  // Times are written in microseconds: start 1.5 s and end 1.5002 s give ts 1500000.000 and dur
  // 200.000.
  std::fprintf(file_,
               ",\n{\"name\": \"%s\", \"cat\": \"%s\", \"ph\": \"X\", \"pid\": %d, \"tid\": %zu, "
               "\"ts\": %.3f, \"dur\": %.3f}",
               phase, escaped(kernel).c_str(), rank_, row, start * 1e6, (end - start) * 1e6);
}

void Timeline::flush() {
  std::lock_guard<std::mutex> lock(mu_);
  if (file_ != nullptr) std::fflush(file_);
}

}  // namespace qel_tensorflow_context
}  // namespace tensorflow
