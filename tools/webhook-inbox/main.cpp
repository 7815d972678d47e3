// webhook-inbox: receives pelvane's incidents over HTTP and stores them in a directory.
//
//   webhook-inbox --dir DIR [--listen HOST:PORT] [--tls-cert PEM --tls-key PEM] [--status CODE]
//                 [--token T] [--fail-first N] [--chaos SEED:RATE] [--journal FILE]
//
// Prints "listening url=http://HOST:PORT/" (https with TLS) once it accepts requests, then one line
// per stored incident on standard output; refusals go to standard error. Ends on SIGINT or SIGTERM,
// in chaos mode after a last line with the faults injected by kind: "chaos status=N lost_answer=N
// ...".
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/signals.hpp"
#include "inbox.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: webhook-inbox --dir DIR [--listen HOST:PORT] [--tls-cert PEM --tls-key PEM]\n"
    "                     [--status CODE] [--token T] [--fail-first N] [--chaos SEED:RATE]\n"
    "                     [--journal FILE]\n"
    "  --listen HOST:PORT  address to listen on (default 127.0.0.1:0; port 0 picks one)\n"
    "  --tls-cert PEM      serve HTTPS with this certificate chain (needs --tls-key)\n"
    "  --tls-key PEM       the certificate's private key\n"
    "  --dir DIR           where incidents are stored, one directory per delivery id\n"
    "  --status CODE       answer to a good incident (default 201)\n"
    "  --token T           require \"Authorization: Bearer T\"\n"
    "  --fail-first N      answer 500 to the first N requests\n"
    "  --chaos SEED:RATE   fault each request with probability RATE: a failure status, an\n"
    "                      answer lost after storing, a hang of 0.1-3 s, or an answer before\n"
    "                      the body is read; the n-th request meets the same fault for a SEED\n"
    "  --journal FILE      append one JSON line per request: times, delivery id, status,\n"
    "                      whether stored, clip size and CRC-32, fault\n";

bool ParseInt(std::string_view s, int min, int max, int& out) {
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < min || v > max) return false;
  out = v;
  return true;
}

// "SEED:RATE", a 64-bit seed and a probability from 0 to 1.
bool ParseChaos(std::string_view s, inbox::Options& o) {
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  inbox::ChaosOptions chaos;
  const std::string_view seed = s.substr(0, colon);
  const std::string_view rate = s.substr(colon + 1);
  const auto [seed_end, seed_ec] =
      std::from_chars(seed.data(), seed.data() + seed.size(), chaos.seed);
  if (seed.empty() || seed_ec != std::errc() || seed_end != seed.data() + seed.size()) return false;
  const auto [rate_end, rate_ec] =
      std::from_chars(rate.data(), rate.data() + rate.size(), chaos.rate);
  if (rate.empty() || rate_ec != std::errc() || rate_end != rate.data() + rate.size() ||
      !(chaos.rate >= 0 && chaos.rate <= 1)) {
    return false;
  }
  o.chaos = chaos;
  return true;
}

// "127.0.0.1:8080" or "[::1]:0".
bool ParseListen(std::string_view s, inbox::Options& o) {
  const std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return false;
  o.host = std::string(host);
  return ParseInt(s.substr(colon + 1), 0, 65535, o.port);
}

bool ParseArgs(int argc, char** argv, inbox::Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return false;
    const std::string_view value = argv[++i];
    bool ok = true;
    if (flag == "--listen") {
      ok = ParseListen(value, o);
    } else if (flag == "--tls-cert") {
      o.tls_cert = std::string(value);
    } else if (flag == "--tls-key") {
      o.tls_key = std::string(value);
    } else if (flag == "--dir") {
      o.dir = std::string(value);
    } else if (flag == "--status") {
      ok = ParseInt(value, 200, 599, o.status);
    } else if (flag == "--token") {
      o.token = std::string(value);
    } else if (flag == "--fail-first") {
      ok = ParseInt(value, 0, 1'000'000'000, o.fail_first);
    } else if (flag == "--chaos") {
      ok = ParseChaos(value, o);
    } else if (flag == "--journal") {
      o.journal = std::string(value);
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  return !o.dir.empty() && o.tls_cert.empty() == o.tls_key.empty();
}

}  // namespace

int main(int argc, char** argv) {
  inbox::Options options;
  if (!ParseArgs(argc, argv, options)) {
    std::cerr << kUsage;
    return 2;
  }

  // Signals are taken by one thread with sigwait; blocked before any other thread starts.
  const sigset_t signals = tools::BlockStopSignals();

  std::mutex out_mu;
  const auto print = [&](std::FILE* f, std::string_view line) {
    std::lock_guard lock(out_mu);
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fflush(f);
  };
  inbox::Inbox server(
      options, [&](std::string_view line) { print(stdout, line); },
      [&](std::string_view line) { print(stderr, line); });

  platform::Result<int> port = server.Bind();
  if (!port) {
    print(stderr, "webhook-inbox: " + port.error().Message());
    return 1;
  }
  const bool v6 = options.host.find(':') != std::string::npos;
  const std::string scheme = options.tls_cert.empty() ? "http" : "https";
  print(stdout, "listening url=" + scheme + "://" + (v6 ? "[" + options.host + "]" : options.host) +
                    ":" + std::to_string(*port) + "/");

  std::jthread stopper([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    server.Stop();
  });
  platform::Status served = server.Serve();
  // Wake the signal thread if the server ended by itself.
  if (!served) kill(getpid(), SIGTERM);
  stopper.join();
  if (options.chaos) {
    std::string line = "chaos";
    const auto counts = server.FaultCounts();
    for (std::size_t k = 0; k < counts.size(); ++k) {
      line += " " + std::string(inbox::FaultKindName(static_cast<inbox::FaultKind>(k))) + "=" +
              std::to_string(counts[k]);
    }
    print(stdout, line);
  }
  if (!served) {
    print(stderr, "webhook-inbox: " + served.error().Message());
    return 1;
  }
  return 0;
}
