#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace zanth_sim {
namespace {

using platform::Fail;
using platform::Result;
using platform::Status;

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

// "A:B" split at its last colon.
bool SplitPair(std::string_view s, std::string_view& a, std::string_view& b) {
  const std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  a = s.substr(0, colon);
  b = s.substr(colon + 1);
  return true;
}

// "127.0.0.1:8080", "[::1]:0" or "localhost:0".
bool ParseListen(std::string_view s, Options& o) {
  std::string_view host;
  std::string_view port;
  if (!SplitPair(s, host, port)) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int p = 0;
  if (host.empty() || !ParseNumber(port, p) || p < 0 || p > 65535) return false;
  o.host = std::string(host);
  o.port = p;
  return true;
}

std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = s.find(',');
    const std::string_view item = s.substr(0, comma);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

constexpr std::string_view kValueFlags[] = {
    "--listen", "--tls-cert",  "--tls-key",    "--camera",     "--token",
    "--rate",   "--backlog",   "--labels",     "--confidence", "--source",
    "--seed",   "--clip-file", "--clip-bytes", "--clip-seed",  "--chaos",
};

// Reads the value of one of kValueFlags; false when it is malformed.
bool ParseValue(std::string_view flag, std::string_view v, Options& o) {
  if (flag == "--listen") return ParseListen(v, o);
  if (flag == "--tls-cert" || flag == "--tls-key") {
    (flag == "--tls-cert" ? o.tls_cert : o.tls_key) = std::string(v);
    return !v.empty();
  }
  if (flag == "--camera") {
    o.camera = std::string(v);
    return !v.empty() && v.find('/') == std::string_view::npos;
  }
  if (flag == "--token") {
    o.token = std::string(v);
    return true;
  }
  if (flag == "--rate") {
    // At most one detection a millisecond; below one a day makes no sense either.
    return ParseNumber(v, o.rate) && (o.rate == 0 || (o.rate >= 1e-5 && o.rate <= 1000));
  }
  if (flag == "--backlog")
    return ParseNumber(v, o.backlog) && o.backlog >= 0 && o.backlog <= 10'000'000;
  if (flag == "--labels") {
    o.labels = SplitList(v);
    return !o.labels.empty();
  }
  if (flag == "--confidence") {
    std::string_view lo;
    std::string_view hi;
    return SplitPair(v, lo, hi) && ParseNumber(lo, o.min_confidence) &&
           ParseNumber(hi, o.max_confidence) && o.min_confidence <= o.max_confidence;
  }
  if (flag == "--source") {
    o.source = std::string(v);
    return true;
  }
  if (flag == "--seed") return ParseNumber(v, o.seed);
  if (flag == "--clip-file") {
    o.clip_file = std::string(v);
    return !v.empty();
  }
  if (flag == "--clip-bytes") {
    std::uint64_t n = 0;
    if (!ParseNumber(v, n)) return false;
    o.clip_bytes = n;
    return true;
  }
  if (flag == "--clip-seed") return ParseNumber(v, o.clip_seed);
  if (flag == "--chaos") {
    std::string_view seed;
    std::string_view rate;
    ChaosOptions c;
    if (!SplitPair(v, seed, rate) || !ParseNumber(seed, c.seed) || !ParseNumber(rate, c.rate) ||
        c.rate < 0 || c.rate > 1) {
      return false;
    }
    o.chaos = c;
    return true;
  }
  return false;
}

}  // namespace

const std::string_view kUsage =
    "usage: zanth-sim [flags]\n"
    "  --listen HOST:PORT     address to listen on (default 127.0.0.1:0; port 0 picks one)\n"
    "  --tls-cert PEM         serve HTTPS with this certificate chain (needs --tls-key)\n"
    "  --tls-key PEM          the certificate's private key\n"
    "  --camera ID            the camera whose detections are generated (default front-door)\n"
    "  --token T              require \"Authorization: Bearer T\" on the plugin API\n"
    "  --strict-camera        answer 404 for other cameras instead of an empty page\n"
    "  --rate R               detections per second (default 0: none)\n"
    "  --backlog N            N detections spread over the minute before start\n"
    "  --labels A,B,...       labels to draw from (default person,car,dog)\n"
    "  --confidence MIN:MAX   confidence range (default 0.5:0.99)\n"
    "  --source S             source of generated detections (default sim)\n"
    "  --seed N               seed of the detection generator (default 1)\n"
    "  --clip-file PATH       the MP4 served as every clip (default: the bundled fixture)\n"
    "  --clip-bytes N         serve N synthetic bytes per clip instead\n"
    "  --clip-seed N          seed of the synthetic bytes (default 1)\n"
    "  --clip-chunked         send clips without a Content-Length\n"
    "  --chaos SEED:RATE      fault each plugin API request with probability RATE\n"
    "  --verbose              log one line per request to standard error\n";

Result<Options> ParseArgs(std::span<const std::string_view> args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    if (flag == "--help" || flag == "-h") return Fail("help");
    if (flag == "--strict-camera") {
      o.strict_camera = true;
    } else if (flag == "--clip-chunked") {
      o.clip_chunked = true;
    } else if (flag == "--verbose") {
      o.verbose = true;
    } else if (std::find(std::begin(kValueFlags), std::end(kValueFlags), flag) ==
               std::end(kValueFlags)) {
      return Fail(std::string(flag) + ": unknown flag");
    } else if (i + 1 >= args.size()) {
      return Fail(std::string(flag) + ": needs a value");
    } else if (!ParseValue(flag, args[++i], o)) {
      // The value is not repeated: it may be the token.
      return Fail(std::string(flag) + ": bad value");
    }
  }
  if (o.tls_cert.empty() != o.tls_key.empty()) return Fail("--tls-cert and --tls-key go together");
  return o;
}

}  // namespace zanth_sim
