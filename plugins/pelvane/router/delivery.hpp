// Incident delivery: one POST of a multipart form, the incident's JSON and then its MP4 clip, to
// the webhook destination. A writer thread streams the form into a synchronous pipe while the HTTP
// client sends it chunked from the pipe's other end, so clip bytes pass from the clip response to
// the destination in bounded pieces and memory does not grow with the clip.
//
// Thread safety: postIncident runs on the caller's thread and starts and joins one writer thread;
// the clip stream is read by that thread alone while the delivery runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pelvane/router/policy.hpp"
#include "pelvane/router/records.hpp"
#include "pelvane/router/router.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/io.hpp"
#include "platform/multipart.hpp"

namespace router::detail {

// At most this many bytes of the destination's answer are read (and discarded).
inline constexpr std::size_t kMaxAnswerDrainBytes = 65536;

// Writes the two parts of the incident form into `form`, without the closing delimiter: the
// metadata part (the incident's JSON and a line feed) and the clip part, whose file name is
// <camera id>-detection-<detection id>.mp4, holding the clip copied through one bounded buffer.
// At most `cap` + 1 bytes of `clip` are read. Errors: "create metadata part: <cause>",
// "encode incident metadata: <cause>", "create clip part: <cause>", "stream clip: <cause>" (reading
// the clip or writing the form failed), "stream clip: empty MP4" (kind kRefused), "stream clip:
// clip exceeds <cap> bytes" (its cause is clipExceeds).
platform::Status writeIncidentMultipart(platform::MultipartWriter& form, const Incident& incident,
                                        platform::Reader& clip, std::int64_t cap = maxClipBytes);

// Validates the settings (their error unchanged; nothing is sent, so no token leaves the host where
// the settings forbid it), then POSTs the incident with `clip` as its clip part to DestinationURL
// through a copy of
// router.httpClient() that does not follow redirects. Headers, in order: Content-Type
// (multipart/form-data with a fresh 60-hex-digit boundary), X-Zanth-Plugin-ID, X-Zanth-Delivery-ID
// and, when the trimmed DestinationToken is not empty, "Authorization: Bearer <token>". The body
// is sent chunked as it is produced. Success only for a 2xx answer. `clip` is not closed; the
// writer thread has stopped reading it when this returns, on every path. Errors, first match:
//   "build incident request: <cause>" (no boundary could be made; nothing is sent),
//   "deliver incident: <cause>" (no answer: connection, time limit, cancellation of `ctx`, a
//     header value the client refuses, or the body failing while sent, e.g. an empty clip),
//   "deliver incident body: the destination answered HTTP <status> before the whole body was
//     sent" (sending stopped at the answer; the connection is closed, not reused),
//   "deliver incident body: <cause>" (an answer came, but the form could not be written whole),
//   "deliver incident: HTTP <status>" (outside 200-299, redirects included).
// A 4xx answer other than 408, 425 and 429 gives an error of kind kRefused. At most
// router.clipCap() + 1 bytes of `clip` are read (writeIncidentMultipart). At most
// kMaxAnswerDrainBytes of the answer are read before it is closed. When the destination answers
// while the writer waits for clip bytes, the join waits for that read, which the clip request's
// time limit and `ctx` bound.
platform::Status postIncident(const Router& router, const platform::Context& ctx,
                              const Incident& incident, platform::Reader& clip);

// postIncident for an incident that goes without its clip: the form holds the metadata part
// alone. Its errors are postIncident's.
platform::Status postIncidentWithoutClip(const Router& router, const platform::Context& ctx,
                                         const Incident& incident);

// One attempt at an incident: fetches its clip (fetchClip) and delivers it (postIncident), or,
// when incident.Clip.Omitted is not empty, delivers it without its clip. The clip response is
// closed before this returns, whatever the outcome. Its errors are those two functions',
// unchanged; `posted` tells whether the POST was tried.
Attempt deliverIncident(const Router& router, const platform::Context& ctx,
                        const Incident& incident);

}  // namespace router::detail
