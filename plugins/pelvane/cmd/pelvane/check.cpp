#include "pelvane/cmd/pelvane/check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pelvane/cmd/pelvane/session.hpp"
#include "pelvane/router/cursor.hpp"
#include "pelvane/router/dead_letters.hpp"
#include "pelvane/router/feed.hpp"
#include "platform/file.hpp"
#include "platform/url.hpp"

namespace service {
namespace {

// What one check found: the detail of an "ok" line, or the reason of a "FAIL" line.
struct Outcome {
  bool ok;
  std::string text;
};

Outcome Ok(std::string detail) { return {true, std::move(detail)}; }
Outcome Failed(std::string reason) { return {false, std::move(reason)}; }

// The directory of `cursorPath`, created with its parents as the first save would, and a file
// created in it exclusively and removed again.
Outcome CheckStateDirectory(const std::string& cursorPath) {
  std::filesystem::path dir = std::filesystem::path(cursorPath).parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  const bool created = std::filesystem::create_directories(dir, ec);
  if (ec) return Failed("create " + dir.string() + ": " + ec.message());
  std::string probe = (dir / ".pelvane-check-XXXXXX").string();
  const int fd = mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) {
    return Failed(platform::PosixError("create a file in " + dir.string(), errno).Message());
  }
  // Whether the file could be made is all that matters; a failing close changes nothing in that.
  static_cast<void>(platform::File::Adopt(fd, probe).Close());
  if (unlink(probe.c_str()) != 0) {
    return Failed(platform::PosixError("remove " + probe, errno).Message());
  }
  return Ok(dir.string() + (created ? " created and" : "") + " is writable");
}

Outcome DescribeCursor(const router::Cursor& cursor) {
  if (cursor.AfterID.empty()) {
    return Ok("no cursor of this camera and source yet: a start begins LOOKBACK_SECONDS ago");
  }
  return Ok("continues after detection " + cursor.AfterID + " at " + std::to_string(cursor.FromMS) +
            " ms");
}

// The policies for unattended sites as configured, and how many incidents are set aside.
Outcome DescribePolicies(const EnvLookup& env, const router::Router& worker) {
  std::string text = ShowSettings(SettingGroup::kPolicy, env);
  platform::Result<std::vector<std::string>> letters = sidecar::ReadLines(
      worker.DeadLetterPath, router::kDeadLetterLabel, router::kDeadLetterLimits);
  if (!letters) return Failed(text + "; " + letters.error().Message());
  const auto set_aside = std::ranges::count_if(*letters, [](const auto& l) { return !l.empty(); });
  text += set_aside == 0 ? "; no incident set aside"
                         : "; " + std::to_string(set_aside) +
                               " incident(s) set aside: pelvane --redeliver delivers them again";
  return Ok(std::move(text));
}

Outcome CheckZanth(const router::Router& worker, const platform::Context& ctx,
                   const router::Cursor& cursor) {
  platform::Result<router::DetectionPage> page = router::FetchDetectionPage(worker, ctx, cursor, 1);
  if (!page) {
    const std::string& err = page.error().Message();
    if (const int status = platform::HTTPStatusOf(page.error()); status == 401 || status == 403) {
      return Failed("authorisation refused (" + err + "): check ZANTH_API_TOKEN");
    }
    return Failed(err);
  }
  return Ok("authorised detection page of camera " + worker.CameraID + " read");
}

Outcome CheckDestination(const router::Router& worker, const platform::Context& ctx) {
  platform::Result<platform::url::URL> url = platform::url::Parse(worker.DestinationURL);
  if (!url) return Failed("parse destination_url: " + url.error().Message());
  if (platform::Status st = worker.httpClient().Connect(ctx, worker.DestinationURL); !st) {
    return Failed(st.error().Message());
  }
  return Ok(url->HostPort() + (url->scheme == "https" ? " connected, TLS certificate verified"
                                                      : " connected (http to loopback: no TLS)"));
}

}  // namespace

int RunCheck(const CheckOptions& options) {
  auto opened = OpenSession(Caller::kCommand, StateAccess::kShared, SettingsCheck::kReport,
                            {.env = options.env, .log = options.log, .signals = options.signals});
  if (const int* status = std::get_if<int>(&opened)) return *status;
  const Session& session = *std::get<std::unique_ptr<Session>>(opened);
  const config& cfg = session.cfg();
  const router::Router& worker = session.worker();

  bool passed = true;
  const auto report = [&](const char* name, const Outcome& outcome) {
    passed = passed && outcome.ok;
    std::fprintf(options.out, "%s: %s: %s\n", name, outcome.ok ? "ok" : "FAIL",
                 outcome.text.c_str());
    std::fflush(options.out);
  };
  // Each check that talks to a peer has its own deadline; a signal ends it at once.
  const auto peerContext = [&] {
    return platform::WithTimeout(session.ctx(), options.peer_timeout);
  };

  report("state directory", CheckStateDirectory(cfg.cursorPath));

  platform::Result<router::Cursor> cursor = session.LoadCursor();
  report("cursor", cursor ? DescribeCursor(*cursor) : Failed(cursor.error().Message()));

  const platform::Status valid = worker.validate();
  report("settings", valid ? Ok("URLs, camera id and stream have a usable form")
                           : Failed(valid.error().Message()));
  report("policies", DescribePolicies(options.env, worker));
  report("monitoring", Ok(ShowSettings(SettingGroup::kMonitoring, options.env)));
  report("delivery", Ok(ShowSettings(SettingGroup::kDelivery, options.env)));
  report("signing", Ok(cfg.signingKeys ? std::to_string(cfg.signingKeys->Count()) + " secret" +
                                             (cfg.signingKeys->Count() == 1 ? "" : "s")
                                       : "off (SIGNING_SECRETS unset)"));

  if (!valid) {
    // Nothing goes to a peer whose settings the service would refuse.
    for (const char* peer : {"zanth server", "destination"}) {
      report(peer, Failed("not contacted: " + valid.error().Message()));
    }
    return kExitCommandFailed;
  }
  {
    // A cursor file that does not load leaves the feed to be read from where a fresh one starts.
    const router::Cursor from =
        cursor ? *cursor
               : router::NewCursor(cfg.cameraID, cfg.source, initialFromMS(cfg.lookback));
    auto [ctx, cancel] = peerContext();
    report("zanth server", CheckZanth(worker, ctx, from));
    cancel();
  }
  {
    auto [ctx, cancel] = peerContext();
    report("destination", CheckDestination(worker, ctx));
    cancel();
  }
  return passed ? kExitCommandDone : kExitCommandFailed;
}

}  // namespace service
