// Process-level tests: start the built pelvane executable with an explicit environment against
// in-process fakes of the Zanth server and the webhook destination on 127.0.0.1, read its standard
// error and exit status, and send it signals.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pelvane/cmd/pelvane/service_process_testing.hpp"

namespace service {
namespace {

using namespace service::testing;
using namespace std::chrono_literals;

struct SignalCase {
  const char* name;
  int sig;
};
constexpr SignalCase kSignals[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};

TEST_F(PelvaneProcessTest, BadConfigurationWritesOneConfigRecordAndExitsWith2) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* err;
  } cases[] = {
      {"missing camera", {{"CAMERA_ID", " "}}, R"("CAMERA_ID is required")"},
      {"poll interval out of range",
       {{"POLL_SECONDS", "0"}},
       R"("POLL_SECONDS must be an integer between 1 and 60")"},
      // Stored with U+FFFD in the cursor's binding, such a source would never match it again.
      {"source not UTF-8", {{"SOURCE", "gate\xFF"}}, R"("SOURCE must be valid UTF-8")"},
      {"label not UTF-8", {{"LABELS", "person,\xC3"}}, R"("LABELS must be valid UTF-8")"},
      {"delivery body unknown", {{"DELIVERY_BODY", "whole"}},
       R"("DELIVERY_BODY must be chunked or length")"},
      {"second signing secret cut short",
       {{"SIGNING_SECRETS", "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw whsec_MfKQ9r8GKYqrTwjUPD8I"}},
       R"x("SIGNING_SECRETS must decode to 24 to 64 bytes per secret (secret 2 does not)")x"},
  };
  // The preflight and the test delivery read the configuration exactly as the service does.
  const std::vector<std::string> kArgs[] = {{}, {"--check"}, {"--send-test"}};
  for (const Case& c : cases) {
    for (const std::vector<std::string>& args : kArgs) {
      SCOPED_TRACE(std::string(c.name) + (args.empty() ? "" : " with --check"));
      Pelvane pelvane(Env(c.env), {}, args);
      EXPECT_EQ(2, pelvane.Wait());
      const std::vector<Record> records = pelvane.Records();
      ASSERT_EQ(1u, records.size()) << pelvane.Stderr();
      EXPECT_EQ("ERROR", records[0].level);
      EXPECT_EQ("config", records[0].msg);
      EXPECT_EQ(c.err, records[0].err);
      EXPECT_EQ("", pelvane.Stdout());
      EXPECT_THAT(pelvane.Stderr(), ::testing::Not(::testing::HasSubstr("MfKQ9r8G")));
    }
  }
  EXPECT_EQ(0, zanth_.Requests());
  EXPECT_TRUE(destination_.Deliveries().empty());
}

TEST_F(PelvaneProcessTest, UnusableCursorFileWritesOneLoadCursorRecordAndContactsNothing) {
  const fs::path cursor = state_ / "cursor.json";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string err;  // the record's err, as written
    bool err_is_prefix = false;
  } cases[] = {
      {"empty", [&] { std::ofstream{cursor}; }, R"("decode cursor: )", true},
      // Opened the blocking way, a FIFO waits for a writer for good, deaf to SIGTERM.
      {"a FIFO", [&] { ASSERT_EQ(0, mkfifo(cursor.c_str(), 0600)); },
       R"("read cursor: not a regular file")"},
      // Read whole, an endless file grows the buffer until memory runs out.
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", cursor); },
       R"("read cursor: not a regular file")"},
      {"a valid cursor padded beyond 64 KiB",
       [&] {
         std::ofstream(cursor) << R"({"binding":{"version":1,"resource":"detections",)"
                               << R"("camera_id":"cam1","mode":"ingest"},"from_ms":0})"
                               << std::string(65536, ' ');
       },
       R"("read cursor: file exceeds 65536 bytes")"},
  };
  zanth_.Add("1", 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state_);
    fs::create_directories(state_);
    c.make();
    const fs::file_status before = fs::symlink_status(cursor);

    Pelvane pelvane(Env());
    EXPECT_EQ(2, pelvane.Wait());
    const std::vector<Record> records = pelvane.Records();
    ASSERT_EQ(1u, records.size()) << pelvane.Stderr();
    EXPECT_EQ("ERROR", records[0].level);
    EXPECT_EQ(R"("load cursor")", records[0].msg);
    if (c.err_is_prefix) {
      EXPECT_TRUE(records[0].err.starts_with(c.err)) << records[0].err;
    } else {
      EXPECT_EQ(c.err, records[0].err);
    }
    EXPECT_EQ(before.type(), fs::symlink_status(cursor).type());
  }
  EXPECT_EQ(0, zanth_.Requests());
  EXPECT_TRUE(destination_.Deliveries().empty());
}

TEST_F(PelvaneProcessTest, ASignalDuringStartUpEndsTheProcess) {
  // A FIFO as the cursor file: a start-up that opened it the blocking way would wait there for
  // good, with the signal watch already running, so that only SIGKILL could end it.
  fs::create_directories(state_);
  ASSERT_EQ(0, mkfifo((state_ / "cursor.json").c_str(), 0600));
  for (const SignalCase& s : kSignals) {
    SCOPED_TRACE(s.name);
    Pelvane pelvane(Env());
    ASSERT_TRUE(Eventually([&] { return pelvane.Exited() || pelvane.Watching(); }));
    if (!pelvane.Exited()) pelvane.Signal(s.sig);
    const std::optional<int> status = pelvane.Wait();
    ASSERT_TRUE(status.has_value()) << "still running after the signal";
    // The load refuses the FIFO, unless the signal came once the watch had ended on the way out.
    EXPECT_TRUE(*status == 2 || *status == 128 + s.sig) << *status;
  }
  EXPECT_EQ(0, zanth_.Requests());
}

TEST_F(PelvaneProcessTest, ARowTheCursorStoreWouldRefuseIsNeverSavedAndARestartGoesOn) {
  StartFeedAtZero();
  zanth_.Add("1", 1000);
  zanth_.Add("abc", 2000);
  {
    Pelvane pelvane(Env({{"POLL_SECONDS", "60"}}));
    ASSERT_TRUE(Eventually([&] { return !pelvane.Records().empty(); })) << pelvane.Stderr();
    pelvane.Signal(SIGTERM);
    EXPECT_EQ(0, pelvane.Wait());
    const std::vector<Record> records = pelvane.Records();
    ASSERT_EQ(1u, records.size()) << pelvane.Stderr();
    EXPECT_EQ("WARN", records[0].level);
    EXPECT_EQ("poll", records[0].msg);
    EXPECT_EQ(R"("detection \"abc\": id must be a positive integer string")", records[0].err);
  }
  // Delivered and saved up to the row before; the refused row was never fetched as a clip.
  EXPECT_EQ("1000/1", SavedCursor());
  EXPECT_EQ(std::vector<std::string>{Delivery("1")}, destination_.Deliveries());
  EXPECT_EQ(1, zanth_.ClipRequests());

  // A restart loads that cursor and reads on after it.
  const std::size_t feed_before = zanth_.FeedRequests().size();
  Pelvane restarted(Env({{"POLL_SECONDS", "60"}}));
  ASSERT_TRUE(Eventually([&] { return zanth_.FeedRequests().size() > feed_before; }));
  restarted.Signal(SIGTERM);
  EXPECT_EQ(0, restarted.Wait()) << restarted.Stderr();
  EXPECT_EQ("1000", zanth_.FeedRequests().at(feed_before).from);
  EXPECT_EQ("1", zanth_.FeedRequests().at(feed_before).after_id);
}

TEST_F(PelvaneProcessTest, SignalDuringTheWaitEndsWith0AndARestartContinuesAfterTheLastDelivery) {
  int detections = 0;
  const auto add = [&] {
    ++detections;
    zanth_.Add(std::to_string(detections), 1000 * detections);
  };
  add();
  add();
  for (const SignalCase& s : kSignals) {
    SCOPED_TRACE(s.name);
    StartFeedAtZero();
    const std::size_t delivered_before = destination_.Deliveries().size();

    // The first run delivers every detection, saves, and waits a minute for the next poll.
    const std::string first_last = std::to_string(detections);
    {
      Pelvane pelvane(Env({{"POLL_SECONDS", "60"}}));
      ASSERT_TRUE(Eventually([&] { return SavedCursor() == first_last + "000/" + first_last; }))
          << SavedCursor();
      pelvane.Signal(s.sig);
      EXPECT_EQ(0, pelvane.Wait());
      EXPECT_EQ("", pelvane.Stderr());
    }

    // A restart reads the feed after the saved detection and delivers only the new one.
    add();
    const std::size_t feed_before = zanth_.FeedRequests().size();
    const std::string last = std::to_string(detections);
    {
      Pelvane pelvane(Env({{"POLL_SECONDS", "60"}}));
      ASSERT_TRUE(Eventually([&] { return SavedCursor() == last + "000/" + last; }))
          << SavedCursor();
      pelvane.Signal(s.sig);
      EXPECT_EQ(0, pelvane.Wait());
      EXPECT_EQ("", pelvane.Stderr());
    }
    const FakeZanth::FeedRequest resumed = zanth_.FeedRequests().at(feed_before);
    EXPECT_EQ(first_last + "000", resumed.from);
    EXPECT_EQ(first_last, resumed.after_id);

    std::vector<std::string> want;
    for (int id = 1; id <= detections; ++id) want.push_back(Delivery(std::to_string(id)));
    std::vector<std::string> delivered = destination_.Deliveries();
    delivered.erase(delivered.begin(), delivered.begin() + static_cast<long>(delivered_before));
    EXPECT_EQ(want, delivered);
  }
}

TEST_F(PelvaneProcessTest, SignalDuringADeliveryEndsWith0AndSavesWhatWasDelivered) {
  zanth_.Add("1", 1000);
  zanth_.Add("2", 2000);
  zanth_.Add("3", 3000);
  for (const SignalCase& s : kSignals) {
    SCOPED_TRACE(s.name);
    StartFeedAtZero();
    destination_.Hold(Delivery("2"));
    const std::size_t delivered_before = destination_.Deliveries().size();
    Pelvane pelvane(Env());
    ASSERT_TRUE(Eventually([&] {
      return destination_.Deliveries().size() == delivered_before + 2;
    })) << pelvane.Stderr();  // 1 answered, 2 held
    pelvane.Signal(s.sig);
    EXPECT_EQ(0, pelvane.Wait());
    destination_.Release();

    EXPECT_EQ("1000/1", SavedCursor());
    const std::vector<Record> records = pelvane.Records();
    ASSERT_EQ(1u, records.size()) << pelvane.Stderr();
    EXPECT_EQ("WARN", records[0].level);
    EXPECT_EQ("poll", records[0].msg);
    EXPECT_NE(std::string::npos, records[0].err.find("context canceled")) << records[0].err;
    EXPECT_EQ(delivered_before + 2, destination_.Deliveries().size());
  }
}

TEST_F(PelvaneProcessTest, FailedPollsBackOffAndASuccessReturnsToThePollInterval) {
  // Waits of 2, 4 and 8 s after three failures, then 1 s after the success.
  zanth_.FailFeed(503, 3);
  Pelvane pelvane(Env({{"POLL_SECONDS", "1"}}));
  ASSERT_TRUE(Eventually([&] { return zanth_.FeedRequests().size() >= 5; }));
  // The health follows the passes: failed while the feed fails, active after the success.
  ASSERT_TRUE(Eventually([&] {
    const std::vector<std::string> heartbeats = zanth_.Heartbeats();
    return !heartbeats.empty() && heartbeats.back() == kActiveBody;
  }));
  pelvane.Signal(SIGTERM);
  EXPECT_EQ(0, pelvane.Wait());

  const std::vector<FakeZanth::FeedRequest> feed = zanth_.FeedRequests();
  std::vector<double> gaps;
  for (std::size_t i = 1; i < 5; ++i) {
    gaps.push_back(std::chrono::duration<double>(feed[i].at - feed[i - 1].at).count());
  }
  SCOPED_TRACE(::testing::Message()
               << "gaps " << gaps[0] << " " << gaps[1] << " " << gaps[2] << " " << gaps[3]);
  // A wait is never shorter than its timer; on a busy machine it may be longer.
  EXPECT_GE(gaps[0], 1.9);
  EXPECT_GE(gaps[1], 3.9);
  EXPECT_GE(gaps[2], 7.9);
  EXPECT_GE(gaps[3], 0.9);
  EXPECT_LT(gaps[0], 4.0);
  EXPECT_GT(gaps[1] / gaps[0], 1.4);
  EXPECT_GT(gaps[2] / gaps[1], 1.4);
  EXPECT_LT(gaps[3], gaps[0]);

  const std::vector<std::string> heartbeats = zanth_.Heartbeats();
  EXPECT_NE(heartbeats.end(), std::find(heartbeats.begin(), heartbeats.end(), kFailedBody));

  const std::vector<Record> records = WithoutInterruptedPass(pelvane.Records());
  ASSERT_EQ(3u, records.size()) << pelvane.Stderr();
  for (const Record& r : records) {
    EXPECT_EQ("WARN", r.level);
    EXPECT_EQ("poll", r.msg);
    EXPECT_EQ(R"("fetch detections: HTTP 503")", r.err);
  }
}

TEST_F(PelvaneProcessTest, FailedSaveIsReportedTwiceAndTheIncidentIsDeliveredAgain) {
  fs::create_directories(state_);
  Pelvane pelvane(Env({{"POLL_SECONDS", "1"}}));
  // The cursor is loaded before the first poll; the state directory then becomes a file, which
  // no permission check can let pass, not even for root.
  ASSERT_TRUE(Eventually([&] { return !zanth_.FeedRequests().empty(); }));
  fs::remove(state_);
  { std::ofstream(state_) << "not a directory"; }
  zanth_.Add("1", NowMS());

  // Two passes deliver and fail to save (a delivery is noted before it is answered, so count the
  // records that follow the save).
  ASSERT_TRUE(Eventually([&] { return pelvane.Records().size() >= 4; })) << pelvane.Stderr();
  // Repaired: the next pass delivers once more and saves.
  fs::remove(state_);
  fs::create_directories(state_);
  ASSERT_TRUE(Eventually([&] { return SavedCursor().ends_with("/1"); })) << SavedCursor();
  pelvane.Signal(SIGTERM);
  EXPECT_EQ(0, pelvane.Wait());

  const std::vector<std::string> delivered = destination_.Deliveries();
  EXPECT_GE(delivered.size(), 3u);
  for (const std::string& id : delivered) EXPECT_EQ(Delivery("1"), id);

  // Each failed pass: "save cursor", then "poll" with the same text.
  const std::vector<Record> records = WithoutInterruptedPass(pelvane.Records());
  ASSERT_GE(records.size(), 4u) << pelvane.Stderr();
  ASSERT_EQ(0u, records.size() % 2) << pelvane.Stderr();
  for (std::size_t i = 0; i < records.size(); i += 2) {
    EXPECT_EQ("WARN", records[i].level);
    EXPECT_EQ(R"("save cursor")", records[i].msg);
    EXPECT_EQ("poll", records[i + 1].msg);
    EXPECT_EQ(records[i].err, records[i + 1].err);
  }
  EXPECT_EQ(delivered.size() - 1, records.size() / 2);
}

TEST_F(PelvaneProcessTest, TellsTheSupervisorReadinessHealthAndStoppingAndFeedsItsWatchdog) {
  constexpr const char* kReady = "READY=1\nSTATUS=waiting for first incident poll";
  constexpr const char* kFailed = "STATUS=incident delivery failed; check support logs";
  constexpr const char* kActive = "STATUS=incident delivery active";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool watchdog;
  } cases[] = {
      {"without a watchdog", {}, false},
      {"with a watchdog of 200 ms", {{"WATCHDOG_USEC", "200000"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotifySocket supervisor(dir_ / "notify");
    std::map<std::string, std::string> env = c.env;
    env["NOTIFY_SOCKET"] = supervisor.Path();
    env["POLL_SECONDS"] = "1";
    // The first pass fails, the second one (after 2 s) succeeds.
    zanth_.FailFeed(503, 1);
    Pelvane pelvane(Env(env));
    const auto seen = [&](const char* message) {
      const std::vector<std::string> m = supervisor.Messages();
      return std::count(m.begin(), m.end(), message);
    };
    ASSERT_TRUE(Eventually([&] {
      return seen(kActive) > 0 && (!c.watchdog || seen("WATCHDOG=1") >= 3);
    })) << pelvane.Stderr();
    pelvane.Signal(SIGTERM);
    EXPECT_EQ(0, pelvane.Wait());
    ASSERT_TRUE(Eventually([&] { return seen("STOPPING=1") == 1; }));

    // Ready first, then one status per pass in the order of the passes, stopping last.
    std::vector<std::string> messages = supervisor.Messages();
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(kReady, messages.front());
    EXPECT_EQ("STOPPING=1", messages.back());
    std::vector<std::string> statuses;
    for (const std::string& m : messages) {
      if (m.starts_with("STATUS=")) statuses.push_back(m);
    }
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(kFailed, statuses[0]);
    EXPECT_EQ(kActive, statuses[1]);
    if (!c.watchdog) {
      EXPECT_EQ(0, seen("WATCHDOG=1"));
    }
    const auto known = [](const std::string& m) {
      return m == "WATCHDOG=1" || m == "STOPPING=1" || m.starts_with("STATUS=") ||
             m.starts_with("READY=1");
    };
    EXPECT_TRUE(std::all_of(messages.begin(), messages.end(), known));

    // The log is the same as without a supervisor: the one failed pass.
    const std::vector<Record> records = WithoutInterruptedPass(pelvane.Records());
    ASSERT_EQ(1u, records.size()) << pelvane.Stderr();
    EXPECT_EQ("poll", records[0].msg);
    EXPECT_EQ(R"("fetch detections: HTTP 503")", records[0].err);
  }
}

}  // namespace
}  // namespace service
