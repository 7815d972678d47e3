// How requests reach their servers: the proxy that the proxy variables choose (loopback never
// proxied), the trust store that SSL_CERT_FILE and SSL_CERT_DIR name, and name lookups that a
// deadline or a cancellation ends at once. Host names under the test domain are answered by the
// resolver shim built into this executable.
#include "platform/http_network.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "platform/http.hpp"
#include "platform/http_testing.hpp"
#include "platform/resolver_testing.hpp"
#include "platform/testing.hpp"
#include "platform/tls_testing.hpp"

namespace platform::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::string>;
using testing::Eventually;

detail::EnvLookup Lookup(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyForTest, FollowsTheProxyVariablesAndNeverProxiesLoopback) {
  const Env every_variable = {{"HTTP_PROXY", "http://p:1"},  {"http_proxy", "http://p:1"},
                              {"HTTPS_PROXY", "http://p:1"}, {"https_proxy", "http://p:1"},
                              {"ALL_PROXY", "http://p:1"},   {"all_proxy", "http://p:1"}};
  struct Case {
    const char* name;
    Env env;
    const char* url;
    const char* want;  // the proxy, "" for direct
    const char* error = nullptr;
  } cases[] = {
      {"https URL: HTTPS_PROXY", {{"HTTPS_PROXY", "http://s:1"}, {"HTTP_PROXY", "http://h:1"}},
       "https://example.com/", "http://s:1"},
      {"http URL: HTTP_PROXY", {{"HTTPS_PROXY", "http://s:1"}, {"HTTP_PROXY", "http://h:1"}},
       "http://example.com/", "http://h:1"},
      {"upper case first", {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}},
       "https://example.com/", "http://upper:1"},
      {"lower case when upper is empty", {{"HTTPS_PROXY", " "}, {"https_proxy", "http://lower:1"}},
       "https://example.com/", "http://lower:1"},
      {"http_proxy in lower case", {{"http_proxy", "http://lower:1"}}, "http://example.com/",
       "http://lower:1"},
      {"ALL_PROXY is not read", {{"ALL_PROXY", "http://a:1"}, {"all_proxy", "http://a:1"}},
       "https://example.com/", ""},
      {"no variable for the scheme", {{"HTTPS_PROXY", "http://s:1"}}, "http://example.com/", ""},
      {"value without scheme", {{"HTTPS_PROXY", "proxy.corp:3128"}}, "https://example.com/",
       "http://proxy.corp:3128"},
      {"address without scheme", {{"HTTPS_PROXY", "10.1.2.3:3128"}}, "https://example.com/",
       "http://10.1.2.3:3128"},
      {"credentials without scheme", {{"HTTPS_PROXY", "u:pw@proxy:3128"}},
       "https://example.com/", "http://u:pw@proxy:3128"},
      {"socks5", {{"HTTPS_PROXY", "socks5h://s:1080"}}, "https://example.com/",
       "socks5h://s:1080"},
      // Loopback, whatever the variables say, as the destination rule counts it.
      {"localhost", every_variable, "https://localhost:8443/", ""},
      {"LOCALHOST", every_variable, "http://LOCALHOST/", ""},
      {"127.0.0.0/8", every_variable, "http://127.8.9.10:8080/", ""},
      {"127.1, as libcurl connects to it", every_variable, "http://127.1/", ""},
      {"::1", every_variable, "http://[::1]:8080/", ""},
      {"IPv4-mapped loopback", every_variable, "http://[::ffff:127.0.0.1]/", ""},
      {"a name under localhost's", every_variable, "http://localhost.example.com/", "http://p:1"},
      {"128.0.0.1", every_variable, "http://128.0.0.1/", "http://p:1"},
      // NO_PROXY.
      {"NO_PROXY *", {{"HTTPS_PROXY", "http://s:1"}, {"NO_PROXY", "*"}}, "https://example.com/",
       ""},
      {"domain exempts itself", {{"HTTPS_PROXY", "http://s:1"}, {"NO_PROXY", "example.com"}},
       "https://example.com/", ""},
      {"domain exempts subdomains", {{"HTTPS_PROXY", "http://s:1"}, {"NO_PROXY", "example.com"}},
       "https://a.b.example.com/", ""},
      {"domain is not a suffix of a name",
       {{"HTTPS_PROXY", "http://s:1"}, {"NO_PROXY", "example.com"}}, "https://badexample.com/",
       "http://s:1"},
      {".domain: not itself", {{"HTTPS_PROXY", "http://s:1"}, {"NO_PROXY", ".example.com"}},
       "https://example.com/", "http://s:1"},
      {".domain: subdomains", {{"HTTPS_PROXY", "http://s:1"}, {"NO_PROXY", ".example.com"}},
       "https://a.example.com/", ""},
      {"*.domain: not itself", {{"HTTPS_PROXY", "http://s:1"}, {"NO_PROXY", "*.example.com"}},
       "https://example.com/", "http://s:1"},
      {"*.domain: subdomains", {{"HTTPS_PROXY", "http://s:1"}, {"NO_PROXY", "*.example.com"}},
       "https://a.example.com/", ""},
      {"trimmed and lower-cased entries",
       {{"HTTPS_PROXY", "http://s:1"}, {"NO_PROXY", " other.org , Example.COM ,"}},
       "https://www.EXAMPLE.com/", ""},
      {"domain with the URL's default port",
       {{"HTTPS_PROXY", "http://s:1"}, {"NO_PROXY", "example.com:443"}}, "https://example.com/",
       ""},
      {"domain with another port",
       {{"HTTPS_PROXY", "http://s:1"}, {"NO_PROXY", "example.com:8443"}}, "https://example.com/",
       "http://s:1"},
      {"address", {{"HTTP_PROXY", "http://h:1"}, {"NO_PROXY", "10.1.2.3"}},
       "http://10.1.2.3:9999/", ""},
      {"address with its port", {{"HTTP_PROXY", "http://h:1"}, {"NO_PROXY", "10.1.2.3:80"}},
       "http://10.1.2.3/", ""},
      {"address with another port", {{"HTTP_PROXY", "http://h:1"}, {"NO_PROXY", "10.1.2.3:80"}},
       "http://10.1.2.3:8080/", "http://h:1"},
      {"IPv4 network", {{"HTTP_PROXY", "http://h:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "http://10.200.3.4/", ""},
      {"outside the IPv4 network", {{"HTTP_PROXY", "http://h:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "http://11.0.0.1/", "http://h:1"},
      {"IPv6 network", {{"HTTPS_PROXY", "http://s:1"}, {"NO_PROXY", "2001:db8::/32"}},
       "https://[2001:db8::5]/", ""},
      {"[IPv6] with port", {{"HTTPS_PROXY", "http://s:1"}, {"NO_PROXY", "[2001:db8::1]:443"}},
       "https://[2001:db8::1]/", ""},
      {"no_proxy in lower case", {{"HTTPS_PROXY", "http://s:1"}, {"no_proxy", "example.com"}},
       "https://example.com/", ""},
      // Unusable values fail only the requests that would use them, and never show the value.
      {"unsupported scheme", {{"HTTPS_PROXY", "ftp://u:pw-secret@p:21"}}, "https://example.com/",
       "", "invalid proxy URL in HTTPS_PROXY: unsupported scheme \"ftp\""},
      {"port out of range", {{"HTTPS_PROXY", "http://u:pw-secret@p:99999"}},
       "https://example.com/", "", "invalid proxy URL in HTTPS_PROXY: "},
      {"unusable but exempted", {{"HTTPS_PROXY", "ftp://p:21"}, {"NO_PROXY", "example.com"}},
       "https://example.com/", ""},
      {"unusable but loopback", {{"HTTPS_PROXY", "ftp://p:21"}}, "https://localhost/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const detail::NetworkSettings settings(Lookup(c.env));
    Result<std::string> proxy = settings.ProxyFor(c.url);
    if (c.error != nullptr) {
      ASSERT_FALSE(proxy.has_value()) << *proxy;
      EXPECT_THAT(proxy.error().Message(), HasSubstr(c.error));
      EXPECT_THAT(proxy.error().Message(), Not(HasSubstr("pw-secret")));
      continue;
    }
    ASSERT_TRUE(proxy.has_value()) << proxy.error().Message();
    EXPECT_EQ(c.want, *proxy);
  }
}

// A test CA, a plain server that answers 200 "ok" (noting each request's target), a TLS front for
// it with a certificate from the CA, and a forward proxy.
class NetworkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    GlobalInit();
    dir_ = new testing::TempDir("pelvane-network");
    certs_ = new tlstest::Certificates;
    if (!certs_->Make(dir_->Path())) {
      delete certs_;
      certs_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete certs_;
    dir_ = nullptr;
    certs_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(nullptr, certs_) << "the openssl command could not make test certificates";
    tls_ = std::make_unique<tlstest::TlsServer>(certs_->trusted, origin_.Port());
  }

  // Sends GET `url` through a client reading `env`; "<status> <body>" or the error's text.
  static std::string Get(const Env& env, const std::string& url, std::string ca_file = "") {
    const Client client({.ca_file = std::move(ca_file), .environment = env});
    Request req{.url = url};
    req.headers.Set("Authorization", "Bearer origin-token");
    Result<Response> resp = client.Send(Background(), std::move(req));
    if (!resp) return resp.error().Message();
    std::string body(64, '\0');
    Result<std::size_t> n = resp->Body().Read(std::span<char>(body));
    body.resize(n ? *n : 0);
    return std::to_string(resp->StatusCode()) + " " + body;
  }

  std::string TlsUrl(const std::string& host = "127.0.0.1") const {
    return tls_->Url("/x", "", host);
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline tlstest::Certificates* certs_ = nullptr;
  httptest::TestServer origin_{httptest::TestServer::Serve([this](const httptest::RawRequest& r) {
    origin_.Note(r.target);
    return httptest::Reply(200, "ok");
  })};
  std::unique_ptr<tlstest::TlsServer> tls_;
  httptest::ProxyServer proxy_;
};

TEST_F(NetworkTest, TrustsExactlyTheStoreThatTheVariablesName) {
  const std::string system_bundle = "/etc/ssl/certs/ca-certificates.crt";
  struct Case {
    const char* name;
    Env env;
    std::string ca_file;
    bool trusted;
  } cases[] = {
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", certs_->ca}}, "", true},
      {"SSL_CERT_DIR", {{"SSL_CERT_DIR", certs_->ca_dir}}, "", true},
      {"SSL_CERT_DIR list", {{"SSL_CERT_DIR", "/nonexistent:" + certs_->ca_dir}}, "", true},
      {"SSL_CERT_FILE without the CA, SSL_CERT_DIR with it",
       {{"SSL_CERT_FILE", system_bundle}, {"SSL_CERT_DIR", certs_->ca_dir}}, "", true},
      {"neither", {}, "", false},
      {"empty values", {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", " "}}, "", false},
      {"SSL_CERT_FILE without the CA", {{"SSL_CERT_FILE", system_bundle}}, "", false},
      {"the client's own CA file first", {{"SSL_CERT_FILE", system_bundle}}, certs_->ca, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long received = tls_->ReceivedBytes();
    for (const char* host : {"127.0.0.1", "localhost"}) {
      SCOPED_TRACE(host);
      const std::string got = Get(c.env, TlsUrl(host), c.ca_file);
      if (c.trusted) {
        EXPECT_EQ("200 ok", got);
      } else {
        EXPECT_THAT(got, HasSubstr("SSL certificate problem"));
        EXPECT_EQ(received, tls_->ReceivedBytes());  // not a byte of the request was sent
      }
    }
  }
}

TEST_F(NetworkTest, ProxiesANamedHttpsServerThroughConnectUnlessExempted) {
  const std::string url = TlsUrl("hook.pelvane.test");
  Env env = {{"SSL_CERT_FILE", certs_->ca}, {"HTTPS_PROXY", proxy_.Url("u:pw-secret@")}};
  ASSERT_EQ("200 ok", Get(env, url));
  // A connection that sends no request goes the same way.
  const Status connected = Client({.environment = env}).Connect(Background(), url);
  ASSERT_TRUE(connected.has_value()) << connected.error().Message();
  const std::vector<httptest::RawRequest> seen = proxy_.Requests();
  ASSERT_EQ(2u, seen.size());
  for (const httptest::RawRequest& r : seen) {
    EXPECT_EQ("CONNECT", r.method);
    EXPECT_EQ(url.substr(8, url.rfind('/') - 8), r.target);  // hook.pelvane.test:<port>
    EXPECT_EQ("Basic dTpwdy1zZWNyZXQ=", r.Header("Proxy-Authorization"));  // u:pw-secret
    EXPECT_EQ(std::nullopt, r.Header("Authorization"));  // the origin's token stays inside
  }

  for (const char* exempt : {"hook.pelvane.test", ".pelvane.test", "*"}) {
    SCOPED_TRACE(exempt);
    env["NO_PROXY"] = exempt;
    EXPECT_EQ("200 ok", Get(env, url));
    EXPECT_EQ(2u, proxy_.Requests().size());
  }

  // A proxy that cannot be used fails the request; the message names it without its password.
  const struct {
    std::string proxy;
    const char* says;
  } unusable[] = {
      {"http://u:pw-secret@127.0.0.1:" + std::to_string(httptest::UnusedPort()),
       "\" via proxy \"http://u:xxxxx@127.0.0.1:"},
      {"ftp://u:pw-secret@127.0.0.1:21",
       "\": invalid proxy URL in HTTPS_PROXY: unsupported scheme \"ftp\""},
  };
  for (const auto& u : unusable) {
    SCOPED_TRACE(u.proxy);
    const Env bad = {{"SSL_CERT_FILE", certs_->ca}, {"HTTPS_PROXY", u.proxy}};
    const std::string got = Get(bad, url);
    EXPECT_THAT(got, HasSubstr("Get \"https://hook.pelvane.test:"));
    EXPECT_THAT(got, HasSubstr(u.says));
    EXPECT_THAT(got, Not(HasSubstr("pw-secret")));
    const Status refused = Client({.environment = bad}).Connect(Background(), url);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().Message(), HasSubstr(u.says));
    EXPECT_THAT(refused.error().Message(), Not(HasSubstr("pw-secret")));
  }
}

TEST_F(NetworkTest, AnHttpsProxyMustNameItselfInASubjectAltName) {
  // The proxy speaks TLS in front of the plain one; the trust store that the variables name
  // covers it as it covers the server behind it.
  const std::string url = TlsUrl("hook.pelvane.test");
  struct Case {
    const char* name;
    tlstest::Identity tlstest::Certificates::*identity;
    bool accepted;
  } cases[] = {
      {"named in a subjectAltName", &tlstest::Certificates::trusted, true},
      {"named only in the subject CN", &tlstest::Certificates::cn_only, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tlstest::TlsServer front(certs_->*c.identity, proxy_.Port());
    const Env env = {{"SSL_CERT_FILE", certs_->ca}, {"HTTPS_PROXY", front.Url("")}};
    const Client client({.environment = env, .user_agent = "pelvane/9.9"});
    const std::size_t connects = proxy_.Requests().size();
    Result<Response> resp = client.Send(Background(), {.url = url});
    if (c.accepted) {
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      EXPECT_EQ(200, resp->StatusCode());
      const std::vector<httptest::RawRequest> seen = proxy_.Requests();
      ASSERT_EQ(connects + 1, seen.size());
      EXPECT_EQ("CONNECT", seen.back().method);
      EXPECT_EQ("pelvane/9.9", seen.back().Header("User-Agent"));
      continue;
    }
    ASSERT_FALSE(resp.has_value());
    EXPECT_THAT(resp.error().Message(), HasSubstr("\" via proxy \"https://127.0.0.1:"));
    EXPECT_THAT(resp.error().Message(),
                HasSubstr("TLS certificate refused: it names the host only in its subject CN, "
                          "which is not accepted; the name must be in a subjectAltName"));
    EXPECT_EQ(1, front.Connections());
    EXPECT_EQ(0, front.ReceivedBytes());  // not even the CONNECT
    EXPECT_EQ(connects, proxy_.Requests().size());
  }
}

TEST_F(NetworkTest, NeverProxiesLoopback) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(httptest::UnusedPort());
  for (const std::string& proxy : {proxy_.Url(), closed}) {
    SCOPED_TRACE(proxy);
    const Env env = {{"HTTP_PROXY", proxy},  {"http_proxy", proxy}, {"HTTPS_PROXY", proxy},
                     {"https_proxy", proxy}, {"ALL_PROXY", proxy},  {"all_proxy", proxy},
                     {"SSL_CERT_FILE", certs_->ca}};
    EXPECT_EQ("200 ok", Get(env, origin_.Url("/plain")));
    EXPECT_EQ("200 ok", Get(env, "http://localhost:" + std::to_string(origin_.Port()) + "/"));
    EXPECT_EQ("200 ok", Get(env, TlsUrl("localhost")));
  }
  EXPECT_TRUE(proxy_.Requests().empty());
}

TEST_F(NetworkTest, DecidesEachRedirectHopOnItsOwn) {
  // The proxy answers for the named server with a redirect to loopback, which is reached directly.
  httptest::ProxyServer redirecting([this](const httptest::RawRequest&) {
    return httptest::Reply(302, "", {{"Location", origin_.Url("/final")}});
  });
  const Env env = {{"HTTP_PROXY", redirecting.Url()}};
  EXPECT_EQ("200 ok", Get(env, "http://plain.pelvane.test:1/start"));
  const std::vector<httptest::RawRequest> seen = redirecting.Requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("http://plain.pelvane.test:1/start", seen[0].target);  // absolute form: proxied
  EXPECT_EQ(std::vector<std::string>{"/final"}, origin_.Journal());
}

int Count(const char* dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// What the open descriptors refer to, for messages.
std::string Descriptors() {
  std::string out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out += " " + e.path().filename().string() + "=" + fs::read_symlink(e.path(), ec).string();
  }
  return out;
}

// A lookup that waits on a slow DNS server must not hold up a request that its deadline or its
// cancellation ends.
TEST(ResolverTest, DeadlineAndCancellationEndASlowLookupAtOnce) {
  const Client client;
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "deadline");
    auto [ctx, stop] = cancel ? WithCancel(Background()) : WithTimeout(Background(), 300ms);
    const int pending = ResolverShimPending();
    std::jthread canceller;
    if (cancel) {
      canceller = std::jthread([&, stop = stop] {
        Eventually([&] { return ResolverShimPending() > pending; });
        stop();
      });
    }
    const auto start = Clock::now();
    Result<Response> resp = client.Send(ctx, {.url = "http://slow20000.pelvane.test:1/"});
    const auto took = Clock::now() - start;
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(cancel ? IsCancelled(resp.error()) : IsDeadlineExceeded(resp.error()))
        << resp.error().Message();
    // Waiting for the lookup would take 20 s.
    EXPECT_LT(took, 10s);
    stop();
  }
}

TEST(ResolverTest, CancelledLookupsLeaveNoThreadOrDescriptorBehind) {
  const Client client;
  const auto cancelled_lookup = [&] {
    auto [ctx, stop] = WithTimeout(Background(), 30ms);
    Result<Response> resp = client.Send(ctx, {.url = "http://slow3000.pelvane.test:1/"});
    stop();
    return !resp.has_value() && IsDeadlineExceeded(resp.error());
  };
  ASSERT_TRUE(Eventually([] { return ResolverShimPending() == 0; }));  // earlier tests' lookups
  // ThreadSanitizer starts a helper thread along with the process's first thread: before counting.
  std::thread([] {}).join();
  const int threads = Count("/proc/self/task");
  // A refused connection first, so that the client's idle transfer handle, with its wake-up
  // socket pair, counts among the descriptors before.
  ASSERT_FALSE(client.Send(Background(), {.url = "http://127.0.0.1:" +
                                                 std::to_string(httptest::UnusedPort())}));
  const int fds = Count("/proc/self/fd");
  const std::string before = Descriptors();

  for (int i = 0; i < 100; ++i) ASSERT_TRUE(cancelled_lookup()) << i;
  EXPECT_GT(ResolverShimPending(), 0);  // their lookups go on without them...
  // ...and end on their own, releasing their threads and descriptors.
  ASSERT_TRUE(Eventually([] { return ResolverShimPending() == 0; }));
  EXPECT_TRUE(Eventually([&] { return Count("/proc/self/task") <= threads; }, 30s))
      << Count("/proc/self/task") << " threads, " << threads << " before";
  EXPECT_TRUE(Eventually([&] { return Count("/proc/self/fd") <= fds; }, 30s))
      << Count("/proc/self/fd") << " descriptors, " << fds << " before:" << before
      << "\nafter:" << Descriptors();
}

}  // namespace
}  // namespace platform::http
