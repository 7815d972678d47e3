// The wall clock as the tools write it.
//
// Thread safety: NowMS reads the system clock and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace tools {

// The present in whole milliseconds since the Unix epoch, as detection times and journals are.
inline std::int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tools
