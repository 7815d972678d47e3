// The feed binding: names the feed that a piece of stored state (a cursor) was read from, so that
// after a change of camera, source or format the plugin does not resume from a position in
// another feed.
//
// Thread safety: a plain immutable value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "platform/json.hpp"

namespace sidecar {

// The word that names how the detection feed is read; the detection page request sends the same
// word as its cursor kind.
inline constexpr std::string_view kIngestMode = "ingest";

struct FeedBinding {
  std::int64_t Version = 0;  // format version; every binding made here has 1
  std::string Resource;      // the kind of feed: "detections"
  std::string CameraID;
  std::string Source;  // the configured detection source; may be empty
  std::string Mode;    // how the feed is read: "ingest"

  // True when this stored binding has a Version above 0 and all five fields equal those of
  // `expected`, texts compared byte for byte.
  bool Matches(const FeedBinding& expected) const;

  // All five fields equal; unlike Matches, any Version.
  bool operator==(const FeedBinding&) const = default;
};

constexpr auto JsonFields(std::type_identity<FeedBinding>) {
  namespace json = platform::json;
  return std::tuple{json::Field("version", &FeedBinding::Version),
                    json::Field("resource", &FeedBinding::Resource),
                    json::Field("camera_id", &FeedBinding::CameraID),
                    json::Field("source", &FeedBinding::Source, json::kOmitEmpty),
                    json::Field("mode", &FeedBinding::Mode)};
}

// The binding of a camera's detection feed: version 1, "detections", the camera id and source
// with surrounding white space trimmed, "ingest".
FeedBinding NewDetectionFeedBinding(std::string_view camera_id, std::string_view source);

}  // namespace sidecar
