/*
 * Runs Heartbeat and Do against a local HTTP server and checks both what went over the wire and
 * what the caller gets back. HeartbeatServer stores requests as they arrive and answers with the
 * status last set; its mutex guards both against the test's own calls. RuntimeFor builds the
 * Runtime under test from the server's address, and the tests then read the recorded request
 * through Last() or count them through Requests().
 */
#include "sidecar/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http_testing.hpp"

namespace sidecar {
namespace {

using platform::httptest::RawRequest;
using platform::httptest::TestServer;

// A Zanth server stand-in that records every request and answers with a settable status.
class HeartbeatServer {
 public:
  HeartbeatServer()
      : server_(TestServer::Serve([this](const RawRequest& req) {
          std::lock_guard lock(mu_);
          requests_.push_back(req);
          const int status = status_;
          // Content-Length must equal the size of the body: "nope" and its line feed make 5.
          return "HTTP/1.1 " + std::to_string(status) +
                 " X\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nnope\n";
        })) {}

  std::string Url(std::string_view path = "") const { return server_.Url("") + std::string(path); }
  void SetStatus(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  // Returns a copy, so the caller can read it after the lock is released.
  std::vector<RawRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Needs at least one recorded request, since back() on an empty vector is undefined; the tests
  // assert that the send succeeded before they call it.
  RawRequest Last() {
    std::lock_guard lock(mu_);
    return requests_.back();
  }

 private:
  std::mutex mu_;
  int status_ = 204;                  // guarded by mu_
  std::vector<RawRequest> requests_;  // guarded by mu_
  // Declared last, so that it is constructed after, and destroyed before, the mutex, status and
  // list that its handler uses.
  TestServer server_;
};

Runtime RuntimeFor(const std::string& base, std::string token = "") {
  return Runtime{.Client = platform::http::Client({.timeout = std::chrono::seconds(30)}),
                 .BaseURL = base,
                 .Token = std::move(token)};
}

TEST(RuntimeHeartbeatTest, PostsReadinessAndTrimmedHealthAsCompactJson) {
  HeartbeatServer server;
  // The base URL ends with "/", yet the target expected below has a single slash before "api".
  ASSERT_TRUE(RuntimeFor(server.Url("/"), "  tok-123 \n")
                  .Heartbeat(platform::Background(), true, "  all good\r\n"));

  RawRequest req = server.Last();
  EXPECT_EQ("POST", req.method);
  EXPECT_EQ("/api/plugin/heartbeat", req.target);
  EXPECT_EQ(R"({"ready":true,"health":"all good"})", req.body);
  EXPECT_EQ("application/json", req.Header("Content-Type").value_or(""));
  EXPECT_EQ("Bearer tok-123", req.Header("Authorization").value_or(""));
  // A Content-Length without a Transfer-Encoding shows that the body went out with its size known,
  // not in chunks.
  EXPECT_EQ(std::to_string(req.body.size()), req.Header("Content-Length").value_or(""));
  EXPECT_FALSE(req.Header("Transfer-Encoding").has_value());
}

TEST(RuntimeHeartbeatTest, BuildsTheUrlFromTheBaseUrlsPathAndQuery) {
  HeartbeatServer server;
  struct Case {
    const char* name;
    std::string base_suffix;
    // The expected request target: path and query as sent. In the last case the query must follow
    // the appended path, with "%20" still escaped.
    const char* target;
  } cases[] = {
      {"no path", "", "/api/plugin/heartbeat"},
      {"several trailing slashes", "///", "/api/plugin/heartbeat"},
      {"own path", "/zanth/v1//", "/zanth/v1/api/plugin/heartbeat"},
      {"own query", "/base/?site=7&x=a%20b", "/base/api/plugin/heartbeat?site=7&x=a%20b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(RuntimeFor(server.Url(c.base_suffix)).Heartbeat(platform::Background(), false, ""));
    // One server serves all cases, so the newest request is the one this case sent.
    RawRequest req = server.Last();
    EXPECT_EQ(c.target, req.target);
    EXPECT_EQ(R"({"ready":false,"health":""})", req.body);
  }
}

TEST(RuntimeHeartbeatTest, TokenOfWhiteSpaceSendsNoAuthorization) {
  HeartbeatServer server;
  ASSERT_TRUE(RuntimeFor(server.Url(), " \t ").Heartbeat(platform::Background(), true, "x"));
  EXPECT_FALSE(server.Last().Header("Authorization").has_value());
}

TEST(RuntimeHeartbeatTest, StatusOutside2xxFailsWithItsNumber) {
  // 1xx answers are interim on the wire and never reach the caller as a final status.
  HeartbeatServer server;
  struct Case {
    int status;
    // 200 and 299 are the two ends of the accepted range, and 300 is the first status above it.
    bool ok;
  } cases[] = {{200, true}, {299, true}, {300, false}, {503, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server.SetStatus(c.status);
    platform::Status st = RuntimeFor(server.Url()).Heartbeat(platform::Background(), true, "x");
    if (c.ok) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ("post heartbeat: HTTP " + std::to_string(c.status), st.error().Message());
    }
  }
}

TEST(RuntimeHeartbeatTest, CancelledContextSendsNothing) {
  HeartbeatServer server;
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  // Cancelled before the call, so the failure must come without a request reaching the server.
  cancel();
  platform::Status st = RuntimeFor(server.Url(), "tok").Heartbeat(ctx, true, "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(platform::IsCancelled(st.error()));
  EXPECT_EQ(0u, server.Requests().size());
  // rfind with position 0 can match only at the start, so a result of 0 means that the message
  // begins with this prefix.
  EXPECT_EQ(0u, st.error().Message().rfind("post heartbeat: ", 0)) << st.error().Message();
}

TEST(RuntimeHeartbeatTest, UnparsableBaseUrlFailsBeforeSending) {
  platform::Status st =
      RuntimeFor("http://exa mple.com").Heartbeat(platform::Background(), true, "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(0u, st.error().Message().rfind("parse zanth_base_url: ", 0)) << st.error().Message();
}

TEST(RuntimeDoTest, SetsBearerTokenAndFallsBackToTheDefaultClient) {
  HeartbeatServer server;
  // Do takes its address from the request, so a BaseURL that is no URL does not matter here.
  Runtime rt{.Client = std::nullopt, .BaseURL = "ignored", .Token = " secret "};
  // Comparing addresses proves that client() returns the shared default object itself, not a copy.
  EXPECT_EQ(&platform::http::DefaultClient(), &rt.client());

  platform::http::Request req{.url = server.Url("/x")};
  // An earlier value that Do must replace, not keep or add to.
  req.headers.Set("Authorization", "Basic old");
  platform::Result<platform::http::Response> resp = rt.Do(platform::Background(), std::move(req));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(204, resp->StatusCode());
  resp->Close();
  EXPECT_EQ("Bearer secret", server.Last().Header("Authorization").value_or(""));
  EXPECT_EQ("/x", server.Last().target);
}

}  // namespace
}  // namespace sidecar
