#include "pelvane/router/feed.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "pelvane/router/router_testing.hpp"

namespace router::detail {
namespace {

using namespace router::testing;
using ::testing::StartsWith;

Cursor At(std::int64_t from_ms, std::string after_id = "") {
  Cursor c;
  c.FromMS = from_ms;
  c.AfterID = std::move(after_id);
  return c;
}

TEST(DetectionsURLTest, PathAndQuery) {
  struct Case {
    const char* name;
    const char* base;
    Cursor cursor;
    const char* source;
    const char* want;
  } cases[] = {
      {"plain base", "http://zanth.local:8080", At(0), "",
       "http://zanth.local:8080/api/plugin/detections/front-door"
       "?cursor=ingest&from=0&limit=100&order=asc"},
      {"base path with trailing slashes", "https://zanth.local/base//", At(5), "",
       "https://zanth.local/base/api/plugin/detections/front-door"
       "?cursor=ingest&from=5&limit=100&order=asc"},
      {"base query kept and sorted; its from and limit replaced",
       "http://zanth.local/?z=1&limit=5&a=2&from=9&from=10", At(-3), "",
       "http://zanth.local/api/plugin/detections/front-door"
       "?a=2&cursor=ingest&from=-3&limit=100&order=asc&z=1"},
      {"after id and source escaped", "http://zanth.local", At(7, "4 2&x"), "  front gate&x\t",
       "http://zanth.local/api/plugin/detections/front-door"
       "?after_id=4+2%26x&cursor=ingest&from=7&limit=100&order=asc&source=front+gate%26x"},
      {"blank source and empty after id leave the base's keys",
       "http://zanth.local?after_id=3&source=s", At(1), " \t ",
       "http://zanth.local/api/plugin/detections/front-door"
       "?after_id=3&cursor=ingest&from=1&limit=100&order=asc&source=s"},
      {"user information and fragment kept", "http://u:p%40@zanth.local/#frag", At(0), "",
       "http://u:p%40@zanth.local/api/plugin/detections/front-door"
       "?cursor=ingest&from=0&limit=100&order=asc#frag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Router r = TestRouter({.zanth = c.base});
    r.Source = c.source;
    platform::Result<std::string> url = detectionsURL(r, c.cursor, 100);
    ASSERT_TRUE(url.has_value()) << url.error().Message();
    EXPECT_EQ(c.want, *url);
  }

  platform::Result<std::string> bad =
      detectionsURL(TestRouter({.zanth = "http://zan th"}), {}, 100);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), StartsWith("parse zanth_base_url: "));
}

TEST(FetchDetectionsTest, SendsTheRequestWithTheBearerToken) {
  std::optional<RawRequest> seen;
  TestServer recorder(TestServer::Serve([&](const RawRequest& req) {
    seen = req;
    return Reply(200, "[]");
  }));
  Router r = TestRouter({.zanth = recorder.Url("/base/")});
  r.ZanthToken = "  tok ";
  r.Source = "cam src";
  platform::Result<DetectionPage> page =
      fetchDetections(r, platform::Background(), At(7, "3"), 50);
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ("GET", seen->method);
  EXPECT_EQ(
      "/base/api/plugin/detections/front-door"
      "?after_id=3&cursor=ingest&from=7&limit=50&order=asc&source=cam+src",
      seen->target);
  EXPECT_EQ("Bearer tok", seen->Header("Authorization"));
  EXPECT_EQ(std::nullopt, seen->Header("Content-Length"));
  EXPECT_EQ(std::nullopt, seen->Header("Transfer-Encoding"));
}

TEST(FetchDetectionsTest, ReadsOnlyTheFirstValueWithinTheLimit) {
  const std::string four_mib = "[" + std::string(kMaxDetectionPageBytes - 2, ' ') + "]";
  struct Case {
    const char* name;
    std::string answer;  // written whole; then the connection stays open until the client closes
    std::size_t want_rows = 0;
    std::string want_error = "";  // empty: success
    bool error_is_prefix = false;
    bool answer_never_ends = false;
  } cases[] = {
      {"null", Reply(200, "null")},
      {"empty array", Reply(200, "[]")},
      {"bytes after the first value are ignored",
       Reply(200, R"( [{"id":"1","time_ms":5},{"id":"2","time_ms":6}] {"rest":)"), 2},
      {"more rows than the limit", Reply(200, R"([{"id":"1"},{"id":"2"},{"id":"3"}])"), 3},
      {"reading stops once the value ended",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n", 0, "", false, true},
      {"value of exactly the limit", Reply(200, four_mib)},
      {"value beyond the limit", Reply(200, "[ " + four_mib.substr(1)), 0,
       "decode detections: ", true},
      {"empty body", Reply(204), 0, "decode detections: ", true},
      {"object", Reply(200, R"({"id":"1"})"), 0, "decode detections: ", true},
      {"string", Reply(200, R"("[]")"), 0, "decode detections: ", true},
      {"wrong field type", Reply(200, R"([{"time_ms":"5"}])"), 0, "decode detections: ", true},
      {"truncated array", Reply(200, R"([{"id":"1"})"), 0, "decode detections: ", true},
      {"404", Reply(404, "<html>not here</html>"), 0, "fetch detections: HTTP 404"},
      {"500", Reply(500), 0, "fetch detections: HTTP 500"},
      {"error status with a body that never ends",
       "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 0,
       "fetch detections: HTTP 500", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](Connection& conn) {
      if (!conn.ReadHead() || !conn.Write(c.answer)) return;
      conn.ReadUntilClosed();
      server.Note("closed by the client");
    });
    platform::Result<DetectionPage> page =
        fetchDetections(TestRouter({.zanth = server.Url("")}), platform::Background(), {}, 2);
    if (c.want_error.empty()) {
      ASSERT_TRUE(page.has_value()) << page.error().Message();
      EXPECT_EQ(c.want_rows, page->Size());
    } else {
      ASSERT_FALSE(page.has_value());
      if (c.error_is_prefix) {
        EXPECT_THAT(page.error().Message(), StartsWith(c.want_error));
      } else {
        EXPECT_EQ(c.want_error, page.error().Message());
      }
    }
    if (c.answer_never_ends) {
      EXPECT_TRUE(server.WaitForJournal(1));  // closed, not read to its end
    }
  }
}

TEST(FetchDetectionsTest, NoResponse) {
  TestServer server(TestServer::Serve([](const RawRequest&) { return Reply(200, "[]"); }));
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  cancel();
  platform::Result<DetectionPage> page =
      fetchDetections(TestRouter({.zanth = server.Url("")}), ctx, {}, 100);
  ASSERT_FALSE(page.has_value());
  EXPECT_THAT(page.error().Message(), StartsWith("fetch detections: "));
  EXPECT_TRUE(platform::IsCancelled(page.error()));
  EXPECT_EQ(0, server.Accepted());
}

}  // namespace
}  // namespace router::detail
