// File: the one owner of a file descriptor. It opens, reads, writes fully, flushes and closes,
// retries a call that a signal interrupted (EINTR) in this one place, and reports each failure as
// "<call> <name>: <system text>" through PosixError, so that ErrnoOf() still gives the errno. The
// system calls go through a FileSystem, so that a test can inject a fault that cannot be produced
// for real (a failing fsync or close).
//
// Thread safety: a File is used by one thread at a time; ReadAt and Descriptor may be called from
// several threads at once. SystemFileSystem() is safe everywhere.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace platform {

// The system calls that a File makes. Each behaves as the POSIX call of its name (Read is read,
// ReadAt is pread, OpenAt is openat): on failure it returns -1 and sets errno. The real calls are
// the defaults; a test overrides one to inject a fault.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual int Open(const char* path, int flags, mode_t mode);
  virtual int OpenAt(int dir_fd, const char* path, int flags, mode_t mode);
  virtual ssize_t Read(int fd, void* buf, std::size_t size);
  virtual ssize_t ReadAt(int fd, void* buf, std::size_t size, off_t offset);
  virtual ssize_t Write(int fd, const void* buf, std::size_t size);
  virtual int Fsync(int fd);
  virtual int Close(int fd);
  virtual int Fstat(int fd, struct stat* st);
};

// The process's real system calls.
FileSystem& SystemFileSystem();

// An open file descriptor, or none. Move-only; the destructor closes the descriptor and ignores a
// failure, so a caller that cares whether the data reached the file calls Sync and Close itself.
// The name (the path it was opened by, or what Adopt was told) only serves error texts; an empty
// name gives "<call>: <system text>".
class File {
 public:
  // No descriptor.
  File() = default;
  File(File&& other) noexcept;
  // Closes the descriptor held, ignoring a failure, and takes `other`'s.
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens `path` with `flags` (O_CLOEXEC is always added) and `mode` for a file that O_CREAT
  // makes. Errors: "open <path>: ...", kind kNotFound for ENOENT.
  static Result<File> Open(const std::string& path, int flags, mode_t mode = 0,
                           FileSystem& fs = SystemFileSystem());

  // Takes ownership of `fd` (-1 gives a File without descriptor), named `name` in error texts.
  static File Adopt(int fd, std::string name, FileSystem& fs = SystemFileSystem());

  // Opens `name` relative to this File, which must be an open directory, as Open does; the new
  // File is named "<this name>/<name>". Errors: "open <that name>: ...".
  Result<File> OpenAt(const std::string& name, int flags, mode_t mode = 0) const;

  bool IsOpen() const { return fd_ >= 0; }
  // The descriptor, still owned by this File; -1 when there is none.
  int Descriptor() const { return fd_; }
  const std::string& Name() const { return name_; }
  // Gives the descriptor up to the caller, who must close it; the File holds none afterwards.
  int Release() { return std::exchange(fd_, -1); }

  // Reads at most out.size() bytes at the file offset and returns how many; 0 at the end of the
  // file. Errors: "read <name>: ...".
  Result<std::size_t> ReadSome(std::span<char> out);
  // As ReadSome, at `offset` and leaving the file offset alone.
  Result<std::size_t> ReadAt(std::span<char> out, std::uint64_t offset) const;
  // Reads from the file offset to the end of the file, but no more than `limit` bytes: a result
  // of `limit` bytes may have more behind it. Errors as ReadSome's.
  Result<std::string> ReadAll(std::size_t limit = std::numeric_limits<std::size_t>::max());

  // Writes all of `data`, in as many calls as it takes. Errors: "write <name>: ...", also
  // "write <name>: no progress" when the system writes nothing; an unknown part may be written.
  Status WriteAll(std::string_view data);

  // Flushes the file's data and metadata to stable storage (fsync). Errors: "fsync <name>: ...".
  Status Sync();

  // What fstat says of the file. Errors: "stat <name>: ...".
  Result<struct stat> Stat() const;

  // Closes the descriptor; afterwards the File holds none, whatever the result (a close is never
  // retried: the descriptor is gone even when it fails). Closing a File without one succeeds.
  // Errors: "close <name>: ...", which may tell that written data never reached the file.
  Status Close();

 private:
  File(int fd, std::string name, FileSystem& fs) : fd_(fd), name_(std::move(name)), fs_(&fs) {}

  // The error of the failed `call` with errno `err`, named after this File.
  Error Failure(std::string_view call, int err) const;

  int fd_ = -1;
  std::string name_;
  FileSystem* fs_ = &SystemFileSystem();
};

}  // namespace platform
