/*
 * Carries out the status, mute and unmute commands, and reads and prints the durations they use.
 * Each Run function first opens a shared session and, if that yields an exit status instead,
 * returns it at once. Status asks one helper per subject for a Fact; a helper turns its own error
 * into text, so one unreadable subject does not hide the rest. Mute and unmute act on the file at
 * MutePath, which status reads back. Results go to options.out, while a failed save or removal
 * goes to options.err.
 */
#include "pelvane/cmd/pelvane/fleet.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <iterator>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "pelvane/router/dead_letters.hpp"
#include "pelvane/router/mute.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/path.hpp"

namespace service {
namespace {

using Clock = std::chrono::system_clock;

void Print(std::FILE* to, const std::string& line) {
  std::fprintf(to, "%s\n", line.c_str());
  std::fflush(to);
}

// A session of a command that only reads the state directory or writes its mute: no lock, and no
// peer is contacted, so the settings' form is the service's business alone.
std::variant<std::unique_ptr<Session>, int> OpenShared(const CommandOptions& options) {
  return OpenSession(Caller::kCommand, StateAccess::kShared, SettingsCheck::kReport,
                     {.env = options.env, .log = options.log, .signals = options.signals,
                      .err = options.err});
}

Clock::time_point FromMS(std::int64_t ms) {
  return Clock::time_point(std::chrono::milliseconds(ms));
}

// "<local time> (<span> ago)" or "(in <span>)".
std::string When(Clock::time_point t, Clock::time_point now) {
  // Subtracting the earlier time from the later keeps the span at zero or above, so floor drops
  // the part second: 90.7 s in the past prints as "(1m30s ago)".
  const auto span = std::chrono::floor<std::chrono::seconds>(t > now ? t - now : now - t);
  return platform::LocalTime(t) + " (" + (t > now ? "in " : "") + HumanDuration(span) +
         (t > now ? ")" : " ago)");
}

// `ok` tells whether the subject could be read, not whether its state is good: "not running" and
// "off" are ok. When it is false, `text` holds the error.
struct Fact {
  bool ok;
  std::string text;
};

Fact ServiceFact(const config& cfg) {
  const std::string dir = platform::DirPath(cfg.cursorPath);
  platform::Result<sidecar::DirectoryLock::Holder> holder =
      sidecar::DirectoryLock::Probe(dir, "state");
  if (!holder) return {false, holder.error().Message()};
  switch (*holder) {
    case sidecar::DirectoryLock::Holder::kHeld:
      return {true, "running: a pelvane process holds " + dir};
    case sidecar::DirectoryLock::Holder::kNone:
      return {true, "not running: nothing holds " + dir};
    // Leaves the switch for the return below it, which also gives the function a value on the path
    // after the switch.
    case sidecar::DirectoryLock::Holder::kMissing:
      break;
  }
  return {true, "not running: " + dir + " does not exist yet"};
}

Fact CursorFact(const Session& session, Clock::time_point now) {
  platform::Result<router::Cursor> cursor = session.LoadCursor();
  if (!cursor) return {false, cursor.error().Message()};
  if (cursor->AfterID.empty()) {
    return {true, "none of this camera and source yet: a start begins LOOKBACK_SECONDS ago"};
  }
  return {true, "continues after detection " + cursor->AfterID + " of " +
                    When(FromMS(cursor->FromMS), now)};
}

Fact DeadLetterFact(const router::Router& worker, Clock::time_point now) {
  platform::Result<std::vector<std::string>> lines = router::readDeadLetters(worker);
  if (!lines) return {false, lines.error().Message()};
  std::int64_t waiting = 0;
  std::optional<std::int64_t> oldest;
  for (const std::string& line : *lines) {
    // Blank lines are not letters and are left out of the count.
    if (line.empty()) continue;
    ++waiting;
    router::DeadLetter letter;
    // A line that does not decode still counts as waiting but cannot set the oldest time. With
    // three lines, one of them undecodable, the text says "3 waiting" and dates the oldest from
    // the other two.
    if (platform::json::Unmarshal(line, letter) && (!oldest || letter.SetAsideMS < *oldest)) {
      oldest = letter.SetAsideMS;
    }
  }
  if (waiting == 0) return {true, "none waiting"};
  std::string text = std::to_string(waiting) + " waiting";
  if (oldest) text += ", the oldest set aside at " + When(FromMS(*oldest), now);
  return {true, text + ": pelvane --redeliver delivers them again"};
}

Fact MuteFact(const config& cfg, Clock::time_point now) {
  // Two layers: the Result fails when the file cannot be loaded, and the optional inside is empty
  // when there is no mute. The outer one has to be tested before it is dereferenced.
  platform::Result<std::optional<router::Mute>> mute = router::LoadMute(MutePath(cfg));
  if (!mute) return {false, mute.error().Message() + " (the service ignores it)"};
  // A mute whose end equals `now` is already over. An expired file reads as "off" and is left in
  // place.
  if (!*mute || FromMS((*mute)->UntilMS) <= now) return {true, "off"};
  return {true, "muted until " + When(FromMS((*mute)->UntilMS), now)};
}

Fact MetricsFact(const config& cfg, Clock::time_point now) {
  if (cfg.metricsFile.empty()) return {true, "off (METRICS_FILE unset)"};
  struct stat st {};
  if (::stat(cfg.metricsFile.c_str(), &st) != 0) {
    return {false, platform::PosixError("stat " + cfg.metricsFile, errno).Message()};
  }
  // The cast is needed because the system clock's own tick may be coarser than the nanoseconds
  // stat gives.
  const Clock::time_point written = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return {true, cfg.metricsFile + " written at " + When(written, now)};
}

}  // namespace

std::optional<std::chrono::seconds> ParseMuteDuration(std::string_view text) {
  // The shortest valid text is one digit and a unit. This also guarantees that `digits` is not
  // empty when front() is called below.
  if (text.size() < 2) return std::nullopt;
  std::int64_t count = 0;
  const std::string_view digits = text.substr(0, text.size() - 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // The end check makes the number fill everything before the unit: for "1h30m" parsing stops at
  // the 'h' of "1h30", so it is refused. A count too large for 64 bits comes back as an error in
  // `ec`.
  if (ec != std::errc{} || end != digits.data() + digits.size() || digits.front() == '-' ||
      digits.front() == '+') {
    return std::nullopt;
  }
  std::int64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return std::nullopt;
  }
  // Dividing the limit instead of multiplying the count avoids overflow. For days the limit is
  // 604800 / 86400 = 7, so "8d" stops here, and the product below is at most 604800.
  if (count > kMaxMute.count() / unit) return std::nullopt;
  const std::chrono::seconds duration(count * unit);
  if (duration < kMinMute || duration > kMaxMute) return std::nullopt;
  return duration;
}

std::string HumanDuration(std::chrono::seconds d) {
  struct Unit {
    std::int64_t seconds;
    char name;
  };
  static constexpr Unit kUnits[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
  // A negative span is printed as "0s".
  const std::int64_t total = std::max<std::int64_t>(d.count(), 0);
  // Picks the largest unit that fits, stopping at seconds even when `total` is 0, so the division
  // below always has a unit.
  std::size_t i = 0;
  while (i + 1 < std::size(kUnits) && total < kUnits[i].seconds) ++i;
  std::string text = std::to_string(total / kUnits[i].seconds) + kUnits[i].name;
  if (i + 1 < std::size(kUnits)) {
    const Unit& next = kUnits[i + 1];
    // Only the unit directly below is considered, and the remainder is cut, not rounded. 3959 s
    // gives 1h, then 359 / 60 = 5, so "1h5m" without the 59 s. A zero is left out: one day and
    // five minutes prints as "1d".
    if (const std::int64_t rest = total % kUnits[i].seconds / next.seconds; rest > 0) {
      text += std::to_string(rest) + next.name;
    }
  }
  return text;
}

int RunStatus(const CommandOptions& options) {
  auto opened = OpenShared(options);
  if (const int* status = std::get_if<int>(&opened)) return *status;
  // `opened` keeps owning the session, so it must outlive this reference.
  const Session& s = *std::get<std::unique_ptr<Session>>(opened);
  // One reading of the clock serves all the facts, so their ages agree with each other.
  const Clock::time_point now = Clock::now();
  bool read = true;
  const auto report = [&](const char* name, const Fact& fact) {
    // Once false, `read` stays false, yet the line is printed either way; the exit status is
    // settled after the last fact.
    read = read && fact.ok;
    Print(options.out, std::string(name) + ": " + fact.text);
  };
  report("service", ServiceFact(s.cfg()));
  report("cursor", CursorFact(s, now));
  report("dead letters", DeadLetterFact(s.worker(), now));
  report("mute", MuteFact(s.cfg(), now));
  report("metrics", MetricsFact(s.cfg(), now));
  return read ? kExitCommandDone : kExitCommandFailed;
}

// Uses the duration as given. The bounds are enforced in ParseMuteDuration, so callers should pass
// a value it returned.
int RunMute(std::chrono::seconds duration, const CommandOptions& options) {
  auto opened = OpenShared(options);
  if (const int* status = std::get_if<int>(&opened)) return *status;
  const Session& s = *std::get<std::unique_ptr<Session>>(opened);
  const Clock::time_point until = Clock::now() + duration;
  // The file holds whole milliseconds since the epoch, the form MuteFact turns back into a time.
  const std::int64_t until_ms =
      std::chrono::floor<std::chrono::milliseconds>(until.time_since_epoch()).count();
  if (platform::Status saved = router::SaveMute(MutePath(s.cfg()), {.UntilMS = until_ms}); !saved) {
    Print(options.err, "pelvane: " + saved.error().Message());
    return kExitCommandFailed;
  }
  Print(options.out, "muted until " + platform::LocalTime(until) + " (" + HumanDuration(duration) +
                         "): matching detections are passed over; pelvane --unmute ends it");
  return kExitCommandDone;
}

int RunUnmute(const CommandOptions& options) {
  auto opened = OpenShared(options);
  if (const int* status = std::get_if<int>(&opened)) return *status;
  const Session& s = *std::get<std::unique_ptr<Session>>(opened);
  const std::string path = MutePath(s.cfg());
  struct stat st {};
  // Has to be looked up before the removal, which erases the difference. It only picks the
  // message, and goes by the file and not its time, so ending an expired mute also prints
  // "unmuted".
  const bool existed = ::stat(path.c_str(), &st) == 0;
  if (platform::Status removed = router::RemoveMute(path); !removed) {
    Print(options.err, "pelvane: " + removed.error().Message());
    return kExitCommandFailed;
  }
  Print(options.out, existed ? "unmuted: incidents are delivered again" : "not muted");
  return kExitCommandDone;
}

}  // namespace service
