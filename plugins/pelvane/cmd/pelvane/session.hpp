// What the service and every command start from, built one way: the configuration read and checked,
// the Router made from it, the watch that turns SIGINT and SIGTERM into the cancellation of a
// context, and, for those that change the cursor or the dead letters, the state directory's lock.
// A command also has the Router's settings validated before it sends its first request, and
// refuses what the service would refuse before each poll.
//
// Thread safety: OpenSession is meant to be called once, from main, before any other thread starts
// (the signal watch blocks the two signals in the calling thread so that every later thread
// inherits the block).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pelvane/cmd/pelvane/config.hpp"
#include "pelvane/router/cursor.hpp"
#include "pelvane/router/router.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "sidecar/state_lock.hpp"

namespace service {

// Exit statuses shared by the service and the commands.
inline constexpr int kExitStopped = 0;   // the service: a signal ended the loop
inline constexpr int kExitUnusable = 2;  // the configuration or the cursor file is unusable
inline constexpr int kExitCommandDone = 0;
inline constexpr int kExitCommandFailed = 1;

// The whole-request limit of the one HTTP client: connecting, redirects and the response body.
inline constexpr std::chrono::seconds kRequestTimeout{120};

// The service context and the operation that ends its watch. `stop` cancels `ctx` too; it is
// called once, on the thread that started the watch.
struct SignalWatch {
  platform::Context ctx;
  std::function<void()> stop;
};

// Starts a watch: returns its context and stop operation.
using SignalSource = std::function<SignalWatch()>;

// Blocks SIGINT and SIGTERM in the calling thread (so in every thread it starts later) and takes
// them on a dedicated thread: the first cancels the context, later ones change nothing. `stop`
// ends that thread, discards the signals still pending and unblocks the two signals, so that they
// again have their default effect and end the process.
SignalWatch WatchSignals();

// How long a start waits for the state directory's lock that another process holds: `--status`
// looks at the lock for an instant, and a service (re)started in that instant must not exit.
inline constexpr std::chrono::milliseconds kLockPatience{2000};

// The text of the "load cursor" record when another process holds the state directory.
inline constexpr std::string_view kStateDirectoryInUse =
    "state directory is in use by another pelvane process";

// Who opens a session, which decides how a refusal is told.
enum class Caller {
  // The service: a refusal is an ERROR record ("config", or "load cursor" for the lock) followed
  // by kExitUnusable. The settings' form is checked before each poll instead.
  kService,
  // A command: a configuration error is the "config" record and kExitUnusable; a busy state
  // directory, or settings of a form the service would refuse, a line "pelvane: <reason>" on
  // SessionOptions::err and kExitCommandFailed.
  kCommand,
};

// What a session takes from its surroundings; the defaults are the process's own.
struct SessionOptions {
  EnvLookup env = ProcessEnv;
  // Where records go; null means a logger on standard error at level INFO.
  platform::Logger* log = nullptr;
  // The source of the session's context.
  SignalSource signals = WatchSignals;
  // Where a command's refusal goes.
  std::FILE* err = stderr;
};

// What the session needs of the state directory.
enum class StateAccess {
  kShared,     // reads it at most: no lock (--check, and commands that leave the cursor alone)
  kExclusive,  // changes the cursor or the dead letters: holds the lock until the session ends
};

// Whether a command's settings are checked for their form when the session opens.
enum class SettingsCheck {
  kValidate,  // the Router's validation must pass before anything is sent
  kReport,    // the command reports the validation itself and sends nothing when it fails
};

// One opened session. Ending it (destruction) stops the signal watch and releases the lock.
class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  const config& cfg() const { return cfg_; }
  const router::Router& worker() const { return worker_; }
  // Cancelled by the first SIGINT or SIGTERM, and when the watch stops.
  const platform::Context& ctx() const { return watch_->ctx; }
  platform::Logger& log() { return *log_; }

  // The cursor of the configured camera and source, or a fresh one at now - LOOKBACK_SECONDS.
  platform::Result<router::Cursor> LoadCursor() const;

  // Until when `pelvane --mute` muted the camera, read from the mute file now; none without a
  // mute. A file that does not decode counts as none and is told once, as the WARN record "mute",
  // until the file reads cleanly again.
  std::optional<std::int64_t> MutedUntil();

  // Ends the signal watch now, as the destructor would (SIGINT and SIGTERM end the process from
  // here on). Idempotent.
  void StopWatch();

 private:
  friend std::variant<std::unique_ptr<Session>, int> OpenSession(Caller, StateAccess,
                                                                 SettingsCheck,
                                                                 const SessionOptions&);
  // Records go to `log`, or to a logger on standard error when it is null.
  explicit Session(platform::Logger* log);

  std::optional<platform::Logger> own_log_;
  platform::Logger* log_;
  config cfg_;
  router::Router worker_;
  std::optional<SignalWatch> watch_;
  bool watch_stopped_ = false;
  std::optional<sidecar::DirectoryLock> lock_;
  bool mute_unreadable_ = false;
};

// Opens a session: prepares the HTTP library (and ignores SIGPIPE), reads the configuration (when
// from the process environment, SIGNING_SECRETS is dropped from it then), starts the signal watch,
// builds the Router, takes the lock for kExclusive and, for a command with kValidate, validates
// the settings. Returns the session, or the exit status after the
// refusal was told (see Caller).
std::variant<std::unique_ptr<Session>, int> OpenSession(Caller caller, StateAccess access,
                                                        SettingsCheck check,
                                                        const SessionOptions& options = {});

// Reads the configuration from `env`; on an error writes the ERROR record "config" to `log` and
// returns none.
std::optional<config> ReadConfig(const EnvLookup& env, platform::Logger& log);

// The Router for `cfg`: one HTTP client with a whole-request limit of 120 s and the User-Agent
// "pelvane/<version>", the settings, policies and delivery settings of `cfg`, the dead-letter file
// beside the cursor file, spools in the state directory, and the page settings at zero so that
// the poll cycle's defaults apply.
router::Router WorkerFromConfig(const config& cfg);

// The mute file beside the cursor file.
std::string MutePath(const config& cfg);

// The present time minus `lookback`, in whole milliseconds since the Unix epoch: where a fresh
// cursor starts.
std::int64_t initialFromMS(std::chrono::nanoseconds lookback);

}  // namespace service
