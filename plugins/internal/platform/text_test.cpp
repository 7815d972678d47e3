#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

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
  EXPECT_EQ("a b", TrimSpace(" \t\n\v\f\r a b \xC2\x85\xC2\xA0\xE2\x80\x80\xE3\x80\x80"));
  EXPECT_EQ("", TrimSpace(" \xE2\x80\xA8 "));
  EXPECT_EQ("\xFF", TrimSpace(" \xFF "));  // an invalid byte is not white space
  EXPECT_EQ("x\xE2\x80", TrimSpace("x\xE2\x80"));
}

}  // namespace
}  // namespace platform
