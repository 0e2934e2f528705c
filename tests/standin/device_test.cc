// libqel's device paths on the stand-in device (standin.cc), across
// processes: stream order with a caller's stream, the agreed order of NCCL
// calls, binding and buffer reuse.
//
// Device memory is host memory here, so a test can look at what a buffer
// holds right now (peek), before or after a documented wait.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>
#include <mpi.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "qel.h"
#include "qel_half.h"
#include "qel_internal.h"
#include "qel_stream.h"

#include "standin.h"
#include "typed.h"

namespace {

int g_rank = 0;
int g_size = 1;
int g_device = -1;
bool g_nccl = true;  // "mpi" as the first argument: device buffers go through MPI

qel_comm_t world() {
  qel_comm_t w = nullptr;
  qel_comm_world(&w);
  return w;
}

bool lazy() {
  const char* v = std::getenv("QEL_STANDIN_ORDER");
  return v == nullptr || std::strcmp(v, "others-first") != 0;
}

template <class T>
std::vector<T> peek(const void* device_buf, size_t n) {
  std::vector<T> v(n);
  std::memcpy(v.data(), device_buf, n * sizeof(T));
  return v;
}

bool all_garbage(const std::vector<float>& v) {
  for (float f : v) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    if (bits != 0xffffffffu) return false;
  }
  return true;
}

struct DeviceBuffer {
  explicit DeviceBuffer(size_t bytes) { EXPECT_EQ(cudaMalloc(&p, bytes), cudaSuccess); }
  // Holding bytes bytes of host data, written through the library.
  DeviceBuffer(const void* host, size_t bytes) : DeviceBuffer(bytes) {
    EXPECT_EQ(qel_memcpy_host_to_device(p, host, bytes), QEL_SUCCESS);
    EXPECT_EQ(qel_memsync(), QEL_SUCCESS);
  }
  ~DeviceBuffer() { cudaFree(p); }
  void* p = nullptr;
};

struct Stream {
  Stream() { cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking); }
  ~Stream() { cudaStreamDestroy(s); }
  cudaStream_t s = nullptr;
};

// Values of rank r: r + 1 + i, exact in float and half sums.
std::vector<float> values(int r, size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(r + 1 + static_cast<int>(i % 7));
  return v;
}

std::vector<float> sum_of_values(size_t n) {
  std::vector<float> s(n, 0.0f);
  for (int r = 0; r < g_size; ++r) {
    const std::vector<float> v = values(r, n);
    for (size_t i = 0; i < n; ++i) s[i] += v[i];
  }
  return s;
}

// The caller's stream writes the input (deferred until something waits for
// it); the library must wait for it before reading.
TEST(StandinDevice, InputsAreReadAfterTheCallersStream) {
  const size_t n = 64, bytes = n * sizeof(float);
  Stream tf;
  DeviceBuffer src(bytes), dst(bytes);
  const std::vector<float> h = values(g_rank, n);
  ASSERT_EQ(cudaMemcpyAsync(src.p, h.data(), bytes, cudaMemcpyHostToDevice, tf.s), cudaSuccess);
  void* const srcs[] = {src.p};
  const size_t sizes[] = {bytes};
  if (lazy()) {
    // Without the wait the library reads what the buffer held before.
    ASSERT_EQ(qel_memcpy_gather(dst.p, srcs, sizes, 1), QEL_SUCCESS);
    ASSERT_EQ(qel_memsync(), QEL_SUCCESS);
    EXPECT_TRUE(all_garbage(peek<float>(dst.p, n)));
  }
  ASSERT_EQ(qel_after_stream(tf.s), QEL_SUCCESS);
  ASSERT_EQ(qel_memcpy_gather(dst.p, srcs, sizes, 1), QEL_SUCCESS);
  ASSERT_EQ(qel_memsync(), QEL_SUCCESS);
  EXPECT_EQ(peek<float>(dst.p, n), h);
}

// The library's results reach the caller's stream only through the
// documented wait.
TEST(StandinDevice, OutputsReachTheCallersStreamAfterTheWait) {
  const size_t n = 32, bytes = n * sizeof(float);
  Stream tf;
  const std::vector<float> h = values(g_rank, n);
  DeviceBuffer packed(h.data(), bytes), out(bytes);
  void* const dsts[] = {out.p};
  const size_t sizes[] = {bytes};
  ASSERT_EQ(qel_memcpy_scatter(dsts, sizes, 1, packed.p), QEL_SUCCESS);
  std::vector<float> back(n);
  if (lazy()) {
    ASSERT_EQ(cudaMemcpyAsync(back.data(), out.p, bytes, cudaMemcpyDeviceToHost, tf.s), cudaSuccess);
    EXPECT_TRUE(all_garbage(back));
  }
  ASSERT_EQ(qel_stream_after_library(tf.s), QEL_SUCCESS);
  ASSERT_EQ(cudaMemcpyAsync(back.data(), out.p, bytes, cudaMemcpyDeviceToHost, tf.s), cudaSuccess);
  EXPECT_EQ(back, h);
}

// A started reduction is in the buffer after qel_wait, not before.
TEST(StandinDevice, AsyncResultStaleBeforeWaitExactAfter) {
  const size_t n = 48, bytes = n * sizeof(float);
  const std::vector<float> h = values(g_rank, n);
  DeviceBuffer buf(h.data(), bytes);
  uint64_t handle = 0;
  ASSERT_EQ(qel_allreduce_async(buf.p, n, QEL_FLOAT, 0, &handle), QEL_SUCCESS);
  EXPECT_EQ(peek<float>(buf.p, n), h);  // still this process's own values
  ASSERT_EQ(qel_wait(handle), QEL_SUCCESS);
  EXPECT_EQ(peek<float>(buf.p, n), sum_of_values(n));
}

// The synchronous collectives of the GPU kernels: input written on the
// caller's stream, result read on it, nothing drained on the host.
struct OnStreamCase {
  QEL_Type type;
  int average;
};

TEST(StandinDevice, CollectivesInStreamOrder) {
  const size_t n = 40;
  const OnStreamCase cases[] = {{QEL_FLOAT, 0}, {QEL_FLOAT, 1}, {QEL_HALF, 0}, {QEL_HALF, 1}};
  for (const OnStreamCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " average " << c.average);
    const size_t esize = c.type == QEL_HALF ? 2 : 4;
    // Half: tiny values too, which an average that scales before summing
    // loses (3 x 2^-24 / 3 is 2^-24, but 2^-24 / 3 rounds to 0).
    std::vector<char> h(n * esize);
    const std::vector<float> v = values(g_rank, n);
    for (size_t i = 0; i < n; ++i) {
      if (c.type == QEL_HALF) {
        const uint16_t x = i % 2 ? qel::float_to_half(v[i]) : uint16_t{1};  // 1 = 2^-24
        std::memcpy(&h[i * esize], &x, esize);
      } else {
        std::memcpy(&h[i * esize], &v[i], esize);
      }
    }
    // The reference: the host path, same data, same arithmetic.
    std::vector<char> want = h;
    ASSERT_EQ(qel_allreduce(want.data(), n, c.type, c.average), QEL_SUCCESS);

    Stream tf;
    DeviceBuffer src(n * esize), dst(n * esize);
    ASSERT_EQ(cudaMemcpyAsync(src.p, h.data(), n * esize, cudaMemcpyHostToDevice, tf.s), cudaSuccess);
    ASSERT_EQ(qel_comm_allreduce(src.p, dst.p, n, c.type, c.average ? QEL_OP_AVERAGE : QEL_OP_SUM, world(), tf.s),
              QEL_SUCCESS);
    std::vector<char> got(n * esize), input(n * esize);
    ASSERT_EQ(cudaMemcpyAsync(got.data(), dst.p, n * esize, cudaMemcpyDeviceToHost, tf.s), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(input.data(), src.p, n * esize, cudaMemcpyDeviceToHost, tf.s), cudaSuccess);
    EXPECT_EQ(input, h);
    if (c.type == QEL_FLOAT && c.average) {
      // Scaling before or after the sum differs in the last bit at most.
      for (size_t i = 0; i < n; ++i) {
        float a, b;
        std::memcpy(&a, &got[i * 4], 4);
        std::memcpy(&b, &want[i * 4], 4);
        EXPECT_NEAR(a, b, 1e-6f * std::fabs(b)) << i;
      }
    } else {
      EXPECT_EQ(got, want);
    }
  }

  // Broadcast, 3 bytes more than a multiple of 4.
  const int bytes = 203;
  std::vector<char> h(bytes), want(bytes);
  for (int i = 0; i < bytes; ++i) {
    h[i] = static_cast<char>(i * 7 + g_rank);
    want[i] = static_cast<char>(i * 7);
  }
  Stream tf;
  DeviceBuffer src(bytes), dst(bytes);
  ASSERT_EQ(cudaMemcpyAsync(src.p, h.data(), bytes, cudaMemcpyHostToDevice, tf.s), cudaSuccess);
  ASSERT_EQ(qel_comm_bcast(src.p, dst.p, bytes, QEL_BYTE, 0, world(), tf.s), QEL_SUCCESS);
  std::vector<char> got(bytes);
  ASSERT_EQ(cudaMemcpyAsync(got.data(), dst.p, bytes, cudaMemcpyDeviceToHost, tf.s), cudaSuccess);
  EXPECT_EQ(got, want);
}

// Calls the NCCL log of this process since the last clear, one line each.
std::string nccl_log() {
  std::string log;
  for (int i = 0; i < qel_standin_log_lines(); ++i) log += std::string(qel_standin_log_line(i)) + "\n";
  return log;
}

// Host data written to a device buffer on the caller's stream (deferred
// until something waits for it), and device results read back on it.
void* on_device(DeviceBuffer& d, const void* host, size_t bytes, cudaStream_t s) {
  if (bytes > 0) EXPECT_EQ(cudaMemcpyAsync(d.p, host, bytes, cudaMemcpyHostToDevice, s), cudaSuccess);
  return d.p;
}

std::vector<unsigned char> from_device(const void* p, size_t bytes, cudaStream_t s) {
  std::vector<unsigned char> v(bytes);
  if (bytes > 0) EXPECT_EQ(cudaMemcpyAsync(v.data(), p, bytes, cudaMemcpyDeviceToHost, s), cudaSuccess);
  return v;
}

// qel_comm_allreduce on device buffers against the host path on the same data: NCCL's
// types (a float average through ncclAvg, others divided afterwards), and
// those it lacks through host memory (16-bit integers, complex products).
TEST(StandinDevice, ReductionsOfEveryKindInStreamOrder) {
  struct Case {
    QEL_Type type;
    QEL_Op op;
    int divisor;
    const char* nccl;  // the NCCL call expected, or "" for none
  };
  const Case cases[] = {
      {QEL_FLOAT, QEL_OP_SUM, 0, "allreduce count=300 type=float op=sum"},
      {QEL_DOUBLE, QEL_OP_MAX, 0, "allreduce count=300 type=double op=max"},
      {QEL_INT32, QEL_OP_PRODUCT, 0, "allreduce count=300 type=int32 op=prod"},
      {QEL_UINT8, QEL_OP_MIN, 0, "allreduce count=300 type=uint8 op=min"},
      {QEL_BOOL, QEL_OP_SUM, 0, "allreduce count=300 type=uint8 op=max"},
      {QEL_BOOL, QEL_OP_PRODUCT, 0, "allreduce count=300 type=uint8 op=min"},
      {QEL_BFLOAT16, QEL_OP_SUM, 3, "allreduce count=300 type=bfloat16 op=sum"},
      {QEL_HALF, QEL_OP_MAX, 0, "allreduce count=300 type=half op=max"},
      {QEL_COMPLEX64, QEL_OP_SUM, 0, "allreduce count=600 type=float op=sum"},
      {QEL_DOUBLE, QEL_OP_SUM, g_size + 1, "allreduce count=300 type=double op=sum"},  // not ncclAvg's
      {QEL_INT16, QEL_OP_SUM, 0, ""},
      {QEL_UINT16, QEL_OP_MAX, 0, ""},
      {QEL_COMPLEX128, QEL_OP_PRODUCT, 0, ""},
  };
  const int64_t n = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << qel_test::type_name(c.type) << " " << qel_test::op_name(c.op) << " / "
                                    << c.divisor);
    qel_test::Typed input(c.type, n);
    input.fill(g_rank);
    qel_test::Typed want = input;
    const QEL_Op op = c.divisor > 1 ? qel_op_average_over(c.divisor) : c.op;
    ASSERT_EQ(qel_comm_allreduce(want.data(), want.data(), n, c.type, op, world(), nullptr), QEL_SUCCESS);

    Stream tf;
    DeviceBuffer src(input.bytes()), dst(input.bytes());
    qel_standin_clear_log();
    ASSERT_EQ(qel_comm_allreduce(on_device(src, input.data(), input.bytes(), tf.s), dst.p, n, c.type, op, world(), tf.s),
              QEL_SUCCESS);
    qel_test::Typed got(c.type, n);
    got.raw() = from_device(dst.p, got.bytes(), tf.s);
    // NCCL's minimum and maximum of NaN are its own: the two special
    // elements are left out.
    const int64_t from = qel_test::is_real_floating(c.type) && c.op != QEL_OP_SUM ? 2 : 0;
    EXPECT_TRUE(qel_test::same_elements(c.type, got, want, from));
    if (g_nccl) EXPECT_EQ(nccl_log(), *c.nccl ? std::string(c.nccl) + "\n" : "");
  }
}

// The byte-moving collectives and reduce-scatter in stream order, with
// sizes equal on every rank (one NCCL call) and different (a group).
TEST(StandinDevice, GathersAndScattersInStreamOrder) {
  for (bool equal : {true, false}) {
    SCOPED_TRACE(equal ? "equal sizes" : "sizes that differ by rank");
    auto bytes_of = [&](int from, int to) -> size_t { return equal ? 48 : (from * 3 + to) % 4 == 1 ? 0 : 16 + 8 * from + to; };
    std::vector<size_t> gather(static_cast<size_t>(g_size)), sends(gather), recvs(gather);
    size_t gathered = 0, sent = 0, received = 0;
    for (int r = 0; r < g_size; ++r) {
      gathered += gather[r] = bytes_of(r, 0);
      sent += sends[r] = bytes_of(g_rank, r);
      received += recvs[r] = bytes_of(r, g_rank);
    }
    std::vector<unsigned char> mine(std::max<size_t>(gather[g_rank], sent) + 1);
    for (size_t i = 0; i < mine.size(); ++i) mine[i] = static_cast<unsigned char>(i * 13 + g_rank * 5 + 1);
    Stream tf;

    std::vector<unsigned char> want(gathered);
    ASSERT_EQ(qel_comm_allgatherv(mine.data(), gather[g_rank], want.data(), gather.data(), QEL_BYTE, world(), nullptr),
              QEL_SUCCESS);
    DeviceBuffer gsrc(gather[g_rank] + 1), gdst(gathered + 1);
    qel_standin_clear_log();
    ASSERT_EQ(qel_comm_allgatherv(on_device(gsrc, mine.data(), gather[g_rank], tf.s), gather[g_rank], gdst.p,
                                  gather.data(), QEL_BYTE, world(), tf.s),
              QEL_SUCCESS);
    EXPECT_EQ(from_device(gdst.p, gathered, tf.s), want);
    const bool same = std::count(gather.begin(), gather.end(), gather[0]) == g_size;
    if (g_nccl) EXPECT_NE(nccl_log().find(same ? "allgather count=" : "broadcast"), std::string::npos) << nccl_log();

    want.assign(received, 0);
    ASSERT_EQ(qel_comm_alltoallv(mine.data(), sends.data(), want.data(), recvs.data(), QEL_BYTE, world(), nullptr),
              QEL_SUCCESS);
    DeviceBuffer asrc(sent + 1), adst(received + 1);
    qel_standin_clear_log();
    ASSERT_EQ(qel_comm_alltoallv(on_device(asrc, mine.data(), sent, tf.s), sends.data(), adst.p, recvs.data(),
                                 QEL_BYTE, world(), tf.s),
              QEL_SUCCESS);
    EXPECT_EQ(from_device(adst.p, received, tf.s), want);
    if (g_nccl && g_size > 1) EXPECT_NE(nccl_log().find("group calls="), std::string::npos) << nccl_log();

    for (QEL_Type type : {QEL_FLOAT, QEL_INT16}) {
      std::vector<int64_t> counts(static_cast<size_t>(g_size));
      int64_t total = 0;
      for (int r = 0; r < g_size; ++r) total += counts[r] = static_cast<int64_t>(bytes_of(r, 1) / 4);
      qel_test::Typed input(type, total);
      input.fill(g_rank);
      qel_test::Typed host(type, counts[g_rank]), got(type, counts[g_rank]);
      ASSERT_EQ(qel_comm_reducescatter(input.data(), host.data(), counts.data(), type, QEL_OP_SUM, world(), nullptr),
                QEL_SUCCESS);
      DeviceBuffer rsrc(input.bytes() + 1), rdst(host.bytes() + 1);
      qel_standin_clear_log();
      ASSERT_EQ(qel_comm_reducescatter(on_device(rsrc, input.data(), input.bytes(), tf.s), rdst.p, counts.data(), type,
                                       QEL_OP_SUM, world(), tf.s),
                QEL_SUCCESS);
      got.raw() = from_device(rdst.p, got.bytes(), tf.s);
      EXPECT_TRUE(qel_test::same_elements(type, got, host)) << qel_test::type_name(type);
      const bool same_counts = std::count(counts.begin(), counts.end(), counts[0]) == g_size;
      const std::string expected = type == QEL_INT16 || total == 0 ? "" : same_counts ? "reducescatter" : "reduce count";
      if (g_nccl && !expected.empty()) EXPECT_NE(nccl_log().find(expected), std::string::npos) << nccl_log();
      if (g_nccl && expected.empty()) EXPECT_EQ(nccl_log(), "");
    }
  }

  // A broadcast from the last rank, of a size_t count.
  const size_t bytes = 203;
  std::vector<unsigned char> h(bytes), want(bytes);
  for (size_t i = 0; i < bytes; ++i) {
    h[i] = static_cast<unsigned char>(i * 7 + g_rank);
    want[i] = static_cast<unsigned char>(i * 7 + g_size - 1);
  }
  Stream tf;
  DeviceBuffer src(bytes), dst(bytes);
  qel_comm_t world = nullptr;
  ASSERT_EQ(qel_comm_world(&world), QEL_SUCCESS);
  ASSERT_EQ(qel_comm_bcast(on_device(src, h.data(), bytes, tf.s), dst.p, bytes, QEL_BYTE, g_size - 1, world, tf.s),
            QEL_SUCCESS);
  EXPECT_EQ(from_device(dst.p, bytes, tf.s), want);
}

// The average over comm of n elements of type, on device buffers in tf's
// order.
template <class T>
std::vector<T> average_on_device(const T* in, size_t n, QEL_Type type, qel_comm_t comm, Stream& tf) {
  DeviceBuffer src(n * sizeof(T)), dst(n * sizeof(T));
  EXPECT_EQ(qel_comm_allreduce(on_device(src, in, n * sizeof(T), tf.s), dst.p, n, type, QEL_OP_AVERAGE, comm, tf.s),
            QEL_SUCCESS);
  const std::vector<unsigned char> bytes = from_device(dst.p, n * sizeof(T), tf.s);
  EXPECT_EQ(cudaStreamSynchronize(tf.s), cudaSuccess);
  std::vector<T> out(n);
  std::memcpy(out.data(), bytes.data(), n * sizeof(T));
  return out;
}

// A communicator made from a list of ranks (all in reverse order; the last
// and the first) reduces and broadcasts device buffers in stream order
// (through host copies): averages over its own size, integers floored.
TEST(StandinDevice, CommunicatorsOfListedRanks) {
  std::vector<int> reversed(g_size);
  for (int r = 0; r < g_size; ++r) reversed[r] = g_size - 1 - r;
  const std::vector<int> ends = g_size > 1 ? std::vector<int>{g_size - 1, 0} : std::vector<int>{0};
  for (const std::vector<int>& ranks : {reversed, ends}) {
    qel_standin_clear_log();
    qel_comm_t comm = nullptr;
    ASSERT_EQ(qel_comm_create(ranks.data(), static_cast<int>(ranks.size()), &comm), QEL_SUCCESS);
    const auto at = std::find(ranks.begin(), ranks.end(), g_rank);
    ASSERT_EQ(comm != nullptr, at != ranks.end());
    if (comm == nullptr) continue;
    const int n = static_cast<int>(ranks.size());
    Stream tf;
    const int32_t mine[3] = {-5 * g_rank, 7 + g_rank, -1 - g_rank};
    const std::vector<int32_t> avg = average_on_device(mine, 3, QEL_INT32, comm, tf);
    for (int i = 0; i < 3; ++i) {
      int64_t sum = 0;
      for (int r : ranks) sum += i == 0 ? -5 * r : i == 1 ? 7 + r : -1 - r;
      const int64_t floor = sum / n - (sum % n != 0 && sum < 0 ? 1 : 0);
      EXPECT_EQ(avg[i], floor) << "element " << i;
    }
    const float f[2] = {1.0f + g_rank, 2.0f};
    const std::vector<float> favg = average_on_device(f, 2, QEL_FLOAT, comm, tf);
    float expected = 0;
    for (int r : ranks) expected += 1.0f + r;
    EXPECT_EQ(favg[0], expected / n);
    const int32_t root_value[2] = {g_rank, 40 + g_rank};
    DeviceBuffer bsrc(sizeof root_value), bdst(sizeof root_value);
    ASSERT_EQ(qel_comm_bcast(on_device(bsrc, root_value, sizeof root_value, tf.s), bdst.p, 2, QEL_INT32, n - 1, comm, tf.s),
              QEL_SUCCESS);
    const std::vector<unsigned char> bgot = from_device(bdst.p, sizeof root_value, tf.s);
    ASSERT_EQ(cudaStreamSynchronize(tf.s), cudaSuccess);
    int32_t b[2];
    std::memcpy(b, bgot.data(), sizeof b);
    EXPECT_EQ(b[1], 40 + ranks[n - 1]);
    EXPECT_EQ(nccl_log(), "");  // none on the job's NCCL communicator
    EXPECT_EQ(qel_comm_free(comm), QEL_SUCCESS);
  }
}

// This process's NCCL call log: lines lines, the same as rank 0's.
void expect_log_everywhere(int lines) {
  std::string log;
  for (int i = 0; i < qel_standin_log_lines(); ++i) log += std::string(qel_standin_log_line(i)) + "\n";
  EXPECT_EQ(qel_standin_log_lines(), lines) << log;
  int length = static_cast<int>(log.size());
  MPI_Bcast(&length, 1, MPI_INT, 0, MPI_COMM_WORLD);
  std::string first = g_rank == 0 ? log : std::string(length, '\0');
  MPI_Bcast(&first[0], length, MPI_CHAR, 0, MPI_COMM_WORLD);
  EXPECT_EQ(log, first);
}

// Three threads, one per family, started in an order that depends on the
// rank: the NCCL calls still come out identical on every process.
TEST(StandinDevice, NcclCallsIdenticalAcrossProcesses) {
  if (!g_nccl) GTEST_SKIP() << "no NCCL in mode \"mpi\"";
  qel_standin_clear_log();
  const int rounds = 6;
  bool ok[3] = {true, true, true};
  auto allreduces = [&] {
    for (int k = 0; k < rounds; ++k) {
      const size_t n = 8 + k;
      DeviceBuffer buf(values(g_rank, n).data(), n * 4);
      ok[0] = ok[0] && qel_allreduce(buf.p, n, QEL_FLOAT, 0) == QEL_SUCCESS && peek<float>(buf.p, n) == sum_of_values(n);
    }
  };
  auto bcasts = [&] {
    for (int k = 0; k < rounds; ++k) {
      const int bytes = 16 + k;
      DeviceBuffer buf(std::vector<char>(bytes, static_cast<char>(g_rank + k)).data(), bytes);
      ok[1] = ok[1] && qel_bcast(buf.p, bytes, QEL_BYTE, 0) == QEL_SUCCESS &&
              peek<char>(buf.p, bytes) == std::vector<char>(bytes, static_cast<char>(k));
    }
  };
  auto asyncs = [&] {
    for (int k = 0; k < rounds; ++k) {
      const size_t n = 4 + k;
      DeviceBuffer buf(values(g_rank, n).data(), n * 4);
      uint64_t handle = 0;
      ok[2] = ok[2] && qel_allreduce_async(buf.p, n, QEL_FLOAT, 0, &handle) == QEL_SUCCESS &&
              qel_wait(handle) == QEL_SUCCESS && peek<float>(buf.p, n) == sum_of_values(n);
    }
  };
  std::function<void()> jobs[] = {allreduces, bcasts, asyncs};
  std::vector<std::thread> threads;
  for (int j = 0; j < 3; ++j) {
    const int which = (j + g_rank) % 3;
    threads.emplace_back([&, which, j] {
      cudaSetDevice(g_device);  // a new thread starts on device 0
      std::this_thread::sleep_for(std::chrono::milliseconds(3 * j));
      jobs[which]();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(ok[0] && ok[1] && ok[2]);

  expect_log_everywhere(3 * rounds);
}

// With the caller ordering its device calls (one thread, one order on every
// process, as the op library's controller does), the calls go out as they
// come: the same NCCL calls everywhere, and no agreement round.
TEST(StandinDevice, CallerOrdersIssuesWithoutRounds) {
  if (!g_nccl) GTEST_SKIP() << "no NCCL in mode \"mpi\"";
  ASSERT_EQ(qel_device_caller_orders(1), QEL_SUCCESS);
  qel_standin_clear_log();
  const long rounds = qel_internal_device_rounds();
  const int steps = 4;
  for (int k = 0; k < steps; ++k) {
    const size_t n = 8 + k;
    DeviceBuffer a(values(g_rank, n).data(), n * 4), b(values(g_rank, n).data(), n * 4);
    EXPECT_EQ(qel_comm_allreduce(a.p, a.p, n, QEL_FLOAT, QEL_OP_SUM, world(), nullptr), QEL_SUCCESS);
    EXPECT_EQ(peek<float>(a.p, n), sum_of_values(n));
    uint64_t handle = 0;
    EXPECT_EQ(qel_allreduce_async(b.p, n, QEL_FLOAT, 0, &handle), QEL_SUCCESS);
    EXPECT_EQ(qel_wait(handle), QEL_SUCCESS);
    EXPECT_EQ(peek<float>(b.p, n), sum_of_values(n));
    DeviceBuffer c(std::vector<char>(16, static_cast<char>(g_rank + k)).data(), 16);
    EXPECT_EQ(qel_bcast(c.p, 16, QEL_BYTE, 0), QEL_SUCCESS);
    EXPECT_EQ(peek<char>(c.p, 16), std::vector<char>(16, static_cast<char>(k)));
  }
  EXPECT_EQ(qel_internal_device_rounds(), rounds);
  expect_log_everywhere(3 * steps);
  ASSERT_EQ(qel_device_caller_orders(0), QEL_SUCCESS);
}

// The worker makes rounds only while a call is queued: a process whose call
// waits for late peers waits in one round, and an idle process makes none.
TEST(StandinDevice, RoundsOnlyWhileACallIsQueued) {
  if (!g_nccl) GTEST_SKIP() << "no NCCL in mode \"mpi\"";
  const size_t n = 16;
  DeviceBuffer buf(values(g_rank, n).data(), n * 4);
  MPI_Barrier(MPI_COMM_WORLD);
  const long before = qel_internal_device_rounds();
  if (g_rank != 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(qel_allreduce(buf.p, n, QEL_FLOAT, 0), QEL_SUCCESS);
  EXPECT_EQ(peek<float>(buf.p, n), sum_of_values(n));
  const long after = qel_internal_device_rounds();
  EXPECT_EQ(after - before, g_size > 1 ? 1 : 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(qel_internal_device_rounds(), after);
}

// Everything the library touches is on the bound device, also from a
// thread that starts on device 0.
TEST(StandinDevice, BoundDeviceOnly) {
  int current = -1;
  ASSERT_EQ(qel_device_get(&current), QEL_SUCCESS);
  EXPECT_EQ(current, g_device);
  void* p = nullptr;
  ASSERT_GT(qel_malloc(&p, 256, 100), 0u);
  cudaPointerAttributes a;
  ASSERT_EQ(cudaPointerGetAttributes(&a, p), cudaSuccess);
  EXPECT_EQ(a.device, g_device);
  std::thread([&] { EXPECT_EQ(qel_allreduce(p, 25, QEL_FLOAT, 0), QEL_SUCCESS); }).join();
  EXPECT_EQ(qel_free(p), QEL_SUCCESS);
  EXPECT_EQ(qel_standin_mismatches(), 0);
}

// Buffers are reused: no cudaMalloc or cudaFree, which may wait for the
// whole device, once a buffer of that size was allocated.
TEST(StandinDevice, NoAllocationInTheStepPath) {
  void* p = nullptr;
  ASSERT_GT(qel_malloc(&p, 256, 1000), 0u);
  ASSERT_EQ(qel_free(p), QEL_SUCCESS);
  const long mallocs = qel_standin_count("cudaMalloc");
  const long frees = qel_standin_count("cudaFree");
  for (int step = 0; step < 3; ++step) {
    ASSERT_GT(qel_malloc(&p, 256, 1000), 0u);
    ASSERT_EQ(qel_free(p), QEL_SUCCESS);
  }
  EXPECT_EQ(qel_standin_count("cudaMalloc"), mallocs);
  EXPECT_EQ(qel_standin_count("cudaFree"), frees);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const char* local = std::getenv("OMPI_COMM_WORLD_LOCAL_RANK");
  int count = 0;
  if (qel_device_count(&count) != QEL_SUCCESS || count == 0) {
    // The refusal case: a runtime failure on any process fails qel_init on
    // every process, and none of them waits for the others for ever.
    if (std::getenv("QEL_STANDIN_FAIL_RANK") == nullptr) return 1;
  } else {
    g_device = (local != nullptr ? std::atoi(local) : 0) % count;
    if (qel_device_set(g_device, nullptr) != QEL_SUCCESS) return 1;
  }
  if (std::getenv("QEL_STANDIN_FAIL_RANK") != nullptr) {
    const int rc = qel_init("auto");
    std::printf("qel_init %s\n", rc == QEL_SUCCESS ? "accepted" : "refused");
    return rc == QEL_SUCCESS ? 1 : 0;
  }
  g_nccl = !(argc > 1 && std::strcmp(argv[1], "mpi") == 0);
  if (qel_init(g_nccl ? "auto" : "mpi") != QEL_SUCCESS) return 1;
  qel_rank(&g_rank);
  qel_size(&g_size);
  // One NCCL communicator, or none in mode "mpi".
  const bool one_comm = qel_standin_log_lines() == 1 && std::string(qel_standin_log_line(0)).rfind("commInitRank", 0) == 0;
  if (one_comm != g_nccl) {
    std::printf("%d NCCL calls at qel_init\n", qel_standin_log_lines());
    return 1;
  }
  const int rc = RUN_ALL_TESTS();
  if (qel_finalize() != QEL_SUCCESS) return 1;
  // The communicator is finalised with the other processes, then freed.
  const int n = qel_standin_log_lines();
  if (g_nccl && (n == 0 || std::strcmp(qel_standin_log_line(n - 1), "commFinalize") != 0)) {
    std::printf("the communicator was not finalised: last NCCL call %s\n", n > 0 ? qel_standin_log_line(n - 1) : "none");
    return 1;
  }
  return rc;
}
