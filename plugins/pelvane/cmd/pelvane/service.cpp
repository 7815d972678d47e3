#include "pelvane/cmd/pelvane/service.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include <thread>
#include <utility>
#include <variant>

#include "pelvane/cmd/pelvane/metrics.hpp"
#include "pelvane/router/cursor.hpp"
#include "pelvane/router/dead_letters.hpp"
#include "pelvane/router/poll.hpp"
#include "pelvane/router/policy.hpp"
#include "pelvane/router/router.hpp"

namespace service {
namespace {

using std::chrono::nanoseconds;

constexpr nanoseconds kMaxPollDelay = std::chrono::seconds(60);
constexpr nanoseconds kDoublingLimit = std::chrono::seconds(30);
// The longest the poll loop may go without progress before the supervisor's watchdog is left
// unfed: one clip fetch and one delivery, each bounded by the client's limit, lie between two
// reports of PollOnce; a minute on top for the cursor save and a busy machine. The wait between
// passes (60 s at most) also fits.
constexpr nanoseconds kStallLimit = 2 * kRequestTimeout + std::chrono::seconds(60);

// Passes of poll, save, health and wait until the session's context is cancelled. Owns `cursor`.
void PollLoop(Session& session, router::Cursor cursor, deliveryHealth& health, Notifier& notifier,
              Metrics& metrics) {
  const platform::Context& ctx = session.ctx();
  platform::Logger& log = session.log();
  const config& cfg = session.cfg();
  const router::Router& worker = session.worker();
  nanoseconds pollDelay = cfg.pollInterval;
  router::IncidentPolicy policy(worker);
  const router::PollObserver observer{
      .progress = [&notifier] { notifier.Progress(); },
      .event =
          [&log, &metrics](const router::PollEvent& e) {
            metrics.Observe(e);
            // In the dead-letter file already; the cursor passes it.
            if (e.what == router::PollEvent::What::kSetAside) {
              log.Error("set aside",
                        {{"delivery_id", e.letter->DeliveryID}, {"err", e.letter->Error}});
            }
          },
  };
  for (;;) {
    notifier.Progress();
    policy.SetMutedUntil(session.MutedUntil());
    auto [next, status] = router::PollOnce(worker, ctx, cursor, observer, &policy);
    std::optional<platform::Error> pollErr;
    if (!status) pollErr = std::move(status).error();

    if (next != cursor) {
      // The cursor in memory moves only once the file holds it; after a failed save the next
      // pass delivers this pass's incidents again.
      if (platform::Status saved = router::SaveCursor(cfg.cursorPath, next); !saved) {
        log.Warn("save cursor", {{"err", saved.error()}});
        pollErr = errorsJoin(pollErr, saved.error());
      } else {
        cursor = std::move(next);
      }
    }

    if (pollErr) {
      health.Set(false, kHealthFailed);
      log.Warn("poll", {{"err", *pollErr}});
    } else {
      health.Set(true, kHealthActive);
    }
    notifier.Status(pollErr ? kHealthFailed : kHealthActive);
    metrics.PollEnded(!pollErr, cursor, policy.MutedUntil(), !pollErr);
    metrics.Write();

    pollDelay = nextPollDelay(pollDelay, cfg.pollInterval, pollErr);
    if (ctx.WaitFor(pollDelay)) return;
  }
}

// The incidents waiting in the dead-letter file; 0 when it cannot be read (the next set-aside
// tells of a broken file soon enough).
std::int64_t CountDeadLetters(const router::Router& worker) {
  const platform::Result<std::vector<std::string>> lines = router::readDeadLetters(worker);
  return lines ? std::ranges::count_if(*lines, [](const std::string& l) { return !l.empty(); }) : 0;
}

}  // namespace

nanoseconds nextPollDelay(nanoseconds current, nanoseconds base,
                          const std::optional<platform::Error>& pollErr) {
  if (!pollErr) return base;
  const nanoseconds d = std::max(current, base);
  return d < kDoublingLimit ? 2 * d : kMaxPollDelay;
}

platform::Error errorsJoin(const std::optional<platform::Error>& primary,
                           platform::Error secondary) {
  if (!primary) return secondary;
  std::string text = primary->Message() + "; save cursor: " + secondary.Message();
  return platform::Error(std::move(text), std::move(secondary));
}

int Run(const RunOptions& options) {
  auto opened = OpenSession(Caller::kService, StateAccess::kExclusive, SettingsCheck::kReport,
                            {.env = options.env, .log = options.log, .signals = options.signals});
  if (const int* status = std::get_if<int>(&opened)) return *status;
  Session& session = *std::get<std::unique_ptr<Session>>(opened);
  platform::Logger& log = session.log();

  platform::Result<router::Cursor> cursor = session.LoadCursor();
  if (!cursor) {
    log.Error("load cursor", {{"err", cursor.error()}});
    return kExitUnusable;
  }

  // After the watch: a notifier's thread must inherit the blocked signals.
  std::unique_ptr<Notifier> supervisor;
  Notifier& notifier =
      options.notifier ? *options.notifier : *(supervisor = SupervisorNotifier(kStallLimit));
  const router::Router& worker = session.worker();
  Metrics metrics(session.cfg().metricsFile, session.cfg().cameraID, log);
  metrics.SetDeadLetters(CountDeadLetters(worker));
  const std::shared_ptr<deliveryHealth> health = newDeliveryHealth();
  std::jthread heartbeat([ctx = session.ctx(), &log, worker, health, &metrics,
                          interval = options.heartbeat_interval] {
    runHeartbeatLoop(ctx, log, worker, health, interval, kHeartbeatTimeout, [&metrics](bool sent) {
      metrics.HeartbeatEnded(sent);
      metrics.Write();
    });
  });
  notifier.Ready(kHealthWaiting);

  PollLoop(session, *std::move(cursor), *health, notifier, metrics);

  notifier.Stopping();
  // The exit step: end the watch (the two signals end the process again from here on), then
  // wait for the heartbeat thread, which ends on the same cancellation.
  session.StopWatch();
  heartbeat.join();
  return kExitStopped;
}

}  // namespace service
