// The command line of the built executable: --help, --version, --check and arguments it does not
// understand, against in-process fakes of the Zanth server and the destination.
#include <gmock/gmock.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "pelvane/cmd/pelvane/service_process_testing.hpp"

namespace service {
namespace {

using namespace service::testing;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;

// The variables the help has to describe, kept by hand: a new setting is covered by the help test
// only once its name is added here.
constexpr const char* kVariables[] = {
    "ZANTH_BASE_URL",     "ZANTH_API_TOKEN",  "DESTINATION_URL",   "DESTINATION_TOKEN",
    "CAMERA_ID",          "STREAM",           "SOURCE",            "LABELS",
    "MINIMUM_CONFIDENCE", "PRE_ROLL_SECONDS", "POST_ROLL_SECONDS", "POLL_SECONDS",
    "LOOKBACK_SECONDS",   "ZANTH_PLUGIN_STATE_DIR", "MAX_CLIP_BYTES",  "OVERSIZE_CLIP",
    "GIVE_UP_AFTER",      "COOLDOWN_SECONDS", "CLIP_READY_DELAY_SECONDS", "METRICS_FILE",
    "DELIVERY_BODY",      "SIGNING_SECRETS",
};

// The lines of --check by check name: "ok: <detail>" or "FAIL: <reason>".
std::map<std::string, std::string> CheckLines(const std::string& out) {
  std::map<std::string, std::string> lines;
  std::size_t start = 0;
  // Takes one line per turn, without its newline. The step also runs after the continue below, so
  // a malformed line is reported once and the rest are still read.
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = out.substr(start, end - start);
    // Splits at the first ": " only, so "destination: FAIL: Connect ..." gives the name
    // "destination" and keeps "FAIL: Connect ..." whole as the value.
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) {
      ADD_FAILURE() << "not a check line: " << line;
      continue;
    }
    lines[line.substr(0, colon)] = line.substr(colon + 2);
  }
  // After the last newline start is one past it, which equals the size only when nothing follows:
  // "a: ok\n" has 6 characters and leaves start at 6.
  EXPECT_EQ(out.size(), start) << "unterminated line in: " << out;
  return lines;
}

// The nine checks --check has to report, whether they pass or fail. CheckLines returns a map, so
// the order of the lines is not tested.
constexpr const char* kChecks[] = {"state directory", "cursor",   "settings",     "policies",
                                   "monitoring",      "delivery", "signing",      "zanth server",
                                   "destination"};

// A text that `pattern` matches whole (ECMAScript syntax, short texts only).
Matcher<const std::string&> Whole(const std::string& pattern) {
  // The compiled expression is moved into the lambda, so it outlives this call and is reused for
  // each match. The dot does not match a newline, so ".*\n" covers exactly one line.
  return ::testing::Truly(
      [re = std::regex(pattern)](const std::string& text) { return std::regex_match(text, re); });
}

TEST_F(PelvaneProcessTest, HelpVersionAndArgumentsNotUnderstood) {
  // Escapes the dots, so that 0.1.0 becomes 0\.1\.0 and matches only itself, not for instance
  // 0x1x0.
  const std::string version =
      std::regex_replace(std::string(PELVANE_VERSION), std::regex(R"(\.)"), R"(\.)");
  // The statuses are written as numbers rather than as kExitUsage, so that changing the constant
  // by accident fails here. Each refused argument must leave standard output empty.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    Matcher<const std::string&> out;  // the whole of standard output
    Matcher<const std::string&> err;  // the whole of standard error
  } cases[] = {
      // Not one pattern for the help: libstdc++'s regex recurses once per character matched, and
      // a page of text overflows the stack under AddressSanitizer.
      {"help", {"--help"}, 0,
       AllOf(StartsWith("usage: pelvane "), HasSubstr("\nExit status:")), IsEmpty()},
      {"version", {"--version"}, 0, Whole("pelvane " + version + R"(( \(git [^ ()]+\))?\n)"),
       IsEmpty()},
      {"unknown option", {"--verbose"}, 64, IsEmpty(),
       Whole("pelvane: unknown argument \"--verbose\"\nusage: pelvane .*\n")},
      {"a word", {"check"}, 64, IsEmpty(),
       Whole("pelvane: unknown argument \"check\"\nusage: pelvane .*\n")},
      {"two options", {"--check", "--help"}, 64, IsEmpty(),
       Whole("pelvane: one argument at most\nusage: pelvane .*\n")},
      {"mute without a duration", {"--mute"}, 64, IsEmpty(),
       Whole("pelvane: --mute takes one duration such as 90s, 30m, 2h or 1d, from 1 minute to 7 "
             "days\nusage: pelvane .*\n")},
      {"mute for too long", {"--mute", "8d"}, 64, IsEmpty(),
       Whole("pelvane: --mute takes .*\nusage: .*\n")},
      {"mute in hours and minutes", {"--mute", "1h30m"}, 64, IsEmpty(),
       Whole("pelvane: --mute takes .*\nusage: .*\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pelvane pelvane(Env(), {}, c.args);
    EXPECT_EQ(c.status, pelvane.Wait());
    EXPECT_THAT(pelvane.Stdout(), c.out);
    EXPECT_THAT(pelvane.Stderr(), c.err);
  }
  // None of them starts the service.
  EXPECT_EQ(0, zanth_.Requests());
  EXPECT_THAT(destination_.Attempts(), IsEmpty());
  // The environment is a complete one, so a run that went past its arguments would have something
  // to work with; the missing directory shows that the refused --mute cases wrote no mute file
  // either.
  EXPECT_FALSE(fs::exists(state_));
}

TEST_F(PelvaneProcessTest, HelpNamesEveryVariableAndTheCursorFile) {
  Pelvane pelvane(Env(), {}, {"--help"});
  ASSERT_EQ(0, pelvane.Wait());
  const std::string help = pelvane.Stdout();
  // The two spaces in front and the one behind pick out an entry of the settings list. A mention
  // in running text, such as "settings, DELIVERY_BODY and", has one space in front and does not
  // count.
  for (const char* name : kVariables) EXPECT_THAT(help, HasSubstr(std::string("  ") + name + " "));
  EXPECT_THAT(help, HasSubstr("$ZANTH_PLUGIN_STATE_DIR/cursor.json"));
  EXPECT_THAT(help, HasSubstr("$ZANTH_PLUGIN_STATE_DIR/dead-letters.jsonl"));
  EXPECT_THAT(help, HasSubstr("$ZANTH_PLUGIN_STATE_DIR/mute.json"));
  for (const char* option :
       {"--check", "--send-test", "--skip-stuck", "--redeliver", "--status", "--mute DURATION",
        "--unmute"}) {
    EXPECT_THAT(help, HasSubstr(std::string("\n  ") + option));
  }
}

TEST_F(PelvaneProcessTest, CheckPassesWithoutDeliveringOrHeartbeating) {
  // A detection is waiting, so the absence of clip requests and deliveries below comes from
  // --check itself and not from an empty feed.
  zanth_.Add("1", 1000);
  Pelvane pelvane(Env(), {}, {"--check"});
  ASSERT_EQ(0, pelvane.Wait()) << pelvane.Stdout() << pelvane.Stderr();
  EXPECT_EQ("", pelvane.Stderr());
  const std::map<std::string, std::string> lines = CheckLines(pelvane.Stdout());
  // Stops here when a line is absent, because at() below throws for a name that was not printed.
  ASSERT_EQ(std::size(kChecks), lines.size()) << pelvane.Stdout();
  for (const char* check : kChecks) {
    EXPECT_THAT(lines.at(check), ::testing::StartsWith("ok: ")) << check;
  }
  // Pins the whole line, and with it the fallbacks: 134217728 is 128 * 1024 * 1024 bytes.
  // CLIP_READY_DELAY_SECONDS has no fallback, which is why it shows as unset instead of as a
  // number.
  EXPECT_EQ(
      "ok: MAX_CLIP_BYTES=134217728 OVERSIZE_CLIP=fail GIVE_UP_AFTER=0 (never) "
      "COOLDOWN_SECONDS=0 (off) CLIP_READY_DELAY_SECONDS=unset (off); no incident set aside",
      lines.at("policies"));
  EXPECT_EQ("ok: METRICS_FILE=unset (off)", lines.at("monitoring"));

  // One authorised page of one detection, nothing else: no clip, no heartbeat, no delivery.
  const std::vector<FakeZanth::FeedRequest> feed = zanth_.FeedRequests();
  ASSERT_EQ(1u, feed.size());
  EXPECT_EQ("1", feed[0].limit);
  EXPECT_EQ("Bearer zanth-secret", feed[0].authorization);
  EXPECT_EQ(1, zanth_.Requests());
  EXPECT_THAT(destination_.Attempts(), IsEmpty());
  // The state directory was created as a first save would; the probe file is gone again.
  EXPECT_TRUE(fs::is_directory(state_));
  EXPECT_TRUE(fs::is_empty(state_));
}

// Runs the service first, which makes all four kinds of request, and then --check, whose own
// detection request is added to those the fake server has recorded.
TEST_F(PelvaneProcessTest, EveryRequestToEitherPeerNamesPelvaneAndItsVersion) {
  const std::string agent = std::string("pelvane/") + PELVANE_VERSION;
  zanth_.Add("1", NowMS());
  {
    Pelvane pelvane(Env());
    // Waits for both the delivery and a heartbeat, since stopping earlier could leave a kind
    // without any request to look at.
    ASSERT_TRUE(Eventually([&] {
      return destination_.Deliveries().size() == 1 && zanth_.Heartbeats().size() >= 1;
    })) << pelvane.Stderr();
    pelvane.Signal(SIGTERM);
    ASSERT_EQ(0, pelvane.Wait());
  }
  Pelvane check(Env(), {}, {"--check"});
  ASSERT_EQ(0, check.Wait()) << check.Stdout();

  std::map<std::string, std::vector<std::string>> by_kind;
  for (const std::string& seen : zanth_.UserAgents()) {
    // The fake server records "<kind> <user agent>", so the text is cut at its first space. The
    // destination's list holds bare user agents and gets its kind below.
    const std::size_t space = seen.find(' ');
    by_kind[seen.substr(0, space)].push_back(seen.substr(space + 1));
  }
  by_kind["delivery"] = destination_.UserAgents();
  for (const char* kind : {"detections", "clip", "heartbeat", "delivery"}) {
    SCOPED_TRACE(kind);
    // Looking up a kind that was never seen creates an empty list, over which the loop below would
    // pass without comparing anything.
    ASSERT_FALSE(by_kind[kind].empty());
    for (const std::string& seen : by_kind[kind]) EXPECT_EQ(agent, seen);
  }
}

TEST_F(PelvaneProcessTest, CheckNamesEachFailureWithoutSecrets) {
  // A loopback address that refuses connections: the server picks a port, its number is copied
  // into the result, and the server is destroyed when the lambda returns.
  const std::string closed = [] {
    platform::httptest::TestServer probe([](platform::httptest::Connection&) {});
    return "127.0.0.1:" + std::to_string(probe.Port());
  }();
  // A regular file used as the parent of the state directory, so creating or reading anything
  // beneath it fails with "Not a directory", even for root.
  const fs::path file = dir_ / "a-file";
  std::ofstream(file) << "x";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    int fail_feed;  // the feed's answer status, 0 for a page
    bool bad_cursor;
    std::map<std::string, std::string> failing;  // check -> what its reason holds
  };
  // A check not listed under a case has to pass in it, so each case also shows that one failure
  // does not spread. The exceptions are listed: a refused setting keeps both peers from being
  // contacted, and a bad state directory also fails "cursor" and "policies", whose line reports
  // the incidents set aside.
  const Case cases[] = {
      {"token refused", {}, 401, false,
       {{"zanth server",
         "authorisation refused (fetch detections: HTTP 401): check ZANTH_API_TOKEN"}}},
      {"token forbidden", {}, 403, false,
       {{"zanth server",
         "authorisation refused (fetch detections: HTTP 403): check ZANTH_API_TOKEN"}}},
      {"server unreachable, password in its URL",
       {{"ZANTH_BASE_URL", "http://user:url-password@" + closed + "/"}}, 0, false,
       {{"zanth server", "fetch detections: Get \"http://user:xxxxx@" + closed + "/api/"}}},
      {"destination refuses connections",
       {{"DESTINATION_URL", "http://user:url-password@" + closed + "/hook"}}, 0, false,
       {{"destination", "Connect \"http://user:xxxxx@" + closed + "/hook\": "}}},
      {"destination not https", {{"DESTINATION_URL", "http://hooks.example/hook"}}, 0, false,
       {{"settings", "destination_url must use https except for loopback development"},
        {"zanth server",
         "not contacted: destination_url must use https except for loopback development"},
        {"destination",
         "not contacted: destination_url must use https except for loopback development"}}},
      {"state directory under a file", {{"ZANTH_PLUGIN_STATE_DIR", (file / "state").string()}},
       0, false,
       {{"state directory", "Not a directory"},
        {"cursor", "Not a directory"},
        {"policies", "Not a directory"}}},
      {"unreadable cursor file", {}, 0, true, {{"cursor", "decode cursor: "}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case leaves its state directory behind; removing it lets each case begin as a
    // first run does.
    fs::remove_all(state_);
    if (c.bad_cursor) {
      fs::create_directories(state_);
      // Truncated JSON, which opens like a cursor file but cannot be decoded.
      std::ofstream(state_ / "cursor.json") << "{\"binding\":";
    }
    if (c.fail_feed != 0) zanth_.FailFeed(c.fail_feed, 1);
    Pelvane pelvane(Env(c.env), {}, {"--check"});
    // Status 1 and an empty standard error, not 2 with a "config" record: configFromEnv accepts
    // all these environments, even the http destination, because it does not look at the form of a
    // URL.
    EXPECT_EQ(1, pelvane.Wait());
    EXPECT_EQ("", pelvane.Stderr());
    const std::string out = pelvane.Stdout();
    const std::map<std::string, std::string> lines = CheckLines(out);
    ASSERT_EQ(std::size(kChecks), lines.size()) << out;
    for (const char* check : kChecks) {
      const auto want = c.failing.find(check);
      if (want == c.failing.end()) {
        EXPECT_THAT(lines.at(check), ::testing::StartsWith("ok: ")) << check;
      } else {
        EXPECT_THAT(lines.at(check), ::testing::StartsWith("FAIL: ")) << check;
        EXPECT_THAT(lines.at(check), HasSubstr(want->second)) << check;
      }
    }
    // Standard error was found empty above, so searching standard output covers all the process
    // printed. The URL password matters in the two cases that carry one, where the reason shows
    // xxxxx in its place.
    for (const char* secret : {"zanth-secret", "destination-secret", "url-password"}) {
      EXPECT_THAT(out, Not(HasSubstr(secret)));
    }
  }
  // Looked at once after the loop, because the fakes are shared by all cases and would still hold
  // a request made in an earlier one.
  EXPECT_THAT(destination_.Attempts(), IsEmpty());
  EXPECT_TRUE(zanth_.Heartbeats().empty());
}

}  // namespace
}  // namespace service
