#include "pelvane/cmd/pelvane/service.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "pelvane/cmd/pelvane/cli.hpp"
#include "pelvane/router/cursor.hpp"
#include "pelvane/router/dead_letters.hpp"
#include "pelvane/router/poll.hpp"
#include "pelvane/router/router.hpp"
#include "platform/http.hpp"
#include "platform/path.hpp"

namespace service {
namespace {

using std::chrono::nanoseconds;

// The whole-request limit of the one HTTP client: connecting, redirects and the response body.
constexpr std::chrono::seconds kRequestTimeout{120};
constexpr nanoseconds kMaxPollDelay = std::chrono::seconds(60);
constexpr nanoseconds kDoublingLimit = std::chrono::seconds(30);
// The longest the poll loop may go without progress before the supervisor's watchdog is left
// unfed: one clip fetch and one delivery, each bounded by the client's limit, lie between two
// reports of PollOnce; a minute on top for the cursor save and a busy machine. The wait between
// passes (60 s at most) also fits.
constexpr nanoseconds kStallLimit = 2 * kRequestTimeout + std::chrono::seconds(60);

// Takes SIGINT and SIGTERM on a thread of its own while they are blocked everywhere else.
class SignalWatcher {
 public:
  explicit SignalWatcher(platform::CancelFunc cancel) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &signals_, &previous);
    // Only the signals that this watch blocked are unblocked again by Stop.
    sigemptyset(&blocked_);
    for (int sig : {SIGINT, SIGTERM}) {
      if (!sigismember(&previous, sig)) sigaddset(&blocked_, sig);
    }
    thread_ = std::thread([this, cancel = std::move(cancel)] {
      for (;;) {
        int sig = 0;
        if (sigwait(&signals_, &sig) != 0) continue;
        if (stopping_.load()) return;
        cancel();
      }
    });
  }

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  ~SignalWatcher() { Stop(); }

  void Stop() {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    // Wakes the thread's sigwait; the signal is directed at that thread alone.
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
    // Signals that came after the first one change nothing: drop those still pending before the
    // default effect returns.
    const timespec now{};
    while (sigtimedwait(&signals_, nullptr, &now) > 0) {
    }
    pthread_sigmask(SIG_UNBLOCK, &blocked_, nullptr);
  }

 private:
  sigset_t signals_;
  sigset_t blocked_;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

// Passes of poll, save, health and wait until `ctx` is cancelled. Owns `cursor`.
void PollLoop(const platform::Context& ctx, platform::Logger& log, const config& cfg,
              const router::Router& worker, router::Cursor cursor, deliveryHealth& health,
              Notifier& notifier) {
  nanoseconds pollDelay = cfg.pollInterval;
  router::PollMemory memory;
  for (;;) {
    notifier.Progress();
    auto [next, status] =
        router::PollOnce(worker, ctx, cursor, [&notifier] { notifier.Progress(); }, &memory);
    std::optional<platform::Error> pollErr;
    if (!status) pollErr = std::move(status).error();
    // Each is in the dead-letter file already; the cursor passes it below.
    for (const router::DeadLetter& letter : memory.set_aside) {
      log.Error("set aside", {{"delivery_id", letter.DeliveryID}, {"err", letter.Error}});
    }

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

    pollDelay = nextPollDelay(pollDelay, cfg.pollInterval, pollErr);
    if (ctx.WaitFor(pollDelay)) return;
  }
}

}  // namespace

router::Router WorkerFromConfig(const config& cfg) {
  return router::Router{
      .Client = platform::http::Client({.timeout = kRequestTimeout, .user_agent = UserAgent()}),
      .ZanthBaseURL = cfg.zanthBaseURL,
      .ZanthToken = cfg.zanthToken,
      .DestinationURL = cfg.destinationURL,
      .DestinationToken = cfg.destinationToken,
      .CameraID = cfg.cameraID,
      .Stream = cfg.stream,
      .Source = cfg.source,
      .Labels = cfg.labels,
      .MinimumConfidence = cfg.minimumConfidence,
      .PreRoll = cfg.preRoll,
      .PostRoll = cfg.postRoll,
      // Zero: the poll cycle's defaults (pages of 100, at most 10 per poll).
      .PageSize = 0,
      .MaxPagesPerPoll = 0,
      .MaxClipBytes = cfg.maxClipBytes,
      .OversizeClips =
          cfg.omitOversizeClips ? router::OversizeClip::kMetadata : router::OversizeClip::kFail,
      .GiveUpAfter = cfg.giveUpAfter,
      .Cooldown = cfg.cooldown,
      .ClipReadyDelay = cfg.clipReadyDelay,
      .DeadLetterPath = platform::SiblingPath(cfg.cursorPath, router::kDeadLetterFile),
  };
}

std::optional<sidecar::DirectoryLock> LockStateDirectory(const config& cfg,
                                                         platform::Logger& log) {
  platform::Result<std::optional<sidecar::DirectoryLock>> lock =
      sidecar::DirectoryLock::TryAcquire(platform::DirPath(cfg.cursorPath), "state");
  if (lock && *lock) return *std::move(lock);
  log.Error("load cursor",
            {{"err", lock ? platform::Error(std::string(kStateDirectoryInUse)) : lock.error()}});
  return std::nullopt;
}

std::int64_t initialFromMS(nanoseconds lookback) {
  const auto start = std::chrono::system_clock::now() - lookback;
  return std::chrono::floor<std::chrono::milliseconds>(start.time_since_epoch()).count();
}

SignalWatch WatchSignals() {
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  auto watcher = std::make_shared<SignalWatcher>(cancel);
  return SignalWatch{.ctx = ctx, .stop = [watcher, cancel] {
                       watcher->Stop();
                       cancel();
                     }};
}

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

std::optional<config> ReadConfig(const EnvLookup& env, platform::Logger& log) {
  platform::Result<config> cfg = configFromEnv(env);
  if (!cfg) {
    log.Error("config", {{"err", cfg.error()}});
    return std::nullopt;
  }
  return *std::move(cfg);
}

int Run(const RunOptions& options) {
  // Before any thread starts: libcurl's global state, and SIGPIPE ignored.
  platform::http::GlobalInit();

  std::optional<platform::Logger> stderrLog;
  platform::Logger& log = options.log ? *options.log : stderrLog.emplace();

  const std::optional<config> cfg = ReadConfig(options.env, log);
  if (!cfg) return kExitUnusable;

  SignalWatch watch = options.signals();
  // After the watch: a notifier's thread must inherit the blocked signals.
  std::unique_ptr<Notifier> supervisor;
  Notifier& notifier =
      options.notifier ? *options.notifier : *(supervisor = SupervisorNotifier(kStallLimit));
  const router::Router worker = WorkerFromConfig(*cfg);

  // Held until the process ends: a second process on this state directory would deliver
  // everything twice.
  const std::optional<sidecar::DirectoryLock> lock = LockStateDirectory(*cfg, log);
  if (!lock) {
    watch.stop();
    return kExitUnusable;
  }

  platform::Result<router::Cursor> cursor =
      router::LoadCursor(cfg->cursorPath, cfg->cameraID, cfg->source, initialFromMS(cfg->lookback));
  if (!cursor) {
    log.Error("load cursor", {{"err", cursor.error()}});
    // Nothing else has started; only the watch's thread is to be ended.
    watch.stop();
    return kExitUnusable;
  }

  const std::shared_ptr<deliveryHealth> health = newDeliveryHealth();
  std::jthread heartbeat(
      [ctx = watch.ctx, &log, worker, health, interval = options.heartbeat_interval] {
        runHeartbeatLoop(ctx, log, worker, health, interval);
      });
  notifier.Ready(kHealthWaiting);

  PollLoop(watch.ctx, log, *cfg, worker, *std::move(cursor), *health, notifier);

  notifier.Stopping();
  // The exit step: end the watch (the two signals end the process again from here on), then
  // wait for the heartbeat thread, which ends on the same cancellation.
  watch.stop();
  heartbeat.join();
  return kExitStopped;
}

}  // namespace service
