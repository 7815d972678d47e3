// Byte-level pieces that the JSON writer, decoder and first-value scanner share: the hex digits
// of escapes, byte descriptions for error texts, and the eight-bytes-at-a-time search for the
// bytes that end a run of plain string content.
//
// Thread safety: every function is pure.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "text.hpp"

namespace platform::json::detail {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// Describes an input byte for an error text: 'x' when printable ASCII, else its value.
inline std::string DescribeByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (b >= 0x20 && b < 0x7F) return std::string{'\'', c, '\''};
  std::string s = "byte 0x";
  s.push_back(kHexDigits[b >> 4]);
  s.push_back(kHexDigits[b & 0xF]);
  return s;
}

inline constexpr std::uint64_t kOnes = 0x0101010101010101;
inline constexpr std::uint64_t kHigh = 0x8080808080808080;

// The high bit of each byte of `v` that is zero, and maybe of bytes above such a byte (a borrow
// never runs downward), so the lowest mark is exact.
constexpr std::uint64_t ZeroBytes(std::uint64_t v) { return (v - kOnes) & ~v & kHigh; }

// The first byte in [p, end) that is a quotation mark, a backslash, a control or, when
// `stop_at_non_ascii`, not ASCII; `end` when there is none. Eight bytes at a time while they
// are plain.
template <bool stop_at_non_ascii>
const char* FindStringSpecial(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, 8);
      // Below 0x20 marks as (x - 0x20) & ~x; a borrow again only marks bytes above a hit.
      std::uint64_t hits = ZeroBytes(x ^ (kOnes * '"')) | ZeroBytes(x ^ (kOnes * '\\')) |
                           ((x - kOnes * 0x20) & ~x & kHigh);
      if constexpr (stop_at_non_ascii) hits |= x & kHigh;
      if (hits != 0) return p + (std::countr_zero(hits) >> 3);
      p += 8;
    }
  }
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || (stop_at_non_ascii && c >= 0x80)) return p;
  }
  return end;
}

}  // namespace platform::json::detail
