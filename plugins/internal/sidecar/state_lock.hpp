// One process per state directory: an exclusive lock on the directory's own descriptor, so that no
// file is added to it. The kernel drops the lock when the process ends, however it ends, so a
// crash never leaves it behind and a restart takes it again as soon as the old process has gone.
//
// Thread safety: a DirectoryLock is owned by one thread at a time; holding it needs no thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/file.hpp"

namespace sidecar {

class DirectoryLock {
 public:
  // Holds no lock. Moving a lock moves its descriptor; destroying it closes the descriptor,
  // which releases the lock.
  DirectoryLock() = default;

  // Creates `dir` and its missing parents (0755), opens it and takes the lock without waiting.
  // Returns the held lock, or nullopt when another process holds it. Errors: "create <label>
  // directory: ...", "open <label> directory: ..." (also when `dir` is not a directory), "lock
  // <label> directory: ...".
  static platform::Result<std::optional<DirectoryLock>> TryAcquire(std::string_view dir,
                                                                   std::string_view label);

  // As TryAcquire, but when another process holds the lock, tries again for up to `patience`
  // before giving up: a process that only looks (Probe) holds it for an instant, and a start that
  // met it then must not fail for that.
  static platform::Result<std::optional<DirectoryLock>> Acquire(
      std::string_view dir, std::string_view label, std::chrono::milliseconds patience);

  // Whether a process holds the lock of `dir`, found without creating anything: a shared lock
  // tried without waiting and released at once. kMissing when `dir` does not exist. Errors:
  // "open <label> directory: ...", "lock <label> directory: ...".
  enum class Holder { kNone, kHeld, kMissing };
  static platform::Result<Holder> Probe(std::string_view dir, std::string_view label);

  bool Held() const { return dir_.IsOpen(); }

 private:
  explicit DirectoryLock(platform::File dir) : dir_(std::move(dir)) {}

  platform::File dir_;  // closing the last descriptor of the lock releases it
};

}  // namespace sidecar
