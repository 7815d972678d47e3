#include "pelvane/cmd/pelvane/operator.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pelvane/cmd/pelvane/service.hpp"
#include "pelvane/router/cursor.hpp"
#include "pelvane/router/dead_letters.hpp"
#include "platform/http.hpp"
#include "platform/path.hpp"

namespace service {
namespace {

void Print(std::FILE* to, const std::string& line) {
  std::fprintf(to, "%s\n", line.c_str());
  std::fflush(to);
}

// What every command needs before it acts: the configuration, the lock, the Router and a context
// that SIGINT and SIGTERM cancel.
struct Session {
  config cfg;
  sidecar::DirectoryLock lock;
  router::Router worker;
  SignalWatch watch;

  ~Session() { watch.stop(); }
};

// Reads the configuration and takes the lock; on failure the exit status to return instead.
std::variant<std::unique_ptr<Session>, int> Open(const OperatorOptions& options) {
  platform::http::GlobalInit();
  std::optional<platform::Logger> stderrLog;
  platform::Logger& log = options.log ? *options.log : stderrLog.emplace();
  std::optional<config> cfg = ReadConfig(options.env, log);
  if (!cfg) return kExitUnusable;
  platform::Result<std::optional<sidecar::DirectoryLock>> lock =
      sidecar::DirectoryLock::TryAcquire(platform::DirPath(cfg->cursorPath), "state");
  if (!lock) {
    Print(options.err, "pelvane: " + lock.error().Message());
    return kExitOperatorFailed;
  }
  if (!*lock) {
    Print(options.err, "pelvane: the state directory is in use by another pelvane process: stop "
                       "the service first");
    return kExitOperatorFailed;
  }
  router::Router worker = WorkerFromConfig(*cfg);
  return std::unique_ptr<Session>(new Session{.cfg = *std::move(cfg),
                                              .lock = **std::move(lock),
                                              .worker = std::move(worker),
                                              .watch = WatchSignals()});
}

}  // namespace

int RunSkipStuck(const OperatorOptions& options) {
  auto opened = Open(options);
  if (const int* status = std::get_if<int>(&opened)) return *status;
  Session& s = *std::get<std::unique_ptr<Session>>(opened);
  const auto fail = [&](const std::string& why) {
    Print(options.err, "pelvane: " + why);
    return kExitOperatorFailed;
  };

  platform::Result<router::Cursor> cursor = router::LoadCursor(
      s.cfg.cursorPath, s.cfg.cameraID, s.cfg.source, initialFromMS(s.cfg.lookback));
  if (!cursor) return fail("load cursor: " + cursor.error().Message());

  router::PollMemory memory;
  auto [next, status] = router::SkipStuck(s.worker, s.watch.ctx, *cursor, memory);
  // What the poll finished is saved as the service would save it, failure or not.
  if (next != *cursor) {
    if (platform::Status saved = router::SaveCursor(s.cfg.cursorPath, next); !saved) {
      return fail("save cursor: " + saved.error().Message());
    }
  }
  if (!status) return fail("nothing set aside: " + status.error().Message());
  if (memory.set_aside.empty()) {
    Print(options.out, "nothing is stuck: a poll from the cursor went through");
    return kExitOperatorDone;
  }
  for (const router::DeadLetter& letter : memory.set_aside) {
    Print(options.out, "set aside " + letter.DeliveryID + ": " + letter.Error);
  }
  Print(options.out, "the cursor continues after detection " + next.AfterID +
                         "; pelvane --redeliver delivers it again once the cause is mended");
  return kExitOperatorDone;
}

int RunRedeliver(const OperatorOptions& options) {
  auto opened = Open(options);
  if (const int* status = std::get_if<int>(&opened)) return *status;
  Session& s = *std::get<std::unique_ptr<Session>>(opened);

  platform::Result<std::vector<router::Redelivery>> outcomes =
      router::Redeliver(s.worker, s.watch.ctx);
  if (!outcomes) {
    Print(options.err, "pelvane: " + outcomes.error().Message());
    return kExitOperatorFailed;
  }
  int delivered = 0, kept = 0;
  for (const router::Redelivery& r : *outcomes) {
    if (r.status) {
      ++delivered;
      Print(options.out, "redelivered " + r.delivery_id);
    } else {
      ++kept;
      Print(options.out, "kept " + r.delivery_id + ": " + r.status.error().Message());
    }
  }
  Print(options.out, std::to_string(delivered) + " redelivered, " + std::to_string(kept) +
                         " kept in the dead-letter file");
  return kept == 0 ? kExitOperatorDone : kExitOperatorFailed;
}

}  // namespace service
