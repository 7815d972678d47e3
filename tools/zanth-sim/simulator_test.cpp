/*
 * Tests the simulator with real HTTP and HTTPS requests, and its byte generator, fault source and
 * flag parser by direct calls. The fixture binds a simulator to a free loopback port, serves it
 * from a second thread and sends requests through Send, so Start must come first, and TearDown
 * stops and joins the server. Tests put in rows and faults through the /_sim/ targets, read the
 * plugin targets as a receiver would, and check statuses, headers, exact bodies and counters. The
 * last test runs the built executable as a child process and ends it with a signal.
 */
#include "simulator.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "faults.hpp"
#include "options.hpp"
#include "pelvane/router/records.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/testing.hpp"
#include "platform/tls_testing.hpp"
#include "recording.hpp"
#include "synthetic.hpp"

// Handed to posix_spawn so that the child gets the environment of the test.
extern char** environ;

namespace zanth_sim {
namespace {

using namespace std::chrono_literals;

using platform::testing::Eventually;
using platform::testing::ReadFile;

struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
  httplib::Headers headers;

  // An absent header reads as "", so a test checks absence by comparing with the empty string. The
  // lookup ignores case, as httplib's header map does.
  std::string Header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// A simulator served on a loopback port from a thread of the test, and a client for it.
class SimulatorTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which Bind returns. Binding happens before the thread
  // starts, so port_ is set and the socket is taken before the first request goes out.
  void Start(Options options = {}) {
    options.host = "127.0.0.1";
    options.port = 0;
    sim_ = std::make_unique<Simulator>(std::move(options));
    platform::Result<int> port = sim_->Bind();
    ASSERT_TRUE(port.has_value()) << port.error().Message();
    port_ = *port;
    // The serving thread writes served_; TearDown reads it only after the join, so no lock is
    // needed.
    serving_ = std::thread([this] { served_ = sim_->Serve(); });
  }

  // Also called by hand in tests that start several simulators in turn. Stop may already have run
  // in the test body, so a second Stop must do no harm.
  void TearDown() override {
    // Null when the test was skipped before Start, or when it reset sim_ after its own TearDown
    // call.
    if (!sim_) return;
    sim_->Stop();
    serving_.join();
    EXPECT_TRUE(served_.has_value());
  }

  // A method other than GET or DELETE goes out as a JSON POST, and only then is the body sent. The
  // client is local to the call, so several threads can send at once.
  Reply Send(const std::string& method, const std::string& target, const std::string& body = "",
             const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", port_);
    // Bounds how long a test can block on an answer that hangs.
    client.set_read_timeout(60);
    httplib::Result r = method == "GET" ? client.Get(target, headers)
                        : method == "DELETE"
                            ? client.Delete(target, headers)
                            : client.Post(target, headers, body, "application/json");
    // A failed exchange, such as a connection closed in mid-body, becomes the default Reply with
    // status 0.
    if (!r) return {};
    return {r->status, r->body, r->headers};
  }
  Reply Get(const std::string& target, const httplib::Headers& headers = {}) {
    return Send("GET", target, "", headers);
  }
  Reply Post(const std::string& target, const std::string& body) {
    return Send("POST", target, body);
  }

  // Supplies the two fixed parameters, so callers pass only what varies. Tests of those two build
  // their targets themselves.
  static std::string PageTarget(const std::string& query) {
    return "/api/plugin/detections/front-door?cursor=ingest&order=asc&" + query;
  }

  // The ids of a detection page, comma separated, or the status when it is not 200.
  std::string Ids(const std::string& query) {
    const Reply r = Get(PageTarget(query));
    if (r.status != 200) return "HTTP " + std::to_string(r.status);
    std::vector<router::Detection> page;
    // A body that does not decode yields the error text, which then shows up in the failed
    // comparison of ids.
    if (auto st = platform::json::Unmarshal(r.body, page); !st) return st.error().Message();
    std::string ids;
    for (const auto& d : page) ids += (ids.empty() ? "" : ",") + d.ID;
    return ids;
  }

  std::string Stats() { return Get("/_sim/stats").body; }

  std::unique_ptr<Simulator> sim_;
  int port_ = 0;
  std::thread serving_;
  platform::Status served_;
};

// Rows are posted out of order and must page by time, then by id as a number: 1, 2, 9, 10, 3, 4.
TEST_F(SimulatorTest, PagesFollowTheContract) {
  Start();
  // Three rows share time 2000 and only an integer comparison puts 9 before 10.
  ASSERT_EQ(200, Post("/_sim/detections",
                      R"([{"id":"10","time_ms":2000},{"id":"1","time_ms":1000},)"
                      R"({"id":"3","time_ms":3000},{"id":"9","time_ms":2000},)"
                      R"({"id":"2","time_ms":2000},{"id":"4","time_ms":3000,"source":"lpr"}])")
                     .status);
  // Goes to another camera, so id 5 must not turn up in the front-door pages below.
  ASSERT_EQ(200, Post("/_sim/detections", R"({"camera":"back","detections":[{"id":"5"}]})").status);

  // With after_id a page starts behind the pair of from and after_id: from=2000 and after_id=9
  // skips 2 and 9 and yields 10, 3, 4. Without it, rows at exactly from are included.
  const struct {
    const char* query;
    const char* ids;
  } cases[] = {
      {"from=0&limit=2", "1,2"},                 // a full page of exactly limit rows
      {"from=2000&after_id=2&limit=2", "9,10"},  // continues after the last row, no repeat
      {"from=2000&after_id=10&limit=2", "3,4"},
      {"from=3000&after_id=4&limit=2", ""},  // a short page: nothing more for now
      {"from=2000&limit=3", "2,9,10"},       // without after_id: time_ms >= from
      {"from=2000&after_id=9&limit=1000", "10,3,4"},
      {"from=0&limit=10&source=lpr", "4"},
      {"from=3001&limit=10", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(c.ids, Ids(c.query));
  }

  // Unknown cameras have an empty feed; every row is written with all its keys.
  EXPECT_EQ("[]\n", Get("/api/plugin/detections/side?cursor=ingest&order=asc&from=0&limit=5").body);
  // Keys missing from the posted row come back as zero or empty, except snapshot_url, which is
  // left out when it was not given.
  EXPECT_EQ(
      "[{\"id\":\"5\",\"time_ms\":0,\"playback_ms\":0,\"channel\":0,\"event_type\":\"\","
      "\"label\":\"\",\"confidence\":0,\"source\":\"\"}]\n",
      Get("/api/plugin/detections/back?cursor=ingest&order=asc&from=0&limit=5").body);
}

// The raw string holds JSON escapes, so the simulator decodes a real CR and LF in the id and must
// escape them again on the way out.
TEST_F(SimulatorTest, OddDetectionsComeBackAsGiven) {
  Start();
  ASSERT_EQ(200, Post("/_sim/detections",
                      R"([{"id":"a\r\nb","time_ms":-5,"label":"<x>","confidence":1e-7,)"
                      R"("snapshot_url":"s","playback_ms":7,"channel":-1}])")
                     .status);
  EXPECT_EQ(
      "[{\"id\":\"a\\r\\nb\",\"time_ms\":-5,\"playback_ms\":7,\"channel\":-1,\"event_type\":"
      "\"\",\"label\":\"\\u003cx\\u003e\",\"confidence\":1e-7,\"source\":\"\","
      "\"snapshot_url\":\"s\"}]\n",
      Get(PageTarget("from=-5&limit=1")).body);
}

TEST_F(SimulatorTest, StrictCameraRefusesUnknownCameras) {
  Options o;
  o.strict_camera = true;
  Start(o);
  // Without strict_camera this same target answers 200 with an empty list.
  EXPECT_EQ(404, Get("/api/plugin/detections/side?cursor=ingest&order=asc&from=0&limit=5").status);
  EXPECT_EQ(404, Get("/api/plugin/recordings/side/main/clip.mp4?from=1&to=2").status);
  EXPECT_EQ(200, Get(PageTarget("from=0&limit=5")).status);
}

// Each case breaks one rule and must get status 400 with a message that names the parameter at
// fault.
TEST_F(SimulatorTest, RefusesBadQueries) {
  Start();
  // PageTarget does not fit here, because some cases leave out cursor or change order.
  const std::string page = "/api/plugin/detections/front-door?";
  const std::string clip = "/api/plugin/recordings/front-door/main/clip.mp4?";
  // The twenty-digit from is well formed but does not fit in 64 bits, and gets the same message as
  // a value that is no integer. A window with from equal to to is empty and refused.
  const struct {
    std::string target;
    const char* error;
  } cases[] = {
      {page + "cursor=ingest&order=asc&limit=5", "from must be a decimal integer"},
      {page + "cursor=ingest&order=asc&from=1.5&limit=5", "from must be a decimal integer"},
      {page + "cursor=ingest&order=asc&from=99999999999999999999&limit=5",
       "from must be a decimal integer"},
      {page + "cursor=ingest&order=asc&from=0&limit=0", "limit must be an integer from 1 to 1000"},
      {page + "cursor=ingest&order=asc&from=0&limit=1001",
       "limit must be an integer from 1 to 1000"},
      {page + "cursor=ingest&order=asc&from=0&limit=x", "limit must be an integer from 1 to 1000"},
      // A key of the base URL's query that was appended instead of replaced.
      {page + "cursor=ingest&order=asc&from=0&limit=5&limit=5", "limit is given more than once"},
      {page + "order=asc&from=0&limit=5", "cursor must be ingest"},
      {page + "cursor=ingest&order=desc&from=0&limit=5", "order must be asc"},
      {clip + "from=5&to=5", "from must be before to"},
      {clip + "from=5", "to must be a decimal integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply r = Get(c.target);
    EXPECT_EQ(400, r.status);
    EXPECT_EQ(std::string("{\"error\":\"") + c.error + "\"}\n", r.body);
  }
  // One count for each case in the table, so adding a case means raising this number.
  EXPECT_NE(std::string::npos, Stats().find("\"bad_requests\":11"));
}

TEST_F(SimulatorTest, RequiresTheBearerToken) {
  Options o;
  o.token = "s3cret";
  Start(o);
  // The bare token without the Bearer scheme is refused like a wrong one.
  const struct {
    const char* authorization;
    int status;
  } cases[] = {{nullptr, 401}, {"Bearer other", 401}, {"s3cret", 401}, {"Bearer s3cret", 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization ? c.authorization : "none");
    httplib::Headers h;
    // A null entry sends no Authorization header at all, rather than an empty one.
    if (c.authorization) h.emplace("Authorization", c.authorization);
    EXPECT_EQ(c.status, Get(PageTarget("from=0&limit=1"), h).status);
    EXPECT_EQ(c.status,
              Get("/api/plugin/recordings/front-door/main/clip.mp4?from=1&to=2", h).status);
    // An accepted heartbeat has no body, hence 204 where the other two targets give 200.
    EXPECT_EQ(c.status == 200 ? 204 : 401,
              Send("POST", "/api/plugin/heartbeat", R"({"ready":true,"health":""})", h).status);
  }
  EXPECT_EQ(200, Get("/_sim/stats").status);  // the control API takes no token
}

// The expected cut is built with the same Recording class that is tested here against the HTTP
// answer, so this checks the choice of fragments and the delivery, not the cutting itself.
TEST_F(SimulatorTest, ServesTheRecordingCutToTheWindowOrTheClipFile) {
  platform::Result<Recording> rec = Recording::Parse(ReadFile(DefaultRecordingFile()));
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  // The fragments that the window from 1000 to 4000 must select from the default recording.
  const FragmentSpan span{1, 3};
  std::string cut(static_cast<std::size_t>(rec->ClipSize(span)), '\0');
  rec->ReadClip(span, 0, cut);
  const std::string file = ReadFile(DefaultClipFile());
  // Guards the comparison below: an unreadable or empty file would otherwise be compared as an
  // empty body.
  ASSERT_GT(file.size(), 1000u);

  for (const bool whole_file : {false, true}) {
    SCOPED_TRACE(whole_file ? "--clip-file" : "the recording");
    Options o;
    if (whole_file) o.clip_file = DefaultClipFile();
    Start(o);
    const Reply r = Get("/api/plugin/recordings/front-door/main/clip.mp4?from=1000&to=4000");
    ASSERT_EQ(200, r.status);
    const std::string& want = whole_file ? file : cut;
    EXPECT_EQ("video/mp4", r.Header("Content-Type"));
    EXPECT_EQ(std::to_string(want.size()), r.Header("Content-Length"));
    // Compared inside EXPECT_TRUE so that a mismatch does not print the binary clip.
    EXPECT_TRUE(r.body == want);
    // Stops and joins by hand, because Start assigns a new thread to serving_ and assigning over a
    // joinable thread ends the program. The reset then turns the fixture's own TearDown into a
    // no-op after the last round.
    TearDown();
    sim_.reset();
  }
}

TEST_F(SimulatorTest, ServesSyntheticClipsWithOrWithoutLength) {
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    Options o;
    // 200,003 is 25,000 blocks of 8 bytes plus 3, so the last block is used only in part.
    o.clip_bytes = 200'003;  // more than one piece, not a whole number of 8-byte blocks
    o.clip_seed = 7;
    o.clip_chunked = chunked;
    Start(o);
    const Reply r = Get("/api/plugin/recordings/front-door/main/clip.mp4?from=100&to=900");
    ASSERT_EQ(200, r.status);
    std::string want(200'003, '\0');
    // The receiver's side of the scheme: the run's seed and the requested window are enough to
    // rebuild the clip.
    SyntheticBytes(ClipSeed(7, 100, 900), 0, want);
    EXPECT_TRUE(r.body == want);
    // Exactly one of the two framing headers is present, depending on the mode.
    EXPECT_EQ(chunked ? "" : "200003", r.Header("Content-Length"));
    EXPECT_EQ(chunked ? "chunked" : "", r.Header("Transfer-Encoding"));
    TearDown();
    sim_.reset();
  }
}

TEST_F(SimulatorTest, ServesHttpsAndKeepsAConnectionForManyRequests) {
  const platform::testing::TempDir temp("zanth-sim-tls");
  const std::filesystem::path& dir = temp.Path();
  platform::tlstest::Certificates certs;
  if (!certs.Make(dir)) GTEST_SKIP() << "the openssl command could not make test certificates";

  // The certificate of one pair with the key of another must make Bind fail with a message, before
  // anything is served.
  Options mismatched;
  mismatched.tls_cert = certs.trusted.cert;
  mismatched.tls_key = certs.wrong_host.key;
  platform::Result<int> refused = Simulator(mismatched).Bind();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ("load --tls-cert and --tls-key: unreadable or not a matching pair",
            refused.error().Message());

  Options o;
  o.tls_cert = certs.trusted.cert;
  o.tls_key = certs.trusted.key;
  Start(o);
  // A kept-alive client (pelvane fetching a backlog's clips) keeps its connection: no answer
  // announces a close, as the library's default of five requests per connection did.
  const platform::http::Client client({.timeout = 60s, .ca_file = certs.ca});
  // Eight rounds pass the old limit of five, so a close announced at the fifth answer would be
  // caught.
  for (int i = 0; i < 8; ++i) {
    platform::Result<platform::http::Response> r =
        client.Send(platform::Background(),
                    {.url = "https://127.0.0.1:" + std::to_string(port_) +
                            "/api/plugin/recordings/front-door/main/clip.mp4?from=100&to=900"});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(200, r->StatusCode());
    EXPECT_EQ("", r->Header().Get("Connection"));
    char buf[65536];
    platform::Result<std::size_t> n;
    // Drains the body, since the next answer on the same connection can only follow the end of
    // this one. The loop ends on zero bytes or on an error, and the check after it tells the two
    // apart.
    while ((n = r->Body().Read(buf)) && *n > 0) {
    }
    EXPECT_TRUE(n.has_value());
  }
}

// Offsets 1, 7, 9 and 63 start inside an 8-byte block and 0 and 8 on a boundary. The largest pair,
// 63 + 37, ends exactly at the 100 bytes of the reference stream. Size 0 must write nothing.
TEST(SyntheticBytesTest, AnyStretchMatchesTheWholeStream) {
  std::string whole(100, '\0');
  SyntheticBytes(42, 0, whole);
  for (const std::uint64_t offset : {0, 1, 7, 8, 9, 63}) {
    for (const std::size_t size : {0, 1, 8, 13, 37}) {
      SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(size));
      std::string part(size, '\0');
      SyntheticBytes(42, offset, part);
      EXPECT_EQ(whole.substr(offset, size), part);
    }
  }
  // Swapping the two times must change the seed, so the mix cannot be symmetric in them.
  EXPECT_NE(ClipSeed(1, 100, 900), ClipSeed(1, 900, 100));
}

TEST_F(SimulatorTest, QueuedFaultsMeetTheNextRequestsInOrder) {
  Start();
  // The answer counts fault entries, not the requests they cover: two entries here, for three
  // requests.
  ASSERT_EQ("{\"queued\":2}\n",
            Post("/_sim/faults", R"([{"op":"detections","status":503,"count":2},)"
                                 R"({"op":"detections","body":"[{\"time_ms\":\"5\"}]"}])")
                .body);
  const Reply first = Get(PageTarget("from=0&limit=5"));
  EXPECT_EQ(503, first.status);
  EXPECT_EQ("{\"error\":\"injected status 503\"}\n", first.body);
  // Each operation has its own queue.
  EXPECT_EQ(200, Get("/api/plugin/recordings/front-door/main/clip.mp4?from=1&to=2").status);
  // The clip request in between did not use up the second of the two 503 answers.
  EXPECT_EQ(503, Get(PageTarget("from=0&limit=5")).status);
  const Reply third = Get(PageTarget("from=0&limit=5"));
  EXPECT_EQ(200, third.status);
  // An injected body is sent as given, even with a time_ms of the wrong type.
  EXPECT_EQ("[{\"time_ms\":\"5\"}]", third.body);
  EXPECT_EQ("[]\n", Get(PageTarget("from=0&limit=5")).body);

  // Four detections requests were made and three met a fault, two of kind status and one of kind
  // body. The fourth found the queue empty.
  const std::string stats = Stats();
  EXPECT_NE(std::string::npos,
            stats.find("\"requests\":{\"detections\":4,\"clip\":1,\"heartbeat\":0},"
                       "\"faults\":{\"detections\":3,\"clip\":0,\"heartbeat\":0},"
                       "\"fault_kinds\":{\"status\":2,\"body\":1,"))
      << stats;

  ASSERT_EQ(200, Post("/_sim/faults", R"({"op":"clip","status":500,"count":9})").status);
  // Clearing also counts entries: the one fault with nine uses left is reported as 1.
  EXPECT_EQ("{\"cleared\":1}\n", Send("DELETE", "/_sim/faults").body);
  EXPECT_EQ(200, Get("/api/plugin/recordings/front-door/main/clip.mp4?from=1&to=2").status);

  const Reply bad = Post("/_sim/faults", R"({"op":"clip","count":0})");
  EXPECT_EQ(400, bad.status);
  EXPECT_EQ("{\"error\":\"decode faults: count must be at least 1\"}\n", bad.body);
}

TEST_F(SimulatorTest, FaultsSpoilTheFramingOfAnAnswer) {
  Start();
  // The window's one fragment: the recording up to its second fragment.
  const std::string recording = ReadFile(DefaultRecordingFile());
  // A box's type follows its 4-byte size, so stepping back 4 from the second "moof" ends the text
  // right before that box.
  const std::string file =
      recording.substr(0, recording.find("moof", recording.find("moof") + 1) - 4);
  const std::string clip = "/api/plugin/recordings/front-door/main/clip.mp4?from=1&to=2";
  // A content_length below the clip's size cuts the body, and one above it pads with spaces. The
  // "oversize" case therefore needs the expected clip to be shorter than 20,000 bytes, or the
  // subtraction wraps around.
  const struct {
    const char* name;
    const char* fault;
    int status;  // 0: the connection closes without a complete answer
    std::string content_type;
    std::string body;
  } cases[] = {
      {"reset", R"({"op":"clip","reset":true})", 0, "", ""},
      {"cut", R"({"op":"clip","cut_after":100})", 0, "", ""},
      {"short hang", R"({"op":"clip","hang_ms":20})", 200, "video/mp4", file},
      {"paced", R"({"op":"clip","bytes_per_s":100000,"content_length":3000})", 200, "video/mp4",
       file.substr(0, 3000)},
      {"oversize", R"({"op":"clip","content_length":20000})", 200, "video/mp4",
       file + std::string(20000 - file.size(), ' ')},
      {"content type", R"({"op":"clip","content_type":"text/html"})", 200, "text/html", file},
      {"partial status", R"({"op":"clip","status":206})", 206, "video/mp4", file},
      {"no content", R"({"op":"clip","status":204})", 204, "", ""},
      {"status 404", R"({"op":"clip","status":404})", 404, "application/json",
       "{\"error\":\"injected status 404\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Queues a single fault, which the next request uses up, so the cases do not affect each
    // other.
    ASSERT_EQ(200, Post("/_sim/faults", c.fault).status);
    const Reply r = Get(clip);
    EXPECT_EQ(c.status, r.status);
    // Without a complete answer Send returns no headers or body to compare.
    if (c.status == 0) continue;
    EXPECT_EQ(c.content_type, r.Header("Content-Type"));
    EXPECT_TRUE(c.body == r.body) << r.body.size();
  }
  EXPECT_EQ(200, Get(clip).status);  // the queue is empty again
}

TEST_F(SimulatorTest, StopReleasesAHangingAnswer) {
  Start();
  ASSERT_EQ(200, Post("/_sim/faults", R"({"op":"detections","hang":true})").status);
  // Starts at -1 so that the 0 checked at the end can only come from Send.
  Reply hung{-1, "", {}};
  std::thread request([&] { hung = Get(PageTarget("from=0&limit=5")); });
  // Waits until the simulator has counted the hang; stopping earlier could beat the request to the
  // server and prove nothing.
  ASSERT_TRUE(Eventually([&] { return Stats().find("\"hang\":1") != std::string::npos; }));
  sim_->Stop();
  request.join();
  EXPECT_EQ(0, hung.status);  // closed without an answer
}

// Each open connection holds a thread; more of them than a fixed pool of threads had (16) must not
// keep the next client waiting.
TEST_F(SimulatorTest, AnswersWhileManyConnectionsAreHeld) {
  Start();
  // The fault's count and the "hang" number in the stats check below are written out as 40 and
  // must change along with this.
  constexpr int kHeld = 40;
  ASSERT_EQ(200, Post("/_sim/faults", R"({"op":"heartbeat","hang":true,"count":40})").status);
  // The jthreads join when the vector is destroyed, so Stop has to run before the end of the test
  // to let their requests return.
  std::vector<std::jthread> held;
  for (int i = 0; i < kHeld; ++i) {
    held.emplace_back(
        [this] { Send("POST", "/api/plugin/heartbeat", R"({"ready":true,"health":""})"); });
  }
  // All 40 requests must be hanging at once before the extra one is sent. The stats requests need
  // threads of their own as well.
  ASSERT_TRUE(Eventually([&] { return Stats().find("\"hang\":40") != std::string::npos; }, 60s));
  EXPECT_EQ(200, Get(PageTarget("from=0&limit=1")).status);
  sim_->Stop();  // releases the held answers
}

TEST_F(SimulatorTest, KeepsTheLastHeartbeat) {
  Start();
  // Before the first heartbeat the record is there with zero and empty values.
  EXPECT_EQ(
      "{\"count\":0,\"time_ms\":0,\"ready\":false,\"health\":\"\",\"content_type\":\"\","
      "\"body\":\"\"}\n",
      Get("/_sim/heartbeat").body);
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The two clock readings bracket both accepted heartbeats, so the recorded time must lie between
  // them.
  const std::int64_t before = now_ms();
  ASSERT_EQ(204, Post("/api/plugin/heartbeat", R"({"ready":false,"health":"starting"})").status);
  ASSERT_EQ(204, Post("/api/plugin/heartbeat", R"({"ready":true,"health":"ok \"fine\""})").status);
  const std::int64_t after = now_ms();
  // A refused heartbeat must not touch the record: the count stays 2 and the body stays that of
  // the second one.
  EXPECT_EQ(400, Post("/api/plugin/heartbeat", R"({"ready":"yes"})").status);

  // The record with its time cut out, and the time.
  std::string record = Get("/_sim/heartbeat").body;
  // 10 is the length of the searched text, quotes and colon included, so at points to the first
  // digit.
  const std::size_t at = record.find("\"time_ms\":") + 10;
  const std::size_t end = record.find(',', at);
  ASSERT_NE(std::string::npos, end);
  const std::int64_t time_ms = std::stoll(record.substr(at, end - at));
  EXPECT_LE(before, time_ms);
  EXPECT_GE(after, time_ms);
  record.replace(at, end - at, "T");
  // The body is kept as received and escaped once more as a JSON string, hence the doubled
  // backslashes.
  EXPECT_EQ(R"({"count":2,"time_ms":T,"ready":true,"health":"ok \"fine\"",)"
            R"("content_type":"application/json",)"
            R"("body":"{\"ready\":true,\"health\":\"ok \\\"fine\\\"\"}"})"
            "\n",
            record);
}

TEST_F(SimulatorTest, GeneratesABacklogAndThenAtItsRate) {
  Options o;
  o.backlog = 3;
  o.rate = 200;
  o.labels = {"cat"};
  // Equal bounds leave one possible confidence, which makes the value checkable.
  o.min_confidence = o.max_confidence = 0.7;
  // Read before Start, so that rows generated while serving cannot be older than it.
  const auto start = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  Start(o);
  std::vector<router::Detection> page;
  // Six rows are the backlog of 3 plus the first 3 generated while serving. The limit keeps the
  // page at 6 however many follow.
  ASSERT_TRUE(Eventually([&] {
    const Reply r = Get(PageTarget("from=0&limit=6"));
    return platform::json::Unmarshal(r.body, page).has_value() && page.size() == 6;
  }));
  for (std::size_t i = 0; i < page.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::to_string(i + 1), page[i].ID);
    EXPECT_EQ("cat", page[i].Label);
    EXPECT_EQ(0.7, page[i].Confidence);
    // Ten characters from position 22 of the snapshot URL must be the camera's name.
    EXPECT_EQ("front-door", page[i].SnapshotURL.substr(22, 10));
    // The backlog lies in the minute before the start; the rest after it.
    if (i < 3) {
      // The simulator reads its own start time a little later than the test does, so the upper
      // bound allows a second.
      EXPECT_LT(page[i].TimeMS, start + 1000);
      EXPECT_GE(page[i].TimeMS, start - 60'000);
    } else {
      EXPECT_GE(page[i].TimeMS, start);
    }
    if (i > 0) {
      // Equal times are allowed; only a step backwards is wrong.
      EXPECT_LE(page[i - 1].TimeMS, page[i].TimeMS);
    }
  }
}

TEST(ChaosTest, DrawsTheSameFaultsForTheSameSeed) {
  // Writes a draw as the numeric values of its fault kinds, or "-" for no fault, so whole
  // sequences can be compared as text.
  const auto describe = [](const std::optional<Fault>& f) {
    if (!f) return std::string("-");
    std::string s;
    for (const FaultKind k : KindsOf(*f)) s += std::to_string(static_cast<int>(k));
    return s;
  };
  // The detections draws do not depend on how many heartbeats came in between.
  Chaos a(99, 0.5);
  Chaos b(99, 0.5);
  std::string seq_a;
  std::string seq_b;
  for (int i = 0; i < 200; ++i) {
    // The trailing space ends each draw, which lets the searches below match a draw's last
    // character.
    seq_a += describe(a.Next(Operation::kDetections, 1000)) + " ";
    b.Next(Operation::kHeartbeat, 0);
    seq_b += describe(b.Next(Operation::kDetections, 1000)) + " ";
    // These digits are FaultKind values, so reordering that enum changes what this line and the
    // search for a cut accept.
    const std::string hb = describe(a.Next(Operation::kHeartbeat, 0));
    EXPECT_TRUE(hb == "-" || hb == "0" || hb == "6" || hb == "7") << hb;  // status, hang, reset
  }
  EXPECT_EQ(seq_a, seq_b);
  EXPECT_NE(std::string::npos, seq_a.find("- "));
  EXPECT_NE(std::string::npos, seq_a.find("4 "));  // a cut

  // Rate 0 must give no fault and rate 1 must give one at each request, whatever the seed.
  Chaos never(1, 0);
  Chaos always(1, 1);
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(never.Next(Operation::kClip, 10).has_value());
    EXPECT_TRUE(always.Next(Operation::kClip, 10).has_value());
  }
}

TEST(ParseArgsTest, ReadsFlagsAndNamesTheBadOne) {
  // --clip-chunked and --cut-at-present stand alone, so the argument after each must be read as a
  // flag and not as a value.
  const std::vector<std::string_view> good = {
      "--listen",     "[::1]:8080",  "--rate",         "2.5",
      "--labels",     "person,,car", "--chaos",        "7:0.25",
      "--clip-bytes", "1000",        "--clip-chunked", "--confidence",
      "0.1:0.2",      "--recording", "r.mp4",          "--cut-at-present",
  };
  platform::Result<Options> o = ParseArgs(good);
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  // The brackets only set the IPv6 address apart from the port and are not part of the host.
  EXPECT_EQ("::1", o->host);
  EXPECT_EQ(8080, o->port);
  EXPECT_EQ(2.5, o->rate);
  // The empty item between the two commas is dropped.
  EXPECT_EQ((std::vector<std::string>{"person", "car"}), o->labels);
  EXPECT_EQ(7u, o->chaos->seed);
  EXPECT_EQ(0.25, o->chaos->rate);
  EXPECT_EQ(1000u, o->clip_bytes);
  EXPECT_TRUE(o->clip_chunked);
  EXPECT_EQ(0.2, o->max_confidence);
  EXPECT_EQ("r.mp4", o->recording);
  EXPECT_TRUE(o->cut_at_present);

  // Covers a listen address without a host, a negative rate, a chaos rate above 1, confidence
  // bounds in the wrong order, a missing value, an unknown flag, an empty value and a certificate
  // without its key.
  const struct {
    std::vector<std::string_view> args;
    const char* error;
  } bad[] = {
      {{"--listen", "8080"}, "--listen: bad value"},
      {{"--rate", "-1"}, "--rate: bad value"},
      {{"--chaos", "7:1.5"}, "--chaos: bad value"},
      {{"--confidence", "0.9:0.1"}, "--confidence: bad value"},
      {{"--token"}, "--token: needs a value"},
      {{"--tokn", "x"}, "--tokn: unknown flag"},
      {{"--recording", ""}, "--recording: bad value"},
      {{"--tls-cert", "server.pem"}, "--tls-cert and --tls-key go together"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.error);
    platform::Result<Options> r = ParseArgs(c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(c.error, r.error().Message());
  }
}

// The executable: prints where it listens, serves, and ends cleanly on SIGTERM.
TEST(ZanthSimProcessTest, ListensAndEndsOnSigterm) {
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child. The copy that the file action makes on
  // descriptor 1 does not carry the flag, so it survives as the child's standard output.
  ASSERT_EQ(0, ::pipe2(out, O_CLOEXEC));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const char* argv[] = {ZANTH_SIM_BINARY, "--backlog", "2", "--token", "t", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(0, posix_spawn(&pid, ZANTH_SIM_BINARY, &actions, nullptr,
                           const_cast<char* const*>(argv), environ));
  // The parent then gives up its write end, so that read reports end of file if the child exits
  // without printing a line.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  std::string line;
  char c = 0;
  pollfd p{out[0], POLLIN, 0};
  // Reads one byte at a time to stop right at the newline. A wait of 60 seconds without data, end
  // of file or an error also ends the loop, and the line is then incomplete.
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 60'000) == 1 &&
         ::read(out[0], &c, 1) == 1) {
    line.push_back(c);
  }
  ::close(out[0]);
  const std::string prefix = "listening=127.0.0.1:";
  const bool listening = line.starts_with(prefix) && line.ends_with("\n");
  EXPECT_TRUE(listening) << line;
  // Without a valid line there is no port to parse, but the child is still signalled and reaped
  // below.
  if (listening) {
    httplib::Client client("127.0.0.1", std::stoi(line.substr(prefix.size())));
    httplib::Result r =
        client.Get("/api/plugin/detections/front-door?cursor=ingest&order=asc&from=0&limit=5",
                   {{"Authorization", "Bearer t"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(200, r->status);
    // Id 2 is the last of the two backlog rows, so the flag reached the generator.
    EXPECT_NE(std::string::npos, r->body.find("\"id\":\"2\""));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  // A process killed by the default action of SIGTERM would not count as exited, so this shows
  // that the executable handles the signal and returns 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace zanth_sim
