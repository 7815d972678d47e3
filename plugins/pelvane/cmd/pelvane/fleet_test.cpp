/*
 * Checks the duration helpers and the Metrics class in-process, without starting the service. The
 * duration tests call ParseMuteDuration and HumanDuration directly. The metrics tests share a
 * fixture whose clock is a plain member, so time moves only when a test changes it. They feed
 * events in and then compare the text from Text(), or the file left by Write(), with the expected
 * lines.
 */
#include "pelvane/cmd/pelvane/fleet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "pelvane/cmd/pelvane/metrics.hpp"
#include "platform/testing.hpp"

namespace service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(MuteDurationTest, WholeUnitsFromAMinuteToAWeek) {
  // An empty `want` means the text must be refused. The bounds are tried from both sides: "60s"
  // and "59s", then "7d" and "604801s". "10080m" is the same week in minutes, 7 * 1440, so the
  // limit applies to the span and not to the count.
  struct Case {
    const char* text;
    std::optional<std::chrono::seconds> want;
  } cases[] = {
      {"90s", 90s},   {"60s", 60s},     {"30m", 30min},   {"2h", 2h},     {"1d", 24h},
      {"7d", 168h},   {"10080m", 168h}, {"59s", {}},      {"8d", {}},     {"0m", {}},
      {"1h30m", {}},  {"2", {}},        {"h", {}},        {"-2h", {}},    {"+2h", {}},
      {"2H", {}},     {" 2h", {}},      {"2.5h", {}},     {"", {}},       {"99999999999999999999d", {}},
      {"604801s", {}},
  };
  for (const Case& c : cases) {
    // Names the text in a failure message, since the loop runs the same expectation for each case.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, ParseMuteDuration(c.text));
  }
}

TEST(MuteDurationTest, SpansReadAsPeopleSayThem) {
  EXPECT_EQ("0s", HumanDuration(0s));
  EXPECT_EQ("45s", HumanDuration(45s));
  EXPECT_EQ("3m12s", HumanDuration(192s));
  EXPECT_EQ("2h", HumanDuration(2h));
  // 3959 s is 1h 5m 59s; the third unit is dropped without rounding up to 1h6m.
  EXPECT_EQ("1h5m", HumanDuration(3959s));
  // The 40 minutes fall below the second unit: 51 h is 2 days and 3 hours.
  EXPECT_EQ("2d3h", HumanDuration(51h + 40min));
  EXPECT_EQ("7d", HumanDuration(168h));
}

class MetricsTest : public ::testing::Test {
 protected:
  // The tests' clock lambdas capture `this` and read the member at each call, so adding to it
  // moves the time for Metrics objects that already exist.
  Metrics::Clock::time_point now_ = Metrics::Clock::time_point(1767323045678ms);
  platform::testing::TempDir temp_{"pelvane-metrics"};
  // Must stay declared before `log_`, which is built from its options; members are initialized in
  // declaration order.
  platform::testing::LogCapture capture_;
  platform::Logger log_{capture_.Options()};
};

router::Detection Row(std::string id) {
  router::Detection d;
  d.ID = std::move(id);
  return d;
}

TEST_F(MetricsTest, EveryLineIsACommentOrACameraSampleWithoutTimestamp) {
  Metrics metrics("", "front-door", log_, [this] { return now_; });
  const std::string text = metrics.Text();
  const std::regex comment(R"(# (HELP|TYPE) pelvane_[a-z_]+ .+)");
  // The value is the last thing allowed on a line and may hold no space, so a sample followed by a
  // timestamp does not match. It then fails the comment pattern as well and is reported.
  const std::regex sample(R"((pelvane_[a-z_]+)\{camera="front-door"(,[a-z]+="[^"]*")*\} [^ ]+)");
  std::set<std::string> families;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, sample)) {
      // Names are taken from samples only, so a family that has HELP and TYPE lines but no sample
      // counts as missing below. No event has been observed yet, which means each listed family
      // must be present from the start.
      families.insert(m[1]);
    } else {
      EXPECT_TRUE(std::regex_match(line, comment)) << line;
    }
  }
  for (const char* name :
       {"pelvane_incidents_delivered_total", "pelvane_delivery_failures_total",
        "pelvane_incidents_set_aside_total", "pelvane_detections_passed_over_total",
        "pelvane_dead_letters", "pelvane_delivered_bytes_total",
        "pelvane_delivery_duration_seconds_bucket", "pelvane_delivery_duration_seconds_sum",
        "pelvane_delivery_duration_seconds_count", "pelvane_heartbeat_failures_total",
        "pelvane_ready", "pelvane_last_delivery_timestamp_seconds",
        "pelvane_last_successful_poll_timestamp_seconds",
        "pelvane_cursor_detection_timestamp_seconds", "pelvane_muted_until_timestamp_seconds",
        "pelvane_start_time_seconds", "pelvane_build_info"}) {
    EXPECT_TRUE(families.contains(name)) << name;
  }
  // The fixture's 1767323045678 ms must appear in seconds with the milliseconds kept.
  EXPECT_THAT(text, HasSubstr("pelvane_start_time_seconds{camera=\"front-door\"} 1767323045.678\n"));

  // Another camera's file has the same HELP and TYPE lines, which node_exporter requires.
  Metrics other("", "back-door", log_, [this] { return now_; });
  // Reduces a text to its comment lines, dropping the samples, whose camera label is bound to
  // differ.
  const auto comments = [](const std::string& t) {
    std::string out;
    std::istringstream in(t);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("#")) out += line + "\n";
    }
    return out;
  };
  EXPECT_EQ(comments(text), comments(other.Text()));
}

TEST_F(MetricsTest, CountsWhatTheLoopAndTheHeartbeatTell) {
  using What = router::PollEvent::What;
  // A quote and a backslash in the camera name, to test label escaping: both must come out with a
  // backslash in front, as `cam` spells out below.
  Metrics metrics("", "cam\"1\\", log_, [this] { return now_; });
  const router::Detection d = Row("7");
  const platform::Error refused("deliver incident: HTTP 413", platform::ErrorKind::kRefused);
  const platform::Error transient("deliver incident: HTTP 503");
  const router::DeadLetter letter;
  // Together with the next event this gives 1000 + 24 = 1024 bytes and 0.3 + 3 = 3.3 seconds.
  // Buckets are cumulative: 0.3 s misses le 0.25 and enters 0.5, and from le 5 on both are
  // counted.
  metrics.Observe({.what = What::kDelivered, .detection = d, .took = 300ms, .posted = true, .bytes = 1000});
  metrics.Observe({.what = What::kDelivered, .detection = d, .took = 3s, .posted = true, .bytes = 24});
  // While `posted` is true, the error's kind chooses the label: refused here, transient for the
  // next one.
  metrics.Observe({.what = What::kFailed, .detection = d, .error = &refused, .posted = true});
  metrics.Observe({.what = What::kFailed, .detection = d, .error = &transient, .posted = true});
  // The same refused error, but with `posted` false it counts as kind "clip", so the refused count
  // stays at 1.
  metrics.Observe({.what = What::kFailed, .detection = d, .error = &refused, .posted = false});
  metrics.Observe({.what = What::kPassedOver, .detection = d, .reason = router::PassOverReason::kMute});
  metrics.Observe({.what = What::kSetAside, .detection = d, .letter = &letter});
  // Sets the gauge outright, replacing what the first set-aside left. The next set-aside adds one,
  // giving 3 dead letters, while the set-aside counter, untouched by this call, ends at 2.
  metrics.SetDeadLetters(2);
  metrics.Observe({.what = What::kSetAside, .detection = d, .letter = &letter});
  metrics.HeartbeatEnded(false);
  metrics.HeartbeatEnded(true);
  router::Cursor cursor;
  cursor.FromMS = 1767323000000;
  // A failed poll adds to the failures and leaves the last successful poll at 0, yet the cursor
  // and mute times are still taken over, turned from milliseconds into seconds: 1767330000000
  // becomes 1767330000.
  metrics.PollEnded(false, cursor, 1767330000000, false);

  const std::string text = metrics.Text();
  const std::string cam = R"(camera="cam\"1\\")";
  // Each expected line ends in a newline, so a value such as 2 cannot match the beginning of a
  // longer number.
  for (const std::string& want : {
           "pelvane_incidents_delivered_total{" + cam + "} 2\n",
           "pelvane_delivered_bytes_total{" + cam + "} 1024\n",
           "pelvane_delivery_failures_total{" + cam + ",kind=\"refused\"} 1\n",
           "pelvane_delivery_failures_total{" + cam + ",kind=\"transient\"} 1\n",
           "pelvane_delivery_failures_total{" + cam + ",kind=\"clip\"} 1\n",
           "pelvane_detections_passed_over_total{" + cam + ",reason=\"mute\"} 1\n",
           "pelvane_detections_passed_over_total{" + cam + ",reason=\"cooldown\"} 0\n",
           "pelvane_incidents_set_aside_total{" + cam + "} 2\n",
           "pelvane_dead_letters{" + cam + "} 3\n",
           "pelvane_delivery_duration_seconds_bucket{" + cam + ",le=\"0.25\"} 0\n",
           "pelvane_delivery_duration_seconds_bucket{" + cam + ",le=\"0.5\"} 1\n",
           "pelvane_delivery_duration_seconds_bucket{" + cam + ",le=\"5\"} 2\n",
           "pelvane_delivery_duration_seconds_bucket{" + cam + ",le=\"+Inf\"} 2\n",
           "pelvane_delivery_duration_seconds_sum{" + cam + "} 3.3\n",
           "pelvane_delivery_duration_seconds_count{" + cam + "} 2\n",
           "pelvane_heartbeat_failures_total{" + cam + "} 1\n",
           "pelvane_poll_failures_total{" + cam + "} 1\n",
           "pelvane_ready{" + cam + "} 0\n",
           "pelvane_last_delivery_timestamp_seconds{" + cam + "} 1767323045.678\n",
           "pelvane_last_successful_poll_timestamp_seconds{" + cam + "} 0\n",
           "pelvane_cursor_detection_timestamp_seconds{" + cam + "} 1767323000\n",
           "pelvane_muted_until_timestamp_seconds{" + cam + "} 1767330000\n",
       }) {
    EXPECT_THAT(text, HasSubstr(want));
  }
}

TEST_F(MetricsTest, AWriteThatWouldChangeNothingLeavesTheFileAlone) {
  const fs::path path = temp_.Path() / "pelvane.prom";
  Metrics metrics(path.string(), "cam1", log_, [this] { return now_; });
  metrics.Write();
  ASSERT_TRUE(fs::exists(path));
  fs::remove(path);  // so that a write shows

  metrics.HeartbeatEnded(true);  // a heartbeat that went through counts nothing
  metrics.Write();
  EXPECT_FALSE(fs::exists(path));

  // A failed heartbeat changes a counter, so this write must bring the removed file back.
  metrics.HeartbeatEnded(false);
  metrics.Write();
  ASSERT_TRUE(fs::exists(path));
  EXPECT_THAT(platform::testing::ReadFile(path.string()),
              HasSubstr("pelvane_heartbeat_failures_total{camera=\"cam1\"} 1\n"));
}

TEST_F(MetricsTest, TheFileIsReadableByTheScraperAndAFailureIsToldOnceAMinute) {
  // Under this umask a newly created file would normally end up as 0600, so finding 0644 shows
  // that the mode is set explicitly. The umask belongs to the whole process and is put back before
  // the first assertion that could leave the test early.
  const mode_t umask_before = ::umask(077);
  const std::string path = (temp_.Path() / "pelvane.prom").string();
  Metrics metrics(path, "cam1", log_, [this] { return now_; });
  metrics.Write();
  ::umask(umask_before);
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
  EXPECT_EQ(metrics.Text(), platform::testing::ReadFile(path));

  // A directory gone: one record, then silence for a minute, then one more.
  Metrics lost((temp_.Path() / "file" / "x.prom").string(), "cam1", log_, [this] { return now_; });
  // A plain file where the path needs a directory makes each write fail.
  std::ofstream(temp_.Path() / "file") << "not a directory";
  lost.Write();
  // Still inside the minute after the first record, so the failure at 59 s must stay silent; the
  // one at 61 s is logged again, which makes two records from three failed writes.
  now_ += 59s;
  lost.Write();
  now_ += 2s;
  lost.Write();
  const std::string log = capture_.Text();
  std::size_t records = 0;
  // Moving one character on after each match keeps find from returning the same record again.
  for (std::size_t at = 0; (at = log.find("msg=metrics", at)) != std::string::npos; ++at) ++records;
  EXPECT_EQ(2u, records) << log;
}

}  // namespace
}  // namespace service
