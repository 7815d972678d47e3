#include "pelvane/router/poll.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "pelvane/router/clip.hpp"
#include "pelvane/router/cursor.hpp"
#include "pelvane/router/delivery.hpp"
#include "pelvane/router/feed.hpp"
#include "platform/http.hpp"
#include "platform/text.hpp"

namespace router {

namespace detail {

std::pair<std::int64_t, std::int64_t> pageBounds(const Router& router) {
  const std::int64_t page_size =
      router.PageSize >= 1 && router.PageSize <= 200 ? router.PageSize : defaultPageSize;
  const std::int64_t max_pages = router.MaxPagesPerPoll >= 1 && router.MaxPagesPerPoll <= 100
                                     ? router.MaxPagesPerPoll
                                     : defaultMaxPagesPerPoll;
  return {page_size, max_pages};
}

DetectionFilter::DetectionFilter(const Router& router)
    : minimum_confidence_(router.MinimumConfidence) {
  labels_.reserve(router.Labels.size());
  for (const std::string& allowed : router.Labels) {
    labels_.push_back(platform::ToLower(platform::TrimSpace(allowed)));
  }
}

bool DetectionFilter::operator()(const Detection& detection) const {
  if (detection.Confidence < minimum_confidence_) return false;
  if (labels_.empty()) return true;
  const std::string_view label = platform::TrimSpace(detection.Label);
  return std::ranges::any_of(
      labels_, [&](const std::string& allowed) { return platform::LowerEquals(label, allowed); });
}

bool matches(const Router& router, const Detection& detection) {
  return DetectionFilter(router)(detection);
}

platform::Result<Clip> clipFor(const Router& router, const Detection& detection) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const std::int64_t anchor = detection.PlaybackMS > 0 ? detection.PlaybackMS : detection.TimeMS;
  if (anchor < 0) return platform::Fail("build clip: detection timestamp must be non-negative");
  // duration_cast truncates toward zero: 1.999999 ms counts as 1 ms.
  const std::int64_t pre_ms = duration_cast<milliseconds>(router.PreRoll).count();
  const std::int64_t post_ms = duration_cast<milliseconds>(router.PostRoll).count();
  const std::int64_t from_ms = anchor > pre_ms ? anchor - pre_ms : 0;
  if (post_ms > std::numeric_limits<std::int64_t>::max() - anchor) {
    return platform::Fail("build clip: timestamp overflow");
  }
  const std::int64_t to_ms = anchor + post_ms;
  if (from_ms >= to_ms) return platform::Fail("build clip: recording window must be positive");
  return Clip{.Stream = router.Stream, .FromMS = from_ms, .ToMS = to_ms};
}

Cursor cursorAfter(Cursor cursor, const Detection& detection) {
  cursor.FromMS = detection.TimeMS;
  cursor.AfterID = detection.ID;
  return cursor;
}

platform::Status CheckPosition(const Detection& detection) {
  if (!IsValidCursorID(detection.ID)) {
    return platform::Fail("detection " + platform::Quote(detection.ID) +
                          ": id must be a positive integer string");
  }
  if (!IsValidCursorTime(detection.TimeMS)) {
    return platform::Fail("detection " + platform::Quote(detection.ID) +
                          ": time_ms must be non-negative");
  }
  return {};
}

}  // namespace detail

namespace {

// Builds the detection's clip window, checks that the cursor may move to it, fetches the clip and
// delivers it as an incident; the clip response is closed before this returns, whatever the
// delivery's outcome.
platform::Status Deliver(const Router& router, const platform::Context& ctx,
                         const Detection& detection) {
  platform::Result<Clip> clip = detail::clipFor(router, detection);
  if (!clip) return platform::Fail(std::move(clip).error());
  PLATFORM_RETURN_IF_ERROR(detail::CheckPosition(detection));
  platform::Result<platform::http::Response> response = detail::fetchClip(router, ctx, *clip);
  if (!response) return platform::Fail(std::move(response).error());

  Incident incident{.PluginID = std::string(pluginID),
                    .CameraID = router.CameraID,
                    .DeliveryID = router.CameraID + ":incident:" + detection.ID,
                    .Detection = detection,
                    .Clip = std::move(*clip)};
  incident.Detection.SnapshotURL.clear();
  platform::Status delivered = detail::postIncident(router, ctx, incident, response->Body());
  response->Close();
  return delivered;
}

}  // namespace

PollResult PollOnce(const Router& router, const platform::Context& ctx, Cursor cursor,
                    const std::function<void()>& progress) {
  if (platform::Status valid = router.validate(); !valid) {
    return {.cursor = std::move(cursor), .status = std::move(valid)};
  }
  Cursor next = std::move(cursor);
  const auto [page_size, max_pages] = detail::pageBounds(router);
  const detail::DetectionFilter matches(router);
  for (std::int64_t page = 0; page < max_pages; ++page) {
    platform::Result<DetectionPage> detections =
        detail::fetchDetections(router, ctx, next, page_size);
    if (!detections) {
      return {.cursor = std::move(next), .status = platform::Fail(detections.error())};
    }
    if (progress) progress();
    // Rows are decoded one at a time, so the cursor takes each finished row's position as it
    // goes; its id reuses the cursor's buffer.
    platform::Status handled;
    detections->ForEach([&](const Detection& detection) {
      handled = matches(detection) ? Deliver(router, ctx, detection)
                                   : detail::CheckPosition(detection);
      if (!handled) return false;
      next = detail::cursorAfter(std::move(next), detection);
      if (progress) progress();
      return true;
    });
    if (!handled) return {.cursor = std::move(next), .status = std::move(handled)};
    if (std::cmp_less(detections->Size(), page_size)) break;
  }
  return {.cursor = std::move(next), .status = {}};
}

}  // namespace router
