#include "state_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/path.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"

namespace sidecar {

using platform::Error;
using platform::Fail;
using platform::PosixError;
using platform::Result;
using platform::Status;

int FileSystem::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t FileSystem::Read(int fd, void* buf, std::size_t size) { return ::read(fd, buf, size); }
ssize_t FileSystem::Write(int fd, const void* buf, std::size_t size) {
  return ::write(fd, buf, size);
}
int FileSystem::Fsync(int fd) { return ::fsync(fd); }
int FileSystem::Close(int fd) { return ::close(fd); }
int FileSystem::Mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int FileSystem::Stat(const char* path, struct stat* st) { return ::stat(path, st); }
int FileSystem::Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int FileSystem::Rename(const char* from, const char* to) { return ::rename(from, to); }
int FileSystem::Unlink(const char* path) { return ::unlink(path); }

Result<std::uint32_t> FileSystem::RandomName() { return platform::RandomUint32(); }

FileSystem& SystemFileSystem() {
  static FileSystem fs;
  return fs;
}

namespace {

// How often a clashing temporary name is drawn again before giving up.
constexpr int kNameAttempts = 100;

bool IsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Closes a descriptor on every way out, unless Close already did.
class OpenFile {
 public:
  OpenFile(FileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) fs_.Close(fd_);
  }
  // Closes the descriptor once, whatever the result; errno tells a failure.
  int Close() { return fs_.Close(std::exchange(fd_, -1)); }

 private:
  FileSystem& fs_;
  int fd_;
};

// Closes the temporary file if it is still open and removes its name unless it was renamed,
// ignoring failures: a save leaves no temporary file behind on any path.
class TempFile {
 public:
  TempFile(FileSystem& fs, int fd, std::string path) : fs_(fs), fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) fs_.Close(fd_);
    if (!renamed_) fs_.Unlink(path_.c_str());
  }

  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }

  // Closes the descriptor once, whatever the result; errno tells a failure.
  int Close() {
    const int rc = fs_.Close(fd_);
    fd_ = -1;
    return rc;
  }
  void Renamed() { renamed_ = true; }

 private:
  FileSystem& fs_;
  int fd_;
  std::string path_;
  bool renamed_ = false;
};

Status WriteAll(FileSystem& fs, int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = fs.Write(fd, data.data(), data.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return Fail(PosixError("write " + path, err));
    }
    if (n == 0) return Fail("write " + path + ": no progress");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

namespace detail {

Status MakeDirs(FileSystem& fs, const std::string& dir) {
  struct stat st {};
  if (fs.Stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PosixError("mkdir " + dir, ENOTDIR));
  }
  // Each prefix that ends a path element, from the top down, then `dir` itself.
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && (dir[i] != '/' || dir[i - 1] == '/')) continue;
    const std::string prefix = dir.substr(0, i);
    if (fs.Stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return Fail(PosixError("mkdir " + prefix, ENOTDIR));
    }
    if (fs.Mkdir(prefix.c_str(), 0755) == 0) continue;
    const int err = errno;
    // Another process may have made it in the meantime.
    if (err == EEXIST && fs.Stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Fail(PosixError("mkdir " + prefix, err));
  }
  return {};
}

std::string stateLabel(std::string_view label) {
  const std::string_view trimmed = platform::TrimSpace(label);
  if (trimmed.empty()) return "state";
  for (char c : trimmed) {
    if (!IsLabelChar(c)) return "state";
  }
  return std::string(trimmed);
}

Status SaveAtomic(FileSystem& fs, std::string_view path, std::string_view raw_label,
                  const Result<std::string>& content) {
  const std::string label = stateLabel(raw_label);
  const std::string target(path);
  const std::string dir = platform::DirPath(path);

  if (auto st = MakeDirs(fs, dir); !st) {
    return Fail(Error::Wrap("create " + label + " directory", std::move(st).error()));
  }

  int fd = -1;
  std::string temp;
  for (int attempt = 1;; ++attempt) {
    auto random = fs.RandomName();
    if (!random) return Fail(Error::Wrap("create " + label + " file", std::move(random).error()));
    temp = platform::SiblingPath(path, "." + label + "-" + std::to_string(*random));
    fd = fs.Open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    const int err = errno;
    if (err == EEXIST && attempt < kNameAttempts) continue;
    return Fail(Error::Wrap("create " + label + " file", PosixError("open " + temp, err)));
  }
  TempFile file(fs, fd, std::move(temp));

  if (!content) return Fail(Error::Wrap("encode " + label, content.error()));
  if (auto st = WriteAll(fs, file.Fd(), *content, file.Path()); !st) {
    return Fail(Error::Wrap("encode " + label, std::move(st).error()));
  }
  // fsync rather than fdatasync: the file is new, so its size and mode must reach the disk too,
  // and for a file this small the stronger flush costs nothing more.
  if (fs.Fsync(file.Fd()) != 0) {
    const int err = errno;
    return Fail(Error::Wrap("sync " + label, PosixError("fsync " + file.Path(), err)));
  }
  if (file.Close() != 0) {
    const int err = errno;
    return Fail(Error::Wrap("close " + label, PosixError("close " + file.Path(), err)));
  }
  if (fs.Rename(file.Path().c_str(), target.c_str()) != 0) {
    const int err = errno;
    return Fail(
        Error::Wrap("replace " + label, PosixError("rename " + file.Path() + " " + target, err)));
  }
  file.Renamed();

  // Flush the directory so that the rename itself survives a power loss.
  const int dir_fd = fs.Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir_fd < 0) return {};
  if (fs.Fsync(dir_fd) != 0) {
    const int err = errno;
    fs.Close(dir_fd);
    return Fail(Error::Wrap("sync " + label + " directory", PosixError("fsync " + dir, err)));
  }
  if (fs.Close(dir_fd) != 0) {
    const int err = errno;
    return Fail(Error::Wrap("close " + label + " directory", PosixError("close " + dir, err)));
  }
  return {};
}

Result<bool> ReadStateFile(FileSystem& fs, std::string_view path, std::string_view raw_label,
                           std::string& content, std::size_t max_bytes) {
  const std::string file(path);
  const auto fail = [&](Error cause) {
    return Fail(Error::Wrap("read " + stateLabel(raw_label), std::move(cause)));
  };
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, for good. It changes
  // nothing for the regular file that is read below.
  const int fd = fs.Open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return false;
    return fail(PosixError("open " + file, err));
  }
  struct stat st {};
  if (fs.Fstat(fd, &st) != 0) {
    const int err = errno;
    fs.Close(fd);
    return fail(PosixError("stat " + file, err));
  }
  if (!S_ISREG(st.st_mode)) {
    fs.Close(fd);
    return fail(Error("not a regular file"));
  }
  // One byte beyond the limit tells a longer file, however long it is (or keeps growing). The
  // buffer grows with what is read, so that a small file under a large limit stays cheap.
  const std::size_t limit = max_bytes + 1;
  const auto expected = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1;
  content.resize(std::min(limit, std::max<std::size_t>(expected, 4096)));
  std::size_t size = 0;
  for (;;) {
    if (size == content.size()) {
      if (size == limit) break;
      content.resize(std::min(limit, 2 * size));
    }
    const ssize_t n = fs.Read(fd, content.data() + size, content.size() - size);
    if (n == 0) break;
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      fs.Close(fd);
      return fail(PosixError("read " + file, err));
    }
    size += static_cast<std::size_t>(n);
  }
  fs.Close(fd);
  if (size > max_bytes) return fail(Error("file exceeds " + std::to_string(max_bytes) + " bytes"));
  content.resize(size);
  return true;
}

Status AppendLine(FileSystem& fs, std::string_view path, std::string_view raw_label,
                  const Result<std::string>& line, const LineLimits& limits) {
  const std::string label = stateLabel(raw_label);
  const std::string file(path);
  const std::string dir = platform::DirPath(path);
  if (auto st = MakeDirs(fs, dir); !st) {
    return Fail(Error::Wrap("create " + label + " directory", std::move(st).error()));
  }
  if (!line) return Fail(Error::Wrap("encode " + label, line.error()));

  // The file is read whole to count its lines: it is small, and appends are rare.
  std::string content;
  if (Result<bool> found = ReadStateFile(fs, path, raw_label, content, limits.bytes); !found) {
    return Fail(std::move(found).error());
  }
  const bool cut_short = !content.empty() && content.back() != '\n';
  const auto lines = static_cast<std::size_t>(std::ranges::count(content, '\n')) + cut_short;
  if (lines >= limits.lines || content.size() + cut_short + line->size() > limits.bytes) {
    return Fail(label + " file is full (" + std::to_string(lines) + " lines, " +
                std::to_string(content.size()) + " bytes)");
  }

  // O_NONBLOCK: should the name turn into a FIFO after the read above, opening it must not wait.
  const int fd =
      fs.Open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    return Fail(Error::Wrap("open " + label, PosixError("open " + file, err)));
  }
  OpenFile opened(fs, fd);
  const std::string data = (cut_short ? "\n" : "") + *line;
  if (auto st = WriteAll(fs, fd, data, file); !st) {
    return Fail(Error::Wrap("write " + label, std::move(st).error()));
  }
  if (fs.Fsync(fd) != 0) {
    const int err = errno;
    return Fail(Error::Wrap("sync " + label, PosixError("fsync " + file, err)));
  }
  if (opened.Close() != 0) {
    const int err = errno;
    return Fail(Error::Wrap("close " + label, PosixError("close " + file, err)));
  }
  // The directory too, for a file that this append created.
  const int dir_fd = fs.Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir_fd < 0) return {};
  const int synced = fs.Fsync(dir_fd);
  const int err = errno;
  fs.Close(dir_fd);
  if (synced != 0) {
    return Fail(Error::Wrap("sync " + label + " directory", PosixError("fsync " + dir, err)));
  }
  return {};
}

}  // namespace detail

Result<std::vector<std::string>> ReadLines(std::string_view path, std::string_view label,
                                           const LineLimits& limits, FileSystem& fs) {
  std::string content;
  Result<bool> found = detail::ReadStateFile(fs, path, label, content, limits.bytes);
  if (!found) return Fail(std::move(found).error());
  std::vector<std::string> lines;
  for (std::string_view rest = content; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return lines;
}

Status ReplaceLines(std::string_view path, std::string_view label,
                    const std::vector<std::string>& lines, FileSystem& fs) {
  std::string content;
  for (const std::string& line : lines) content.append(line).push_back('\n');
  return detail::SaveAtomic(fs, path, label, std::move(content));
}
}  // namespace sidecar
