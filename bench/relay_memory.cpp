// Measures the memory that one streamed delivery costs: fetches a clip of 1 MiB and then one of
// 128 MiB from a loopback stand-in of the Zanth server and delivers each with postIncident to a
// loopback destination, printing the process's peak resident set (VmHWM) before and after each.
// A streamed delivery holds one copy buffer and the HTTP layer's bounded buffers, so the peak
// must stay within a few MiB whatever the clip's size.
//
// Usage: relay_memory   (exit status 1 when a delivery fails or the peak grows by 16 MiB or more)
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "pelvane/router/clip.hpp"
#include "pelvane/router/delivery.hpp"
#include "pelvane/router/router.hpp"
#include "platform/http.hpp"
#include "platform/http_testing.hpp"

namespace {

using platform::httptest::Connection;
using platform::httptest::RawRequest;
using platform::httptest::TestServer;

constexpr std::int64_t kAllowedGrowthKiB = 16 * 1024;

// VmHWM of this process in KiB, or -1.
std::int64_t PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return -1;
}

}  // namespace

int main() {
  platform::http::GlobalInit();
  std::atomic<std::uint64_t> clip_size{0};
  TestServer zanth([&](Connection& conn) {
    while (std::optional<RawRequest> req = conn.ReadHead()) {
      if (!platform::httptest::WritePatternClip(conn, clip_size.load())) return;
    }
  });
  std::atomic<std::uint64_t> received{0};
  TestServer destination([&](Connection& conn) {
    while (std::optional<RawRequest> req = conn.ReadHead()) {
      std::uint64_t bytes = 0;
      if (!conn.ReadBody(*req, [&](std::string_view piece) { bytes += piece.size(); })) return;
      received.store(bytes);
      if (!conn.Write(platform::httptest::Reply(200, "stored"))) return;
    }
  });

  router::Router r;
  r.Client = platform::http::Client({.timeout = std::chrono::seconds(120)});
  r.ZanthBaseURL = zanth.Url("");
  r.DestinationURL = destination.Url("/incidents");
  r.CameraID = "bench";
  router::Incident incident{.PluginID = std::string(router::pluginID),
                            .CameraID = "bench",
                            .DeliveryID = "bench:incident:1",
                            .Detection = {},
                            .Clip = {.Stream = "main", .FromMS = 0, .ToMS = 1000, .Omitted = {}}};
  incident.Detection.ID = "1";

  int failures = 0;
  const std::int64_t start_kib = PeakRssKiB();
  std::printf("%-8s %12s %12s %10s %10s %12s\n", "clip", "peak before", "peak after", "growth",
              "time", "throughput");
  for (const std::uint64_t size : {std::uint64_t{1} << 20, std::uint64_t{128} << 20}) {
    clip_size.store(size);
    const std::int64_t before = PeakRssKiB();
    const auto t0 = std::chrono::steady_clock::now();
    platform::Result<platform::http::Response> clip =
        router::detail::fetchClip(r, platform::Background(), incident.Clip);
    platform::Status st =
        clip ? router::detail::postIncident(r, platform::Background(), incident, clip->Body())
             : platform::Fail(clip.error());
    if (clip) clip->Close();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::int64_t after = PeakRssKiB();
    if (!st || received.load() < size) {
      std::printf("%llu MiB: delivery failed: %s\n", static_cast<unsigned long long>(size >> 20),
                  st ? "short body" : st.error().Message().c_str());
      ++failures;
      continue;
    }
    std::printf("%4llu MiB %9lld KiB %9lld KiB %6lld KiB %8.0f ms %7.0f MiB/s\n",
                static_cast<unsigned long long>(size >> 20), static_cast<long long>(before),
                static_cast<long long>(after), static_cast<long long>(after - before),
                seconds * 1000, static_cast<double>(size >> 20) / seconds);
  }
  const std::int64_t growth = PeakRssKiB() - start_kib;
  std::printf("peak growth over both deliveries: %lld KiB (allowed < %lld KiB)\n",
              static_cast<long long>(growth), static_cast<long long>(kAllowedGrowthKiB));
  return failures == 0 && growth < kAllowedGrowthKiB ? 0 : 1;
}
