/*
 * Checks the ticker's arithmetic with fixed time points, and the heartbeat loop against a fake
 * server or a refusing port. The fixture runs the loop on a thread of its own, with a context it
 * can cancel and a captured log, so that a test can change the health and watch both the bodies
 * received and the records written. Tests wait with Eventually for what they expect and call Stop
 * before the final checks, so that nothing more is sent or logged while they compare.
 */
#include "pelvane/cmd/pelvane/health.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pelvane/router/peers_testing.hpp"
#include "platform/testing.hpp"

namespace service {
namespace {

using namespace std::chrono_literals;
using platform::testing::Eventually;
using router::testing::FakeZanth;

// The steps share one ticker and build on each other, so their order matters: each expected tick
// depends on the ticks taken before it.
TEST(HeartbeatTickerTest, KeepsTheGridAndCollapsesMissedTicks) {
  using Clock = detail::HeartbeatTicker::Clock;
  const Clock::time_point t0;
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  detail::HeartbeatTicker ticker(t0, 100ms);
  struct Step {
    const char* name;
    int wait_begins_ms;
    int tick_ms;
  } steps[] = {
      {"first wait gets the first grid point", 10, 100},
      {"a late wait still gets the next grid point", 130, 200},
      {"three ticks missed: one taken at once", 470, 300},
      {"the rest of the missed ticks are dropped", 471, 500},
      {"one tick missed: taken at once", 650, 600},
      {"back on the grid", 660, 700},
      {"a wait that begins exactly at its tick", 800, 800},
      {"and the grid goes on", 801, 900},
  };
  // In the third step 300 is pending at 470, so it is returned and the next tick becomes 500,
  // which drops 400. At 800 the pending tick is exactly due, and the grid goes on to 900.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(at(s.tick_ms), ticker.Take(at(s.wait_begins_ms)));
  }
}

class HeartbeatLoopTest : public ::testing::Test {
 protected:
  // Joins the loop even when a failed ASSERT left the test early: the thread uses the fixture's
  // members, and destroying a std::thread that is still joinable ends the process.
  ~HeartbeatLoopTest() override { Stop(); }

  // Call at most once per test, since assigning to loop_ while it is joinable would end the
  // process. The thread has its own copy of the worker but reads the context, log and health
  // through the fixture.
  void Start(const std::string& base_url, std::chrono::nanoseconds interval,
             std::chrono::nanoseconds timeout = kHeartbeatTimeout) {
    router::Router worker;
    worker.Client = platform::http::Client({.timeout = kClientLimit});
    worker.ZanthBaseURL = base_url;
    loop_ = std::thread([this, worker, interval, timeout] {
      runHeartbeatLoop(ctx_, log_, worker, health_, interval, timeout);
    });
  }

  // Longer than the default heartbeat timeout of 5 s, so that in these tests the heartbeat's own
  // deadline comes first unless a test stretches it.
  static constexpr auto kClientLimit = 30s;

  // Cancels the service context and waits for the loop to return.
  void Stop() {
    cancel_();
    // Stop runs again in the destructor after a test has called it; by then loop_ is no longer
    // joinable and the join is skipped.
    if (loop_.joinable()) loop_.join();
  }

  std::vector<std::string> Records() { return capture_.Lines(); }

  platform::testing::LogCapture capture_;
  platform::Logger log_{capture_.Options()};
  std::shared_ptr<deliveryHealth> health_ = newDeliveryHealth();
  platform::Context ctx_;
  platform::CancelFunc cancel_;
  std::thread loop_;

  // Must run before Start, because the loop takes ctx_ by reference and Stop calls cancel_.
  void SetUp() override { std::tie(ctx_, cancel_) = platform::WithCancel(platform::Background()); }
};

constexpr const char* kWaitingBody = R"({"ready":true,"health":"waiting for first incident poll"})";
constexpr const char* kFailedBody =
    R"({"ready":false,"health":"incident delivery failed; check support logs"})";
constexpr const char* kActiveBody = R"({"ready":true,"health":"incident delivery active"})";

TEST_F(HeartbeatLoopTest, SendsTheFirstHeartbeatAtOnceAndEndsOnCancellation) {
  FakeZanth server;
  // With an interval of an hour, a heartbeat seen now can only be the immediate first one, and no
  // second one can disturb the exact comparison below.
  Start(server.Url(), 1h);
  ASSERT_TRUE(Eventually([&] { return server.Heartbeats().size() == 1; }));
  Stop();
  EXPECT_EQ(std::vector<std::string>{kWaitingBody}, server.Heartbeats());
  EXPECT_TRUE(Records().empty());
}

TEST_F(HeartbeatLoopTest, EachHeartbeatCarriesOnePairThatOneSetStored) {
  FakeZanth server;
  Start(server.Url(), 20ms);
  // Waits for a first body before the health changes, so that the initial pair is seen and back()
  // below has an element to read.
  ASSERT_TRUE(Eventually([&] { return server.Heartbeats().size() >= 1; }));
  health_->Set(false, kHealthFailed);
  ASSERT_TRUE(Eventually([&] { return server.Heartbeats().back() == kFailedBody; }));
  health_->Set(true, kHealthActive);
  ASSERT_TRUE(Eventually([&] { return server.Heartbeats().back() == kActiveBody; }));
  Stop();

  // A body that mixed the flag of one Set with the text of another would match none of the three.
  for (const std::string& body : server.Heartbeats()) {
    EXPECT_TRUE(body == kWaitingBody || body == kFailedBody || body == kActiveBody) << body;
  }
  EXPECT_TRUE(Records().empty());
}

TEST_F(HeartbeatLoopTest, LogsEachFailedHeartbeatAndKeepsTicking) {
  FakeZanth server;
  server.AnswerHeartbeats(503);
  Start(server.Url(), 20ms);
  // Three records show that a failure does not end the loop.
  ASSERT_TRUE(Eventually([&] { return Records().size() >= 3; }));
  health_->Set(true, kHealthActive);
  server.AnswerHeartbeats(200);
  ASSERT_TRUE(Eventually([&] { return server.Heartbeats().back() == kActiveBody; }));
  Stop();

  const std::vector<std::string> records = Records();
  ASSERT_GE(records.size(), 3u);
  for (const std::string& line : records) {
    EXPECT_EQ(
        R"(time=1970-01-01T00:00:00.000Z level=WARN msg=heartbeat err="post heartbeat: HTTP 503")",
        line);
  }
}

TEST_F(HeartbeatLoopTest, LogsRefusedConnections) {
  // A bound socket that never listens: connections to it are refused.
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind picks a free one and getsockname reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&addr), len));
  ASSERT_EQ(0, getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len));

  Start("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), 20ms);
  ASSERT_TRUE(Eventually([&] { return Records().size() >= 2; }));
  Stop();
  // The socket stays open until the loop has ended, so that no other process can take the port and
  // accept the connections.
  close(sock);
  for (const std::string& line : Records()) {
    EXPECT_TRUE(line.starts_with(
        R"(time=1970-01-01T00:00:00.000Z level=WARN msg=heartbeat err="post heartbeat: Post )"))
        << line;
  }
}

TEST_F(HeartbeatLoopTest, CancellationAbortsAHeartbeatInFlightWithoutARecord) {
  FakeZanth server;
  server.HangHeartbeats(1);
  // A heartbeat deadline beyond the client's limit: a heartbeat that the cancellation did not
  // abort would last the client's 30 s, far beyond what a loaded machine adds to an abort.
  Start(server.Url(), 1h, /*timeout=*/1h);
  ASSERT_TRUE(Eventually([&] { return server.Heartbeats().size() == 1; }));
  const auto cancelled = std::chrono::steady_clock::now();
  Stop();
  // Half the client's limit, 15 s, lies well below the 30 s that a heartbeat without an abort
  // would last.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, kClientLimit / 2);
  EXPECT_TRUE(Records().empty());
}

TEST_F(HeartbeatLoopTest, AHeartbeatThatHangsEndsAtItsDeadlineAndTheNextFollowsAtOnce) {
  FakeZanth server;
  server.HangHeartbeats(1);
  // The tick at 1 s falls due while the first heartbeat hangs, so the second one is sent as soon
  // as the first has given up.
  Start(server.Url(), 1s);
  // The first heartbeat gives up at about 5 s, the default timeout. The tick of 1 s is then taken
  // at once and the next one is set to 6 s, which leaves about a second in which the count is
  // exactly two.
  ASSERT_TRUE(Eventually([&] { return server.Heartbeats().size() == 2; }));
  Stop();
  EXPECT_EQ(
      std::vector<std::string>{
          "time=1970-01-01T00:00:00.000Z level=WARN msg=heartbeat err=\"post heartbeat: Post "
          "\\\"" +
          server.Url() + "/api/plugin/heartbeat\\\": context deadline exceeded\""},
      Records());
}

}  // namespace
}  // namespace service
