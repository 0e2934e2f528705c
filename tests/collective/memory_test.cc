// qel_malloc, qel_free and the copies (host memory: no device here).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace qel_test {
namespace {

TEST(Malloc, RoundsUpToTheGranularity) {
  struct Case {
    size_t granularity, bytes, expected;
  };
  // Sizes round up to a multiple of the granularity: 10 with granularity 3 gives 12. Granularity 0
  // or 1 leaves the size as it is, and a request for 0 bytes with granularity 64 still gets 64.
  const Case cases[] = {{256, 1000, 1024}, {256, 1024, 1024}, {3, 10, 12}, {1, 7, 7}, {0, 5, 5}, {64, 0, 64}};
  for (const Case& c : cases) {
    void* p = nullptr;
    EXPECT_EQ(qel_malloc(&p, c.granularity, c.bytes), c.expected) << c.granularity << ", " << c.bytes;
    ASSERT_NE(p, nullptr);
    // Every block must start on a 64-byte boundary, whatever the granularity.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    std::memset(p, 0x5A, c.expected);  // all of it is usable
    EXPECT_EQ(qel_free(p), QEL_SUCCESS);
    // A pointer that was already freed is refused with QEL_ERR_INVALID_ARG and one line from
    // qel_free.
    int rc = -1;
    EXPECT_TRUE(is_one_line_from(stderr_of([&] { rc = qel_free(p); }), "qel_free")) << "second free";
    EXPECT_EQ(rc, QEL_ERR_INVALID_ARG);
  }
}

TEST(Malloc, ImpossibleRequestsFailWithOneLine) {
  // p starts non-null so the check below shows qel_malloc clearing it on failure. Rounding
  // SIZE_MAX - 10 up to a multiple of 256 would pass SIZE_MAX.
  void* p = &p;
  const std::string err = stderr_of([&] { EXPECT_EQ(qel_malloc(&p, 256, SIZE_MAX - 10), 0u); });
  EXPECT_EQ(p, nullptr);
  EXPECT_TRUE(is_one_line_from(err, "qel_malloc"));
  EXPECT_TRUE(is_one_line_from(stderr_of([] { EXPECT_EQ(qel_malloc(nullptr, 1, 1), 0u); }), "qel_malloc"));
}

TEST(Copies, GatherAndScatterRoundTrip) {
  char a[] = "abc", b[] = "hello", c[] = "z";
  void* const pieces[] = {a, nullptr, b, c};  // the null piece has size 0
  // Pieces are packed back to back in order, 3 + 0 + 5 + 1 = 9 bytes, so the tenth byte keeps its
  // '#'.
  const size_t sizes[] = {3, 0, 5, 1};
  std::string packed(10, '#');
  ASSERT_EQ(qel_memcpy_gather(&packed[0], pieces, sizes, 4), QEL_SUCCESS);
  ASSERT_EQ(qel_memsync(), QEL_SUCCESS);
  EXPECT_EQ(packed, "abchelloz#");

  // The sizes leave out the arrays' terminating nulls, so after the scatter a, b and c still read
  // as strings.
  packed.replace(0, 9, "XYZ12345!");
  ASSERT_EQ(qel_memcpy_scatter(pieces, sizes, 4, packed.data()), QEL_SUCCESS);
  ASSERT_EQ(qel_memsync(), QEL_SUCCESS);
  EXPECT_EQ(std::string(a), "XYZ");
  EXPECT_EQ(std::string(b), "12345");
  EXPECT_EQ(std::string(c), "!");
}

TEST(Copies, HostAndDeviceDirections) {
  std::vector<unsigned char> src(13), middle(13, 0), dst(13, 0);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 19 + 3);
  ASSERT_EQ(qel_memcpy_host_to_device(middle.data(), src.data(), src.size()), QEL_SUCCESS);
  ASSERT_EQ(qel_memcpy_device_to_host(dst.data(), middle.data(), middle.size()), QEL_SUCCESS);
  ASSERT_EQ(qel_memsync(), QEL_SUCCESS);
  EXPECT_EQ(dst, src);
}

}  // namespace
}  // namespace qel_test
