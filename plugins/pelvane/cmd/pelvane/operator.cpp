/*
 * Carries out two commands on the service's state directory: one moves the cursor past a detection
 * that fails and records it as a dead letter, the other sends the recorded letters again and
 * rewrites their file with what is left. Both begin with an exclusive session and, when it does
 * not open, return its status unchanged. Skipping loads the cursor, polls once, saves the cursor
 * and then reports. Redelivering tries the lines in file order, replaces the file once at the end
 * and leaves the cursor alone.
 */
#include "pelvane/cmd/pelvane/operator.hpp"

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pelvane/router/cursor.hpp"
#include "pelvane/router/dead_letters.hpp"
#include "pelvane/router/poll.hpp"
#include "pelvane/router/policy.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace service {
namespace {

void Print(std::FILE* to, const std::string& line) {
  std::fprintf(to, "%s\n", line.c_str());
  // Flushed per line, so a result already reported is not lost in the buffer if the process is
  // killed during a later delivery.
  std::fflush(to);
}

// Opens the session of a command that changes the cursor or the dead letters.
std::variant<std::unique_ptr<Session>, int> OpenExclusive(const CommandOptions& options) {
  // The variant holds the open session or the exit status that the command returns as it stands.
  return OpenSession(Caller::kCommand, StateAccess::kExclusive, SettingsCheck::kValidate,
                     {.env = options.env, .log = options.log, .signals = options.signals,
                      .err = options.err});
}

}  // namespace

int RunSkipStuck(const CommandOptions& options) {
  auto opened = OpenExclusive(options);
  if (const int* status = std::get_if<int>(&opened)) return *status;
  // A reference into opened, which must therefore live until the function returns.
  Session& s = *std::get<std::unique_ptr<Session>>(opened);
  const auto fail = [&](const std::string& why) {
    Print(options.err, "pelvane: " + why);
    return kExitCommandFailed;
  };

  platform::Result<router::Cursor> cursor = s.LoadCursor();
  if (!cursor) return fail("load cursor: " + cursor.error().Message());

  // The first failure at a detection sets it aside, whatever it was.
  router::IncidentPolicy policy(s.worker(), router::IncidentPolicy::Mode::kSkipStuck);
  std::vector<router::DeadLetter> set_aside;
  const router::PollObserver observer{.event = [&](const router::PollEvent& e) {
    // PollOnce returns no letters, so they are copied here from its events.
    if (e.what == router::PollEvent::What::kSetAside) set_aside.push_back(*e.letter);
  }};
  auto [next, status] = router::PollOnce(s.worker(), s.ctx(), *cursor, observer, &policy);
  // What the poll finished is saved as the service would save it, failure or not.
  if (next != *cursor) {
    // Saved before the status is checked: if 1 was delivered and the poll then failed at 2, the
    // next run must not send 1 again.
    if (platform::Status saved = router::SaveCursor(s.cfg().cursorPath, next); !saved) {
      return fail("save cursor: " + saved.error().Message());
    }
  }
  if (!status) {
    return fail((s.ctx().Err() ? "interrupted, nothing set aside: " : "nothing set aside: ") +
                status.error().Message());
  }
  if (set_aside.empty()) {
    Print(options.out, "nothing is stuck: a poll from the cursor went through");
    return kExitCommandDone;
  }
  for (const router::DeadLetter& letter : set_aside) {
    Print(options.out, "set aside " + letter.DeliveryID + ": " + letter.Error);
  }
  // The poll ends at the detection set aside, so with 1 delivered and 2 refused AfterID is 2.
  Print(options.out, "the cursor continues after detection " + next.AfterID +
                         "; pelvane --redeliver delivers it again once the cause is mended");
  return kExitCommandDone;
}

int RunRedeliver(const CommandOptions& options) {
  auto opened = OpenExclusive(options);
  if (const int* status = std::get_if<int>(&opened)) return *status;
  Session& s = *std::get<std::unique_ptr<Session>>(opened);
  const router::Router& worker = s.worker();

  platform::Result<std::vector<std::string>> lines = router::readDeadLetters(worker);
  if (!lines) {
    Print(options.err, "pelvane: " + lines.error().Message());
    return kExitCommandFailed;
  }

  router::IncidentPolicy policy(worker, router::IncidentPolicy::Mode::kRedeliver);
  std::vector<std::string> kept;
  std::set<std::string> delivered;
  // Set where a line is dropped; a run that drops none leaves the file unwritten.
  bool changed = false;
  int redelivered = 0, failed = 0, untried = 0;
  // Retains the line's own text, so one that does not decode survives the rewrite unchanged.
  const auto keep = [&](std::string line, const std::string& name, const platform::Error& why) {
    ++failed;
    Print(options.out, "kept " + name + ": " + why.Message());
    kept.push_back(std::move(line));
  };
  for (std::size_t i = 0; i < lines->size(); ++i) {
    std::string& line = (*lines)[i];
    if (line.empty()) {  // the end of a line cut short by a crash, ended by a later append
      changed = true;
      continue;
    }
    router::DeadLetter letter;
    if (platform::Status st = platform::json::Unmarshal(line, letter); !st) {
      keep(std::move(line), "line " + std::to_string(i + 1),
           platform::Error::Wrap("decode dead letter", std::move(st).error()));
      continue;
    }
    // The set holds ids delivered in this run, so a second copy of a letter that failed is still
    // tried.
    if (delivered.contains(letter.DeliveryID)) {  // set aside twice: delivered once
      changed = true;
      continue;
    }
    if (letter.CameraID != worker.CameraID) {
      keep(std::move(line), letter.DeliveryID,
           platform::Error("set aside for camera " + platform::Quote(letter.CameraID) +
                           ", not this one"));
      continue;
    }
    // The loop goes on instead of breaking off: each remaining line must reach kept, or the
    // rewrite would lose it.
    if (s.ctx().Err()) {  // interrupted: what is left stays, untried
      ++untried;
      kept.push_back(std::move(line));
      continue;
    }
    if (platform::Status st = router::redeliver(worker, s.ctx(), policy, letter); !st) {
      keep(std::move(line), letter.DeliveryID, st.error());
      continue;
    }
    ++redelivered;
    Print(options.out, "redelivered " + letter.DeliveryID);
    delivered.insert(letter.DeliveryID);
    changed = true;
  }
  if (changed) {
    // Replaced once, after all deliveries: a crash before this point leaves delivered lines in the
    // file, and the next run sends them again under the same delivery ids.
    if (platform::Status st = router::replaceDeadLetters(worker, kept); !st) {
      Print(options.err, "pelvane: " + st.error().Message());
      return kExitCommandFailed;
    }
  }
  Print(options.out, std::to_string(redelivered) + " redelivered, " + std::to_string(failed) +
                         " kept in the dead-letter file" +
                         (untried == 0 ? std::string()
                                       : "; interrupted: " + std::to_string(untried) +
                                             " not tried, still in the file"));
  return failed == 0 && untried == 0 ? kExitCommandDone : kExitCommandFailed;
}

}  // namespace service
