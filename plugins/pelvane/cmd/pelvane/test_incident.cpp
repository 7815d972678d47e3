/*
 * Delivers one made-up incident with a built-in clip through the router and reports on it line by
 * line. RunSendTest opens a session, stamps the incident with the current time, sends it, prints
 * what the receiver should have seen and only then the outcome, which also decides the exit code.
 * Settings and worker are borrowed from the session, so it has to stay open until the last line is
 * printed.
 */
#include "pelvane/cmd/pelvane/test_incident.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <variant>

#include "pelvane/cmd/pelvane/session.hpp"
#include "pelvane/router/delivery.hpp"
#include "platform/digest.hpp"
#include "platform/error.hpp"
#include "platform/url.hpp"

namespace service {
namespace {

// Half the test clip's length: its window runs this long before and after the detection.
constexpr std::int64_t kHalfClipMS = 1000;

void Print(std::FILE* to, const std::string& line) {
  std::fprintf(to, "%s\n", line.c_str());
  // Flushed per line so that the "sending" line shows before a slow delivery ends, even when the
  // output is a pipe.
  std::fflush(to);
}

std::int64_t NowMS() {
  return std::chrono::floor<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Where the incident goes, without user information, path or query, which may hold a secret.
std::string Origin(const std::string& url) {
  // A URL that does not parse is replaced by fixed words rather than echoed, since the raw text
  // could still contain a secret.
  platform::Result<platform::url::URL> parsed = platform::url::Parse(url);
  return parsed ? parsed->scheme + "://" + parsed->HostPort() : "the destination";
}

}  // namespace

// The one timestamp serves as detection id, detection time and end of the delivery id. With camera
// front and now_ms 5000 the delivery id is "front:test:5000" and the window runs from 4000 to
// 6000. Two calls within the same millisecond for one camera give the same delivery id.
router::Incident TestIncident(const config& cfg, std::int64_t now_ms) {
  const std::string id = std::to_string(now_ms);
  return router::Incident{
      .PluginID = std::string(router::pluginID),
      .CameraID = cfg.cameraID,
      .DeliveryID = cfg.cameraID + ":test:" + id,
      .Detection = {.ID = id,
                    .TimeMS = now_ms,
                    .PlaybackMS = 0,
                    .Channel = 0,
                    .EventType = "",
                    .Label = "test",
                    .Confidence = 1,
                    .Source = "",
                    .SnapshotURL = ""},
      .Clip = {.Stream = cfg.stream,
               .FromMS = now_ms - kHalfClipMS,
               .ToMS = now_ms + kHalfClipMS,
               .Omitted = ""}};
}

int RunSendTest(const CommandOptions& options) {
  auto opened = OpenSession(Caller::kCommand, StateAccess::kShared, SettingsCheck::kValidate,
                            {.env = options.env, .log = options.log, .signals = options.signals,
                             .err = options.err});
  // An int in the variant means that no session was opened; it is already the exit code.
  if (const int* status = std::get_if<int>(&opened)) return *status;
  // Only a reference is taken: `opened` keeps ownership, so it must outlive `s` and `worker`.
  const Session& s = *std::get<std::unique_ptr<Session>>(opened);
  const router::Router& worker = s.worker();

  const router::Incident incident = TestIncident(s.cfg(), NowMS());
  Print(options.out, "sending test incident " + incident.DeliveryID + " to " +
                         Origin(worker.DestinationURL));
  const router::Attempt attempt = router::deliverWithClip(worker, s.ctx(), incident, kTestClip);

  Print(options.out, "look for at the receiver:");
  Print(options.out, "  X-Zanth-Delivery-ID: " + incident.DeliveryID + " (label test, detection " +
                         incident.Detection.ID + ")");
  Print(options.out, "  clip: " + incident.CameraID + "-detection-" + incident.Detection.ID +
                         ".mp4, " + std::to_string(kTestClip.size()) + " bytes, SHA-256 " +
                         platform::Sha256Hex(kTestClip));
  // Signing implies a declared length whatever DELIVERY_BODY says, because a signed delivery is
  // spooled first.
  const bool declared = worker.Signing || worker.DeliveryBody == router::BodyFraming::kLength;
  Print(options.out, std::string("  body: ") +
                         (declared ? "Content-Length declared" : "chunked (DELIVERY_BODY=chunked)") +
                         (attempt.status ? ", " + std::to_string(attempt.body_bytes) + " bytes"
                                         : std::string()));
  Print(options.out,
        worker.Signing
            ? "  signed: webhook-id " + incident.DeliveryID + ", webhook-signature with " +
                  std::to_string(worker.Signing->Count()) +
                  " signature(s), one per secret of SIGNING_SECRETS"
            : std::string("  signed: no (SIGNING_SECRETS is not set)"));

  // The status decides, not the HTTP code: a 2xx sent before the whole body was received counts as
  // a failure.
  if (attempt.status) {
    Print(options.out,
          "receiver answered HTTP " + std::to_string(attempt.answer_status) + ": delivered");
    return kExitCommandDone;
  }
  // An answer_status of 0 stands for no answer at all.
  const std::string answer = attempt.answer_status != 0
                                 ? "receiver answered HTTP " + std::to_string(attempt.answer_status)
                                 : "no answer from the receiver";
  Print(options.out, answer + ": not delivered: " + attempt.status.error().Message());
  return kExitCommandFailed;
}

}  // namespace service
