// The detection feed: one page of the camera's detections from the Zanth server, read from the
// position that a cursor records.
//
// Thread safety: pure functions of their arguments; each sends at most one request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "pelvane/router/records.hpp"
#include "pelvane/router/router.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace router {

// A page of the feed: the JSON of a list of detections, checked whole, that hands out its rows one
// at a time. Its memory is the page's bytes and one row, whatever the number of rows: a page of
// 4 MiB may hold more than a million of them.
class DetectionPage {
 public:
  // An empty page.
  DetectionPage() = default;

  // Checks that `json` begins with a list of detections (or null) that decodes whole, by every
  // reading rule; bytes after that value are ignored. Fails with the error that UnmarshalFirst
  // into a std::vector<Detection> gives, before any row is handed out.
  static platform::Result<DetectionPage> Read(std::string json);

  // The number of rows.
  std::size_t Size() const { return rows_; }

  // Calls visit(const Detection&) for each row in order until it returns false. The row is
  // decoded into one reused record, valid only during its call.
  template <class Visit>
  void ForEach(Visit&& visit) const {
    Detection row;
    // Read has checked every row by the same rules, so this decode cannot fail.
    static_cast<void>(platform::json::UnmarshalEach(json_, row, visit));
  }

 private:
  DetectionPage(std::string json, std::size_t rows) : json_(std::move(json)), rows_(rows) {}

  std::string json_;
  std::size_t rows_ = 0;
};

}  // namespace router

namespace router::detail {

// At most this many bytes of a detection page are read.
inline constexpr std::size_t kMaxDetectionPageBytes = 4194304;

// The URL of the page after `cursor`: <base path>/api/plugin/detections/<camera id>, with the base
// URL's own query and cursor=ingest, from=<FromMS>, limit=<limit>, order=asc, after_id=<AfterID>
// (when not empty) and source=<trimmed Source> (when not empty), keys in ascending byte order.
// Fails with "parse zanth_base_url: <cause>".
platform::Result<std::string> detectionsURL(const Router& router, const Cursor& cursor,
                                            std::int64_t limit);

// GETs the page after `cursor` through router.runtime() and reads the first JSON value of the
// body, up to kMaxDetectionPageBytes, as a DetectionPage whose rows come in body order; JSON null
// is an empty page. Reading stops as soon as that value ends; the body is closed undrained on every
// path. Errors: those of detectionsURL, "fetch detections: <cause>" (no response),
// "fetch detections: HTTP <status>" (outside 200-299; the body is not read), "decode detections:
// <cause>" (not one complete array or null within the limit, any row that does not decode, or the
// body failed while read).
platform::Result<DetectionPage> fetchDetections(const Router& router, const platform::Context& ctx,
                                                const Cursor& cursor, std::int64_t limit);

}  // namespace router::detail

namespace router {

// One page of at most `limit` detections after `cursor`, read exactly as a poll reads it (URL,
// authorization, limits, decoding), for a preflight outside the poll cycle. Validates the settings
// first (their error unchanged, nothing sent); other errors are detail::fetchDetections'.
inline platform::Result<DetectionPage> FetchDetectionPage(const Router& router,
                                                          const platform::Context& ctx,
                                                          const Cursor& cursor,
                                                          std::int64_t limit) {
  PLATFORM_RETURN_IF_ERROR(router.validate());
  return detail::fetchDetections(router, ctx, cursor, limit);
}

}  // namespace router
