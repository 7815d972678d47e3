/*
 * Checks the logger's exact output by pointing it at a capture and comparing whole lines. The
 * fixture fixes the clock, and mostly the zone offset too, so the expected text is constant. Each
 * test builds its own Logger from the fixture's options, adjusting the level, descriptor or offset
 * where that is the subject. Tests with several cases empty the capture before each one, since the
 * output otherwise accumulates.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2026-01-02T03:04:05.678999Z: the sub-millisecond part must be cut, not rounded.
const system_clock::time_point kNow =
    std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 3h + 4min + 5s + 678999us;

// GoogleTest constructs a new fixture for every test, so each starts with its own capture. Passing
// nullopt as the offset, instead of the zero default, selects the local zone.
class LogTest : public ::testing::Test {
 protected:
  Logger::Options Options(std::optional<std::chrono::seconds> offset = 0s,
                          system_clock::time_point now = kNow) {
    return log_.Options(now, offset);
  }

  // Everything written so far.
  std::string Output() const { return log_.Text(); }

  // Empties the output.
  void Reset() { log_.Reset(); }

  testing::LogCapture log_;
};

// Covers the LogAttr constructors for text, errors and integers; a wrapped error appears as its
// full "context: cause" text. Spaces force quotes, while "/" and "-" do not.
TEST_F(LogTest, WritesOneLinePerRecordWithAttributesInCallOrder) {
  Logger log(Options());
  log.Error("config", {{"err", Error("CAMERA_ID is required")}});
  log.Warn("load cursor", {{"err", Error::Wrap("decode cursor", Error("bad"))}});
  log.Info("stats", {{"camera", "front-door"},
                     {"delivered", std::size_t{42}},
                     {"offset", -7},
                     {"path", "/var/lib/x"}});
  log.Log(LogLevel::kDebug, "dropped below the threshold");

  EXPECT_EQ(
      "time=2026-01-02T03:04:05.678Z level=ERROR msg=config err=\"CAMERA_ID is required\"\n"
      "time=2026-01-02T03:04:05.678Z level=WARN msg=\"load cursor\" err=\"decode cursor: bad\"\n"
      "time=2026-01-02T03:04:05.678Z level=INFO msg=stats camera=front-door delivered=42 offset=-7 "
      "path=/var/lib/x\n",
      Output());
}

TEST_F(LogTest, ThresholdDropsLowerLevels) {
  Logger::Options options = Options();
  options.level = LogLevel::kWarn;
  Logger log(std::move(options));
  log.Info("hidden");
  log.Warn("shown");
  EXPECT_FALSE(log.Enabled(LogLevel::kInfo));
  EXPECT_EQ("time=2026-01-02T03:04:05.678Z level=WARN msg=shown\n", Output());

  Logger::Options debug = Options();
  debug.level = LogLevel::kDebug;
  // Both loggers write to the same capture, so the first one's line must go before the second is
  // checked.
  Reset();
  Logger verbose(std::move(debug));
  verbose.Log(LogLevel::kDebug, "detail");
  EXPECT_EQ("time=2026-01-02T03:04:05.678Z level=DEBUG msg=detail\n", Output());
}

// Going west, 03:04 minus 8 hours is 19:04 on the previous day, so the date must move with the
// clock. One microsecond before the epoch must floor to .999 of the last second of 1969, and
// 999999us at the year's end must not round up into 2026.
TEST_F(LogTest, TimeIsCutToMillisecondsAndShownAtTheOffset) {
  struct Case {
    const char* name;
    system_clock::time_point now;
    std::chrono::seconds offset;
    const char* time;
  } cases[] = {
      {"utc", kNow, 0s, "2026-01-02T03:04:05.678Z"},
      {"east", kNow, 5h + 30min, "2026-01-02T08:34:05.678+05:30"},
      {"west across midnight", kNow, -8h, "2026-01-01T19:04:05.678-08:00"},
      {"year boundary",
       std::chrono::sys_days{std::chrono::year{2025} / 12 / 31} + 23h + 59min + 59s + 999999us, 0s,
       "2025-12-31T23:59:59.999Z"},
      {"before the epoch", system_clock::time_point{} - 1us, 0s, "1969-12-31T23:59:59.999Z"},
      {"whole second", std::chrono::sys_days{std::chrono::year{2024} / 2 / 29}, 1h,
       "2024-02-29T01:00:00.000+01:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Logger log(Options(c.offset, c.now));
    log.Error("x");
    EXPECT_EQ(std::string("time=") + c.time + " level=ERROR msg=x\n", Output());
  }
}

// Restores TZ when the test ends.
class ScopedTimeZone {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer that getenv
  // returned. TZ belongs to the whole process, so no other thread should use the environment or
  // local time meanwhile.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to reread TZ, so the change is applied explicitly.
    tzset();
  }
  ~ScopedTimeZone() {
    // An unset TZ differs from an empty one, so it is restored by removing the variable.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(LogTest, LocalZoneComesFromTheEnvironment) {
  {
    // POSIX TZ strings count offsets west of UTC as positive, so -5:30 means 5:30 east. The angle
    // brackets allow a sign and digits in the zone's name.
    ScopedTimeZone tz("<+0530>-5:30");
    Logger log(Options(std::nullopt));
    log.Error("x");
  }
  {
    ScopedTimeZone tz("UTC0");
    Logger log(Options(std::nullopt));
    log.Error("x");
  }
  EXPECT_EQ(
      "time=2026-01-02T08:34:05.678+05:30 level=ERROR msg=x\n"
      "time=2026-01-02T03:04:05.678Z level=ERROR msg=x\n",
      Output());
}

TEST_F(LogTest, ValuesAreQuotedOnlyWhenNeeded) {
  struct Case {
    const char* name;
    std::string_view value;
    std::string_view written;
  } cases[] = {
      {"bare", "ok", "ok"},
      {"empty", "", R"("")"},
      {"space", "a b", R"("a b")"},
      {"equals sign", "a=b", R"("a=b")"},
      {"double quote", R"(say "hi")", R"("say \"hi\"")"},
      {"backslash alone stays bare", R"(C:\dir)", R"(C:\dir)"},
      {"backslash inside quotes", R"(a\ b)", R"("a\\ b")"},
      {"newline", "a\nb", R"("a\nb")"},
      {"other control", "a\x1b", R"("a\x1b")"},
      {"del", "a\x7f", R"("a\x7f")"},
      {"printable non-ascii", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"no-break space", "a\xC2\xA0", R"("a\u00a0")"},
      {"line separator", "a\xE2\x80\xA8", R"("a\u2028")"},
      {"format character", "\xEF\xBB\xBF", R"("\ufeff")"},
      {"invalid utf-8", "a\xFF", R"("a\xff")"},
  };
  Logger log(Options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    log.Info("m", {{"v", c.value}});
    EXPECT_EQ("time=2026-01-02T03:04:05.678Z level=INFO msg=m v=" + std::string(c.written) + "\n",
              Output());
  }
}

TEST_F(LogTest, FailedWriteIsIgnored) {
  Logger::Options options = Options();
  // Writing to descriptor -1 fails with EBADF, which the retry loop does not repeat. The test
  // passes simply when Error returns.
  options.fd = -1;
  Logger log(std::move(options));
  log.Error("lost", {{"err", "EBADF"}});
}

TEST_F(LogTest, ConcurrentRecordsStayWhole) {
  Logger log(Options());
  constexpr int kThreads = 4;
  constexpr int kRecords = 200;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads may still be
    // running.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kRecords; ++i) log.Warn("poll", {{"task", t}, {"err", "a b c"}});
    });
  }
  // Destroying a jthread joins it, so all 4 * 200 = 800 records are written before the output is
  // read.
  threads.clear();

  std::istringstream lines(Output());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // The order of the threads' records is not fixed, so only the start and end of each line and
    // the total are checked.
    ASSERT_TRUE(line.starts_with("time=2026-01-02T03:04:05.678Z level=WARN msg=poll task="))
        << line;
    ASSERT_TRUE(line.ends_with(" err=\"a b c\"")) << line;
  }
  EXPECT_EQ(kThreads * kRecords, count);
}

}  // namespace
}  // namespace platform
