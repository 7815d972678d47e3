// HTTP/2 over TLS against nghttpd, with a CA and a server certificate made by openssl when the
// tests start (no key material is kept anywhere).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/http.hpp"
#include "platform/http_testing.hpp"
#include "platform/pipe.hpp"
#include "platform/testing.hpp"
#include "platform/tls_testing.hpp"

namespace platform::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

using tlstest::Spawn;

// A true result shows only that something listens on the port; no TLS handshake is tried.
bool Accepts(int port) {
  const int fd = httptest::ConnectLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// The tests of this suite share one server and one directory through the static members. A port_
// other than 0 is the sign that setup got all the way; each early return leaves it at 0.
class Http2TlsTest : public ::testing::Test {
 protected:
  // 3 << 20 is 3,145,728 bytes, far more than the 32768-byte buffer of HashBody, so the body takes
  // many reads.
  static constexpr std::size_t kFileSize = 3 << 20;

  static void SetUpTestSuite() {
    GlobalInit();
    dir_ = new testing::TempDir("pelvane-tls");
    const fs::path& d = dir_->Path();
    fs::create_directory(d / "htdocs");
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // openssl reads it. Both subjectAltName entries are needed, since the tests connect by name
    // and by address.
    std::ofstream(d / "server.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                       "basicConstraints=CA:FALSE\n"
                                       "extendedKeyUsage=serverAuth\n";
    {
      std::ofstream file(d / "htdocs" / "clip.mp4", std::ios::binary);
      std::vector<char> data(kFileSize);
      httptest::FillPattern(0, data);
      file.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    // With -nodes the keys are written unencrypted, so neither openssl nor nghttpd stops to ask
    // for a passphrase.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    // The order matters: the last command signs server.csr with ca.key, which the first two make.
    // The && chain stops at the first failure.
    const bool made =
        tlstest::Run(with(with({"openssl", "req", "-x509"}, ec),
                          {"-keyout", d / "ca.key", "-out", d / "ca.pem", "-days", "2", "-subj",
                           "/CN=pelvane test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                           "-addext", "keyUsage=critical,keyCertSign"})) &&
        tlstest::Run(with(
            with({"openssl", "req"}, ec),
            {"-keyout", d / "server.key", "-out", d / "server.csr", "-subj", "/CN=localhost"})) &&
        tlstest::Run({"openssl", "x509", "-req", "-in", d / "server.csr", "-CA", d / "ca.pem",
                      "-CAkey", d / "ca.key", "-CAcreateserial", "-out", d / "server.pem", "-days",
                      "2", "-extfile", d / "server.ext"});
    if (!made) return;

    // A port that was free when picked can be taken before nghttpd binds it, so up to three ports
    // are tried.
    for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
      const int port = httptest::UnusedPort();
      pid_ = Spawn({"nghttpd", "--address=127.0.0.1", "--echo-upload", "-d", d / "htdocs",
                    std::to_string(port), d / "server.key", d / "server.pem"});
      if (pid_ <= 0) return;
      testing::Eventually(
          [&] {
            if (Accepts(port)) {
              // Set only once a connection was accepted, so no test starts before the server
              // listens.
              port_ = port;
              return true;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {  // exited, probably the port was taken
              // waitpid has reaped the child, so its pid must not be signalled or waited for
              // later. Returning true with port_ still 0 ends the wait and lets the outer loop try
              // another port.
              pid_ = -1;
              return true;
            }
            return false;
          },
          10s);
    }
  }

  // Waits for the server to exit before deleting dir_, because nghttpd serves files from there.
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    port_ = 0;
    delete dir_;
    dir_ = nullptr;
  }

  // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on dir_ and
  // port_ being set.
  void SetUp() override {
    ASSERT_NE(0, port_) << "could not make certificates or start nghttpd (Debian's nghttp2-server)";
  }

  static std::string Url(std::string_view host, std::string_view path) {
    return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }
  static std::string CaFile() { return dir_->Path() / "ca.pem"; }

  static inline testing::TempDir* dir_ = nullptr;
  static inline pid_t pid_ = -1;
  static inline int port_ = 0;
};

// Reads until a read returns 0 bytes, the end of the body. On a read error *size is left as it
// was.
Result<std::uint64_t> HashBody(Response& resp, std::uint64_t* size) {
  httptest::Fnv1a hash;
  char buf[32768];
  for (;;) {
    Result<std::size_t> n = resp.Body().Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    hash.Add(std::string_view(buf, *n));
  }
  *size = hash.Size();
  return hash.Hash();
}

TEST_F(Http2TlsTest, GetsOverHttp2WithTheTestCa) {
  const Client client({.ca_file = CaFile()});
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    Result<Response> resp = client.Send(Background(), {.url = Url(host, "/clip.mp4")});
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(200, resp->StatusCode());
    EXPECT_EQ("HTTP/2", resp->Proto());
    EXPECT_EQ(static_cast<std::int64_t>(kFileSize), resp->ContentLength());
    std::uint64_t size = 0;
    Result<std::uint64_t> hash = HashBody(*resp, &size);
    ASSERT_TRUE(hash.has_value()) << hash.error().Message();
    EXPECT_EQ(kFileSize, size);
    // The size alone would not show bytes that were changed or swapped; the hash does.
    EXPECT_EQ(httptest::PatternHash(kFileSize), *hash);
  }
}

TEST_F(Http2TlsTest, StreamsAnUploadOfUnknownLengthOverHttp2) {
  constexpr std::uint64_t kSize = 2 << 20;
  Pipe pipe = MakePipe();
  // The body is produced on its own thread while Send drives the transfer on this one. The jthread
  // joins when the test ends, even after a failed assertion.
  std::jthread producer([writer = pipe.writer] {
    std::vector<char> block(50000);
    for (std::uint64_t off = 0; off < kSize; off += block.size()) {
      // The last block is shorter: 41 blocks of 50,000 make 2,050,000 bytes, which leaves 47,152
      // of 2,097,152.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), kSize - off));
      httptest::FillPattern(off, std::span<char>(block.data(), n));
      if (!writer->Write(std::string_view(block.data(), n))) return;
    }
    // Marks the end of the body. With no length announced, the upload could not finish without it.
    writer->Close();
  });
  Request req{.method = "POST", .url = Url("localhost", "/echo"), .body = pipe.reader};
  req.headers.Set("X-Zanth-Delivery-ID", "front:incident:1");
  // RequestHeaderLines turns this into "X-Empty;", libcurl's form for an empty value. The test
  // checks that the request succeeds, not that the header arrives.
  req.headers.Set("X-Empty", "");
  // The Client is a temporary, gone before the body is read; a Transfer holds its own shared_ptr
  // to the Transport.
  Result<Response> resp = Client({.ca_file = CaFile()}).Send(Background(), std::move(req));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ("HTTP/2", resp->Proto());
  std::uint64_t size = 0;
  Result<std::uint64_t> hash = HashBody(*resp, &size);
  ASSERT_TRUE(hash.has_value()) << hash.error().Message();
  // DriveUntil abandons an unfinished upload once the response head is complete, so a full echo
  // also shows that the body was sent in time.
  EXPECT_EQ(kSize, size);
  EXPECT_EQ(httptest::PatternHash(kSize), *hash);
}

TEST_F(Http2TlsTest, RefusesACertificateFromAnUntrustedIssuer) {
  // Without the test CA the server's certificate chains to nothing that the system trusts.
  Result<Response> resp = Client().Send(Background(), {.url = Url("localhost", "/clip.mp4")});
  ASSERT_FALSE(resp.has_value());
  // Any failure to connect would also give an error, so the text pins the reason to the
  // certificate.
  EXPECT_THAT(resp.error().Message(), HasSubstr("SSL certificate problem"));
}

// A connect-only probe is held to the same trust rules as a request: the handshake must verify.
TEST(ConnectTlsTest, CompletesAVerifiedHandshakeOnly) {
  // A plain TEST does not run the fixture's SetUpTestSuite, so it has to do this itself.
  GlobalInit();
  const testing::TempDir dir("pelvane-connect-tls");
  tlstest::Certificates certs;
  ASSERT_TRUE(certs.Make(dir.Path())) << "the openssl command could not make certificates";
  struct Case {
    const char* name;
    // A pointer to member lets the table name an identity; certs.*c.identity picks it from the
    // certificates made above.
    tlstest::Identity tlstest::Certificates::*identity;
    bool trust_ca;
    const char* want;  // in the error; empty for success
  };
  // Each failing row differs from the first in one thing, the trusted CA or the certificate's
  // host, so its error has one cause.
  const Case cases[] = {
      {"trusted", &tlstest::Certificates::trusted, true, ""},
      {"untrusted issuer", &tlstest::Certificates::trusted, false, "certificate"},
      {"another host's certificate", &tlstest::Certificates::wrong_host, true,
       "no alternative certificate subject name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps the handshake counts apart.
    tlstest::TlsServer server(certs.*c.identity);
    const Client client({.timeout = 30s, .ca_file = c.trust_ca ? certs.ca : ""});
    const Status st = client.Connect(Background(), server.Url("/hook"));
    if (*c.want == '\0') {
      ASSERT_TRUE(st) << st.error().Message();
      // The client can finish its side before the server has counted the handshake, so wait for a
      // count before checking that it is exactly 1.
      testing::Eventually([&] { return server.Handshakes() != 0; }, 30s);
      EXPECT_EQ(1, server.Handshakes());
    } else {
      // No handshake count here: libcurl checks the host name after the handshake, which the
      // server may or may not have counted by now.
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message(), HasSubstr(c.want));
    }
  }
}

}  // namespace
}  // namespace platform::http
