// qel_stream.h on a process without a device (the host paths): the calls on
// the library's own stream do nothing, a caller's CUDA stream is refused (a
// GPU kernel's device pointers must never reach host code), and the
// stream-ordered collectives work on host buffers.
#include <vector>

#include "qel_stream.h"
#include "test_support.h"

namespace qel_test {
namespace {

TEST(StreamOrder, WithoutDeviceOnlyTheLibraryStream) {
  int devices = 0;
  if (qel_device_count(&devices) != QEL_SUCCESS || devices > 0) GTEST_SKIP() << "a CUDA device is in use";
  qel_event_t event = reinterpret_cast<qel_event_t>(1);
  EXPECT_EQ(qel_event_record(nullptr, &event), QEL_SUCCESS);
  EXPECT_EQ(event, nullptr);
  EXPECT_EQ(qel_event_wait(nullptr, event), QEL_SUCCESS);
  EXPECT_EQ(qel_event_release(event), QEL_SUCCESS);
  EXPECT_EQ(qel_after_stream(nullptr), QEL_SUCCESS);
  EXPECT_EQ(qel_stream_after_library(nullptr), QEL_SUCCESS);

  void* const stream = reinterpret_cast<void*>(0x1000);  // never touched
  float x[4] = {1, 2, 3, 4};
  int rc = 0;
  const std::string text = stderr_of([&] { rc = qel_comm_allreduce(x, x, 4, QEL_FLOAT, QEL_OP_SUM, world(), stream); });
  EXPECT_EQ(rc, QEL_ERR_CUDA);
  EXPECT_TRUE(is_one_line_from(text, "qel_comm_allreduce")) << text;
  EXPECT_NE(text.find("a CUDA stream was given, but qel_init found no usable CUDA device"), std::string::npos);
  stderr_of([&] {
    EXPECT_EQ(qel_after_stream(stream), QEL_ERR_CUDA);
    EXPECT_EQ(qel_stream_after_library(stream), QEL_ERR_CUDA);
    EXPECT_EQ(qel_event_record(stream, &event), QEL_ERR_CUDA);
    EXPECT_EQ(qel_comm_bcast(x, x, 16, QEL_BYTE, 0, world(), stream), QEL_ERR_CUDA);
  });
  EXPECT_EQ(x[0], 1.0f);  // nothing was communicated
}

TEST(StreamOrder, HostBuffersCopyThenCommunicate) {
  const std::vector<float> src = {1.0f + g_rank, 2.0f, -3.0f * g_rank};
  std::vector<float> dst(3, -1.0f), input = src;
  ASSERT_EQ(qel_comm_allreduce(input.data(), dst.data(), 3, QEL_FLOAT, QEL_OP_SUM, world(), nullptr), QEL_SUCCESS);
  const float n = static_cast<float>(g_size);
  EXPECT_EQ(dst, (std::vector<float>{n + n * (n - 1) / 2, 2 * n, -3.0f * n * (n - 1) / 2}));
  EXPECT_EQ(input, src);

  std::vector<char> from(5, static_cast<char>('a' + g_rank)), to(5, 0);
  ASSERT_EQ(qel_comm_bcast(from.data(), to.data(), 5, QEL_BYTE, 0, world(), nullptr), QEL_SUCCESS);
  EXPECT_EQ(to, std::vector<char>(5, 'a'));
  EXPECT_EQ(from, std::vector<char>(5, static_cast<char>('a' + g_rank)));
}

}  // namespace
}  // namespace qel_test
