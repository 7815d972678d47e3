/*
 * Carries out the start-up shared by the service and its commands, and the tear-down that matches
 * it. OpenSession fills a Session step by step: configuration, signal watch, Router, then the lock
 * and the settings check where they apply. A step that fails returns an exit status, and the
 * Session's destructor undoes what was already begun. Signals reach the rest of the program only
 * as the cancellation of the session's context.
 */
#include "pelvane/cmd/pelvane/session.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <utility>

#include "pelvane/cmd/pelvane/cli.hpp"
#include "pelvane/router/dead_letters.hpp"
#include "pelvane/router/mute.hpp"
#include "platform/http.hpp"
#include "platform/path.hpp"

namespace service {
namespace {

void PrintLine(std::FILE* to, std::string_view text) {
  // The precision bounds the read, since a string_view need not end in a null byte.
  std::fprintf(to, "pelvane: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(to);
}

// Takes SIGINT and SIGTERM on a thread of its own while they are blocked everywhere else.
class SignalWatcher {
 public:
  // The block comes before the thread starts, so the thread inherits it. sigwait needs the signals
  // blocked; otherwise their default effect could end the process.
  explicit SignalWatcher(platform::CancelFunc cancel) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &signals_, &previous);
    // Only the signals that this watch blocked are unblocked again by Stop.
    sigemptyset(&blocked_);
    for (int sig : {SIGINT, SIGTERM}) {
      // If SIGINT was already blocked on entry, blocked_ holds SIGTERM alone and SIGINT stays
      // blocked after Stop.
      if (!sigismember(&previous, sig)) sigaddset(&blocked_, sig);
    }
    thread_ = std::thread([this, cancel = std::move(cancel)] {
      for (;;) {
        int sig = 0;
        if (sigwait(&signals_, &sig) != 0) continue;
        // Stop sets the flag before it sends its own SIGTERM, so that wake-up ends the loop here
        // and is not taken for a request to cancel.
        if (stopping_.load()) return;
        cancel();
      }
    });
  }

  // The thread holds `this`, so the object must stay at its address.
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  ~SignalWatcher() { Stop(); }

  void Stop() {
    // After the join the thread is no longer joinable, so a second call, such as the destructor's,
    // returns here.
    if (!thread_.joinable()) return;
    stopping_.store(true);
    // Wakes the thread's sigwait; the signal is directed at that thread alone.
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
    // Signals that came after the first one change nothing: drop those still pending before the
    // default effect returns.
    const timespec now{};
    // The zero timeout makes each call return at once: a signal's number while one is pending, -1
    // when none is left.
    while (sigtimedwait(&signals_, nullptr, &now) > 0) {
    }
    // The mask belongs to the calling thread, so Stop has to run on the thread that constructed
    // the watcher.
    pthread_sigmask(SIG_UNBLOCK, &blocked_, nullptr);
  }

 private:
  // Filled before the thread starts and unchanged afterwards, so both threads read it without a
  // lock.
  sigset_t signals_;
  sigset_t blocked_;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

// Whether `env` is the process environment itself rather than a test's table.
bool ReadsProcessEnvironment(const EnvLookup& env) {
  using Lookup = std::string (*)(std::string_view);
  // target() yields null unless the function holds a plain pointer of exactly this type; a lambda
  // therefore counts as a test's table.
  const Lookup* lookup = env.target<Lookup>();
  return lookup != nullptr && *lookup == &ProcessEnv;
}

}  // namespace

SignalWatch WatchSignals() {
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  // Shared because std::function needs a copyable callable and the watcher cannot be copied. If
  // `stop` is never called, dropping its last copy still ends the thread through the destructor.
  auto watcher = std::make_shared<SignalWatcher>(cancel);
  return SignalWatch{.ctx = ctx, .stop = [watcher, cancel] {
                       watcher->Stop();
                       cancel();
                     }};
}

std::optional<config> ReadConfig(const EnvLookup& env, platform::Logger& log) {
  platform::Result<config> cfg = configFromEnv(env);
  if (!cfg) {
    log.Error("config", {{"err", cfg.error()}});
    return std::nullopt;
  }
  return *std::move(cfg);
}

// Copies the settings without judging them; OpenSession calls validate() separately where it is
// wanted.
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
      .DeliveryBody = cfg.declareLength ? router::BodyFraming::kLength
                                        : router::BodyFraming::kChunked,
      .Signing = cfg.signingKeys,
      .SpoolDir = platform::DirPath(cfg.cursorPath),
  };
}

std::int64_t initialFromMS(std::chrono::nanoseconds lookback) {
  const auto start = std::chrono::system_clock::now() - lookback;
  // floor rounds towards the past, also before 1970: -0.5 ms becomes -1, where a plain cast would
  // give 0.
  return std::chrono::floor<std::chrono::milliseconds>(start.time_since_epoch()).count();
}

// own_log_ must stay declared before log_, because it has to be constructed before this
// initializer emplaces into it.
Session::Session(platform::Logger* log) : log_(log ? log : &own_log_.emplace()) {}

// The body runs before the members are destroyed, so the watch ends while the state lock is still
// held.
Session::~Session() { StopWatch(); }

void Session::StopWatch() {
  // watch_ is empty when the configuration was refused, since the watch starts only after that.
  if (!watch_ || watch_stopped_) return;
  watch_stopped_ = true;
  watch_->stop();
}

std::optional<std::int64_t> Session::MutedUntil() {
  platform::Result<std::optional<router::Mute>> mute = router::LoadMute(MutePath(cfg_));
  if (!mute) {
    // exchange returns the old flag, so only the first of several failures in a row is logged:
    // bad, bad, good, bad gives two warnings.
    if (!std::exchange(mute_unreadable_, true)) log_->Warn("mute", {{"err", mute.error()}});
    return std::nullopt;
  }
  mute_unreadable_ = false;
  if (!*mute) return std::nullopt;
  // Returned as stored, without comparing it with the clock here.
  return (*mute)->UntilMS;
}

std::string MutePath(const config& cfg) {
  return platform::SiblingPath(cfg.cursorPath, router::kMuteFile);
}

// The fallback start is computed on every call, from the time of that call.
platform::Result<router::Cursor> Session::LoadCursor() const {
  return router::LoadCursor(cfg_.cursorPath, cfg_.cameraID, cfg_.source,
                            initialFromMS(cfg_.lookback));
}

std::variant<std::unique_ptr<Session>, int> OpenSession(Caller caller, StateAccess access,
                                                        SettingsCheck check,
                                                        const SessionOptions& options) {
  // Before any thread starts: libcurl's global state, and SIGPIPE ignored.
  platform::http::GlobalInit();
  // The constructor is private to OpenSession, which make_unique could not reach. The unique_ptr
  // cleans up on every early return below.
  std::unique_ptr<Session> session(new Session(options.log));
  std::optional<config> cfg = ReadConfig(options.env, session->log());
  if (ReadsProcessEnvironment(options.env)) {
    // Parsed, or refused: either way the secrets' text has no further use in this process.
    DropFromProcessEnvironment("SIGNING_SECRETS");
  }
  if (!cfg) return kExitUnusable;
  session->cfg_ = *std::move(cfg);
  session->watch_ = options.signals();
  session->worker_ = WorkerFromConfig(session->cfg_);
  const bool command = caller == Caller::kCommand;

  if (access == StateAccess::kExclusive) {
    // Held until the session ends: a second process on this state directory would deliver
    // everything twice.
    platform::Result<std::optional<sidecar::DirectoryLock>> lock = sidecar::DirectoryLock::Acquire(
        platform::DirPath(session->cfg_.cursorPath), "state", kLockPatience);
    // Two refusals meet here: an error from Acquire, or an empty result, which means another
    // process still held the lock when the patience ran out.
    if (!lock || !*lock) {
      if (command) {
        PrintLine(options.err, lock ? "the " + std::string(kStateDirectoryInUse) +
                                          ": stop the service first"
                                    : lock.error().Message());
        return kExitCommandFailed;
      }
      session->log().Error("load cursor",
                {{"err", lock ? platform::Error(std::string(kStateDirectoryInUse)) : lock.error()}});
      return kExitUnusable;
    }
    // Moved into the session, so the lock lasts as long as the session does.
    session->lock_ = **std::move(lock);
  }

  // Comes after the lock, so a command that meets both problems reports the busy directory.
  if (command && check == SettingsCheck::kValidate) {
    if (platform::Status valid = session->worker_.validate(); !valid) {
      PrintLine(options.err, valid.error().Message());
      return kExitCommandFailed;
    }
  }
  return session;
}

}  // namespace service
