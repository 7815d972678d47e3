/*
 * Checks the text helpers, mostly through tables of named cases whose SCOPED_TRACE puts the
 * failing case into the message. Input is largely spelled as byte escapes, so that invalid and
 * truncated UTF-8 can be given exactly. The short tables pin chosen edge cases, while the last
 * test compares IsPrint and the rune form of ToLower with the system's UnicodeData.txt for every
 * code point and fails where that file is not installed.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace platform {
namespace {

// Accepted without the bounds on the second byte, C0 AF and E0 80 AF would both decode to "/", ED
// A0 80 to U+D800 and F4 90 80 80 to U+110000. Each bad form must take one byte only, however long
// it claims to be.
TEST(TextTest, DecodeRuneRejectsOverlongSurrogateAndTruncatedForms) {
  struct Case {
    const char* name;
    std::string_view in;
    char32_t rune;
    std::size_t size;
  } cases[] = {
      {"ascii", "a", U'a', 1},
      {"two bytes", "\xC3\xA9", U'\u00E9', 2},
      {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"overlong slash", "\xC0\xAF", kReplacementChar, 1},
      {"overlong three", "\xE0\x80\xAF", kReplacementChar, 1},
      {"surrogate", "\xED\xA0\x80", kReplacementChar, 1},
      {"above max", "\xF4\x90\x80\x80", kReplacementChar, 1},
      {"truncated", "\xE2\x82", kReplacementChar, 1},
      {"lone continuation", "\x80", kReplacementChar, 1},
      {"empty", "", kReplacementChar, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(c.rune, d.rune);
    EXPECT_EQ(c.size, d.size);
  }
}

TEST(TextTest, TrimSpaceRemovesUnicodeWhiteSpaceOnlyAtTheEnds) {
  // The tail holds U+0085, U+00A0, U+2000 and U+3000, two or three bytes each, so trimming from
  // the end has to find where each one starts.
  EXPECT_EQ("a b", TrimSpace(" \t\n\v\f\r a b \xC2\x85\xC2\xA0\xE2\x80\x80\xE3\x80\x80"));
  // The loop from the front already takes everything here, and the loop from the end must cope
  // with an empty rest.
  EXPECT_EQ("", TrimSpace(" \xE2\x80\xA8 "));
  EXPECT_EQ("\xFF", TrimSpace(" \xFF "));  // an invalid byte is not white space
  // E2 80 begins several white-space characters, U+2028 among them, but cut short it is none.
  EXPECT_EQ("x\xE2\x80", TrimSpace("x\xE2\x80"));
}

// Cases up to U+FFFF go through the 16-bit table and those above through the 32-bit one. Of the
// spaces only the ASCII one counts as printable.
TEST(TextTest, IsPrintFollowsTheGeneralCategory) {
  struct Case {
    const char* name;
    char32_t rune;
    bool print;
  } cases[] = {
      {"ascii space", U' ', true},
      {"ascii letter", U'a', true},
      {"tilde", U'~', true},
      {"nul", 0x00, false},
      {"del", 0x7F, false},
      {"c1 control", 0x85, false},
      {"no-break space", 0xA0, false},
      {"soft hyphen (format)", 0xAD, false},
      {"e acute", 0xE9, true},
      {"combining acute (mark)", 0x301, true},
      {"unassigned", 0x378, false},
      {"line separator", 0x2028, false},
      {"ideographic space", 0x3000, false},
      {"byte order mark", 0xFEFF, false},
      {"surrogate", 0xD800, false},
      {"private use", 0xE000, false},
      {"replacement char", 0xFFFD, true},
      {"cjk ideograph inside a First/Last range", 0x4E01, true},
      {"emoji", 0x1F600, true},
      {"cjk extension b", 0x2A6DF, true},
      {"language tag (format)", 0xE0001, false},
      {"last code point", 0x10FFFF, false},
      {"beyond unicode", 0x110000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.print, IsPrint(c.rune));
  }
}

// Covers mappings that go up (U+0410), down (U+0178 to U+00FF) and into ASCII (U+212A to "k"), and
// the alternating pair U+0100 and U+0101, where only the first may change.
TEST(TextTest, ToLowerUsesTheSimpleMapping) {
  struct Case {
    const char* name;
    char32_t in, out;
  } cases[] = {
      {"ascii", U'Q', U'q'},
      {"ascii lower", U'q', U'q'},
      {"ascii digit", U'7', U'7'},
      {"latin-1", 0xC9, 0xE9},
      {"multiplication sign between capitals", 0xD7, 0xD7},
      {"alternating upper", 0x100, 0x101},
      {"alternating lower", 0x101, 0x101},
      {"dotted capital i", 0x130, U'i'},
      {"y diaeresis", 0x178, 0xFF},
      {"titlecase dz", 0x1C5, 0x1C6},
      {"sharp s has no simple mapping", 0xDF, 0xDF},
      {"capital sharp s", 0x1E9E, 0xDF},
      {"cyrillic", 0x410, 0x430},
      {"ohm sign", 0x2126, 0x3C9},
      {"kelvin sign", 0x212A, U'k'},
      {"roman numeral (letter number)", 0x2160, 0x2170},
      {"deseret", 0x10400, 0x10428},
      {"adlam", 0x1E921, 0x1E943},
      {"unmapped cjk", 0x4E00, 0x4E00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.out, ToLower(c.in));
  }
}

TEST(TextTest, ToLowerStringMapsLettersAndKeepsInvalidBytes) {
  EXPECT_EQ("person car", ToLower("PeRsOn CAR"));
  // The literals are split because a hex escape takes in every hex digit that follows: the "c" of
  // "cole" would become part of \xA9.
  EXPECT_EQ(
      "\xC3\xA9"
      "cole \xCF\x89 i",
      ToLower("\xC3\x89"
              "COLE \xE2\x84\xA6 \xC4\xB0"));  // ÉCOLE Ω(ohm) İ: lengths change
  // Both the lone FF and the truncated E2 82 at the end must come out byte for byte, not as
  // U+FFFD.
  EXPECT_EQ(
      "a\xFF"
      "b\xE2\x82",
      ToLower("A\xFF"
              "B\xE2\x82"));
  EXPECT_EQ("", ToLower(""));
}

// Only `text` is folded, so "car" against "CAR" is unequal. For "ab\xC4\xB0" the byte loop matches
// "ab", then the rest lower-cases to "i" and is compared with the "i" left in `lowered`.
TEST(TextTest, LowerEqualsAgreesWithToLower) {
  struct Case {
    const char* name;
    const char* text;
    const char* lowered;
    bool equal;
  } cases[] = {
      {"ascii", "PeRsOn", "person", true},
      {"ascii differs", "Person", "persons", false},
      {"text longer", "Persons", "person", false},
      {"both empty", "", "", true},
      {"lowered not lower case", "car", "CAR", false},
      {"non-ascii first", "\u00C9cole", "\u00E9cole", true},
      {"shorter once lowered (kelvin sign)", "\xE2\x84\xAA", "k", true},
      {"mapping to ascii mid-text", "ab\xC4\xB0", "abi", true},
      {"ascii prefix of lowered", "ab", "ab\xC3\xA9", false},
      {"invalid byte kept", "A\xFF", "a\xFF", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.equal, LowerEquals(c.text, c.lowered));
    // Holds the same expectation against the plain comparison, so the shortcut in LowerEquals
    // cannot drift from what ToLower gives.
    EXPECT_EQ(c.equal, ToLower(c.text) == c.lowered);
  }
}

TEST(TextTest, AsciiFoldingTouchesOnlyAsciiLetters) {
  // C3 84 is a capital letter with a lower-case form, yet its bytes must stay, as ASCII folding
  // leaves non-ASCII bytes alone.
  EXPECT_EQ("http://\xC3\x84x-1@", AsciiLower("HTTP://\xC3\x84X-1@"));
  EXPECT_EQ('[', AsciiLower('['));  // just past 'Z'
  EXPECT_EQ('{', AsciiUpper('{'));  // just past 'z'
  EXPECT_TRUE(EqualsIgnoreAsciiCase("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("Content-Type", "Content-Typ"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("\xC3\x89", "\xC3\xA9"));  // É and é: not ASCII
  EXPECT_FALSE(EqualsIgnoreAsciiCase("@", "`"));  // differ by the case bit, but are not letters
}

TEST(TextTest, ProtocolClassesAreAsciiOnly) {
  // `text` is a std::string so that the NUL case keeps its length of 2; as a C string it would end
  // after "1" and count as decimal.
  const struct {
    const char* name;
    std::string text;
    bool decimal;
  } decimals[] = {
      {"digits", "0123456789", true},
      {"one zero", "0", true},
      {"empty", "", false},
      {"sign", "+1", false},
      {"minus", "-1", false},
      {"space inside", "1 2", false},
      {"trailing space", "12 ", false},
      {"just past the digits", "/:", false},
      {"fullwidth one", "\xEF\xBC\x91", false},
      {"NUL", std::string("1\0", 2), false},
  };
  for (const auto& c : decimals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decimal, IsDecimal(c.text));
  }

  // Apart from the space, the rejected ASCII characters sit right beside the accepted ranges,
  // which catches bounds that are off by one. B0 is "0" with the top bit set.
  const struct {
    char c;
    int value;
  } hex[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'g', -1},
             {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\xB0', -1}};
  for (const auto& c : hex) {
    SCOPED_TRACE(std::string(1, c.c));
    EXPECT_EQ(c.value, HexValue(c.c));
  }
}

TEST(TextTest, TrimOwsRemovesSpacesAndTabsOnly) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {" \t value \t ", "value"},
      {"a \t b", "a \t b"},  // inside: kept
      {" \t ", ""},
      {"", ""},
      {"\r\nvalue\n", "\r\nvalue\n"},             // line ends are no optional white space
      {"\xC2\xA0value\v", "\xC2\xA0value\v"},  // nor other spaces
  };
  for (const auto& c : cases) {
    // Quote makes tabs, line ends and stray bytes readable in the failure message.
    SCOPED_TRACE(Quote(c.text));
    EXPECT_EQ(c.want, TrimOws(c.text));
  }
}

// The case with NUL gives its length, since a view made from the bare literal would stop at the
// NUL and be empty. Expected escapes are raw strings; the printable non-ASCII cases are ordinary
// ones, because there the bytes themselves must come back.
TEST(TextTest, QuoteEscapesLikeGo) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"empty", "", R"("")"},
      {"plain", "load cursor", R"("load cursor")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls and del", std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"invalid bytes", "\xFF\xC0\xAF", R"("\xff\xc0\xaf")"},
      {"truncated sequence", "x\xE2\x82", R"("x\xe2\x82")"},
      {"printable non-ascii", "\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"replacement char itself", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"c1 control", "\xC2\x85", R"("\u0085")"},
      {"unicode spaces", "\xC2\xA0\xE3\x80\x80", R"("\u00a0\u3000")"},
      {"format char", "\xEF\xBB\xBF", R"("\ufeff")"},
      {"beyond the bmp", "\xF3\xA0\x80\x81", R"("\U000e0001")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.out, Quote(c.in));
  }
}

// Checks the generated tables against every code point of the Unicode data they came from
// (Debian's unicode-data, which the build itself does not need).
TEST(TextTest, TablesAgreeWithUnicodeData) {
  std::ifstream in("/usr/share/unicode/UnicodeData.txt");
  ASSERT_TRUE(in) << "/usr/share/unicode/UnicodeData.txt is missing: install unicode-data";
  // Code points that the data does not list stay unprintable here and, through the loop below, map
  // to themselves in `lower`.
  std::vector<char> print(0x110000, 0);
  std::vector<char32_t> lower(0x110000);
  for (std::uint32_t c = 0; c < lower.size(); ++c) lower[c] = c;
  std::uint32_t first = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    // getline yields no field after a final ";", so a line can give one field fewer than it has.
    // The size test below guards the index 13.
    for (std::string field; std::getline(fields, field, ';');) f.push_back(field);
    const auto cp = static_cast<std::uint32_t>(std::stoul(f[0], nullptr, 16));
    // The third field is the general category. Finding one of these capitals at position 0 accepts
    // letters, marks, numbers, punctuation and symbols, and refuses categories such as Zs or Cf.
    const bool printable = f[2].find_first_of("LMNPS") == 0;
    // Large blocks have just two lines, one for the first code point and one for the last. The
    // first is remembered, and the Last line then fills the whole span, which is how U+4E01 gets
    // its value.
    if (f[1].ends_with(", First>")) {
      first = cp;
      continue;
    }
    const std::uint32_t lo = f[1].ends_with(", Last>") ? first : cp;
    for (std::uint32_t c = lo; c <= cp; ++c) print[c] = printable;
    if (f.size() > 13 && !f[13].empty())
      lower[cp] = static_cast<char32_t>(std::stoul(f[13], nullptr, 16));
  }
  // The space has category Zs, so the loop marked it unprintable, while IsPrint accepts it. This
  // has to come after the loop.
  print[' '] = 1;
  int mismatches = 0;
  // ADD_FAILURE does not end the test, so the limit of ten keeps a badly wrong table from flooding
  // the output.
  for (char32_t c = 0; c < 0x110000 && mismatches < 10; ++c) {
    if (IsPrint(c) != static_cast<bool>(print[c]) || ToLower(c) != lower[c]) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<std::uint32_t>(c);
      ++mismatches;
    }
  }
}

}  // namespace
}  // namespace platform
