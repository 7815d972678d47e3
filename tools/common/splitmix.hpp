// splitmix64: a small deterministic generator, the same on every platform, so that a seed names
// one sequence of choices (faults, generated detections) or of bytes (synthetic clips).
//
// Thread safety: Mix64 is pure; a SplitMix is used by one thread at a time.
#pragma once

#include <cstdint>

namespace tools {

// The step between two states of the sequence.
inline constexpr std::uint64_t kSplitMixGamma = 0x9E3779B97F4A7C15;

// The splitmix64 finaliser: a bijective mix of the 64 bits of `z`.
constexpr std::uint64_t Mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  return z ^ (z >> 31);
}

// The sequence started at `seed`: the k-th output (from 1) is Mix64(seed + k * kSplitMixGamma).
class SplitMix {
 public:
  explicit SplitMix(std::uint64_t seed) : state_(seed) {}

  std::uint64_t Next() { return Mix64(state_ += kSplitMixGamma); }
  // Uniform in [0, 1).
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  // Uniform in [0, n), but for a bias below n / 2^64; n must be positive.
  std::uint64_t Below(std::uint64_t n) { return Next() % n; }

 private:
  std::uint64_t state_;
};

}  // namespace tools
