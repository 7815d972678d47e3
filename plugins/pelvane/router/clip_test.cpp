/*
 * Runs fetchClip against local test servers and checks both sides: the requests that arrive, and
 * the response or exact error message that comes back. One server answers through a request
 * handler, which suits complete replies; another writes raw bytes and leaves the body unfinished,
 * which shows that fetchClip returns without reading it. ClipRouter and kClip supply the camera,
 * stream and window that reappear in the expected targets.
 */
#include "pelvane/router/clip.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "pelvane/router/router_testing.hpp"

namespace router::detail {
namespace {

using namespace router::testing;
using ::testing::ElementsAre;
using ::testing::StartsWith;

Router ClipRouter(std::string base_url) {
  return TestRouter({.zanth = std::move(base_url), .camera = "front"});
}

const Clip kClip{.Stream = "main", .FromMS = 100, .ToMS = 900, .Omitted = {}};

// Makes a single Read of at most 64 bytes, enough for the four-byte bodies here, and does not wait
// for the end of a body that never ends. An error comes back as text in angle brackets, so a
// failed comparison shows its message.
std::string ReadSome(platform::Reader& body) {
  char buf[64];
  platform::Result<std::size_t> n = body.Read(buf);
  return n ? std::string(buf, *n) : "<" + n.error().Message() + ">";
}

// The first request is answered with a relative redirect, so two targets are expected per fetch:
// the built URL, then the Location without the window's query.
TEST(FetchClipTest, RequestsTheWindowAndFollowsRedirects) {
  // The handler runs while the test's own thread is busy in fetchClip, so both vectors are touched
  // only under this mutex.
  std::mutex mu;
  std::vector<std::string> targets;
  std::vector<std::string> auth;
  TestServer server(TestServer::Serve([&](const RawRequest& req) {
    std::lock_guard lock(mu);
    targets.push_back(req.target);
    auth.push_back(req.Header("Authorization").value_or("<none>"));
    if (!req.target.starts_with("/moved")) {
      return Reply(302, "", {{"Location", "/moved/clip.mp4"}});
    }
    return Reply(200, "MP4!", {{"Content-Type", "video/mp4"}});
  }));
  // The second base URL brings its own from (twice) and to. They give way to the window's values,
  // while the unrelated x=1 survives behind them.
  struct Case {
    const char* name;
    std::string base;
    const char* want;
  } cases[] = {
      {"base with a trailing slash", server.Url("/"),
       "/api/plugin/recordings/front/main/clip.mp4?from=100&to=900"},
      {"base path and query", server.Url("/base/?x=1&to=5&from=7&from=8"),
       "/base/api/plugin/recordings/front/main/clip.mp4?from=100&to=900&x=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // One server serves both cases, so the records are emptied in between. The inner block
      // releases the lock before fetchClip; held any longer, it would block the handler that has
      // to answer the request.
      std::lock_guard lock(mu);
      targets.clear();
      auth.clear();
    }
    Router r = ClipRouter(c.base);
    // The spaces around the token must be gone from the header, and the redirected request to the
    // same server must carry it again.
    r.ZanthToken = " tok ";
    platform::Result<platform::http::Response> resp = fetchClip(r, platform::Background(), kClip);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ("MP4!", ReadSome(resp->Body()));
    std::lock_guard lock(mu);
    EXPECT_THAT(targets, ElementsAre(c.want, "/moved/clip.mp4"));
    EXPECT_THAT(auth, ElementsAre("Bearer tok", "Bearer tok"));
  }
}

// Rows with two faults pin the order of the checks: a 404 with text/html reports the status, and
// text/html with an oversize length reports the type. The pair 134217728 and 134217729 pins the
// cap as inclusive.
TEST(FetchClipTest, ChecksStatusThenMediaTypeThenDeclaredLength) {
  const std::string mp4 = "Content-Type: video/mp4\r\n";
  struct Case {
    const char* name;
    std::string head;  // status and fields; the body then begins with `body` and never ends
    std::string want;  // the error, or for a success the first bytes that the body gives
    bool ok = false;
    // Four bytes against a declared length of 1000 keep the answer unfinished. The chunked row
    // needs its own body with a chunk header, and leaves out the closing zero chunk for the same
    // reason.
    std::string body = "MP4!";
  } cases[] = {
      {"mp4", "200 OK\r\n" + mp4 + "Content-Length: 1000", "MP4!", true},
      {"partial content", "206 Partial\r\n" + mp4 + "Content-Length: 1000", "MP4!", true},
      {"codecs parameter", "200 OK\r\nContent-Type: video/mp4; codecs=avc1\r\nContent-Length: 1000",
       "MP4!", true},
      {"longer type with the prefix", "200 OK\r\nContent-Type: video/mp4x\r\nContent-Length: 1000",
       "MP4!", true},
      {"declared length at the limit", "200 OK\r\n" + mp4 + "Content-Length: 134217728", "MP4!",
       true},
      {"no declared length", "200 OK\r\n" + mp4 + "Transfer-Encoding: chunked", "MP4!", true,
       "4\r\nMP4!\r\n"},
      {"type in capitals", "200 OK\r\nContent-Type: Video/MP4\r\nContent-Length: 1000",
       R"(fetch clip: unexpected content type "Video/MP4")"},
      {"other video type", "200 OK\r\nContent-Type: video/mpeg\r\nContent-Length: 1000",
       R"(fetch clip: unexpected content type "video/mpeg")"},
      {"octet stream", "200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000",
       R"(fetch clip: unexpected content type "application/octet-stream")"},
      {"no type", "200 OK\r\nContent-Length: 1000", R"(fetch clip: unexpected content type "")"},
      {"the first of two types counts",
       "200 OK\r\nContent-Type: text/html\r\n" + mp4 + "Content-Length: 1000",
       R"(fetch clip: unexpected content type "text/html")"},
      {"declared length above the limit", "200 OK\r\n" + mp4 + "Content-Length: 134217729",
       "fetch clip: clip exceeds 134217728 bytes"},
      {"type is tested before length",
       "200 OK\r\nContent-Type: text/html\r\nContent-Length: 134217729",
       R"(fetch clip: unexpected content type "text/html")"},
      {"status is tested first", "404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 1000",
       "fetch clip: HTTP 404"},
      {"300", "300 Choices\r\n" + mp4 + "Content-Length: 1000", "fetch clip: HTTP 300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler captures the very variable being initialised; that works because it uses
    // `server` only after fetchClip has connected, when construction is over.
    TestServer server([&](Connection& conn) {
      // A failed read or write returns without a note, so the journal check at the end of the case
      // fails.
      if (!conn.ReadHead() || !conn.Write("HTTP/1.1 " + c.head + "\r\n\r\n" + c.body)) return;
      // Waits here until the client hangs up, which makes the note below proof that the connection
      // was closed.
      conn.ReadUntilClosed();
      server.Note("closed by the client");
    });
    platform::Result<platform::http::Response> resp =
        fetchClip(ClipRouter(server.Url("")), platform::Background(), kClip);
    if (c.ok) {
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      // Nothing of the body was read: it still begins with its first bytes.
      EXPECT_EQ(c.want, ReadSome(resp->Body()));
      // Needed before the journal check: `resp` lives until the end of the iteration, so without
      // this the server would still be waiting for the close. In the error cases fetchClip has
      // already dropped the response.
      resp->Close();
    } else {
      ASSERT_FALSE(resp.has_value());
      EXPECT_EQ(c.want, resp.error().Message());
    }
    // The unfinished answer was closed, not read on.
    EXPECT_TRUE(server.WaitForJournal(1));
  }
}

// Answers that end with their head. A declared length of 0 is under the cap and passes as an empty
// clip; 304 has the right type but fails on its status.
TEST(FetchClipTest, BodylessAnswers) {
  struct Case {
    const char* name;
    const char* answer;
    const char* want;  // empty: success with an empty body
  } cases[] = {
      {"declared length of zero passes", "200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 0",
       ""},
      {"304", "304 Not Modified\r\nContent-Type: video/mp4", "fetch clip: HTTP 304"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(TestServer::Serve(
        [&](const RawRequest&) { return "HTTP/1.1 " + std::string(c.answer) + "\r\n\r\n"; }));
    platform::Result<platform::http::Response> resp =
        fetchClip(ClipRouter(server.Url("")), platform::Background(), kClip);
    // An empty `want` marks success, so the row is told apart by its first character.
    if (*c.want == '\0') {
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      EXPECT_EQ("", ReadSome(resp->Body()));
    } else {
      ASSERT_FALSE(resp.has_value());
      EXPECT_EQ(c.want, resp.error().Message());
    }
  }
}

// Covers the two failures that come before any HTTP answer: a context that is already cancelled
// and a base URL that does not parse.
TEST(FetchClipTest, NoResponse) {
  TestServer server(TestServer::Serve([](const RawRequest&) { return Reply(200); }));
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  // Cancelled before the call, so the result does not depend on timing and the server must see no
  // connection.
  cancel();
  platform::Result<platform::http::Response> resp =
      fetchClip(ClipRouter(server.Url("")), ctx, kClip);
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().Message(), StartsWith("fetch clip: "));
  // The cause has to stay recognisable through the "fetch clip" wrapping, so that callers can tell
  // a cancellation from a network error.
  EXPECT_TRUE(platform::IsCancelled(resp.error()));
  EXPECT_EQ(0, server.Accepted());

  // The bracket of the IPv6 host is never closed. The message starts with "parse zanth_base_url: "
  // and not "fetch clip: ", because fetchClip passes URL errors on unwrapped.
  resp = fetchClip(ClipRouter("http://[::1"), platform::Background(), kClip);
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().Message(), StartsWith("parse zanth_base_url: "));
}

}  // namespace
}  // namespace router::detail
