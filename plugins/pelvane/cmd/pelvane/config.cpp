#include "config.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "platform/path.hpp"
#include "platform/text.hpp"

namespace service {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kDefaultStream = "main";
constexpr double kDefaultMinimumConfidence = 0.5;
constexpr nanoseconds kDefaultPreRoll = seconds(5);
constexpr nanoseconds kDefaultPostRoll = seconds(10);
constexpr nanoseconds kDefaultPollInterval = seconds(5);
constexpr nanoseconds kDefaultLookback = seconds(60);
constexpr std::int64_t kMaxSeconds = 60;
constexpr std::int64_t kMaxGiveUpAfter = 1000;
constexpr std::int64_t kMaxCooldownSeconds = 3600;
constexpr std::int64_t kMaxClipReadyDelaySeconds = 300;

std::string TrimmedEnv(const EnvLookup& env, std::string_view name) {
  return std::string(platform::TrimSpace(env(name)));
}

// Whether a well-formed decimal number (digits, optional fraction and exponent, no sign) lies
// below 1 in magnitude. from_chars reports overflow and underflow alike as out of range; they
// are hundreds of orders of magnitude apart, so the position of the first significant digit
// tells them apart.
bool BelowOne(std::string_view s) {
  const std::size_t e = std::min(s.find_first_of("eE"), s.size());
  std::int64_t exponent = 0;
  if (e < s.size()) {
    std::string_view digits = s.substr(e + 1);
    const bool negative = digits.starts_with('-');
    if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
    for (char c : digits) {
      exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    }
    if (negative) exponent = -exponent;
  }
  const std::string_view mantissa = s.substr(0, e);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return true;  // zero
  // The decimal exponent of the first significant digit.
  const std::int64_t lead = first < point ? static_cast<std::int64_t>(point - first) - 1
                                          : -static_cast<std::int64_t>(first - point);
  return lead + exponent < 0;
}

// Parses all of `text` as a decimal 64-bit float: optional sign, digits with an optional
// fraction, optional exponent. Hexadecimal, "inf" and "nan" spellings are not numbers here. A
// value too small to represent reads as zero; one too large fails.
std::optional<double> ParseDecimalFloat(std::string_view text) {
  if (text.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return std::nullopt;
  std::string_view s = text;
  bool negative = false;
  if (s.starts_with('+') || s.starts_with('-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.starts_with('+') || s.starts_with('-')) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    if (!BelowOne(s)) return std::nullopt;
    value = 0;
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Parses all of `text` as a base-10 signed 64-bit integer with an optional "+" or "-".
std::optional<std::int64_t> ParseWholeNumber(std::string_view text) {
  std::string_view s = text;
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The policies for unattended sites, each off unless its variable is set.
platform::Status readPolicies(const EnvLookup& env, config& cfg) {
  platform::Result<std::optional<std::int64_t>> value =
      integerFromEnv("MAX_CLIP_BYTES", kMinClipBytes, kMaxClipBytes, env);
  if (!value) return platform::Fail(std::move(value).error());
  cfg.maxClipBytes = value->value_or(kMaxClipBytes);

  const std::string oversize = platform::AsciiLower(TrimmedEnv(env, "OVERSIZE_CLIP"));
  if (!oversize.empty() && oversize != "fail" && oversize != "metadata") {
    return platform::Fail("OVERSIZE_CLIP must be fail or metadata");
  }
  cfg.omitOversizeClips = oversize == "metadata";

  if (value = integerFromEnv("GIVE_UP_AFTER", 0, kMaxGiveUpAfter, env); !value) {
    return platform::Fail(std::move(value).error());
  }
  cfg.giveUpAfter = value->value_or(0);

  if (value = integerFromEnv("COOLDOWN_SECONDS", 0, kMaxCooldownSeconds, env); !value) {
    return platform::Fail(std::move(value).error());
  }
  cfg.cooldown = seconds(value->value_or(0));

  if (value = integerFromEnv("CLIP_READY_DELAY_SECONDS", 0, kMaxClipReadyDelaySeconds, env);
      !value) {
    return platform::Fail(std::move(value).error());
  }
  if (*value) cfg.clipReadyDelay = seconds(**value);
  return {};
}

}  // namespace

std::string ProcessEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

platform::Result<config> configFromEnv(const EnvLookup& env) {
  config cfg;
  cfg.zanthBaseURL = TrimmedEnv(env, "ZANTH_BASE_URL");
  cfg.zanthToken = TrimmedEnv(env, "ZANTH_API_TOKEN");
  cfg.destinationURL = TrimmedEnv(env, "DESTINATION_URL");
  cfg.destinationToken = TrimmedEnv(env, "DESTINATION_TOKEN");
  cfg.cameraID = TrimmedEnv(env, "CAMERA_ID");
  cfg.stream = TrimmedEnv(env, "STREAM");
  cfg.source = TrimmedEnv(env, "SOURCE");
  cfg.labels = parseLabels(env("LABELS"));
  cfg.minimumConfidence = kDefaultMinimumConfidence;
  cfg.preRoll = kDefaultPreRoll;
  cfg.postRoll = kDefaultPostRoll;
  cfg.pollInterval = kDefaultPollInterval;
  cfg.lookback = kDefaultLookback;
  cfg.maxClipBytes = kMaxClipBytes;

  if (cfg.stream.empty()) cfg.stream = kDefaultStream;

  if (const std::string dir = TrimmedEnv(env, "ZANTH_PLUGIN_STATE_DIR"); !dir.empty()) {
    cfg.cursorPath = platform::JoinPath({dir, "cursor.json"});
  }

  if (const std::string raw = TrimmedEnv(env, "MINIMUM_CONFIDENCE"); !raw.empty()) {
    const std::optional<double> value = ParseDecimalFloat(raw);
    // The comparison is false for NaN as well.
    if (!value || !(*value >= 0 && *value <= 1)) {
      return platform::Fail("MINIMUM_CONFIDENCE must be between 0 and 1");
    }
    cfg.minimumConfidence = *value;
  }

  struct Duration {
    std::string_view name;
    nanoseconds fallback;
    bool allowZero;
    nanoseconds config::*field;
  };
  static constexpr Duration kDurations[] = {
      {"PRE_ROLL_SECONDS", kDefaultPreRoll, true, &config::preRoll},
      {"POST_ROLL_SECONDS", kDefaultPostRoll, true, &config::postRoll},
      {"POLL_SECONDS", kDefaultPollInterval, false, &config::pollInterval},
      {"LOOKBACK_SECONDS", kDefaultLookback, true, &config::lookback},
  };
  for (const Duration& d : kDurations) {
    platform::Result<nanoseconds> value = durationFromEnv(d.name, d.fallback, d.allowZero, env);
    if (!value) return platform::Fail(std::move(value).error());
    cfg.*d.field = *value;
  }

  if (cfg.preRoll + cfg.postRoll <= nanoseconds(0)) {
    return platform::Fail("PRE_ROLL_SECONDS and POST_ROLL_SECONDS cannot both be zero");
  }
  if (platform::Status st = readPolicies(env, cfg); !st) return platform::Fail(std::move(st).error());
  if (cfg.zanthBaseURL.empty()) return platform::Fail("ZANTH_BASE_URL is required");
  if (cfg.destinationURL.empty()) return platform::Fail("DESTINATION_URL is required");
  if (cfg.cameraID.empty()) return platform::Fail("CAMERA_ID is required");
  if (cfg.cursorPath.empty()) return platform::Fail("ZANTH_PLUGIN_STATE_DIR is required");
  // The cursor file stores the source with U+FFFD for bytes that are not UTF-8, so such a source
  // would never match its own stored binding; and a decoded detection label is always UTF-8.
  if (!platform::IsValidUtf8(cfg.source)) return platform::Fail("SOURCE must be valid UTF-8");
  if (!std::ranges::all_of(cfg.labels, platform::IsValidUtf8)) {
    return platform::Fail("LABELS must be valid UTF-8");
  }
  return cfg;
}

platform::Result<nanoseconds> durationFromEnv(std::string_view name, nanoseconds fallback,
                                              bool allowZero, const EnvLookup& env) {
  platform::Result<std::optional<std::int64_t>> value =
      integerFromEnv(name, allowZero ? 0 : 1, kMaxSeconds, env);
  if (!value) return platform::Fail(std::move(value).error());
  return *value ? seconds(**value) : fallback;
}

platform::Result<std::optional<std::int64_t>> integerFromEnv(std::string_view name,
                                                             std::int64_t min, std::int64_t max,
                                                             const EnvLookup& env) {
  const std::string raw = TrimmedEnv(env, name);
  if (raw.empty()) return std::nullopt;
  const std::optional<std::int64_t> value = ParseWholeNumber(raw);
  if (!value || *value < min || *value > max) {
    return platform::Fail(std::string(name) + " must be an integer between " + std::to_string(min) +
                          " and " + std::to_string(max));
  }
  return value;
}

std::vector<std::string> parseLabels(std::string_view raw) {
  std::vector<std::string> labels;
  for (;;) {
    const std::size_t comma = raw.find(',');
    std::string label = platform::ToLower(platform::TrimSpace(raw.substr(0, comma)));
    if (!label.empty() && std::find(labels.begin(), labels.end(), label) == labels.end()) {
      labels.push_back(std::move(label));
    }
    if (comma == std::string_view::npos) break;
    raw.remove_prefix(comma + 1);
  }
  return labels;
}

}  // namespace service
