/*
 * Checks how environment text becomes settings through configFromEnv, ShowSettings and
 * parseLabels, with a std::map in place of the process environment, so that no case depends on the
 * variables of the machine. Required() is a map that loads, and With() lays a case's changes over
 * a copy of it. Load() is for maps that must load and returns the record; ConfigError() turns
 * either outcome into text, so one table can mix failing rows with "ok" ones. Tables name their
 * row through SCOPED_TRACE, and the METRICS_FILE rows use the real file system: they need a
 * writable /tmp.
 */
#include "pelvane/cmd/pelvane/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace service {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string, std::less<>>;

// The returned function holds a reference to `env`, so the map must outlive it. A temporary map is
// fine only while the lookup is used within the same full expression, as in the ShowSettings calls
// below.
EnvLookup Lookup(const Env& env) {
  return [&env](std::string_view name) {
    // Env's comparator is std::less<>, which lets find() take the string_view without building a
    // std::string first.
    auto it = env.find(name);
    // A missing name gives "", as EnvLookup demands, so a test cannot tell unset from empty here
    // either.
    return it == env.end() ? std::string() : it->second;
  };
}

// The four values without which the configuration fails.
Env Required() {
  return {{"ZANTH_BASE_URL", "http://127.0.0.1:7070"},
          {"DESTINATION_URL", "https://hooks.example/in"},
          {"CAMERA_ID", "front"},
          {"ZANTH_PLUGIN_STATE_DIR", "/var/lib/plugin"}};
}

// `env` is taken by value, so the caller's map stays as it was. Entries can be replaced or added
// but not removed; a case that wants a required value gone sets it to "" or blanks, which count as
// unset.
Env With(Env env, const Env& changes) {
  for (const auto& [k, v] : changes) env[k] = v;
  return env;
}

// The error text of configFromEnv, or "ok".
std::string ConfigError(const Env& env) {
  // The lookup refers to `env`, which lives for the whole call, and the result is read only after
  // configFromEnv has returned.
  platform::Result<config> cfg = configFromEnv(Lookup(env));
  if (cfg) return "ok";
  // Each failing row also proves that the error carries no cause. It is EXPECT and not ASSERT
  // because ASSERT returns without a value and would not compile in a function that returns a
  // string.
  EXPECT_EQ(nullptr, cfg.error().Cause());
  return cfg.error().Message();
}

// For maps that must load. A map that fails is reported with its sentence, and the test goes on
// with an empty record.
config Load(const Env& env) {
  platform::Result<config> cfg = configFromEnv(Lookup(env));
  // The text after << is evaluated only when the expectation fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(cfg.has_value()) << cfg.error().Message();
  return cfg.value_or(config{});
}

// The values are padded with ASCII blanks and with UTF-8 ones: C2 A0 is a no-break space and E3 80
// 80 an ideographic space. Trimming that knew only ASCII would leave these bytes in the URL and
// the camera id.
TEST(ConfigTest, RequiredValuesAloneGetTheDefaults) {
  const config cfg = Load({{"ZANTH_BASE_URL", " http://127.0.0.1:7070\t"},
                           {"DESTINATION_URL", "\xC2\xA0https://hooks.example/in\n"},
                           {"CAMERA_ID", "front\xE3\x80\x80"},
                           {"ZANTH_PLUGIN_STATE_DIR", "/var/lib/plugin/"}});
  // The whole record is compared through its defaulted operator==, so a new field whose default is
  // not empty or zero must be added here as well.
  config want;
  want.zanthBaseURL = "http://127.0.0.1:7070";
  want.destinationURL = "https://hooks.example/in";
  want.cameraID = "front";
  want.stream = "main";
  want.minimumConfidence = 0.5;
  want.preRoll = 5s;
  want.postRoll = 10s;
  want.pollInterval = 5s;
  want.lookback = 60s;
  // The directory was given with a trailing slash; the join must not double it.
  want.cursorPath = "/var/lib/plugin/cursor.json";
  // 128 * 1024 * 1024 = 134217728 bytes, which is also the largest value MAX_CLIP_BYTES accepts.
  // The other policies stay at the zero, false and unset of `want`.
  want.maxClipBytes = 134217728;  // the policies: all off
  EXPECT_EQ(want, cfg);
}

// Each value in the map differs from its default (STREAM is "sub" and not "main", PRE_ROLL_SECONDS
// 0 and not 5), so a variable that was not read would show up as a difference. Several sit on the
// edge of their range: 1000 attempts, 3600 s of cooldown, 60 s between polls.
TEST(ConfigTest, EveryVariableIsRead) {
  const config cfg = Load({{"ZANTH_BASE_URL", "http://zanth:7070"},
                           {"ZANTH_API_TOKEN", " zt "},
                           {"DESTINATION_URL", "https://hooks.example/in"},
                           {"DESTINATION_TOKEN", " dt "},
                           {"CAMERA_ID", "front"},
                           {"STREAM", " sub "},
                           {"SOURCE", " ai "},
                           {"LABELS", "Person, car"},
                           {"ZANTH_PLUGIN_STATE_DIR", "state//./"},
                           {"MINIMUM_CONFIDENCE", "0.75"},
                           {"PRE_ROLL_SECONDS", "0"},
                           {"POST_ROLL_SECONDS", "+30"},
                           {"POLL_SECONDS", "060"},
                           {"LOOKBACK_SECONDS", "0"},
                           {"MAX_CLIP_BYTES", " 1048576 "},
                           {"OVERSIZE_CLIP", "Metadata"},
                           {"GIVE_UP_AFTER", "1000"},
                           {"COOLDOWN_SECONDS", "+3600"},
                           {"CLIP_READY_DELAY_SECONDS", "0"}});
  config want;
  want.zanthBaseURL = "http://zanth:7070";
  want.zanthToken = "zt";
  want.destinationURL = "https://hooks.example/in";
  want.destinationToken = "dt";
  want.cameraID = "front";
  want.stream = "sub";
  want.source = "ai";
  // "Person, car" is split at the comma, trimmed and lower-cased, and keeps its order.
  want.labels = {"person", "car"};
  want.minimumConfidence = 0.75;
  want.preRoll = 0s;
  want.postRoll = 30s;
  // "060" is read as decimal 60; read as octal it would be 48.
  want.pollInterval = 60s;
  want.lookback = 0s;
  // "state//./" is reduced to "state" before the join, and a relative directory stays relative.
  want.cursorPath = "state/cursor.json";
  // 1024 * 1024 = 1048576, the smallest cap accepted.
  want.maxClipBytes = 1048576;
  want.omitOversizeClips = true;
  want.giveUpAfter = 1000;
  want.cooldown = 3600s;
  want.clipReadyDelay = 0s;  // set, unlike unset: wait for the window's end
  EXPECT_EQ(want, cfg);
}

// Blank text must take the same path as an unset variable. Without the trimming " " would fail as
// a number or as an unknown OVERSIZE_CLIP, and STREAM would become a blank name.
TEST(ConfigTest, BlankValuesCountAsUnset) {
  const config cfg = Load(With(Required(), {{"STREAM", " \t "},
                                            {"SOURCE", "  "},
                                            {"LABELS", " , ,"},
                                            {"MINIMUM_CONFIDENCE", " "},
                                            {"POLL_SECONDS", "\n"},
                                            {"OVERSIZE_CLIP", " "},
                                            {"CLIP_READY_DELAY_SECONDS", "\t"}}));
  EXPECT_EQ("main", cfg.stream);
  EXPECT_EQ("", cfg.source);
  // " , ,," holds only blank items, so the list is empty, which stands for any label and not for
  // none.
  EXPECT_TRUE(cfg.labels.empty());
  EXPECT_EQ(0.5, cfg.minimumConfidence);
  EXPECT_EQ(5s, cfg.pollInterval);
  EXPECT_FALSE(cfg.omitOversizeClips);
  // Unset must stay nullopt and not turn into 0s, because zero is a setting of its own here.
  EXPECT_EQ(std::nullopt, cfg.clipReadyDelay);
}

// The path is worked out from the text alone: "/srv//a/../b/." becomes "/srv/b" without asking
// whether "a" exists or is a symbolic link. A leading ".." has nothing to cancel and is kept, and
// "." vanishes from the result.
TEST(ConfigTest, StateDirectoryIsJoinedLexically) {
  struct Case {
    const char* dir;
    const char* path;
  } cases[] = {
      {"/var/lib/plugin/", "/var/lib/plugin/cursor.json"},
      {".", "cursor.json"},
      {" /srv//a/../b/. ", "/srv/b/cursor.json"},
      {"../state", "../state/cursor.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(c.path, Load(With(Required(), {{"ZANTH_PLUGIN_STATE_DIR", c.dir}})).cursorPath);
  }
}

// Fixes the order of the checks as well as their sentences. Many rows break two rules at once and
// expect the earlier one: PRE_ROLL_SECONDS=61 with POST_ROLL_SECONDS=61 must name the pre-roll.
// Moving a check in configFromEnv therefore fails the rows named "... before ...".
TEST(ConfigTest, FirstBrokenRuleIsReported) {
  const std::string kConfidence = "MINIMUM_CONFIDENCE must be between 0 and 1";
  struct Case {
    const char* name;
    // Rows that write their map out in full do so to leave required values missing, which shows
    // that a bad number is reported before an absent camera or state directory.
    Env env;
    // The exact sentence, or "ok" for a map that must load. Among the invalid bytes, C3 followed
    // by "(" is a lead byte without its continuation, and ED A0 80 encodes a surrogate, which
    // UTF-8 forbids.
    std::string error;
  } cases[] = {
      {"nothing set", {}, "ZANTH_BASE_URL is required"},
      {"blank base url", With(Required(), {{"ZANTH_BASE_URL", " \t"}}),
       "ZANTH_BASE_URL is required"},
      {"no destination or camera",
       {{"ZANTH_BASE_URL", "x"}, {"ZANTH_PLUGIN_STATE_DIR", "/s"}},
       "DESTINATION_URL is required"},
      {"no camera", With(Required(), {{"CAMERA_ID", ""}}), "CAMERA_ID is required"},
      {"no state directory", With(Required(), {{"ZANTH_PLUGIN_STATE_DIR", " "}}),
       "ZANTH_PLUGIN_STATE_DIR is required"},
      {"bad poll before missing camera",
       {{"POLL_SECONDS", "0"}, {"ZANTH_BASE_URL", "x"}},
       "POLL_SECONDS must be an integer between 1 and 60"},
      {"confidence before pre-roll",
       With(Required(), {{"MINIMUM_CONFIDENCE", "2"}, {"PRE_ROLL_SECONDS", "x"}}), kConfidence},
      {"pre-roll before post-roll",
       With(Required(), {{"PRE_ROLL_SECONDS", "61"}, {"POST_ROLL_SECONDS", "61"}}),
       "PRE_ROLL_SECONDS must be an integer between 0 and 60"},
      {"post-roll before poll",
       With(Required(), {{"POST_ROLL_SECONDS", "-1"}, {"POLL_SECONDS", "0"}}),
       "POST_ROLL_SECONDS must be an integer between 0 and 60"},
      {"poll before lookback",
       With(Required(), {{"POLL_SECONDS", "5s"}, {"LOOKBACK_SECONDS", "x"}}),
       "POLL_SECONDS must be an integer between 1 and 60"},
      {"both rolls zero",
       With(Required(), {{"PRE_ROLL_SECONDS", "0"}, {"POST_ROLL_SECONDS", "+0"}}),
       "PRE_ROLL_SECONDS and POST_ROLL_SECONDS cannot both be zero"},
      {"lookback before both rolls zero",
       With(Required(),
            {{"PRE_ROLL_SECONDS", "0"}, {"POST_ROLL_SECONDS", "0"}, {"LOOKBACK_SECONDS", "61"}}),
       "LOOKBACK_SECONDS must be an integer between 0 and 60"},
      {"both rolls zero before missing base url",
       {{"PRE_ROLL_SECONDS", "0"}, {"POST_ROLL_SECONDS", "0"}},
       "PRE_ROLL_SECONDS and POST_ROLL_SECONDS cannot both be zero"},
      {"source not UTF-8", With(Required(), {{"SOURCE", " gate\xFF "}}),
       "SOURCE must be valid UTF-8"},
      {"a label not UTF-8", With(Required(), {{"LABELS", "person, \xC3(car"}}),
       "LABELS must be valid UTF-8"},
      {"missing state directory before a source not UTF-8",
       With(Required(), {{"ZANTH_PLUGIN_STATE_DIR", ""}, {"SOURCE", "\xFF"}}),
       "ZANTH_PLUGIN_STATE_DIR is required"},
      {"source before labels", With(Required(), {{"SOURCE", "\xED\xA0\x80"}, {"LABELS", "\xFF"}}),
       "SOURCE must be valid UTF-8"},
      {"UTF-8 source and labels",
       With(Required(), {{"SOURCE", "caf\xC3\xA9"}, {"LABELS", "\xC3\x89t\xC3\xA9"}}), "ok"},
      {"either roll alone may be zero", With(Required(), {{"POST_ROLL_SECONDS", "0"}}), "ok"},
      {"clip cap below 1 MiB", With(Required(), {{"MAX_CLIP_BYTES", "1048575"}}),
       "MAX_CLIP_BYTES must be an integer between 1048576 and 134217728"},
      {"clip cap above 128 MiB", With(Required(), {{"MAX_CLIP_BYTES", "134217729"}}),
       "MAX_CLIP_BYTES must be an integer between 1048576 and 134217728"},
      {"clip cap with a unit", With(Required(), {{"MAX_CLIP_BYTES", "8M"}}),
       "MAX_CLIP_BYTES must be an integer between 1048576 and 134217728"},
      {"oversize policy unknown", With(Required(), {{"OVERSIZE_CLIP", "drop"}}),
       "OVERSIZE_CLIP must be fail or metadata"},
      {"give-up count negative", With(Required(), {{"GIVE_UP_AFTER", "-1"}}),
       "GIVE_UP_AFTER must be an integer between 0 and 1000"},
      {"give-up count too high", With(Required(), {{"GIVE_UP_AFTER", "1001"}}),
       "GIVE_UP_AFTER must be an integer between 0 and 1000"},
      {"cooldown over an hour", With(Required(), {{"COOLDOWN_SECONDS", "3601"}}),
       "COOLDOWN_SECONDS must be an integer between 0 and 3600"},
      {"ready delay over five minutes", With(Required(), {{"CLIP_READY_DELAY_SECONDS", "301"}}),
       "CLIP_READY_DELAY_SECONDS must be an integer between 0 and 300"},
      {"ready delay with a fraction", With(Required(), {{"CLIP_READY_DELAY_SECONDS", "1.5"}}),
       "CLIP_READY_DELAY_SECONDS must be an integer between 0 and 300"},
      {"clip cap before the oversize policy",
       With(Required(), {{"MAX_CLIP_BYTES", "0"}, {"OVERSIZE_CLIP", "x"}}),
       "MAX_CLIP_BYTES must be an integer between 1048576 and 134217728"},
      {"a policy before a missing camera",
       {{"ZANTH_BASE_URL", "x"}, {"GIVE_UP_AFTER", "x"}},
       "GIVE_UP_AFTER must be an integer between 0 and 1000"},
      {"both rolls zero before a policy",
       With(Required(),
            {{"PRE_ROLL_SECONDS", "0"}, {"POST_ROLL_SECONDS", "0"}, {"COOLDOWN_SECONDS", "x"}}),
       "PRE_ROLL_SECONDS and POST_ROLL_SECONDS cannot both be zero"},
      {"not-a-url base passes here", With(Required(), {{"ZANTH_BASE_URL", "ftp:/x y"}}), "ok"},
      {"metrics file in a missing directory",
       With(Required(), {{"METRICS_FILE", "/nonexistent-pelvane/pelvane.prom"}}),
       "METRICS_FILE must name a file in an existing, writable directory"},
      {"metrics file that is a directory", With(Required(), {{"METRICS_FILE", "/tmp"}}),
       "METRICS_FILE must name a file in an existing, writable directory"},
      {"metrics file last", With(Required(), {{"METRICS_FILE", "/tmp"}, {"LABELS", "\xFF"}}),
       "LABELS must be valid UTF-8"},
      {"metrics file in an existing directory",
       With(Required(), {{"METRICS_FILE", " /tmp/pelvane.prom "}}), "ok"},
      {"delivery body unknown", With(Required(), {{"DELIVERY_BODY", "buffered"}}),
       "DELIVERY_BODY must be chunked or length"},
      {"a policy before the delivery body",
       With(Required(), {{"GIVE_UP_AFTER", "x"}, {"DELIVERY_BODY", "x"}}),
       "GIVE_UP_AFTER must be an integer between 0 and 1000"},
      {"delivery body before the secrets",
       With(Required(), {{"DELIVERY_BODY", "x"}, {"SIGNING_SECRETS", "x"}}),
       "DELIVERY_BODY must be chunked or length"},
      {"secrets before a missing camera", {{"ZANTH_BASE_URL", "x"}, {"SIGNING_SECRETS", "x"}},
       "SIGNING_SECRETS must be whsec_ followed by base64 (secret 1 is not)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error, ConfigError(c.env));
  }
}

// Secrets of 24 and 32 bytes.
constexpr const char* kSecretA = "whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo";
// Unlike kSecretA this one holds "+", "/" and "=" padding, so the rest of the base64 alphabet is
// covered too.
constexpr const char* kSecretB = "whiyw_4HGb2+Ah7rkh1ejn1B6z8/Da5dL70uq9+Sd7+/k4/s5=";

// Covers the framing and the signing keys from text to record, and what ShowSettings tells of
// them.
TEST(ConfigTest, DeliverySettingsAreReadAndTheirDefaultsChangeNothing) {
  const config plain = Load(Required());
  EXPECT_FALSE(plain.declareLength);
  EXPECT_EQ(std::nullopt, plain.signingKeys);

  // Space and tab between the two and a newline at the end: any run of such blanks separates
  // secrets, and the last one adds no empty secret.
  const std::string two = std::string(kSecretA) + " \t" + kSecretB + "\n";
  const config cfg =
      Load(With(Required(), {{"DELIVERY_BODY", " Length "}, {"SIGNING_SECRETS", two}}));
  EXPECT_TRUE(cfg.declareLength);
  ASSERT_TRUE(cfg.signingKeys.has_value());
  EXPECT_EQ(2u, cfg.signingKeys->Count());
  // Parsing the same text directly must give equal keys, so configFromEnv neither drops nor
  // reorders any.
  EXPECT_EQ(platform::SigningKeys::Parse(two).value(), *cfg.signingKeys);
  // " Length " and "length" give equal records: the word is trimmed and compared without regard to
  // case.
  EXPECT_EQ(cfg, Load(With(Required(), {{"DELIVERY_BODY", "length"}, {"SIGNING_SECRETS", two}})));
  // The same two secrets the other way round are a different configuration, so the order of the
  // keys is part of their equality.
  EXPECT_NE(cfg, Load(With(Required(), {{"DELIVERY_BODY", "length"},
                                        {"SIGNING_SECRETS", std::string(kSecretB) + " " + kSecretA}})));

  // Blank counts as unset.
  const config blank =
      Load(With(Required(), {{"DELIVERY_BODY", " "}, {"SIGNING_SECRETS", " \t\n"}}));
  EXPECT_FALSE(blank.declareLength);
  EXPECT_EQ(std::nullopt, blank.signingKeys);
  EXPECT_EQ("DELIVERY_BODY=chunked",
            ShowSettings(SettingGroup::kDelivery, Lookup(Required())));
  // The comparison is exact, so it also shows that a set SIGNING_SECRETS leaves no trace in the
  // group's text, and that "LENGTH" is shown as "length".
  EXPECT_EQ("DELIVERY_BODY=length",
            ShowSettings(SettingGroup::kDelivery,
                         Lookup(With(Required(), {{"DELIVERY_BODY", "LENGTH"},
                                                  {"SIGNING_SECRETS", kSecretA}}))));
}

// The sentences count secrets from 1: in the row "repeated" the third equals the first, and the
// third is the one named.
TEST(ConfigTest, ABadSecretGivesSigningKeysSentenceAndNeverTheSecret) {
  const std::string a(kSecretA);
  struct Case {
    const char* name;
    // substr(6) cuts off the six characters of "whsec_". Twenty characters of base64 make 15
    // bytes, under the least of 24. The eleven secrets are all the same one, so that row also
    // shows that the number of secrets is checked before repeats.
    std::string secrets;
    std::string error;
  } cases[] = {
      {"no prefix", a.substr(6), "SIGNING_SECRETS must be whsec_ followed by base64 (secret 1 is not)"},
      {"second one too short", a + " whsec_" + a.substr(6, 20),
       "SIGNING_SECRETS must decode to 24 to 64 bytes per secret (secret 2 does not)"},
      {"repeated", a + " " + kSecretB + " " + a,
       "SIGNING_SECRETS must not repeat a secret (secret 3 does)"},
      {"eleven", [] {
         std::string eleven;
         for (int i = 0; i < 11; ++i) eleven += std::string(kSecretA) + " ";
         return eleven;
       }(),
       "SIGNING_SECRETS must hold at most 10 secrets"},
  };
  // The list of every sentence a configuration may fail with. Each error below must be found in it
  // word for word, so a reworded sentence has to change in both places.
  const std::vector<std::string> sentences = ConfigErrorSentences();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = ConfigError(With(Required(), {{"SIGNING_SECRETS", c.secrets}}));
    EXPECT_EQ(c.error, error);
    EXPECT_NE(sentences.end(), std::find(sentences.begin(), sentences.end(), error));
    // Looks for the eight characters after the prefix; "whsec_" itself is part of one sentence and
    // would prove nothing.
    EXPECT_EQ(std::string::npos, error.find(a.substr(6, 8)));
  }
  // Every numbered sentence is among those a configuration may fail with.
  for (const char* want : {"SIGNING_SECRETS must hold at least one secret",
                           "SIGNING_SECRETS must decode to 24 to 64 bytes per secret (secret 10 "
                           "does not)"}) {
    // These two are looked up in the list only: blank text counts as unset, and the rows above
    // stop at secret 3.
    EXPECT_NE(sentences.end(), std::find(sentences.begin(), sentences.end(), want)) << want;
  }
}

// Accepted and refused spellings of the number. Each refused one gives the same range sentence,
// whether the text is malformed or the value too large.
TEST(ConfigTest, MinimumConfidenceIsADecimalFromZeroToOne) {
  struct Accepted {
    const char* text;
    double value;
  } accepted[] = {
      {" 0.7 ", 0.7}, {"1", 1},       {"0", 0},   {"1e-1", 0.1}, {"+0.25", 0.25},
      {".5", 0.5},    {"5.e-1", 0.5}, {"1E0", 1}, {"0.000", 0},  {"1e-400", 0},
  };
  for (const Accepted& a : accepted) {
    SCOPED_TRACE(a.text);
    // The doubles are compared exactly, so the parsed text must give the very value of the literal
    // beside it.
    EXPECT_EQ(a.value, Load(With(Required(), {{"MINIMUM_CONFIDENCE", a.text}})).minimumConfidence);
  }

  // Too small to represent reads as zero, too large fails, however it is written.
  const std::string tiny = "0." + std::string(400, '0') + "1";
  // And this is 10 to the power 400, beyond the largest double of about 1.8e308.
  const std::string huge = "1" + std::string(400, '0');
  EXPECT_EQ(0, Load(With(Required(), {{"MINIMUM_CONFIDENCE", tiny}})).minimumConfidence);
  EXPECT_EQ("MINIMUM_CONFIDENCE must be between 0 and 1",
            ConfigError(With(Required(), {{"MINIMUM_CONFIDENCE", huge}})));

  // "0x1p-1" is one half and in range, yet refused because only decimal notation counts. NaN needs
  // care in any change: it compares false with everything, so a test for "below 0 or above 1"
  // alone would let it pass. D9 A0 is a digit zero outside ASCII.
  const char* rejected[] = {
      "1.0000001", "-0.1",  "NaN", "nan", "Inf", "-inf",  "1e400", "0.5x", "0x1p-1",
      "0,5",       "+-0.5", "--1", ".",   "e1",  "1 e-1", "0.5.1", "1e",   "\xD9\xA0",
  };
  for (const char* text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_EQ("MINIMUM_CONFIDENCE must be between 0 and 1",
              ConfigError(With(Required(), {{"MINIMUM_CONFIDENCE", text}})));
  }
}

TEST(ConfigTest, WholeSecondsAreReadInRange) {
  // LOOKBACK_SECONDS takes 0 (fallback 60 s), POLL_SECONDS does not (fallback 5 s).
  struct Case {
    const char* text;
    const char* name;
    // No accepted value is negative, so -1ns is free to mark the rows that must fail.
    std::chrono::nanoseconds want;  // -1ns: fails
  } cases[] = {
      {"", "LOOKBACK_SECONDS", 60s},
      {" \t", "POLL_SECONDS", 5s},
      {"30", "LOOKBACK_SECONDS", 30s},
      {"+30", "LOOKBACK_SECONDS", 30s},
      {"060", "POLL_SECONDS", 60s},
      {" 1 ", "POLL_SECONDS", 1s},
      {"0", "LOOKBACK_SECONDS", 0s},
      {"-0", "LOOKBACK_SECONDS", 0s},
      {"0", "POLL_SECONDS", -1ns},
      {"61", "LOOKBACK_SECONDS", -1ns},
      {"-1", "LOOKBACK_SECONDS", -1ns},
      {"1.5", "LOOKBACK_SECONDS", -1ns},
      {"5s", "LOOKBACK_SECONDS", -1ns},
      {"1 0", "LOOKBACK_SECONDS", -1ns},
      {"+-5", "LOOKBACK_SECONDS", -1ns},
      {"++5", "LOOKBACK_SECONDS", -1ns},
      {"+", "LOOKBACK_SECONDS", -1ns},
      {"0x10", "LOOKBACK_SECONDS", -1ns},
      {"99999999999999999999", "LOOKBACK_SECONDS", -1ns},
      {"\xD9\xA3", "LOOKBACK_SECONDS", -1ns},  // ARABIC-INDIC DIGIT THREE
  };
  // The twenty nines exceed the 64-bit maximum of 9223372036854775807 and must fail with the range
  // sentence, not wrap into a number. "-0" passes because only the value counts, and that is 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.text);
    const Env env = With(Required(), {{c.name, c.text}});
    if (c.want >= 0ns) {
      const config cfg = Load(env);
      // A name other than POLL_SECONDS is taken for LOOKBACK_SECONDS, here and for the sentence
      // below. A row for a third variable needs both choices extended.
      EXPECT_EQ(c.want, std::string_view(c.name) == "POLL_SECONDS" ? cfg.pollInterval : cfg.lookback);
    } else {
      EXPECT_EQ(std::string_view(c.name) == "POLL_SECONDS"
                    ? "POLL_SECONDS must be an integer between 1 and 60"
                    : "LOOKBACK_SECONDS must be an integer between 0 and 60",
                ConfigError(env));
    }
  }
}

// Repeats are found after trimming and lower-casing: "Person" and " person " are one label, kept
// at the place of the first.
TEST(ConfigTest, ParseLabelsTrimsLowerCasesAndDropsRepeats) {
  struct Case {
    const char* raw;
    // Lower-casing goes beyond ASCII: C3 9C, a capital U with diaeresis, becomes C3 BC and so
    // equals the second item. The literals are split because B and E would otherwise be read as
    // further digits of the hex escape. A blank inside a label is kept.
    std::vector<std::string> want;
  } cases[] = {
      {" Person,CAR,, person ,dog", {"person", "car", "dog"}},
      {"", {}},
      {" , ,,", {}},
      {"cat", {"cat"}},
      {"\xC2\xA0\xC3\x9C"
       "BER\xE3\x80\x80,\xC3\xBC"
       "ber",
       {"\xC3\xBC"
        "ber"}},
      {"a b,A B", {"a b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(c.want, parseLabels(c.raw));
  }
  // An unset LABELS ends as the same empty list.
  EXPECT_TRUE(Load(Required()).labels.empty());
}

}  // namespace
}  // namespace service
