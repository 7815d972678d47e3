// The mute: until when the camera's matching detections are passed over without a word to the
// receiver, set by `pelvane --mute` (a household at home, a party, a delivery) beside the running
// service, which reads it before each poll. One small JSON file in the state directory,
// {"until_ms":1767323045678}; no file, or a time gone by, is no mute.
//
// Thread safety: plain functions; the file is replaced atomically, so a reader beside a writer
// finds the old mute or the new one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace router {

// The mute file's name in the state directory, and its label in error texts.
inline constexpr std::string_view kMuteFile = "mute.json";
inline constexpr std::string_view kMuteLabel = "mute";

struct Mute {
  std::int64_t UntilMS = 0;  // milliseconds since the Unix epoch
  bool operator==(const Mute&) const = default;
};

constexpr auto JsonFields(std::type_identity<Mute>) {
  return std::tuple{platform::json::Field("until_ms", &Mute::UntilMS)};
}

// The mute at `path`, or none without a file (also when the state directory is no directory).
// Errors: "read mute: ...", "decode mute: ...".
platform::Result<std::optional<Mute>> LoadMute(std::string_view path);

// Replaces the mute at `path` atomically and durably (mode 0600), with SaveJSONAtomic's errors.
platform::Status SaveMute(std::string_view path, const Mute& mute);

// Removes the mute at `path`; no file is no error. Errors: "remove mute: ...".
platform::Status RemoveMute(std::string_view path);

}  // namespace router
