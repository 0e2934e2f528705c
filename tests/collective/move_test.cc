// The collectives that move bytes: qel_comm_allgatherv, qel_comm_alltoallv
// and qel_comm_bcast, bit for bit, with sizes that differ by rank, zero sizes,
// every root, and a small transfer limit (rounds, and blocks made of
// several pieces).
#include <functional>
#include <string>
#include <vector>

#include "qel_internal.h"
#include "test_support.h"

namespace qel_test {
namespace {

// Each byte depends on sender, receiver and offset, so data from the wrong rank or at the wrong
// place is likely to differ from the expected value.
unsigned char byte_of(int from, int to, size_t i) { return static_cast<unsigned char>(i * 31 + from * 7 + to * 3 + 1); }

// Sets the transfer limit for one scope (0: the default).
class TransferLimit {
 public:
  // The limit holds for the scope only. The destructor restores the default even when an ASSERT
  // ends the test early, so a small limit does not leak into later tests.
  explicit TransferLimit(int64_t bytes) { qel_internal_set_transfer_bytes(bytes); }
  ~TransferLimit() { qel_internal_set_transfer_bytes(0); }
};

// The guard is written one byte past every receive area; finding it unchanged shows that nothing
// was written beyond the data.
constexpr unsigned char kGuard = 0xEE;

// Bytes that rank r contributes to a gather of the given shape.
size_t gather_bytes(int shape, int r) {
  // Shape 1 gives rank 0 100 bytes, rank 1 457 and rank 2 814, so no two ranks send the same
  // amount.
  switch (shape) {
    case 0: return 1000;                           // all equal
    case 1: return 100 + 357 * static_cast<size_t>(r);  // all different
    case 2: return r == 1 ? 0 : 53 + r;            // one rank sends nothing
    default: return 0;                             // nobody sends anything
  }
}

TEST(Allgatherv, EveryRanksBytesInRankOrder) {
  for (int shape = 0; shape < 4; ++shape) {
    // A limit of 5 bytes forces many rounds for every block; 0 keeps the default.
    for (int64_t limit : {0, 5, 64}) {
      for (bool in_place : {false, true}) {
        {
          SCOPED_TRACE(testing::Message() << "shape " << shape << " limit " << limit << (in_place ? " in place" : ""));
          TransferLimit transfer(limit);
          std::vector<size_t> sizes(static_cast<size_t>(g_size));
          // at holds prefix sums: at[r] is where rank r's block begins in recv, and at[g_size] is
          // the total.
          std::vector<size_t> at(static_cast<size_t>(g_size) + 1, 0);
          for (int r = 0; r < g_size; ++r) {
            sizes[r] = gather_bytes(shape, r);
            at[r + 1] = at[r] + sizes[r];
          }
          std::vector<unsigned char> recv(at[g_size] + 1, 0);
          recv[at[g_size]] = kGuard;
          std::vector<unsigned char> send(sizes[g_rank]);
          // The receiver argument is 0 because every rank receives the same bytes from a given
          // sender.
          for (size_t i = 0; i < send.size(); ++i) send[i] = byte_of(g_rank, 0, i);
          const unsigned char* from = send.data();
          // In place, this rank's bytes already sit at their own offset in recv and the send
          // pointer points there. The overlap case further down shows that a send area one byte
          // off that slot is refused.
          if (in_place) {
            std::copy(send.begin(), send.end(), recv.begin() + static_cast<long>(at[g_rank]));
            from = recv.data() + at[g_rank];
          }
          ASSERT_EQ(qel_comm_allgatherv(from, sizes[g_rank], recv.data(), sizes.data(), QEL_BYTE, world(), nullptr), QEL_SUCCESS);
          int wrong = 0;
          for (int r = 0; r < g_size; ++r)
            for (size_t i = 0; i < sizes[r]; ++i) wrong += recv[at[r] + i] != byte_of(r, 0, i);
          EXPECT_EQ(wrong, 0);
          EXPECT_EQ(recv[at[g_size]], kGuard);
        }
      }
    }
  }
}

// Block (from -> to) has this many bytes: different for every pair, some 0.
size_t block_bytes(int shape, int from, int to) {
  switch (shape) {
    case 0: return 64;
    // Shape 1 makes the size depend on direction. From rank 1 to rank 2 gives 20 + 31 + 14 = 65
    // bytes, while from 2 to 1 gives (10 + 11) % 7 == 0 and so an empty block.
    case 1: return (from * 5 + to * 11) % 7 == 0 ? 0 : 20 + 31 * static_cast<size_t>(from) + 7 * static_cast<size_t>(to);
    default: return 0;
  }
}

TEST(Alltoallv, BlockIGoesToRankI) {
  for (int shape = 0; shape < 3; ++shape) {
    for (int64_t limit : {0, 5, 64}) {
      SCOPED_TRACE(testing::Message() << "shape " << shape << " limit " << limit);
      TransferLimit transfer(limit);
      std::vector<size_t> send_bytes(static_cast<size_t>(g_size)), recv_bytes(static_cast<size_t>(g_size));
      size_t sent = 0, received = 0;
      for (int r = 0; r < g_size; ++r) {
        send_bytes[r] = block_bytes(shape, g_rank, r);
        // What this rank receives from r must equal what r sends to it, so the same formula is
        // used with the ranks swapped.
        recv_bytes[r] = block_bytes(shape, r, g_rank);
        sent += send_bytes[r];
        received += recv_bytes[r];
      }
      std::vector<unsigned char> send(sent), recv(received + 1, 0);
      recv[received] = kGuard;
      // Blocks lie back to back in rank order; at grows by block r's size in the increment step,
      // before r moves on.
      for (int r = 0, at = 0; r < g_size; at += static_cast<int>(send_bytes[r++]))
        for (size_t i = 0; i < send_bytes[r]; ++i) send[at + i] = byte_of(g_rank, r, i);
      const std::vector<unsigned char> sent_copy = send;
      ASSERT_EQ(qel_comm_alltoallv(send.data(), send_bytes.data(), recv.data(), recv_bytes.data(), QEL_BYTE, world(),
                                 nullptr),
                QEL_SUCCESS);
      int wrong = 0;
      for (int r = 0, at = 0; r < g_size; at += static_cast<int>(recv_bytes[r++]))
        for (size_t i = 0; i < recv_bytes[r]; ++i) wrong += recv[at + i] != byte_of(r, g_rank, i);
      EXPECT_EQ(wrong, 0);
      EXPECT_EQ(recv[received], kGuard);
      // alltoallv must leave its send buffer unchanged.
      EXPECT_EQ(send, sent_copy);
    }
  }
}

TEST(Bcast, FromEveryRoot) {
  for (int root = 0; root < g_size; ++root) {
    // The sizes include 0, for which null pointers are passed, and 1 MiB + 3, which is not a
    // multiple of any power of two above 1.
    for (size_t bytes : {size_t{0}, size_t{1}, size_t{1000}, (size_t{1} << 20) + 3}) {
      for (int64_t limit : {0, 7}) {
        if (limit != 0 && bytes > 1000) continue;  // a million rounds of 7 bytes prove nothing more
        SCOPED_TRACE(testing::Message() << "root " << root << " bytes " << bytes << " limit " << limit);
        TransferLimit transfer(limit);
        std::vector<unsigned char> buf(bytes + 1, 0);
        buf[bytes] = kGuard;
        // Only the root fills the buffer; the others keep zeros, so a match shows that the bytes
        // arrived.
        if (g_rank == root)
          for (size_t i = 0; i < bytes; ++i) buf[i] = byte_of(root, 1, i);
        ASSERT_EQ(qel_comm_bcast(bytes ? buf.data() : nullptr, bytes ? buf.data() : nullptr, bytes, QEL_BYTE, root, world(),
                                 nullptr), QEL_SUCCESS);
        int wrong = 0;
        for (size_t i = 0; i < bytes; ++i) wrong += buf[i] != byte_of(root, 1, i);
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(buf[bytes], kGuard);
      }
    }
  }
}

struct BadMove {
  const char* what;
  const char* fn;
  std::function<int()> call;
};

TEST(Moves, BadArgumentsAreRefusedWithOneLine) {
  std::vector<unsigned char> a(64 * g_size), b(64 * g_size);
  std::vector<size_t> sizes(static_cast<size_t>(g_size), 8), zeros(static_cast<size_t>(g_size), 0);
  std::vector<size_t> wrong_own = sizes;
  // Only this rank's own entry differs from the 8 bytes it passes, so its send size and the sizes
  // array disagree.
  wrong_own[g_rank] = 9;
  // Every rank makes each call with the same kind of fault. Each call must be refused with
  // QEL_ERR_INVALID_ARG and exactly one line naming its function.
  const BadMove calls[] = {
      {"own size differs", "qel_comm_allgatherv",
       [&] { return qel_comm_allgatherv(a.data(), 8, b.data(), wrong_own.data(), QEL_BYTE, world(), nullptr); }},
      {"null sizes", "qel_comm_allgatherv", [&] { return qel_comm_allgatherv(a.data(), 8, b.data(), nullptr, QEL_BYTE, world(), nullptr); }},
      {"null receive buffer", "qel_comm_allgatherv",
       [&] { return qel_comm_allgatherv(a.data(), 8, nullptr, sizes.data(), QEL_BYTE, world(), nullptr); }},
      {"overlap", "qel_comm_allgatherv",
       [&] { return qel_comm_allgatherv(b.data() + 8 * g_rank + 1, 8, b.data(), sizes.data(), QEL_BYTE, world(), nullptr); }},
      {"null send sizes", "qel_comm_alltoallv",
       [&] { return qel_comm_alltoallv(a.data(), nullptr, b.data(), sizes.data(), QEL_BYTE, world(), nullptr); }},
      {"own block differs", "qel_comm_alltoallv",
       [&] { return qel_comm_alltoallv(a.data(), wrong_own.data(), b.data(), sizes.data(), QEL_BYTE, world(), nullptr); }},
      {"overlap", "qel_comm_alltoallv",
       [&] { return qel_comm_alltoallv(a.data(), sizes.data(), a.data() + 4, sizes.data(), QEL_BYTE, world(), nullptr); }},
      {"null send buffer", "qel_comm_alltoallv",
       [&] { return qel_comm_alltoallv(nullptr, sizes.data(), b.data(), sizes.data(), QEL_BYTE, world(), nullptr); }},
      {"root past the last rank", "qel_comm_bcast", [&] { return qel_comm_bcast(a.data(), a.data(), 8, QEL_BYTE, g_size, world(), nullptr); }},
      {"negative root", "qel_comm_bcast", [&] { return qel_comm_bcast(a.data(), a.data(), 8, QEL_BYTE, -1, world(), nullptr); }},
      {"null buffer", "qel_comm_bcast", [&] { return qel_comm_bcast(nullptr, nullptr, 8, QEL_BYTE, 0, world(), nullptr); }},
  };
  for (const BadMove& c : calls) {
    int rc = -1;
    const std::string err = stderr_of([&] { rc = c.call(); });
    EXPECT_EQ(rc, QEL_ERR_INVALID_ARG) << c.fn << ": " << c.what;
    EXPECT_TRUE(is_one_line_from(err, c.fn)) << c.what;
  }
  // Nothing to move anywhere: done at once, null pointers allowed.
  const std::string quiet = stderr_of([&] {
    // When no rank moves any bytes, null pointers are accepted. Root g_size - 1 is the last valid
    // root, so the zero-byte broadcast succeeds.
    EXPECT_EQ(qel_comm_allgatherv(nullptr, 0, nullptr, zeros.data(), QEL_BYTE, world(), nullptr), QEL_SUCCESS);
    EXPECT_EQ(qel_comm_alltoallv(nullptr, zeros.data(), nullptr, zeros.data(), QEL_BYTE, world(), nullptr), QEL_SUCCESS);
    EXPECT_EQ(qel_comm_bcast(nullptr, nullptr, 0, QEL_BYTE, g_size - 1, world(), nullptr), QEL_SUCCESS);
  });
  EXPECT_EQ(quiet, "");
}

}  // namespace
}  // namespace qel_test
