/*
 * Takes, waits for and looks at a lock on a state directory. TryAcquire makes and opens the
 * directory and asks for an exclusive flock without waiting, Acquire repeats that until a
 * deadline, and Probe tries a shared lock and drops it on return. An error, a busy lock (an empty
 * optional) and a held lock stay distinct results.
 */
#include "state_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include "state_file.hpp"

namespace sidecar {

using platform::Error;
using platform::Fail;
using platform::PosixError;

platform::Result<std::optional<DirectoryLock>> DirectoryLock::TryAcquire(std::string_view dir,
                                                                         std::string_view label) {
  const std::string name = detail::stateLabel(label);
  const std::string path(dir.empty() ? "." : dir);
  if (platform::Status made = detail::MakeDirs(SystemFileSystem(), path); !made) {
    return Fail(Error::Wrap("create " + name + " directory", std::move(made).error()));
  }
  // File adds O_CLOEXEC: a process that this one starts must not keep the lock alive.
  platform::Result<platform::File> dir_file = platform::File::Open(path, O_RDONLY | O_DIRECTORY);
  if (!dir_file) {
    return Fail(Error::Wrap("open " + name + " directory", std::move(dir_file).error()));
  }
  // Owns the descriptor before flock is tried, so every return without the lock closes it.
  DirectoryLock lock(std::move(*dir_file));
  for (;;) {
    if (::flock(lock.dir_.Descriptor(), LOCK_EX | LOCK_NB) == 0) {
      return std::optional<DirectoryLock>(std::move(lock));
    }
    // Copied at once, because building the message could change errno.
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) return std::optional<DirectoryLock>();
    return Fail(Error::Wrap("lock " + name + " directory", PosixError("flock " + path, err)));
  }
}

platform::Result<std::optional<DirectoryLock>> DirectoryLock::Acquire(
    std::string_view dir, std::string_view label, std::chrono::milliseconds patience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  for (;;) {
    platform::Result<std::optional<DirectoryLock>> lock = TryAcquire(dir, label);
    // An error ends the wait immediately. The deadline is checked after an attempt, so a patience
    // of zero still tries once.
    if (!lock || *lock || std::chrono::steady_clock::now() >= give_up) return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

platform::Result<DirectoryLock::Holder> DirectoryLock::Probe(std::string_view dir,
                                                              std::string_view label) {
  const std::string name = detail::stateLabel(label);
  const std::string path(dir.empty() ? "." : dir);
  platform::Result<platform::File> dir_file = platform::File::Open(path, O_RDONLY | O_DIRECTORY);
  if (!dir_file) {
    // Nothing is created here, so a missing directory is an answer and not an error.
    if (platform::ErrnoOf(dir_file.error()) == ENOENT) return Holder::kMissing;
    return Fail(Error::Wrap("open " + name + " directory", std::move(dir_file).error()));
  }
  // Shared locks do not exclude each other, so two probes at the same moment do not take one
  // another for a holder.
  for (;;) {
    // Closing the descriptor when this returns releases a shared lock taken here.
    if (::flock(dir_file->Descriptor(), LOCK_SH | LOCK_NB) == 0) return Holder::kNone;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) return Holder::kHeld;
    return Fail(Error::Wrap("lock " + name + " directory", PosixError("flock " + path, err)));
  }
}

}  // namespace sidecar
