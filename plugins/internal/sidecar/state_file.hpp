// Atomic JSON state files. SaveJSONAtomic replaces a small state file through a temporary file, a
// flush and a rename, so that a reader, a restart or a power loss finds either the whole old
// content or the whole new content. LoadJSON reads one back and tells a missing file apart from
// an unreadable or malformed one. A file of JSON lines grows by AppendJSONLine, each line flushed
// before it returns, and is read by ReadLines and rewritten whole by ReplaceLines. A label names
// the kind of state in the temporary file's name and in every error text ("create cursor file:
// ...").
//
// Thread safety: nothing is locked. Concurrent saves to one path never mix their contents (each
// writes its own temporary file; the last rename wins), and a load beside a save reads either
// whole file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/file.hpp"
#include "platform/json.hpp"

namespace sidecar {

// The system calls that state files make: those of a platform::File, and the path calls and the
// random names below. Each behaves as the POSIX call of its name: on failure it returns -1 and sets
// errno. The real calls are the defaults; a test overrides one to inject a fault that cannot be
// produced for real.
class FileSystem : public platform::FileSystem {
 public:
  virtual int Mkdir(const char* path, mode_t mode);
  virtual int Stat(const char* path, struct stat* st);
  virtual int Rename(const char* from, const char* to);
  virtual int Unlink(const char* path);
  // A random value for a temporary file's name.
  virtual platform::Result<std::uint32_t> RandomName();
};

// The process's real file system.
FileSystem& SystemFileSystem();

// The largest state file that LoadJSON reads. A state file of this kind holds one small record
// (a cursor is about 150 bytes); anything longer is not one.
inline constexpr std::size_t kMaxStateFileBytes = 65536;

// How much a file of JSON lines may hold.
struct LineLimits {
  std::size_t lines = 1000;
  std::size_t bytes = 16 << 20;
};

// How SaveTextAtomic writes a file.
struct AtomicOptions {
  // The file's permissions, whatever the process's umask.
  mode_t mode = 0600;
  // Whether the file and its directory are flushed to stable storage before it returns. A file
  // that is rewritten every few seconds and worth nothing after a power loss may skip it.
  bool durable = true;
};

namespace detail {

// `label` trimmed when it is a non-empty run of ASCII letters, digits, "-" and "_"; otherwise
// "state". A label is used whole or replaced whole.
std::string stateLabel(std::string_view label);

// Creates `dir` and its missing parents with permission 0755; an existing directory is fine.
// Errors: "mkdir <path>: <cause>" for the first element that cannot be made.
platform::Status MakeDirs(FileSystem& fs, const std::string& dir);

// The file work of SaveJSONAtomic once the value is encoded (`content` holds the JSON and its line
// feed, or the encoding error, which is reported in its place among the steps).
platform::Status SaveAtomic(FileSystem& fs, std::string_view path, std::string_view label,
                            const platform::Result<std::string>& content,
                            const AtomicOptions& options = {});

// Reads the whole file into `content`. Returns false when it does not exist (also when a
// directory on the way is missing), "read <label>: <cause>" for any other failure: among them
// "not a regular file" (a directory, a FIFO, a device: opened without blocking and never read)
// and "file exceeds <max_bytes> bytes" (no more than one byte beyond is read).
platform::Result<bool> ReadStateFile(FileSystem& fs, std::string_view path, std::string_view label,
                                     std::string& content,
                                     std::size_t max_bytes = kMaxStateFileBytes);

// Appends `line` (which ends with a line feed) to the file at `path` and flushes the file and its
// directory; see AppendJSONLine.
platform::Status AppendLine(FileSystem& fs, std::string_view path, std::string_view label,
                            const platform::Result<std::string>& line, const LineLimits& limits);

}  // namespace detail

// Replaces the file at `path` with the compact JSON of `value` and one line feed, permission 0600.
// Creates missing directories (0755) first. The temporary file ".<label>-<random decimal>" in the
// target's directory is removed on every path. Errors, each keeping its cause:
//   "create <label> directory: ...", "create <label> file: ...", "encode <label>: ..." (the value
//   cannot be encoded or the write failed), "sync <label>: ...", "close <label>: ...",
//   "replace <label>: ..." (the target is untouched), and after the target was replaced
//   "sync <label> directory: ..." and "close <label> directory: ...". A directory that cannot be
//   opened for its flush is no error.
template <platform::json::Document T>
platform::Status SaveJSONAtomic(std::string_view path, std::string_view label, const T& value,
                                FileSystem& fs = SystemFileSystem()) {
  std::string json;
  if (auto st = platform::json::Append(json, value); !st) {
    return detail::SaveAtomic(fs, path, label, platform::Fail(std::move(st).error()));
  }
  json.push_back('\n');
  return detail::SaveAtomic(fs, path, label, std::move(json));
}

// Replaces the file at `path` with `content` as SaveJSONAtomic replaces a file (and with its
// errors, "encode <label>" for a failed write), with `options`' permissions and durability.
platform::Status SaveTextAtomic(std::string_view path, std::string_view label,
                                std::string_view content, const AtomicOptions& options = {},
                                FileSystem& fs = SystemFileSystem());

// Appends the compact JSON of `value` and a line feed to the file of JSON lines at `path`, then
// flushes the file and its directory, so that the line is on stable storage when this returns.
// Creates missing directories (0755) and the file (0600). A last line cut short (a crash in the
// middle of a write) is ended with a line feed first, so that the new line stands on its own.
// Refuses, appending nothing, when the file already holds `limits.lines` lines or the line would
// take it past `limits.bytes`: "<label> file is full (<n> lines, <m> bytes)". Other errors:
// "create <label> directory: ...", "encode <label>: ...", "read <label>: ...", "open <label>: ...",
// "write <label>: ...", "sync <label>: ...", "sync <label> directory: ...".
template <platform::json::Document T>
platform::Status AppendJSONLine(std::string_view path, std::string_view label, const T& value,
                                const LineLimits& limits = {},
                                FileSystem& fs = SystemFileSystem()) {
  std::string json;
  if (auto st = platform::json::Append(json, value); !st) {
    return detail::AppendLine(fs, path, label, platform::Fail(std::move(st).error()), limits);
  }
  json.push_back('\n');
  return detail::AppendLine(fs, path, label, std::move(json), limits);
}

// The lines of the file at `path`, without their line feeds (a last line without one included);
// none when the file does not exist. Errors as ReadStateFile's, the size limit `limits.bytes`.
platform::Result<std::vector<std::string>> ReadLines(std::string_view path, std::string_view label,
                                                     const LineLimits& limits = {},
                                                     FileSystem& fs = SystemFileSystem());

// Replaces the file at `path` with `lines`, each followed by a line feed, as SaveJSONAtomic
// replaces a file (and with its errors); no line leaves an empty file.
platform::Status ReplaceLines(std::string_view path, std::string_view label,
                              const std::vector<std::string>& lines,
                              FileSystem& fs = SystemFileSystem());

// Reads the JSON file at `path` into `dest`. Returns true when the file was read and decoded, false
// without error when it does not exist. Errors: "read <label>: ..." (also for anything but a
// regular file, and for a file over kMaxStateFileBytes) and "decode <label>: ..." (malformed or
// empty file, a value of the wrong type); after a decode error `dest` may be partly filled and
// must not be used. A file holding null leaves `dest` as it was. Never blocks on a FIFO or device.
template <platform::json::Document T>
platform::Result<bool> LoadJSON(std::string_view path, std::string_view label, T& dest,
                                FileSystem& fs = SystemFileSystem()) {
  std::string content;
  auto found = detail::ReadStateFile(fs, path, label, content);
  if (!found || !*found) return found;
  if (auto st = platform::json::Unmarshal(content, dest); !st) {
    return platform::Fail(
        platform::Error::Wrap("decode " + detail::stateLabel(label), std::move(st).error()));
  }
  return true;
}

}  // namespace sidecar
