// webhook-inbox: a small HTTP receiver for pelvane's incidents, for demos and process-level tests.
// Every POST, to any path, must carry an incident form: a multipart/form-data body of exactly two
// parts, `metadata` (application/json, an object with plugin_id, camera_id, delivery_id,
// detection and clip) and `clip` (video/mp4, not empty), and the headers X-Zanth-Plugin-ID and
// X-Zanth-Delivery-ID equal to the JSON's plugin_id and delivery_id. A good incident is stored as
// DIR/<delivery id as a safe name>/metadata.json and clip.mp4 (the clip streamed to disk), counted,
// reported in one line, and answered 201 with a short JSON; a malformed one is answered 400 with
// the reason.
//
// An incident whose clip was left out on purpose (its metadata's clip has a non-empty "omitted",
// as pelvane sends an incident over its clip cap) comes as the metadata part alone: it is stored
// as metadata.json only, and its report line ends with clip_omitted=<the reason>. Without that
// "omitted" a form without its clip is malformed.
//
// A POST or PUT to kRawPath is a plain upload instead, for comparing pelvane with other tools that
// relay a clip: its whole body is stored as DIR/<delivery id as a safe name>/clip.mp4 under its
// X-Zanth-Delivery-ID, without the form and metadata checks, and reported the same way.
//
// In chaos mode the inbox also plays a failing destination (see FaultKind), and with a journal it
// writes one JSON line per request, so that a soak can tell what each delivery met and when.
//
// With signing keys (Options::signing_keys, from SIGNING_SECRETS), every POST or PUT must also
// carry a Standard Webhooks signature (platform/webhook_signature.hpp) over its exact body bytes,
// checked as the body arrives: a request whose webhook-id, webhook-timestamp or webhook-signature
// is missing, whose timestamp is more than 5 minutes off, or whose signature matches no secret is
// answered 401 with the reason and stored nowhere. An incident form's webhook-id must be its
// X-Zanth-Delivery-ID. A verified incident also gets signature.json (stored_files.hpp), and its
// report line ends with signed_with_secret=<position in SIGNING_SECRETS, from 1>.
//
// A repeat of a delivery id replaces the incident as a whole: a file that the repeat did not
// bring (the clip of a repeat without its clip) does not stay behind from an earlier delivery.
//
// GET / is a page that lists the stored incidents and plays their clips (page.hpp); its paths
// answer GET and HEAD only, so a POST to "/", "/favicon.ico", "/stored.json" or "/stored/..." is
// no incident.
//
// Thread safety: Bind and Serve on one thread; Stop and FaultCounts from any thread. Requests are
// served on a pool of threads; the sinks are called one at a time.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/flags.hpp"
#include "common/service.hpp"
#include "platform/error.hpp"
#include "platform/webhook_signature.hpp"

namespace inbox {

// The path of plain uploads.
inline constexpr std::string_view kRawPath = "/raw";

// The faults of chaos mode, which a destination shows in production too.
enum class FaultKind : std::uint8_t {
  kStatus,       // the body is read and nothing stored; answered 429, 500, 502, 503 or 504
  kLostAnswer,   // stored and counted, then answered 500: the receiver failed after committing
  kHang,         // 0.1 to 3 s of silence before reading the body or before answering
  kEarlyAnswer,  // answered 503 before the body is read, and the connection closed
};
inline constexpr std::size_t kFaultKindCount = 4;

// "status", "lost_answer", "hang", "early_answer".
std::string_view FaultKindName(FaultKind kind);

// Random faults: each authorised request is faulted with probability `rate`; the kind and its
// parameters come from a generator seeded with `seed`, so the n-th request meets the same fault in
// every run.
using ChaosOptions = tools::ChaosOptions;

struct Options : tools::ListenOptions {
  std::filesystem::path dir;
  int status = 201;    // the answer to a good incident
  std::string token;   // when not empty, requests must carry "Authorization: Bearer <token>"
  int fail_first = 0;  // the first this many requests are answered 500 and stored nowhere
  std::optional<ChaosOptions> chaos;
  // When not empty, a file to which one JSON object per request is appended, one line each:
  //   {"begin_ms":..,"end_ms":..,"delivery_id":"..","status":201,"stored":true,"bytes":..,
  //    "crc32":"89abcdef","fault":"hang","reason":""}
  // begin_ms when the request head arrived, end_ms when the answer was decided (wall clock);
  // crc32 (CRC-32 as zlib computes it) of the stored clip; fault empty when none was injected;
  // reason the refusal's text.
  std::filesystem::path journal;
  // When set, every delivery must be signed with one of these keys.
  std::optional<platform::SigningKeys> signing_keys;
};

// CRC-32 (the IEEE polynomial, as zlib's crc32) of `data`, continuing from `crc`.
std::uint32_t Crc32(std::uint32_t crc, std::string_view data);

// The directory name for a delivery id: every byte outside [A-Za-z0-9._-], and a leading ".",
// as %XX, so that the name never leaves its parent, is never hidden and differs for different
// ids. nullopt for an empty id or a name longer than 255 bytes.
std::optional<std::string> SafeDirName(std::string_view delivery_id);

class Inbox final : public tools::Service {
 public:
  using LineSink = std::function<void(std::string_view line)>;

  // `report` gets "delivery_id=... bytes=... repeat=N status=S" per stored incident (repeat: how
  // often the id was stored before; " clip_omitted=..." added for an incident without its clip,
  // " signed_with_secret=N" for one whose signature was verified);
  // `log` gets one line per refused request.
  Inbox(Options options, LineSink report, LineSink log);
  ~Inbox() override;

  // Creates the directory, reads the incidents already in it for the page's list and binds the
  // listening socket. Fails with "load --tls-cert and --tls-key: ..." when the TLS files are
  // unusable.
  platform::Result<int> Bind() override;
  platform::Status Serve() override;
  // Requests in progress are finished first, a hang cut short.
  void Stop() override;

  // How many faults of each kind chaos mode has injected, indexed by FaultKind.
  std::array<std::int64_t, kFaultKindCount> FaultCounts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;  // keeps the HTTP library out of this header
};

}  // namespace inbox
