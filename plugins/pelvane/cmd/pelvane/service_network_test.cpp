// Process-level tests of the network a real site has: host names whose lookup is slow, a private
// CA named by SSL_CERT_FILE or SSL_CERT_DIR, and proxy variables. Names under pelvane.test are
// answered by the resolver shim, preloaded into pelvane; TLS peers are TLS fronts with a
// certificate from a CA made at test time, relaying to the plain fakes.
#include <gmock/gmock.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pelvane/cmd/pelvane/service_process_testing.hpp"
#include "pelvane/router/records.hpp"
#include "platform/json.hpp"
#include "platform/tls_testing.hpp"

namespace service {
namespace {

using namespace service::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Vars = std::map<std::string, std::string>;

std::string Port(const std::string& url) {
  const std::size_t colon = url.rfind(':');
  return url.substr(colon + 1, url.find('/', colon) - colon - 1);
}

class ServiceNetworkTest : public PelvaneProcessTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs_.Make(dir_)) << "the openssl command could not make test certificates";
  }

  // `env` with the resolver shim preloaded.
  static Vars WithShim(Vars env) {
    env["LD_PRELOAD"] = RESOLVER_SHIM;
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") +
                          (asan != nullptr && *asan != '\0' ? ":" : "") +
                          "verify_asan_link_order=0";  // the shim comes before the ASan runtime
    return env;
  }

  // A fresh detection ahead of a cursor saved at the present; returns its delivery id.
  std::string NextDetection() {
    fs::remove_all(state_);
    const std::int64_t now = NowMS();
    EXPECT_TRUE(
        router::SaveCursor((state_ / "cursor.json").string(), router::NewCursor(kCamera, "", now)));
    const std::string id = std::to_string(++next_id_);
    zanth_.Add(id, now + 1);
    return Delivery(id);
  }

  bool Delivered(const std::string& delivery) {
    const std::vector<std::string> d = destination_.Deliveries();
    return std::find(d.begin(), d.end(), delivery) != d.end();
  }

  platform::tlstest::Certificates certs_;
  int next_id_ = 0;
};

bool HasRecord(const std::vector<Record>& records, const std::string& msg,
               const std::vector<std::string>& parts) {
  return std::any_of(records.begin(), records.end(), [&](const Record& r) {
    return r.msg == msg && std::all_of(parts.begin(), parts.end(), [&](const std::string& p) {
             return r.err.find(p) != std::string::npos;
           });
  });
}

TEST_F(ServiceNetworkTest, EveryCommandRefusesADestinationTheServiceRefuses) {
  // http to a name that is not loopback (the shim resolves it to the fake destination): the
  // service refuses it before each poll, and so does every command before its first request, so
  // the bearer token never leaves in clear.
  zanth_.Add("1", NowMS());
  router::Detection detection;
  detection.ID = "1";
  detection.TimeMS = 1000;
  const router::DeadLetter letter{
      .CameraID = kCamera,
      .DeliveryID = Delivery("1"),
      .Detection = detection,
      .Clip = {.Stream = "main", .FromMS = 0, .ToMS = 11000, .Omitted = {}},
      .Error = "deliver incident: HTTP 413",
      .Attempts = 1,
      .SetAsideMS = 1};
  fs::create_directories(state_);
  std::ofstream(state_ / "dead-letters.jsonl") << platform::json::Marshal(letter).value() << "\n";

  const std::string lan = "http://lan.pelvane.test:" + Port(destination_.Url()) + "/hook";
  const std::string refused = "destination_url must use https except for loopback development";
  for (const char* command : {"--redeliver", "--skip-stuck", "--check"}) {
    SCOPED_TRACE(command);
    Pelvane pelvane(WithShim(Env({{"DESTINATION_URL", lan}})), {}, {command});
    EXPECT_EQ(1, pelvane.Wait());
    EXPECT_THAT(pelvane.Stderr() + pelvane.Stdout(), HasSubstr(refused));
  }
  EXPECT_THAT(destination_.Attempts(), IsEmpty());
  EXPECT_EQ(0, zanth_.Requests());
}

TEST_F(ServiceNetworkTest, ASlowNameLookupHoldsUpNeitherTheHeartbeatDeadlineNorTheStop) {
  const fs::path lookups = dir_ / "lookups.log";
  const auto started_lookups = [&] {
    std::ifstream in(lookups);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.starts_with("start ") ? 1 : 0;
    return n;
  };
  const auto start = Clock::now();
  Pelvane pelvane(WithShim(
      Env({{"ZANTH_BASE_URL", "http://slow30000.pelvane.test:" + Port(zanth_.Url())},
           {"RESOLVER_SHIM_LOG", lookups.string()}})));

  // The first heartbeat fails at its 5 s deadline, not when its 30 s lookup ends.
  ASSERT_TRUE(Eventually([&] { return !pelvane.Records().empty(); })) << pelvane.Stderr();
  const auto logged = Clock::now() - start;
  EXPECT_GE(logged, 5s);
  EXPECT_LT(logged, 10s);
  const std::vector<Record> records = pelvane.Records();
  ASSERT_EQ(1u, records.size()) << pelvane.Stderr();
  EXPECT_EQ("heartbeat", records[0].msg);
  EXPECT_THAT(records[0].err, HasSubstr("/api/plugin/heartbeat\\\": context deadline exceeded"));

  // The second heartbeat and the first poll are both in their lookups: SIGTERM ends them at once.
  ASSERT_TRUE(Eventually([&] { return started_lookups() >= 3; })) << pelvane.Stderr();
  const auto signalled = Clock::now();
  pelvane.Signal(SIGTERM);
  EXPECT_EQ(0, pelvane.Wait());
  EXPECT_LT(Clock::now() - signalled, 5s);
  EXPECT_EQ(1u, WithoutInterruptedPass(pelvane.Records()).size()) << pelvane.Stderr();
}

TEST_F(ServiceNetworkTest, TrustsAPrivateCaNamedBySslCertFileOrSslCertDir) {
  struct Case {
    const char* name;
    Vars vars;
    bool zanth_over_tls;
    bool trusted;
  } cases[] = {
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", certs_.ca}}, true, true},
      {"SSL_CERT_DIR", {{"SSL_CERT_DIR", certs_.ca_dir}}, true, true},
      {"neither: the Zanth server", {}, true, false},
      {"neither: the destination", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::tlstest::TlsServer zanth_tls(certs_.trusted, std::stoi(Port(zanth_.Url())));
    platform::tlstest::TlsServer destination_tls(certs_.trusted,
                                                 std::stoi(Port(destination_.Url())));
    const std::string delivery = NextDetection();
    const std::size_t heartbeats = zanth_.Heartbeats().size();
    const int clips = zanth_.ClipRequests();
    Vars env = c.vars;
    env["ZANTH_BASE_URL"] = c.zanth_over_tls ? zanth_tls.Url("", "", "localhost") : zanth_.Url();
    env["DESTINATION_URL"] = destination_tls.Url("/hook");
    env["POLL_SECONDS"] = "1";
    Pelvane pelvane(Env(env));

    if (c.trusted) {
      // Heartbeat, page, clip and delivery all went over TLS.
      ASSERT_TRUE(Eventually([&] {
        return Delivered(delivery) && zanth_.Heartbeats().size() > heartbeats;
      })) << pelvane.Stderr();
      EXPECT_GT(zanth_.ClipRequests(), clips);
      EXPECT_GT(zanth_tls.ReceivedBytes(), 0);
      EXPECT_GT(destination_tls.ReceivedBytes(), 0);
    } else if (c.zanth_over_tls) {
      ASSERT_TRUE(Eventually([&] {
        const std::vector<Record> r = pelvane.Records();
        return HasRecord(r, "heartbeat", {"post heartbeat: ", "SSL certificate problem"}) &&
               HasRecord(r, "poll", {"\"fetch detections: ", "SSL certificate problem"});
      })) << pelvane.Stderr();
    } else {
      ASSERT_TRUE(Eventually([&] {
        return HasRecord(pelvane.Records(), "poll",
                         {"\"deliver incident: ", "SSL certificate problem"});
      })) << pelvane.Stderr();
    }
    pelvane.Signal(SIGTERM);
    EXPECT_EQ(0, pelvane.Wait());
    if (c.trusted) {
      EXPECT_THAT(WithoutInterruptedPass(pelvane.Records()), IsEmpty()) << pelvane.Stderr();
    } else {
      // A refused peer received not a byte of a request.
      EXPECT_EQ(0, (c.zanth_over_tls ? zanth_tls : destination_tls).ReceivedBytes());
      EXPECT_FALSE(Delivered(delivery));
    }
  }
}

TEST_F(ServiceNetworkTest, NeverSendsLoopbackTrafficToAProxy) {
  platform::httptest::ProxyServer proxy;
  const std::string closed = "http://127.0.0.1:" + std::to_string(platform::httptest::UnusedPort());
  for (const std::string& proxy_url : {proxy.Url(), closed}) {
    SCOPED_TRACE(proxy_url);
    const std::string delivery = NextDetection();
    const std::size_t heartbeats = zanth_.Heartbeats().size();
    const std::string hook = "http://localhost:" + Port(destination_.Url()) + "/hook";
    Vars env = Env({{"DESTINATION_URL", hook}, {"POLL_SECONDS", "1"}});
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
      env[name] = proxy_url;
    }
    Pelvane pelvane(env);
    ASSERT_TRUE(Eventually([&] {
      return Delivered(delivery) && zanth_.Heartbeats().size() > heartbeats;
    })) << pelvane.Stderr();
    pelvane.Signal(SIGTERM);
    EXPECT_EQ(0, pelvane.Wait());
    EXPECT_THAT(WithoutInterruptedPass(pelvane.Records()), IsEmpty()) << pelvane.Stderr();
  }
  EXPECT_THAT(proxy.Requests(), IsEmpty());
}

TEST_F(ServiceNetworkTest, ReachesANamedDestinationThroughHttpsProxyUnlessNoProxyListsIt) {
  platform::tlstest::TlsServer destination_tls(certs_.trusted,
                                               std::stoi(Port(destination_.Url())));
  const std::string hook = destination_tls.Url("/hook", "", "hook.pelvane.test");
  const std::string closed = "http://puser:ppw-secret@127.0.0.1:" +
                             std::to_string(platform::httptest::UnusedPort());
  struct Case {
    const char* name;
    const char* no_proxy;
    bool proxy_works;
    bool proxied;
  } cases[] = {
      {"through the proxy", "", true, true},
      {"NO_PROXY lists it", "localhost,hook.pelvane.test", true, false},
      {"NO_PROXY lists its domain", ".pelvane.test", true, false},
      {"the proxy is down", "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::httptest::ProxyServer proxy;
    const std::string delivery = NextDetection();
    Pelvane pelvane(WithShim(Env({{"DESTINATION_URL", hook},
                                  {"SSL_CERT_FILE", certs_.ca},
                                  {"HTTPS_PROXY", c.proxy_works ? proxy.Url("puser:ppw-secret@")
                                                                : closed},
                                  {"NO_PROXY", c.no_proxy},
                                  {"POLL_SECONDS", "1"}})));
    if (c.proxy_works) {
      ASSERT_TRUE(Eventually([&] { return Delivered(delivery); })) << pelvane.Stderr();
    } else {
      ASSERT_TRUE(Eventually([&] {
        return HasRecord(pelvane.Records(), "poll",
                         {"\"deliver incident: Post \\\"https://hook.pelvane.test:",
                          "via proxy \\\"http://puser:xxxxx@127.0.0.1:"});
      })) << pelvane.Stderr();
    }
    pelvane.Signal(SIGTERM);
    EXPECT_EQ(0, pelvane.Wait());
    EXPECT_THAT(pelvane.Stderr(), Not(HasSubstr("ppw-secret")));

    const std::vector<platform::httptest::RawRequest> seen = proxy.Requests();
    if (!c.proxied || !c.proxy_works) {
      EXPECT_THAT(seen, IsEmpty());
      continue;
    }
    // Only the delivery went through the proxy, as a tunnel: the loopback Zanth server did not.
    ASSERT_FALSE(seen.empty());
    for (const platform::httptest::RawRequest& r : seen) {
      EXPECT_EQ("CONNECT", r.method);
      EXPECT_EQ("hook.pelvane.test:" + Port(hook), r.target);
      EXPECT_EQ(std::nullopt, r.Header("Authorization"));  // the destination's token stays inside
    }
  }
}

}  // namespace
}  // namespace service
