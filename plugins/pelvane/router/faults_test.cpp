// Faults around one poll cycle and the cursor file: a Zanth server that goes away in the middle of
// a clip, a destination that closes a kept-alive connection as the next delivery starts, TLS peers
// that fail verification, and a process killed while it saves its cursor.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pelvane/router/cursor.hpp"
#include "pelvane/router/poll.hpp"
#include "pelvane/router/router_testing.hpp"
#include "platform/tls_testing.hpp"

namespace router {
namespace {

namespace fs = std::filesystem;
using namespace router::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using platform::testing::TempDir;

// ---- The Zanth server goes away in the middle of a clip ----

TEST(ClipFaultTest, ServerGoneMidClipFailsTheDeliveryAndTheNextCycleDeliversIt) {
  constexpr std::size_t kClip = 200000;
  // A feed of one detection, and clips of kClip bytes that are cut off after a quarter while
  // `cut` is set: with a declared length, or as chunks without the last one.
  enum class Cut { kNone, kDeclaredLength, kChunked };
  std::atomic<Cut> cut = Cut::kNone;
  const std::string page = platform::json::Marshal(std::vector<Detection>{Row("7", 5000)}).value();
  TestServer zanth([&](Connection& conn) {
    while (std::optional<RawRequest> req = conn.ReadHead()) {
      if (!conn.ReadBody(*req)) return;
      if (req->target.starts_with("/api/plugin/detections/")) {
        if (!conn.Write(Reply(200, page, {{"Content-Type", "application/json"}}))) return;
        continue;
      }
      const std::string part(kClip / 4, 'v');
      switch (cut.load()) {
        case Cut::kNone:
          if (!conn.Write(Reply(200, std::string(kClip, 'v'), {{"Content-Type", "video/mp4"}}))) {
            return;
          }
          continue;
        case Cut::kDeclaredLength:
          conn.Write("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " +
                     std::to_string(kClip) + "\r\n\r\n" + part);
          return;
        case Cut::kChunked: {
          std::ostringstream chunk;
          chunk << std::hex << part.size() << "\r\n" << part << "\r\n";
          conn.Write(
              "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n"
              "Transfer-Encoding: chunked\r\n\r\n" +
              chunk.str());
          return;
        }
      }
    }
  });

  struct Case {
    const char* name;
    Cut cut;
  } cases[] = {{"declared length", Cut::kDeclaredLength}, {"chunked", Cut::kChunked}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDestination destination;
    const Router router =
        TestRouter({.zanth = zanth.Url(""), .destination = destination.Url(), .camera = "cam1"});
    const Cursor start = NewCursor("cam1", "", 0);

    cut = c.cut;
    auto [next, status] = PollOnce(router, platform::Background(), start);
    ASSERT_FALSE(status.has_value());
    EXPECT_THAT(status.error().Message(), StartsWith("deliver incident: "));
    EXPECT_THAT(status.error().Message(), HasSubstr("stream clip: "));
    EXPECT_EQ(start, next);
    // No request body came to its end. (Whether the destination had accepted the connection
    // before the cut clip ended the upload depends on timing, so it is not asserted.)
    EXPECT_TRUE(destination.Requests().empty());

    cut = Cut::kNone;
    auto [after, retried] = PollOnce(router, platform::Background(), next);
    ASSERT_TRUE(retried.has_value()) << retried.error().Message();
    EXPECT_EQ(5000, after.FromMS);
    EXPECT_EQ("7", after.AfterID);
    const std::vector<RawRequest> requests = destination.Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("cam1:incident:7", requests[0].Header("X-Zanth-Delivery-Id"));
    EXPECT_THAT(requests[0].body, HasSubstr("\r\n\r\n" + std::string(kClip, 'v') + "\r\n--"));
    EXPECT_THAT(requests[0].body, ::testing::EndsWith("--\r\n"));
  }
}

// ---- A destination that closes a kept-alive connection as the next delivery starts ----

// The clip part of an accepted form, or a text that names what is wrong with the form's framing.
std::string ClipOf(const RawRequest& req) {
  const std::string type = req.Header("Content-Type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=";
  if (!type.starts_with(prefix)) return "<no boundary>";
  const std::string boundary = type.substr(prefix.size());
  const std::string head = "Content-Type: video/mp4\r\n\r\n";
  const std::string close = "\r\n--" + boundary + "--\r\n";
  const std::size_t start = req.body.find(head);
  if (!req.body.starts_with("--" + boundary + "\r\n") || !req.body.ends_with(close) ||
      start == std::string::npos) {
    return "<bad framing>";
  }
  return req.body.substr(start + head.size(), req.body.size() - close.size() - start - head.size());
}

TEST(KeptAliveDeliveryTest, ADestinationClosingItsConnectionLosesAndDuplicatesNothing) {
  // Where the destination ends a kept-alive connection: right after answering a delivery (idle),
  // or when the next delivery arrives on it: after its head, after its first body bytes, or after
  // its whole body, unanswered. The delivery is sent again on a new connection while the body
  // taken so far fits the replay window; otherwise it fails and the next cycle delivers it again.
  // Never is an incident lost or an accepted body torn. With DELIVERY_BODY=length or signed, the
  // delivery goes again at once in every case.
  enum class Cut { kIdle, kAfterHead, kAfterBodyStart, kUnanswered };
  struct Case {
    const char* name;
    Cut cut;
    std::size_t clip;
    int passes;  // cycles needed, or 0 when it depends on which of both ends saw the close first
  } cases[] = {
      {"closed while idle", Cut::kIdle, 1000, 1},
      {"closed after the next head", Cut::kAfterHead, 1000, 1},
      {"closed after the next body's first bytes", Cut::kAfterBodyStart, 300000, 0},
      {"next body read whole, then closed unanswered", Cut::kUnanswered, 1000, 1},
      {"next body beyond the replay window, then closed unanswered", Cut::kUnanswered, 300000, 2},
  };
  // Chunked as by default; streamed with its length declared, which fetches the clip again and
  // sends it at once on a new connection; signed, sent from its spool, which starts over.
  enum class Framing { kChunked, kLength, kSpooled };
  TempDir spool_dir("pelvane-spool");
  for (const Framing framing : {Framing::kChunked, Framing::kLength, Framing::kSpooled})
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(framing == Framing::kChunked  ? "chunked"
                 : framing == Framing::kLength ? "length"
                                               : "signed, sent from its spool");
    const bool spooled = framing == Framing::kSpooled;
    // Pages of the rows after the cursor's after_id.
    const auto page = [](std::string_view target) {
      std::vector<Detection> rows;
      if (target.find("after_id=1") == std::string_view::npos) rows.push_back(Row("1", 1000));
      rows.push_back(Row("2", 2000));
      if (target.find("after_id=2") != std::string_view::npos) rows.clear();
      return platform::json::Marshal(rows).value();
    };
    TestServer zanth([&](Connection& conn) {
      while (std::optional<RawRequest> req = conn.ReadHead()) {
        if (req->target.starts_with("/api/plugin/detections/")) {
          if (!conn.Write(Reply(200, page(req->target), {{"Content-Type", "application/json"}}))) {
            return;
          }
        } else if (!platform::httptest::WritePatternClip(conn, c.clip)) {
          return;
        }
      }
    });
    std::mutex mu;
    std::vector<RawRequest> accepted;  // guarded by mu
    std::atomic<bool> armed = true;    // the cut happens once
    TestServer destination([&](Connection& conn) {
      for (int served = 0;; ++served) {
        std::optional<RawRequest> req = conn.ReadHead();
        if (!req) return;
        // The seam: the first request on a connection that already served one meets the cut.
        const bool cut_here = served > 0 && armed.load();
        const auto cut = [&](Cut where) {
          if (!cut_here || c.cut != where) return false;
          armed = false;
          conn.CloseNow();
          return true;
        };
        if (cut(Cut::kAfterHead)) return;
        // After the first piece of the body, the next read meets the closed connection.
        if (!conn.ReadBody(*req, [&](std::string_view piece) {
              req->body.append(piece);
              cut(Cut::kAfterBodyStart);
            })) {
          return;
        }
        if (cut(Cut::kUnanswered)) return;
        {
          std::lock_guard lock(mu);
          accepted.push_back(*req);
        }
        if (!conn.Write(Reply(200, "stored"))) return;
        if (c.cut == Cut::kIdle && armed.exchange(false)) return conn.CloseNow();
      }
    });

    Router router = TestRouter(
        {.zanth = zanth.Url(""), .destination = destination.Url("/in"), .camera = "cam1"});
    if (framing == Framing::kLength) router.DeliveryBody = BodyFraming::kLength;
    if (spooled) {
      router.Signing = platform::SigningKeys::Parse("whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw").value();
      router.SpoolDir = spool_dir.Path().string();
    }
    Cursor cursor = NewCursor("cam1", "", 0);
    int passes = 0;
    while (cursor.AfterID != "2" && passes < 3) {
      ++passes;
      auto [next, status] = PollOnce(router, platform::Background(), cursor);
      if (!status) {
        EXPECT_THAT(status.error().Message(), StartsWith("deliver incident: "));
      }
      cursor = next;
    }
    EXPECT_EQ("2", cursor.AfterID);
    if (framing != Framing::kChunked) {
      EXPECT_EQ(1, passes);
    } else if (c.passes != 0) {
      EXPECT_EQ(c.passes, passes);
    }
    EXPECT_FALSE(armed.load()) << "the destination never met a second request on a connection";

    std::lock_guard lock(mu);
    ASSERT_EQ(2u, accepted.size());
    std::string clip(c.clip, '\0');
    platform::httptest::FillPattern(0, clip);
    for (std::size_t i = 0; i < accepted.size(); ++i) {
      EXPECT_EQ("cam1:incident:" + std::to_string(i + 1),
                accepted[i].Header("X-Zanth-Delivery-Id"));
      // Not EXPECT_EQ: a failure would print 300000 bytes.
      EXPECT_TRUE(ClipOf(accepted[i]) == clip)
          << "incident " << i + 1 << ": " << ClipOf(accepted[i]).size() << " clip bytes";
    }
  }
}

// ---- TLS peers that fail verification ----

class TlsRefusalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("pelvane-faults");
    certs_ = new platform::tlstest::Certificates;
    made_ = certs_->Make(dir_->Path());
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(made_) << "the openssl command could not make certificates"; }

  static inline TempDir* dir_ = nullptr;
  static inline platform::tlstest::Certificates* certs_ = nullptr;
  static inline bool made_ = false;
};

TEST_F(TlsRefusalTest, NeitherTheZanthServerNorTheDestinationSeesARequest) {
  // The client trusts the test CA; "trusted" shows that the server would count a request.
  struct Case {
    const char* name;
    platform::tlstest::Identity platform::tlstest::Certificates::*identity;
    bool zanth;  // the TLS server stands for the Zanth server, else for the destination
    const char* want_error;
  } cases[] = {
      {"self-signed Zanth server", &platform::tlstest::Certificates::self_signed, true,
       "fetch detections: "},
      {"Zanth server for another host", &platform::tlstest::Certificates::wrong_host, true,
       "fetch detections: "},
      {"self-signed destination", &platform::tlstest::Certificates::self_signed, false,
       "deliver incident: "},
      {"destination for another host", &platform::tlstest::Certificates::wrong_host, false,
       "deliver incident: "},
      {"Zanth server named only in its subject CN", &platform::tlstest::Certificates::cn_only,
       true, "fetch detections: "},
      {"destination named only in its subject CN", &platform::tlstest::Certificates::cn_only,
       false, "deliver incident: "},
      {"trusted destination", &platform::tlstest::Certificates::trusted, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::tlstest::TlsServer tls(certs_->*c.identity);
    FakeZanth zanth;
    zanth.SetRows({Row("1", 1000)});
    FakeDestination destination;
    Router router = TestRouter({.zanth = c.zanth ? tls.Url("") : zanth.Url(),
                                .destination = c.zanth ? destination.Url() : tls.Url("/in"),
                                .camera = "cam1"});
    router.Client = platform::http::Client({.timeout = 60s, .ca_file = certs_->ca});
    const Cursor start = NewCursor("cam1", "", 0);

    auto [next, status] = PollOnce(router, platform::Background(), start);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(start, next);
    EXPECT_GE(tls.Connections(), 1);
    if (c.want_error == nullptr) {
      EXPECT_EQ(1, tls.Handshakes());
      EXPECT_GT(tls.ReceivedBytes(), 0);
      continue;
    }
    EXPECT_THAT(status.error().Message(), StartsWith(c.want_error));
    EXPECT_THAT(status.error().Message(), HasSubstr("certificate"));
    if (c.identity == &platform::tlstest::Certificates::cn_only) {
      EXPECT_THAT(status.error().Message(),
                  HasSubstr("TLS certificate refused: it names the host only in its subject CN"));
    }
    // A self-signed certificate ends the handshake; a certificate for another host is refused
    // right after it. Either way not a byte of the request was sent.
    EXPECT_EQ(0, tls.ReceivedBytes());
    EXPECT_EQ(0, destination.Accepted());
  }
}

// ---- A process killed while it saves its cursor ----

// Saves cursors at `path` in a loop, each one detection further than the last, from `from_ms` on,
// and writes a byte to `saved_fd` (non-blocking; a full pipe drops it) after each completed save;
// never returns.
[[noreturn]] void SaveForever(const std::string& path, std::int64_t from_ms, int saved_fd) {
  for (std::int64_t ms = from_ms;; ++ms) {
    Cursor c = NewCursor("cam1", "", ms);
    c.AfterID = std::to_string(ms);
    if (SaveCursor(path, c)) (void)!write(saved_fd, "s", 1);
  }
}

TEST(CursorKillTest, SigkillDuringSavesNeverTearsTheCursorFile) {
  const TempDir dir("pelvane-faults");
  const std::string path = (dir.Path() / "cursor.json").string();
  ASSERT_TRUE(SaveCursor(path, [] {
    Cursor c = NewCursor("cam1", "", 1);
    c.AfterID = "1";
    return c;
  }()));

  constexpr int kKills = 200;
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> delay_us(0, 4000);
  std::int64_t last = 1;
  int leftovers = 0;
  int complete_leftovers = 0;
  for (int kill_no = 0; kill_no < kKills; ++kill_no) {
    SCOPED_TRACE("kill " + std::to_string(kill_no));
    int saved[2];
    ASSERT_EQ(0, pipe2(saved, O_CLOEXEC));
    ASSERT_EQ(0, fcntl(saved[1], F_SETFL, O_NONBLOCK));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) SaveForever(path, last + 1, saved[1]);
    close(saved[1]);
    // Every fourth child first completes a save, so that the cursor moves however slow saves are
    // on this machine; then the kill lands at a random moment of the saves that follow.
    if (kill_no % 4 == 0) {
      pollfd p{.fd = saved[0], .events = POLLIN, .revents = 0};
      EXPECT_EQ(1, poll(&p, 1, 60'000)) << "no save completed within 60 s";
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(0, kill(child, SIGKILL));
    int st = 0;
    ASSERT_EQ(child, waitpid(child, &st, 0));
    // Open until now, so that the child's notes never meet a closed pipe (SIGPIPE).
    close(saved[0]);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "status " << st;

    // The cursor file holds one whole cursor of this feed that never moved back.
    platform::Result<Cursor> loaded = LoadCursor(path, "cam1", "", 0);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    ASSERT_GE(loaded->FromMS, last);
    EXPECT_EQ(std::to_string(loaded->FromMS), loaded->AfterID);
    last = loaded->FromMS;

    // At most one temporary file, the one being written at the kill: empty or one whole cursor.
    std::vector<fs::path> temps;
    for (const fs::directory_entry& e : fs::directory_iterator(dir.Path())) {
      if (e.path().filename() != "cursor.json") temps.push_back(e.path());
    }
    ASSERT_LE(temps.size(), 1u);
    for (const fs::path& temp : temps) {
      EXPECT_THAT(temp.filename().string(), StartsWith(".cursor-"));
      if (fs::file_size(temp) > 0) {
        platform::Result<Cursor> written = LoadCursor(temp.string(), "cam1", "", 0);
        EXPECT_TRUE(written.has_value()) << written.error().Message();
        ++complete_leftovers;
      }
      fs::remove(temp);
      ++leftovers;
    }
  }
  EXPECT_GT(last, 1) << "no save completed before any kill";
  std::cout << "[ cursor   ] " << kKills << " kills, " << leftovers << " left a temporary file ("
            << complete_leftovers << " of them complete, the rest empty), the cursor reached "
            << last << "\n";
}

}  // namespace
}  // namespace router
