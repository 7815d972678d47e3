#include "server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "flags.hpp"

namespace tools {

namespace {

// Requests served on one connection before the server closes it. Far more than one backlog of
// incidents: a kept-alive client then meets a closed connection only after the idle time-out.
constexpr std::size_t kRequestsPerConnection = 100000;

// The most connections served at once: a kept-alive connection, and a hanging answer, holds a
// thread while it lasts. Enough for a site of some hundred cameras, each of whose pelvane keeps
// one connection for its polls and one for its heartbeats.
constexpr std::size_t kMaxThreads = 1024;
// How long a kept-alive connection may stay idle before the server closes it. The library waits
// for the next request by polling every 10 ms, so each idle connection costs CPU time: 200
// cameras cost the simulator 43% of a core at 5 s, 25% at 2 s and 13% at 1 s
// (bench/many_cameras.py). 2 s, as gunicorn's, leaves pelvane's rule of sending a delivery only
// over a connection idle for less than a second clear of the moment the server closes it. A client
// that comes back later, as a heartbeat every 5 s does, connects again.
constexpr time_t kKeepAliveIdleSeconds = 2;
// How long a thread without a connection waits for one before it ends.
constexpr auto kThreadIdle = std::chrono::seconds(30);
// Connections waiting in the kernel to be accepted: many clients connect at the same moment when
// a site starts.
constexpr int kListenBacklog = 1024;

// The library's task queue, which runs each accepted connection until it closes. Its own pool has
// a fixed number of threads, so once that many clients keep their connections open, the next one
// waits unanswered. This one starts a thread whenever a connection finds none free, up to
// kMaxThreads, and lets a thread end after kThreadIdle without work; an ended thread is joined by
// the next enqueue or by shutdown.
class ConnectionPool final : public httplib::TaskQueue {
 public:
  ConnectionPool() = default;
  ~ConnectionPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::list<std::thread> ended;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
      ended.splice(ended.end(), ended_);
      if (jobs_.size() > idle_ && threads_.size() < kMaxThreads) {
        threads_.emplace_back();
        const auto self = std::prev(threads_.end());
        *self = std::thread([this, self] { Work(self); });
      }
    }
    ready_.notify_one();
    for (std::thread& t : ended) t.join();
  }

  // Runs the queued connections, then joins every thread.
  void shutdown() override {
    std::list<std::thread> all;
    {
      std::lock_guard lock(mu_);
      shutting_down_ = true;
    }
    ready_.notify_all();
    {
      std::lock_guard lock(mu_);
      all.splice(all.end(), threads_);
      all.splice(all.end(), ended_);
    }
    for (std::thread& t : all) t.join();
  }

 private:
  void Work(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      const bool woken =
          ready_.wait_for(lock, kThreadIdle, [&] { return shutting_down_ || !jobs_.empty(); });
      --idle_;
      if (!jobs_.empty()) {
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
      } else if (shutting_down_) {
        return;  // joined by shutdown
      } else if (!woken) {
        ended_.splice(ended_.end(), threads_, self);
        return;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  // Guarded by mu_:
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;  // running, each holding its own position
  std::list<std::thread> ended_;    // ended for want of work, not yet joined
  std::size_t idle_ = 0;            // threads waiting for a job
  bool shutting_down_ = false;
};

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
  made.server->new_task_queue = [] { return new ConnectionPool(); };
  made.server->set_keep_alive_timeout(kKeepAliveIdleSeconds);
  return made;
}

platform::Result<int> Bind(httplib::Server& server, const std::string& host, int port) {
  const int bound = port == 0 ? server.bind_to_any_port(host)
                              : (server.bind_to_port(host, port) ? port : -1);
  if (bound < 0) return platform::Fail("listen on " + HostPort(host, port) + ": cannot bind");
  // The library listens with a backlog of 5; listening again on the socket lengthens it.
  ::listen(ListenerAccess::Socket(server).load(), kListenBacklog);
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
