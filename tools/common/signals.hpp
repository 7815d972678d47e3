// The stop signals of the developer tools and benchmarks, taken by one thread with sigwait.
#pragma once

#include <signal.h>

namespace tools {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts afterwards;
// returns the set for sigwait. Call before any other thread starts.
inline sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

}  // namespace tools
