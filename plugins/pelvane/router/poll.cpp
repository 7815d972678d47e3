#include "pelvane/router/poll.hpp"

#include <chrono>
#include <limits>
#include <vector>

#include "pelvane/router/clip.hpp"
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

bool matches(const Router& router, const Detection& detection) {
  if (detection.Confidence < router.MinimumConfidence) return false;
  if (router.Labels.empty()) return true;
  const std::string label = platform::ToLower(platform::TrimSpace(detection.Label));
  for (const std::string& allowed : router.Labels) {
    if (platform::ToLower(platform::TrimSpace(allowed)) == label) return true;
  }
  return false;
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

}  // namespace detail

namespace {

// Fetches the detection's clip and delivers it as an incident; the clip response is closed
// before this returns, whatever the delivery's outcome.
platform::Status deliver(const Router& router, const platform::Context& ctx,
                         const Detection& detection) {
  platform::Result<Clip> clip = detail::clipFor(router, detection);
  if (!clip) return platform::Fail(std::move(clip).error());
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
  for (std::int64_t page = 0; page < max_pages; ++page) {
    platform::Result<std::vector<Detection>> detections =
        detail::fetchDetections(router, ctx, next, page_size);
    if (!detections)
      return {.cursor = std::move(next), .status = platform::Fail(detections.error())};
    if (progress) progress();
    for (const Detection& detection : *detections) {
      if (detail::matches(router, detection)) {
        if (platform::Status st = deliver(router, ctx, detection); !st) {
          return {.cursor = std::move(next), .status = std::move(st)};
        }
      }
      next = detail::cursorAfter(std::move(next), detection);
      if (progress) progress();
    }
    if (std::ssize(*detections) < page_size) break;
  }
  return {.cursor = std::move(next), .status = {}};
}

}  // namespace router
