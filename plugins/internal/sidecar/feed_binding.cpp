/*
 * Builds a feed's binding in trimmed form and tests a stored one against it.
 */
#include "feed_binding.hpp"

#include "platform/text.hpp"

namespace sidecar {

bool FeedBinding::Matches(const FeedBinding& expected) const {
  // Two default bindings are equal, so equality alone would accept Version 0.
  return Version > 0 && *this == expected;
}

FeedBinding NewDetectionFeedBinding(std::string_view camera_id, std::string_view source) {
  return FeedBinding{
      .Version = 1,
      .Resource = "detections",
      .CameraID = std::string(platform::TrimSpace(camera_id)),
      .Source = std::string(platform::TrimSpace(source)),
      .Mode = std::string(kIngestMode),
  };
}

}  // namespace sidecar
