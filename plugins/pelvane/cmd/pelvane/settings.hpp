// Every environment variable that pelvane reads, in one table: its name, the values it accepts
// (and so the fixed sentence of the `config` error for any other), its default and its line in
// --help. The configuration reads the environment by this table, --help and --check print from it,
// and the configuration's fuzz target holds every error to it.
//
// Thread safety: constant data and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace service {

// How a variable is read, and so which error it can give.
enum class SettingKind {
  kRequired,  // a text that must not be empty: "<NAME> is required"
  kText,      // a text; never fails
  kSecret,    // a token: like kText, and never printed
  kUtf8,      // a text that must be valid UTF-8: "<NAME> must be valid UTF-8"
  kLabels,    // a comma-separated list whose items must be valid UTF-8 (as kUtf8)
  kFraction,  // a decimal from 0 to 1: "<NAME> must be between 0 and 1"
  kInteger,   // a whole number: "<NAME> must be an integer between <min> and <max>"
  kChoice,    // one of `choices`, in any case: "<NAME> must be <first> or <second>"
  kFile,      // a file to write in a directory that exists and may be written:
              // "<NAME> must name a file in an existing, writable directory"
  kSigningSecrets,  // Standard Webhooks secrets, read by platform::SigningKeys::Parse and never
                    // printed; its sentences are SigningKeys::ErrorSentences()
};

// Where --help lists a variable.
enum class SettingGroup {
  kService,  // the service's own settings
  kPolicy,   // the opt-in policies for unattended sites
  kMonitoring,  // opt-in outputs for monitoring a fleet of cameras
  kDelivery,    // how deliveries reach receivers: framing and signatures
};

struct Setting {
  std::string_view name;
  SettingKind kind;
  SettingGroup group;
  // The value used when the variable is empty (unset or blank after trimming), in the variable's
  // own notation; empty: none (a required text is missing, an optional number stays unset).
  std::string_view fallback;
  // kInteger: the accepted range.
  std::int64_t min = 0;
  std::int64_t max = 0;
  // kInteger: what a value of 0 means, shown in --help and --check ("never", "off"); empty when 0
  // is an ordinary value.
  std::string_view zero_means = {};
  // kChoice: the accepted values, in lower case; the first is the fallback's.
  std::array<std::string_view, 2> choices = {};
  // --help's description, lines separated by '\n'. For kInteger the range follows it.
  std::string_view help = {};
};

// Every variable, in the order in which configFromEnv checks them.
std::span<const Setting> Settings();

// The entry of `name`; the name must be in the table.
const Setting& SettingNamed(std::string_view name);

// The sentence of the `config` error that `setting` gives for a bad value, or "" when no value is
// bad (kText, kSecret) or when there are several (kSigningSecrets: ConfigErrorSentences lists
// them).
std::string ErrorSentence(const Setting& setting);

// The one rule that spans two variables.
inline constexpr std::string_view kBothRollsZero =
    "PRE_ROLL_SECONDS and POST_ROLL_SECONDS cannot both be zero";

// Every sentence that configFromEnv can fail with.
std::vector<std::string> ConfigErrorSentences();

// The lines of --help that list the variables of `group`: name, default and description in three
// columns.
std::string HelpLines(SettingGroup group);

// `value` of an integer setting as --help and --check show it: "0 (never)" where 0 means something.
std::string ShowInteger(const Setting& setting, std::int64_t value);

}  // namespace service
