// The settings of one camera's incident forwarding: how to reach the Zanth server, where to
// deliver incidents and how (framing, signature), which camera, stream and detections to take, how
// long a clip is and how much of the feed one poll may read. Built once by the service and then
// only read.
//
// Thread safety: a Router is a plain value; the poll and heartbeat threads each use their own
// copy, and the copies share one HTTP client, which is safe for concurrent requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/file.hpp"
#include "platform/http.hpp"
#include "platform/webhook_signature.hpp"
#include "sidecar/runtime.hpp"

namespace router {

// Page size when PageSize is outside 1 to 200.
inline constexpr std::int64_t defaultPageSize = 100;
// Pages per poll when MaxPagesPerPoll is outside 1 to 100.
inline constexpr std::int64_t defaultMaxPagesPerPoll = 10;
// The largest clip that is fetched and forwarded (128 MiB).
inline constexpr std::int64_t maxClipBytes = 134217728;
// The upper bound of PreRoll and PostRoll.
inline constexpr std::chrono::nanoseconds maxRoll = std::chrono::seconds(60);
// The plugin's identifier: the "X-Zanth-Plugin-ID" header and the plugin_id of every incident.
inline constexpr std::string_view pluginID = "dev.pelvane.incident-router";

// The pattern "^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$": a text of 1 to 128 ASCII letters, digits, ".",
// "_" and "-" that begins with a letter or digit, safe as one segment of a URL path. Compiled into
// this matcher when the program is built rather than by std::regex at start: std::regex sets up
// the C++ locale, 0.7 MiB of resident memory for one fixed pattern (docs/performance.md).
struct PathSegmentPattern {
  // Whether the whole of `text` matches, anchored at both ends.
  constexpr bool Matches(std::string_view text) const {
    if (text.empty() || text.size() > 128 || !IsAlnum(text.front())) return false;
    for (const char c : text.substr(1)) {
      if (!IsAlnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
  }

 private:
  static constexpr bool IsAlnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  }
};
inline constexpr PathSegmentPattern pathSegmentPattern;

// What becomes of an incident whose clip is over the cap (Router::MaxClipBytes).
enum class OversizeClip {
  kFail,      // the delivery fails, as for any unusable clip
  kMetadata,  // the incident goes without its clip; its clip window says why
};

// How a delivery's body goes out.
enum class BodyFraming {
  kChunked,  // streamed as it is produced, chunked on HTTP/1.1
  kLength,   // with its Content-Length: streamed when the clip declares its length, else spooled
};

struct Router {
  // The client for every request; the process-wide default client (no time limit) when absent.
  std::optional<platform::http::Client> Client;
  std::string ZanthBaseURL;
  std::string ZanthToken;  // empty after trimming: no "Authorization" header
  std::string DestinationURL;
  std::string DestinationToken;  // empty after trimming: no "Authorization" header
  std::string CameraID;
  std::string Stream;
  std::string Source;               // optional; sent as the query key `source` when not empty
  std::vector<std::string> Labels;  // allowed labels; empty allows every label
  double MinimumConfidence = 0;
  std::chrono::nanoseconds PreRoll{0};
  std::chrono::nanoseconds PostRoll{0};
  std::int64_t PageSize = 0;         // used only when 1 to 200
  std::int64_t MaxPagesPerPoll = 0;  // used only when 1 to 100

  // Policies for unattended sites. At their zero values the forwarding is the plain one.

  // The largest clip fetched and forwarded; used only when 1 to maxClipBytes, else maxClipBytes.
  std::int64_t MaxClipBytes = 0;
  OversizeClip OversizeClips = OversizeClip::kFail;
  // After this many consecutive attempts at one detection, all of them refused for good, the
  // detection is set aside into DeadLetterPath and the cursor passes it; 0: never.
  std::int64_t GiveUpAfter = 0;
  // A matching detection whose label was delivered less than this before it (by clip anchor) is
  // passed over like one that does not match; 0: no cooldown.
  std::chrono::nanoseconds Cooldown{0};
  // When set, a matching detection is taken only once the clock has passed the end of its clip
  // window by this much; until then a cycle ends before it.
  std::optional<std::chrono::nanoseconds> ClipReadyDelay;
  // The file of set-aside incidents, one JSON line each.
  std::string DeadLetterPath;

  // Delivery to receivers. At their zero values a delivery is streamed chunked and unsigned.

  BodyFraming DeliveryBody = BodyFraming::kChunked;
  // When set, every delivery is signed with these keys (Standard Webhooks headers) and declares
  // its length.
  std::optional<platform::SigningKeys> Signing;
  // The directory where a body is spooled before it is sent (the state directory).
  std::string SpoolDir;
  // The system calls of the spool; null: the process's own. Tests inject faults through it; it
  // must outlive every copy of the Router.
  platform::FileSystem* SpoolFiles = nullptr;

  // Posts one heartbeat through runtime(); its error unchanged.
  platform::Status Heartbeat(const platform::Context& ctx, bool ready,
                             std::string_view health) const;

  // The first broken rule of the settings as an error with a fixed message, or success.
  platform::Status validate() const;

  // A Runtime of Client, ZanthBaseURL and ZanthToken, for requests to the Zanth server.
  sidecar::Runtime runtime() const;

  // Client when set, else the process-wide default client.
  const platform::http::Client& httpClient() const;

  // MaxClipBytes as used: itself when 1 to maxClipBytes, else maxClipBytes.
  std::int64_t clipCap() const;
};

// True when `raw`, trimmed, parses as a URL with a host and the scheme http or https.
bool isHTTPURL(std::string_view raw);

// True for an https URL with a host, or an http URL whose host is localhost or a loopback IP
// literal (127.0.0.0/8, its IPv4-mapped IPv6 form, ::1). Names are never resolved.
bool isSecureDestinationURL(std::string_view raw);

}  // namespace router
