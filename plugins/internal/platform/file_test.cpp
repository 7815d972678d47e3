/*
 * Runs File against real files in a temporary directory, partly through a FileSystem that counts
 * closes and can inject interruptions, short writes or a failing close. A large file is written
 * and read back under such faults, and error texts are compared in full. The close counts then
 * show that a descriptor is closed exactly once, both after a failed close and after moves between
 * Files.
 */
#include "platform/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "platform/testing.hpp"

namespace platform {
namespace {

// Passes every call through and counts the closes of each descriptor. With `interrupt` set, the
// first call of each kind fails with EINTR; `write_at_most` makes writes short; `fail_close`
// makes close fail with EIO after the descriptor was closed, as Linux does.
class CountingFileSystem : public FileSystem {
 public:
  bool interrupt = false;
  std::size_t write_at_most = 0;  // 0: no limit
  bool fail_close = false;
  std::map<int, int> closes;  // descriptor -> how often it was closed
  std::set<std::string> interrupted;  // the calls failed with EINTR once

  int Open(const char* path, int flags, mode_t mode) override {
    if (Interrupt("open")) return -1;
    return FileSystem::Open(path, flags, mode);
  }
  ssize_t Read(int fd, void* buf, std::size_t size) override {
    if (Interrupt("read")) return -1;
    return FileSystem::Read(fd, buf, size);
  }
  ssize_t Write(int fd, const void* buf, std::size_t size) override {
    if (Interrupt("write")) return -1;
    return FileSystem::Write(fd, buf, write_at_most == 0 ? size : std::min(size, write_at_most));
  }
  int Fsync(int fd) override {
    if (Interrupt("fsync")) return -1;
    return FileSystem::Fsync(fd);
  }
  int Close(int fd) override {
    // Counted before the outcome is decided, so a close that reports failure counts too.
    ++closes[fd];
    const int rc = FileSystem::Close(fd);
    if (!fail_close) return rc;
    // Set after the real close, which may change errno itself.
    errno = EIO;
    return -1;
  }

 private:
  bool Interrupt(const std::string& call) {
    // insert().second is true only when the name is new, so each kind of call fails once and the
    // retry goes through.
    if (!interrupt || !interrupted.insert(call).second) return false;
    errno = EINTR;
    return true;
  }
};

class FileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (temp_.Path() / name).string(); }

  testing::TempDir temp_{"file_test"};
};

TEST_F(FileTest, WritesFullyAndReadsBack) {
  std::string data(1 << 20, '\0');
  // The pattern repeats every 251 bytes. The write limit below is not a multiple of that, so a
  // chunk taken from the wrong offset would not match.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  const std::string path = Path("data");

  // Short writes and one interruption of each call: the File carries on where the system stopped.
  CountingFileSystem fs;
  fs.interrupt = true;
  // The 1,048,576 bytes need at least eleven writes: ten of 100'000 and one of 48,576.
  fs.write_at_most = 100'000;
  Result<File> out = File::Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600, fs);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  ASSERT_TRUE(out->WriteAll(data).has_value());
  ASSERT_TRUE(out->Sync().has_value());
  ASSERT_TRUE(out->Close().has_value());
  EXPECT_FALSE(out->IsOpen());
  EXPECT_EQ(data, testing::ReadFile(path));

  // `interrupted` still holds "open" from the first File, so this open succeeds at once and only
  // the first read is interrupted.
  Result<File> in = File::Open(path, O_RDONLY, 0, fs);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(data, in->ReadAll().value());
  char tail[4];
  EXPECT_EQ(0u, in->ReadSome(tail).value()) << "at the end";
  // ReadAt is not overridden above, so it goes straight to pread and adds no name to the set
  // checked below.
  EXPECT_EQ(3u, in->ReadAt(std::span<char>(tail, 3), data.size() - 3).value());
  EXPECT_EQ(data.substr(data.size() - 3), std::string(tail, 3));
  EXPECT_EQ((std::set<std::string>{"fsync", "open", "read", "write"}), fs.interrupted)
      << "each kind of call was interrupted once and made again";

  // A limit stops the read one byte past it, however long the file is.
  Result<File> again = File::Open(path, O_RDONLY);
  ASSERT_TRUE(again.has_value());
  // ReadAll's buffer starts at 5001 bytes, the smaller of the limit and the file size plus one,
  // and the loop ends when it is full.
  EXPECT_EQ(data.substr(0, 5001), again->ReadAll(5001).value());
}

TEST_F(FileTest, FailuresNameTheCallAndTheFileAndKeepTheErrno) {
  Result<File> missing = File::Open(Path("missing"), O_RDONLY);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ("open " + Path("missing") + ": No such file or directory", missing.error().Message());
  EXPECT_TRUE(Is(missing.error(), ErrorKind::kNotFound));
  EXPECT_EQ(ENOENT, ErrnoOf(missing.error()));

  // Writing to a descriptor opened only for reading fails with EBADF for real, so no fault has to
  // be injected.
  Result<File> read_only = File::Open(Path("ro"), O_RDONLY | O_CREAT, 0600);
  ASSERT_TRUE(read_only.has_value());
  const Status write = read_only->WriteAll("x");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ("write " + Path("ro") + ": Bad file descriptor", write.error().Message());

  // Release leaves `read_only` without a descriptor, so `adopted` alone closes it.
  File adopted = File::Adopt(read_only->Release(), "");
  char c;
  EXPECT_EQ(0u, adopted.ReadSome(std::span<char>(&c, 1)).value());
  EXPECT_EQ("write: Bad file descriptor", adopted.WriteAll("x").error().Message());

  Result<File> dir = File::Open(temp_.Path().string(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir.has_value());
  Result<File> inside = dir->OpenAt("ro", O_RDONLY);
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(Path("ro"), inside->Name());
  EXPECT_EQ("open " + Path("none") + ": No such file or directory",
            dir->OpenAt("none", O_RDONLY).error().Message());
}

TEST_F(FileTest, CloseReportsItsFailureOnceAndNeverClosesTwice) {
  CountingFileSystem fs;
  fs.fail_close = true;
  Result<File> file = File::Open(Path("f"), O_WRONLY | O_CREAT, 0600, fs);
  ASSERT_TRUE(file.has_value());
  // Taken before Close, which leaves the File with -1.
  const int fd = file->Descriptor();
  const Status closed = file->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ("close " + Path("f") + ": Input/output error", closed.error().Message());
  EXPECT_EQ(EIO, ErrnoOf(closed.error()));
  EXPECT_FALSE(file->IsOpen());
  // This call returns before it reaches `fs`, so the count below stays at 1.
  EXPECT_TRUE(file->Close().has_value()) << "nothing left to close";
  file = Result<File>();  // destroys the closed File
  EXPECT_EQ(1, fs.closes[fd]);
}

TEST_F(FileTest, MovesHandTheDescriptorOverAndCloseEachOnce) {
  // Declared outside the block because the Files keep a pointer to it and call its Close from
  // their destructors.
  CountingFileSystem fs;
  int first_fd = -1;
  int second_fd = -1;
  {
    File first = File::Open(Path("a"), O_WRONLY | O_CREAT, 0600, fs).value();
    File second = File::Open(Path("b"), O_WRONLY | O_CREAT, 0600, fs).value();
    first_fd = first.Descriptor();
    second_fd = second.Descriptor();

    File moved(std::move(first));
    EXPECT_FALSE(first.IsOpen());  // NOLINT(bugprone-use-after-move): the moved-from state
    EXPECT_EQ(first_fd, moved.Descriptor());
    EXPECT_EQ(Path("a"), moved.Name());

    moved = std::move(second);  // closes "a" first
    EXPECT_EQ(1, fs.closes[first_fd]);
    EXPECT_EQ(second_fd, moved.Descriptor());
    // operator[] creates a missing entry as 0, so a descriptor that was never closed reads as 0.
    EXPECT_EQ(0, fs.closes[second_fd]);
  }
  // The moves left `first` and `second` at -1, so at the end of the block only `moved` had a
  // descriptor to close.
  EXPECT_EQ(1, fs.closes[first_fd]);
  EXPECT_EQ(1, fs.closes[second_fd]);
}

}  // namespace
}  // namespace platform
