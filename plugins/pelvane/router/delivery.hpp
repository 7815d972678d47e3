// Incident delivery: one POST of a multipart form, the incident's JSON and then its MP4 clip, to
// the webhook destination. By default a writer thread streams the form into a synchronous pipe
// while the HTTP client sends it chunked from the pipe's other end, so clip bytes pass from the
// clip response to the destination in bounded pieces and memory does not grow with the clip. With
// Router::DeliveryBody kLength the body declares its length: streamed the same way when the clip's
// answer declared its length, else spooled to an unnamed file first (spool.hpp). A signed delivery
// (Router::Signing) is always spooled, and signed in the pass that writes the spool.
//
// Thread safety: postIncident runs on the caller's thread and starts and joins one writer thread;
// the clip stream is read by that thread alone while the delivery runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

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
// At most `cap` + 1 bytes of `clip` are read, and with a `declared` length at most that + 1.
// Errors: "create metadata part: <cause>", "encode incident metadata: <cause>", "create clip part:
// <cause>", "stream clip: <cause>" (reading the clip or writing the form failed), "stream clip:
// empty MP4" (kind kRefused), "stream clip: clip exceeds <cap> bytes" (its cause is clipExceeds),
// "stream clip: clip ended after <n> of its declared <declared> bytes", "stream clip: clip goes on
// past its declared <declared> bytes". A failed clip never gets its closing delimiter, so the
// form cannot look complete.
platform::Status writeIncidentMultipart(platform::MultipartWriter& form, const Incident& incident,
                                        platform::Reader& clip, std::int64_t cap = maxClipBytes,
                                        std::optional<std::int64_t> declared = std::nullopt);

// Validates the settings (their error unchanged; nothing is sent, so no token leaves the host where
// the settings forbid it), then POSTs the incident with `clip` as its clip part to DestinationURL
// through a copy of router.httpClient() that does not follow redirects. `clip_length` is the
// length that the clip's answer declared, if it did. Headers, in order: Content-Type
// (multipart/form-data with a fresh 60-hex-digit boundary), X-Zanth-Plugin-ID, X-Zanth-Delivery-ID,
// when the trimmed DestinationToken is not empty "Authorization: Bearer <token>", and with
// router.Signing webhook-id (the delivery id), webhook-timestamp (Unix seconds of this attempt) and
// webhook-signature (over exactly the body sent, one "v1," signature per key).
//
// The body: chunked as it is produced (kChunked, unsigned); with its Content-Length and streamed
// (kLength, unsigned, with `clip_length`), where a clip that ends short of or beyond its length
// aborts the transfer before the body could end; or written whole to a spool in router.SpoolDir
// first and sent from it with its length (kLength without `clip_length`, or signed). Success only
// for a 2xx answer. `clip` is not closed; it is no longer read when this returns, on every path.
// Errors, first match:
//   "build incident request: <cause>" (no boundary could be made; nothing is sent),
//   "spool incident body: <cause>" (nothing is sent): "create an unnamed file in <dir>: ..." (a
//     directory that is missing or cannot be written), "sign webhook: ...", or one of
//     writeIncidentMultipart's, whose cause may be the spool's "write the spool file in <dir>:
//     <system text>" (a full disk); a full disk or an unwritable directory is no refusal,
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
// time limit and `ctx` bound. A spool is gone when this returns.
platform::Status postIncident(const Router& router, const platform::Context& ctx,
                              const Incident& incident, platform::Reader& clip,
                              std::optional<std::int64_t> clip_length = std::nullopt);

// postIncident for an incident that goes without its clip: the form holds the metadata part
// alone. With kLength or signed, the form is made in memory and sent with its length. Its errors
// are postIncident's.
platform::Status postIncidentWithoutClip(const Router& router, const platform::Context& ctx,
                                         const Incident& incident);

// One attempt at an incident: fetches its clip (fetchClip) and delivers it (postIncident, with the
// length that the clip's answer declared), or, when incident.Clip.Omitted is not empty, delivers
// it without its clip. The clip response is closed before this returns, whatever the outcome. Its
// errors are those two functions', unchanged; `posted` tells whether the POST was tried (not when
// the clip failed, nor when spooling did), `body_bytes` the body's length once delivered. A form
// streamed with its length (kLength, unsigned, a clip that declared its length) that met a
// kept-alive connection closed before any answer (kStaleConnection) is tried once more at once,
// its clip fetched again.
Attempt deliverIncident(const Router& router, const platform::Context& ctx,
                        const Incident& incident);

}  // namespace router::detail

namespace router {

// Delivers `incident` with `clip`, bytes in hand, as its clip part, as any incident is delivered
// (the router's framing and signature; the clip declares its length), and touches no state file:
// pelvane --send-test. Its errors are detail::postIncident's.
Attempt deliverWithClip(const Router& router, const platform::Context& ctx,
                        const Incident& incident, std::string_view clip);

}  // namespace router
