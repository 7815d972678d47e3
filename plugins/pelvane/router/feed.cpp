#include "pelvane/router/feed.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pelvane/router/zanth_url.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace router {

platform::Result<DetectionPage> DetectionPage::Read(std::string json) {
  platform::Result<std::size_t> rows = platform::json::CountEach<Detection>(json);
  if (!rows) return platform::Fail(std::move(rows).error());
  return DetectionPage(std::move(json), *rows);
}

}  // namespace router

namespace router::detail {

namespace http = platform::http;
using platform::Error;

namespace {

// The bytes of `body` up to the end of its first JSON value, read at most `limit` bytes far and
// no further than that value's end. The error is the reader's or the scanner's.
platform::Result<std::string> ReadFirstValue(platform::Reader& body, std::size_t limit) {
  constexpr std::size_t kChunk = 64 * 1024;
  platform::json::FirstValueScanner scanner;
  std::string data;
  while (data.size() < limit) {
    const std::size_t start = data.size();
    // Only the bytes read are written: a short page leaves the rest of the chunk untouched, so
    // it never becomes resident while the page is held.
    platform::Result<std::size_t> n = 0;
    data.resize_and_overwrite(start + std::min(kChunk, limit - start),
                              [&](char* bytes, std::size_t size) {
                                n = body.Read(std::span<char>(bytes + start, size - start));
                                return start + (n ? *n : 0);
                              });
    if (!n) return platform::Fail(std::move(n).error());
    if (*n == 0) break;
    platform::Result<std::optional<std::size_t>> end =
        scanner.Feed(std::string_view(data).substr(start));
    if (!end) return platform::Fail(std::move(end).error());
    if (*end) {
      data.resize(**end);
      return data;
    }
  }
  platform::Result<std::size_t> end = scanner.Finish();
  if (!end) return platform::Fail(std::move(end).error());
  data.resize(*end);
  return data;
}

}  // namespace

platform::Result<std::string> detectionsURL(const Router& router, const Cursor& cursor,
                                            std::int64_t limit) {
  std::vector<std::pair<std::string, std::string>> set = {
      {"cursor", "ingest"},
      {"from", std::to_string(cursor.FromMS)},
      {"limit", std::to_string(limit)},
      {"order", "asc"},
  };
  if (!cursor.AfterID.empty()) set.emplace_back("after_id", cursor.AfterID);
  if (std::string_view source = platform::TrimSpace(router.Source); !source.empty()) {
    set.emplace_back("source", std::string(source));
  }
  return ZanthURL(router.ZanthBaseURL,
                  "/api/plugin/detections/" + platform::url::PathEscape(router.CameraID), set);
}


platform::Result<DetectionPage> fetchDetections(const Router& router, const platform::Context& ctx,
                                                const Cursor& cursor, std::int64_t limit) {
  platform::Result<std::string> url = detectionsURL(router, cursor, limit);
  if (!url) return platform::Fail(std::move(url).error());

  platform::Result<http::Response> response =
      router.runtime().Do(ctx, {.method = "GET", .url = std::move(*url)});
  if (!response) return platform::Fail(Error::Wrap("fetch detections", response.error()));
  // The response closes on every way out; it is never drained.
  if (const int status = response->StatusCode(); status < 200 || status > 299) {
    return platform::Fail(platform::AnswerError("fetch detections", status));
  }

  platform::Result<std::string> text = ReadFirstValue(response->Body(), kMaxDetectionPageBytes);
  response->Close();
  if (!text) return platform::Fail(Error::Wrap("decode detections", text.error()));
  platform::Result<DetectionPage> page = DetectionPage::Read(std::move(*text));
  if (!page) return platform::Fail(Error::Wrap("decode detections", page.error()));
  return page;
}

}  // namespace router::detail
