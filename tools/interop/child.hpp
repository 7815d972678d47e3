// Test support for the interop tests: programs that this project did not write (receivers, nginx,
// node_exporter) found in PATH or the sbin directories and run as children of the test, stopped
// when the test lets go of them.
//
// Thread safety: a Child belongs to one test thread; its output may be read while it runs.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_testing.hpp"
#include "platform/testing.hpp"

namespace interop {

// The absolute path of `program`: itself when it holds a slash, else the first executable of that
// name in PATH or the sbin directories; nullopt when there is none.
inline std::optional<std::string> FindProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return ::access(program.c_str(), X_OK) == 0 ? std::optional(program) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// A program started with the test's environment and `env` on top; `installed_by` says where it
// comes from when it is missing (the constructor throws). When the object goes, the program gets
// SIGTERM (SIGKILL 10 s later) and is reaped.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
        std::string_view installed_by = "scripts/install-deps.sh test installs it")
      : name_(argv.at(0)),
        process_(Resolved(std::move(argv), installed_by),
                 platform::testing::Environment(env, /*inherit=*/true)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ~Child() {
    if (!process_.Exited()) {
      process_.Signal(SIGTERM);
      platform::testing::Eventually([this] { return process_.Exited(); }, std::chrono::seconds(10));
    }
  }

  bool Exited() { return process_.Exited(); }

  std::string Stderr() { return process_.Stderr(); }

  // Waits up to 120 s for the program to end and its output to be read to the end; its exit
  // status, or nullopt when it still runs.
  std::optional<int> Wait() {
    if (!platform::testing::Eventually([this] { return process_.Exited(); },
                                       std::chrono::seconds(120))) {
      return std::nullopt;
    }
    process_.DrainOutput();
    return process_.Status();
  }

  // The complete lines of standard output so far.
  std::vector<std::string> Lines() {
    const std::string out = process_.Stdout();
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(out.substr(start, end - start));
    }
    return lines;
  }

  // The first line of standard output that starts with `prefix`; nullopt when the program exited
  // or 60 s passed without one.
  std::optional<std::string> WaitForLine(std::string_view prefix) {
    std::optional<std::string> found;
    platform::testing::Eventually([&] {
      const bool exited = Exited();
      for (const std::string& line : Lines()) {
        if (line.starts_with(prefix)) {
          found = line;
          return true;
        }
      }
      return exited;
    });
    return found;
  }

  // The program, how it ended, and what it wrote to standard error: for a failure message.
  std::string Describe() {
    std::string out = name_;
    if (Exited()) out += " (exited with status " + std::to_string(*process_.Status()) + ")";
    return out + ", standard error:\n" + process_.Stderr();
  }

 private:
  static std::vector<std::string> Resolved(std::vector<std::string> argv,
                                           std::string_view installed_by) {
    const std::optional<std::string> program = FindProgram(argv.at(0));
    if (!program) {
      throw std::runtime_error(argv[0] + " not found; " + std::string(installed_by));
    }
    argv[0] = *program;
    return argv;
  }

  std::string name_;
  platform::testing::ChildProcess process_;
};

}  // namespace interop
