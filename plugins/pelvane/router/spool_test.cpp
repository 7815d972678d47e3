/*
 * Takes a Spool through its whole life in temporary directories: created, written, turned into a
 * body, read twice and released. The directory is observed in two ways: Names lists its entries
 * and OpenFilesIn counts the files held open in it, so a file without a name shows up only in the
 * second. SpoolFileSystem stands between the Spool and the system to refuse O_TMPFILE or to limit
 * the disk space, which brings out the fallback and the failed write.
 */
#include "pelvane/router/spool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pelvane/router/router_testing.hpp"

namespace router::detail {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;
using router::testing::OpenFilesIn;
using router::testing::SpoolFileSystem;

// What `body` gives when read to its end in pieces of `piece` bytes, or "error: <message>".
std::string ReadAll(platform::BodySource& body, std::size_t piece) {
  std::string out;
  std::vector<char> buffer(piece);
  for (;;) {
    // A chunk may hold fewer bytes than the buffer, so only chunk->size bytes are appended; the
    // rest of the buffer is left over from earlier reads.
    platform::Result<platform::BodySource::Chunk> chunk = body.TryRead(buffer);
    if (!chunk) return "error: " + chunk.error().Message();
    if (chunk->kind != platform::BodySource::Chunk::Kind::kData) break;
    out.append(buffer.data(), chunk->size);
  }
  return out;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

TEST(SpoolTest, KeepsItsBytesInAFileWithoutANameUntilItsBodyIsReleased) {
  // With O_TMPFILE, and on a file system without it (created and removed at once).
  for (const bool no_tmpfile : {false, true}) {
    SCOPED_TRACE(no_tmpfile ? "without O_TMPFILE" : "O_TMPFILE");
    TempDir dir("pelvane-spool");
    SpoolFileSystem files;
    files.no_tmpfile = no_tmpfile;
    platform::Result<Spool> spool = Spool::Create(dir.Path().string(), files);
    ASSERT_TRUE(spool.has_value()) << spool.error().Message();
    std::string want;
    for (int i = 0; i < 1000; ++i) want += "piece " + std::to_string(i) + ";";
    // The text is 9890 bytes long, written as 10 and then 9880, so Size() has to add up both
    // writes.
    ASSERT_TRUE(spool->Write(want.substr(0, 10)).has_value());
    ASSERT_TRUE(spool->Write(want.substr(10)).has_value());
    EXPECT_EQ(static_cast<std::int64_t>(want.size()), spool->Size());
    EXPECT_THAT(Names(dir.Path()), ::testing::IsEmpty());
    EXPECT_EQ(1, OpenFilesIn(dir.Path()));

    std::shared_ptr<platform::BodySource> body = spool->TakeBody();
    EXPECT_EQ(static_cast<std::int64_t>(want.size()), body->Length());
    // The transfer asks for a rewind before it starts, and again to resend the whole body.
    EXPECT_TRUE(body->Rewind());
    // 9890 is no multiple of 7: after 1412 full pieces (9884 bytes) the body must cut its last
    // read to 6 bytes.
    EXPECT_EQ(want, ReadAll(*body, 7));
    EXPECT_TRUE(body->Rewind());
    EXPECT_EQ(want, ReadAll(*body, 64 * 1024));

    // TakeBody moved the file out of the Spool, so this is the last owner, although `spool` itself
    // is still in scope.
    body.reset();
    EXPECT_EQ(0, OpenFilesIn(dir.Path()));
    EXPECT_THAT(Names(dir.Path()), ::testing::IsEmpty());
  }
}

TEST(SpoolTest, MakesAMissingDirectoryAndTellsWhereAFileCannotBeMadeOrWritten) {
  TempDir dir("pelvane-spool");
  // Two levels are missing, so the parent has to be made as well.
  const fs::path missing = dir.Path() / "state" / "cam1";
  EXPECT_TRUE(Spool::Create(missing.string()).has_value());
  EXPECT_TRUE(fs::is_directory(missing));

  std::ofstream(dir.Path() / "a-file") << "x";
  const std::string under_a_file = (dir.Path() / "a-file" / "state").string();
  platform::Result<Spool> none = Spool::Create(under_a_file);
  ASSERT_FALSE(none.has_value());
  // The error names the component that is in the way, not the whole path asked for.
  EXPECT_EQ("mkdir " + (dir.Path() / "a-file").string() + ": Not a directory",
            none.error().Message());


  SpoolFileSystem full;
  full.disk_bytes = 100;
  platform::Result<Spool> spool = Spool::Create(dir.Path().string(), full);
  ASSERT_TRUE(spool.has_value()) << spool.error().Message();
  ASSERT_TRUE(spool->Write(std::string(60, 'a')).has_value());
  // 60 bytes fit into the 100, but 60 more would make 120.
  const platform::Status st = spool->Write(std::string(60, 'b'));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ("write the spool file in " + dir.Path().string() + ": No space left on device",
            st.error().Message());
}

}  // namespace
}  // namespace router::detail
