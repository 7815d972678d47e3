#include "state_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "state_file.hpp"

namespace sidecar {

using platform::Error;
using platform::Fail;
using platform::PosixError;

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor of the lock releases it
}

platform::Result<std::optional<DirectoryLock>> DirectoryLock::TryAcquire(std::string_view dir,
                                                                         std::string_view label) {
  const std::string name = detail::stateLabel(label);
  const std::string path(dir.empty() ? "." : dir);
  if (platform::Status made = detail::MakeDirs(SystemFileSystem(), path); !made) {
    return Fail(Error::Wrap("create " + name + " directory", std::move(made).error()));
  }
  // O_CLOEXEC: a process that this one starts must not keep the lock alive.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return Fail(Error::Wrap("open " + name + " directory", PosixError("open " + path, err)));
  }
  DirectoryLock lock(fd);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<DirectoryLock>(std::move(lock));
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) return std::optional<DirectoryLock>();
    return Fail(Error::Wrap("lock " + name + " directory", PosixError("flock " + path, err)));
  }
}

}  // namespace sidecar
