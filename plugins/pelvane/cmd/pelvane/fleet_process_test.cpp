// The commands and outputs for a fleet of cameras, through the built executable against in-process
// fakes: --status and --mute/--unmute beside the running service, the metrics file it writes, and
// the faults of the mute file and the state directory.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "pelvane/cmd/pelvane/service_process_testing.hpp"

namespace service {
namespace {

using namespace service::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What one finished command left behind: its exit status and the full text of both output streams.
struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
};

class FleetProcessTest : public PelvaneProcessTest {
 protected:
  // Runs one command to its end before returning, so its effects on the state directory are in
  // place for the next step. `extra` is added to the fixture's environment; a test passes the
  // service's own settings here so that --status looks at the same METRICS_FILE.
  Outcome Command(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    Pelvane pelvane(Env(std::move(extra)), {}, std::move(args));
    Outcome o;
    o.status = pelvane.Wait();
    o.out = pelvane.Stdout();
    o.err = pelvane.Stderr();
    return o;
  }

  // Answers for this moment only. Waiting for a delivery takes Eventually around it, and proving
  // that none came takes some later event to wait for first.
  bool Delivered(const std::string& id) {
    const std::vector<std::string> d = destination_.Deliveries();
    return std::find(d.begin(), d.end(), Delivery(id)) != d.end();
  }

  std::string Metrics() { return platform::testing::ReadFile(metrics_); }

  // Only the path is set here. A test that uses it creates the parent directory itself, before the
  // service starts, because a missing directory is a configuration error.
  const fs::path metrics_ = dir_ / "metrics" / "cam1.prom";
};

TEST_F(FleetProcessTest, StatusAndMuteBesideTheRunningService) {
  fs::create_directories(metrics_.parent_path());
  StartFeedAtZero();
  zanth_.Add("1", 1000);
  const std::map<std::string, std::string> env = {{"POLL_SECONDS", "1"},
                                                  {"METRICS_FILE", metrics_.string()}};
  Pelvane service(Env(env));
  // The saved form is the detection's time and id, "1000/1". Without this wait --status could run
  // before the first save and report no cursor.
  ASSERT_TRUE(Eventually([&] { return SavedCursor() == "1000/1"; })) << service.Stderr();

  Outcome o = Command({"--status"}, env);
  EXPECT_EQ(0, o.status) << o.err;
  EXPECT_THAT(o.out, StartsWith("service: running: a pelvane process holds " + state_.string() +
                                "\ncursor: continues after detection 1 of "));
  EXPECT_THAT(o.out, HasSubstr("\ndead letters: none waiting\nmute: off\nmetrics: " +
                               metrics_.string() + " written at "));
  EXPECT_EQ("", o.err);

  // Muted: the next detection is passed over, the cursor moves on and the metrics count it.
  o = Command({"--mute", "1m"}, env);
  EXPECT_EQ(0, o.status) << o.err;
  EXPECT_THAT(o.out, StartsWith("muted until "));
  EXPECT_THAT(o.out, HasSubstr(" (1m): matching detections are passed over"));
  EXPECT_THAT(Command({"--status"}, env).out, HasSubstr("\nmute: muted until "));
  zanth_.Add("2", 2000);
  // The cursor reaching detection 2 proves that the service has dealt with it. Only then does the
  // missing delivery below mean "passed over" and not "not polled yet".
  ASSERT_TRUE(Eventually([&] { return SavedCursor() == "2000/2"; })) << service.Stderr();
  ASSERT_TRUE(Eventually([&] {
    return Metrics().find("reason=\"mute\"} 1\n") != std::string::npos;
  })) << Metrics();
  EXPECT_FALSE(Delivered("2"));
  // The gauge reads 0 when no mute is set, so any other value shows that the running service has
  // picked up the file written by the separate command.
  EXPECT_THAT(Metrics(), Not(HasSubstr("pelvane_muted_until_timestamp_seconds{camera=\"cam1\"} 0\n")));

  o = Command({"--unmute"}, env);
  EXPECT_EQ(0, o.status) << o.err;
  EXPECT_EQ("unmuted: incidents are delivered again\n", o.out);
  zanth_.Add("3", 3000);
  ASSERT_TRUE(Eventually([&] { return Delivered("3"); })) << service.Stderr();
  ASSERT_TRUE(Eventually([&] {
    // Two and not three: detections 1 and 3 were delivered, and 2 fell within the mute.
    return Metrics().find("pelvane_incidents_delivered_total{camera=\"cam1\"} 2\n") !=
           std::string::npos;
  })) << Metrics();
  struct stat st {};
  ASSERT_EQ(0, ::stat(metrics_.c_str(), &st));
  // The mask keeps the set-id and sticky bits in the comparison along with the permissions.
  EXPECT_EQ(0644u, st.st_mode & 07777);

  service.Signal(SIGTERM);
  EXPECT_EQ(0, service.Wait());
  // The state directory outlives the service, hence "nothing holds" and not "does not exist yet".
  EXPECT_THAT(Command({"--status"}, env).out, StartsWith("service: not running: nothing holds "));
  // The earlier --unmute removed the file, so a second one succeeds and says there was nothing to
  // end.
  EXPECT_EQ("not muted\n", Command({"--unmute"}, env).out);
  // Muting, passing a detection over and unmuting are ordinary events that leave no log record.
  EXPECT_THAT(service.Records(), ::testing::IsEmpty()) << service.Stderr();
}

TEST_F(FleetProcessTest, AMuteFileThatDoesNotDecodeIsToldOnceAndIgnored) {
  StartFeedAtZero();
  // Well-formed JSON with a string where a number belongs, so the failure comes from decoding the
  // value and not from parsing the text.
  std::ofstream(state_ / "mute.json") << "{\"until_ms\":\"soon\"}";
  zanth_.Add("1", 1000);
  Pelvane service(Env({{"POLL_SECONDS", "1"}}));
  ASSERT_TRUE(Eventually([&] { return Delivered("1"); })) << service.Stderr();
  zanth_.Add("2", 2000);
  // The second detection makes the service go on working with the bad file still there, which
  // gives it the chance to repeat the warning; the count below allows one record.
  ASSERT_TRUE(Eventually([&] { return Delivered("2"); })) << service.Stderr();
  service.Signal(SIGTERM);
  EXPECT_EQ(0, service.Wait());
  const std::vector<Record> records = service.Records();
  ASSERT_EQ(1u, records.size()) << service.Stderr();
  EXPECT_EQ("mute", records[0].msg);
  EXPECT_EQ("WARN", records[0].level);
  EXPECT_THAT(records[0].err, StartsWith("\"decode mute: "));
}

TEST_F(FleetProcessTest, CommandsSayWhatTheyCouldNotReadOrWrite) {
  // A state directory that cannot be: --mute and --unmute fail and say why.
  const fs::path file = dir_ / "a-file";
  // A regular file in the place of a parent directory makes creation fail with "Not a directory"
  // whatever the user's permissions are, so the test also holds when run as root.
  std::ofstream(file) << "x";
  const std::map<std::string, std::string> broken = {
      {"ZANTH_PLUGIN_STATE_DIR", (file / "state").string()}};
  Outcome o = Command({"--mute", "2h"}, broken);
  EXPECT_EQ(1, o.status);
  EXPECT_THAT(o.err, StartsWith("pelvane: create mute directory: "));
  EXPECT_THAT(o.err, HasSubstr("Not a directory"));
  EXPECT_EQ("", o.out);

  // A cursor file that does not load: --status says so and exits 1, the other facts still shown.
  fs::create_directories(state_);
  // JSON cut off after the key, so decoding the cursor must fail.
  std::ofstream(state_ / "cursor.json") << "{\"binding\":";
  o = Command({"--status"});
  EXPECT_EQ(1, o.status);
  EXPECT_THAT(o.out, HasSubstr("\ncursor: decode cursor: "));
  EXPECT_THAT(o.out, HasSubstr("\nmute: off\n"));

  // A metrics file whose directory is missing is a configuration error at start.
  Pelvane service(Env({{"METRICS_FILE", (dir_ / "missing" / "m.prom").string()}}));
  // Exit status 2 marks a configuration error, apart from the 1 of a command that ran and failed.
  EXPECT_EQ(2, service.Wait());
  ASSERT_EQ(1u, service.Records().size()) << service.Stderr();
  // The field is compared as logged, with the quotes around the message.
  EXPECT_EQ("\"METRICS_FILE must name a file in an existing, writable directory\"",
            service.Records()[0].err);
}

}  // namespace
}  // namespace service
