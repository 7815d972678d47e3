// The service configuration read from an environment built from the input: the input is cut at
// NUL bytes into the values of the variables, in the order of the settings table (missing ones
// are unset).
// Invariants:
// - a failure is one of the fixed sentences, so no value (a token, a URL password) ever reaches
//   the error text;
// - a success has every required text present and trimmed, a stream, 0 <= confidence <= 1, pre-
//   and post-roll of 0 to 60 whole seconds and not both zero, a poll interval of 1 to 60 s, a
//   look-back of 0 to 60 s, a source and distinct, non-empty, trimmed, lower-case labels in valid
//   UTF-8, and a cursor path that ends in "cursor.json" (the trimmed directory is cleaned, so the
//   path itself may begin with white space that followed a ".." element);
// - the policies within their bounds: a clip cap of 1 MiB to 128 MiB, at most 1000 refusals, a
//   cooldown of 0 to 3600 s and a ready delay, when set, of 0 to 300 s, in whole seconds;
// - signing keys, when SIGNING_SECRETS is not blank, 1 to 10 of them; a secret that does not parse
//   fails with one of SigningKeys' sentences (numbered by its position) and never quotes it.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "pelvane/cmd/pelvane/config.hpp"
#include "pelvane/cmd/pelvane/settings.hpp"
#include "platform/text.hpp"

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Every variable the service documents, in the table's order, and every sentence it may fail with.
const std::vector<std::string_view> kNames = [] {
  std::vector<std::string_view> names;
  for (const service::Setting& s : service::Settings()) names.push_back(s.name);
  return names;
}();

const std::set<std::string, std::less<>> kErrors = [] {
  const std::vector<std::string> sentences = service::ConfigErrorSentences();
  return std::set<std::string, std::less<>>(sentences.begin(), sentences.end());
}();

bool Trimmed(std::string_view s) { return platform::TrimSpace(s) == s; }

bool WholeSeconds(nanoseconds d, std::int64_t min, std::int64_t max) {
  return d % seconds(1) == nanoseconds(0) && d >= seconds(min) && d <= seconds(max);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> values = fuzz::Split(fuzz::Bytes(data, size), '\0');
  const auto env = [&](std::string_view name) {
    const std::size_t i =
        static_cast<std::size_t>(std::ranges::find(kNames, name) - kNames.begin());
    FUZZ_CHECK(i < kNames.size(), name);  // only the documented variables are read
    return i < values.size() ? std::string(values[i]) : std::string();
  };

  const platform::Result<service::config> cfg = service::configFromEnv(env);
  if (!cfg) {
    FUZZ_CHECK(kErrors.contains(cfg.error().Message()), cfg.error().Message());
    FUZZ_CHECK(cfg.error().Cause() == nullptr, cfg.error().Message());
    return 0;
  }

  for (const std::string* text :
       {&cfg->zanthBaseURL, &cfg->destinationURL, &cfg->cameraID, &cfg->stream}) {
    FUZZ_CHECK(!text->empty() && Trimmed(*text), *text);
  }
  for (const std::string* text : {&cfg->zanthToken, &cfg->destinationToken, &cfg->source}) {
    FUZZ_CHECK(Trimmed(*text), *text);
  }
  FUZZ_CHECK(platform::IsValidUtf8(cfg->source), cfg->source);
  FUZZ_CHECK(cfg->cursorPath == "cursor.json" || cfg->cursorPath.ends_with("/cursor.json"),
             cfg->cursorPath);

  FUZZ_CHECK(cfg->minimumConfidence >= 0 && cfg->minimumConfidence <= 1, "confidence");
  FUZZ_CHECK(WholeSeconds(cfg->preRoll, 0, 60) && WholeSeconds(cfg->postRoll, 0, 60), "rolls");
  FUZZ_CHECK(cfg->preRoll + cfg->postRoll > nanoseconds(0), "rolls both zero");
  FUZZ_CHECK(WholeSeconds(cfg->pollInterval, 1, 60), "poll interval");
  FUZZ_CHECK(WholeSeconds(cfg->lookback, 0, 60), "look-back");
  FUZZ_CHECK(cfg->maxClipBytes >= 1048576 && cfg->maxClipBytes <= 134217728, "clip cap");
  FUZZ_CHECK(cfg->giveUpAfter >= 0 && cfg->giveUpAfter <= 1000, "give up after");
  FUZZ_CHECK(WholeSeconds(cfg->cooldown, 0, 3600), "cooldown");
  FUZZ_CHECK(!cfg->clipReadyDelay || WholeSeconds(*cfg->clipReadyDelay, 0, 300), "ready delay");
  FUZZ_CHECK(!cfg->signingKeys || (cfg->signingKeys->Count() >= 1 &&
                                   cfg->signingKeys->Count() <= platform::kMaxSigningSecrets),
             "signing keys");
  FUZZ_CHECK(cfg->signingKeys.has_value() ==
                 !platform::TrimSpace(env("SIGNING_SECRETS")).empty(),
             "signing keys for a blank SIGNING_SECRETS");

  for (std::size_t i = 0; i < cfg->labels.size(); ++i) {
    const std::string& label = cfg->labels[i];
    FUZZ_CHECK(!label.empty() && Trimmed(label) && platform::ToLower(label) == label, label);
    FUZZ_CHECK(platform::IsValidUtf8(label), label);
    FUZZ_CHECK(label.find(',') == std::string::npos, label);
    FUZZ_CHECK(std::find(cfg->labels.begin(), cfg->labels.begin() + static_cast<std::ptrdiff_t>(i),
                         label) == cfg->labels.begin() + static_cast<std::ptrdiff_t>(i),
               label);
  }
  return 0;
}
