// The command lines of the tools: one walk over the flags, and the values that more than one tool
// takes (numbers, "HOST:PORT", "SEED:RATE"). Each value parser reads the whole text or fails, and
// leaves its output alone on failure.
//
// Thread safety: pure functions.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace tools {

// Reads all of `s` as a T in decimal; a float also in exponent form, and only when finite. False
// for an empty text, a sign that T has not, other bytes, or a value beyond T.
template <class T>
bool ParseNumber(std::string_view s, T& out) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return false;
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) return false;
  }
  out = v;
  return true;
}

// "A:B" split at its last colon; false without a colon.
inline bool SplitPair(std::string_view s, std::string_view& a, std::string_view& b) {
  const std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  a = s.substr(0, colon);
  b = s.substr(colon + 1);
  return true;
}

// Where a tool listens: "127.0.0.1:8080", "[::1]:0" or "localhost:0", the port from 0 to 65535
// (0: any free one); the brackets of an IPv6 address are not part of `host`.
inline bool ParseListen(std::string_view s, std::string& host, int& port) {
  std::string_view h;
  std::string_view p;
  if (!SplitPair(s, h, p)) return false;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  int n = 0;
  if (h.empty() || !ParseNumber(p, n) || n < 0 || n > 65535) return false;
  host = std::string(h);
  port = n;
  return true;
}

// "HOST:PORT" as a URL writes it: an IPv6 address in brackets.
inline std::string HostPort(std::string_view host, int port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

// Chaos mode: each request is faulted with probability `rate`, the faults drawn from `seed`.
struct ChaosOptions {
  std::uint64_t seed = 0;
  double rate = 0;  // 0 to 1
};

// "SEED:RATE": a 64-bit seed and a probability from 0 to 1.
inline std::optional<ChaosOptions> ParseChaos(std::string_view s) {
  std::string_view seed;
  std::string_view rate;
  ChaosOptions c;
  if (!SplitPair(s, seed, rate) || !ParseNumber(seed, c.seed) || !ParseNumber(rate, c.rate) ||
      c.rate < 0 || c.rate > 1) {
    return std::nullopt;
  }
  return c;
}

// Walks `args` (the arguments after the program name): each flag of `switches` stands alone, each
// of `valued` takes the next argument as its value; `read` gets every flag in order, with its value
// or "", and returns false for a value it cannot use. Returns nullopt when every flag was read,
// else "help" for --help or -h, or "<flag>: unknown flag", "<flag>: needs a value" or "<flag>: bad
// value" (the value left out of the text: it may be a token).
inline std::optional<std::string> ReadFlags(
    std::span<const std::string_view> args, std::span<const std::string_view> switches,
    std::span<const std::string_view> valued,
    const std::function<bool(std::string_view flag, std::string_view value)>& read) {
  const auto among = [](std::span<const std::string_view> names, std::string_view flag) {
    return std::find(names.begin(), names.end(), flag) != names.end();
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    if (flag == "--help" || flag == "-h") return "help";
    std::string_view value;
    if (among(valued, flag)) {
      if (i + 1 >= args.size()) return std::string(flag) + ": needs a value";
      value = args[++i];
    } else if (!among(switches, flag)) {
      return std::string(flag) + ": unknown flag";
    }
    if (!read(flag, value)) return std::string(flag) + ": bad value";
  }
  return std::nullopt;
}

}  // namespace tools
