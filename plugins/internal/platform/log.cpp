/*
 * Turns a record into one line of text and writes it to a file descriptor. Log checks the level,
 * reads the clock once, settles the zone offset and builds the line pair by pair in a local
 * string, so the mutex is needed only around the write. Keys and values pass through the same
 * quoting check. FormatTime serves both the records and LocalTime, which keeps their notation
 * identical.
 */
#include "log.hpp"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "text.hpp"

namespace platform {
namespace {

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "INFO";
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      // Controls, the space, "=" and the quote; a backslash alone stays bare.
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) return true;
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune d = DecodeRune(s);
    // The lead byte is at least 0x80 here, so a valid sequence has two bytes or more.
    if (d.size == 1) return true;  // invalid UTF-8
    // Unicode spaces other than U+0020 are not printable either.
    if (!IsPrint(d.rune)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

void AppendValue(std::string& line, std::string_view value) {
  if (NeedsQuoting(value)) {
    line.append(Quote(value));
  } else {
    line.append(value);
  }
}

void AppendPair(std::string& line, std::string_view key, std::string_view value) {
  if (!line.empty()) line.push_back(' ');
  AppendValue(line, key);
  line.push_back('=');
  AppendValue(line, value);
}

}  // namespace

namespace {

std::chrono::seconds LocalOffset(std::chrono::system_clock::time_point t) {
  // floor goes to the earlier second even before 1970, where a plain cast would round towards
  // zero.
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  // The offset is the one in force at `t`, daylight saving included. If the conversion fails, zero
  // is used and the time appears in UTC.
  if (localtime_r(&secs, &tm) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(tm.tm_gmtoff);
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset) {
  using namespace std::chrono;
  // Shifting the time point by the offset lets plain UTC calendar arithmetic produce the local
  // date and clock fields.
  const sys_time<milliseconds> local = floor<milliseconds>(t) + utc_offset;
  // Flooring to the day keeps `local - day` between zero and 24 hours, also for times before the
  // epoch.
  const sys_days day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};

  char buf[64];
  int n = std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03d", static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
      static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
      static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (utc_offset == seconds(0)) {
    out.push_back('Z');
    return out;
  }
  // Whole minutes, as RFC 3339 has no seconds in an offset.
  long minutes = static_cast<long>(utc_offset.count() / 60);
  char sign = '+';
  // The sign is taken out first so that / and % both give non-negative fields: -8h is -480
  // minutes, written as -08:00.
  if (minutes < 0) {
    sign = '-';
    minutes = -minutes;
  }
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
  out.append(buf, static_cast<std::size_t>(n));
  return out;
}


Logger::Logger() : Logger(Options{}) {}

Logger::Logger(Options options) : options_(std::move(options)) {}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  if (!Enabled(level)) return;
  const auto now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  const std::chrono::seconds offset = options_.utc_offset ? *options_.utc_offset : LocalOffset(now);

  std::string line;
  line.reserve(128);
  AppendPair(line, "time", FormatTime(now, offset));
  AppendPair(line, "level", LevelName(level));
  AppendPair(line, "msg", msg);
  for (const LogAttr& attr : attrs) AppendPair(line, attr.key, attr.value);
  line.push_back('\n');

  std::lock_guard lock(write_mu_);
  // EINTR means nothing was written, so repeating the call cannot duplicate the record. Any other
  // error ends the loop.
  while (::write(options_.fd, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

std::string LocalTime(std::chrono::system_clock::time_point t) {
  return FormatTime(t, LocalOffset(t));
}

}  // namespace platform
