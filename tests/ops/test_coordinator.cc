// Rank 0's coordinator alone: messages of several processes in, answers out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coordinator.h"
#include "wire.h"

namespace {

using tensorflow::qel_tensorflow_context::Coordinator;
using tensorflow::qel_tensorflow_context::Kind;
using tensorflow::qel_tensorflow_context::Signature;
namespace wire = tensorflow::qel_tensorflow_context::wire;

Signature sig(std::vector<int64_t> shape, Kind kind = Kind::kAllreduce) {
  Signature s;
  s.kind = kind;
  s.dtype = 1;
  s.shapes = {std::move(shape)};
  return s;
}

// One process's message of a round.
struct Message {
  wire::Writer w;
  Message& full(const std::string& name, const Signature& s, std::vector<int64_t> payload = {},
                std::vector<std::string> labels = {}) {
    w.i64(wire::kFull);
    w.str(name);
    w.str("Test");
    w.sig(s);
    w.vec(payload);
    w.i64(static_cast<int64_t>(labels.size()));
    for (const auto& l : labels) w.str(l);
    return *this;
  }
  Message& release(const std::string& name) {
    w.i64(wire::kRelease);
    w.str(name);
    return *this;
  }
  Message& join() {
    w.i64(wire::kJoin);
    return *this;
  }
};

// The answer as lines: "ready NAME BIT [payloads]", "error NAME TEXT",
// "evict NAME", "joined R", "done R".
std::vector<std::string> answer(Coordinator& c, std::vector<Message> messages) {
  std::vector<std::string> bytes;
  for (auto& m : messages) bytes.push_back(m.w.bytes());
  std::string responses;
  int bad = -1;
  EXPECT_TRUE(c.answer(bytes, &responses, &bad));
  std::vector<std::string> out;
  wire::Reader in(responses.data(), responses.size());
  while (!in.done() && in.ok()) {
    int64_t type = 0, bit = 0, n = 0;
    std::string name, text;
    in.i64(&type);
    if (type == wire::kReady) {
      Signature s;
      in.str(&name), in.i64(&bit), in.sig(&s), in.i64(&n);
      std::string line = "ready " + name + " " + std::to_string(bit);
      for (int64_t i = 0; i < n; ++i) {
        std::vector<int64_t> p;
        in.vec(&p);
        line += " [";
        for (size_t k = 0; k < p.size(); ++k) line += (k ? "," : "") + std::to_string(p[k]);
        line += "]";
      }
      out.push_back(line);
    } else if (type == wire::kError) {
      in.str(&name), in.str(&text);
      out.push_back("error " + name + " " + text);
    } else if (type == wire::kEvict) {
      in.str(&name);
      out.push_back("evict " + name);
    } else {
      in.i64(&n);
      out.push_back((type == wire::kJoined ? "joined " : "done ") + std::to_string(n));
    }
  }
  EXPECT_TRUE(in.ok());
  return out;
}

using Lines = std::vector<std::string>;

Coordinator three() {
  return Coordinator(3, [](const Signature& s) { return "[" + std::to_string(s.shapes[0][0]) + "]"; });
}

// A name runs once every process has sent it alike, whatever the round each
// sends it in; it gets the lowest free cache bit; payloads go to everyone.
TEST(Coordinator, NameRunsOnceEveryProcessHasSentIt) {
  Coordinator c = three();
  EXPECT_EQ(answer(c, {Message().full("a", sig({2})), Message(), Message().full("a", sig({2}))}), Lines{});
  EXPECT_EQ(answer(c, {Message().full("g", sig({1}, Kind::kAllgather), {5}), Message().full("a", sig({2})),
                       Message()}),
            Lines{"ready a 0"});
  EXPECT_EQ(answer(c, {Message(), Message().full("g", sig({1}, Kind::kAllgather), {6}),
                       Message().full("g", sig({1}, Kind::kAllgather), {7})}),
            Lines{"ready g 1 [5] [6] [7]"});
}

// Signatures that differ fail the name everywhere with one text; the first
// tensor that differs is named when labelled.
TEST(Coordinator, MismatchNamesTheProcessesAndSignatures) {
  Coordinator c = three();
  EXPECT_EQ(answer(c, {Message().full("m", sig({3}), {}, {"w"}), Message().full("m", sig({4})),
                       Message().full("m", sig({3}))}),
            Lines{"error m Test name=m differs between processes, and no data was moved: processes 0,2 have "
                  "[3]; process 1 has [4]; the first tensor that differs is w; every process must make the "
                  "same named collectives with the same dtype, shapes and arguments"});
  // Nothing was cached: the next invocation takes bit 0.
  EXPECT_EQ(answer(c, {Message().full("m", sig({3})), Message().full("m", sig({3})),
                       Message().full("m", sig({3}))}),
            Lines{"ready m 0"});
}

// A cached name sent in full again is evicted (and cached anew once agreed);
// a name released by every process is evicted and its bit reused.
TEST(Coordinator, EvictionsFreeTheirBits) {
  Coordinator c = three();
  for (const char* name : {"x", "y"})
    answer(c, {Message().full(name, sig({1})), Message().full(name, sig({1})), Message().full(name, sig({1}))});
  EXPECT_EQ(answer(c, {Message().full("x", sig({2})), Message(), Message()}), Lines{"evict x"});
  EXPECT_EQ(answer(c, {Message(), Message().full("x", sig({2})), Message().full("x", sig({2}))}),
            Lines{"ready x 0"});
  EXPECT_EQ(answer(c, {Message().release("y"), Message().release("y"), Message()}), Lines{});
  EXPECT_EQ(answer(c, {Message(), Message(), Message().release("y")}), Lines{"evict y"});
  EXPECT_EQ(answer(c, {Message().full("z", sig({1})), Message().full("z", sig({1})),
                       Message().full("z", sig({1}))}),
            Lines{"ready z 1"});
}

// A joined process is not waited for; when the last joins, every join
// completes with its rank (the highest of those joining in that round).
TEST(Coordinator, JoinsCompleteWhenEveryProcessHasJoined) {
  Coordinator c = three();
  EXPECT_EQ(answer(c, {Message().full("r", sig({1})), Message(), Message().full("r", sig({1}))}), Lines{});
  EXPECT_EQ(answer(c, {Message(), Message().join(), Message()}), (Lines{"joined 1", "ready r 0"}));
  EXPECT_EQ(answer(c, {Message().join(), Message(), Message().join()}), (Lines{"joined 0", "joined 2", "done 2"}));
  // Afterwards every process counts again.
  EXPECT_EQ(answer(c, {Message().full("s", sig({1})), Message(), Message().full("s", sig({1}))}), Lines{});
}

// A message that cannot be read names its process.
TEST(Coordinator, UnreadableMessageNamesItsProcess) {
  Coordinator c = three();
  std::string responses;
  int bad = -1;
  EXPECT_FALSE(c.answer({"", std::string("\x01\x00\x00", 3), ""}, &responses, &bad));
  EXPECT_EQ(bad, 1);
}

}  // namespace
