// zanth-sim: a Zanth server simulator for pelvane's development, demos, tests and soaks.
//
//   zanth-sim [--listen HOST:PORT] [--token T] [--rate R] [--backlog N] ... (see --help)
//
// Prints "listening=HOST:PORT" once it accepts requests; with --verbose, one line per request on
// standard error. Ends on SIGINT or SIGTERM, releasing hanging answers.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/flags.hpp"
#include "common/server.hpp"
#include "common/signals.hpp"
#include "options.hpp"
#include "simulator.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  platform::Result<zanth_sim::Options> options = zanth_sim::ParseArgs(args);
  if (!options) {
    const bool help = options.error().Message() == "help";
    if (!help) std::fprintf(stderr, "zanth-sim: %s\n", options.error().Message().c_str());
    std::fputs(zanth_sim::kUsage.data(), help ? stdout : stderr);
    return help ? 0 : 2;
  }

  // Signals are taken by one thread with sigwait; blocked before any other thread starts.
  const sigset_t signals = tools::BlockStopSignals();

  const std::string host = options->host;
  zanth_sim::Simulator sim(*std::move(options));
  platform::Result<int> port = sim.Bind();
  if (!port) {
    std::fprintf(stderr, "zanth-sim: %s\n", port.error().Message().c_str());
    return 1;
  }
  std::printf("listening=%s\n", tools::HostPort(host, *port).c_str());
  std::fflush(stdout);

  const platform::Status served =
      tools::ServeUntilStopSignal(signals, [&] { return sim.Serve(); }, [&] { sim.Stop(); });
  if (!served) {
    std::fprintf(stderr, "zanth-sim: %s\n", served.error().Message().c_str());
    return 1;
  }
  return 0;
}
