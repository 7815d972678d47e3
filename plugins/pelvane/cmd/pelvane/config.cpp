#include "config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "pelvane/cmd/pelvane/settings.hpp"
#include "platform/path.hpp"
#include "platform/text.hpp"

namespace service {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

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

// Whether `path` may be written as a file: it is no directory, and its directory exists and may be
// written and searched by this process.
bool IsWritableFileInDirectory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  const std::string dir = platform::DirPath(path);
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(dir.c_str(), W_OK | X_OK) == 0;
}

// The value of `setting`: the trimmed variable, or its fallback when that is empty.
std::string ValueOf(const EnvLookup& env, const Setting& setting) {
  std::string value = TrimmedEnv(env, setting.name);
  return value.empty() ? std::string(setting.fallback) : value;
}

// An integer setting within its bounds; nullopt when it is empty and has no fallback.
platform::Result<std::optional<std::int64_t>> IntegerOf(const EnvLookup& env,
                                                        const Setting& setting) {
  const std::string value = ValueOf(env, setting);
  const auto lookup = [&value](std::string_view) { return value; };
  return integerFromEnv(setting.name, setting.min, setting.max, lookup);
}

// A whole-seconds setting that has a fallback, as a duration.
platform::Result<nanoseconds> SecondsOf(const EnvLookup& env, const Setting& setting) {
  platform::Result<std::optional<std::int64_t>> value = IntegerOf(env, setting);
  if (!value) return platform::Fail(std::move(value).error());
  return seconds(value->value_or(0));
}

// A choice setting: the index of its value in `choices`.
platform::Result<std::size_t> ChoiceOf(const EnvLookup& env, const Setting& setting) {
  const std::string value = platform::AsciiLower(ValueOf(env, setting));
  const auto it = std::ranges::find(setting.choices, value);
  if (it == setting.choices.end()) return platform::Fail(ErrorSentence(setting));
  return static_cast<std::size_t>(it - setting.choices.begin());
}

// The policies for unattended sites, each off unless its variable is set.
platform::Status readPolicies(const EnvLookup& env, config& cfg) {
  platform::Result<std::optional<std::int64_t>> value =
      IntegerOf(env, SettingNamed("MAX_CLIP_BYTES"));
  if (!value) return platform::Fail(std::move(value).error());
  cfg.maxClipBytes = **value;

  platform::Result<std::size_t> oversize = ChoiceOf(env, SettingNamed("OVERSIZE_CLIP"));
  if (!oversize) return platform::Fail(std::move(oversize).error());
  cfg.omitOversizeClips = *oversize == 1;

  if (value = IntegerOf(env, SettingNamed("GIVE_UP_AFTER")); !value) {
    return platform::Fail(std::move(value).error());
  }
  cfg.giveUpAfter = **value;

  if (value = IntegerOf(env, SettingNamed("COOLDOWN_SECONDS")); !value) {
    return platform::Fail(std::move(value).error());
  }
  cfg.cooldown = seconds(**value);

  if (value = IntegerOf(env, SettingNamed("CLIP_READY_DELAY_SECONDS")); !value) {
    return platform::Fail(std::move(value).error());
  }
  if (*value) cfg.clipReadyDelay = seconds(**value);
  return {};
}

// Overwrites `text` with zero bytes through a volatile pointer, so that the stores are not left out
// as dead before the memory is freed.
void Wipe(char* text, std::size_t size) {
  volatile char* p = text;
  for (std::size_t i = 0; i < size; ++i) p[i] = '\0';
}

// How deliveries reach receivers: the body's framing and the signing keys.
platform::Status readDelivery(const EnvLookup& env, config& cfg) {
  platform::Result<std::size_t> body = ChoiceOf(env, SettingNamed("DELIVERY_BODY"));
  if (!body) return platform::Fail(std::move(body).error());
  cfg.declareLength = *body == 1;

  std::string secrets = env("SIGNING_SECRETS");
  if (!platform::TrimSpace(secrets).empty()) {
    platform::Result<platform::SigningKeys> keys = platform::SigningKeys::Parse(secrets);
    Wipe(secrets.data(), secrets.size());
    if (!keys) return platform::Fail(keys.error().Message());
    cfg.signingKeys = *std::move(keys);
  }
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
  cfg.stream = ValueOf(env, SettingNamed("STREAM"));
  cfg.source = TrimmedEnv(env, "SOURCE");
  cfg.labels = parseLabels(env("LABELS"));

  if (const std::string dir = TrimmedEnv(env, "ZANTH_PLUGIN_STATE_DIR"); !dir.empty()) {
    cfg.cursorPath = platform::JoinPath({dir, "cursor.json"});
  }

  const Setting& confidence = SettingNamed("MINIMUM_CONFIDENCE");
  const std::optional<double> fraction = ParseDecimalFloat(ValueOf(env, confidence));
  // The comparison is false for NaN as well.
  if (!fraction || !(*fraction >= 0 && *fraction <= 1)) {
    return platform::Fail(ErrorSentence(confidence));
  }
  cfg.minimumConfidence = *fraction;

  struct Duration {
    std::string_view name;
    nanoseconds config::*field;
  };
  static constexpr Duration kDurations[] = {
      {"PRE_ROLL_SECONDS", &config::preRoll},
      {"POST_ROLL_SECONDS", &config::postRoll},
      {"POLL_SECONDS", &config::pollInterval},
      {"LOOKBACK_SECONDS", &config::lookback},
  };
  for (const Duration& d : kDurations) {
    platform::Result<nanoseconds> duration = SecondsOf(env, SettingNamed(d.name));
    if (!duration) return platform::Fail(std::move(duration).error());
    cfg.*d.field = *duration;
  }

  if (cfg.preRoll + cfg.postRoll <= nanoseconds(0)) {
    return platform::Fail(std::string(kBothRollsZero));
  }
  if (platform::Status st = readPolicies(env, cfg); !st) {
    return platform::Fail(std::move(st).error());
  }
  if (platform::Status st = readDelivery(env, cfg); !st) {
    return platform::Fail(std::move(st).error());
  }
  for (const auto& [name, value] : {std::pair<std::string_view, const std::string&>{
                                        "ZANTH_BASE_URL", cfg.zanthBaseURL},
                                    {"DESTINATION_URL", cfg.destinationURL},
                                    {"CAMERA_ID", cfg.cameraID},
                                    {"ZANTH_PLUGIN_STATE_DIR", cfg.cursorPath}}) {
    if (value.empty()) return platform::Fail(ErrorSentence(SettingNamed(name)));
  }
  // The cursor file stores the source with U+FFFD for bytes that are not UTF-8, so such a source
  // would never match its own stored binding; and a decoded detection label is always UTF-8.
  if (!platform::IsValidUtf8(cfg.source)) return platform::Fail(ErrorSentence(SettingNamed("SOURCE")));
  if (!std::ranges::all_of(cfg.labels, platform::IsValidUtf8)) {
    return platform::Fail(ErrorSentence(SettingNamed("LABELS")));
  }
  cfg.metricsFile = TrimmedEnv(env, "METRICS_FILE");
  if (!cfg.metricsFile.empty() && !IsWritableFileInDirectory(cfg.metricsFile)) {
    return platform::Fail(ErrorSentence(SettingNamed("METRICS_FILE")));
  }
  return cfg;
}

std::string ShowSettings(SettingGroup group, const EnvLookup& env) {
  std::string text;
  for (const Setting& s : Settings()) {
    if (s.group != group || s.kind == SettingKind::kSecret ||
        s.kind == SettingKind::kSigningSecrets) {
      continue;
    }
    std::string shown;
    if (s.kind == SettingKind::kInteger) {
      const platform::Result<std::optional<std::int64_t>> value = IntegerOf(env, s);
      shown = !value ? "invalid" : *value ? ShowInteger(s, **value) : "unset (off)";
    } else if (s.kind == SettingKind::kChoice) {
      const platform::Result<std::size_t> choice = ChoiceOf(env, s);
      shown = choice ? std::string(s.choices[*choice]) : "invalid";
    } else {
      shown = ValueOf(env, s);
      if (shown.empty()) shown = "unset (off)";
    }
    text += (text.empty() ? "" : " ") + std::string(s.name) + "=" + shown;
  }
  return text;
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

void DropFromProcessEnvironment(std::string_view name) {
  const std::string key(name);
  if (char* value = std::getenv(key.c_str()); value != nullptr) Wipe(value, std::strlen(value));
  ::unsetenv(key.c_str());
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
