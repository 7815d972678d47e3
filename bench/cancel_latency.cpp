// How soon a request that its server leaves hanging ends once its context is cancelled or a time
// limit passes, and how soon a context's wait ends after a cancellation or at a deadline. Each
// case runs N times against a loopback server that reads the request and then sends nothing (or
// only a response head); one line per case gives the median and the largest delay in ms:
// after the cancel call for a cancellation, after the deadline for a time limit.
//
//   build/default/bench/cancel_latency [--runs N]
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/context.hpp"
#include "platform/http.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = platform::Context::Clock;

// Reads each request's head, optionally answers with a head and the first bytes of a longer
// body, then reads until the client closes. Notes every request it has seen.
class HangingServer {
 public:
  explicit HangingServer(bool send_head) : send_head_(send_head) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~HangingServer() {
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
    for (std::thread& t : handlers_) t.join();
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Waits until `count` requests have arrived.
  void WaitForRequests(int count) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return seen_ >= count; });
  }

 private:
  void Accept() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      handlers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return (void)close(fd);
      in.append(buf, static_cast<std::size_t>(n));
    }
    if (send_head_) {
      const std::string_view head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc";
      (void)send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    }
    {
      std::lock_guard lock(mu_);
      ++seen_;
    }
    cv_.notify_all();
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
    close(fd);
  }

  const bool send_head_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> handlers_;  // touched by the acceptor thread only until it is joined
  std::mutex mu_;
  std::condition_variable cv_;
  int seen_ = 0;  // guarded by mu_
};

// Ends a hung request: Send fails at once, or the response's body read fails.
void RunHungRequest(const platform::http::Client& client, const platform::Context& ctx,
                    const std::string& url) {
  platform::Result<platform::http::Response> resp = client.Send(ctx, {.url = url});
  if (!resp) return;
  char buf[256];
  while (true) {
    platform::Result<std::size_t> n = resp->Body().Read(buf);
    if (!n || *n == 0) return;
  }
}

struct Case {
  const char* name;
  // Runs once; returns the delay in ms.
  std::function<double()> run;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  if (argc == 3 && std::string_view(argv[1]) == "--runs") runs = std::atoi(argv[2]);
  if (runs <= 0) {
    std::fprintf(stderr, "usage: cancel_latency [--runs N]\n");
    return 2;
  }
  platform::http::GlobalInit();
  const platform::http::Client client;
  const platform::http::Client limited({.timeout = 200ms});
  HangingServer silent(/*send_head=*/false);
  HangingServer head_only(/*send_head=*/true);
  int silent_seen = 0, head_seen = 0;

  const auto cancelled = [&](HangingServer& server, int& seen) {
    const int wait_for = ++seen;
    auto [ctx, cancel] = platform::WithCancel(platform::Background());
    std::atomic<Clock::rep> at{0};
    std::thread canceller([&, cancel = cancel] {
      server.WaitForRequests(wait_for);
      at = Clock::now().time_since_epoch().count();
      cancel();
    });
    RunHungRequest(client, ctx, server.Url());
    const Clock::time_point end = Clock::now();
    canceller.join();
    return Ms(end - Clock::time_point(Clock::duration(at.load())));
  };
  const auto past_deadline = [&](HangingServer& server, int& seen, bool own_limit) {
    ++seen;
    const Clock::time_point deadline = Clock::now() + 200ms;
    auto [ctx, cancel] = own_limit ? platform::WithCancel(platform::Background())
                                   : platform::WithDeadline(platform::Background(), deadline);
    RunHungRequest(own_limit ? limited : client, ctx, server.Url());
    return Ms(Clock::now() - deadline);
  };

  const Case cases[] = {
      {"request, cancel awaiting head", [&] { return cancelled(silent, silent_seen); }},
      {"request, cancel reading body", [&] { return cancelled(head_only, head_seen); }},
      {"request, context deadline awaiting head",
       [&] { return past_deadline(silent, silent_seen, false); }},
      {"request, context deadline reading body",
       [&] { return past_deadline(head_only, head_seen, false); }},
      {"request, client limit awaiting head",
       [&] { return past_deadline(silent, silent_seen, true); }},
      {"request, client limit reading body",
       [&] { return past_deadline(head_only, head_seen, true); }},
      {"wait, cancel",
       [&] {
         auto [ctx, cancel] = platform::WithCancel(platform::Background());
         std::atomic<Clock::rep> at{0};
         std::thread canceller([&, cancel = cancel] {
           std::this_thread::sleep_for(20ms);  // let the wait begin
           at = Clock::now().time_since_epoch().count();
           cancel();
         });
         ctx.WaitFor(1h);
         const Clock::time_point end = Clock::now();
         canceller.join();
         return Ms(end - Clock::time_point(Clock::duration(at.load())));
       }},
      {"wait, deadline",
       [&] {
         auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 20ms);
         ctx.WaitFor(1h);
         return Ms(Clock::now() - *ctx.Deadline());
       }},
  };
  for (const Case& c : cases) {
    std::vector<double> delays;
    for (int i = 0; i < runs; ++i) delays.push_back(c.run());
    std::ranges::sort(delays);
    std::printf("%-42s median %7.3f ms  max %7.3f ms  (%d runs)\n", c.name,
                delays[delays.size() / 2], delays.back(), runs);
  }
  return 0;
}
