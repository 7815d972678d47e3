// Test support for TLS: certificates made by the openssl command when a test starts, and a TLS
// server on 127.0.0.1 that counts handshakes and the request bytes it receives after one, so a
// test can show that a refused peer never saw a byte of HTTP.
//
// TlsServer is an httptest::TestServer that speaks TLS on each connection: after a handshake it
// either reads once (10 s at most) and closes, or relays the connection to a plain server on
// 127.0.0.1 (a TLS front for the in-process fakes). Counters may be read from any thread. Linking
// needs OpenSSL::SSL.
#pragma once

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_testing.hpp"

extern char** environ;

namespace platform::tlstest {

// Starts `argv` (found on PATH) with its output discarded; returns its pid, or -1.
inline pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Runs `argv` like Spawn, to its end; true when it exited with status 0.
inline bool Run(const std::vector<std::string>& argv) {
  const pid_t pid = Spawn(argv);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Key and certificate files of one server identity.
struct Identity {
  std::string cert;
  std::string key;
};

// Certificates in `dir`, all for short-lived test use:
//   ca          a test CA (ca.pem), to be trusted explicitly by a client under test;
//   ca_dir      a directory with the CA under its hash name, as SSL_CERT_DIR wants it;
//   trusted     issued by the CA for localhost, 127.0.0.1 and the names under pelvane.test;
//   wrong_host  issued by the CA for elsewhere.invalid only;
//   cn_only     issued by the CA with the subject CN 127.0.0.1 and no subjectAltName;
//   self_signed for localhost and 127.0.0.1, signed by its own key.
struct Certificates {
  std::string ca, ca_dir;
  Identity trusted, wrong_host, cn_only, self_signed;

  // Makes them; false when the openssl command is missing or fails.
  bool Make(const std::filesystem::path& dir) {
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    const auto cmd = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
      head.insert(head.end(), tail.begin(), tail.end());
      return head;
    };
    const auto path = [&](const char* name) { return (dir / name).string(); };
    ca = path("ca.pem");
    ca_dir = path("ca-dir");
    // `san` empty: no subjectAltName at all.
    const auto issued = [&](const char* name, const std::string& san, Identity& out,
                            const std::string& subject = "/CN=pelvane test server") {
      const std::string ext = path((std::string(name) + ".ext").c_str());
      std::ofstream(ext) << (san.empty() ? "" : "subjectAltName=" + san + "\n")
                         << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
      out = {path((std::string(name) + ".pem").c_str()),
             path((std::string(name) + ".key").c_str())};
      const std::string csr = path((std::string(name) + ".csr").c_str());
      return Run(cmd(cmd({"openssl", "req"}, ec),
                     {"-keyout", out.key, "-out", csr, "-subj", subject})) &&
             Run({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", path("ca.key"),
                  "-CAcreateserial", "-out", out.cert, "-days", "2", "-extfile", ext});
    };
    self_signed = {path("self.pem"), path("self.key")};
    return Run(cmd(cmd({"openssl", "req", "-x509"}, ec),
                   {"-keyout", path("ca.key"), "-out", ca, "-days", "2", "-subj",
                    "/CN=pelvane test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign"})) &&
           std::filesystem::create_directory(ca_dir) &&
           std::filesystem::copy_file(ca, ca_dir + "/ca.pem") &&
           Run({"openssl", "rehash", ca_dir}) &&
           issued("trusted", "DNS:localhost,IP:127.0.0.1,DNS:*.pelvane.test", trusted) &&
           issued("wrong-host", "DNS:elsewhere.invalid", wrong_host) &&
           issued("cn-only", "", cn_only, "/CN=127.0.0.1") &&
           Run(cmd(cmd({"openssl", "req", "-x509"}, ec),
                   {"-keyout", self_signed.key, "-out", self_signed.cert, "-days", "2", "-subj",
                    "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"}));
  }
};

class TlsServer {
 public:
  // What a connection does after its handshake, on the connection's own thread.
  using Session = std::function<void(SSL* ssl, int fd)>;

  // With `forward_port` 0, each connection is read once after its handshake and closed; otherwise
  // it is relayed to 127.0.0.1:`forward_port` until either side closes or 10 s pass idle.
  explicit TlsServer(const Identity& identity, int forward_port = 0)
      : TlsServer(identity, [this, forward_port](SSL* ssl, int fd) {
          if (forward_port != 0) {
            Relay(ssl, fd, forward_port);
          } else {
            char buf[4096];
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n > 0) received_ += n;
          }
        }) {}

  // Runs `session` after each handshake. `alpn`, when not empty, is the one protocol that the
  // server accepts by ALPN ("h2").
  TlsServer(const Identity& identity, Session session, std::string alpn = "")
      : ctx_(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free),
        session_(std::move(session)),
        alpn_(std::move(alpn)),
        server_([this](httptest::Connection& conn) { Serve(conn); }) {
    // A client that aborts its handshake must not end the test process with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    if (ctx_ == nullptr ||
        SSL_CTX_use_certificate_chain_file(ctx_.get(), identity.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), identity.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("cannot load the test certificate");
    }
    if (!alpn_.empty()) SSL_CTX_set_alpn_select_cb(ctx_.get(), &TlsServer::SelectAlpn, this);
  }

  // "https://127.0.0.1:<port>" followed by `path`; `userinfo` (with its "@") goes before the host,
  // `host` replaces 127.0.0.1.
  std::string Url(const std::string& path = "/", const std::string& userinfo = "",
                  const std::string& host = "127.0.0.1") const {
    return "https://" + userinfo + host + ":" + std::to_string(server_.Port()) + path;
  }
  int Connections() const { return server_.Accepted(); }
  int Handshakes() const { return handshakes_.load(); }
  long ReceivedBytes() const { return received_.load(); }

 private:
  void Serve(httptest::Connection& conn) {
    const timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(conn.Fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(conn.Fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, conn.Fd());
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      session_(ssl, conn.Fd());
    }
    SSL_free(ssl);
    ERR_clear_error();
  }

  static int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned int inlen, void* self) {
    const std::string& want = static_cast<TlsServer*>(self)->alpn_;
    for (unsigned int i = 0; i < inlen; i += 1u + in[i]) {
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == want) {
        *out = in + i + 1;
        *outlen = in[i];
        return SSL_TLSEXT_ERR_OK;
      }
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }

  void Relay(SSL* ssl, int tls_fd, int forward_port) {
    const int plain = httptest::ConnectLoopback(forward_port);
    if (plain < 0) return;
    char buf[16384];
    pollfd fds[2] = {{.fd = tls_fd, .events = POLLIN, .revents = 0},
                     {.fd = plain, .events = POLLIN, .revents = 0}};
    for (;;) {
      fds[0].revents = fds[1].revents = 0;
      // Bytes that OpenSSL has already decrypted do not make the socket readable.
      if (SSL_pending(ssl) == 0 && ::poll(fds, 2, 10000) <= 0) break;
      if (SSL_pending(ssl) > 0 || fds[0].revents != 0) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        received_ += n;
        if (!httptest::WriteAll(plain, std::string_view(buf, static_cast<std::size_t>(n)))) break;
      }
      if (fds[1].revents != 0) {
        const ssize_t n = ::recv(plain, buf, sizeof buf, 0);
        if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
      }
    }
    ::close(plain);
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  const Session session_;
  const std::string alpn_;
  std::atomic<int> handshakes_ = 0;
  std::atomic<long> received_ = 0;
  httptest::TestServer server_;  // last: its threads stop before the members above go
};

// An HTTP/2 session (for a TlsServer with ALPN "h2") that answers the first request at once with
// status 200 and the body "ok", then reads nothing more: no WINDOW_UPDATE goes out, so a client
// with more of a request body to send is stuck once the initial window is used up. Frames are
// written by hand; the request's header block is not decoded. Returns when the connection is
// shut down (by the server's destructor) or closed by the client.
inline void AnswerFirstStreamAtOnceH2(SSL* ssl, int fd) {
  const auto read_exactly = [ssl](std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
      const int r = SSL_read(ssl, out.data() + got, static_cast<int>(n - got));
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  };
  const auto frame = [](std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                        std::string_view payload) {
    std::string f;
    const std::size_t n = payload.size();
    f += {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
          static_cast<char>(type), static_cast<char>(flags), static_cast<char>(stream >> 24),
          static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
          static_cast<char>(stream)};
    f += payload;
    return f;
  };
  constexpr std::uint8_t kData = 0, kHeaders = 1, kSettings = 4;
  constexpr std::uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4;
  std::string preface, head, payload;
  if (!read_exactly(preface, 24)) return;
  const std::string settings = frame(kSettings, 0, 0, "");
  if (SSL_write(ssl, settings.data(), static_cast<int>(settings.size())) <= 0) return;
  for (;;) {
    if (!read_exactly(head, 9)) return;
    const std::size_t length = (std::size_t{static_cast<unsigned char>(head[0])} << 16) |
                               (std::size_t{static_cast<unsigned char>(head[1])} << 8) |
                               static_cast<unsigned char>(head[2]);
    const auto type = static_cast<std::uint8_t>(head[3]);
    const auto flags = static_cast<std::uint8_t>(head[4]);
    const std::uint32_t stream = (std::uint32_t{static_cast<unsigned char>(head[5])} << 24 |
                                  std::uint32_t{static_cast<unsigned char>(head[6])} << 16 |
                                  std::uint32_t{static_cast<unsigned char>(head[7])} << 8 |
                                  static_cast<unsigned char>(head[8])) &
                                 0x7fffffffu;
    if (!read_exactly(payload, length)) return;
    std::string out;
    if (type == kSettings && (flags & kAck) == 0) out = frame(kSettings, kAck, 0, "");
    if (type == kHeaders) {
      // ":status: 200" as the static table's entry 8.
      out = frame(kHeaders, kEndHeaders, stream, "\x88") + frame(kData, kEndStream, stream, "ok");
    }
    if (!out.empty() && SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) return;
    if (type == kHeaders) break;
  }
  pollfd p{.fd = fd, .events = POLLRDHUP, .revents = 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace platform::tlstest
