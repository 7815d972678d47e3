/*
 * Turns the command line into an Options value, or into an error message. ParseArgs hands the two
 * flag tables to ReadFlags, which calls back into ParseValue with a flag and its text; ParseValue
 * writes straight into the Options being built and reports whether the text was acceptable. Rules
 * that involve two flags are checked after the reading, because flags may come in either order.
 */
#include "options.hpp"

#include <optional>
#include <string>

#include "common/flags.hpp"

namespace zanth_sim {
namespace {

using platform::Fail;
using platform::Result;
using tools::ParseNumber;
using tools::SplitPair;

// Empty items are dropped: "a,,b" gives a and b, while "," gives an empty list, which --labels
// then refuses. Without a comma left, substr(0, npos) takes the whole rest as the last item.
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

// A new flag needs an entry here or in kSwitches as well as a branch in ParseValue; with the entry
// alone it falls through to the final return and counts as malformed.
constexpr std::string_view kValueFlags[] = {
    "--listen",    "--tls-cert",   "--tls-key",    "--camera", "--token", "--rate",
    "--backlog",   "--labels",     "--confidence", "--source", "--seed",  "--recording",
    "--clip-file", "--clip-bytes", "--clip-seed",  "--chaos",
};

constexpr std::string_view kSwitches[] = {"--strict-camera", "--cut-at-present", "--clip-chunked",
                                          "--verbose"};

// Reads one flag of kSwitches, or the value of one of kValueFlags; false when it is malformed.
bool ParseValue(std::string_view flag, std::string_view v, Options& o) {
  // Finding the target first lets the switches share one path, in which `v` is ignored.
  bool* const on = flag == "--strict-camera"    ? &o.strict_camera
                   : flag == "--cut-at-present" ? &o.cut_at_present
                   : flag == "--clip-chunked"   ? &o.clip_chunked
                   : flag == "--verbose"        ? &o.verbose
                                                : nullptr;
  if (on != nullptr) {
    *on = true;
    return true;
  }
  if (flag == "--listen") return tools::ParseListen(v, o.host, o.port);
  if (flag == "--tls-cert" || flag == "--tls-key") {
    (flag == "--tls-cert" ? o.tls_cert : o.tls_key) = std::string(v);
    // The field is assigned before the check, so a refused value stays in `o`; that does no harm
    // because ParseArgs returns the error instead of the options.
    return !v.empty();
  }
  if (flag == "--camera") {
    o.camera = std::string(v);
    // A camera id must be non-empty and hold no slash.
    return !v.empty() && v.find('/') == std::string_view::npos;
  }
  if (flag == "--token") {
    o.token = std::string(v);
    // An empty token is accepted here, unlike an empty path or camera id.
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
    // Both bounds must parse, and equal ones pass: "0.7:0.7" asks for a single confidence value.
    return SplitPair(v, lo, hi) && ParseNumber(lo, o.min_confidence) &&
           ParseNumber(hi, o.max_confidence) && o.min_confidence <= o.max_confidence;
  }
  if (flag == "--source") {
    o.source = std::string(v);
    return true;
  }
  if (flag == "--seed") return ParseNumber(v, o.seed);
  if (flag == "--recording") {
    o.recording = std::string(v);
    return !v.empty();
  }
  if (flag == "--clip-file") {
    o.clip_file = std::string(v);
    return !v.empty();
  }
  if (flag == "--clip-bytes") {
    // Parsed into a local first, so that o.clip_bytes is set only by a valid number; 0 is valid.
    std::uint64_t n = 0;
    if (!ParseNumber(v, n)) return false;
    o.clip_bytes = n;
    return true;
  }
  if (flag == "--clip-seed") return ParseNumber(v, o.clip_seed);
  if (flag == "--chaos") {
    o.chaos = tools::ParseChaos(v);
    return o.chaos.has_value();
  }
  return false;
}

}  // namespace

// main prints this through data() as a C string, so it has to stay a null-terminated literal. The
// defaults quoted in it are plain text and must be kept in step by hand with the initial values in
// Options.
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
    "  --recording PATH       fragmented MP4 that clips are cut from (default: the bundled one)\n"
    "  --cut-at-present       cut a clip whose window has not ended at the present\n"
    "  --clip-file PATH       serve this MP4 whole as every clip instead\n"
    "  --clip-bytes N         serve N synthetic bytes per clip instead\n"
    "  --clip-seed N          seed of the synthetic bytes (default 1)\n"
    "  --clip-chunked         send clips without a Content-Length\n"
    "  --chaos SEED:RATE      fault each plugin API request with probability RATE\n"
    "  --verbose              log one line per request to standard error\n";

Result<Options> ParseArgs(std::span<const std::string_view> args) {
  Options o;
  if (const std::optional<std::string> err = tools::ReadFlags(
          args, kSwitches, kValueFlags,
          [&o](std::string_view flag, std::string_view v) { return ParseValue(flag, v, o); })) {
    return Fail(*err);
  }
  // True when exactly one of the two is empty; both given or both absent pass.
  if (o.tls_cert.empty() != o.tls_key.empty()) return Fail("--tls-cert and --tls-key go together");
  return o;
}

}  // namespace zanth_sim
