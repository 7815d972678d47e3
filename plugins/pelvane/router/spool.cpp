#include "pelvane/router/spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <utility>

#include "platform/random.hpp"
#include "sidecar/state_file.hpp"

namespace router::detail {

namespace {

// O_TMPFILE, or on a file system without it a file made with a random name and removed at once.
// The second way leaves a name in the directory only for the moment between the two calls.
platform::Result<int> OpenUnnamed(const std::string& dir, platform::FileSystem& fs) {
  constexpr mode_t kMode = 0600;
  int fd = -1;
  do {
    fd = fs.Open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kMode);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  // EISDIR: a kernel that does not know O_TMPFILE; EOPNOTSUPP: a file system without it.
  if (errno != EOPNOTSUPP && errno != EISDIR) return platform::Fail(platform::PosixError("", errno));

  std::array<std::byte, 12> random{};
  PLATFORM_RETURN_IF_ERROR(platform::SecureRandomBytes(random));
  std::string path = dir + "/.pelvane-spool-";
  for (const std::byte b : random) {
    path += "0123456789abcdef"[std::to_integer<unsigned>(b) >> 4];
    path += "0123456789abcdef"[std::to_integer<unsigned>(b) & 0xF];
  }
  do {
    fd = fs.Open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, kMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return platform::Fail(platform::PosixError("", errno));
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    fs.Close(fd);
    return platform::Fail(platform::PosixError("remove " + path, err));
  }
  return fd;
}

// Reads the spool file from its start with pread, so that the file offset does not matter and the
// body can start over at any time.
class SpoolBody final : public platform::BodySource {
 public:
  SpoolBody(platform::File file, std::int64_t size) : file_(std::move(file)), size_(size) {}

  platform::Result<Chunk> TryRead(std::span<char> out) override {
    if (offset_ >= size_) return Chunk{.kind = Chunk::Kind::kEnd, .size = 0};
    const auto want =
        static_cast<std::size_t>(std::min<std::int64_t>(size_ - offset_, std::ssize(out)));
    platform::Result<std::size_t> n =
        file_.ReadAt(out.first(want), static_cast<std::uint64_t>(offset_));
    if (!n) return platform::Fail(std::move(n).error());
    if (*n == 0) {
      return platform::Fail("read " + file_.Name() + ": it ended after " +
                            std::to_string(offset_) + " of its " + std::to_string(size_) +
                            " bytes");
    }
    offset_ += static_cast<std::int64_t>(*n);
    return Chunk{.kind = Chunk::Kind::kData, .size = *n};
  }

  // The file's bytes are always there: the transfer never waits for them.
  void SetWaker(std::function<void()>) override {}
  void Abandon(const platform::Error&) override {}

  std::optional<std::int64_t> Length() const override { return size_; }

  bool Rewind() override {
    offset_ = 0;
    return true;
  }

 private:
  platform::File file_;
  const std::int64_t size_;
  std::int64_t offset_ = 0;
};

}  // namespace

platform::Result<Spool> Spool::Create(const std::string& dir, platform::FileSystem& fs) {
  // A state directory that no state file has been saved in yet is made as the first save makes it.
  PLATFORM_RETURN_IF_ERROR(sidecar::detail::MakeDirs(sidecar::SystemFileSystem(), dir));
  platform::Result<int> fd = OpenUnnamed(dir, fs);
  if (!fd) return platform::Fail(platform::Error::Wrap("create an unnamed file in " + dir, fd.error()));
  return Spool(platform::File::Adopt(*fd, "the spool file in " + dir, fs));
}

platform::Status Spool::Write(std::string_view data) {
  PLATFORM_RETURN_IF_ERROR(file_.WriteAll(data));
  size_ += static_cast<std::int64_t>(data.size());
  return {};
}

std::shared_ptr<platform::BodySource> Spool::TakeBody() {
  return std::make_shared<SpoolBody>(std::move(file_), std::exchange(size_, 0));
}

}  // namespace router::detail
