/*
 * Drives the fill loop with scripted system calls to reach interruptions, short reads and a hard
 * failure, which the real source rarely shows, then runs the public functions once against the
 * kernel.
 */
#include "platform/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// A getrandom stand-in that is interrupted once, then hands out at most 7 bytes per call, each
// byte its running position.
int calls = 0;
// Runs on across calls, so a gap or overlap between two chunks shows as a wrong value at that
// byte.
std::size_t produced = 0;
ssize_t InterruptedThenShort(void* buf, std::size_t size) {
  if (++calls == 1) {
    errno = EINTR;
    return -1;
  }
  const std::size_t n = std::min<std::size_t>(size, 7);
  for (std::size_t i = 0; i < n; ++i)
    static_cast<unsigned char*>(buf)[i] = static_cast<unsigned char>(produced++);
  return static_cast<ssize_t>(n);
}

// Any errno but EINTR must end the loop; retrying here would never finish.
ssize_t Unsupported(void*, std::size_t) {
  errno = ENOSYS;
  return -1;
}

TEST(RandomTest, RetriesInterruptedAndShortReads) {
  std::array<std::byte, 30> out{};
  ASSERT_TRUE(detail::FillRandom(out, InterruptedThenShort).has_value());
  EXPECT_EQ(1 + 5, calls);  // one interruption, then 7+7+7+7+2
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(i, std::to_integer<std::size_t>(out[i])) << "byte " << i;
  }
}

TEST(RandomTest, ReportsTheSystemError) {
  std::array<std::byte, 4> out{};
  Status s = detail::FillRandom(out, Unsupported);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ("read random bytes: Function not implemented", s.error().Message());
}

TEST(RandomTest, FillsFromTheKernel) {
  std::array<std::byte, 64> out{};
  ASSERT_TRUE(SecureRandomBytes(out).has_value());
  // A buffer left untouched would be all zero; 64 random bytes are so with probability 2^-512.
  EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](std::byte b) { return b != std::byte{0}; }));
  EXPECT_TRUE(RandomUint32().has_value());
}

}  // namespace
}  // namespace platform
