#include "platform/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/http_testing.hpp"
#include "platform/pipe.hpp"
#include "platform/testing.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using httptest::Connection;
using httptest::RawRequest;
using httptest::Reply;
using httptest::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using testing::ReadAll;

std::string Get(const Client& client, const std::string& url) {
  Result<Response> resp = client.Send(Background(), {.url = url});
  if (!resp) return "error: " + resp.error().Message();
  Result<std::string> body = ReadAll(resp->Body());
  return std::to_string(resp->StatusCode()) + " " + body.value_or("<read failed>");
}

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() {
  TestServer probe([](Connection&) {});
  return probe.Port();  // the listener closes with the server
}

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GlobalInit(); }
  Client client_;
};

TEST_F(HttpTest, ReturnsFinalStatusHeadersAndBody) {
  TestServer server([](Connection& conn) {
    std::optional<RawRequest> req = conn.ReadHead();
    if (!req) return;
    conn.Write(
        "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
        "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\ncontent-type: text/html\r\n"
        "X-Multi: a\r\nX-Multi: b\r\nX-Spaces:   padded value  \r\nContent-Length: 5\r\n\r\nhello");
  });

  Result<Response> resp = client_.Send(Background(), {.url = server.Url("/clip")});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(206, resp->StatusCode());
  EXPECT_EQ("HTTP/1.1", resp->Proto());
  EXPECT_EQ("video/mp4", resp->Header().Get("CONTENT-TYPE"));
  EXPECT_EQ("a", resp->Header().Get("x-multi"));
  EXPECT_EQ("padded value", resp->Header().Get("X-Spaces"));
  EXPECT_FALSE(resp->Header().Has("X-Interim"));
  EXPECT_EQ(5, resp->ContentLength());
  EXPECT_EQ("hello", ReadAll(resp->Body()).value_or("<error>"));
  EXPECT_EQ(0u, resp->Body().Read(std::span<char>()).value_or(99));

  resp->Close();
  resp->Close();
  EXPECT_FALSE(resp->Body().Read(std::span<char>()).has_value());
}

TEST_F(HttpTest, RequestHeadOnTheWire) {
  TestServer server(
      TestServer::Serve([](const RawRequest& req) { return Reply(200, req.head + req.body); }));
  const std::string base = "http://us%40r:p%3Ass@127.0.0.1:" + std::to_string(server.Port());

  Request declared{.method = "POST", .url = base + "/hook", .body = BytesBody("{\"a\":1}")};
  declared.headers.Set("x-zanth-plugin-id", "com.example.pelvane");
  declared.headers.Set("X-ZANTH-DELIVERY-ID", "front:incident:42");
  declared.headers.Set("content-type", "application/json");
  declared.headers.Set("X-Empty", "");
  declared.headers.Set("X-Tab", "a\tb");
  Result<Response> resp = client_.Send(Background(), std::move(declared));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  const std::string wire = ReadAll(resp->Body()).value_or("<error>");
  EXPECT_THAT(wire, HasSubstr("POST /hook HTTP/1.1\r\n"));
  EXPECT_THAT(wire, HasSubstr("\r\nX-Zanth-Plugin-Id: com.example.pelvane\r\n"));
  EXPECT_THAT(wire, HasSubstr("\r\nX-Zanth-Delivery-Id: front:incident:42\r\n"));
  EXPECT_THAT(wire, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(wire, HasSubstr("\r\nX-Empty:\r\n"));
  EXPECT_THAT(wire, HasSubstr("\r\nX-Tab: a\tb\r\n"));
  EXPECT_THAT(wire, HasSubstr("\r\nAuthorization: Basic dXNAcjpwOnNz\r\n"));  // us@r:p:ss
  EXPECT_THAT(wire, HasSubstr("\r\nContent-Length: 7\r\n"));
  EXPECT_THAT(wire, HasSubstr("\r\n\r\n{\"a\":1}"));
  EXPECT_THAT(wire, Not(HasSubstr("Expect")));
  EXPECT_THAT(wire, Not(HasSubstr("Accept")));
  EXPECT_THAT(wire, Not(HasSubstr("Transfer-Encoding")));

  // A body of unknown length goes chunked, with no invented media type.
  Pipe pipe = MakePipe();
  std::jthread producer([writer = pipe.writer] {
    if (writer->Write("streamed ") && writer->Write("body")) writer->Close();
  });
  Request streamed{.method = "PUT", .url = base + "/put", .body = pipe.reader};
  streamed.headers.Set("Authorization", "Bearer tok");
  resp = client_.Send(Background(), std::move(streamed));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  const std::string wire2 = ReadAll(resp->Body()).value_or("<error>");
  EXPECT_THAT(wire2, HasSubstr("PUT /put HTTP/1.1\r\n"));
  EXPECT_THAT(wire2, HasSubstr("\r\nTransfer-Encoding: chunked\r\n"));
  EXPECT_THAT(wire2, HasSubstr("\r\nAuthorization: Bearer tok\r\n"));  // not the URL's Basic
  EXPECT_THAT(wire2, HasSubstr("\r\n\r\nstreamed body"));
  EXPECT_THAT(wire2, Not(HasSubstr("Content-Type")));
  EXPECT_THAT(wire2, Not(HasSubstr("Content-Length")));
  EXPECT_THAT(wire2, Not(HasSubstr("Expect")));
  EXPECT_THAT(wire + wire2, Not(HasSubstr("User-Agent")));  // the client names none of its own

  // A client's User-Agent follows the request's own fields, unless the request names one.
  const Client named({.user_agent = "pelvane/9.9"});
  for (const char* own : {"", "other/1"}) {
    SCOPED_TRACE(own);
    Request req{.url = base + "/ua"};
    req.headers.Set("X-First", "1");
    if (*own != '\0') req.headers.Set("user-agent", own);
    resp = named.Send(Background(), std::move(req));
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    const std::string head = ReadAll(resp->Body()).value_or("<error>");
    const std::string want = *own != '\0' ? own : "pelvane/9.9";
    EXPECT_THAT(head, HasSubstr("\r\nX-First: 1\r\nUser-Agent: " + want + "\r\n"));
    EXPECT_EQ(head.find("User-Agent"), head.rfind("User-Agent"));
  }
}

TEST_F(HttpTest, InvalidRequestsAreRefusedBeforeAnythingIsSent) {
  TestServer server(TestServer::Serve([](const RawRequest&) { return Reply(200); }));
  struct Case {
    const char* name;
    const char* method;
    const char* header;
    std::string value;
    const char* want;
  };
  const Case cases[] = {
      {"CR LF in value", "POST", "X-Zanth-Delivery-ID", "cam:incident:1\r\nX-Injected: yes",
       "invalid header field value for \"X-Zanth-Delivery-ID\""},
      {"LF alone", "GET", "Authorization", "Bearer secret-tok\n", "invalid header field value"},
      {"control byte", "GET", "X-A", "a\x01z", "invalid header field value"},
      {"DEL", "GET", "X-A", "a\x7fz", "invalid header field value"},
      {"NUL", "GET", "X-A", std::string("a\0z", 3), "invalid header field value"},
      {"space in name", "GET", "X Bad", "v", "invalid header field name \"X Bad\""},
      {"colon in name", "GET", "X-A:", "v", "invalid header field name"},
      {"empty name", "GET", "", "v", "invalid header field name \"\""},
      {"bad method", "GE T", "X-A", "v", "invalid method \"GE T\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req{.method = c.method, .url = server.Url("/x"), .body = BytesBody("x")};
    req.headers.Set(c.header, c.value);
    Result<Response> resp = client_.Send(Background(), std::move(req));
    ASSERT_FALSE(resp.has_value());
    EXPECT_THAT(resp.error().Message(), HasSubstr(c.want));
    EXPECT_THAT(resp.error().Message(), Not(HasSubstr("secret-tok")));
  }
  EXPECT_EQ(0, server.Accepted());
}

TEST_F(HttpTest, AlreadyCancelledContextSendsNothing) {
  TestServer server(TestServer::Serve([](const RawRequest&) { return Reply(200); }));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Result<Response> resp = client_.Send(ctx, {.url = server.Url()});
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(IsCancelled(resp.error()));
  EXPECT_EQ("Get \"" + server.Url() + "\": context canceled", resp.error().Message());
  EXPECT_EQ(0, server.Accepted());
}

// ---- Redirects ----

// Answers /hop/<n> with a redirect of `status` to /hop/<n+1>, up to /hop/<last>, which says "end".
// Notes each request as "<method> <target> <body>".
TestServer::Handler RedirectChain(TestServer& server, int status, int last) {
  return TestServer::Serve([&server, status, last](const RawRequest& req) {
    server.Note(req.method + " " + req.target + " " + req.body +
                " ct=" + req.Header("Content-Type").value_or("-"));
    const int n = std::stoi(req.target.substr(req.target.rfind('/') + 1));
    if (n >= last) return Reply(200, "end");
    return Reply(status, "moved", {{"Location", "/hop/" + std::to_string(n + 1)}});
  });
}

TEST_F(HttpTest, FollowsAtMostTenRequests) {
  TestServer nine([&](Connection& c) { RedirectChain(nine, 302, 10)(c); });
  EXPECT_EQ("200 end", Get(client_, nine.Url("/hop/1")));
  EXPECT_EQ(10u, nine.Journal().size());

  TestServer endless([&](Connection& c) { RedirectChain(endless, 307, 1000)(c); });
  Result<Response> resp = client_.Send(Background(), {.url = endless.Url("/hop/1")});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ("Get \"" + endless.Url("/hop/10") + "\": stopped after 10 redirects",
            resp.error().Message());
  EXPECT_EQ(10u, endless.Journal().size());
}

TEST_F(HttpTest, RedirectsThatAreNotFollowed) {
  TestServer server(TestServer::Serve([](const RawRequest& req) {
    if (req.target == "/300") return Reply(300, "choices", {{"Location", "/elsewhere"}});
    if (req.target == "/304") return Reply(304, "", {{"Location", "/elsewhere"}});
    if (req.target == "/302-bare") return Reply(302, "no location");
    if (req.target == "/302") return Reply(302, "moved", {{"Location", "/elsewhere"}});
    return Reply(200, "followed");
  }));
  EXPECT_EQ("300 choices", Get(client_, server.Url("/300")));
  EXPECT_EQ("304 ", Get(client_, server.Url("/304")));
  EXPECT_EQ("302 no location", Get(client_, server.Url("/302-bare")));
  EXPECT_EQ("200 followed", Get(client_, server.Url("/302")));

  const Client stop = client_.WithRedirectPolicy(RedirectPolicy::kStopAtFirst);
  EXPECT_EQ("302 moved", Get(stop, server.Url("/302")));
  EXPECT_EQ(RedirectPolicy::kFollow, client_.Options().redirects);
}

TEST_F(HttpTest, RedirectMethodAndBodyRules) {
  struct Case {
    int status;
    bool replayable;
    const char* want_status;
    const char* want_second;  // the redirected request, or "" when not followed
  };
  const Case cases[] = {
      {301, true, "200", "GET /hop/2  ct=-"},
      {302, true, "200", "GET /hop/2  ct=-"},
      {303, false, "200", "GET /hop/2  ct=-"},
      {307, true, "200", "POST /hop/2 payload ct=text/plain"},
      {308, true, "200", "POST /hop/2 payload ct=text/plain"},
      {307, false, "307", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.replayable ? " bytes" : " stream"));
    TestServer chain([&](Connection& conn) { RedirectChain(chain, c.status, 2)(conn); });
    std::shared_ptr<BodySource> body = BytesBody("payload");
    Pipe pipe = MakePipe();
    std::jthread producer;
    if (!c.replayable) {
      body = pipe.reader;
      producer = std::jthread([writer = pipe.writer] {
        if (writer->Write("payload")) writer->Close();
      });
    }
    Request req{.method = "POST", .url = chain.Url("/hop/1"), .body = body};
    req.headers.Set("Content-Type", "text/plain");
    Result<Response> resp = client_.Send(Background(), std::move(req));
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(c.want_status, std::to_string(resp->StatusCode()));
    std::vector<std::string> seen = chain.Journal();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ("POST /hop/1 payload ct=text/plain", seen[0]);
    EXPECT_EQ(c.want_second, seen.size() > 1 ? seen[1] : "");
  }
}

TEST_F(HttpTest, RedirectToAnotherSchemeFails) {
  TestServer server(TestServer::Serve([](const RawRequest&) {
    return Reply(302, "", {{"Location", "ftp://files.example/x"}});
  }));
  Result<Response> resp = client_.Send(Background(), {.url = server.Url("/")});
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().Message(), HasSubstr("redirect to unsupported protocol scheme \"ftp\""));
}

TEST_F(HttpTest, AuthorizationFollowsOnlyToTheFirstHostAndItsSubdomains) {
  // localhost, sub.localhost and 127.0.0.1 all reach this server; the path names the next hops.
  TestServer server([&](Connection& c) {
    TestServer::Serve([&](const RawRequest& req) {
      const std::string host = req.Header("Host").value_or("?");
      server.Note(host.substr(0, host.find(':')) + " " +
                  req.Header("Authorization").value_or("none"));
      const std::string rest = req.target.substr(1);  // "<host>/<host>/..."
      if (rest.empty()) return Reply(200, "done");
      const std::string next = rest.substr(0, rest.find('/'));
      const std::string after = rest.size() > next.size() ? rest.substr(next.size()) : "/";
      return Reply(302, "",
                   {{"Location", "http://" + next + ":" + std::to_string(server.Port()) + after}});
    })(c);
  });
  struct Case {
    const char* name;
    const char* first;
    const char* path;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"same host, other case",
       "localhost",
       "/LOCALHOST/",
       {"localhost Bearer t", "LOCALHOST Bearer t"}},
      {"subdomain",
       "localhost",
       "/sub.localhost/",
       {"localhost Bearer t", "sub.localhost Bearer t"}},
      {"other host", "localhost", "/127.0.0.1/", {"localhost Bearer t", "127.0.0.1 none"}},
      {"parent domain",
       "sub.localhost",
       "/localhost/",
       {"sub.localhost Bearer t", "localhost none"}},
      {"back to the first host stays dropped",
       "localhost",
       "/127.0.0.1/localhost/",
       {"localhost Bearer t", "127.0.0.1 none", "localhost none"}},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req{.url = "http://" + std::string(c.first) + ":" + std::to_string(server.Port()) +
                       c.path};
    req.headers.Set("Authorization", "Bearer t");
    Result<Response> resp = client_.Send(Background(), std::move(req));
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(200, resp->StatusCode());
    std::vector<std::string> journal = server.Journal();
    EXPECT_EQ(c.want,
              std::vector<std::string>(journal.begin() + static_cast<long>(seen), journal.end()));
    seen = journal.size();
  }
}

// ---- Time limits and cancellation ----

// The most that a limit or a cancellation may take to end a request here. The faults these tests
// look for leave the request hung for good (the server never ends it), so the bound only needs to
// lie far above what a loaded 2-core machine under ThreadSanitizer adds; how soon a request ends
// is measured in bench/cancel_latency.
constexpr auto kEndsWithin = 60s;

TEST_F(HttpTest, TimeLimitFiresWhileBodyIsReadSlowly) {
  TestServer server([](Connection& conn) {
    if (!conn.ReadHead()) return;
    if (!conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) return;
    while (conn.Write("x")) std::this_thread::sleep_for(10ms);  // a body that trickles
  });
  Client client({.timeout = 600ms});
  const Clock::time_point start = Clock::now();
  Result<Response> resp = client.Send(Background(), {.url = server.Url()});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();

  std::size_t received = 0;
  Result<std::size_t> n;
  char buf[100];
  while ((n = resp->Body().Read(buf)) && *n > 0) received += *n;
  const Clock::duration elapsed = Clock::now() - start;
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(IsDeadlineExceeded(n.error()));
  EXPECT_EQ("client time limit of 600ms exceeded while reading body", n.error().Message());
  EXPECT_GT(received, 0u);
  EXPECT_GE(elapsed, 590ms);  // libcurl's own backstop counts whole milliseconds
  EXPECT_LT(elapsed, kEndsWithin);  // the trickling body would take 1000 s
}

TEST_F(HttpTest, CancellationAndDeadlinesEndAHungRequest) {
  enum Cause { kCancel, kContextDeadline, kClientLimit };
  struct Case {
    const char* name;
    bool head_sent;  // the server sends the head, then nothing
    Cause cause;
    const char* want;
  };
  const Case cases[] = {
      {"cancel awaiting head", false, kCancel, "context canceled"},
      {"cancel reading body", true, kCancel, "context canceled"},
      {"context deadline awaiting head", false, kContextDeadline, "context deadline exceeded"},
      {"context deadline reading body", true, kContextDeadline, "context deadline exceeded"},
      {"client limit awaiting head", false, kClientLimit,
       "client time limit of 300ms exceeded while awaiting headers"},
      {"client limit reading body", true, kClientLimit,
       "client time limit of 300ms exceeded while reading body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](Connection& conn) {
      if (!conn.ReadHead()) return;
      if (c.head_sent) conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
      server.Note("request");
      conn.ReadUntilClosed();
    });

    const Clock::time_point start = Clock::now();  // before either limit starts to run
    Client client({.timeout = c.cause == kClientLimit ? 300ms : 0ms});
    auto [ctx, cancel] =
        c.cause == kContextDeadline ? WithTimeout(Background(), 300ms) : WithCancel(Background());
    std::atomic<Clock::rep> cancelled_at{0};
    auto cancel_later = [&, &cancel = cancel] {
      return std::jthread([&] {
        if (!server.WaitForJournal(1)) return;
        cancelled_at = Clock::now().time_since_epoch().count();
        cancel();
      });
    };

    std::jthread canceller;
    if (c.cause == kCancel && !c.head_sent) canceller = cancel_later();
    Result<Response> resp = client.Send(ctx, {.url = server.Url()});
    std::optional<Error> err;
    if (!c.head_sent) {
      ASSERT_FALSE(resp.has_value());
      err = resp.error();
    } else {
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      if (c.cause == kCancel) canceller = cancel_later();
      Result<std::string> body = ReadAll(resp->Body());
      ASSERT_FALSE(body.has_value());
      err = body.error();
    }
    const Clock::time_point end = Clock::now();
    canceller = {};

    EXPECT_THAT(err->Message(), ::testing::EndsWith(c.want));
    if (c.cause == kCancel) {
      EXPECT_TRUE(IsCancelled(*err));
      EXPECT_LT(end - Clock::time_point(Clock::duration(cancelled_at.load())), kEndsWithin);
    } else {
      EXPECT_TRUE(IsDeadlineExceeded(*err));
      EXPECT_FALSE(IsCancelled(*err));
      EXPECT_GE(end - start, 290ms);
      EXPECT_LT(end - start, kEndsWithin);
    }
  }
}

// ---- Streaming ----

TEST_F(HttpTest, StreamsA128MiBDownloadThroughTheBoundedBuffer) {
  constexpr std::uint64_t kSize = 128ull << 20;
  TestServer server([&](Connection& conn) {
    if (conn.ReadHead()) httptest::WritePatternClip(conn, kSize);
  });

  Result<Response> resp = client_.Send(Background(), {.url = server.Url("/clip.mp4")});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(static_cast<std::int64_t>(kSize), resp->ContentLength());
  httptest::Fnv1a got;
  // Reads of changing sizes, so that bytes reach the caller both straight from the transfer and
  // through its buffer, and in order.
  constexpr std::size_t kReadSizes[] = {32 * 1024, 1, 5000, 100 * 1024, 16 * 1024};
  std::vector<char> buf(100 * 1024);
  for (std::size_t i = 0;; ++i) {
    const std::size_t want = kReadSizes[i % std::size(kReadSizes)];
    Result<std::size_t> n = resp->Body().Read(std::span<char>(buf.data(), want));
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    if (*n == 0) break;
    got.Add(std::string_view(buf.data(), *n));
  }
  EXPECT_EQ(kSize, got.Size());
  EXPECT_EQ(httptest::PatternHash(kSize), got.Hash());
}

TEST_F(HttpTest, RelaysADownloadIntoAStreamedUpload) {
  // The delivery's shape: a writer thread reads a download's body and feeds it through a pipe into
  // an upload that this thread sends.
  constexpr std::uint64_t kSize = 24ull << 20;
  TestServer source([&](Connection& conn) {
    if (!conn.ReadHead()) return;
    if (!conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    std::vector<char> block(100000);
    for (std::uint64_t off = 0; off < kSize; off += block.size()) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), kSize - off));
      httptest::FillPattern(off, std::span<char>(block.data(), n));
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      if (!conn.Write(size_line) || !conn.Write(std::string_view(block.data(), n)) ||
          !conn.Write("\r\n")) {
        return;
      }
    }
    conn.Write("0\r\n\r\n");
  });
  httptest::Fnv1a received;
  TestServer sink([&](Connection& conn) {
    std::optional<RawRequest> req = conn.ReadHead();
    if (!req || req->Header("Transfer-Encoding") != "chunked") return;
    if (!conn.ReadBody(*req, [&](std::string_view piece) { received.Add(piece); })) return;
    conn.Write(Reply(201, "stored"));
  });

  Result<Response> clip = client_.Send(Background(), {.url = source.Url("/clip")});
  ASSERT_TRUE(clip.has_value()) << clip.error().Message();
  Pipe pipe = MakePipe();
  std::jthread writer([&] {
    std::vector<char> buf(32 * 1024);
    for (;;) {
      Result<std::size_t> n = clip->Body().Read(buf);
      if (!n) return pipe.writer->CloseWithError(n.error());
      if (*n == 0) return pipe.writer->Close();
      if (!pipe.writer->Write(std::string_view(buf.data(), *n))) return;
    }
  });
  const Client delivery = client_.WithRedirectPolicy(RedirectPolicy::kStopAtFirst);
  Result<Response> resp =
      delivery.Send(Background(), {.method = "POST", .url = sink.Url("/in"), .body = pipe.reader});
  writer.join();
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ("stored", ReadAll(resp->Body()).value_or("<error>"));
  EXPECT_EQ(201, resp->StatusCode());

  EXPECT_EQ(kSize, received.Size());
  EXPECT_EQ(httptest::PatternHash(kSize), received.Hash());
}

TEST_F(HttpTest, EarlyAnswerReleasesABlockedProducer) {
  TestServer server([](Connection& conn) {
    if (!conn.ReadHead()) return;
    conn.Write(
        "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\nConnection: close\r\n\r\ntoo big!");
  });
  Pipe pipe = MakePipe();
  std::optional<Error> producer_error;
  std::jthread producer([&] {
    const std::string chunk(1 << 20, 'z');
    for (;;) {
      if (Status st = pipe.writer->Write(chunk); !st) {
        producer_error = st.error();
        return;
      }
    }
  });
  Result<Response> resp =
      client_.Send(Background(), {.method = "POST", .url = server.Url("/in"), .body = pipe.reader});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(413, resp->StatusCode());
  producer.join();  // would hang if the producer were still blocked
  ASSERT_TRUE(producer_error.has_value());
  EXPECT_EQ("the server answered before the request body was sent", producer_error->Message());
  EXPECT_EQ("too big!", ReadAll(resp->Body()).value_or("<error>"));
}

TEST_F(HttpTest, FailingBodyFailsTheSendWithoutEndingTheChunkedBody) {
  TestServer server([&](Connection& conn) {
    std::optional<RawRequest> req = conn.ReadHead();
    if (!req) return;
    const bool complete = conn.ReadBody(*req);
    server.Note(complete ? "complete body" : "truncated body: " + req->body);
  });
  Pipe pipe = MakePipe();
  std::jthread producer([writer = pipe.writer] {
    if (writer->Write("--boundary\r\n")) writer->CloseWithError(Error("stream clip: empty MP4"));
  });
  Result<Response> resp =
      client_.Send(Background(), {.method = "POST", .url = server.Url("/in"), .body = pipe.reader});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ("Post \"" + server.Url("/in") + "\": stream clip: empty MP4", resp.error().Message());
  ASSERT_TRUE(server.WaitForJournal(1));
  EXPECT_EQ("truncated body: --boundary\r\n", server.Journal()[0]);
}

// ---- Connections and threads ----

TEST_F(HttpTest, ReusesConnectionsAndRecoversFromAnAbortedBody) {
  TestServer server(TestServer::Serve([](const RawRequest& req) {
    return Reply(200, req.target == "/big" ? std::string(1 << 20, 'b') : "ok");
  }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ("200 ok", Get(client_, server.Url("/small")));
  Result<Response> posted = client_.Send(
      Background(),
      {.method = "POST", .url = server.Url("/small"), .body = BytesBody("replayable")});
  ASSERT_TRUE(posted.has_value()) << posted.error().Message();
  posted->Close();
  EXPECT_EQ(1, server.Accepted());

  // A streamed body goes over a connection idle for less than a second, too.
  Pipe pipe = MakePipe();
  pipe.writer->Close();
  Result<Response> streamed = client_.Send(
      Background(), {.method = "POST", .url = server.Url("/small"), .body = pipe.reader});
  ASSERT_TRUE(streamed.has_value()) << streamed.error().Message();
  streamed->Close();
  EXPECT_EQ(1, server.Accepted());

  Result<Response> big = client_.Send(Background(), {.url = server.Url("/big")});
  ASSERT_TRUE(big.has_value());
  char buf[10];
  ASSERT_TRUE(big->Body().Read(buf).has_value());
  big->Close();  // unfinished: aborted, and its connection closed rather than reused
  EXPECT_EQ("200 ok", Get(client_, server.Url("/small")));
}

TEST_F(HttpTest, AStreamedBodyNeverGoesOverAConnectionIdleForASecondOrMore) {
  // A server may close an idle connection just as a request starts on it; a body that cannot be
  // sent again whole is kept off connections idle long enough for that.
  TestServer server(TestServer::Serve([](const RawRequest&) { return Reply(200, "ok"); }));
  const auto post_streamed = [&] {
    Pipe pipe = MakePipe();
    std::jthread producer([w = pipe.writer] {
      if (w->Write("streamed")) w->Close();
    });
    Result<Response> resp = client_.Send(
        Background(), {.method = "POST", .url = server.Url("/in"), .body = pipe.reader});
    return resp ? std::to_string(resp->StatusCode()) + " " + ReadAll(resp->Body()).value_or("")
                : "error: " + resp.error().Message();
  };
  EXPECT_EQ("200 ok", post_streamed());
  EXPECT_EQ("200 ok", post_streamed());
  EXPECT_EQ(1, server.Accepted());

  std::this_thread::sleep_for(2100ms);  // ages the connection; libcurl counts whole seconds
  EXPECT_EQ("200 ok", post_streamed());
  EXPECT_EQ(2, server.Accepted());
}

TEST_F(HttpTest, AStreamedBodyCutOffOnAKeptAliveConnectionIsAStaleConnection) {
  // The server answers a connection's first request and closes the connection after 256 KiB of
  // the next one's body, more than is kept for a resend; with `cut_at_once` it does so on a
  // connection's first request too.
  std::atomic<bool> cut_at_once = false;
  TestServer server([&](Connection& conn) {
    for (int served = 0;; ++served) {
      std::optional<RawRequest> req = conn.ReadHead();
      if (!req) return;
      if (served > 0 || cut_at_once.load()) {
        std::size_t read = 0;
        conn.ReadBody(*req, [&](std::string_view piece) {
          read += piece.size();
          if (read >= 256 * 1024) conn.CloseNow();
        });
        return;
      }
      if (!conn.ReadBody(*req) || !conn.Write(Reply(200, "ok"))) return;
    }
  });
  // A streamed body of 1 MiB: far more than is kept for a resend.
  const auto post_streamed = [&]() -> Status {
    Pipe pipe = MakePipe();
    std::jthread producer([w = pipe.writer] {
      const std::string piece(64 * 1024, 's');
      for (int i = 0; i < 16; ++i) {
        if (!w->Write(piece)) return;
      }
      w->Close();
    });
    Result<Response> resp = client_.Send(
        Background(), {.method = "POST", .url = server.Url("/in"), .body = pipe.reader});
    pipe.reader->Close();
    if (!resp) return Fail(resp.error());
    return {};
  };
  Result<Response> first = client_.Send(
      Background(), {.method = "POST", .url = server.Url("/in"), .body = BytesBody("first")});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_EQ("ok", ReadAll(first->Body()).value_or(""));
  first->Close();

  const Status on_kept_alive = post_streamed();
  ASSERT_FALSE(on_kept_alive.has_value());
  EXPECT_TRUE(Is(on_kept_alive.error(), ErrorKind::kStaleConnection))
      << on_kept_alive.error().Message();

  cut_at_once = true;
  const Status on_new = post_streamed();
  ASSERT_FALSE(on_new.has_value());
  EXPECT_FALSE(Is(on_new.error(), ErrorKind::kStaleConnection)) << on_new.error().Message();
}

TEST_F(HttpTest, EachPeerKeepsItsConnectionWhileAnotherRequestHoldsAHandle) {
  // The poll cycle's pattern: a clip response stays open while a delivery goes to the webhook,
  // and a heartbeat to the Zanth server may come in between. Each peer keeps its connection: the
  // heartbeat must not take the handle whose cache holds the webhook's connection.
  TestServer zanth(TestServer::Serve([](const RawRequest&) { return Reply(200, "zanth"); }));
  TestServer webhook(TestServer::Serve([](const RawRequest&) { return Reply(200, "stored"); }));
  for (int i = 0; i < 4; ++i) {
    Result<Response> clip = client_.Send(Background(), {.url = zanth.Url("/clip")});
    ASSERT_TRUE(clip.has_value()) << clip.error().Message();
    EXPECT_EQ("200 zanth", Get(client_, zanth.Url("/heartbeat")));
    Result<Response> delivered = client_.Send(
        Background(), {.method = "POST", .url = webhook.Url("/in"), .body = BytesBody("incident")});
    ASSERT_TRUE(delivered.has_value()) << delivered.error().Message();
    EXPECT_EQ("stored", ReadAll(delivered->Body()).value_or("<error>"));
    delivered->Close();
    EXPECT_EQ("zanth", ReadAll(clip->Body()).value_or("<error>"));
    clip->Close();
  }
  EXPECT_EQ(1, webhook.Accepted());
  EXPECT_EQ(2, zanth.Accepted());  // the clip's and the heartbeat's, one while the other is busy
}

TEST_F(HttpTest, ConcurrentRequestsFromSeveralThreads) {
  TestServer server(
      TestServer::Serve([](const RawRequest& req) { return Reply(200, req.target); }));
  const Client shared({.timeout = 30s});
  std::atomic<int> ok = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        const Client mine =
            t % 2 ? shared.WithRedirectPolicy(RedirectPolicy::kStopAtFirst) : shared;
        for (int i = 0; i < 25; ++i) {
          const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
          if (Get(mine, server.Url(path)) == "200 " + path) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(100, ok.load());
}

TEST_F(HttpTest, DefaultClientHasNoTimeLimitAndFollowsRedirects) {
  EXPECT_EQ(0ms, DefaultClient().Options().timeout);
  EXPECT_EQ(RedirectPolicy::kFollow, DefaultClient().Options().redirects);
  TestServer server(TestServer::Serve([](const RawRequest& req) {
    return req.target == "/a" ? Reply(308, "", {{"Location", "/b"}}) : Reply(200, "b");
  }));
  EXPECT_EQ("200 b", Get(DefaultClient(), server.Url("/a")));
}

// ---- Connect ----

TEST_F(HttpTest, ConnectOpensAConnectionAndClosesItWithoutARequest) {
  TestServer server([&](Connection& conn) {
    server.Note(conn.ReadHead() ? "request" : "closed without a request");
  });
  const Client client({.timeout = 30s});
  const Status st = client.Connect(Background(), server.Url("/hook"));
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(server.WaitForJournal(1));
  EXPECT_EQ(std::vector<std::string>{"closed without a request"}, server.Journal());

  const std::string refused = "127.0.0.1:" + std::to_string(ClosedPort());
  struct Case {
    const char* name;
    std::string url;
    std::string want;  // the start of the message
  };
  const Case cases[] = {
      {"refused", "http://user:pw-5e1b@" + refused + "/hook",
       "Connect \"http://user:xxxxx@" + refused + "/hook\": "},
      {"another scheme", "ftp://127.0.0.1/x", R"(Connect "ftp://127.0.0.1/x": unsupported)"},
      {"not a URL", "hooks.example", "Connect request: parse URL: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status failed = client.Connect(Background(), c.url);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().Message(), ::testing::StartsWith(c.want));
    EXPECT_THAT(failed.error().Message(), Not(HasSubstr("pw-5e1b")));
  }
  EXPECT_EQ(1, server.Accepted());
}

// ---- Secrets ----

TEST_F(HttpTest, ErrorsNeverCarryPasswordsOrTokens) {
  const std::string kPassword = "pw-7f3a9c";
  const std::string kToken = "tok-51d2e8";
  const std::string creds = "user:" + kPassword + "@";
  TestServer server(TestServer::Serve([&](const RawRequest& req) {
    if (req.target == "/ftp") {
      return Reply(302, "", {{"Location", "ftp://" + creds + "files.example/x"}});
    }
    return Reply(
        302, "",
        {{"Location", "http://" + creds + "127.0.0.1:" + std::to_string(server.Port()) + "/loop"}});
  }));
  TestServer silent([](Connection& conn) {
    if (conn.ReadHead()) conn.ReadUntilClosed();
  });
  const std::string local = "http://" + creds + "127.0.0.1:";
  struct Case {
    const char* name;
    std::string url;
    std::string authorization;
    std::chrono::milliseconds timeout;
  };
  const Case cases[] = {
      {"connection refused", local + std::to_string(ClosedPort()) + "/x", "Bearer " + kToken, 0ms},
      {"too many redirects", local + std::to_string(server.Port()) + "/start", "Bearer " + kToken,
       0ms},
      {"redirect to another scheme", local + std::to_string(server.Port()) + "/ftp",
       "Bearer " + kToken, 0ms},
      {"time limit", local + std::to_string(silent.Port()) + "/", "Bearer " + kToken, 200ms},
      {"invalid header value", local + std::to_string(server.Port()) + "/",
       "Bearer " + kToken + "\r\n", 0ms},
      {"unusable URL", "http://" + creds + "bad host/", "Bearer " + kToken, 0ms},
      {"Basic only", local + std::to_string(ClosedPort()) + "/x", "", 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req{.url = c.url};
    if (!c.authorization.empty()) req.headers.Set("Authorization", c.authorization);
    Result<Response> resp = Client({.timeout = c.timeout}).Send(Background(), std::move(req));
    ASSERT_FALSE(resp.has_value());
    const std::string& msg = resp.error().Message();
    EXPECT_THAT(msg, Not(HasSubstr(kPassword)));
    EXPECT_THAT(msg, Not(HasSubstr(kToken)));
    EXPECT_THAT(msg, Not(HasSubstr("dXNlcjpwdy03ZjNhOWM")));  // base64 of user:<password>
  }
}

}  // namespace
}  // namespace platform::http
