// Deterministic pseudo-random bytes for synthetic clips: a receiver that knows the seed can
// regenerate any stretch of a clip and check what it got, and the simulator stores nothing.
//
// The stream for a seed S is the splitmix64 sequence started at S (common/splitmix.hpp), each
// 64-bit output written little-endian: bytes 8k..8k+7 are Mix64(S + (k + 1) * 0x9E3779B97F4A7C15).
//
// Thread safety: every function is pure.
#pragma once

#include <cstdint>
#include <span>

namespace zanth_sim {

// The seed of the synthetic clip served for the window [from_ms, to_ms] when the simulator runs
// with `seed`: Mix64(Mix64(seed ^ from_ms) ^ to_ms), the times taken as two's complement bits.
// Different windows get different bytes, so a clip delivered with the wrong incident shows.
std::uint64_t ClipSeed(std::uint64_t seed, std::int64_t from_ms, std::int64_t to_ms);

// Fills `out` with the bytes of the stream for `seed` that start at `offset`.
void SyntheticBytes(std::uint64_t seed, std::uint64_t offset, std::span<char> out);

}  // namespace zanth_sim
