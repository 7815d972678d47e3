// What the fuzz targets share: a check that reports a broken invariant and aborts, so that
// libFuzzer keeps the input as a crash, and small helpers for cutting an input into pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/splitmix.hpp"

namespace fuzz {

// Prints where and what failed, with `detail` escaped, and aborts.
[[noreturn]] inline void CheckFailed(const char* file, int line, const char* what,
                                     std::string_view detail) {
  std::string shown;
  for (const char ch : detail) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      shown.push_back(ch);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      shown.append(buf);
    }
  }
  std::fprintf(stderr, "%s:%d: check failed: %s\n  %s\n", file, line, what, shown.c_str());
  std::abort();
}

// The bytes of one libFuzzer input.
inline std::string_view Bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// `input` cut at every `separator`: n separators give n + 1 pieces.
inline std::vector<std::string_view> Split(std::string_view input, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = input.find(separator);
    pieces.push_back(input.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    input.remove_prefix(at + 1);
  }
}

// A small deterministic generator for choices that should vary with the input but stay
// reproducible from it.
using Random = tools::SplitMix;

// FNV-1a of `s`, to seed a Random from the input itself.
inline std::uint64_t Hash(std::string_view s) {
  std::uint64_t h = 0xCBF29CE484222325;
  for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3;
  return h;
}

}  // namespace fuzz

// Aborts with the condition's text and `detail` (a string_view) when `cond` is false.
#define FUZZ_CHECK(cond, detail)                                         \
  do {                                                                   \
    if (!(cond)) ::fuzz::CheckFailed(__FILE__, __LINE__, #cond, detail); \
  } while (false)
