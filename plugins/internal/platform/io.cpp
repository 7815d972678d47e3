/*
 * Moves bytes from a Reader through a fixed buffer, to a Writer or nowhere, until a byte limit or
 * a read of zero bytes, the end of input.
 */
#include "io.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace platform {

Result<std::int64_t> CopyAtMost(Writer& to, Reader& from, std::int64_t limit) {
  std::vector<char> buffer(64 * 1024);
  std::int64_t copied = 0;
  while (copied < limit) {
    // Never asks beyond the limit: for 100000, a full first read of 65536 leaves 34464.
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), limit - copied));
    Result<std::size_t> n = from.Read(std::span<char>(buffer.data(), want));
    if (!n) return Fail(std::move(n).error());
    if (*n == 0) break;
    PLATFORM_RETURN_IF_ERROR(to.Write(std::string_view(buffer.data(), *n)));
    copied += static_cast<std::int64_t>(*n);
  }
  return copied;
}

void Drain(Reader& from, std::size_t limit) {
  std::array<char, 16 * 1024> buffer;
  for (std::size_t drained = 0; drained < limit;) {
    const std::size_t want = std::min(buffer.size(), limit - drained);
    Result<std::size_t> n = from.Read(std::span<char>(buffer.data(), want));
    // A failed read ends draining like the end does, unreported.
    if (!n || *n == 0) return;
    drained += *n;
  }
}

}  // namespace platform
