/*
 * Runs the operator's commands inside the test process, against fake servers and a temporary state
 * directory. The fixture builds the command's options from its own members: a map as the
 * environment, a captured log, temporary files as output streams and a context of its own for each
 * run. A test seeds the dead-letter file or the feed, runs a command and then compares the exit
 * status, the printed text, the requests that reached the destination and the lines left in the
 * file. The fakes and the output files last for the whole test, so a second run adds to what the
 * first one left there.
 */
#include "pelvane/cmd/pelvane/operator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "pelvane/router/dead_letters.hpp"
#include "pelvane/router/router_testing.hpp"
#include "platform/json.hpp"
#include "platform/testing.hpp"
#include "sidecar/state_file.hpp"

namespace service {
namespace {

using namespace router::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A command's standard output or error: a memory file read back whole.
class Output {
 public:
  // std::tmpfile deletes the file when it is closed, so the fclose in the destructor is all the
  // cleanup needed.
  Output() : file_(std::tmpfile()) {}
  // Not copyable, since two owners would close the same stream twice.
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { std::fclose(file_); }

  std::FILE* File() const { return file_; }
  // Reads from the beginning on each call, so the text after a second command still starts with
  // the first one's lines. Reading as far as EOF is also what allows the next command to write to
  // the stream without repositioning it.
  std::string Text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    // An int, so that a byte 0xFF is not taken for EOF.
    for (int c; (c = std::fgetc(file_)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
  }

 private:
  std::FILE* file_;
};

// The operator's commands in this process, against the router's fakes, with a signal source that
// a test can fire.
class OperatorTest : public ::testing::Test {
 protected:
  int Run(int (*command)(const CommandOptions&)) {
    return command({.env = [this](std::string_view name) {
                      const auto it = env_.find(std::string(name));
                      // A name missing from the map reads as an empty string.
                      return it == env_.end() ? std::string() : it->second;
                    },
                    .log = &log_,
                    .out = out_.File(),
                    .err = err_.File(),
                    .signals = [] {
                      // Each run gets a fresh context, and no handler for real signals is
                      // installed in the test process.
                      auto [ctx, cancel] = platform::WithCancel(platform::Background());
                      return SignalWatch{.ctx = ctx, .stop = cancel};
                    }});
  }

  std::string LetterPath() const { return (temp_.Path() / "dead-letters.jsonl").string(); }
  std::vector<std::string> Lines() const {
    return sidecar::ReadLines(LetterPath(), router::kDeadLetterLabel).value();
  }
  std::vector<std::string> DeliveryIDs() {
    std::vector<std::string> ids;
    for (const RawRequest& req : destination_.Requests()) {
      // A request without the header leaves a visible mark in the list instead of shortening it.
      ids.push_back(req.Header("X-Zanth-Delivery-Id").value_or("<none>"));
    }
    return ids;
  }

  // The line of an incident of `camera` set aside for detection `id` at `time_ms`.
  static std::string Letter(const std::string& camera, const std::string& id,
                            std::int64_t time_ms) {
    // For cam1, 7 and 7000 this gives the delivery id cam1:incident:7 and the window 6000 to 8000.
    router::DeadLetter d{.CameraID = camera,
                         .DeliveryID = camera + ":incident:" + id,
                         .Detection = Row(id, time_ms),
                         .Clip = {.Stream = "main", .FromMS = time_ms - 1000,
                                  .ToMS = time_ms + 1000, .Omitted = {}},
                         .Error = "deliver incident: HTTP 413",
                         .Attempts = 3,
                         .SetAsideMS = 1};
    d.Detection.SnapshotURL.clear();
    return platform::json::Marshal(d).value();
  }

  // The order of the members matters: env_ takes its values from temp_ and the two fakes, and log_
  // its options from capture_, so those must be constructed first.
  platform::testing::TempDir temp_{"pelvane-operator"};
  FakeZanth zanth_;
  FakeDestination destination_;
  std::map<std::string, std::string> env_ = {
      {"ZANTH_BASE_URL", zanth_.Url()},
      {"DESTINATION_URL", destination_.Url()},
      {"DESTINATION_TOKEN", "dest-secret"},
      {"CAMERA_ID", "cam1"},
      {"ZANTH_PLUGIN_STATE_DIR", temp_.Path().string()},
  };
  platform::testing::LogCapture capture_;
  platform::Logger log_{capture_.Options()};
  Output out_;
  Output err_;
};

// Line by line: 7 is delivered, the broken line is kept, 8 is refused with 413 and kept, cam2's
// letter is kept, the second 7 is dropped as already delivered, and the empty line is dropped. One
// delivered and three kept make the command fail.
TEST_F(OperatorTest, RedeliverSendsEachIncidentAgainAndKeepsWhatFails) {
  // Three set aside (one twice), one of another camera, and a line that does not decode.
  ASSERT_TRUE(sidecar::ReplaceLines(LetterPath(), router::kDeadLetterLabel,
                                    {Letter("cam1", "7", 7000), "{not json", Letter("cam1", "8", 8000),
                                     Letter("cam2", "9", 9000), Letter("cam1", "7", 7000), ""})
                  .has_value());
  destination_.SetStatus([](const RawRequest& req) {
    return req.Header("X-Zanth-Delivery-Id") == "cam1:incident:8" ? 413 : 201;
  });

  EXPECT_EQ(kExitCommandFailed, Run(RunRedeliver));
  const std::string out = out_.Text();
  EXPECT_THAT(out, StartsWith("redelivered cam1:incident:7\nkept line 2: decode dead letter: "));
  EXPECT_THAT(out, HasSubstr("\nkept cam1:incident:8: deliver incident: HTTP 413\n"
                             "kept cam2:incident:9: set aside for camera \"cam2\", not this one\n"
                             "1 redelivered, 3 kept in the dead-letter file\n"));
  // Delivered once with its own id and its window's clip fetched afresh.
  EXPECT_THAT(DeliveryIDs(), ElementsAre("cam1:incident:7", "cam1:incident:8"));
  EXPECT_THAT(destination_.Requests()[0].body,
              HasSubstr(FakeZanth::ClipBytes("from=6000&to=8000")));
  // The kept lines equal the seeded ones and stand in their old order.
  EXPECT_THAT(Lines(), ElementsAre("{not json", Letter("cam1", "8", 8000), Letter("cam2", "9", 9000)));
  EXPECT_EQ("", err_.Text());

  // Once the receiver takes it, the file is left empty.
  destination_.SetStatus({});
  ASSERT_TRUE(sidecar::ReplaceLines(LetterPath(), router::kDeadLetterLabel,
                                    {Letter("cam1", "8", 8000)})
                  .has_value());
  EXPECT_EQ(kExitCommandDone, Run(RunRedeliver));
  // A substring, because the first run's output still comes before it.
  EXPECT_THAT(out_.Text(), HasSubstr("redelivered cam1:incident:8\n1 redelivered, 0 kept"));
  EXPECT_THAT(Lines(), IsEmpty());
}

TEST_F(OperatorTest, ALetterSetAsideWithoutAWindowLeavesTheFile) {
  // --skip-stuck sets aside a detection whose window cannot be built; --redeliver then delivers
  // its metadata instead of keeping it for good.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  router::Detection overflow = Row("5", now);
  // One millisecond below the largest value, so adding the window's margin overflows.
  overflow.PlaybackMS = std::numeric_limits<std::int64_t>::max() - 1;
  zanth_.SetRows({overflow});
  EXPECT_EQ(kExitCommandDone, Run(RunSkipStuck));
  EXPECT_THAT(out_.Text(), StartsWith("set aside cam1:incident:5: build clip: timestamp overflow\n"));
  ASSERT_EQ(1u, Lines().size());

  EXPECT_EQ(kExitCommandDone, Run(RunRedeliver));
  EXPECT_THAT(out_.Text(), HasSubstr("redelivered cam1:incident:5\n1 redelivered, 0 kept"));
  EXPECT_THAT(Lines(), IsEmpty());
  // One request over both commands: the first stopped at building the clip, before it reached the
  // destination.
  ASSERT_EQ(1u, destination_.Requests().size());
  EXPECT_THAT(destination_.Requests()[0].body,
              HasSubstr(R"("omitted":"build clip: timestamp overflow")"));
}

}  // namespace
}  // namespace service
