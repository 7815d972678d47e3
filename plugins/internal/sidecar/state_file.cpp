#include "state_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "platform/path.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"

namespace sidecar {

using platform::Error;
using platform::Fail;
using platform::File;
using platform::PosixError;
using platform::Result;
using platform::Status;

int FileSystem::Mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int FileSystem::Stat(const char* path, struct stat* st) { return ::stat(path, st); }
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

// The temporary file of a save: closed by its File, and its name removed unless it was renamed,
// ignoring failures, so that a save leaves no temporary file behind on any path.
class TempFile {
 public:
  TempFile(FileSystem& fs, File file) : fs_(fs), file_(std::move(file)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    static_cast<void>(file_.Close());
    if (!renamed_) fs_.Unlink(file_.Name().c_str());
  }

  File& Get() { return file_; }
  const std::string& Path() const { return file_.Name(); }
  void Renamed() { renamed_ = true; }

 private:
  FileSystem& fs_;
  File file_;
  bool renamed_ = false;
};

// Flushes the directory `dir` of a `label` file, so that a name just made in it survives a power
// loss. A directory that cannot be opened for it is left alone: the file itself is safe.
Status SyncDirectory(FileSystem& fs, const std::string& dir, const std::string& label) {
  Result<File> dir_file = File::Open(dir, O_RDONLY | O_DIRECTORY, 0, fs);
  if (!dir_file) return {};
  if (auto st = dir_file->Sync(); !st) {
    return Fail(Error::Wrap("sync " + label + " directory", std::move(st).error()));
  }
  if (auto st = dir_file->Close(); !st) {
    return Fail(Error::Wrap("close " + label + " directory", std::move(st).error()));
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
                  const Result<std::string>& content, const AtomicOptions& options) {
  const std::string label = stateLabel(raw_label);
  const std::string target(path);
  const std::string dir = platform::DirPath(path);

  if (auto st = MakeDirs(fs, dir); !st) {
    return Fail(Error::Wrap("create " + label + " directory", std::move(st).error()));
  }

  std::optional<TempFile> file;
  for (int attempt = 1; !file; ++attempt) {
    auto random = fs.RandomName();
    if (!random) return Fail(Error::Wrap("create " + label + " file", std::move(random).error()));
    const std::string temp =
        platform::SiblingPath(path, "." + label + "-" + std::to_string(*random));
    Result<File> opened = File::Open(temp, O_WRONLY | O_CREAT | O_EXCL, 0600, fs);
    if (opened) {
      file.emplace(fs, std::move(*opened));
    } else if (platform::ErrnoOf(opened.error()) != EEXIST || attempt >= kNameAttempts) {
      return Fail(Error::Wrap("create " + label + " file", std::move(opened).error()));
    }
  }

  if (!content) return Fail(Error::Wrap("encode " + label, content.error()));
  // The umask may have taken bits of a mode wider than 0600 away.
  if (options.mode != 0600 && ::fchmod(file->Get().Descriptor(), options.mode) != 0) {
    return Fail(Error::Wrap("create " + label + " file", PosixError("chmod " + file->Path(), errno)));
  }
  if (auto st = file->Get().WriteAll(*content); !st) {
    return Fail(Error::Wrap("encode " + label, std::move(st).error()));
  }
  // fsync rather than fdatasync: the file is new, so its size and mode must reach the disk too,
  // and for a file this small the stronger flush costs nothing more.
  if (options.durable) {
    if (auto st = file->Get().Sync(); !st) {
      return Fail(Error::Wrap("sync " + label, std::move(st).error()));
    }
  }
  if (auto st = file->Get().Close(); !st) {
    return Fail(Error::Wrap("close " + label, std::move(st).error()));
  }
  if (fs.Rename(file->Path().c_str(), target.c_str()) != 0) {
    const int err = errno;
    return Fail(
        Error::Wrap("replace " + label, PosixError("rename " + file->Path() + " " + target, err)));
  }
  file->Renamed();

  // So that the rename itself survives a power loss.
  return options.durable ? SyncDirectory(fs, dir, label) : Status{};
}

Result<bool> ReadStateFile(FileSystem& fs, std::string_view path, std::string_view raw_label,
                           std::string& content, std::size_t max_bytes) {
  const std::string file(path);
  const auto fail = [&](Error cause) {
    return Fail(Error::Wrap("read " + stateLabel(raw_label), std::move(cause)));
  };
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, for good. It changes
  // nothing for the regular file that is read below.
  Result<File> opened = File::Open(file, O_RDONLY | O_NONBLOCK, 0, fs);
  if (!opened) {
    if (platform::ErrnoOf(opened.error()) == ENOENT) return false;
    return fail(std::move(opened).error());
  }
  Result<struct stat> st = opened->Stat();
  if (!st) return fail(std::move(st).error());
  if (!S_ISREG(st->st_mode)) return fail(Error("not a regular file"));
  // One byte beyond the limit tells a longer file, however long it is (or keeps growing).
  Result<std::string> read = opened->ReadAll(max_bytes + 1);
  if (!read) return fail(std::move(read).error());
  if (read->size() > max_bytes) {
    return fail(Error("file exceeds " + std::to_string(max_bytes) + " bytes"));
  }
  content = std::move(*read);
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
  Result<File> opened = File::Open(file, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0600, fs);
  if (!opened) return Fail(Error::Wrap("open " + label, std::move(opened).error()));
  const std::string data = (cut_short ? "\n" : "") + *line;
  if (auto st = opened->WriteAll(data); !st) {
    return Fail(Error::Wrap("write " + label, std::move(st).error()));
  }
  if (auto st = opened->Sync(); !st) {
    return Fail(Error::Wrap("sync " + label, std::move(st).error()));
  }
  if (auto st = opened->Close(); !st) {
    return Fail(Error::Wrap("close " + label, std::move(st).error()));
  }
  // The directory too, for a file that this append created.
  return SyncDirectory(fs, dir, label);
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
Status SaveTextAtomic(std::string_view path, std::string_view label, std::string_view content,
                      const AtomicOptions& options, FileSystem& fs) {
  return detail::SaveAtomic(fs, path, label, std::string(content), options);
}

}  // namespace sidecar
