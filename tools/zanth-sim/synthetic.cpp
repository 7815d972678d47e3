/*
 * Computes each 8-byte block directly from its index, so a clip can be produced from any offset
 * without generating what comes before.
 */
#include "synthetic.hpp"

#include <algorithm>
#include <cstring>

#include "common/splitmix.hpp"

namespace zanth_sim {

using tools::Mix64;

std::uint64_t ClipSeed(std::uint64_t seed, std::int64_t from_ms, std::int64_t to_ms) {
  return Mix64(Mix64(seed ^ static_cast<std::uint64_t>(from_ms)) ^
               static_cast<std::uint64_t>(to_ms));
}

void SyntheticBytes(std::uint64_t seed, std::uint64_t offset, std::span<char> out) {
  std::uint64_t block = offset / 8;
  // Offset 13 lies in block 1 with 5 bytes to skip; only the first block is entered midway, so
  // skip is cleared after it.
  std::size_t skip = static_cast<std::size_t>(offset % 8);
  std::size_t at = 0;
  while (at < out.size()) {
    const std::uint64_t v = Mix64(seed + (block + 1) * tools::kSplitMixGamma);
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    const std::size_t n = std::min<std::size_t>(8 - skip, out.size() - at);
    std::memcpy(out.data() + at, bytes + skip, n);
    at += n;
    skip = 0;
    ++block;
  }
}

}  // namespace zanth_sim
