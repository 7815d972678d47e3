/*
 * Checks the cursor file from both sides: the exact bytes and mode that a save leaves, and what a
 * load makes of files written by hand. Each test gets its own temporary directory through the
 * fixture, and the two table tests rewrite one path for each case. Successful loads are compared
 * as whole cursors, failures by their full message, so a changed error text or order of checks
 * shows up here.
 */
#include "pelvane/router/cursor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/testing.hpp"

namespace router {
namespace {

namespace fs = std::filesystem;

// Differs from every from_ms stored in these tests, so a result with this time can only be a fresh
// cursor.
constexpr std::int64_t kInitial = 1700000500000;

class CursorTest : public ::testing::Test {
 protected:
  std::string Path() const { return temp_.File("cursor.json"); }

  // The stream is a temporary, destroyed at the end of the statement, so the content is flushed
  // and the file closed before a test loads it.
  void WriteFile(const std::string& content) const {
    std::ofstream(Path(), std::ios::binary) << content;
  }

  std::string ReadFile() const { return platform::testing::ReadFile(Path()); }

  platform::testing::TempDir temp_{"cursor_test"};
  // Must stay below temp_: members are initialized in order of declaration, and this one reads the
  // directory's path.
  const fs::path dir_ = temp_.Path();
};

TEST_F(CursorTest, SaveWritesTheCursorFile) {
  Cursor c = NewCursor("cam1", "", 1700000000000);
  c.AfterID = "42";
  ASSERT_TRUE(SaveCursor(Path(), c));

  // The bytes are spelled out because cursor files outlive the process: a renamed or reordered
  // member would fail here even if a save and load still agreed with each other. The empty source
  // leaves no "source" member.
  EXPECT_EQ(
      R"({"binding":{"version":1,"resource":"detections","camera_id":"cam1","mode":"ingest"},)"
      R"("from_ms":1700000000000,"after_id":"42"})"
      "\n",
      ReadFile());
  struct stat st {};
  ASSERT_EQ(0, ::stat(Path().c_str(), &st));
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky, so
  // the file must be readable and writable by its owner alone.
  EXPECT_EQ(0600u, st.st_mode & 07777);
  // The one entry is the cursor itself; a temporary file left over from the atomic save would make
  // it two.
  EXPECT_EQ(1, std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));

  auto loaded = LoadCursor(Path(), "cam1", "", kInitial);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(c, *loaded);
}

TEST_F(CursorTest, NoFileGivesAFreshCursorAndCreatesNothing) {
  // The parent directory is missing too, which has to count as no file rather than as a read
  // error.
  const std::string path = (dir_ / "state" / "cursor.json").string();
  // The padded names show that the binding is built from trimmed text, so stray spaces in a
  // setting do not make it another feed.
  auto c = LoadCursor(path, " cam1 ", " front ", kInitial);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(NewCursor("cam1", "front", kInitial), *c);
  EXPECT_EQ((sidecar::FeedBinding{1, "detections", "cam1", "front", "ingest"}), c->Binding);
  EXPECT_EQ("", c->AfterID);
  EXPECT_FALSE(fs::exists(dir_ / "state"));
}

// A stored cursor of camera cam1 without source, with the given from_ms and after_id members.
std::string Stored(const std::string& members, const std::string& camera = "cam1") {
  // `members` is pasted in right after the binding's closing brace, so it has to begin with a
  // comma, or be empty. `camera` goes in without escaping.
  return R"({"binding":{"version":1,"resource":"detections","camera_id":")" + camera +
         R"(","mode":"ingest"})" + members + "}";
}

TEST_F(CursorTest, LoadOutcomes) {
  const Cursor fresh = NewCursor("cam1", "", kInitial);
  // Builds the expected cursor directly instead of through NewCursor, which cannot set an after
  // id.
  const auto stored = [](std::int64_t from_ms, std::string after_id) {
    return Cursor{sidecar::NewDetectionFeedBinding("cam1", ""), from_ms, std::move(after_id), {}};
  };
  // Files that hold a position of this feed must come back as stored, even with a time later than
  // kInitial or an id in an unusual spelling. Those that decode to another binding, including the
  // default one of "null" and "{}", must give `fresh`.
  struct Case {
    const char* name;
    std::string file;
    Cursor want;
  } cases[] = {
      {"null", "null\n", fresh},
      {"empty object", "{}", fresh},
      {"same feed", Stored(R"(,"from_ms":1600000000000,"after_id":"42")"),
       stored(1600000000000, "42")},
      {"same feed, position after now", Stored(R"(,"from_ms":1900000000000)"),
       stored(1900000000000, "")},
      {"from_ms 0", Stored(R"(,"from_ms":0,"after_id":"1")"), stored(0, "1")},
      {"empty after_id", Stored(R"(,"from_ms":5,"after_id":"")"), stored(5, "")},
      {"plus sign kept as stored", Stored(R"(,"from_ms":5,"after_id":"+5")"), stored(5, "+5")},
      {"leading zeros kept as stored", Stored(R"(,"from_ms":5,"after_id":"007")"),
       stored(5, "007")},
      {"largest id", Stored(R"(,"from_ms":5,"after_id":"9223372036854775807")"),
       stored(5, "9223372036854775807")},
      {"other camera", Stored(R"(,"from_ms":5,"after_id":"9")", "cam2"), fresh},
      {"other source",
       R"({"binding":{"version":1,"resource":"detections","camera_id":"cam1","source":"x",)"
       R"("mode":"ingest"},"from_ms":5})",
       fresh},
      {"zero version",
       R"({"binding":{"version":0,"resource":"detections","camera_id":"cam1","mode":"ingest"},)"
       R"("from_ms":5})",
       fresh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.file);
    auto got = LoadCursor(Path(), "cam1", "", kInitial);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(c.want, *got);
    // Compares the bytes, since a load that normalized "+5" or replaced another feed's file would
    // go unnoticed in the returned cursor.
    EXPECT_EQ(c.file, ReadFile()) << "loading must not write";
  }
}

TEST_F(CursorTest, LoadErrors) {
  const char* kFromMS = "decode cursor: from_ms must be non-negative";
  const char* kAfterID = "decode cursor: after_id must be a positive integer string";
  const char* kInitialMS = "initial from_ms must be non-negative";
  // The offsets count bytes from 0. In the file made by Stored for cam1 the binding ends after 83
  // bytes and `,"from_ms":` takes 11 more, so the value starts at 94. The last case pairs a
  // negative initial time with a broken file to pin which error wins.
  struct Case {
    const char* name;
    // This is why the "empty file" case holds a newline: its input then ends at offset 1.
    std::string file;  // "" for no file
    std::int64_t initial;
    std::string want;
  } cases[] = {
      {"empty file", "\n", kInitial, "decode cursor: unexpected end of input at offset 1"},
      {"from_ms as a string", Stored(R"(,"from_ms":"5")"), kInitial,
       "decode cursor: from_ms: expected an integer, found a string at offset 94"},
      {"from_ms with a fraction", Stored(R"(,"from_ms":5.5)"), kInitial,
       "decode cursor: from_ms: number 5.5 is not an integer at offset 94"},
      {"negative from_ms", Stored(R"(,"from_ms":-1)"), kInitial, kFromMS},
      {"negative from_ms of another camera", Stored(R"(,"from_ms":-1)", "cam2"), kInitial, kFromMS},
      {"after_id zero", Stored(R"(,"after_id":"0")"), kInitial, kAfterID},
      {"after_id negative", Stored(R"(,"after_id":"-3")"), kInitial, kAfterID},
      {"after_id letters", Stored(R"(,"after_id":"abc")"), kInitial, kAfterID},
      {"after_id with spaces", Stored(R"(,"after_id":" 5 ")"), kInitial, kAfterID},
      {"after_id sign only", Stored(R"(,"after_id":"+")"), kInitial, kAfterID},
      {"after_id beyond int64", Stored(R"(,"after_id":"9223372036854775808")"), kInitial, kAfterID},
      {"after_id far beyond int64", Stored(R"(,"after_id":"99999999999999999999999")"), kInitial,
       kAfterID},
      {"after_id of another camera", Stored(R"(,"after_id":"x")", "cam2"), kInitial, kAfterID},
      {"negative initial without file", "", -1, kInitialMS},
      {"negative initial with a valid file", Stored(R"(,"from_ms":5)"), -1, kInitialMS},
      {"negative initial with a malformed file", "{", -1,
       "decode cursor: unexpected end of input at offset 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file, which a case without a file would otherwise load.
    fs::remove(Path());
    if (!c.file.empty()) WriteFile(c.file);
    auto got = LoadCursor(Path(), "cam1", "", c.initial);
    ASSERT_FALSE(got);
    EXPECT_EQ(c.want, got.error().Message());
  }
}

TEST_F(CursorTest, UnreadableFileIsAReadError) {
  // A directory in the file's place fails the read whatever user runs the test, whereas removed
  // permissions would not stop root.
  fs::create_directory(Path());
  auto got = LoadCursor(Path(), "cam1", "", kInitial);
  ASSERT_FALSE(got);
  EXPECT_EQ("read cursor: not a regular file", got.error().Message());
}

}  // namespace
}  // namespace router
