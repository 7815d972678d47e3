/*
 * Exercises JSON state saves, loads and line files on a real temporary directory, comparing exact
 * error texts, file modes and directory listings. FaultyFileSystem sits between the code under
 * test and the system calls: it makes one named step fail and records created files and open
 * descriptors, so a test can see what a failed call left behind. StateFileTest gives each test its
 * own directory under a fixed umask, and JsonLinesTest reuses it for the append, read and replace
 * functions. State is the value that is written, read back and compared.
 */
#include "sidecar/state_file.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing.hpp"

namespace sidecar {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

struct State {
  std::string Name;
  std::int64_t Count = 0;
  double Ratio = 0;
  // Ratio is compared exactly, so the read-back test passes only if the written number parses to
  // the very same double.
  bool operator==(const State&) const = default;
};

// The order given here is the order of the members in the expected texts: name, count, ratio.
constexpr auto JsonFields(std::type_identity<State>) {
  return std::tuple{json::Field("name", &State::Name), json::Field("count", &State::Count),
                    json::Field("ratio", &State::Ratio)};
}

// A file system that passes every call through, records the temporary names it creates and the
// descriptors left open, and fails the one call named in `fail` with EIO.
class FaultyFileSystem : public FileSystem {
 public:
  // Each override compares this by exact text, so an empty or misspelt name lets every call
  // through and the test sees no fault.
  std::string fail;  // "write", "fsync file", "close file", "rename", "open dir", "fsync dir",
                     // "close dir", "random"
  std::vector<std::string> created;  // temporary files opened for writing
  std::vector<std::uint32_t> names;  // values RandomName hands out first
  // Open adds an entry and Close erases it, so an entry that remains after the call under test is
  // a descriptor nobody closed.
  std::map<int, bool> open_fds;      // descriptor -> is a directory

  // The directory flag is stored because Fsync and Close receive only a number and must still tell
  // a directory from a file. The "open dir" fault returns before the real open, so there is no
  // descriptor to record.
  int Open(const char* path, int flags, mode_t mode) override {
    const bool dir = (flags & O_DIRECTORY) != 0;
    if (dir && fail == "open dir") return Fault();
    const int fd = FileSystem::Open(path, flags, mode);
    if (fd >= 0) {
      open_fds[fd] = dir;
      // Reached only when the open succeeded, so a name refused because it already exists is not
      // listed as created.
      if ((flags & O_CREAT) != 0) created.emplace_back(path);
    }
    return fd;
  }
  ssize_t Write(int fd, const void* buf, std::size_t size) override {
    if (fail == "write") return Fault();
    return FileSystem::Write(fd, buf, size);
  }
  int Fsync(int fd) override {
    // Expects a descriptor that came from Open: operator[] would add an unknown number to the map,
    // and the descriptor check would then fail.
    if (fail == (open_fds[fd] ? "fsync dir" : "fsync file")) return Fault();
    return FileSystem::Fsync(fd);
  }
  int Close(int fd) override {
    // Read before the erase, since the entry that tells a directory from a file is gone
    // afterwards.
    const bool dir = open_fds[fd];
    open_fds.erase(fd);
    // The real close runs even when a fault is reported, so a simulated close error does not hold
    // the descriptor for the rest of the run.
    const int rc = FileSystem::Close(fd);
    if (fail == (dir ? "close dir" : "close file")) return Fault();
    return rc;
  }
  int Rename(const char* from, const char* to) override {
    // Returns before the real rename, so the target keeps its old content, which FaultAtEachStep
    // checks.
    if (fail == "rename") return Fault();
    return FileSystem::Rename(from, to);
  }
  platform::Result<std::uint32_t> RandomName() override {
    // Built by hand instead of with Fault, because this method returns a Result and not -1 with
    // errno.
    if (fail == "random") return platform::Fail(platform::PosixError("getrandom", EIO));
    // Queued values go out in order, and real random ones follow when the queue is empty.
    if (!names.empty()) {
      const std::uint32_t v = names.front();
      names.erase(names.begin());
      return v;
    }
    return FileSystem::RandomName();
  }

 private:
  // Sets errno as a failing system call would; the "Input/output error" in the expected messages
  // comes from this value.
  static int Fault() {
    errno = EIO;
    return -1;
  }
};

class StateFileTest : public ::testing::Test {
 protected:
  // The mode checks depend on this mask: a directory asked for with 0777 or 0755 becomes 0755
  // under 022. The mask belongs to the whole process, so TearDown puts the former one back.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  static std::string Read(const std::string& path) { return platform::testing::ReadFile(path); }

  // The mode is set after the file is written, so the umask does not reduce it. An existing file
  // is truncated.
  static void Write(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, static_cast<fs::perms>(mode));
  }

  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
    // Drops the file type bits, so a regular file with st_mode 0100600 compares equal to 0600.
    return st.st_mode & 07777;
  }

  // The names in `dir`, sorted.
  static std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> names;
    // Names that start with a dot are listed too, so a temporary file left behind makes the
    // comparison fail. The iterator has no fixed order, hence the sort.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  platform::testing::TempDir temp_{"state_file_test"};
  // Must stay below temp_: members are initialised in the order of declaration, and this one reads
  // temp_.
  const fs::path dir_ = temp_.Path();
  mode_t old_umask_ = 0;
};

// True when `name` is "." + label + "-" + the decimal form of a 32-bit value.
bool IsTempName(const std::string& name, const std::string& label) {
  const std::string prefix = "." + label + "-";
  if (name.rfind(prefix, 0) != 0) return false;
  const std::string digits = name.substr(prefix.size());
  // The largest 32-bit value, 4294967295, has ten digits. The cap also keeps std::stoull below
  // from going out of range.
  if (digits.empty() || digits.size() > 10) return false;
  // "0" passes but "07" does not, as a number printed in decimal has no leading zero.
  if (digits.size() > 1 && digits[0] == '0') return false;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // Ten digits can still be too many: 9999999999 gets this far and is refused here.
  return std::stoull(digits) <= 0xFFFFFFFFull;
}

TEST_F(StateFileTest, SaveCreatesDirectoriesAndAPrivateFile) {
  const std::string path = Path("a/b/state.json");
  // Neither "a" nor "a/b" exists yet, so the save has to make both.
  ASSERT_TRUE(SaveJSONAtomic(path, "cursor", State{"n\u00e9", 3, 0.5}));

  EXPECT_EQ("{\"name\":\"n\u00e9\",\"count\":3,\"ratio\":0.5}\n", Read(path));
  EXPECT_EQ(0600u, Mode(path));
  EXPECT_EQ(0755u, Mode(Path("a")));
  EXPECT_EQ(0755u, Mode(Path("a/b")));
  // A single entry shows that the temporary file became the target and was not copied to it.
  EXPECT_EQ(std::vector<std::string>{"state.json"}, List(Path("a/b")));
}

TEST_F(StateFileTest, SaveReplacesAFileAndItsPermission) {
  const std::string path = Path("state.json");
  // The longer old text would leave a tail behind if the file were overwritten in place without
  // truncation, and the 0644 mode would survive.
  Write(path, "old content that is longer than the new one", 0644);
  ASSERT_TRUE(SaveJSONAtomic(path, "cursor", State{"x", 1, 0}));
  EXPECT_EQ("{\"name\":\"x\",\"count\":1,\"ratio\":0}\n", Read(path));
  EXPECT_EQ(0600u, Mode(path));
  EXPECT_EQ(std::vector<std::string>{"state.json"}, List(dir_));
}

// A bare file name has no directory part, so the temporary file and the directory flush must use
// the working directory.
TEST_F(StateFileTest, SaveInTheWorkingDirectory) {
  const fs::path old = fs::current_path();
  fs::current_path(dir_);
  const auto st = SaveJSONAtomic("state.json", "cursor", State{});
  // Restored before the assertion, because a failing ASSERT returns at once and would leave later
  // tests in a directory that is about to be removed.
  fs::current_path(old);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(std::vector<std::string>{"state.json"}, List(dir_));
}

// White space around a label is trimmed, the no-break space included. If what is left is empty or
// holds anything but ASCII letters, digits, "-" or "_", the whole label becomes "state": "cur sor"
// is not shortened to "cur".
TEST_F(StateFileTest, LabelsNameTheTemporaryFileAndTheErrors) {
  struct Case {
    std::string label;
    std::string want;
  } cases[] = {
      {"cursor", "cursor"}, {"  cursor\n", "cursor"},
      {"A-z_09", "A-z_09"}, {"\u00a0cursor", "cursor"},
      {"", "state"},        {"   ", "state"},
      {"cur sor", "state"}, {"a/b", "state"},
      {"a.b", "state"},     {"caf\u00e9", "state"},
      {"..", "state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("label \"" + c.label + "\"");
    EXPECT_EQ(c.want, detail::stateLabel(c.label));

    // A failing flush shows both the temporary name and the label in the message.
    FaultyFileSystem faulty;
    faulty.fail = "fsync file";
    const auto st = SaveJSONAtomic(Path("s.json"), c.label, State{}, faulty);
    ASSERT_FALSE(st);
    // Stops the test before created[0] is read from an empty vector.
    ASSERT_EQ(1u, faulty.created.size());
    const std::string temp = faulty.created[0];
    EXPECT_TRUE(IsTempName(fs::path(temp).filename(), c.want)) << temp;
    EXPECT_EQ("sync " + c.want + ": fsync " + temp + ": Input/output error", st.error().Message());
    // Neither the temporary file nor s.json may exist after a failed save.
    EXPECT_TRUE(List(dir_).empty());
  }
}

TEST_F(StateFileTest, ClashingTemporaryNameIsDrawnAgain) {
  Write(Path(".cursor-7"), "someone else's");
  FaultyFileSystem faulty;
  // Both draws of 7 meet the file written above and are refused; the third, 8, succeeds. Only
  // .cursor-8 is therefore recorded as created, and the other file keeps its content.
  faulty.names = {7, 7, 8};
  ASSERT_TRUE(SaveJSONAtomic(Path("s.json"), "cursor", State{}, faulty));
  EXPECT_EQ(std::vector<std::string>{Path(".cursor-8")}, faulty.created);
  EXPECT_EQ("someone else's", Read(Path(".cursor-7")));
  EXPECT_EQ((std::vector<std::string>{".cursor-7", "s.json"}), List(dir_));
}

// The rename is the turning point. A fault before it leaves the old content in place; a fault
// after it is still returned as an error, though the target already holds the new content. A
// directory that cannot be opened for flushing counts as success.
TEST_F(StateFileTest, FaultAtEachStep) {
  struct Case {
    const char* fail;
    std::string want;  // the error text; "" for success
    bool replaced;     // whether the target holds the new content afterwards
  } cases[] = {
      {"random", "create cursor file: getrandom: Input/output error", false},
      {"write", "encode cursor: write {temp}: Input/output error", false},
      {"fsync file", "sync cursor: fsync {temp}: Input/output error", false},
      {"close file", "close cursor: close {temp}: Input/output error", false},
      {"rename", "replace cursor: rename {temp} {target}: Input/output error", false},
      {"open dir", "", true},
      {"fsync dir", "sync cursor directory: fsync {dir}: Input/output error", true},
      {"close dir", "close cursor directory: close {dir}: Input/output error", true},
  };
  const std::string target = Path("cursor.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    // Written anew in each round, since the later cases replace it.
    Write(target, "old\n");
    FaultyFileSystem faulty;
    faulty.fail = c.fail;
    const auto st = SaveJSONAtomic(target, "cursor", State{"new", 1, 0}, faulty);

    std::string want = c.want;
    const auto substitute = [&](const std::string& key, const std::string& value) {
      // Replaces the first occurrence only, which is enough because no expected text holds a
      // placeholder twice.
      if (auto at = want.find(key); at != std::string::npos) want.replace(at, key.size(), value);
    };
    // With the "random" fault no file is created, so there is no first name to take; that text has
    // no {temp} either.
    substitute("{temp}", faulty.created.empty() ? "" : faulty.created[0]);
    substitute("{target}", target);
    substitute("{dir}", dir_.string());
    EXPECT_EQ(want, st ? "" : st.error().Message());
    EXPECT_EQ(c.replaced ? "{\"name\":\"new\",\"count\":1,\"ratio\":0}\n" : "old\n", Read(target));
    EXPECT_EQ(std::vector<std::string>{"cursor.json"}, List(dir_)) << "temporary file left";
    EXPECT_TRUE(faulty.open_fds.empty()) << "descriptor left open";
  }
}

TEST_F(StateFileTest, RealFailures) {
  // A value that cannot be encoded: reported after the temporary file was made, and removed.
  const std::string target = Path("cursor.json");
  Write(target, "old\n");
  // JSON has no form for NaN, so the encoder fails without a simulated fault.
  auto st = SaveJSONAtomic(target, "cursor", State{"", 0, std::nan("")});
  ASSERT_FALSE(st);
  EXPECT_EQ("encode cursor: ratio: unsupported value NaN", st.error().Message());
  EXPECT_EQ("old\n", Read(target));
  EXPECT_EQ(std::vector<std::string>{"cursor.json"}, List(dir_));

  // The target is a directory: the rename fails, the directory stays as it was.
  fs::create_directory(Path("taken"));
  Write(Path("taken/inner"), "x");
  st = SaveJSONAtomic(Path("taken"), "cursor", State{});
  ASSERT_FALSE(st);
  // Only the start is compared, because the number in the temporary name is random here.
  EXPECT_EQ(0u, st.error().Message().rfind("replace cursor: rename " + Path(".cursor-"), 0))
      << st.error().Message();
  EXPECT_EQ((std::vector<std::string>{"cursor.json", "taken"}), List(dir_));
  EXPECT_EQ(std::vector<std::string>{"inner"}, List(Path("taken")));

  // A file where a directory should be.
  st = SaveJSONAtomic(Path("cursor.json/sub/s.json"), "cursor", State{});
  ASSERT_FALSE(st);
  // The message names cursor.json, the component that stands in the way, and not the "sub" below
  // it.
  EXPECT_EQ("create cursor directory: mkdir " + target + ": Not a directory", st.error().Message());
}

// A missing file and a missing parent directory both give a successful result that holds false.
// The destination keeps its values, and loading creates no directory.
TEST_F(StateFileTest, LoadMissingFileIsNotAnError) {
  State s{"keep", 1, 0};
  for (const std::string& path : {Path("missing.json"), Path("no/such/dir/missing.json")}) {
    SCOPED_TRACE(path);
    auto found = LoadJSON(path, "cursor", s);
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_FALSE(*found);
  }
  EXPECT_EQ((State{"keep", 1, 0}), s);
  EXPECT_FALSE(fs::exists(Path("no")));
}

// Offsets count bytes from 0: {"name": is 8 bytes long, so its input ends at offset 8, and in
// {"count":"3"} the string begins at offset 9. A path that runs through a regular file is an
// error, unlike a path that is merely missing.
TEST_F(StateFileTest, LoadErrors) {
  Write(Path("empty.json"), "");
  Write(Path("bad.json"), "{\"name\":");
  Write(Path("array.json"), "[]");
  Write(Path("type.json"), "{\"count\":\"3\"}");
  Write(Path("two.json"), "{} {}");
  fs::create_directory(Path("dir.json"));
  struct Case {
    std::string path;
    std::string label;
    std::string want;
  } cases[] = {
      {Path("empty.json"), "cursor", "decode cursor: unexpected end of input at offset 0"},
      {Path("bad.json"), "cursor", "decode cursor: name: unexpected end of input at offset 8"},
      {Path("array.json"), "a/b", "decode state: expected an object, found an array at offset 0"},
      {Path("type.json"), "cursor",
       "decode cursor: count: expected an integer, found a string at offset 9"},
      {Path("two.json"), "cursor",
       "decode cursor: invalid character '{' after top-level value at offset 3"},
      {Path("dir.json"), "cursor", "read cursor: not a regular file"},
      {Path("empty.json/x"), "cursor",
       "read cursor: open " + Path("empty.json/x") + ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    State s;
    auto found = LoadJSON(c.path, c.label, s);
    ASSERT_FALSE(found);
    EXPECT_EQ(c.want, found.error().Message());
  }
}

TEST_F(StateFileTest, LoadNeverBlocksAndReadsAtMostTheLimit) {
  // A FIFO would block a plain open() until a writer came; a device never ends.
  ASSERT_EQ(0, ::mkfifo(Path("fifo.json").c_str(), 0600));
  fs::create_symlink("/dev/zero", Path("zero.json"));
  // Valid JSON padded with white space to the limit, and one byte beyond it.
  const std::string at_limit = "{\"count\":7}" + std::string(kMaxStateFileBytes - 11, ' ');
  ASSERT_EQ(kMaxStateFileBytes, at_limit.size());
  Write(Path("limit.json"), at_limit);
  Write(Path("over.json"), at_limit + " ");

  struct Case {
    std::string name;
    std::string want;  // the error; "" for a successful load
  } cases[] = {
      {"fifo.json", "read cursor: not a regular file"},
      {"zero.json", "read cursor: not a regular file"},
      {"over.json", "read cursor: file exceeds 65536 bytes"},
      {"limit.json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No fault is set; it serves only to record descriptors, which must be closed on refusal as
    // well as on success.
    FaultyFileSystem counting;
    State s;
    auto found = LoadJSON(Path(c.name), "cursor", s, counting);
    if (c.want.empty()) {
      ASSERT_TRUE(found) << found.error().Message();
      EXPECT_TRUE(*found);
      EXPECT_EQ(7, s.Count);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(c.want, found.error().Message());
    }
    EXPECT_TRUE(counting.open_fds.empty()) << "descriptor left open";
  }
}

TEST_F(StateFileTest, LoadNullKeepsTheDestinationAndSavedValuesReadBack) {
  Write(Path("null.json"), " null\n");
  State s{"keep", 2, 0.25};
  // The result is true because the file was found, even though null changes no field.
  ASSERT_TRUE(LoadJSON(Path("null.json"), "cursor", s).value());
  EXPECT_EQ((State{"keep", 2, 0.25}), s);

  // Mixes non-ASCII text, markup characters, quotes, a newline and U+2028 with a negative count
  // and a very small ratio, so that escaping and number formatting both have to survive the round
  // trip.
  const State saved{"caf\u00e9 <&> \"q\"\n\u2028", -42, 1e-9};
  ASSERT_TRUE(SaveJSONAtomic(Path("s.json"), "cursor", saved));
  State loaded;
  ASSERT_TRUE(LoadJSON(Path("s.json"), "cursor", loaded).value());
  EXPECT_EQ(saved, loaded);
}

}  // namespace
}  // namespace sidecar

namespace sidecar {
namespace {

class JsonLinesTest : public StateFileTest {};

TEST_F(JsonLinesTest, AppendsFlushedLinesToAPrivateFileThatReadsBack) {
  const std::string path = (dir_ / "sub" / "letters.jsonl").string();
  ASSERT_TRUE(AppendJSONLine(path, "letters", State{"a", 1, 0.5}).has_value());
  ASSERT_TRUE(AppendJSONLine(path, "letters", State{"b", 2, 0}).has_value());
  EXPECT_EQ(
      "{\"name\":\"a\",\"count\":1,\"ratio\":0.5}\n{\"name\":\"b\",\"count\":2,\"ratio\":0}\n",
      Read(path));
  EXPECT_EQ(0600u, Mode(path));
  EXPECT_EQ((std::vector<std::string>{R"({"name":"a","count":1,"ratio":0.5})",
                                      R"({"name":"b","count":2,"ratio":0})"}),
            ReadLines(path, "letters").value());
  // A missing file reads as no lines and is not an error.
  EXPECT_TRUE(ReadLines((dir_ / "missing").string(), "letters").value().empty());

  ASSERT_TRUE(ReplaceLines(path, "letters", {"x"}).has_value());
  EXPECT_EQ("x\n", Read(path));
  // An empty list leaves an empty file in place; the file is not removed.
  ASSERT_TRUE(ReplaceLines(path, "letters", {}).has_value());
  EXPECT_EQ("", Read(path));
  EXPECT_EQ(std::vector<std::string>{"letters.jsonl"}, List((dir_ / "sub").string()));
}

TEST_F(JsonLinesTest, ALineCutShortByACrashIsEndedBeforeTheNextOne) {
  const std::string path = Path("letters.jsonl");
  // The last line has no newline. The append must add one first, or the new object would be joined
  // to {"na and both would be unreadable. ReadLines returns the broken piece as it stands, without
  // parsing it.
  Write(path, "{\"name\":\"a\"}\n{\"na");
  ASSERT_TRUE(AppendJSONLine(path, "letters", State{"b", 2, 0}).has_value());
  EXPECT_EQ((std::vector<std::string>{R"({"name":"a"})", R"({"na)",
                                      R"({"name":"b","count":2,"ratio":0})"}),
            ReadLines(path, "letters").value());
}

TEST_F(JsonLinesTest, AFullFileTakesNoMoreLines) {
  const std::string path = Path("letters.jsonl");
  // The byte limit is far out of reach here, so the line count alone causes the refusal.
  const LineLimits two_lines{.lines = 2, .bytes = 1 << 20};
  ASSERT_TRUE(AppendJSONLine(path, "letters", State{"a", 1, 0}, two_lines).has_value());
  ASSERT_TRUE(AppendJSONLine(path, "letters", State{"b", 1, 0}, two_lines).has_value());
  const std::string before = Read(path);
  auto st = AppendJSONLine(path, "letters", State{"c", 1, 0}, two_lines);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ("letters file is full (2 lines, " + std::to_string(before.size()) + " bytes)",
            st.error().Message());
  // Now the line count has room. Each stored line is 33 bytes with its newline, so the file holds
  // 66 and the limit is 66: one more line cannot fit.
  st = AppendJSONLine(path, "letters", State{"c", 1, 0}, {.lines = 10, .bytes = before.size()});
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("letters file is full"));
  EXPECT_EQ(before, Read(path));
}

TEST_F(JsonLinesTest, EachFailingStepIsNamedAndLeavesNoDescriptor) {
  struct Case {
    const char* fail;
    std::string want;
  } cases[] = {
      {"write", "write letters: write {path}: Input/output error"},
      {"fsync file", "sync letters: fsync {path}: Input/output error"},
      {"close file", "close letters: close {path}: Input/output error"},
      {"fsync dir", "sync letters directory: fsync {dir}: Input/output error"},
      {"open dir", ""},  // the line is on disk; the directory could not be flushed, as for saves
  };
  const std::string path = Path("letters.jsonl");
  // The file is not reset between rounds; only error texts and descriptors are checked, so lines
  // kept from an earlier round do not matter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    FaultyFileSystem faulty;
    faulty.fail = c.fail;
    const auto st = AppendJSONLine(path, "letters", State{"a", 1, 0}, {}, faulty);
    std::string want = c.want;
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{path}", path}, {"{dir}", dir_.string()}}) {
      if (auto at = want.find(key); at != std::string::npos) want.replace(at, key.size(), value);
    }
    EXPECT_EQ(want, st ? "" : st.error().Message());
    EXPECT_TRUE(faulty.open_fds.empty()) << "descriptor left open";
  }
}

}  // namespace
}  // namespace sidecar
