/*
 * Checks a router's settings and derives from them what its requests use. The methods are const:
 * settings are read in place, and a value out of range is reported by validate or, for the clip
 * cap, replaced in the result.
 */
#include "pelvane/router/router.hpp"

#include <cmath>

#include "platform/text.hpp"
#include "platform/url_check.hpp"

namespace router {

namespace {

// Trims before matching, so "  cam1\t" passes, but the setting itself keeps its spaces.
bool IsPathSegment(std::string_view value) {
  return pathSegmentPattern.Matches(platform::TrimSpace(value));
}

bool IsRoll(std::chrono::nanoseconds roll) {
  return roll >= std::chrono::nanoseconds::zero() && roll <= maxRoll;
}

}  // namespace

bool isHTTPURL(std::string_view raw) { return platform::url::IsHTTPURL(raw); }

bool isSecureDestinationURL(std::string_view raw) {
  return platform::url::IsSecureDestinationURL(raw);
}

platform::Status Router::validate() const {
  if (!isHTTPURL(ZanthBaseURL)) return platform::Fail("zanth_base_url must be http or https");
  if (!isSecureDestinationURL(DestinationURL)) {
    return platform::Fail("destination_url must use https except for loopback development");
  }
  if (!IsPathSegment(CameraID)) return platform::Fail("camera_id must be a safe path segment");
  if (!IsPathSegment(Stream)) return platform::Fail("stream must be a safe path segment");
  // NaN compares false with both bounds, so without isfinite it would pass.
  if (!std::isfinite(MinimumConfidence) || MinimumConfidence < 0 || MinimumConfidence > 1) {
    return platform::Fail("minimum_confidence must be between 0 and 1");
  }
  if (!IsRoll(PreRoll)) return platform::Fail("pre_roll must be between 0 and 60 seconds");
  if (!IsRoll(PostRoll)) return platform::Fail("post_roll must be between 0 and 60 seconds");
  // Both rolls are already known to lie in 0 to 60 s, so the sum is at most 120 s, cannot
  // overflow, and is zero only when both are zero.
  if (PreRoll + PostRoll <= std::chrono::nanoseconds::zero()) {
    return platform::Fail("incident clip window must be positive");
  }
  return {};
}

sidecar::Runtime Router::runtime() const {
  return sidecar::Runtime{.Client = Client, .BaseURL = ZanthBaseURL, .Token = ZanthToken};
}

// With Client set, the reference points into this Router and must not outlive it.
const platform::http::Client& Router::httpClient() const {
  return Client ? *Client : platform::http::DefaultClient();
}

// An unusable value is not clamped to the nearest bound: 0, -5 and 134217729 all give 134217728.
std::int64_t Router::clipCap() const {
  return MaxClipBytes >= 1 && MaxClipBytes <= maxClipBytes ? MaxClipBytes : maxClipBytes;
}

platform::Status Router::Heartbeat(const platform::Context& ctx, bool ready,
                                   std::string_view health) const {
  return runtime().Heartbeat(ctx, ready, health);
}

}  // namespace router
