#include "server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace tools {

namespace {

// Requests served on one connection before the server closes it. Far more than one backlog of
// incidents: a kept-alive client then meets a closed connection only after the idle time-out.
constexpr std::size_t kRequestsPerConnection = 100000;

// Reaches the library's listening socket, which it keeps protected.
struct ListenerAccess : httplib::Server {
  static std::atomic<socket_t>& Socket(httplib::Server& server) {
    return server.*(&ListenerAccess::svr_sock_);
  }
};

}  // namespace

platform::Result<std::unique_ptr<httplib::Server>> NewServer(const TlsFiles& tls) {
  std::unique_ptr<httplib::Server> server;
  if (tls.Enabled()) {
    if (tls.cert.empty() || tls.key.empty()) {
      return platform::Fail("load --tls-cert and --tls-key: both are needed");
    }
    auto ssl = std::make_unique<httplib::SSLServer>(tls.cert.c_str(), tls.key.c_str());
    // OpenSSL drops a certificate whose key does not match instead of failing, so check the pair.
    if (!ssl->is_valid() || SSL_CTX_check_private_key(ssl->ssl_context()) != 1) {
      ERR_clear_error();
      return platform::Fail("load --tls-cert and --tls-key: unreadable or not a matching pair");
    }
    server = std::move(ssl);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  server->set_tcp_nodelay(true);
  server->set_keep_alive_max_count(kRequestsPerConnection);
  return server;
}

void CloseListener(httplib::Server& server) {
  const socket_t sock = ListenerAccess::Socket(server).exchange(INVALID_SOCKET);
  if (sock == INVALID_SOCKET) return;
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

}  // namespace tools
