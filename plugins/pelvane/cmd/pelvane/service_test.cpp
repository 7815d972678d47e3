/*
 * Checks the service's loop in three parts: the wait between polls, the joining of a poll error
 * with a cursor-save error, and a whole run whose context is cancelled before its first pass. The
 * first two call the functions directly and compare results. The last hands Run its environment,
 * logger and signal source as in-process objects, so no child process is started and no real
 * signal is sent.
 */
#include "pelvane/cmd/pelvane/service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/testing.hpp"

namespace service {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(NextPollDelayTest, DoublesAfterFailuresUpToAMinuteAndResetsOnSuccess) {
  const platform::Error failed("fetch detections: HTTP 503");
  struct Case {
    const char* name;
    nanoseconds base;
    std::vector<nanoseconds> waits;  // after consecutive failures
  } cases[] = {
      {"default interval", 5s, {10s, 20s, 40s, 60s, 60s}},
      {"one second", 1s, {2s, 4s, 8s, 16s, 32s, 60s, 60s}},
      {"fifteen seconds", 15s, {30s, 60s}},
      {"thirty seconds", 30s, {60s, 60s}},
      {"a minute", 60s, {60s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nanoseconds delay = c.base;
    for (nanoseconds want : c.waits) {
      // Each result is the next call's input, so growth builds up: from 5 s the waits are 10, 20
      // and 40 s, then 80 s is cut to 60 s and stays there.
      delay = nextPollDelay(delay, c.base, failed);
      EXPECT_EQ(want, delay);
    }
    // One success returns the base at once, however far the delay had grown.
    EXPECT_EQ(c.base, nextPollDelay(delay, c.base, std::nullopt));
  }
}

TEST(ErrorsJoinTest, KeepsTheSaveErrorAsCauseAndOnlyThePollErrorsText) {
  const platform::Error save =
      platform::Error::Wrap("create cursor", platform::PosixError("open", ENOENT));

  // With no poll error the save error passes through as it is, without the "save cursor: " prefix.
  const platform::Error alone = errorsJoin(std::nullopt, save);
  EXPECT_EQ("create cursor: open: No such file or directory", alone.Message());
  EXPECT_TRUE(platform::Is(alone, platform::ErrorKind::kNotFound));

  // Both texts appear, poll error first, but the kind comes from the save error alone. The text
  // says "context canceled" and IsCancelled is still false, so a check for cancellation cannot
  // hide a failed save.
  const platform::Error joined =
      errorsJoin(platform::Error::Wrap("deliver incident", platform::CancelledError()), save);
  EXPECT_EQ(
      "deliver incident: context canceled; save cursor: create cursor: open: No such file or "
      "directory",
      joined.Message());
  EXPECT_TRUE(platform::Is(joined, platform::ErrorKind::kNotFound));
  EXPECT_FALSE(platform::IsCancelled(joined));
}

TEST(RunTest, ASignalDuringStartUpLetsOnePassRunWithTheCancelledContext) {
  const platform::testing::TempDir dir("pelvane-run");
  const std::map<std::string, std::string, std::less<>> env = {
      {"ZANTH_BASE_URL", "http://127.0.0.1:9"},
      {"DESTINATION_URL", "http://127.0.0.1:9/hook"},
      {"CAMERA_ID", "cam1"},
      {"ZANTH_PLUGIN_STATE_DIR", dir.Path().string()},
      {"POLL_SECONDS", "60"},
  };
  platform::testing::LogCapture out;
  platform::Logger log(out.Options());
  int stops = 0;
  const int status = service::Run({
      .env =
          [&](std::string_view name) {
            // An unset variable reads as an empty string.
            auto it = env.find(name);
            return it == env.end() ? std::string() : it->second;
          },
      .log = &log,
      .signals =
          [&] {
            auto [ctx, cancel] = platform::WithCancel(platform::Background());
            cancel();  // the signal came right after the watch began
            return SignalWatch{.ctx = ctx, .stop = [&stops] { ++stops; }};
          },
  });

  EXPECT_EQ(kExitStopped, status);
  // The count catches a stop that was missed as well as one called twice.
  EXPECT_EQ(1, stops);
  // The pass failed through the cancelled context; its heartbeat failed too but is not reported.
  const std::string text = out.Text();
  // The prefix ends at the `?`, which leaves the query's values out of the comparison.
  EXPECT_TRUE(
      text.starts_with("time=1970-01-01T00:00:00.000Z level=WARN msg=poll "
                       "err=\"fetch detections: Get \\\"http://127.0.0.1:9/api/plugin/"
                       "detections/cam1?"))
      << text;
  EXPECT_TRUE(text.ends_with("context canceled\"\n")) << text;
  // One newline means one record: a second pass or a reported heartbeat failure would add another.
  EXPECT_EQ(1, std::count(text.begin(), text.end(), '\n')) << text;
}

}  // namespace
}  // namespace service
