// A small logger that writes one line of key=value pairs per record:
//
//   time=2026-01-02T03:04:05.678Z level=ERROR msg=config err="CAMERA_ID is required"
//
// `time` is the record's local time in RFC 3339 form with milliseconds (cut, not rounded; "Z" for
// a zero offset, else ±hh:mm), then `level`, `msg` and the attributes in call order. A value is
// written bare unless it is empty or holds a space, "=", a double quote, a control character, any
// other non-printable character or invalid UTF-8; then it is written as Quote() does.
//
// Thread safety: a Logger may be used from any number of threads. Each record is written with a
// single write(2) under the logger's mutex, so records of different threads never interleave.
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace platform {

enum class LogLevel { kDebug, kInfo, kWarn, kError };

// One key=value pair of a record. The key is viewed (normally a literal); the value is copied.
struct LogAttr {
  LogAttr(std::string_view k, std::string_view v) : key(k), value(v) {}
  // The error's full text.
  LogAttr(std::string_view k, const Error& err) : key(k), value(err.Message()) {}
  // The number in decimal.
  template <std::integral T>
  requires(!std::same_as<T, bool>) LogAttr(std::string_view k, T v)
      : key(k), value(std::to_string(v)) {}

  std::string_view key;
  std::string value;
};

// "2026-01-02T03:04:05.678Z" or "...678+05:30": `t` cut to milliseconds, shown at `utc_offset`
// from UTC, as the `time` of a record.
std::string FormatTime(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset);

// `t` in the local zone (TZ), as a record's `time` shows it.
std::string LocalTime(std::chrono::system_clock::time_point t);

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    // Where lines go; the logger does not own or close it.
    int fd = 2;
    // Records below this level are dropped.
    LogLevel level = LogLevel::kInfo;
    // The time source; empty means std::chrono::system_clock::now.
    Clock clock;
    // The zone's offset from UTC; empty means the local zone (TZ) at each record's time.
    std::optional<std::chrono::seconds> utc_offset;
  };

  // Standard error, level INFO, the system clock and the local zone.
  Logger();
  explicit Logger(Options options);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Whether a record of `level` would be written.
  bool Enabled(LogLevel level) const { return level >= options_.level; }

  // Writes one record when `level` is enabled. A failed write is ignored.
  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {});

  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::kError, msg, attrs);
  }

 private:
  const Options options_;
  std::mutex write_mu_;  // held for each write(2) to options_.fd
};

}  // namespace platform
