#include "platform/path.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(PathTest, CleanPathIsLexical) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/b/../..", "."},
      {"a/b/../../..", ".."},
      {"../../a", "../../a"},
      {"../a/../..", "../.."},
      {"a/../../b", "../b"},
      {"/..", "/"},
      {"/../a/..", "/"},
      {"/a/../../b", "/b"},
      {"/var/lib/plugin/", "/var/lib/plugin"},
      {"..a/.b./...", "..a/.b./..."},  // names that merely start with dots are elements
      {"abc/def/../../..", ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, CleanPath(c.in));
  }
}

TEST(PathTest, JoinPathSkipsEmptyElementsAndCleans) {
  EXPECT_EQ("/var/lib/plugin/cursor.json", JoinPath({"/var/lib/plugin/", "cursor.json"}));
  EXPECT_EQ("cursor.json", JoinPath({".", "cursor.json"}));
  EXPECT_EQ("../state/cursor.json", JoinPath({"run/../../state//", "cursor.json"}));
  EXPECT_EQ("/cursor.json", JoinPath({"/", "cursor.json"}));
  EXPECT_EQ("a/b", JoinPath({"", "a", "", "b"}));
  EXPECT_EQ("", JoinPath({"", ""}));
}

}  // namespace
}  // namespace platform
