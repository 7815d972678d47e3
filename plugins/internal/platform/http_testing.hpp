// Test support for the HTTP client: a tiny HTTP/1.1 server on 127.0.0.1 for tests that need control
// over bytes and timing, a forward proxy that notes what it receives, and a deterministic byte
// pattern with its hash for comparing large bodies.
//
// TestServer: each accepted connection runs a handler on its own thread, which reads request heads
// and bodies and writes whatever bytes it likes (an early 413, a head and then silence, a body one
// byte at a time); the connection ends when the handler returns. The destructor shuts every
// connection down (waking handlers blocked in reads or writes), joins their threads and closes
// every descriptor. The journal may be used from any thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/io.hpp"

namespace platform::httptest {

// Sends all of `bytes` on socket `fd`; false when the peer went away.
inline bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A socket connected to 127.0.0.1:`port`, or -1.
inline int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Whether something accepts connections on 127.0.0.1:`port` (a server started as a child, say).
inline bool AcceptsOnLoopback(int port) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

struct RawRequest {
  std::string head;  // request line and header lines exactly as received, CR LF included
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;  // names as received
  std::string body;

  // The first value of `name` (any case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (std::ranges::equal(n, name, [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

// One accepted connection, used by its handler thread only.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}

  // Reads the next request head; nullopt when the peer closed the connection first.
  std::optional<RawRequest> ReadHead() {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    RawRequest req;
    req.head = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    std::string_view rest = req.head;
    std::string_view line = rest.substr(0, rest.find("\r\n"));
    rest.remove_prefix(line.size() + 2);
    req.method = std::string(line.substr(0, line.find(' ')));
    line.remove_prefix(std::min(line.size(), req.method.size() + 1));
    req.target = std::string(line.substr(0, line.find(' ')));
    while (!rest.empty() && !rest.starts_with("\r\n")) {
      std::string_view field = rest.substr(0, rest.find("\r\n"));
      rest.remove_prefix(field.size() + 2);
      const std::size_t colon = field.find(':');
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.fields.emplace_back(std::string(field.substr(0, colon)), std::string(value));
    }
    return req;
  }

  // Reads the body that `req` announces (Content-Length or chunked), handing each piece to `sink`
  // (default: appended to req.body). False when the connection ended first or the framing is bad.
  bool ReadBody(RawRequest& req, std::function<void(std::string_view)> sink = {}) {
    if (!sink) sink = [&req](std::string_view piece) { req.body.append(piece); };
    if (std::optional<std::string> te = req.Header("Transfer-Encoding")) {
      if (*te != "chunked") return false;
      for (;;) {
        std::optional<std::string> size_line = ReadLine();
        if (!size_line) return false;
        const std::size_t size = std::stoul(*size_line, nullptr, 16);
        if (size == 0) return ReadLine().has_value();  // no trailers expected
        if (!ReadExactly(size, sink)) return false;
        if (ReadLine() != std::string()) return false;
      }
    }
    const std::size_t length = std::stoul(req.Header("Content-Length").value_or("0"));
    return ReadExactly(length, sink);
  }

  // Reads until the peer closes the connection or it is shut down.
  void ReadUntilClosed() {
    while (Fill()) pending_.clear();
  }

  bool Write(std::string_view bytes) { return WriteAll(fd_, bytes); }

  // Ends the connection (the server closes the descriptor later).
  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

  // Closes the socket at once, as a server does with an idle connection: the peer reads the end of
  // the connection, and whatever it sends afterwards (or had sent unread) draws a reset. The
  // descriptor number stays taken, by /dev/null, until the server closes it.
  void CloseNow() {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return Shutdown();
    ::dup2(null, fd_);
    ::close(null);
  }
  int Fd() const { return fd_; }

 private:
  bool Fill() {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pending_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  std::optional<std::string> ReadLine() {
    std::size_t end;
    while ((end = pending_.find("\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    return line;
  }

  bool ReadExactly(std::size_t n, const std::function<void(std::string_view)>& sink) {
    while (n > 0) {
      if (pending_.empty() && !Fill()) return false;
      const std::size_t take = std::min(n, pending_.size());
      sink(std::string_view(pending_).substr(0, take));
      pending_.erase(0, take);
      n -= take;
    }
    return true;
  }

  int fd_;
  std::string pending_;
};

// A complete answer with a Content-Length.
inline std::string Reply(int status, std::string_view body = {},
                         std::vector<std::pair<std::string, std::string>> fields = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out.append(body);
  return out;
}

class TestServer {
 public:
  using Handler = std::function<void(Connection&)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  // A server that answers each request on a kept-alive connection with `respond(request)`, after
  // reading its body.
  static Handler Serve(std::function<std::string(const RawRequest&)> respond) {
    return [respond = std::move(respond)](Connection& conn) {
      while (std::optional<RawRequest> req = conn.ReadHead()) {
        if (!conn.ReadBody(*req) || !conn.Write(respond(*req))) return;
      }
    };
  }

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  ~TestServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
    acceptor_.join();
    ::close(listen_fd_);
    std::lock_guard lock(conns_mu_);
    for (Conn& c : conns_) ::shutdown(c.fd, SHUT_RDWR);
    for (Conn& c : conns_) {
      c.thread.join();
      ::close(c.fd);
    }
  }

  int Port() const { return port_; }
  std::string Url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int Accepted() const { return accepted_.load(); }

  // A list of events that handlers add to and tests wait for.
  void Note(std::string event) {
    std::lock_guard lock(journal_mu_);
    journal_.push_back(std::move(event));
    journal_cv_.notify_all();
  }
  std::vector<std::string> Journal() {
    std::lock_guard lock(journal_mu_);
    return journal_;
  }
  // Waits (10 s at most) until the journal holds `count` events.
  bool WaitForJournal(std::size_t count) {
    std::unique_lock lock(journal_mu_);
    return journal_cv_.wait_for(lock, std::chrono::seconds(10),
                                [&] { return journal_.size() >= count; });
  }

 private:
  struct Conn {
    int fd;
    std::thread thread;
  };

  void AcceptLoop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(conns_mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++accepted_;
      conns_.push_back({fd, std::thread([this, fd] {
                          Connection conn(fd);
                          handler_(conn);
                          conn.Shutdown();  // the peer sees the end of the connection
                        })});
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> accepted_ = 0;
  std::thread acceptor_;

  std::mutex conns_mu_;
  std::list<Conn> conns_;  // guarded by conns_mu_

  std::mutex journal_mu_;
  std::condition_variable journal_cv_;
  std::vector<std::string> journal_;  // guarded by journal_mu_
};

// A port on 127.0.0.1 that nothing listened on a moment ago.
inline int UnusedPort() { return TestServer([](Connection&) {}).Port(); }

// A forward proxy on 127.0.0.1 that keeps the head of every request it receives. A CONNECT is
// tunnelled to 127.0.0.1 at the requested port, whatever the host, so that names under the test
// domain work; a request in absolute form ("GET http://host/path") is answered by `answer`, by
// default 200 with the body "from proxy".
class ProxyServer {
 public:
  using Answer = std::function<std::string(const RawRequest&)>;

  explicit ProxyServer(Answer answer = {})
      : answer_(answer ? std::move(answer)
                       : [](const RawRequest&) { return Reply(200, "from proxy"); }),
        server_([this](Connection& conn) { Serve(conn); }) {}

  // "http://[userinfo]127.0.0.1:<port>"; `userinfo` includes its "@".
  std::string Url(std::string_view userinfo = "") const {
    return "http://" + std::string(userinfo) + "127.0.0.1:" + std::to_string(server_.Port());
  }
  int Port() const { return server_.Port(); }
  // The heads received so far, in order.
  std::vector<RawRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve(Connection& conn) {
    while (std::optional<RawRequest> req = conn.ReadHead()) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back(*req);
      }
      if (req->method == "CONNECT") {
        const std::size_t colon = req->target.rfind(':');
        const int upstream =
            colon == std::string::npos ? -1 : ConnectLoopback(std::atoi(&req->target[colon + 1]));
        if (upstream < 0) {
          conn.Write(Reply(502));
          return;
        }
        if (conn.Write("HTTP/1.1 200 Connection established\r\n\r\n")) {
          Tunnel(conn.Fd(), upstream);
        }
        ::close(upstream);
        return;
      }
      if (!conn.ReadBody(*req) || !conn.Write(answer_(*req))) return;
    }
  }

  // Copies bytes both ways until either side ends or a minute passes idle.
  static void Tunnel(int a, int b) {
    pollfd fds[2] = {{.fd = a, .events = POLLIN, .revents = 0},
                     {.fd = b, .events = POLLIN, .revents = 0}};
    char buf[16384];
    while (::poll(fds, 2, 60000) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (!WriteAll(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
      }
    }
  }

  Answer answer_;
  std::mutex mu_;
  std::vector<RawRequest> requests_;  // guarded by mu_
  TestServer server_;                 // last: its threads stop before the members above go
};

// Byte `i` of an endless deterministic pattern.
inline char PatternByte(std::uint64_t i) {
  i ^= i >> 11;
  i *= 0x9E3779B97F4A7C15ull;
  return static_cast<char>(i >> 56);
}

inline void FillPattern(std::uint64_t offset, std::span<char> out) {
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = PatternByte(offset + k);
}

// Answers with the first `size` bytes of the pattern as a video/mp4 body of declared length, in
// blocks of 256 KiB; false when the peer went away.
inline bool WritePatternClip(Connection& conn, std::uint64_t size) {
  if (!conn.Write("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " +
                  std::to_string(size) + "\r\n\r\n")) {
    return false;
  }
  std::vector<char> block(256 * 1024);
  for (std::uint64_t off = 0; off < size; off += block.size()) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - off));
    FillPattern(off, std::span<char>(block.data(), n));
    if (!conn.Write(std::string_view(block.data(), n))) return false;
  }
  return true;
}

// FNV-1a, 64 bits, fed piece by piece.
class Fnv1a {
 public:
  void Add(std::string_view bytes) {
    for (char c : bytes) {
      hash_ ^= static_cast<unsigned char>(c);
      hash_ *= 0x100000001B3ull;
    }
    size_ += bytes.size();
  }
  std::uint64_t Hash() const { return hash_; }
  std::uint64_t Size() const { return size_; }

 private:
  std::uint64_t hash_ = 0xCBF29CE484222325ull;
  std::uint64_t size_ = 0;
};

// The hash of the first `size` bytes of the pattern.
inline std::uint64_t PatternHash(std::uint64_t size) {
  Fnv1a hash;
  std::vector<char> block(1 << 20);
  for (std::uint64_t off = 0; off < size; off += block.size()) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - off));
    FillPattern(off, std::span<char>(block.data(), n));
    hash.Add(std::string_view(block.data(), n));
  }
  return hash.Hash();
}

}  // namespace platform::httptest
