// Bytes from the kernel's cryptographically secure random source (getrandom(2)), for multipart
// boundaries and the names of temporary state files.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "error.hpp"

namespace platform {

// Fills all of `out`, waiting if the kernel's pool is not yet initialised. Retries interrupted
// and short reads. Fails with "read random bytes: <system text>" when the source fails.
Status SecureRandomBytes(std::span<std::byte> out);

// A uniformly distributed 32-bit value from SecureRandomBytes; fails as it does.
Result<std::uint32_t> RandomUint32();

namespace detail {

// The getrandom(2) call, replaceable in tests: fills at most `size` bytes at `buf` and returns the
// count, or -1 with errno set.
using RandomSyscall = ssize_t (*)(void* buf, std::size_t size);

// SecureRandomBytes over `syscall`.
Status FillRandom(std::span<std::byte> out, RandomSyscall syscall);

}  // namespace detail
}  // namespace platform
