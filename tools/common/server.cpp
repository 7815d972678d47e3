#include "server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "flags.hpp"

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

NewServerResult NewServer(const TlsFiles& tls) {
  NewServerResult made;
  if (tls.Enabled() && (tls.cert.empty() || tls.key.empty())) {
    made.error = platform::Error("load --tls-cert and --tls-key: both are needed");
  } else if (tls.Enabled()) {
    auto ssl = std::make_unique<httplib::SSLServer>(tls.cert.c_str(), tls.key.c_str());
    // OpenSSL drops a certificate whose key does not match instead of failing, so check the pair.
    if (ssl->is_valid() && SSL_CTX_check_private_key(ssl->ssl_context()) == 1) {
      made.server = std::move(ssl);
    } else {
      ERR_clear_error();
      made.error =
          platform::Error("load --tls-cert and --tls-key: unreadable or not a matching pair");
    }
  }
  if (!made.server) made.server = std::make_unique<httplib::Server>();
  made.server->set_tcp_nodelay(true);
  made.server->set_keep_alive_max_count(kRequestsPerConnection);
  return made;
}

platform::Result<int> Bind(httplib::Server& server, const std::string& host, int port) {
  const int bound = port == 0 ? server.bind_to_any_port(host)
                              : (server.bind_to_port(host, port) ? port : -1);
  if (bound < 0) return platform::Fail("listen on " + HostPort(host, port) + ": cannot bind");
  return bound;
}

platform::Status Serve(httplib::Server& server) {
  if (!server.listen_after_bind()) return platform::Fail("serve: the server stopped on an error");
  return {};
}

void CloseListener(httplib::Server& server) {
  const socket_t sock = ListenerAccess::Socket(server).exchange(INVALID_SOCKET);
  if (sock == INVALID_SOCKET) return;
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

platform::Status ServeUntilStopSignal(const sigset_t& signals,
                                      const std::function<platform::Status()>& serve,
                                      const std::function<void()>& stop) {
  std::jthread stopper([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    stop();
  });
  platform::Status served = serve();
  // Wake the signal thread if the server ended by itself.
  if (!served) kill(getpid(), SIGTERM);
  stopper.join();
  return served;
}

}  // namespace tools
