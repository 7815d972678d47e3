// Measures the memory that the dead-letter file costs: sets aside 500 incidents one at a time, as
// the poll cycle does, then reads the file back as --check and --redeliver do, printing the
// process's peak resident set (VmHWM) before and after each step. The file is small and read in
// buffers that grow with it, so the peak must stay within a few MiB although the file may grow to
// 16 MiB.
//
// Usage: dead_letter_memory   (exit status 1 when a step fails or the peak grows by 4 MiB or more)
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "pelvane/router/dead_letters.hpp"
#include "pelvane/router/records.hpp"
#include "pelvane/router/router.hpp"
#include "platform/testing.hpp"
#include "sidecar/state_file.hpp"

namespace {

constexpr std::int64_t kAllowedGrowthKiB = 4 * 1024;
constexpr int kIncidents = 500;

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
  platform::testing::TempDir dir;
  router::Router r;
  r.CameraID = "front-door";
  r.DeadLetterPath = (dir.Path() / router::kDeadLetterFile).string();

  const std::int64_t start = PeakRssKiB();
  std::printf("start: peak %lld KiB\n", static_cast<long long>(start));
  for (int i = 1; i <= kIncidents; ++i) {
    const std::string id = std::to_string(i);
    router::DeadLetter letter;
    letter.CameraID = r.CameraID;
    letter.DeliveryID = r.CameraID + ":incident:" + id;
    letter.Detection.ID = id;
    letter.Detection.TimeMS = 1765981205000 + i;
    letter.Detection.Label = "person";
    letter.Detection.Confidence = 0.9;
    letter.Clip.Stream = "main";
    letter.Clip.FromMS = 1765981200000 + i;
    letter.Clip.ToMS = 1765981215000 + i;
    letter.Error = "deliver incident: HTTP 413";
    letter.Attempts = 3;
    letter.SetAsideMS = 1765981236512 + i;
    if (platform::Status st = router::setAside(r, letter); !st) {
      std::fprintf(stderr, "set aside %d: %s\n", i, st.error().Message().c_str());
      return 1;
    }
  }
  const std::int64_t appended = PeakRssKiB();
  std::printf("%d incidents set aside (%lld bytes): peak %lld KiB\n", kIncidents,
              static_cast<long long>(std::ifstream(r.DeadLetterPath, std::ios::ate).tellg()),
              static_cast<long long>(appended));

  platform::Result<std::vector<std::string>> lines =
      sidecar::ReadLines(r.DeadLetterPath, router::kDeadLetterLabel, router::kDeadLetterLimits);
  if (!lines || lines->size() != kIncidents) {
    std::fprintf(stderr, "read back: %s\n",
                 lines ? "wrong number of lines" : lines.error().Message().c_str());
    return 1;
  }
  const std::int64_t read = PeakRssKiB();
  std::printf("read back %zu lines: peak %lld KiB\n", lines->size(), static_cast<long long>(read));

  const std::int64_t growth = read - start;
  std::printf("growth %lld KiB (allowed < %lld KiB)\n", static_cast<long long>(growth),
              static_cast<long long>(kAllowedGrowthKiB));
  return growth < kAllowedGrowthKiB ? 0 : 1;
}
