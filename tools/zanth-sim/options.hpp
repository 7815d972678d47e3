// The command line of zanth-sim.
//
// Thread safety: pure functions.
#pragma once

#include <span>
#include <string_view>

#include "platform/error.hpp"
#include "simulator.hpp"

namespace zanth_sim {

// The usage text, ending in a line feed.
extern const std::string_view kUsage;

// Reads the arguments after the program name. Fails with "<flag>: <what is wrong>", or
// "help" for --help.
platform::Result<Options> ParseArgs(std::span<const std::string_view> args);

}  // namespace zanth_sim
