/*
 * Tests the settings check and the values derived from a router's settings. A table of small edits
 * is applied to a router that is otherwise valid, so a failure can be traced to the edit, and the
 * exact message shows which rule answered. A second test follows the HTTP client through
 * httpClient and runtime, first absent and then set. No request is sent.
 */
#include "pelvane/router/router.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "pelvane/router/router_testing.hpp"

namespace router {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// A valid router on the default client.
Router ValidRouter() {
  // TestRouter would otherwise install its own client with a time limit; nullopt leaves Client
  // absent, which the default client check below relies on.
  return testing::TestRouter({.zanth = "http://127.0.0.1:8080", .client = std::nullopt});
}

TEST(RouterValidateTest, ReportsTheFirstBrokenRule) {
  // The lambdas capture nothing, so they convert to plain function pointers. Several cases sit
  // right at a limit: 128 characters pass and 129 fail, 60 s passes and one nanosecond more fails.
  // "http:/api" has a single slash and so no host. The NUL case gives its length, 4, because a
  // string built from the literal alone would stop at "cam" and be valid. Spaces around a camera
  // id are trimmed away, but the newline inside "cam\n1" is not.
  struct Case {
    const char* name;
    void (*change)(Router&);
    const char* want;  // empty: valid
  } cases[] = {
      {"valid", [](Router&) {}, ""},
      {"base url scheme in capitals", [](Router& r) { r.ZanthBaseURL = "HTTPS://zanth.local"; },
       ""},
      {"base url ftp", [](Router& r) { r.ZanthBaseURL = "ftp://zanth.local"; },
       "zanth_base_url must be http or https"},
      {"base url without host", [](Router& r) { r.ZanthBaseURL = "http:/api"; },
       "zanth_base_url must be http or https"},
      {"destination plain http elsewhere",
       [](Router& r) { r.DestinationURL = "http://hooks.example.com/"; },
       "destination_url must use https except for loopback development"},
      {"destination http loopback", [](Router& r) { r.DestinationURL = "http://[::1]:9000/in"; },
       ""},
      {"camera at 128 characters", [](Router& r) { r.CameraID = std::string(128, 'c'); }, ""},
      {"camera at 129 characters", [](Router& r) { r.CameraID = std::string(129, 'c'); },
       "camera_id must be a safe path segment"},
      {"camera with spaces around", [](Router& r) { r.CameraID = "  cam1\t"; }, ""},
      {"camera of one digit", [](Router& r) { r.CameraID = "7"; }, ""},
      {"camera with dot, underscore and dash after the first",
       [](Router& r) { r.CameraID = "Z0.a_b-c..d"; }, ""},
      {"camera leading dot", [](Router& r) { r.CameraID = ".cam"; },
       "camera_id must be a safe path segment"},
      {"camera with NUL", [](Router& r) { r.CameraID = std::string("cam\0", 4); },
       "camera_id must be a safe path segment"},
      {"camera dot dot", [](Router& r) { r.CameraID = ".."; },
       "camera_id must be a safe path segment"},
      {"camera leading dash", [](Router& r) { r.CameraID = "-cam"; },
       "camera_id must be a safe path segment"},
      {"camera leading underscore", [](Router& r) { r.CameraID = "_cam"; },
       "camera_id must be a safe path segment"},
      {"camera with slash", [](Router& r) { r.CameraID = "a/b"; },
       "camera_id must be a safe path segment"},
      {"camera with inner space", [](Router& r) { r.CameraID = "a b"; },
       "camera_id must be a safe path segment"},
      {"camera non-ASCII", [](Router& r) { r.CameraID = "caf\xC3\xA9"; },
       "camera_id must be a safe path segment"},
      {"camera with trailing newline", [](Router& r) { r.CameraID = "cam\n1"; },
       "camera_id must be a safe path segment"},
      {"stream empty", [](Router& r) { r.Stream = ""; }, "stream must be a safe path segment"},
      {"confidence 0", [](Router& r) { r.MinimumConfidence = 0; }, ""},
      {"confidence 1", [](Router& r) { r.MinimumConfidence = 1; }, ""},
      {"confidence NaN",
       [](Router& r) { r.MinimumConfidence = std::numeric_limits<double>::quiet_NaN(); },
       "minimum_confidence must be between 0 and 1"},
      {"confidence +inf",
       [](Router& r) { r.MinimumConfidence = std::numeric_limits<double>::infinity(); },
       "minimum_confidence must be between 0 and 1"},
      {"confidence -inf",
       [](Router& r) { r.MinimumConfidence = -std::numeric_limits<double>::infinity(); },
       "minimum_confidence must be between 0 and 1"},
      {"pre-roll 60 s", [](Router& r) { r.PreRoll = seconds(60); }, ""},
      {"pre-roll 60 s + 1 ns", [](Router& r) { r.PreRoll = seconds(60) + nanoseconds(1); },
       "pre_roll must be between 0 and 60 seconds"},
      {"pre-roll negative with post-roll also out of range",
       [](Router& r) {
         // Both rolls are out of range here; the pre-roll message shows that PreRoll is tested
         // first.
         r.PreRoll = nanoseconds(-1);
         r.PostRoll = seconds(61);
       },
       "pre_roll must be between 0 and 60 seconds"},
      {"post-roll negative", [](Router& r) { r.PostRoll = nanoseconds(-1); },
       "post_roll must be between 0 and 60 seconds"},
      {"both rolls zero",
       [](Router& r) {
         // Zero is in range for each roll on its own, so this reaches the later rule about their
         // sum.
         r.PreRoll = nanoseconds(0);
         r.PostRoll = nanoseconds(0);
       },
       "incident clip window must be positive"},
      {"one nanosecond of pre-roll",
       [](Router& r) {
         // The smallest window that passes: 1 ns + 0 ns is greater than zero.
         r.PreRoll = nanoseconds(1);
         r.PostRoll = nanoseconds(0);
       },
       ""},
      {"everything broken at once",
       [](Router& r) {
         // Four settings break their rules, and the base URL is reported because validate tests it
         // first and returns at once.
         r.ZanthBaseURL = "";
         r.DestinationURL = "";
         r.CameraID = "";
         r.MinimumConfidence = 2;
       },
       "zanth_base_url must be http or https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh router for each case keeps one edit from leaking into the next.
    Router r = ValidRouter();
    c.change(r);
    platform::Status st = r.validate();
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      // ASSERT returns from the whole test, so a bad setting that is accepted ends the loop and
      // the cases after it do not run.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(c.want, st.error().Message());
      // The rules fail with a fixed message of their own and wrap no underlying error.
      EXPECT_EQ(nullptr, st.error().Cause());
    }
  }
}

TEST(RouterTest, RuntimeCarriesTheZanthSettingsAndSharesTheClient) {
  Router r = ValidRouter();
  r.ZanthToken = "tok";
  // Addresses are compared, so httpClient must return the process-wide object itself and not a
  // copy of it.
  EXPECT_EQ(&platform::http::DefaultClient(), &r.httpClient());
  // runtime passes an absent client on as absent and does not fill in the default.
  EXPECT_FALSE(r.runtime().Client.has_value());

  // The time limit serves as a mark: finding 120 s, or 120000 ms, on both paths shows that they
  // lead to this client, since the default one has no limit.
  r.Client = platform::http::Client({.timeout = std::chrono::seconds(120)});
  // The Runtime is built from the settings at the moment of the call, so it is taken after Client
  // is set.
  sidecar::Runtime rt = r.runtime();
  EXPECT_EQ("http://127.0.0.1:8080", rt.BaseURL);
  EXPECT_EQ("tok", rt.Token);
  ASSERT_TRUE(rt.Client.has_value());
  EXPECT_EQ(std::chrono::milliseconds(120000), rt.Client->Options().timeout);
  EXPECT_EQ(std::chrono::milliseconds(120000), r.httpClient().Options().timeout);
}

}  // namespace
}  // namespace router
