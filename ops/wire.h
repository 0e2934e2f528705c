// The controller's messages to rank 0 and rank 0's answers: their types
// and the byte format (int64 words, length-prefixed strings and vectors).
#ifndef QEL_OPS_WIRE_H_
#define QEL_OPS_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "controller.h"

namespace tensorflow {
namespace qel_tensorflow_context {
namespace wire {

// To rank 0: a name in full (name, op name, signature, payload, labels), a
// name released (name), this process joins (nothing).
enum Message : int64_t { kFull = 1, kRelease = 2, kJoin = 3 };
// From rank 0: run a name (name, cache bit or -1, signature, payloads by
// rank), fail it (name, text), forget a cached name (name), a process has
// joined (rank), every process has (the rank that joined last).
enum Response : int64_t { kReady = 1, kError = 2, kEvict = 3, kJoined = 4, kJoinDone = 5 };

class Writer {
 public:
  void i64(int64_t v) { bytes_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void str(const std::string& s) {
    i64(static_cast<int64_t>(s.size()));
    bytes_ += s;
  }
  void vec(const std::vector<int64_t>& v) {
    i64(static_cast<int64_t>(v.size()));
    for (int64_t x : v) i64(x);
  }
  void sig(const Signature& s) {
    i64(static_cast<int64_t>(s.kind));
    i64(s.dtype);
    i64(s.op);
    i64(s.root);
    i64(s.device);
    i64(static_cast<int64_t>(s.shapes.size()));
    for (const auto& shape : s.shapes) vec(shape);
  }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

class Reader {
 public:
  Reader(const char* p, size_t n) : p_(p), end_(p + n) {}
  bool done() const { return p_ >= end_; }
  bool i64(int64_t* v) {
    if (end_ - p_ < static_cast<ptrdiff_t>(sizeof *v)) return ok_ = false;
    std::memcpy(v, p_, sizeof *v);
    p_ += sizeof *v;
    return true;
  }
  bool str(std::string* s) {
    int64_t n = 0;
    if (!i64(&n) || n < 0 || end_ - p_ < n) return ok_ = false;
    s->assign(p_, static_cast<size_t>(n));
    p_ += n;
    return true;
  }
  bool vec(std::vector<int64_t>* v) {
    int64_t n = 0;
    if (!i64(&n) || n < 0 || n > (end_ - p_) / 8) return ok_ = false;
    v->resize(static_cast<size_t>(n));
    for (auto& x : *v) i64(&x);
    return ok_;
  }
  bool sig(Signature* s) {
    int64_t kind = 0, dtype = 0, op = 0, root = 0, device = 0, n = 0;
    i64(&kind), i64(&dtype), i64(&op), i64(&root), i64(&device);
    if (!i64(&n) || n < 0 || n > (end_ - p_) / 8) return ok_ = false;
    s->kind = static_cast<Kind>(kind);
    s->dtype = static_cast<int32_t>(dtype);
    s->op = static_cast<int32_t>(op);
    s->root = static_cast<int32_t>(root);
    s->device = static_cast<int32_t>(device);
    s->shapes.resize(static_cast<size_t>(n));
    for (auto& shape : s->shapes) vec(&shape);
    return ok_;
  }
  bool ok() const { return ok_; }

 private:
  const char* p_;
  const char* end_;
  bool ok_ = true;
};

}  // namespace wire
}  // namespace qel_tensorflow_context
}  // namespace tensorflow

#endif  // QEL_OPS_WIRE_H_
