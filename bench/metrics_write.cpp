// What one write of METRICS_FILE costs: the service's Metrics, with every counter moved as a
// working camera's are, written N times in a row into a directory (the temporary file, its mode,
// the rename: exactly what the poll loop and the heartbeat do), and its text rendered N times
// alone. Prints the CPU time (user + system, so the file system's share is in) and the wall time
// per write and per rendering, and the file's size. Under `valgrind --tool=callgrind` the
// instruction count per write is the total over N.
//
// With `--interval MS` the writes are that far apart, as in an idle service (a poll and a heartbeat
// every 5 s: 2500), rather than back to back: caches go cold, and the file system has written
// the previous file out before the next replaces it.
//
//   build/default/bench/metrics_write [--writes N] [--dir DIR] [--interval MS]
//       (default 20000 writes back to back into a fresh temporary directory)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "pelvane/cmd/pelvane/metrics.hpp"
#include "platform/log.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A camera that has been at work for a while: deliveries of every duration, failures of each kind,
// pass-overs, a set-aside, a mute.
void Exercise(service::Metrics& metrics) {
  using What = router::PollEvent::What;
  router::Detection d;
  d.ID = "4711";
  d.TimeMS = 1767323045678;
  const platform::Error refused("deliver incident: HTTP 413", platform::ErrorKind::kRefused);
  const platform::Error transient("deliver incident: HTTP 503");
  for (int i = 0; i < 1000; ++i) {
    metrics.Observe({.what = What::kDelivered,
                     .detection = d,
                     .took = std::chrono::milliseconds(37 * i % 90000),
                     .posted = true,
                     .bytes = 1500000 + i});
  }
  metrics.Observe({.what = What::kFailed, .detection = d, .error = &refused, .posted = true});
  metrics.Observe({.what = What::kFailed, .detection = d, .error = &transient, .posted = true});
  metrics.Observe({.what = What::kFailed, .detection = d, .error = &transient, .posted = false});
  metrics.Observe(
      {.what = What::kPassedOver, .detection = d, .reason = router::PassOverReason::kCooldown});
  metrics.Observe(
      {.what = What::kPassedOver, .detection = d, .reason = router::PassOverReason::kMute});
  metrics.SetDeadLetters(3);
  router::Cursor cursor;
  cursor.FromMS = d.TimeMS;
  cursor.AfterID = d.ID;
  metrics.PollEnded(true, cursor, 1767330245000, true);
  metrics.HeartbeatEnded(false);
}

}  // namespace

int main(int argc, char** argv) {
  long writes = 20000;
  long interval_ms = 0;
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--writes") {
      writes = std::strtol(argv[i + 1], nullptr, 10);
    } else if (flag == "--dir") {
      dir = argv[i + 1];
    } else if (flag == "--interval") {
      interval_ms = std::strtol(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: metrics_write [--writes N] [--dir DIR] [--interval MS]\n");
      return 2;
    }
  }
  bool made = false;
  if (dir.empty()) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "metrics-write-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    dir = pattern;
    made = true;
  }
  const std::string path = dir + "/front-door.prom";
  platform::Logger log;
  service::Metrics metrics(path, "front-door", log);
  Exercise(metrics);

  std::size_t rendered_bytes = 0;
  double cpu = CpuSeconds();
  auto wall = Clock::now();
  for (long i = 0; i < writes; ++i) rendered_bytes += metrics.Text().size();
  const double render_cpu = CpuSeconds() - cpu;
  const double render_wall = std::chrono::duration<double>(Clock::now() - wall).count();

  // Each write timed alone, so that the waits between them count for nothing.
  double write_cpu = 0;
  double write_wall = 0;
  for (long i = 0; i < writes; ++i) {
    if (interval_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    cpu = CpuSeconds();
    wall = Clock::now();
    metrics.Write();
    write_cpu += CpuSeconds() - cpu;
    write_wall += std::chrono::duration<double>(Clock::now() - wall).count();
  }

  const auto size = std::filesystem::file_size(path);
  const double n = static_cast<double>(writes);
  std::printf("file: %ju bytes (%zu rendered per text), %ld writes into %s\n",
              static_cast<std::uintmax_t>(size), rendered_bytes / static_cast<std::size_t>(writes),
              writes, dir.c_str());
  std::printf("render only: %.2f us CPU, %.2f us wall per text\n", 1e6 * render_cpu / n,
              1e6 * render_wall / n);
  std::printf("write: %.2f us CPU (user + system), %.2f us wall per write\n", 1e6 * write_cpu / n,
              1e6 * write_wall / n);
  if (made) std::filesystem::remove_all(dir);
  return 0;
}
