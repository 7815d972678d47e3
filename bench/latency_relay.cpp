// A TCP relay that stands for a slow link: every byte is held D ms in each direction, so a round
// trip through it costs 2D ms, and a new connection costs the round trip of its TCP handshake too.
//
//   latency_relay --to HOST:PORT --delay-ms D [--listen HOST:PORT]
//
// Prints "listening=HOST:PORT" once it accepts connections and "connection N" as the N-th opens;
// ends on SIGINT or SIGTERM after a last line "connections=N".
//
// How set-up is charged: the client's connect() to the relay completes at once, but on a real link
// the client would send its first byte only after the SYN / SYN-ACK round trip. So bytes from the
// client are passed on at max(sent, accepted + 2D) + D, bytes from the server at sent + D, and the
// end of either direction in order with its bytes. TLS handshakes then cost their round trips as
// their messages cross the relay. Bandwidth is not limited and nothing is lost: only latency is
// modelled (no slow start).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/signals.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Address {
  std::string host;
  std::string port;
};

// "HOST:PORT" or "[V6]:PORT".
std::optional<Address> ParseAddress(std::string_view s) {
  const std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return Address{std::string(host), std::string(s.substr(colon + 1))};
}

// A connected (connect = true) or listening socket for `a`; -1 on failure.
int OpenSocket(const Address& a, bool connect) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = connect ? 0 : AI_PASSIVE;
  addrinfo* list = nullptr;
  if (getaddrinfo(a.host.c_str(), a.port.c_str(), &hints, &list) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok;
    if (connect) {
      ok = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    } else {
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ok = bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, 128) == 0;
    }
    if (!ok) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  return fd;
}

// One direction of a connection: a reader thread takes bytes from `from` as they come and queues
// them with the time they are due; a writer thread passes each on to `to` once due.
class Pump {
 public:
  Pump(int from, int to, Clock::duration delay, Clock::time_point not_before)
      : from_(from), to_(to), delay_(delay), not_before_(not_before) {}

  void Start() {
    reader_ = std::thread([this] { ReadLoop(); });
    writer_ = std::thread([this] { WriteLoop(); });
  }
  void Join() {
    reader_.join();
    writer_.join();
  }

 private:
  struct Piece {
    Clock::time_point due;
    std::string bytes;  // empty: the end of this direction
  };

  void Push(std::string bytes) {
    std::lock_guard lock(mu_);
    queue_.push_back({std::max(Clock::now(), not_before_) + delay_, std::move(bytes)});
    cv_.notify_all();
  }

  void ReadLoop() {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      const ssize_t n = recv(from_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      Push(std::string(buf.data(), static_cast<std::size_t>(n)));
    }
    Push({});
  }

  void WriteLoop() {
    for (;;) {
      Piece piece;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        const Clock::time_point due = queue_.front().due;
        cv_.wait_until(lock, due, [&] { return Clock::now() >= due; });
        piece = std::move(queue_.front());
        queue_.pop_front();
      }
      if (piece.bytes.empty()) {
        shutdown(to_, SHUT_WR);
        return;
      }
      std::string_view rest = piece.bytes;
      while (!rest.empty()) {
        const ssize_t n = send(to_, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // The receiving end is gone: end both directions so that every thread returns.
          shutdown(to_, SHUT_RDWR);
          shutdown(from_, SHUT_RDWR);
          return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  }

  int from_, to_;
  Clock::duration delay_;
  Clock::time_point not_before_;
  std::thread reader_, writer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece> queue_;  // guarded by mu_
};

struct Link {
  int client = -1;
  int server = -1;
  std::unique_ptr<Pump> up, down;
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<Address> listen_at = Address{"127.0.0.1", "0"};
  std::optional<Address> target;
  long delay_ms = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i], value = argv[i + 1];
    if (flag == "--listen") {
      listen_at = ParseAddress(value);
    } else if (flag == "--to") {
      target = ParseAddress(value);
    } else if (flag == "--delay-ms") {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), delay_ms);
      if (ec != std::errc() || end != value.data() + value.size()) delay_ms = -1;
    }
  }
  if (argc % 2 == 0 || !listen_at || !target || delay_ms < 0) {
    std::fputs("usage: latency_relay --to HOST:PORT --delay-ms D [--listen HOST:PORT]\n", stderr);
    return 2;
  }

  const sigset_t signals = tools::BlockStopSignals();

  const int listener = OpenSocket(*listen_at, false);
  if (listener < 0) {
    std::perror("latency_relay: listen");
    return 1;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
  char host[NI_MAXHOST], port[NI_MAXSERV];
  getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, host, sizeof host, port, sizeof port,
              NI_NUMERICHOST | NI_NUMERICSERV);
  std::printf("listening=%s:%s\n", host, port);
  std::fflush(stdout);

  std::atomic<bool> stopping = false;
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    stopping = true;
    shutdown(listener, SHUT_RDWR);  // wakes accept()
  });

  const auto delay = std::chrono::milliseconds(delay_ms);
  std::list<Link> links;
  long opened = 0;
  while (!stopping) {
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    const Clock::time_point accepted = Clock::now();
    const int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int server = OpenSocket(*target, true);
    if (server < 0) {
      close(client);
      continue;
    }
    std::printf("connection %ld\n", ++opened);
    std::fflush(stdout);
    Link& link = links.emplace_back();
    link.client = client;
    link.server = server;
    link.up = std::make_unique<Pump>(client, server, delay, accepted + 2 * delay);
    link.down = std::make_unique<Pump>(server, client, delay, accepted);
    link.up->Start();
    link.down->Start();
  }
  if (!stopping) kill(getpid(), SIGTERM);  // the listener failed: wake the signal thread
  for (Link& link : links) {
    shutdown(link.client, SHUT_RDWR);
    shutdown(link.server, SHUT_RDWR);
  }
  for (Link& link : links) {
    link.up->Join();
    link.down->Join();
    close(link.client);
    close(link.server);
  }
  stopper.join();
  close(listener);
  std::printf("connections=%ld\n", opened);
  return 0;
}
