/*
 * Fills buffers from getrandom(2). FillRandom holds the retry loop and takes the system call as a
 * parameter, so a test can script it; SecureRandomBytes passes the real one, and RandomUint32
 * draws its bytes through that.
 */
#include "random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace detail {

Status FillRandom(std::span<std::byte> out, RandomSyscall syscall) {
  while (!out.empty()) {
    const ssize_t n = syscall(out.data(), out.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PosixError("read random bytes", errno));
    }
    // A short read advances past what arrived, and the loop asks for the rest.
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace detail

namespace {

ssize_t GetRandom(void* buf, std::size_t size) { return getrandom(buf, size, 0); }

}  // namespace

Status SecureRandomBytes(std::span<std::byte> out) { return detail::FillRandom(out, GetRandom); }

Result<std::uint32_t> RandomUint32() {
  std::byte bytes[sizeof(std::uint32_t)];
  PLATFORM_RETURN_IF_ERROR(SecureRandomBytes(bytes));
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace platform
