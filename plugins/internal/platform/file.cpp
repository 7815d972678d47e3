#include "file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace platform {

int FileSystem::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int FileSystem::OpenAt(int dir_fd, const char* path, int flags, mode_t mode) {
  return ::openat(dir_fd, path, flags, mode);
}
ssize_t FileSystem::Read(int fd, void* buf, std::size_t size) { return ::read(fd, buf, size); }
ssize_t FileSystem::ReadAt(int fd, void* buf, std::size_t size, off_t offset) {
  return ::pread(fd, buf, size, offset);
}
ssize_t FileSystem::Write(int fd, const void* buf, std::size_t size) {
  return ::write(fd, buf, size);
}
int FileSystem::Fsync(int fd) { return ::fsync(fd); }
int FileSystem::Close(int fd) { return ::close(fd); }
int FileSystem::Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }

FileSystem& SystemFileSystem() {
  static FileSystem fs;
  return fs;
}

namespace {

// Calls `call` again for as long as a signal interrupts it; the result of the last call, with
// errno set by it.
template <class Call>
auto Retried(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

}  // namespace

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)), fs_(other.fs_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) fs_->Close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    fs_ = other.fs_;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) fs_->Close(fd_);
}

Result<File> File::Open(const std::string& path, int flags, mode_t mode, FileSystem& fs) {
  const int fd = Retried([&] { return fs.Open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return Fail(PosixError("open " + path, errno));
  return File(fd, path, fs);
}

File File::Adopt(int fd, std::string name, FileSystem& fs) {
  return File(fd < 0 ? -1 : fd, std::move(name), fs);
}

Result<File> File::OpenAt(const std::string& name, int flags, mode_t mode) const {
  std::string path = name_.empty() ? name : name_ + "/" + name;
  const int fd = Retried([&] { return fs_->OpenAt(fd_, name.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return Fail(PosixError("open " + path, errno));
  return File(fd, std::move(path), *fs_);
}

Error File::Failure(std::string_view call, int err) const {
  if (name_.empty()) return PosixError(call, err);
  std::string context(call);
  context.append(" ").append(name_);
  return PosixError(context, err);
}

Result<std::size_t> File::ReadSome(std::span<char> out) {
  const ssize_t n = Retried([&] { return fs_->Read(fd_, out.data(), out.size()); });
  if (n < 0) return Fail(Failure("read", errno));
  return static_cast<std::size_t>(n);
}

Result<std::size_t> File::ReadAt(std::span<char> out, std::uint64_t offset) const {
  const ssize_t n = Retried(
      [&] { return fs_->ReadAt(fd_, out.data(), out.size(), static_cast<off_t>(offset)); });
  if (n < 0) return Fail(Failure("read", errno));
  return static_cast<std::size_t>(n);
}

Result<std::string> File::ReadAll(std::size_t limit) {
  // The buffer starts at the file's size where fstat tells it (one byte more, to see the end in
  // the same pass) and doubles as needed, so a small file under a large limit stays cheap and a
  // file that grows while it is read is still read whole.
  std::size_t start = 4096;
  struct stat st {};
  if (fs_->Fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    start = std::max(start, static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1);
  }
  std::string content(std::min(limit, start), '\0');
  std::size_t size = 0;
  for (;;) {
    if (size == content.size()) {
      if (size == limit) break;
      content.resize(size <= limit / 2 ? 2 * size : limit);
    }
    Result<std::size_t> n = ReadSome(std::span<char>(content.data() + size, content.size() - size));
    if (!n) return Fail(std::move(n).error());
    if (*n == 0) break;
    size += *n;
  }
  content.resize(size);
  return content;
}

Status File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = Retried([&] { return fs_->Write(fd_, data.data(), data.size()); });
    if (n < 0) return Fail(Failure("write", errno));
    if (n == 0) {
      return Fail(name_.empty() ? "write: no progress" : "write " + name_ + ": no progress");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status File::Sync() {
  if (Retried([&] { return fs_->Fsync(fd_); }) != 0) return Fail(Failure("fsync", errno));
  return {};
}

Result<struct stat> File::Stat() const {
  struct stat st {};
  if (fs_->Fstat(fd_, &st) != 0) return Fail(Failure("stat", errno));
  return st;
}

Status File::Close() {
  if (fd_ < 0) return {};
  // Linux releases the descriptor even when close fails, with EINTR too: a second close could
  // close a descriptor that another thread has opened in the meantime.
  if (fs_->Close(std::exchange(fd_, -1)) != 0) return Fail(Failure("close", errno));
  return {};
}

}  // namespace platform
