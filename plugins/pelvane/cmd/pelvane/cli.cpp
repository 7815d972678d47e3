/*
 * Turns the arguments after the program name into one action and its exit status, and builds the
 * usage, help and version texts. Main tests the arguments in a fixed order: none at all runs the
 * service, --mute is matched first because it takes a value, and the other options count only when
 * they stand alone. Whatever matches nothing ends in a message and the usage line on standard
 * error, with status 64. The help is put together on each call from two fixed texts around the
 * lines that HelpLines gives for each group of settings.
 */
#include "pelvane/cmd/pelvane/cli.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "pelvane/cmd/pelvane/check.hpp"
#include "pelvane/cmd/pelvane/fleet.hpp"
#include "pelvane/cmd/pelvane/operator.hpp"
#include "pelvane/cmd/pelvane/service.hpp"
#include "pelvane/cmd/pelvane/settings.hpp"
#include "pelvane/cmd/pelvane/test_incident.hpp"

namespace service {
namespace {

// Prints as a single line, which the process test relies on: it matches "usage: pelvane .*\n",
// where the dot does not match a newline. The option list stands again at the top of kHelpStart,
// so a new option has to be added in both places.
constexpr std::string_view kUsage =
    "usage: pelvane [--check | --send-test | --skip-stuck | --redeliver | --status | "
    "--mute DURATION | --unmute | --help | --version]\n";

// A raw string, so indentation and line breaks are printed as they stand here. The process test
// looks for options such as --check right after a newline and two spaces. The blank line at the
// end separates the options from the environment heading that HelpText appends.
constexpr std::string_view kHelpStart =
    R"(usage: pelvane [--check | --send-test | --skip-stuck | --redeliver | --status |
                --mute DURATION | --unmute | --help | --version]

pelvane forwards one camera's detections from a Zanth camera-recording server to a webhook. It
polls the server's detection feed, keeps the detections whose confidence and label qualify,
fetches an MP4 clip around each and delivers each as an incident: one multipart POST with a JSON
description and the clip. Without an argument it runs until SIGINT or SIGTERM; its log on
standard error holds only what went wrong.

Options:
  --check    check the configuration, the state directory, the cursor file, the Zanth server
             (one authorised detection page) and the destination (a connection, its TLS
             handshake verified) without delivering anything; one line per check
  --send-test
             beside the service or without it: deliver one test incident (a 2 s MP4
             built into pelvane, label test, delivery id <camera>:test:<unix ms>) with
             the service's settings, DELIVERY_BODY and SIGNING_SECRETS included, and
             print the receiver's answer and what to look for at the receiver; the
             cursor and the dead letters are left alone
  --skip-stuck
             with the service stopped: poll once as far as the first detection that fails, set
             that incident aside into the dead-letter file and move the cursor past it
  --redeliver
             with the service stopped: deliver every set-aside incident again, in order, and
             remove each delivered one from the dead-letter file
  --status   beside the service or without it: whether a service holds the state directory,
             where the cursor stands, the dead letters waiting, the mute and the metrics file,
             one line each, read from the state directory alone
  --mute DURATION
             beside the service or without it: pass over matching detections for DURATION
             (90s, 30m, 2h, 1d; 1 minute to 7 days), then deliver again
  --unmute   end a mute now
  --help     show this text
  --version  show the version

)";

// The line break after the opening parenthesis is part of the text and sets the network section
// off from the settings above it. The exit statuses are typed by hand, so a change to a constant
// such as kExitUsage (64) has to be repeated here.
constexpr std::string_view kHelpEnd =
    R"(
Network, read as OpenSSL's tools and Go programs read them:
  SSL_CERT_FILE, SSL_CERT_DIR  trusted CAs (a PEM bundle; hashed directories, colon-separated)
                               in place of the system's
  HTTPS_PROXY, HTTP_PROXY      the proxy for https and for http URLs (lower-case names too);
                               localhost and loopback addresses never go through one
  NO_PROXY                     comma-separated hosts, domains and networks reached directly

Files:
  $ZANTH_PLUGIN_STATE_DIR/cursor.json
             where the feed was read up to; a restart continues after it. Under the
             systemd unit pelvane@NAME: /var/lib/pelvane/NAME/cursor.json. One pelvane
             process at a time uses a state directory.
  $ZANTH_PLUGIN_STATE_DIR/dead-letters.jsonl
             the incidents set aside, one JSON line each (at most 1000)
  $ZANTH_PLUGIN_STATE_DIR/mute.json
             until when the camera is muted (pelvane --mute, --unmute)
  $ZANTH_PLUGIN_STATE_DIR (an unnamed file)
             with DELIVERY_BODY=length or SIGNING_SECRETS, the body of one delivery at a time
             while it is spooled and sent (at most one clip); it has no name and is gone when
             the delivery ends or the process exits

Exit status:
  0   stopped by SIGINT or SIGTERM; --check: every check passed; --send-test: the receiver
      answered 2xx; --skip-stuck and --redeliver: done; --status: every fact read; --mute,
      --unmute: done; --help, --version
  1   --check: a check failed; --send-test: the settings have a form the service refuses, or
      the receiver did not answer 2xx; --skip-stuck, --redeliver: the state directory is in
      use, the settings have a form the service refuses, nothing could be set aside, an
      incident stays set aside, or a signal interrupted it; --status: a fact could not be
      read; --mute, --unmute: the mute file could not be written
  2   the configuration or the cursor file is unusable, or another pelvane process uses the
      state directory (after a "config" or "load cursor" record)
  64  an argument that is not understood, or a --mute duration that is not one

See pelvane(8).
)";

// Writes by length, since a string_view need not end in a zero byte, and without a format string,
// since Main echoes an argument that may hold a percent sign.
void WriteText(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

}  // namespace

std::string VersionText() {
  // Adjacent literals are joined at compile time, so PELVANE_VERSION has to be a macro that
  // expands to a string literal. Version 0.1.0 described as abc1234 gives "pelvane 0.1.0 (git
  // abc1234)".
  std::string text = "pelvane " PELVANE_VERSION;
  if (const std::string_view git = PELVANE_GIT_DESCRIBE; !git.empty()) {
    text += " (git " + std::string(git) + ")";
  }
  return text;
}

std::string_view Version() { return PELVANE_VERSION; }

std::string UserAgent() { return "pelvane/" PELVANE_VERSION; }

// Each setting group has its own heading and HelpLines call, so a new group stays out of the help
// until it is added here.
std::string HelpText() {
  return std::string(kHelpStart) +
         "Environment (values are trimmed; empty counts as unset):\n" +
         HelpLines(SettingGroup::kService) + "\nPolicies for unattended sites (unset: off):\n" +
         HelpLines(SettingGroup::kPolicy) + "\nMonitoring (unset: off):\n" +
         HelpLines(SettingGroup::kMonitoring) +
         "\nDelivery to receivers (unset: streamed chunked, unsigned):\n" +
         HelpLines(SettingGroup::kDelivery) + std::string(kHelpEnd);
}

int Main(std::span<const std::string_view> args) {
  // Has to come first, because args[0] below exists only when the span is not empty.
  if (args.empty()) return Run();
  // Tested before the single-argument options, so that --mute without a value, or with too many,
  // gets its own message instead of "unknown argument" or "one argument at most".
  if (args[0] == "--mute") {
    // The one option with a value, read before anything else is done.
    const std::optional<std::chrono::seconds> duration =
        args.size() == 2 ? ParseMuteDuration(args[1]) : std::nullopt;
    // Empty for a wrong number of arguments as well as for a duration ParseMuteDuration refuses,
    // such as 8d, which is past the 7 days.
    if (!duration) {
      WriteText(stderr,
                "pelvane: --mute takes one duration such as 90s, 30m, 2h or 1d, from 1 minute "
                "to 7 days\n");
      WriteText(stderr, kUsage);
      return kExitUsage;
    }
    return RunMute(*duration);
  }
  // These options stand alone: "--check --help" skips the whole block and is refused below, so
  // neither of the two takes effect.
  if (args.size() == 1) {
    if (args[0] == "--check") return RunCheck();
    if (args[0] == "--send-test") return RunSendTest();
    if (args[0] == "--skip-stuck") return RunSkipStuck();
    if (args[0] == "--redeliver") return RunRedeliver();
    if (args[0] == "--status") return RunStatus();
    if (args[0] == "--unmute") return RunUnmute();
    if (args[0] == "--help") {
      WriteText(stdout, HelpText());
      return 0;
    }
    if (args[0] == "--version") {
      WriteText(stdout, VersionText() + "\n");
      return 0;
    }
  }
  // One branch is a std::string, so the whole conditional is one, and that temporary lives until
  // WriteText returns. The count is judged before the name: "--verbose x" is told "one argument at
  // most", not that --verbose is unknown.
  WriteText(stderr, args.size() > 1
                        ? "pelvane: one argument at most\n"
                        : "pelvane: unknown argument \"" + std::string(args[0]) + "\"\n");
  WriteText(stderr, kUsage);
  return kExitUsage;
}

}  // namespace service
