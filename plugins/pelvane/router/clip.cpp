#include "pelvane/router/clip.hpp"

#include <string>
#include <utility>

#include "pelvane/router/zanth_url.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace router::detail {

namespace http = platform::http;
using platform::Error;

platform::Result<http::Response> fetchClip(const Router& router, const platform::Context& ctx,
                                           const Clip& clip) {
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
    return platform::Fail("fetch clip: HTTP " + std::to_string(status));
  }
  if (std::string_view type = response->Header().Get("Content-Type");
      !type.starts_with("video/mp4")) {
    return platform::Fail("fetch clip: unexpected content type " + platform::Quote(type));
  }
  if (std::optional<std::int64_t> length = response->ContentLength();
      length && *length > maxClipBytes) {
    return platform::Fail("fetch clip: clip exceeds " + std::to_string(maxClipBytes) + " bytes");
  }
  return response;
}

}  // namespace router::detail
