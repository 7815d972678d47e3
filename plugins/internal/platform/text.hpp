// Text helpers over byte strings that normally hold UTF-8: rune decoding, the Unicode white-space
// and printability classes, simple lower-casing, trimming and Go-style %q quoting; and, for
// protocol text (schemes, host names, header names, escapes), ASCII-only case folding, digits,
// hex digits and HTTP's trimming of spaces and tabs.
//
// Invalid UTF-8 never fails: it decodes as U+FFFD one byte at a time.
// Thread safety: every function is pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;     // the code point, or U+FFFD for an invalid sequence
  std::size_t size;  // bytes taken: 1 to 4, 1 for an invalid byte, 0 only for empty input
};

// Decodes the first UTF-8 sequence of `s`. Overlong forms, surrogates (U+D800..U+DFFF) and values
// above U+10FFFF are invalid and give {U+FFFD, 1}. Empty input gives {U+FFFD, 0}.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 form of `r`; surrogates and values above U+10FFFF append U+FFFD.
void AppendRune(std::string& out, char32_t r);

// True when all of `s` is valid UTF-8.
bool IsValidUtf8(std::string_view s);

// Unicode White_Space: tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);

// Printable as Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII
// space; other spaces, controls, format characters, unassigned and private-use code points are not.
bool IsPrint(char32_t r);

// The simple (one-to-one) Unicode lower-case mapping of `r`; `r` itself when it has none.
char32_t ToLower(char32_t r);

// `s` without leading and trailing white space (IsSpace). Invalid bytes are not white space.
std::string_view TrimSpace(std::string_view s);

// `s` with every letter replaced by its simple lower-case form; invalid bytes are kept as they are.
std::string ToLower(std::string_view s);

// Whether ToLower(text) equals `lowered`, without building the lower-cased text while `text` is
// ASCII: an ASCII byte lower-cases to one byte, so only the part from the first non-ASCII byte on
// goes through ToLower.
bool LowerEquals(std::string_view text, std::string_view lowered);

// `c` with A-Z mapped to a-z; every other byte, non-ASCII ones included, unchanged.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// `c` with a-z mapped to A-Z; every other byte unchanged.
constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
// Whether `c` is one of the ASCII digits 0-9.
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
// Whether `s` is non-empty and holds ASCII digits only: no sign, no space.
bool IsDecimal(std::string_view s);
// Whether `c` is HTTP's optional white space: a space or a tab.
constexpr bool IsOws(char c) { return c == ' ' || c == '\t'; }
// `s` without leading and trailing spaces and tabs, as HTTP trims a header value.
std::string_view TrimOws(std::string_view s);
// The value of the hexadecimal digit `c` (0-9, a-f, A-F), or -1 when it is none.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// `s` with A-Z mapped to a-z.
std::string AsciiLower(std::string_view s);
// Whether `a` and `b` are equal when A-Z and a-z count as the same.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

// The letter of the backslash escape that C, Go and JSON share for the control character `c`
// (b f n r t, and a v, which JSON lacks), or 0 when it has none.
constexpr char ControlEscapeLetter(char32_t c) {
  switch (c) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    default:
      return 0;
  }
}

// `s` between double quotes with Go's strconv.Quote escapes: \" \\ \a \b \f \n \r \t \v, \xhh for
// other ASCII controls, DEL and each invalid byte, \uhhhh or \Uhhhhhhhh for other non-printable
// runes; printable runes unchanged. Hex digits are lower case.
std::string Quote(std::string_view s);

}  // namespace platform
