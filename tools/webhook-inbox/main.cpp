// webhook-inbox: receives pelvane's incidents over HTTP and stores them in a directory.
//
//   webhook-inbox --dir DIR [--listen HOST:PORT] [--tls-cert PEM --tls-key PEM] [--status CODE]
//                 [--token T] [--fail-first N] [--chaos SEED:RATE] [--journal FILE]
//
// With SIGNING_SECRETS in the environment (never a flag, which ps would show), every delivery must
// carry a Standard Webhooks signature made with one of its secrets.
//
// Prints "listening url=http://HOST:PORT/" (https with TLS), also the address of the page of
// stored incidents, once it accepts requests, then one line per stored incident on standard
// output; refusals go to standard error. Ends on SIGINT or SIGTERM, in chaos mode after a last
// line with the faults injected by kind: "chaos status=N lost_answer=N ...".
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/flags.hpp"
#include "common/server.hpp"
#include "common/signals.hpp"
#include "inbox.hpp"
#include "platform/webhook_signature.hpp"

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
    "                      whether stored, clip size and CRC-32, fault\n"
    "environment:\n"
    "  SIGNING_SECRETS     one or more whsec_<base64> secrets separated by spaces: every\n"
    "                      POST must then carry webhook-id, webhook-timestamp (within 5\n"
    "                      minutes) and a webhook-signature made with one of them over its\n"
    "                      body (Standard Webhooks), else it is refused with 401\n";

bool ParseInt(std::string_view s, int min, int max, int& out) {
  int v = 0;
  if (!tools::ParseNumber(s, v) || v < min || v > max) return false;
  out = v;
  return true;
}

constexpr std::string_view kValueFlags[] = {
    "--listen", "--tls-cert",   "--tls-key", "--dir",     "--status",
    "--token",  "--fail-first", "--chaos",   "--journal",
};

// Reads the value of one of kValueFlags; false when it is malformed.
bool ParseValue(std::string_view flag, std::string_view value, inbox::Options& o) {
  if (flag == "--listen") return tools::ParseListen(value, o.host, o.port);
  if (flag == "--status") return ParseInt(value, 200, 599, o.status);
  if (flag == "--fail-first") return ParseInt(value, 0, 1'000'000'000, o.fail_first);
  if (flag == "--chaos") {
    o.chaos = tools::ParseChaos(value);
    return o.chaos.has_value();
  }
  if (flag == "--tls-cert") o.tls_cert = value;
  if (flag == "--tls-key") o.tls_key = value;
  if (flag == "--token") o.token = value;
  if (flag == "--dir") o.dir = value;
  if (flag == "--journal") o.journal = value;
  return true;
}

// The options, or what is wrong with the command line: a flag's error from tools::ReadFlags, or
// a missing --dir or half a TLS pair.
std::optional<std::string> ParseArgs(int argc, char** argv, inbox::Options& o) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (std::optional<std::string> err = tools::ReadFlags(
          args, {}, kValueFlags, [&o](std::string_view flag, std::string_view value) {
            return ParseValue(flag, value, o);
          })) {
    return err;
  }
  if (o.dir.empty()) return "--dir is required";
  if (o.tls_cert.empty() != o.tls_key.empty()) return "--tls-cert and --tls-key go together";
  return std::nullopt;
}

// The keys of SIGNING_SECRETS; nullopt when it is unset or white space only. Fails with the
// sentence of SigningKeys::Parse, which never quotes the secrets.
platform::Result<std::optional<platform::SigningKeys>> SigningKeysFromEnvironment() {
  const char* text = std::getenv("SIGNING_SECRETS");
  if (text == nullptr ||
      std::string_view(text).find_first_not_of(" \t\n\r\v\f") == std::string_view::npos) {
    return std::nullopt;
  }
  platform::Result<platform::SigningKeys> keys = platform::SigningKeys::Parse(text);
  if (!keys) return platform::Fail(std::move(keys).error());
  return std::optional<platform::SigningKeys>(std::move(*keys));
}

}  // namespace

int main(int argc, char** argv) {
  inbox::Options options;
  if (const std::optional<std::string> err = ParseArgs(argc, argv, options)) {
    if (*err == "help") {
      std::cout << kUsage;
      return 0;
    }
    std::cerr << "webhook-inbox: " << *err << "\n" << kUsage;
    return 2;
  }
  platform::Result<std::optional<platform::SigningKeys>> keys = SigningKeysFromEnvironment();
  if (!keys) {
    std::cerr << "webhook-inbox: " << keys.error().Message() << "\n";
    return 2;
  }
  options.signing_keys = std::move(*keys);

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
  const std::string scheme = options.tls_cert.empty() ? "http" : "https";
  if (options.signing_keys) {
    print(stderr, "webhook-inbox: deliveries must be signed with one of the " +
                      std::to_string(options.signing_keys->Count()) +
                      " secret(s) of SIGNING_SECRETS");
  }
  print(stdout, "listening url=" + scheme + "://" + tools::HostPort(options.host, *port) + "/");

  const platform::Status served = tools::ServeUntilStopSignal(
      signals, [&] { return server.Serve(); }, [&] { server.Stop(); });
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
