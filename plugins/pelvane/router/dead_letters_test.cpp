/*
 * Runs the poll cycle and the redelivery against a fake service and a fake destination, and checks
 * what ends up in the dead-letter file, at the destination and in the cursor. The first tests each
 * run a skip-stuck pass through the fixture's SkipStuck and compare the returned cursor with the
 * letters reported and the lines on disk. The last one skips the file and hands letters straight
 * to redeliver.
 */
#include "pelvane/router/dead_letters.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "pelvane/router/cursor.hpp"
#include "pelvane/router/poll.hpp"
#include "pelvane/router/policy.hpp"
#include "pelvane/router/router_testing.hpp"

namespace router {
namespace {

using namespace router::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class DeadLettersTest : public ::testing::Test {
 protected:
  DeadLettersTest() {
    // Assigned in the body, when both fakes have been constructed and can give their URLs.
    router_ =
        TestRouter({.zanth = zanth_.Url(), .destination = destination_.Url(), .camera = "cam1"});
    router_.DeadLetterPath = (temp_.Path() / "dead-letters.jsonl").string();
  }

  std::vector<std::string> Lines() {
    // Reads the file directly instead of through readDeadLetters, so the checks do not lean on the
    // code under test.
    return sidecar::ReadLines(router_.DeadLetterPath, kDeadLetterLabel).value();
  }
  std::vector<std::string> DeliveryIDs() {
    std::vector<std::string> ids;
    for (const RawRequest& req : destination_.Requests()) {
      // A request without the header still takes a place in the list, so ElementsAre shows it
      // instead of passing over it.
      ids.push_back(req.Header("X-Zanth-Delivery-Id").value_or("<none>"));
    }
    return ids;
  }
  // One skip-stuck pass from `start`: the cycle's result, and the incidents it set aside.
  std::pair<PollResult, std::vector<DeadLetter>> SkipStuck(const Cursor& start,
                                                            const platform::Context& ctx =
                                                                platform::Background()) {
    // Each call makes a new policy, so nothing that one pass counted or skipped carries over to
    // the next.
    IncidentPolicy policy(router_, IncidentPolicy::Mode::kSkipStuck);
    std::vector<DeadLetter> set_aside;
    PollResult result = PollOnce(router_, ctx, start,
                                 {.event =
                                      [&](const PollEvent& e) {
                                        // Collects the letters as the cycle reports them; tests
                                        // hold these against Lines() to see that the report and
                                        // the file agree.
                                        if (e.what == PollEvent::What::kSetAside) {
                                          set_aside.push_back(*e.letter);
                                        }
                                      }},
                                 &policy);
    return {std::move(result), std::move(set_aside)};
  }

  platform::testing::TempDir temp_{"pelvane-dead-letters"};
  FakeZanth zanth_;
  FakeDestination destination_;
  Router router_;
};

TEST_F(DeadLettersTest, SkipStuckSetsAsideTheDetectionThatStopsThePassWhateverItsFailure) {
  zanth_.SetRows({Row("1", 100000), Row("2", 200000), Row("3", 300000)});
  // A 503 is not a refusal by the rule in delivery.cpp, which keeps that for certain 4xx answers.
  // Skipping it shows that this mode does not depend on the kind of failure.
  destination_.SetStatus([](const RawRequest& req) {
    return req.Header("X-Zanth-Delivery-Id") == "cam1:incident:2" ? 503 : 200;
  });
  const Cursor start = NewCursor("cam1", "", 0);
  auto [result, set_aside] = SkipStuck(start);
  ASSERT_TRUE(result.status.has_value()) << result.status.error().Message();
  EXPECT_EQ("2", result.cursor.AfterID);  // past the stuck one; the rest waits for the service
  EXPECT_EQ(200000, result.cursor.FromMS);
  // Detection 3 is missing although the destination would have accepted it: the pass ends once it
  // has set one incident aside.
  EXPECT_THAT(DeliveryIDs(), ElementsAre("cam1:incident:1", "cam1:incident:2"));
  ASSERT_EQ(1u, set_aside.size());
  EXPECT_EQ("deliver incident: HTTP 503", set_aside[0].Error);
  // One attempt was enough; the mode does not wait for the refusals counted by GiveUpAfter.
  EXPECT_EQ(1, set_aside[0].Attempts);
  ASSERT_EQ(1u, Lines().size());
  // Compares only the start of the line, which identifies the incident; the fields checked above
  // come from the reported letter.
  EXPECT_THAT(Lines()[0], StartsWith(R"({"camera_id":"cam1","delivery_id":"cam1:incident:2",)"));

  // Nothing stuck: the pass goes through and nothing more is set aside.
  destination_.SetStatus({});
  // Starts from the returned cursor, as the next poll would, so detection 2 is not offered again.
  auto [after, none] = SkipStuck(result.cursor);
  ASSERT_TRUE(after.status.has_value()) << after.status.error().Message();
  EXPECT_EQ("3", after.cursor.AfterID);
  EXPECT_THAT(none, IsEmpty());
  // Still the line of the first pass: a clean pass neither adds to the file nor clears it.
  EXPECT_EQ(1u, Lines().size());
}

TEST_F(DeadLettersTest, SkipStuckPassesNoRowThatTheCursorCannotHold) {
  // Moving past a row means storing its id as AfterID, and LoadCursor would refuse "abc" at the
  // next start. The pass therefore has to fail with the cursor unmoved, even in the mode that
  // skips failures.
  zanth_.SetRows({Row("abc", 100000)});
  const Cursor start = NewCursor("cam1", "", 0);
  auto [result, set_aside] = SkipStuck(start);
  ASSERT_FALSE(result.status.has_value());
  EXPECT_EQ("detection \"abc\": id must be a positive integer string",
            result.status.error().Message());
  EXPECT_EQ(start, result.cursor);
  EXPECT_THAT(set_aside, IsEmpty());
  EXPECT_THAT(Lines(), IsEmpty());
}

TEST_F(DeadLettersTest, AStopDuringAnAttemptSetsNothingAside) {
  // The operator's Ctrl-C reaches the pass while detection 2 is being delivered: its failure says
  // nothing about the detection, which stays ahead of the cursor.
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  zanth_.SetRows({Row("1", 100000), Row("2", 200000)});
  // Cancels before answering, so the context has already ended by the time the 503 reaches the
  // pass. The same status without the cancel would set the incident aside, as in the first test.
  destination_.SetStatus([&cancel](const RawRequest& req) {
    if (req.Header("X-Zanth-Delivery-Id") != "cam1:incident:2") return 200;
    cancel();
    return 503;
  });
  auto [result, set_aside] = SkipStuck(NewCursor("cam1", "", 0), ctx);
  ASSERT_FALSE(result.status.has_value());
  // The delivery of detection 1 still counts although the pass reports an error, so a later pass
  // does not send it again.
  EXPECT_EQ("1", result.cursor.AfterID);
  EXPECT_THAT(set_aside, IsEmpty());
  EXPECT_THAT(Lines(), IsEmpty());
}

TEST_F(DeadLettersTest, ALetterWithoutAWindowIsRedeliveredWithOneOrWithoutItsClip) {
  // Set aside before its window could be built: redelivered with the window its detection gives
  // now, or, when it still gives none, as its metadata with the reason.
  Detection ok = Row("7", 7000);
  Detection overflow = Row("8", 8000);
  // Leaves room for adding 1 at most before int64 overflows, so a window that ends seconds later
  // cannot be computed.
  overflow.PlaybackMS = std::numeric_limits<std::int64_t>::max() - 1;
  IncidentPolicy policy(router_, IncidentPolicy::Mode::kRedeliver);
  // The order matters below: request 0 belongs to `ok` and request 1 to `overflow`.
  for (Detection* d : {&ok, &overflow}) {
    d->SnapshotURL.clear();
    // The empty Clip is what makes this a letter without a window; the error text is the one the
    // second request must carry as its reason.
    const DeadLetter letter{.CameraID = "cam1",
                            .DeliveryID = "cam1:incident:" + d->ID,
                            .Detection = *d,
                            .Clip = {},
                            .Error = "build clip: timestamp overflow",
                            .Attempts = 1,
                            .SetAsideMS = 1};
    platform::Status st = redeliver(router_, platform::Background(), policy, letter);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  ASSERT_EQ(2u, destination_.Requests().size());
  // The window ends 20000 ms after the detection's 7000, and its start stays at 0 instead of going
  // negative.
  EXPECT_THAT(destination_.Requests()[0].body,
              HasSubstr(R"("clip":{"stream":"main","from_ms":0,"to_ms":27000}})"));
  // The metadata could name the window while the clip was cut for another, so the clip's own bytes
  // are checked against the same range.
  EXPECT_THAT(destination_.Requests()[0].body, HasSubstr(FakeZanth::ClipBytes("from=0&to=27000")));
  EXPECT_THAT(destination_.Requests()[1].body,
              HasSubstr(R"("clip":{"stream":"main","from_ms":0,"to_ms":0,)"
                        R"("omitted":"build clip: timestamp overflow"}})"));
  // With an omission reason set, deliverIncident fetches no clip and sends the metadata part
  // alone, so no part named clip may appear.
  EXPECT_THAT(destination_.Requests()[1].body, Not(HasSubstr("name=clip")));
}

}  // namespace
}  // namespace router
