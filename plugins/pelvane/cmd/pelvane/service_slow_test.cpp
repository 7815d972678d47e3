// A destination that reads a delivery whole and never answers: the service's 120 s whole-request
// limit ends the delivery. Slow by nature, so it carries the label `slow`.
#include <gmock/gmock.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "pelvane/cmd/pelvane/service_process_testing.hpp"

namespace service {
namespace {

using namespace service::testing;
using namespace std::chrono_literals;
using platform::httptest::Connection;
using platform::httptest::RawRequest;
using platform::httptest::TestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST_F(PelvaneProcessTest, ADestinationThatNeverAnswersIsGivenUpAfter120Seconds) {
  std::mutex mu;
  std::optional<Clock::time_point> body_read;  // guarded by mu
  TestServer silent([&](Connection& conn) {
    std::optional<RawRequest> req = conn.ReadHead();
    if (!req || !conn.ReadBody(*req)) return;
    {
      std::lock_guard lock(mu);
      if (!body_read) body_read = Clock::now();
    }
    conn.ReadUntilClosed();  // no answer, ever
  });
  StartFeedAtZero();
  zanth_.Add("1", 1000);

  Pelvane pelvane(Env({{"DESTINATION_URL", silent.Url("/hook")}, {"POLL_SECONDS", "60"}}));
  ASSERT_TRUE(Eventually([&] { return !pelvane.Records().empty(); }, 300s)) << pelvane.Stderr();
  const Clock::time_point logged = Clock::now();
  pelvane.Signal(SIGTERM);
  EXPECT_EQ(0, pelvane.Wait());

  const std::vector<Record> records = pelvane.Records();
  ASSERT_EQ(1u, records.size()) << pelvane.Stderr();
  EXPECT_EQ("poll", records[0].msg);
  EXPECT_THAT(records[0].err, StartsWith(R"("deliver incident: )"));
  EXPECT_THAT(records[0].err, HasSubstr("time limit"));
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(body_read.has_value());
    // The limit counts from the start of the request, a moment before its body was read.
    EXPECT_GE(logged - *body_read, 115s);
  }
  EXPECT_EQ("0/", SavedCursor());
}

}  // namespace
}  // namespace service
