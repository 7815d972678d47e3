#include "pelvane/router/delivery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "pelvane/router/clip.hpp"
#include "pelvane/router/router_testing.hpp"
#include "platform/tls_testing.hpp"

namespace router::detail {
namespace {

using namespace router::testing;
using namespace std::chrono_literals;
using platform::testing::TempDir;
using platform::httptest::Fnv1a;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::Pair;
using ::testing::StartsWith;

Incident SampleIncident() {
  return Incident{.PluginID = std::string(pluginID),
                  .CameraID = "front-door",
                  .DeliveryID = "front-door:incident:42",
                  .Detection = {.ID = "42",
                                .TimeMS = 1700000000123,
                                .Channel = 2,
                                .EventType = "object",
                                .Label = "a<b&c caf\xC3\xA9",
                                .Confidence = 0.91,
                                .Source = "ai",
                                .SnapshotURL = ""},
                  .Clip = {.Stream = "main",
                           .FromMS = 1700000000000,
                           .ToMS = 1700000010000,
                           .Omitted = {}}};
}

// The boundary that a request's Content-Type announces, or "" when it is not 60 lower-case hex.
std::string BoundaryOf(const RawRequest& req) {
  static const std::regex kForm("multipart/form-data; boundary=([0-9a-f]{60})");
  std::smatch m;
  const std::string type = req.Header("Content-Type").value_or("");
  return std::regex_match(type, m, kForm) ? m[1].str() : "";
}

// The form up to the start of the clip's bytes, and what follows them.
std::string FormHead(const std::string& b, const std::string& metadata, const std::string& file) {
  return "--" + b + "\r\nContent-Disposition: form-data; name=metadata\r\n" +
         "Content-Type: application/json\r\n\r\n" + metadata + "\r\n--" + b +
         "\r\nContent-Disposition: form-data; filename=" + file + "; name=clip\r\n" +
         "Content-Type: video/mp4\r\n\r\n";
}
std::string FormTail(const std::string& b) { return "\r\n--" + b + "--\r\n"; }

TEST(PostIncidentTest, SendsTheFormAndHeadersExactly) {
  FakeDestination destination;
  Router r = TestRouter({.destination = destination.Url()});
  r.DestinationToken = " s3cret\t";
  const std::string clip_bytes(
      "\0\0\0\x18"
      "ftypmp42 and more",
      21);
  for (int attempt = 0; attempt < 2; ++attempt) {
    ClipReader clip(clip_bytes);
    platform::Status st = postIncident(r, platform::Background(), SampleIncident(), clip);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }

  std::vector<RawRequest> got = destination.Requests();
  ASSERT_EQ(2u, got.size());
  const RawRequest& req = got[0];
  EXPECT_EQ("POST", req.method);
  EXPECT_EQ("/hook", req.target);
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& [name, value] : req.fields) {
    if (name == "Content-Type" || name.starts_with("X-Zanth") || name == "Authorization") {
      ours.emplace_back(name, value);
    }
  }
  EXPECT_THAT(ours, ElementsAre(Pair("Content-Type", StartsWith("multipart/form-data; boundary=")),
                                Pair("X-Zanth-Plugin-Id", "dev.pelvane.incident-router"),
                                Pair("X-Zanth-Delivery-Id", "front-door:incident:42"),
                                Pair("Authorization", "Bearer s3cret")));
  EXPECT_EQ("chunked", req.Header("Transfer-Encoding"));
  EXPECT_EQ(std::nullopt, req.Header("Content-Length"));

  const std::string b = BoundaryOf(req);
  ASSERT_FALSE(b.empty()) << req.Header("Content-Type").value_or("");
  const std::string metadata =
      R"({"plugin_id":"dev.pelvane.incident-router","camera_id":"front-door",)"
      R"("delivery_id":"front-door:incident:42","detection":{"id":"42","time_ms":1700000000123,)"
      R"("playback_ms":0,"channel":2,"event_type":"object","label":"a\u003cb\u0026c café",)"
      R"("confidence":0.91,"source":"ai"},"clip":{"stream":"main","from_ms":1700000000000,)"
      R"("to_ms":1700000010000}})"
      "\n";
  EXPECT_EQ(FormHead(b, metadata, "front-door-detection-42.mp4") + clip_bytes + FormTail(b),
            req.body);

  // A second delivery of the same incident: same id, new boundary.
  EXPECT_EQ("front-door:incident:42", got[1].Header("X-Zanth-Delivery-Id"));
  EXPECT_NE(b, BoundaryOf(got[1]));
  EXPECT_FALSE(BoundaryOf(got[1]).empty());
}

TEST(PostIncidentTest, AuthorizationOnlyForANonBlankToken) {
  FakeDestination destination;
  struct Case {
    const char* token;
    std::optional<std::string> want;
  } cases[] = {{"", std::nullopt}, {" \t ", std::nullopt}, {" tok ", "Bearer tok"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    Router r = TestRouter({.destination = destination.Url()});
    r.DestinationToken = c.token;
    ClipReader clip("MP4");
    ASSERT_TRUE(postIncident(r, platform::Background(), SampleIncident(), clip).has_value());
    EXPECT_EQ(c.want, destination.Requests().back().Header("Authorization"));
  }
}

TEST(WriteIncidentMultipartTest, FileNamesAndPartHeaders) {
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"42", "form-data; filename=front-door-detection-42.mp4; name=clip"},
      {"4 2", R"(form-data; filename="front-door-detection-4 2.mp4"; name=clip)"},
      {"4\"2", R"(form-data; filename="front-door-detection-4\"2.mp4"; name=clip)"},
      {"\xC3\xA9", "form-data; filename*=utf-8''front-door-detection-%C3%A9.mp4; name=clip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Incident incident = SampleIncident();
    incident.Detection.ID = c.id;
    StringWriter out;
    platform::Result<platform::MultipartWriter> form = platform::MultipartWriter::Create(out);
    ASSERT_TRUE(form.has_value());
    ClipReader clip("MP4DATA");
    ASSERT_TRUE(writeIncidentMultipart(*form, incident, clip).has_value());

    std::vector<std::string> dispositions;
    const std::string key = "Content-Disposition: ";
    for (std::size_t at = out.text.find(key); at != std::string::npos;
         at = out.text.find(key, at + 1)) {
      dispositions.push_back(
          out.text.substr(at + key.size(), out.text.find("\r\n", at) - at - key.size()));
    }
    EXPECT_THAT(dispositions, ElementsAre("form-data; name=metadata", c.want));
    // The form is left open: the clip's bytes are the last thing written.
    EXPECT_THAT(out.text, EndsWith("Content-Type: video/mp4\r\n\r\nMP4DATA"));
  }
}

// Counts the bytes written and keeps the last few.
class TailWriter final : public platform::Writer {
 public:
  platform::Status Write(std::string_view data) override {
    size += data.size();
    tail.append(data.substr(data.size() - std::min<std::size_t>(data.size(), 64)));
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    return {};
  }
  std::uint64_t size = 0;
  std::string tail;
};

TEST(WriteIncidentMultipartTest, ClipSizeLimitsAndReadErrors) {
  const auto max = static_cast<std::uint64_t>(maxClipBytes);
  struct Case {
    const char* name;
    std::uint64_t size;
    std::string want;  // empty: success
    std::uint64_t want_read;
  } cases[] = {
      {"empty", 0, "stream clip: empty MP4", 0},
      {"one byte", 1, "", 1},
      {"at the limit", max, "", max},
      {"one byte over", max + 1, "stream clip: clip exceeds 134217728 bytes", max + 1},
      {"far over: reading stops one byte past the limit", max + 1000000,
       "stream clip: clip exceeds 134217728 bytes", max + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TailWriter out;
    platform::Result<platform::MultipartWriter> form = platform::MultipartWriter::Create(out);
    ASSERT_TRUE(form.has_value());
    ClipReader clip(c.size, 'v');
    platform::Status st = writeIncidentMultipart(*form, SampleIncident(), clip);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(c.want, st.error().Message());
    }
    EXPECT_EQ(c.want_read, clip.BytesRead());
    if (c.size == 0) {
      EXPECT_THAT(out.tail, EndsWith("Content-Type: video/mp4\r\n\r\n"));
    }
  }

  TailWriter out;
  platform::Result<platform::MultipartWriter> form = platform::MultipartWriter::Create(out);
  ASSERT_TRUE(form.has_value());
  ClipReader clip(1000, 'v');
  clip.FailAt(10, platform::Error("connection reset"));
  platform::Status st = writeIncidentMultipart(*form, SampleIncident(), clip);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ("stream clip: connection reset", st.error().Message());
}

// ---- Failures, in their order of precedence ----

using Destination = std::function<void(Connection&, TestServer&)>;

// Reads each request whole, noting "complete body" (or "truncated body ending " and its last 13
// bytes), and answers a complete one with `answer`.
Destination ReadThenAnswer(std::string answer) {
  return [answer](Connection& conn, TestServer& server) {
    while (std::optional<RawRequest> req = conn.ReadHead()) {
      std::string tail;
      const bool complete = conn.ReadBody(*req, [&](std::string_view piece) {
        tail.append(piece);
        if (tail.size() > 4096) tail.erase(0, tail.size() - 13);
      });
      server.Note(complete ? "complete body"
                           : "truncated body ending " +
                                 tail.substr(tail.size() - std::min<std::size_t>(13, tail.size())));
      if (!complete || !conn.Write(answer)) return;
    }
  };
}

// Reads the request whole, then answers 200 with a body that streams until the client closes,
// noting whether the client stopped reading well before 64 MiB.
Destination ReadThenAnswerEndlessly() {
  return [](Connection& conn, TestServer& server) {
    std::optional<RawRequest> req = conn.ReadHead();
    if (!req || !conn.ReadBody(*req)) return;
    const std::string chunk = "4000\r\n" + std::string(0x4000, 'a') + "\r\n";
    std::uint64_t written = 0;
    bool ok = conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (; ok && written < (64u << 20); written += chunk.size()) ok = conn.Write(chunk);
    server.Note(ok ? "answer read on" : "answer cut short");
  };
}

// Answers at once, before reading the body, then reads until the client closes.
Destination AnswerEarly(std::string answer) {
  return [answer](Connection& conn, TestServer&) {
    if (!conn.ReadHead() || !conn.Write(answer)) return;
    conn.ReadUntilClosed();
  };
}

// Answers as soon as the request head has arrived and then reads nothing more, holding the
// connection open until the server shuts down: a client that goes on sending meets a full socket.
Destination AnswerEarlyAndStopReading(std::string answer) {
  return [answer](Connection& conn, TestServer&) {
    if (!conn.ReadHead() || !conn.Write(answer)) return;
    pollfd p{.fd = conn.Fd(), .events = POLLRDHUP, .revents = 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  };
}

TEST(PostIncidentTest, AnAnswerBeforeTheBodyIsSentSettlesTheDeliveryAtOnce) {
  // An 8 MiB incident to a destination that answers 200 before reading any of it and then stops
  // reading, over HTTP/1.1 and over HTTP/2. Each delivery fails at once instead of sending into the
  // full connection until the client's time limit, and the connection is never used again.
  TempDir dir("pelvane-early-answer");
  platform::tlstest::Certificates certs;
  ASSERT_TRUE(certs.Make(dir.Path())) << "the openssl command could not make certificates";
  TestServer h1([&](Connection& conn) {
    AnswerEarlyAndStopReading(Reply(200, "ok"))(conn, h1);
  });
  platform::tlstest::TlsServer h2(certs.trusted, &platform::tlstest::AnswerFirstStreamAtOnceH2,
                                  "h2");
  struct Case {
    const char* name;
    std::string url;
    std::function<int()> connections;
  } cases[] = {
      {"HTTP/1.1", h1.Url("/in"), [&] { return h1.Accepted(); }},
      {"HTTP/2", h2.Url("/in"), [&] { return h2.Connections(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Router router = TestRouter(
        {.destination = c.url,
         .client = platform::http::Client({.timeout = 60s, .ca_file = certs.ca})});
    for (int run = 1; run <= 20; ++run) {
      SCOPED_TRACE(run);
      ClipReader clip(8 << 20, 'v');
      const auto start = std::chrono::steady_clock::now();
      const platform::Status st =
          postIncident(router, platform::Background(), SampleIncident(), clip);
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ("deliver incident body: the destination answered HTTP 200 before the whole body "
                "was sent",
                st.error().Message());
      // The client's limit is 60 s; a send left waiting on the full connection would reach it.
      EXPECT_LT(took, 2s);
      EXPECT_EQ(run, c.connections());
    }
  }
}

TEST(PostIncidentTest, ErrorPrecedence) {
  constexpr std::uint64_t kEndless = std::numeric_limits<std::uint64_t>::max();
  const std::string moved =
      "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    Destination destination;
    std::uint64_t clip_size = 7;
    std::string want_prefix = "";  // empty: success
    std::string want_suffix = "";
    std::string want_note = "";  // what the destination noted first, when it matters
  } cases[] = {
      // Row 2: no answer.
      {"empty clip fails the body", ReadThenAnswer(Reply(200)), 0,
       "deliver incident: ", ": stream clip: empty MP4", "truncated body ending video/mp4\r\n\r\n"},
      {"oversized clip fails the body", ReadThenAnswer(Reply(200)), kEndless, "deliver incident: ",
       ": stream clip: clip exceeds 134217728 bytes", "truncated body ending vvvvvvvvvvvvv"},
      // Row 3: an answer came, but the form was not written whole.
      {"200 before the body was read", AnswerEarly(Reply(200)), kEndless,
       "deliver incident body: the destination answered HTTP 200 before the whole body was sent"},
      {"413 before the body was read", AnswerEarly(Reply(413, "too big")), kEndless,
       "deliver incident body: the destination answered HTTP 413 before the whole body was sent"},
      // Row 4: the status.
      {"200", ReadThenAnswer(Reply(200)), 7, "", "", "complete body"},
      {"201", ReadThenAnswer(Reply(201))},
      {"204", ReadThenAnswer("HTTP/1.1 204 No Content\r\n\r\n")},
      {"299", ReadThenAnswer(Reply(299))},
      {"an endless answer is read no further than its start", ReadThenAnswerEndlessly(), 7, "", "",
       "answer cut short"},
      {"300", ReadThenAnswer(Reply(300)), 7, "deliver incident: HTTP 300"},
      {"302 is not followed", ReadThenAnswer(moved), 7, "deliver incident: HTTP 302", "",
       "complete body"},
      {"304", ReadThenAnswer("HTTP/1.1 304 Not Modified\r\n\r\n"), 7, "deliver incident: HTTP 304"},
      {"401", ReadThenAnswer(Reply(401, "who?")), 7, "deliver incident: HTTP 401"},
      {"500", ReadThenAnswer(Reply(500, "oops")), 7, "deliver incident: HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](Connection& conn) { c.destination(conn, server); });
    ClipReader clip(c.clip_size, 'v');
    platform::Status st = postIncident(TestRouter({.destination = server.Url("/in")}),
                                       platform::Background(), SampleIncident(), clip);
    if (c.want_prefix.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_THAT(st.error().Message(), StartsWith(c.want_prefix));
      EXPECT_THAT(st.error().Message(), EndsWith(c.want_suffix));
    }
    if (!c.want_note.empty()) {
      ASSERT_TRUE(server.WaitForJournal(1));
      EXPECT_EQ(c.want_note, server.Journal()[0]);
    }
    // One request: nothing retried, no redirect followed.
    EXPECT_EQ(1, server.Accepted());
    EXPECT_LE(server.Journal().size(), 1u);
  }
}

TEST(PostIncidentTest, NothingReachesAnUnreachableDestinationOrLeavesACancelledContext) {
  TestServer server(TestServer::Serve([](const RawRequest&) { return Reply(200); }));
  int closed_port;
  {
    TestServer probe([](Connection&) {});
    closed_port = probe.Port();
  }
  auto [cancelled, cancel] = platform::WithCancel(platform::Background());
  cancel();
  struct Case {
    const char* name;
    std::string url;
    platform::Context ctx;
  } cases[] = {
      {"connection refused", "http://127.0.0.1:" + std::to_string(closed_port) + "/in",
       platform::Background()},
      {"context already cancelled", server.Url("/in"), cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClipReader clip("MP4DATA");
    platform::Status st =
        postIncident(TestRouter({.destination = c.url}), c.ctx, SampleIncident(), clip);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Message(), StartsWith("deliver incident: "));
    EXPECT_EQ(0u, clip.BytesRead());  // the writer never got past the metadata part
  }
  EXPECT_EQ(0, server.Accepted());
}

TEST(PostIncidentTest, CancellationMidStreamEndsTheWriterAndTheClip) {
  FakeZanth zanth;
  zanth.SetEndlessClips(true);
  TestServer destination([&](Connection& conn) {
    if (!conn.ReadHead()) return;
    destination.Note("request head");
    conn.ReadUntilClosed();  // takes the body and never answers
  });
  Router r = TestRouter({.destination = destination.Url("/in")});
  r.ZanthBaseURL = zanth.Url();
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  platform::Result<platform::http::Response> clip = fetchClip(r, ctx, SampleIncident().Clip);
  ASSERT_TRUE(clip.has_value()) << clip.error().Message();

  std::jthread canceller([&, cancel = cancel] {
    destination.WaitForJournal(1);  // cancel while the body streams
    cancel();
  });
  platform::Status st = postIncident(r, ctx, SampleIncident(), clip->Body());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), StartsWith("deliver incident: "));
  EXPECT_TRUE(platform::IsCancelled(st.error())) << st.error().Message();
  clip->Close();
  EXPECT_TRUE(zanth.WaitFor("clip connection closed"));
}

// Every wait of a delivery ends at the context's deadline, none of them waiting for the client's
// own limit (60 s, which would end it with another error): the upload waiting on a destination
// that stopped reading while the form's writer waits on the pipe, and the form's writer waiting
// on a clip whose server stopped sending while the upload waits for body bytes.
TEST(PostIncidentTest, AContextDeadlineEndsAStalledDelivery) {
  for (const bool destination_stalls : {true, false}) {
    SCOPED_TRACE(destination_stalls ? "destination stops reading" : "clip stops arriving");
    std::latch release(1);  // lets the stalled server's handler return
    TestServer zanth([&](Connection& conn) {
      if (!conn.ReadHead()) return;
      if (destination_stalls) {
        platform::httptest::WritePatternClip(conn, 64 << 20);  // more than the buffers hold
      } else if (conn.Write("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n"
                            "Content-Length: 1000000\r\n\r\nftypmp42")) {
        release.wait();
      }
    });
    TestServer destination([&](Connection& conn) {
      if (!conn.ReadHead()) return;
      if (destination_stalls) {
        release.wait();  // the client's sends fill the socket buffers and then wait
      } else {
        conn.ReadUntilClosed();
      }
    });
    // Before the servers go, on every path: their destructors wait for the handlers.
    const std::unique_ptr<std::latch, void (*)(std::latch*)> release_at_end(
        &release, [](std::latch* l) { l->count_down(); });
    Router r = TestRouter({.destination = destination.Url("/in")});
    r.ZanthBaseURL = zanth.Url("");
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), std::chrono::seconds(2));
    platform::Result<platform::http::Response> clip = fetchClip(r, ctx, SampleIncident().Clip);
    ASSERT_TRUE(clip.has_value()) << clip.error().Message();
    platform::Status st = postIncident(r, ctx, SampleIncident(), clip->Body());
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Message(), StartsWith("deliver incident"));
    EXPECT_THAT(st.error().Message(), EndsWith("context deadline exceeded"));
    EXPECT_TRUE(platform::IsDeadlineExceeded(st.error())) << st.error().Message();
  }
}

TEST(PostIncidentTest, Relays128MiBByteForByte) {
  constexpr std::uint64_t kSize = 128ull << 20;
  TestServer zanth([&](Connection& conn) {
    if (conn.ReadHead()) platform::httptest::WritePatternClip(conn, kSize);
  });
  std::string boundary;
  Fnv1a received;
  TestServer destination([&](Connection& conn) {
    std::optional<RawRequest> req = conn.ReadHead();
    if (!req) return;
    boundary = BoundaryOf(*req);
    const bool complete = conn.ReadBody(*req, [&](std::string_view piece) { received.Add(piece); });
    destination.Note(complete ? "complete body" : "truncated body");
    if (complete) conn.Write(Reply(200));
  });
  Router r = TestRouter({.destination = destination.Url("/in")});
  r.ZanthBaseURL = zanth.Url("");
  const Incident incident = SampleIncident();
  platform::Result<platform::http::Response> clip =
      fetchClip(r, platform::Background(), incident.Clip);
  ASSERT_TRUE(clip.has_value()) << clip.error().Message();
  platform::Status st = postIncident(r, platform::Background(), incident, clip->Body());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_TRUE(destination.WaitForJournal(1));  // also orders the reads below after its writes
  EXPECT_EQ("complete body", destination.Journal()[0]);

  // The hash of the form that should have arrived, computed the same way, piece by piece.
  Fnv1a want;
  want.Add(FormHead(boundary, platform::json::Marshal(incident).value() + "\n",
                    "front-door-detection-42.mp4"));
  std::vector<char> block(1 << 20);
  for (std::uint64_t off = 0; off < kSize; off += block.size()) {
    platform::httptest::FillPattern(off, block);
    want.Add(std::string_view(block.data(), block.size()));
  }
  want.Add(FormTail(boundary));
  EXPECT_EQ(want.Size(), received.Size());
  EXPECT_EQ(want.Hash(), received.Hash());
}

}  // namespace
}  // namespace router::detail
