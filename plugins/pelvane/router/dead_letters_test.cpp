#include "pelvane/router/dead_letters.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelvane/router/cursor.hpp"
#include "pelvane/router/router_testing.hpp"

namespace router {
namespace {

using namespace router::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class DeadLettersTest : public ::testing::Test {
 protected:
  DeadLettersTest() {
    router_ =
        TestRouter({.zanth = zanth_.Url(), .destination = destination_.Url(), .camera = "cam1"});
    router_.DeadLetterPath = (temp_.Path() / "dead-letters.jsonl").string();
  }

  std::vector<std::string> Lines() {
    return sidecar::ReadLines(router_.DeadLetterPath, kDeadLetterLabel).value();
  }
  std::vector<std::string> DeliveryIDs() {
    std::vector<std::string> ids;
    for (const RawRequest& req : destination_.Requests()) {
      ids.push_back(req.Header("X-Zanth-Delivery-Id").value_or("<none>"));
    }
    return ids;
  }
  // "<id>: ok" or "<id>: <error>" for each outcome.
  static std::vector<std::string> Outcomes(const std::vector<Redelivery>& outcomes) {
    std::vector<std::string> out;
    for (const Redelivery& r : outcomes) {
      out.push_back(r.delivery_id + ": " + (r.status ? "ok" : r.status.error().Message()));
    }
    return out;
  }

  platform::testing::TempDir temp_{"pelvane-dead-letters"};
  FakeZanth zanth_;
  FakeDestination destination_;
  Router router_;
};

TEST_F(DeadLettersTest, SkipStuckSetsAsideTheDetectionThatStopsThePassWhateverItsFailure) {
  zanth_.SetRows({Row("1", 100000), Row("2", 200000), Row("3", 300000)});
  destination_.SetStatus([](const RawRequest& req) {
    return req.Header("X-Zanth-Delivery-Id") == "cam1:incident:2" ? 503 : 200;
  });
  const Cursor start = NewCursor("cam1", "", 0);
  PollMemory memory;
  auto [next, status] = SkipStuck(router_, platform::Background(), start, memory);
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_EQ("2", next.AfterID);  // past the stuck one; the rest waits for the service
  EXPECT_EQ(200000, next.FromMS);
  EXPECT_THAT(DeliveryIDs(), ElementsAre("cam1:incident:1", "cam1:incident:2"));
  ASSERT_EQ(1u, memory.set_aside.size());
  EXPECT_EQ("deliver incident: HTTP 503", memory.set_aside[0].Error);
  EXPECT_EQ(1, memory.set_aside[0].Attempts);
  ASSERT_EQ(1u, Lines().size());
  EXPECT_THAT(Lines()[0], StartsWith(R"({"camera_id":"cam1","delivery_id":"cam1:incident:2",)"));

  // Nothing stuck: the pass goes through and nothing more is set aside.
  destination_.SetStatus({});
  auto [after, fine] = SkipStuck(router_, platform::Background(), next, memory);
  ASSERT_TRUE(fine.has_value()) << fine.error().Message();
  EXPECT_EQ("3", after.AfterID);
  EXPECT_THAT(memory.set_aside, IsEmpty());
  EXPECT_EQ(1u, Lines().size());
}

TEST_F(DeadLettersTest, SkipStuckPassesNoRowThatTheCursorCannotHold) {
  zanth_.SetRows({Row("abc", 100000)});
  const Cursor start = NewCursor("cam1", "", 0);
  PollMemory memory;
  auto [next, status] = SkipStuck(router_, platform::Background(), start, memory);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ("detection \"abc\": id must be a positive integer string", status.error().Message());
  EXPECT_EQ(start, next);
  EXPECT_THAT(Lines(), IsEmpty());
}

TEST_F(DeadLettersTest, RedeliverSendsEachIncidentAgainAndKeepsWhatFails) {
  // Three set aside (one twice), one of another camera, and a line that does not decode.
  auto letter = [](const std::string& camera, const std::string& id, std::int64_t time_ms) {
    DeadLetter d{.CameraID = camera,
                 .DeliveryID = camera + ":incident:" + id,
                 .Detection = Row(id, time_ms),
                 .Clip = {.Stream = "main", .FromMS = time_ms - 1000, .ToMS = time_ms + 1000,
                          .Omitted = {}},
                 .Error = "deliver incident: HTTP 413",
                 .Attempts = 3,
                 .SetAsideMS = 1};
    d.Detection.SnapshotURL.clear();
    return platform::json::Marshal(d).value();
  };
  ASSERT_TRUE(sidecar::ReplaceLines(router_.DeadLetterPath, kDeadLetterLabel,
                                    {letter("cam1", "7", 7000), "{not json", letter("cam1", "8", 8000),
                                     letter("cam2", "9", 9000), letter("cam1", "7", 7000), ""})
                  .has_value());
  destination_.SetStatus([](const RawRequest& req) {
    return req.Header("X-Zanth-Delivery-Id") == "cam1:incident:8" ? 413 : 201;
  });

  platform::Result<std::vector<Redelivery>> outcomes = Redeliver(router_, platform::Background());
  ASSERT_TRUE(outcomes.has_value()) << outcomes.error().Message();
  const std::vector<std::string> got = Outcomes(*outcomes);
  ASSERT_EQ(4u, got.size());
  EXPECT_EQ("cam1:incident:7: ok", got[0]);
  EXPECT_THAT(got[1], StartsWith("line 2: decode dead letter: "));
  EXPECT_EQ("cam1:incident:8: deliver incident: HTTP 413", got[2]);
  EXPECT_EQ("cam2:incident:9: set aside for camera \"cam2\", not this one", got[3]);
  // Delivered once with its own id and its window's clip fetched afresh.
  EXPECT_THAT(DeliveryIDs(), ElementsAre("cam1:incident:7", "cam1:incident:8"));
  EXPECT_THAT(destination_.Requests()[0].body,
              HasSubstr(FakeZanth::ClipBytes("from=6000&to=8000")));
  EXPECT_THAT(Lines(), ElementsAre("{not json", letter("cam1", "8", 8000), letter("cam2", "9", 9000)));

  // Once the receiver takes it, the file is left empty.
  destination_.SetStatus({});
  std::vector<std::string> lines = Lines();
  lines.erase(lines.begin());
  lines.pop_back();
  ASSERT_TRUE(sidecar::ReplaceLines(router_.DeadLetterPath, kDeadLetterLabel, lines).has_value());
  outcomes = Redeliver(router_, platform::Background());
  ASSERT_TRUE(outcomes.has_value());
  EXPECT_THAT(Outcomes(*outcomes), ElementsAre("cam1:incident:8: ok"));
  EXPECT_THAT(Lines(), IsEmpty());
}

}  // namespace
}  // namespace router
