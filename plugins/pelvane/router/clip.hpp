// Clip retrieval: asks the Zanth server for the MP4 recording of a clip window and hands back the
// open answer, so that the clip streams from that response straight into a delivery.
//
// Thread safety: a pure function of its arguments; the Response it gives may be read from another
// thread (one at a time).
#pragma once

#include <cstdint>

#include "pelvane/router/records.hpp"
#include "pelvane/router/router.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"

namespace router::detail {

// GETs <base path>/api/plugin/recordings/<camera id>/<clip stream>/clip.mp4 with the base URL's
// own query and from=<FromMS>&to=<ToMS> through router.runtime() (redirects followed by the
// client's policy), and checks the answer without reading its body. On success the caller owns
// the response, body open and unread, and must close it; the client's time limit keeps running
// while it is read. Errors, the body closed unread after any answer:
//   "parse zanth_base_url: <cause>", "fetch clip: <cause>" (no response),
//   "fetch clip: HTTP <status>" (outside 200-299; kind kRefused for 404 and 410),
//   "fetch clip: unexpected content type <quoted>" (first Content-Type not beginning with the
//   exact bytes "video/mp4"; kRefused),
//   "fetch clip: clip exceeds <cap> bytes" (declared length above router.clipCap(); its cause is
//   clipExceeds).
platform::Result<platform::http::Response> fetchClip(const Router& router,
                                                     const platform::Context& ctx,
                                                     const Clip& clip);

// "clip exceeds <cap> bytes", of kind kTooLarge: a clip over the cap, found from its declared
// length or while it streams.
platform::Error clipExceeds(std::int64_t cap);

}  // namespace router::detail
