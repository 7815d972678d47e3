// Works off a backlog the way the service does, in one poll cycle, and prints how long it took:
// pages from the Zanth server, a clip per detection and a delivery per incident, all through
// router::PollOnce with the service's client settings. bench/compare.py runs it against a
// destination behind bench/latency_relay to see what a slow link costs per incident. It trusts
// the CA in --ca-file, which the service itself takes from SSL_CERT_FILE.
//
//   backlog_link --zanth URL --destination URL --camera ID [--ca-file PEM]
//
// Prints "last_id=ID seconds=S" (ID of the last detection handled) and exits with status 0 when the
// cycle ended without error, 1 otherwise (the error on standard error).
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "pelvane/router/cursor.hpp"
#include "pelvane/router/poll.hpp"
#include "pelvane/router/router.hpp"
#include "platform/http.hpp"

int main(int argc, char** argv) {
  std::string zanth, destination, camera, ca_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--zanth") zanth = argv[i + 1];
    if (flag == "--destination") destination = argv[i + 1];
    if (flag == "--camera") camera = argv[i + 1];
    if (flag == "--ca-file") ca_file = argv[i + 1];
  }
  if (zanth.empty() || destination.empty() || camera.empty()) {
    std::fputs("usage: backlog_link --zanth URL --destination URL --camera ID [--ca-file PEM]\n",
               stderr);
    return 2;
  }
  platform::http::GlobalInit();
  router::Router r;
  r.Client = platform::http::Client({.timeout = std::chrono::seconds(120), .ca_file = ca_file});
  r.ZanthBaseURL = zanth;
  r.DestinationURL = destination;
  r.CameraID = camera;
  r.Stream = "main";
  r.PreRoll = std::chrono::seconds(5);
  r.PostRoll = std::chrono::seconds(10);
  r.MinimumConfidence = 0.5;

  const router::Cursor start = router::NewCursor(camera, "", 0);
  const auto t0 = std::chrono::steady_clock::now();
  auto [next, status] = router::PollOnce(r, platform::Background(), start);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!status) {
    std::fprintf(stderr, "backlog_link: %s\n", status.error().Message().c_str());
    return 1;
  }
  std::printf("last_id=%s seconds=%.6f\n", next.AfterID.c_str(), seconds);
  return 0;
}
