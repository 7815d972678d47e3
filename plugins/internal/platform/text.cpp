/*
 * Decodes, classifies, lower-cases, trims and quotes UTF-8 text. IsValidUtf8, TrimSpace, ToLower
 * over strings and Quote walk their input with DecodeRune and drop the size it returns, which is
 * at least 1 for non-empty input, so the loops end. Size also tells an invalid byte (U+FFFD with
 * size 1) from a U+FFFD really present in the text (size 3). IsPrint and ToLower for one rune
 * answer ASCII directly and search the included range tables for the rest.
 */
#include "text.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace platform {
namespace {

struct Range16 {
  std::uint16_t lo, hi;
};
struct Range32 {
  std::uint32_t lo, hi;
};
// Maps lo, lo + stride, and so on up to hi to themselves plus delta. Code points between the steps
// have no mapping.
struct CaseRange {
  std::uint32_t lo, hi;
  std::uint32_t stride;
  std::int32_t delta;
};

#include "unicode_tables.inc"

// The range of `table` (sorted, disjoint) that holds `r`, or nullptr.
template <class Range, std::size_t N>
const Range* FindRange(const Range (&table)[N], char32_t r) {
  // Finds the first range that starts after `r`, so only the one before it can hold `r`. With
  // ranges 10-20 and 30-40, 25 finds the second, steps back to the first and fails on its `hi`.
  const Range* it = std::upper_bound(std::begin(table), std::end(table), r,
                                     [](char32_t v, const Range& range) { return v < range.lo; });
  if (it == std::begin(table)) return nullptr;
  --it;
  return r <= it->hi ? it : nullptr;
}

// Writes exactly `digits` digits, highest first and padded with zeros: 0x85 with 4 digits shifts
// by 12, 8, 4 and 0 and gives "0085".
void AppendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  const DecodedRune invalid{kReplacementChar, 1};

  std::size_t size = 0;
  char32_t rune = 0;
  unsigned char lo = 0x80;  // bounds of the second byte exclude overlongs and surrogates
  unsigned char hi = 0xBF;
  // C0 and C1 could only start overlong forms of ASCII, and 80..BF are continuation bytes, so
  // these fall through to invalid.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    rune = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    rune = b0 & 0x0Fu;
    // After E0 a second byte below A0 would encode a value under U+0800; after ED one above 9F
    // would give a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    rune = b0 & 0x07u;
    // After F0 a second byte below 90 would encode a value under U+10000; after F4 one above 8F
    // would pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return invalid;
  }
  // A sequence cut short takes one byte as well, so a caller goes on at the very next byte.
  if (s.size() < size) return invalid;
  for (std::size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return invalid;
    // Each continuation byte adds six bits: C3 A9 starts with 3, and 3 << 6 | 0x29 is U+00E9.
    rune = (rune << 6) | (b & 0x3Fu);
  }
  return {rune, size};
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune d = DecodeRune(s);
    // The size must be tested too, since a correctly encoded U+FFFD is valid and takes three
    // bytes.
    if (d.rune == kReplacementChar && d.size == 1) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // Step back over continuation bytes to the start of the last sequence.
    std::size_t start = s.size() - 1;
    // Goes back three bytes at most, as a sequence has no more than four.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const DecodedRune d = DecodeRune(s.substr(start));
    // The sequence must reach the end of `s`. In "x\xE2\x80" the decoder takes only the E2, so the
    // cut-off bytes stay.
    if (start + d.size != s.size() || !IsSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xFFFF) return FindRange(kPrint16, r) != nullptr;
  return FindRange(kPrint32, r) != nullptr;
}

char32_t ToLower(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
  const CaseRange* range = FindRange(kLower, r);
  // An offset that is no multiple of the stride has no mapping: in a range from U+0100 with stride
  // 2, U+0101 leaves 1 and is returned unchanged.
  if (range == nullptr || (r - range->lo) % range->stride != 0) return r;
  // Signed, because a lower-case form can have the smaller value, as U+1E9E has in U+00DF.
  return static_cast<char32_t>(static_cast<std::int32_t>(r) + range->delta);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      out.push_back(AsciiLower(s[0]));
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune d = DecodeRune(s);
    if (d.rune == kReplacementChar && d.size == 1) {
      // Copies the raw byte; AppendRune would put the three bytes of U+FFFD in its place.
      out.push_back(s[0]);
    } else {
      AppendRune(out, ToLower(d.rune));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

bool LowerEquals(std::string_view text, std::string_view lowered) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) {
      // Everything before `i` has matched a byte of `lowered`, so `i` is at most its size and
      // substr cannot throw. Lengths are not compared up front because lower-casing can shorten
      // text.
      return ToLower(text.substr(i)) == lowered.substr(i);
    }
    if (i == lowered.size() || lowered[i] != AsciiLower(text[i])) return false;
  }
  return text.size() == lowered.size();
}

// all_of holds for an empty range, hence the separate test.
bool IsDecimal(std::string_view s) { return !s.empty() && std::ranges::all_of(s, IsAsciiDigit); }

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && IsOws(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsOws(s.back())) s.remove_suffix(1);
  return s;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  // Ranges of unequal length compare as different, so a mere prefix is not equal.
  return std::ranges::equal(a, b, [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    const char32_t r = d.rune;
    // Must come before IsPrint: U+FFFD is printable, so an invalid byte would otherwise be copied
    // out raw.
    if (r == kReplacementChar && d.size == 1) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(0, d.size));
    } else if (const char letter = ControlEscapeLetter(r); letter != 0) {
      out.push_back('\\');
      out.push_back(letter);
    } else if (r < 0x80) {
      out.append("\\x");
      AppendHex(out, r, 2);
    } else if (r <= 0xFFFF) {
      out.append("\\u");
      AppendHex(out, r, 4);
    } else {
      out.append("\\U");
      AppendHex(out, r, 8);
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
  return out;
}

}  // namespace platform
