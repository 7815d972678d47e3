// The command line of the pelvane executable. Without an argument it runs the service (Run);
// `--check` runs the preflight (RunCheck), `--send-test` delivers a test incident (RunSendTest),
// `--skip-stuck` and `--redeliver` the operator's commands (RunSkipStuck, RunRedeliver), `--help` and `--version` print to standard output, and
// anything else prints the usage to standard error.
//
// Thread safety: Main is meant to be called once, from main.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace service {

// The exit status for an argument that is not understood (EX_USAGE of sysexits.h).
inline constexpr int kExitUsage = 64;

// "pelvane <project version>", followed by " (git <describe>)" when the build came from a git
// checkout.
std::string VersionText();

// The project's version, "0.1.0".
std::string_view Version();

// "pelvane/<project version>": the User-Agent of every request.
std::string UserAgent();

// The text of --help: what pelvane does, its options and environment with their defaults, the
// cursor file and the exit statuses.
std::string HelpText();

// Runs what `args` (the arguments after the program name) ask for and returns the exit status.
int Main(std::span<const std::string_view> args);

}  // namespace service
