/*
 * Exercises one polling cycle of a router, first through its helper functions and then as a whole.
 * The helper tests feed tables of settings and detections to the page bounds, the detection filter
 * and the clip window. The cycle tests run PollOnce against a fake Zanth server, which serves
 * detections and clips, and a fake destination, which takes deliveries; they check the returned
 * cursor, the error and the logs of both fakes. Those logs grow over a whole test, so several
 * tests count from an earlier length or look at the last entry. The later tests add an
 * IncidentPolicy that must outlive a single cycle, because refusals in a row are counted across
 * cycles.
 */
#include "pelvane/router/poll.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "pelvane/router/cursor.hpp"
#include "pelvane/router/policy.hpp"
#include "pelvane/router/router_testing.hpp"
#include "platform/digest.hpp"
#include "platform/text.hpp"
#include "sidecar/state_file.hpp"

namespace router {
namespace {

using namespace router::testing;
using namespace std::chrono_literals;
using detail::clipFor;
using detail::DetectionFilter;
using detail::pageBounds;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The clip window tests use the largest time to place a window's end exactly at the limit and one
// millisecond past it.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A page size counts from 1 to 200 and a page limit from 1 to 100. A value outside is replaced by
// the default, not clamped to the nearest bound: 201 gives 100, not 200, and 101 pages give 10.
TEST(PageBoundsTest, OutOfRangeValuesFallBackToTheDefaults) {
  struct Case {
    std::int64_t page_size, max_pages, want_size, want_pages;
  } cases[] = {
      {0, 0, 100, 10},      {-5, -1, 100, 10},   {1, 1, 1, 1},
      {200, 100, 200, 100}, {201, 101, 100, 10}, {250, 150, 100, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.page_size) + "/" + std::to_string(c.max_pages));
    Router r = TestRouter({.camera = "cam1"});
    r.PageSize = c.page_size;
    r.MaxPagesPerPoll = c.max_pages;
    EXPECT_EQ(std::make_pair(c.want_size, c.want_pages), pageBounds(r));
  }
}

// Labels are compared whole, after trimming the ends and lowering both sides, and confidence is
// checked as well. Lowering may change the byte length: the three-byte Kelvin sign becomes the
// one-byte "k". Its literal is split before "ELVIN" because a hex escape takes as many hex digits
// as follow it, so the E would otherwise be read as part of \xAA.
TEST(MatchesTest, ConfidenceAndLabels) {
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    const char* label;
    double confidence;
    bool want;
  } cases[] = {
      {"confidence at the minimum", {}, "cat", 0.5, true},
      {"confidence below the minimum", {}, "cat", 0.49, false},
      {"no labels allow the empty label", {}, "", 0.9, true},
      {"detection label trimmed and lowered", {"person"}, " Person\t", 0.9, true},
      {"allowed label trimmed and lowered", {" PERSON "}, "person", 0.9, true},
      {"non-ASCII letters lowered", {"\xC3\x89LAN"}, "\xC3\xA9lan", 0.9, true},
      {"ASCII, then a non-ASCII letter", {"caf\xC3\xA9"}, "CAF\xC3\x89", 0.9, true},
      {"a lower case shorter than its capital",
       {"kelvin"},
       "\xE2\x84\xAA"
       "ELVIN",
       0.9,
       true},
      {"a label that only begins like an allowed one", {"person"}, "persons", 0.9, false},
      {"a label that is only the beginning of an allowed one", {"persons"}, "person", 0.9, false},
      {"any of several", {"car", "person"}, "person", 0.9, true},
      {"not allowed", {"car", "person"}, "cat", 0.9, false},
      {"inner white space counts", {"per son"}, "person", 0.9, false},
      {"low confidence is not rescued by the label", {"person"}, "person", 0.1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Router r = TestRouter({.camera = "cam1"});
    r.Labels = c.labels;
    // The minimum confidence is not set in this test, so the first two cases depend on TestRouter
    // giving 0.5, a bound that itself passes.
    EXPECT_EQ(c.want, DetectionFilter(r)(Row("1", 1, c.label, c.confidence)));
  }
}

// The window runs from the anchor less the pre-roll, but not below 0, to the anchor plus the
// post-roll. The anchor is the playback time when that is positive, otherwise the detection time.
// Rolls are cut to whole milliseconds first: 1999999 ns counts as 1 ms, so an anchor of 100 gives
// 99 to 101, and a lone roll of 500 us counts as 0 and leaves an empty window. With a post-roll of
// 60 s, kMax - 60000 ends exactly at kMax, and one millisecond later overflows.
TEST(ClipForTest, WindowsAndErrors) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds pre, post;
    std::int64_t time_ms, playback_ms;
    std::int64_t want_from, want_to;
    // Null means that the window must be built; otherwise the whole message must match, and
    // want_from and want_to are not looked at.
    const char* want_error;
  } cases[] = {
      {"anchor at 100 s", 10s, 20s, 100000, 0, 90000, 120000, nullptr},
      {"anchor at 4 s starts at 0", 10s, 20s, 4000, 0, 0, 24000, nullptr},
      {"anchor at 0", 10s, 20s, 0, 0, 0, 20000, nullptr},
      {"positive playback time wins", 10s, 20s, 500000, 100000, 90000, 120000, nullptr},
      {"negative playback time: detection time", 10s, 20s, 100000, -5, 90000, 120000, nullptr},
      {"rolls truncated to whole ms", 1999999ns, 1999999ns, 100, 0, 99, 101, nullptr},
      {"negative anchor", 10s, 20s, -1, 0, 0, 0,
       "build clip: detection timestamp must be non-negative"},
      {"end at the largest time", 0s, 60s, kMax - 60000, 0, kMax - 60000, kMax, nullptr},
      {"end past the largest time", 0s, 60s, kMax - 59999, 0, 0, 0,
       "build clip: timestamp overflow"},
      {"empty window at 0", 10s, 0s, 0, 0, 0, 0, "build clip: recording window must be positive"},
      {"sub-millisecond roll", 500us, 0s, 1000, 0, 0, 0,
       "build clip: recording window must be positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Router r = TestRouter({.camera = "cam1"});
    r.PreRoll = c.pre;
    r.PostRoll = c.post;
    Detection d = Row("1", c.time_ms);
    d.PlaybackMS = c.playback_ms;
    platform::Result<Clip> clip = clipFor(r, d);
    // ASSERT stops the test here, so neither branch reads a value or an error that the result does
    // not hold.
    if (c.want_error) {
      ASSERT_FALSE(clip.has_value());
      EXPECT_EQ(c.want_error, clip.error().Message());
    } else {
      ASSERT_TRUE(clip.has_value()) << clip.error().Message();
      EXPECT_EQ((Clip{.Stream = "main", .FromMS = c.want_from, .ToMS = c.want_to, .Omitted = {}}),
                *clip);
    }
  }
}

// Both fakes are members declared before router_, so they are already running when the constructor
// body asks for their URLs. Each test gets fresh ones and may change router_ before its first
// Poll.
class PollOnceTest : public ::testing::Test {
 protected:
  PollOnceTest() {
    router_ =
        TestRouter({.zanth = zanth_.Url(), .destination = destination_.Url(), .camera = "cam1"});
    start_ = NewCursor("cam1", "", 0);
  }

  // No hooks and no policy are passed, so the cursor is what one cycle hands to the next.
  PollResult Poll(const Cursor& from) { return PollOnce(router_, platform::Background(), from); }

  // Starts from a copy of start_, so that comparing whole cursors also checks that the fields
  // other than the position were left alone.
  Cursor At(std::int64_t from_ms, std::string after_id) {
    Cursor c = start_;
    c.FromMS = from_ms;
    c.AfterID = std::move(after_id);
    return c;
  }

  // The detection requests, by query, and the clip requests, by path and query.
  std::vector<std::string> Requests() { return zanth_.Log(); }
  std::vector<std::string> DeliveryIDs() {
    std::vector<std::string> ids;
    for (const RawRequest& req : destination_.Requests()) {
      ids.push_back(req.Header("X-Zanth-Delivery-Id").value_or("<none>"));
    }
    return ids;
  }

  FakeZanth zanth_;
  FakeDestination destination_;
  Router router_;
  Cursor start_;
};

TEST_F(PollOnceTest, InvalidSettingsSendNothing) {
  router_.CameraID = "../etc";
  // A cursor away from the start shows that the one given comes back, not a new one for the
  // camera.
  const Cursor given = At(5, "4");
  auto [next, status] = Poll(given);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ("camera_id must be a safe path segment", status.error().Message());
  EXPECT_EQ(given, next);
  EXPECT_THAT(Requests(), ElementsAre());
}

TEST_F(PollOnceTest, EmptyFeedLeavesTheCursor) {
  auto [next, status] = Poll(start_);
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  // An empty feed is a success, and with no row handled there is no new position to take. The
  // request has no after_id, as the starting cursor's id is empty.
  EXPECT_EQ(start_, next);
  EXPECT_THAT(Requests(), ElementsAre("/api/plugin/detections/cam1"
                                      "?cursor=ingest&from=0&limit=100&order=asc"));
}

TEST_F(PollOnceTest, AFullPageLeadsToTheNextFromItsLastRow) {
  // Nothing matches: every row moves the cursor without a clip or a delivery.
  router_.Labels = {"car"};
  // Rows 1 and 2 fill the first page, so a second is asked for from row 2's time and id. Row 3
  // alone is fewer than two rows, which ends the cycle without a third request.
  router_.PageSize = 2;
  zanth_.SetRows({Row("1", 1000), Row("2", 2000), Row("3", 3000)});
  auto [next, status] = Poll(start_);
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_EQ(At(3000, "3"), next);
  EXPECT_THAT(Requests(),
              ElementsAre("/api/plugin/detections/cam1?cursor=ingest&from=0&limit=2&order=asc",
                          "/api/plugin/detections/cam1"
                          "?after_id=2&cursor=ingest&from=2000&limit=2&order=asc"));
  EXPECT_EQ(0, destination_.Accepted());
}

TEST_F(PollOnceTest, StopsAfterMaxPagesWithoutError) {
  router_.Labels = {"car"};
  router_.PageSize = 1;
  // Two pages of one row each are read. Rows 3 and 4 are left for a later cycle, which can go on
  // from the cursor at row 2, so reaching the limit counts as success.
  router_.MaxPagesPerPoll = 2;
  zanth_.SetRows({Row("1", 1000), Row("2", 2000), Row("3", 3000), Row("4", 4000)});
  auto [next, status] = Poll(start_);
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_EQ(At(2000, "2"), next);
  EXPECT_EQ(2u, Requests().size());
}

TEST_F(PollOnceTest, FirstFailureEndsTheCycleAndTheNextResumesThere) {
  // A matches, B does not, C's delivery fails, D waits behind C.
  router_.Labels = {"person"};
  zanth_.SetRows({Row("1", 100000), Row("2", 200000, "cat"), Row("3", 300000), Row("4", 400000)});
  // The answer is chosen by delivery id, so detection 1 is accepted while detection 3 fails with a
  // status of the destination's own.
  destination_.SetStatus([](const RawRequest& req) {
    return req.Header("X-Zanth-Delivery-Id") == "cam1:incident:3" ? 500 : 200;
  });

  auto [next, status] = Poll(start_);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ("deliver incident: HTTP 500", status.error().Message());
  // Row 2 was handled by being skipped, so the cursor stands after it although nothing was
  // delivered for it. It stops short of row 3, whose delivery failed.
  EXPECT_EQ(At(200000, "2"), next);
  EXPECT_THAT(DeliveryIDs(), ElementsAre("cam1:incident:1", "cam1:incident:3"));
  // With rolls of 10 s and 20 s, detection 1 at 100000 asks for 90000 to 120000 and detection 3 at
  // 300000 for 290000 to 320000. No clip is fetched for 2, which does not match, nor for 4, which
  // was not reached.
  EXPECT_THAT(Requests(),
              ElementsAre("/api/plugin/detections/cam1?cursor=ingest&from=0&limit=100&order=asc",
                          "/api/plugin/recordings/cam1/main/clip.mp4?from=90000&to=120000",
                          "/api/plugin/recordings/cam1/main/clip.mp4?from=290000&to=320000"));

  // A's incident: its window, its clip's bytes, and the detection without its snapshot URL.
  const RawRequest a = destination_.Requests()[0];
  EXPECT_THAT(a.body, HasSubstr(R"("delivery_id":"cam1:incident:1","detection":{"id":"1",)"));
  EXPECT_THAT(a.body, HasSubstr(R"("clip":{"stream":"main","from_ms":90000,"to_ms":120000}})"));
  EXPECT_THAT(a.body, Not(HasSubstr("snapshot")));
  // The fake derives a clip's bytes from its query, so finding them here shows that the right
  // window was sent. The blank line before and the boundary after show that the part holds those
  // bytes and nothing more.
  EXPECT_THAT(a.body, HasSubstr("video/mp4\r\n\r\n" + FakeZanth::ClipBytes("from=90000&to=120000") +
                                "\r\n--"));

  destination_.SetStatus({});
  // Starting at the returned cursor sends detection 3 again under the same delivery id, and does
  // not repeat detection 1.
  auto [after, retried] = Poll(next);
  ASSERT_TRUE(retried.has_value()) << retried.error().Message();
  EXPECT_EQ(At(400000, "4"), after);
  EXPECT_THAT(DeliveryIDs(), ElementsAre("cam1:incident:1", "cam1:incident:3", "cam1:incident:3",
                                         "cam1:incident:4"));
  // Entries 0 to 2 belong to the first cycle, a page and two clips, so entry 3 is the page request
  // of the second.
  EXPECT_EQ("/api/plugin/detections/cam1?after_id=2&cursor=ingest&from=200000&limit=100&order=asc",
            Requests()[3]);
}

TEST_F(PollOnceTest, ReportsProgressAfterEveryPageAndFinishedDetection) {
  // At each report: "<requests to the Zanth server>/<deliveries>", so the reports are
  // seen to fall between the requests of a long cycle, not only at its end.
  router_.Labels = {"person"};
  // Three rows at two to a page make two page requests, so a report can be seen between the pages
  // as well as between the detections.
  router_.PageSize = 2;
  zanth_.SetRows({Row("1", 1000), Row("2", 2000, "cat"), Row("3", 3000)});
  std::vector<std::string> reports;
  // The hook reads both logs while PollOnce is still running, so each string is a snapshot of that
  // moment. Fetching the clip of detection 1 and delivering it turns 1/0 into 2/1; skipping
  // detection 2 sends nothing and repeats 2/1.
  auto [next, status] = PollOnce(router_, platform::Background(), start_, {.progress = [&] {
    reports.push_back(std::to_string(Requests().size()) + "/" +
                      std::to_string(destination_.Requests().size()));
  }});
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_EQ(At(3000, "3"), next);
  EXPECT_THAT(reports, ElementsAre("1/0",           // page 1
                                   "2/1", "2/1",    // 1 delivered, 2 skipped
                                   "3/1", "4/2"));  // page 2, 3 delivered
}

TEST_F(PollOnceTest, AnUnbuildableWindowBlocksItsDetection) {
  zanth_.SetRows({Row("1", 1000, "cat", 0.1), Row("2", -1)});
  // Both cycles start at start_ and must end the same way: without a policy, a second failure does
  // not move the cursor past the row. Row 1 is below the minimum confidence and is passed each
  // time.
  for (int cycle = 0; cycle < 2; ++cycle) {
    auto [next, status] = Poll(start_);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ("build clip: detection timestamp must be non-negative", status.error().Message());
    EXPECT_EQ(At(1000, "1"), next);
  }
  EXPECT_EQ(0, destination_.Accepted());
}

TEST_F(PollOnceTest, AnIdWithALineBreakNeverReachesTheDestination) {
  // The delivery id header is built from the detection's id, so a line break in it could start a
  // header of its own. The id is refused before the clip is fetched, for a CR LF pair and for a
  // bare LF alike.
  for (const char* id : {"7\r\nX-Injected: yes", "7\nX-Injected: yes"}) {
    SCOPED_TRACE(id);
    zanth_.SetRows({Row(id, 1000)});
    auto [next, status] = Poll(start_);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ("detection " + platform::Quote(id) + ": id must be a positive integer string",
              status.error().Message());
    EXPECT_EQ(start_, next);
  }
  // The log covers both ids, so this holds for the two cycles together.
  EXPECT_THAT(Requests(), Each(StartsWith("/api/plugin/detections/")));  // no clip fetched
  EXPECT_EQ(0, destination_.Accepted());
}

TEST_F(PollOnceTest, ARowTheCursorStoreWouldRefuseEndsThePassBeforeIt) {
  // Row 1 (not matching) is passed, the row under test follows, and row 3 waits behind it. A
  // refused row fails like a failed delivery: the cursor stays before it and nothing is fetched or
  // delivered for it, whether it matches or not.
  router_.Labels = {"person"};
  const auto with_playback = [](Detection d, std::int64_t playback_ms) {
    d.PlaybackMS = playback_ms;
    return d;
  };
  // The cases also fix the order of the checks. A matching row has its clip window built first,
  // then the id is checked, then the time. So id "x" at -5 fails on its id when the label is
  // "cat", but on its window when the row matches. With a playback time of 3000 the window can be
  // built, and the negative detection time is still refused afterwards.
  struct Case {
    const char* name;
    Detection row;
    std::string want;  // the pass's error; "" when the row is taken
  } cases[] = {
      {"letters", Row("abc", 2000, "cat"),
       R"(detection "abc": id must be a positive integer string)"},
      {"zero, matching", Row("0", 2000), R"(detection "0": id must be a positive integer string)"},
      {"negative", Row("-7", 2000, "cat"),
       R"(detection "-7": id must be a positive integer string)"},
      {"beyond int64, matching", Row("9223372036854775808", 2000),
       R"(detection "9223372036854775808": id must be a positive integer string)"},
      {"empty, as a null row reads", Detection{},
       R"(detection "": id must be a positive integer string)"},
      {"negative time", Row("2", -5, "cat"), R"(detection "2": time_ms must be non-negative)"},
      {"negative time, matching, anchored on its playback time", with_playback(Row("2", -5), 3000),
       R"(detection "2": time_ms must be non-negative)"},
      {"the id before the time", Row("x", -5, "cat"),
       R"(detection "x": id must be a positive integer string)"},
      {"a negative anchor fails its clip window first", Row("x", -5),
       "build clip: detection timestamp must be non-negative"},
      {"a sign and leading zeros, as the cursor file takes them", Row("+0042", 2000), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zanth_.SetRows({Row("1", 1000, "cat"), c.row, Row("3", 3000, "cat")});
    // The fakes keep their logs from case to case, so each case looks at what was added after
    // these counts.
    const std::size_t requests_before = Requests().size();
    const int delivered_before = static_cast<int>(destination_.Requests().size());

    auto [next, status] = Poll(start_);
    std::vector<std::string> requests = Requests();
    requests.erase(requests.begin(), requests.begin() + static_cast<long>(requests_before));
    if (c.want.empty()) {
      ASSERT_TRUE(status.has_value()) << status.error().Message();
      EXPECT_EQ(At(3000, "3"), next);
      // Rows 1 and 3 are cats and do not match, so the one new delivery is that of the row under
      // test.
      EXPECT_EQ(delivered_before + 1, static_cast<int>(destination_.Requests().size()));
      continue;
    }
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(c.want, status.error().Message());
    EXPECT_EQ(At(1000, "1"), next);
    // Just the page request: a refused row costs no clip request, even when it matches.
    EXPECT_THAT(requests, ElementsAre(StartsWith("/api/plugin/detections/")));
    EXPECT_EQ(delivered_before, static_cast<int>(destination_.Requests().size()));
  }
}

TEST_F(PollOnceTest, APageWithARowThatDoesNotDecodeFailsBeforeAnyRowIsHandled) {
  // The first row matches and could be delivered; the second cannot be read.
  TestServer feed(TestServer::Serve([](const RawRequest&) {
    return Reply(200, R"([{"id":"1","time_ms":1000,"label":"person","confidence":0.9},)"
                      R"({"id":"2","time_ms":"2000"}])");
  }));
  // The feed is a plain server, because the malformed JSON has to be sent as written rather than
  // built from Detection values.
  router_.ZanthBaseURL = feed.Url("");
  auto [next, status] = Poll(start_);
  ASSERT_FALSE(status.has_value());
  // The row index and the offset both count from 0. The first row with its bracket and comma takes
  // 61 bytes, and the second row up to the value of time_ms another 20, so the offending string
  // starts at 81.
  EXPECT_EQ("decode detections: [1].time_ms: expected an integer, found a string at offset 81",
            status.error().Message());
  EXPECT_EQ(start_, next);
  EXPECT_EQ(1, feed.Accepted());  // the page only: no clip requested
  EXPECT_EQ(0, destination_.Accepted());
}

// The clip has no end, so the fetch cannot finish by itself. The connection closes only if the
// router lets go of the clip once the delivery has failed.
TEST_F(PollOnceTest, TheClipIsClosedWhenTheDeliveryFails) {
  zanth_.SetEndlessClips(true);
  // Answers after the request head, without waiting for the body, so the refusal arrives while the
  // clip is still being sent. Reading on until the peer closes keeps the connection from being cut
  // at this end first.
  TestServer refusing([](Connection& conn) {
    if (!conn.ReadHead() || !conn.Write(Reply(503, "busy"))) return;
    conn.ReadUntilClosed();
  });
  router_.DestinationURL = refusing.Url("/in");
  zanth_.SetRows({Row("1", 1000)});
  auto [next, status] = Poll(start_);
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().Message(), StartsWith("deliver incident body: "));
  EXPECT_EQ(start_, next);
  // Waits for the fake to report the close instead of checking at once, as its connection is
  // served independently of the finished Poll.
  EXPECT_TRUE(zanth_.WaitFor("clip connection closed"));
}

}  // namespace
}  // namespace router

namespace router {
namespace {

using namespace router::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The clip size limit, 1048576 bytes. Tests serve one byte more, the smallest clip over it.
constexpr std::int64_t kCap = 1 << 20;

// A clip answer: `size` bytes with their length declared, or chunked without one.
std::string ClipOfSize(std::size_t size, bool declared) {
  // With a declared length the excess shows in the response head, before any delivery starts. A
  // chunked answer reveals it only once the bytes have been counted, when the delivery is already
  // under way.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n";
  if (declared) {
    return head + "Content-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'v');
  }
  std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t sent = 0; sent < size;) {
    // Chunks hold at most 65536 bytes, so a clip of 1048577 goes out as 16 full chunks and one of
    // a single byte. The loop condition keeps n above 0, which matters because a chunk of size 0
    // would end the body early.
    const std::size_t n = std::min<std::size_t>(size - sent, 0x10000);
    // The longest line is "10000" with CR LF, 7 characters and the terminator, so 16 bytes are
    // enough.
    char line[16];
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    out += line + std::string(n, 'v') + "\r\n";
    sent += n;
  }
  return out + "0\r\n\r\n";
}

// Clip readiness and mutes are judged against the host's clock, so the tests about them must place
// their times around the real present.
std::int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The policies of an unattended site, each on its own, over the same fakes as PollOnceTest.
class PollPoliciesTest : public ::testing::Test {
 protected:
  PollPoliciesTest() {
    router_ =
        TestRouter({.zanth = zanth_.Url(), .destination = destination_.Url(), .camera = "cam1"});
    router_.DeadLetterPath = (temp_.Path() / "dead-letters.jsonl").string();
    start_ = NewCursor("cam1", "", 0);
  }

  // One cycle with the policy that lasts across the test's cycles (made of router_ at the first
  // cycle after each reset); set_aside_ holds what this cycle set aside.
  PollResult Poll(const Cursor& from) {
    // Made late so that a test can set the policy fields of router_ first. Cases that change
    // settings reset policy_, which also drops the refusals counted so far.
    if (!policy_) policy_.emplace(router_);
    set_aside_.clear();
    return PollOnce(router_, platform::Background(), from,
                    {.event =
                         [this](const PollEvent& e) {
                           // The letter is read for set-aside events alone, and copied so that the
                           // test can look at it after the cycle.
                           if (e.what == PollEvent::What::kSetAside) set_aside_.push_back(*e.letter);
                         }},
                    &*policy_);
  }

  std::vector<std::string> DeliveryIDs() {
    std::vector<std::string> ids;
    for (const RawRequest& req : destination_.Requests()) {
      ids.push_back(req.Header("X-Zanth-Delivery-Id").value_or("<none>"));
    }
    return ids;
  }
  int ClipRequests() {
    return static_cast<int>(std::ranges::count_if(zanth_.Log(), [](const std::string& t) {
      return t.starts_with("/api/plugin/recordings/");
    }));
  }
  // Parses each line back into a DeadLetter, so the tests see what was written and not what was
  // held in memory. A failed read fails the test but still gives an empty list. Tests that set
  // nothing aside count on a file not yet made reading as empty.
  std::vector<DeadLetter> DeadLetters() {
    std::vector<DeadLetter> letters;
    auto lines = sidecar::ReadLines(router_.DeadLetterPath, "dead-letters");
    EXPECT_TRUE(lines.has_value());
    for (const std::string& line : lines.value_or(std::vector<std::string>{})) {
      DeadLetter d;
      EXPECT_TRUE(platform::json::Unmarshal(line, d).has_value()) << line;
      letters.push_back(std::move(d));
    }
    return letters;
  }

  platform::testing::TempDir temp_{"pelvane-policies"};
  FakeZanth zanth_;
  FakeDestination destination_;
  Router router_;
  Cursor start_;
  std::optional<IncidentPolicy> policy_;
  std::vector<DeadLetter> set_aside_;
};

// The span is 30 s for each label, counted from its last delivery. Row 4 at 129999 is 29999 ms
// after row 1 and is passed over, its label being trimmed and lowered first; row 5 at exactly
// 30000 ms is delivered. Row 6 is judged by its playback time, 29.5 s before row 5. "car" has a
// span of its own.
TEST_F(PollPoliciesTest, ACooldownPassesOverALabelDeliveredLessThanItBefore) {
  router_.Cooldown = 30s;
  Detection played = Row("6", 131000);
  played.PlaybackMS = 100500;  // anchored on its playback time, inside the cooldown of 1
  zanth_.SetRows({Row("1", 100000), Row("2", 110000), Row("3", 115000, "car"),
                  Row("4", 129999, " Person "), Row("5", 130000), played});
  auto [next, status] = Poll(start_);
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_THAT(DeliveryIDs(), ElementsAre("cam1:incident:1", "cam1:incident:3", "cam1:incident:5"));
  EXPECT_EQ(3, ClipRequests());  // none for those passed over
  // The cursor follows the detection time, 131000, even though the cooldown of this row was judged
  // by its playback time.
  EXPECT_EQ(131000, next.FromMS);
  EXPECT_EQ("6", next.AfterID);
  // One entry is kept for each label, in the order of delivery. "person" was delivered first, but
  // its second delivery moved it behind "car".
  EXPECT_THAT(next.Cooldown,
              ElementsAre(LabelDelivery{"car", 115000}, LabelDelivery{"person", 130000}));

  // The cursor carries the cooldown into the next cycle, as a restart would read it back.
  zanth_.SetRows({Row("7", 159999), Row("8", 160000, "car")});
  // Row 7 is 29999 ms after row 5 and is passed over only because the cursor brought that delivery
  // along. Row 8 comes 45 s after the last "car" and goes out.
  auto [after, again] = Poll(next);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ("cam1:incident:8", DeliveryIDs().back());
  EXPECT_EQ(4u, DeliveryIDs().size());
}

// The distance counts both ways, so an anchor 10 s after the last delivery is held back and one 50
// s before it is not. Detections may come out of playback order, which is why the last delivery is
// the measure and not the latest time.
TEST_F(PollPoliciesTest, ACooldownIsASpanOfDetectionTimeAroundTheLastDelivery) {
  router_.Cooldown = 30s;
  const std::int64_t now = NowMS();
  const std::string long_label(200, 'x');
  auto played = [](std::string id, std::int64_t time_ms, std::int64_t playback_ms,
                   std::string label = "person") {
    Detection d = Row(std::move(id), time_ms, std::move(label));
    d.PlaybackMS = playback_ms;
    return d;
  };
  zanth_.SetRows({
      Row("1", 100000),
      played("2", 101000, 50000),  // anchored 50 s before 1: outside its cooldown
      played("3", 102000, 60000),  // 10 s after 2, the last delivery: inside its cooldown
      played("4", 103000, now + 86400000, "car"),  // a day ahead of the clock: starts none
      played("5", 104000, 110000, "car"),
      Row("6", 105000, long_label),  // long labels are cooled like short ones
      Row("7", 106000, long_label),
  });
  auto [next, status] = Poll(start_);
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_THAT(DeliveryIDs(), ElementsAre("cam1:incident:1", "cam1:incident:2", "cam1:incident:4",
                                         "cam1:incident:5", "cam1:incident:6"));
  EXPECT_EQ("7", next.AfterID);
  // "person" is gone from the list: its last delivery was anchored at 50000, 60 s behind the
  // 110000 of row 5 and so beyond a 30 s cooldown. The long label is kept as a digest, which
  // limits the size of the entry in the cursor.
  EXPECT_THAT(next.Cooldown,
              ElementsAre(LabelDelivery{"car", 110000},
                          LabelDelivery{"sha256:" + platform::Sha256Hex(long_label), 105000}));
}

TEST_F(PollPoliciesTest, AClipWindowFarAheadOfTheClockIsRefusedNotWaitedFor) {
  // Rolls of 10 s and 20 s and a delay of 10 s: a window may end up to 20 + 10 s and the clock
  // allowance ahead; one a day ahead is a wrong clock, not a clip still being recorded.
  router_.ClipReadyDelay = 10s;
  router_.GiveUpAfter = 2;
  const std::int64_t now = NowMS();
  zanth_.SetRows({Row("1", now + 86400000)});
  auto [next, status] = Poll(start_);
  ASSERT_FALSE(status.has_value());
  // The window ends 86400 s and the 20 s post-roll ahead, so 86420 s less the time the test has
  // taken. The pattern leaves the last two digits open for that. Of the 330 s allowed, 30 s are
  // post-roll and delay, which leaves 300 s for the clocks.
  EXPECT_THAT(status.error().Message(),
              ::testing::MatchesRegex("detection \"1\": its clip window ends 864[0-9][0-9] s ahead "
                                      "of this host's clock, more than the 330 s allowed: check "
                                      "the recorder's and this host's clocks"));
  EXPECT_TRUE(isRefusal(status.error()));
  EXPECT_EQ(0, ClipRequests());
  // A refusal like any other: the second one sets it aside.
  auto [after, set_aside] = Poll(next);
  ASSERT_TRUE(set_aside.has_value()) << set_aside.error().Message();
  EXPECT_EQ("1", after.AfterID);
  ASSERT_EQ(1u, set_aside_.size());
  EXPECT_EQ(2, set_aside_[0].Attempts);

  // Within the allowance it is waited for, without error.
  zanth_.SetRows({Row("2", now + 200000)});
  // This window ends about 220 s ahead, within the 330 s, so the cycle ends without error and the
  // cursor stays before row 2.
  auto [later, waiting] = Poll(after);
  ASSERT_TRUE(waiting.has_value()) << waiting.error().Message();
  EXPECT_EQ("1", later.AfterID);
  EXPECT_TRUE(DeliveryIDs().empty());
}

TEST_F(PollPoliciesTest, AClipFoundOverTheCapWhileStreamingGoesWithoutItNotAside) {
  // Delivering without the clip is not a refusal: even GIVE_UP_AFTER=1 leaves the detection to
  // the next cycle, which delivers its metadata.
  router_.MaxClipBytes = kCap;
  router_.OversizeClips = OversizeClip::kMetadata;
  router_.GiveUpAfter = 1;
  zanth_.SetRows({Row("1", 100000)});
  // Sent without a length, so the limit is passed only in the middle of the delivery. That attempt
  // cannot be turned into one without a clip, and the detection has to wait for the next cycle.
  zanth_.SetClipAnswer([](const std::string&) { return ClipOfSize(kCap + 1, false); });
  auto [next, status] = Poll(start_);
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().Message(), HasSubstr("stream clip: clip exceeds"));
  EXPECT_TRUE(set_aside_.empty());
  auto [after, delivered] = Poll(next);
  ASSERT_TRUE(delivered.has_value()) << delivered.error().Message();
  EXPECT_EQ("1", after.AfterID);
  EXPECT_TRUE(set_aside_.empty());
  EXPECT_TRUE(DeadLetters().empty());
  EXPECT_THAT(destination_.Requests().back().body, HasSubstr(R"("omitted":"clip exceeds)"));
}

TEST_F(PollPoliciesTest, AMutePassesOverMatchingDetectionsUntilItEnds) {
  const std::int64_t now = NowMS();
  // Made by hand because the mute has to be set before the first cycle; a later Poll finds it
  // there and keeps it.
  policy_.emplace(router_);
  policy_->SetMutedUntil(now + 60000);
  std::vector<std::string> passed_over;
  zanth_.SetRows({Row("1", 100000), Row("2", 110000)});
  // Calls PollOnce directly, since the hook in Poll records only what was set aside, and this test
  // needs the events for detections passed over and their reason.
  auto [next, status] = PollOnce(router_, platform::Background(), start_,
                                 {.event =
                                      [&](const PollEvent& e) {
                                        if (e.what == PollEvent::What::kPassedOver &&
                                            e.reason == PassOverReason::kMute) {
                                          passed_over.push_back(e.detection.ID);
                                        }
                                      }},
                                 &*policy_);
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_EQ("2", next.AfterID);
  EXPECT_THAT(passed_over, ElementsAre("1", "2"));
  EXPECT_TRUE(DeliveryIDs().empty());
  EXPECT_EQ(0, ClipRequests());

  // Once it has ended, detections go as before.
  policy_->SetMutedUntil(now - 1);
  zanth_.SetRows({Row("3", 120000)});
  // Rows passed over while muted are not made up for later: the cursor already stands after row 2,
  // and only row 3 is delivered.
  auto [after, delivered] = Poll(next);
  ASSERT_TRUE(delivered.has_value()) << delivered.error().Message();
  EXPECT_THAT(DeliveryIDs(), ElementsAre("cam1:incident:3"));
}

TEST(CooldownListTest, KeepsOnlyWhatCanStillHoldADetectionBack) {
  Router router = TestRouter();
  router.Cooldown = 60s;
  IncidentPolicy policy(router);
  // Later than the deliveries below, so that none counts as ahead of the clock, which would start
  // no cooldown.
  const std::int64_t now = 100000;
  Cursor c = NewCursor("cam1", "", 0);
  // Forty labels are delivered one millisecond apart, at 1000 to 1039. The first eight fall out
  // and label8 becomes the oldest, so the list holds 32.
  for (int i = 0; i < 40; ++i) {
    policy.Delivered(Row(std::to_string(i + 1), 1000 + i, "label" + std::to_string(i)), c, now);
  }
  ASSERT_EQ(detail::kMaxCooldownLabels, c.Cooldown.size());
  EXPECT_EQ("label8", c.Cooldown.front().Label);  // the oldest went first
  // With a cooldown of 60 s, a delivery at 61040 puts the cut at 1040. The 32 older entries, from
  // 1008 to 1039, are dropped and "late" is left.
  policy.Delivered(Row("42", 61040, "late"), c, now);
  // Everything delivered at 1040 or before lies a whole cooldown back.
  EXPECT_THAT(c.Cooldown, Each(::testing::Field(&LabelDelivery::AtMS, ::testing::Gt(1040))));
  EXPECT_EQ("late", c.Cooldown.back().Label);

  router.Cooldown = 0s;
  Cursor without = NewCursor("cam1", "", 0);
  // With no cooldown set there is nothing to hold back, so a delivery leaves no entry in the
  // cursor.
  IncidentPolicy(router).Delivered(Row("1", 1000), without, now);
  EXPECT_TRUE(without.Cooldown.empty());
}

TEST_F(PollPoliciesTest, AClipNotYetRecordedEndsTheCycleBeforeItWithoutError) {
  router_.ClipReadyDelay = 10s;
  const std::int64_t now = NowMS();
  // The rolls are 10 s and 20 s: the first window ended 40 s ago, the second ends in 20 s.
  zanth_.SetRows(
      {Row("1", now - 60000), Row("2", now - 50000, "cat"), Row("3", now), Row("4", now + 1)});
  router_.Labels = {"person"};
  // Row 1's window ended 40 s ago, well past the 10 s delay. Row 3's ends in 20 s and becomes
  // ready 10 s later, so the cycle stops there, and row 4 waits behind it to keep the feed in
  // order.
  auto [next, status] = Poll(start_);
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_THAT(DeliveryIDs(), ElementsAre("cam1:incident:1"));
  EXPECT_EQ(1, ClipRequests());
  EXPECT_EQ("2", next.AfterID);  // past the row that does not match, before the one not ready
}

TEST_F(PollPoliciesTest, AClipOverTheCapFailsOrGoesWithoutItsClip) {
  router_.MaxClipBytes = kCap;
  const std::string exceeds = "clip exceeds " + std::to_string(kCap) + " bytes";
  struct Case {
    const char* name;
    bool declared;
    OversizeClip policy;
    std::string first;   // the first cycle's error, "" for a delivery without the clip
    std::string second;  // the second cycle's
  } cases[] = {
      {"declared, fail", true, OversizeClip::kFail, "fetch clip: " + exceeds,
       "fetch clip: " + exceeds},
      {"declared, metadata", true, OversizeClip::kMetadata, "", ""},
      {"found while streaming, fail", false, OversizeClip::kFail, "stream clip: " + exceeds,
       "stream clip: " + exceeds},
      {"found while streaming, metadata", false, OversizeClip::kMetadata, "stream clip: " + exceeds,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDestination destination;
    // A destination for each case, so that the last request looked at below cannot be one of an
    // earlier case.
    router_.DestinationURL = destination.Url();
    router_.OversizeClips = c.policy;
    // Without this, an earlier case's finding that the clip of detection 1 is too large could
    // carry over into the next.
    policy_.reset();
    zanth_.SetRows({Row("1", 100000)});
    zanth_.SetClipAnswer([&](const std::string&) { return ClipOfSize(kCap + 1, c.declared); });
    // Both cycles start from start_, so what the first learnt about the clip cannot have come
    // through the cursor; policy_ is what lasts between them. That is how a clip found too large
    // while streaming fails once and then goes as metadata.
    for (const std::string& want : {c.first, c.second}) {
      auto [next, status] = Poll(start_);
      if (!want.empty()) {
        ASSERT_FALSE(status.has_value());
        EXPECT_THAT(status.error().Message(), ::testing::EndsWith(want));
        EXPECT_EQ(start_, next);
        continue;
      }
      ASSERT_TRUE(status.has_value()) << status.error().Message();
      const std::string body = destination.Requests().back().body;
      EXPECT_THAT(body, HasSubstr(R"("clip":{"stream":"main","from_ms":90000,"to_ms":120000,)"
                                  R"("omitted":")" +
                                  exceeds + "\"}}\n"));
      EXPECT_THAT(body, Not(HasSubstr("name=clip")));
      EXPECT_EQ("1", next.AfterID);
      // Once delivered, the incident is finished, so a case that succeeds at its first cycle has
      // no second.
      break;
    }
  }
}

// A set-aside needs GiveUpAfter refusals in a row. In the second case 503 wipes out two refusals,
// so the third in a row comes at attempt 6, not at 4. A 408, 425 or 429 does not count either,
// which leaves the last 413 of the third case as a first refusal.
TEST_F(PollPoliciesTest, OnlyRefusalsInARowSetAnIncidentAside) {
  router_.GiveUpAfter = 3;
  struct Case {
    const char* name;
    // A negative number is the status of the clip request instead: -404 makes the fake Zanth
    // server answer 404, and the destination is then not reached for detection 2.
    std::vector<int> answers;  // the destination's status at each attempt at detection 2
    int set_aside_at;          // the attempt that sets it aside, 0 for none
  } cases[] = {
      {"three refusals", {413, 400, 413}, 3},
      {"a failure that may pass starts again", {413, 413, 503, 413, 413, 413}, 6},
      {"408, 425 and 429 are no refusals", {408, 425, 429, 429, 413}, 0},
      {"the clip's 404 is one", {-404, -404, -404}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the letters of the case before, as each case expects at most one line in the file.
    std::filesystem::remove(router_.DeadLetterPath);
    policy_.reset();
    zanth_.SetRows({Row("1", 100000), Row("2", 200000), Row("3", 300000)});
    // Both fakes read this through a reference, so raising it in the loop below changes their next
    // answer.
    std::size_t attempt = 0;
    destination_.SetStatus([&](const RawRequest& req) {
      return req.Header("X-Zanth-Delivery-Id") == "cam1:incident:2" ? c.answers[attempt] : 200;
    });
    zanth_.SetClipAnswer([&](const std::string& query) {
      const int status = c.answers[attempt];
      // Detection 2 at 200000 with a pre-roll of 10 s asks from 190000, so the clips of 1 and 3
      // are not affected.
      if (query.starts_with("from=190000") && status < 0) return Reply(-status, "none");
      return Reply(200, FakeZanth::ClipBytes(query), {{"Content-Type", "video/mp4"}});
    });
    Cursor cursor = start_;
    for (attempt = 0; attempt < c.answers.size(); ++attempt) {
      auto [next, status] = Poll(cursor);
      cursor = next;
      // attempt counts from 0 and set_aside_at from 1; a set_aside_at of 0 therefore matches no
      // attempt.
      const bool now_set_aside = static_cast<int>(attempt) + 1 == c.set_aside_at;
      EXPECT_EQ(now_set_aside, status.has_value()) << attempt;
      if (now_set_aside) {
        ASSERT_EQ(1u, set_aside_.size());
        EXPECT_EQ("3", cursor.AfterID);  // past it, and the next one delivered
        break;
      }
      EXPECT_EQ("1", cursor.AfterID);
      EXPECT_TRUE(set_aside_.empty());
    }
    const std::vector<DeadLetter> letters = DeadLetters();
    if (c.set_aside_at == 0) {
      EXPECT_TRUE(letters.empty());
      continue;
    }
    ASSERT_EQ(1u, letters.size());
    const DeadLetter& d = letters[0];
    EXPECT_EQ(set_aside_[0], d);
    EXPECT_EQ("cam1", d.CameraID);
    EXPECT_EQ("cam1:incident:2", d.DeliveryID);
    EXPECT_EQ("2", d.Detection.ID);
    EXPECT_EQ("", d.Detection.SnapshotURL);
    EXPECT_EQ((Clip{.Stream = "main", .FromMS = 190000, .ToMS = 220000, .Omitted = {}}), d.Clip);
    // The refusals in a row, not all the tries: the second case needs six attempts and still
    // records 3.
    EXPECT_EQ(3, d.Attempts);
    EXPECT_THAT(d.Error, HasSubstr(c.answers.back() < 0 ? "fetch clip: HTTP 404"
                                                        : "deliver incident: HTTP 413"));
    EXPECT_GT(d.SetAsideMS, 0);
  }
}

TEST_F(PollPoliciesTest, AnIncidentThatCannotBeSetAsideStopsTheFeed) {
  router_.GiveUpAfter = 1;
  destination_.SetStatus([](const RawRequest&) { return 413; });
  // A full dead-letter file refuses the line; so does a directory where the file should be.
  std::vector<std::string> full(1000, R"({"delivery_id":"old"})");
  ASSERT_TRUE(sidecar::ReplaceLines(router_.DeadLetterPath, "dead-letters", full).has_value());
  const std::string directory = (temp_.Path() / "letters-dir").string();
  std::filesystem::create_directory(directory);
  // The list holds copies of both paths, so assigning to DeadLetterPath in the loop does not
  // disturb it.
  for (const std::string& path : {router_.DeadLetterPath, directory}) {
    SCOPED_TRACE(path);
    router_.DeadLetterPath = path;
    policy_.reset();
    zanth_.SetRows({Row("1", 100000), Row("2", 200000)});
    auto [next, status] = Poll(start_);
    ASSERT_FALSE(status.has_value());
    EXPECT_THAT(status.error().Message(),
                ::testing::StartsWith("deliver incident: HTTP 413; set aside cam1:incident:1: "));
    // The cursor must not pass an incident that was neither delivered nor recorded, or it would be
    // lost without a trace. Row 2 waits behind it, and the error names both the refusal and the
    // failed set-aside.
    EXPECT_EQ(start_, next);
    EXPECT_TRUE(set_aside_.empty());
  }
  // The path is spelled out because DeadLetterPath now names the directory. The count shows that
  // the full file neither grew nor gave up an old line to make room.
  EXPECT_EQ(1000u,
            sidecar::ReadLines((temp_.Path() / "dead-letters.jsonl").string(), "dead-letters")
                .value()
                .size());
}

}  // namespace
}  // namespace router
