/*
 * Checks the path helpers against tables of inputs and exact results. CleanPath and JoinPath must
 * resolve "." and ".." by text, while DirPath and SiblingPath must leave the directory as it was
 * written.
 */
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
    // Names the failing row by its input, since all rows share one expectation.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, CleanPath(c.in));
  }
}

TEST(PathTest, JoinPathSkipsEmptyElementsAndCleans) {
  EXPECT_EQ("/var/lib/plugin/cursor.json", JoinPath({"/var/lib/plugin/", "cursor.json"}));
  EXPECT_EQ("cursor.json", JoinPath({".", "cursor.json"}));
  // "run" cancels the first "..", and the second has nothing left to remove, so it stays in front.
  EXPECT_EQ("../state/cursor.json", JoinPath({"run/../../state//", "cursor.json"}));
  EXPECT_EQ("/cursor.json", JoinPath({"/", "cursor.json"}));
  EXPECT_EQ("a/b", JoinPath({"", "a", "", "b"}));
  // Nothing to join gives "", unlike CleanPath(""), which gives ".".
  EXPECT_EQ("", JoinPath({"", ""}));
}

// A trailing separator means the last element is empty, so "a/b/" has "a/b" as its directory.
// Where the directory is ".", the sibling is the bare name, without "./".
TEST(PathTest, DirPathAndSiblingPathKeepTheDirectoryAsWritten) {
  struct Case {
    const char* path;
    const char* dir;      // DirPath(path)
    const char* sibling;  // SiblingPath(path, ".tmp")
  } cases[] = {
      {"/var/lib/plugin/cursor.json", "/var/lib/plugin", "/var/lib/plugin/.tmp"},
      {"cursor.json", ".", ".tmp"},
      {"./cursor.json", ".", ".tmp"},
      {"/cursor.json", "/", "/.tmp"},
      {"//cursor.json", "/", "/.tmp"},
      {"a//b", "a", "a/.tmp"},
      {"a/b/", "a/b", "a/b/.tmp"},
      // ".." after a symbolic link leads elsewhere than cleaning says: it stays.
      {"link/../state/cursor.json", "link/../state", "link/../state/.tmp"},
      {"", ".", ".tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.dir, DirPath(c.path));
    EXPECT_EQ(c.sibling, SiblingPath(c.path, ".tmp"));
  }
}

}  // namespace
}  // namespace platform
