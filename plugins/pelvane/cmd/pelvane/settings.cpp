/*
 * Keeps the settings as one constant table and derives operator-facing text from it: error
 * sentences, shown defaults and help lines. The functions scan the same rows and choose their
 * wording by a row's kind, so a new row of an existing kind reaches --help and the error list
 * without further code. Row order matters: it is the order of the help lines within a group and of
 * the error sentences. The table is static, so spans, references and string views into it stay
 * valid for the whole run.
 */
#include "pelvane/cmd/pelvane/settings.hpp"

#include <algorithm>
#include <cstdlib>

#include "platform/webhook_signature.hpp"

namespace service {
namespace {

using enum SettingKind;
using enum SettingGroup;

constexpr Setting kTable[] = {
    {.name = "ZANTH_BASE_URL", .kind = kRequired, .group = kService, .fallback = "",
     .help = "http or https URL of the Zanth server's plugin API"},
    {.name = "ZANTH_API_TOKEN", .kind = kSecret, .group = kService, .fallback = "",
     .help = "bearer token for the Zanth server"},
    {.name = "DESTINATION_URL", .kind = kRequired, .group = kService, .fallback = "",
     .help = "the webhook: https, or http to a loopback host"},
    {.name = "DESTINATION_TOKEN", .kind = kSecret, .group = kService, .fallback = "",
     .help = "bearer token for the webhook"},
    {.name = "CAMERA_ID", .kind = kRequired, .group = kService, .fallback = "",
     .help = "the camera whose detections are forwarded"},
    {.name = "STREAM", .kind = kText, .group = kService, .fallback = "main",
     .help = "the recording stream the clips are cut from"},
    {.name = "SOURCE", .kind = kUtf8, .group = kService, .fallback = "",
     .help = "forward only detections of this source"},
    {.name = "LABELS", .kind = kLabels, .group = kService, .fallback = "",
     .help = "comma-separated allowed labels, compared in lower case"},
    {.name = "MINIMUM_CONFIDENCE", .kind = kFraction, .group = kService, .fallback = "0.5",
     .help = "the lowest confidence forwarded, 0 to 1"},
    {.name = "PRE_ROLL_SECONDS", .kind = kInteger, .group = kService, .fallback = "5", .min = 0,
     .max = 60, .help = "seconds of clip before the detection"},
    {.name = "POST_ROLL_SECONDS", .kind = kInteger, .group = kService, .fallback = "10", .min = 0,
     .max = 60, .help = "seconds of clip after it (not both 0)"},
    {.name = "POLL_SECONDS", .kind = kInteger, .group = kService, .fallback = "5", .min = 1,
     .max = 60, .help = "seconds between polls while all goes well"},
    {.name = "LOOKBACK_SECONDS", .kind = kInteger, .group = kService, .fallback = "60", .min = 0,
     .max = 60, .help = "how far back a fresh cursor starts, in seconds"},
    {.name = "ZANTH_PLUGIN_STATE_DIR", .kind = kRequired, .group = kService, .fallback = "",
     .help = "directory of the cursor file, created when missing"},
    {.name = "MAX_CLIP_BYTES", .kind = kInteger, .group = kPolicy, .fallback = "134217728",
     .min = 1048576, .max = 134217728, .help = "the largest clip fetched and forwarded"},
    {.name = "OVERSIZE_CLIP", .kind = kChoice, .group = kPolicy, .fallback = "fail",
     .choices = {"fail", "metadata"},
     .help = "fail, or metadata: deliver an incident over the cap without\nits clip"},
    {.name = "GIVE_UP_AFTER", .kind = kInteger, .group = kPolicy, .fallback = "0", .min = 0,
     .max = 1000, .zero_means = "never",
     .help = "set an incident aside after this many refused attempts in a\nrow"},
    {.name = "COOLDOWN_SECONDS", .kind = kInteger, .group = kPolicy, .fallback = "0", .min = 0,
     .max = 3600, .zero_means = "off",
     .help = "pass over a detection of a label delivered less than this\nlong before or "
             "after it"},
    {.name = "CLIP_READY_DELAY_SECONDS", .kind = kInteger, .group = kPolicy, .fallback = "",
     .min = 0, .max = 300,
     .help = "take a detection only this long after its clip window has\nended"},
    {.name = "METRICS_FILE", .kind = kFile, .group = kMonitoring, .fallback = "",
     .help = "write Prometheus metrics to this file after each poll and\neach failed heartbeat "
             "(node_exporter's textfile collector)"},
    {.name = "DELIVERY_BODY", .kind = kChoice, .group = kDelivery, .fallback = "chunked",
     .choices = {"chunked", "length"},
     .help = "chunked, or length: every delivery declares its length\n(a clip that comes "
             "without one is first spooled in the\nstate directory)"},
    {.name = "SIGNING_SECRETS", .kind = kSigningSecrets, .group = kDelivery, .fallback = "",
     .help = "sign every delivery (Standard Webhooks): whsec_<base64>\nsecrets separated by "
             "spaces, one signature each; a signed\ndelivery is spooled and declares its length"},
};

// The column of --help where defaults start, and where descriptions start.
constexpr std::size_t kDefaultColumn = 28;
// The 11 columns from 28 to 39 hold the longest default, 134217728 with 9 characters, plus two
// spaces. The name column is just as tight: two spaces of indent and the 24 characters of
// CLIP_READY_DELAY_SECONDS end at 26. A longer name or default needs these constants raised to
// keep the columns aligned.
constexpr std::size_t kHelpColumn = 39;

// Fills `text` with spaces up to `column`, or adds a single space when it is already that long, so
// neighbouring columns never run together. The comparison comes first because the subtraction is
// unsigned and would wrap to a huge count.
std::string Pad(std::string text, std::size_t column) {
  text.append(text.size() < column ? column - text.size() : 1, ' ');
  return text;
}

// An empty fallback is put into words by kind: "unset" for an integer such as
// CLIP_READY_DELAY_SECONDS, "none" for a token. Required and label settings ignore the fallback,
// so giving such a row one would not change --help.
std::string ShownDefault(const Setting& s) {
  switch (s.kind) {
    case kRequired:
      return "required";
    case kLabels:
      return "any";
    case kInteger:
      return s.fallback.empty() ? "unset" : std::string(s.fallback);
    default:
      return s.fallback.empty() ? "none" : std::string(s.fallback);
  }
}

}  // namespace

std::span<const Setting> Settings() { return kTable; }

const Setting& SettingNamed(std::string_view name) {
  // An exact, case-sensitive scan in which the first match wins, so names must stay unique.
  const auto it = std::ranges::find(kTable, name, &Setting::name);
  if (it == std::end(kTable)) std::abort();  // a name missing from the table is a build mistake
  return *it;
}

// Builds the sentence from the row itself, so a changed range changes the message too:
// POLL_SECONDS gives "POLL_SECONDS must be an integer between 1 and 60". The switch has no
// default, which lets a compiler that checks enum switches point out a kind added without a case.
std::string ErrorSentence(const Setting& s) {
  const std::string name(s.name);
  switch (s.kind) {
    case kRequired:
      return name + " is required";
    case kUtf8:
    case kLabels:
      return name + " must be valid UTF-8";
    case kFraction:
      return name + " must be between 0 and 1";
    case kInteger:
      return name + " must be an integer between " + std::to_string(s.min) + " and " +
             std::to_string(s.max);
    case kChoice:
      // Names both array entries, so a kChoice row must fill the two of them.
      return name + " must be " + std::string(s.choices[0]) + " or " + std::string(s.choices[1]);
    case kFile:
      return name + " must name a file in an existing, writable directory";
    case kText:
    case kSecret:
    case kSigningSecrets:
      break;
  }
  return "";
}

std::vector<std::string> ConfigErrorSentences() {
  // The rule about the two rolls belongs to no single row, so it is put in by hand; the rest
  // follows in table order.
  std::vector<std::string> sentences{std::string(kBothRollsZero)};
  for (const Setting& s : kTable) {
    // This kind has to be caught before ErrorSentence is asked: it would return "" there, and its
    // sentences would be dropped from the list.
    if (s.kind == kSigningSecrets) {
      for (std::string& sentence : platform::SigningKeys::ErrorSentences()) {
        sentences.push_back(std::move(sentence));
      }
    } else if (std::string sentence = ErrorSentence(s); !sentence.empty()) {
      sentences.push_back(std::move(sentence));
    }
  }
  return sentences;
}

std::string ShowInteger(const Setting& s, std::int64_t value) {
  std::string text = std::to_string(value);
  if (value == 0 && !s.zero_means.empty()) text += " (" + std::string(s.zero_means) + ")";
  return text;
}

// Lays out the rows of one group in table order. A row takes one output line per line of its
// description, and only the first of them carries the name and the default.
std::string HelpLines(SettingGroup group) {
  std::string lines;
  for (const Setting& s : kTable) {
    if (s.group != group) continue;
    std::string help(s.help);
    // Appended before the text is split, so the range lands at the end of the last description
    // line. GIVE_UP_AFTER ends in "row, 0 (never) to 1000"; only the lower bound goes through
    // ShowInteger, since 0 is the value that may have a meaning.
    if (s.kind == kInteger) help += ", " + ShowInteger(s, s.min) + " to " + std::to_string(s.max);
    // The inner Pad must run first: it fixes where the default starts, and the outer one then pads
    // name and default together up to the description.
    std::string line = Pad(Pad("  " + std::string(s.name), kDefaultColumn) + ShownDefault(s),
                           kHelpColumn);
    for (std::size_t start = 0;;) {
      const std::size_t end = help.find('\n', start);
      // On the last piece `end` is npos, so the count is far larger than what remains and substr
      // stops at the end of the string. An empty description still gives one line, because the
      // exit test comes after the output.
      line += help.substr(start, end - start);
      lines += line + "\n";
      if (end == std::string::npos) break;
      start = end + 1;
      // Continuation lines start with blanks in place of name and default, so "its clip" of
      // OVERSIZE_CLIP sits under the first line of its description.
      line = std::string(kHelpColumn, ' ');
    }
  }
  return lines;
}

}  // namespace service
