#include "pelvane/router/mute.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "sidecar/state_file.hpp"

namespace router {

platform::Result<std::optional<Mute>> LoadMute(std::string_view path) {
  Mute mute;
  platform::Result<bool> found = sidecar::LoadJSON(path, kMuteLabel, mute);
  // A state directory that is no directory holds no mute either; the cursor's save tells of it.
  if (!found && platform::ErrnoOf(found.error()) == ENOTDIR) return std::nullopt;
  if (!found) return platform::Fail(std::move(found).error());
  if (!*found) return std::nullopt;
  return mute;
}

platform::Status SaveMute(std::string_view path, const Mute& mute) {
  return sidecar::SaveJSONAtomic(path, kMuteLabel, mute);
}

platform::Status RemoveMute(std::string_view path) {
  const std::string file(path);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return platform::Fail(platform::PosixError("remove mute: unlink " + file, errno));
  }
  return {};
}

}  // namespace router
