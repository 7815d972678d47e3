// The detection feed: one page of the camera's detections from the Zanth server, read from the
// position that a cursor records.
//
// Thread safety: pure functions of their arguments; each sends at most one request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pelvane/router/records.hpp"
#include "pelvane/router/router.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace router::detail {

// At most this many bytes of a detection page are read.
inline constexpr std::size_t maxDetectionPageBytes = 4194304;

// The URL of the page after `cursor`: <base path>/api/plugin/detections/<camera id>, with the base
// URL's own query and cursor=ingest, from=<FromMS>, limit=<limit>, order=asc, after_id=<AfterID>
// (when not empty) and source=<trimmed Source> (when not empty), keys in ascending byte order.
// Fails with "parse zanth_base_url: <cause>".
platform::Result<std::string> detectionsURL(const Router& router, const Cursor& cursor,
                                            std::int64_t limit);

// GETs the page after `cursor` through router.runtime() and decodes the first JSON value of the
// body, read up to maxDetectionPageBytes, as a list of detections in body order; JSON null is an
// empty page. Reading stops as soon as that value ends; the body is closed undrained on every
// path. Errors: those of detectionsURL, "fetch detections: <cause>" (no response),
// "fetch detections: HTTP <status>" (outside 200-299; the body is not read), "decode detections:
// <cause>" (not one complete array or null within the limit, or the body failed while read).
platform::Result<std::vector<Detection>> fetchDetections(const Router& router,
                                                         const platform::Context& ctx,
                                                         const Cursor& cursor, std::int64_t limit);

}  // namespace router::detail

namespace router {

// One page of at most `limit` detections after `cursor`, read exactly as a poll reads it (URL,
// authorization, limits, decoding), for a preflight outside the poll cycle. Errors are
// detail::fetchDetections'.
inline platform::Result<std::vector<Detection>> FetchDetectionPage(const Router& router,
                                                                   const platform::Context& ctx,
                                                                   const Cursor& cursor,
                                                                   std::int64_t limit) {
  return detail::fetchDetections(router, ctx, cursor, limit);
}

}  // namespace router
