/*
 * Asks the server for a clip window and lets the answer through only if its status, media type and
 * declared length pass, in that order; the first failed check names the error. Only the head is
 * examined, so on success the caller receives the body unread. The error kind tells a refusal or
 * an oversize clip from other failures.
 */
#include "pelvane/router/clip.hpp"

#include <string>
#include <utility>

#include "pelvane/router/zanth_url.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace router::detail {

namespace http = platform::http;
using platform::Error;

platform::Error clipExceeds(std::int64_t cap) {
  return Error("clip exceeds " + std::to_string(cap) + " bytes", platform::ErrorKind::kTooLarge);
}

platform::Result<http::Response> fetchClip(const Router& router, const platform::Context& ctx,
                                           const Clip& clip) {
  // Camera id and stream are escaped separately, so their characters cannot alter the shape of the
  // path.
  platform::Result<std::string> url =
      ZanthURL(router.ZanthBaseURL,
               "/api/plugin/recordings/" + platform::url::PathEscape(router.CameraID) + "/" +
                   platform::url::PathEscape(clip.Stream) + "/clip.mp4",
               {{"from", std::to_string(clip.FromMS)}, {"to", std::to_string(clip.ToMS)}});
  if (!url) return platform::Fail(std::move(url).error());

  platform::Result<http::Response> response =
      router.runtime().Do(ctx, {.method = "GET", .url = std::move(*url)});
  if (!response) return platform::Fail(Error::Wrap("fetch clip", response.error()));

  // A refused answer is closed by the Response's destructor without a byte of its body read.
  if (const int status = response->StatusCode(); status < 200 || status > 299) {
    // No recording for the window: asking again gets the same answer.
    const bool gone = status == 404 || status == 410;
    return platform::Fail(platform::AnswerError(
        "fetch clip", status, gone ? platform::ErrorKind::kRefused : platform::ErrorKind::kOther));
  }
  // A case-sensitive prefix test: "video/mp4; codecs=avc1" passes, "Video/MP4" and a missing
  // header do not.
  if (std::string_view type = response->Header().Get("Content-Type");
      !type.starts_with("video/mp4")) {
    return platform::Fail(Error("fetch clip: unexpected content type " + platform::Quote(type),
                                platform::ErrorKind::kRefused));
  }
  // A length equal to the cap passes. An undeclared length passes too, so the cap must then be
  // enforced while the body streams.
  if (std::optional<std::int64_t> length = response->ContentLength();
      length && *length > router.clipCap()) {
    return platform::Fail(Error::Wrap("fetch clip", clipExceeds(router.clipCap())));
  }
  return response;
}

}  // namespace router::detail
