// zanth-sim: a Zanth server simulator for development, demos, tests and soaks. It serves the
// plugin API that pelvane calls (detection pages, clips, heartbeats) from an in-memory feed that
// it fills at a steady rate, and a control API under /_sim/ (loopback peers only) through which a
// test adds exact detections, reads the last heartbeat and the counters, and queues faults.
//
// Thread safety: Bind and Serve on one thread; Stop from any thread, also before Serve. Requests
// are served on a pool of threads under one lock for the shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/flags.hpp"
#include "common/service.hpp"
#include "platform/error.hpp"

namespace zanth_sim {

// The 4-second clip in the source tree, for --clip-file.
std::filesystem::path DefaultClipFile();
// The recording that clips are cut from when no other is configured: the fixture in the source
// tree, ten one-second fragments (recording.hpp).
std::filesystem::path DefaultRecordingFile();

// The probability that a plugin API request is faulted, and the seed of the faults.
using ChaosOptions = tools::ChaosOptions;

struct Options : tools::ListenOptions {
  std::string camera = "front-door";
  std::string token;  // when not empty, plugin API requests need "Authorization: Bearer <token>"
  bool strict_camera = false;  // 404 instead of an empty page or a clip for an unknown camera

  // Generated detections: `rate` per second for `camera`, after `backlog` spread over the last
  // minute; labels, confidences (two decimals) and choices drawn from `seed`.
  double rate = 0;
  std::int64_t backlog = 0;
  std::vector<std::string> labels = {"person", "car", "dog"};
  double min_confidence = 0.5;
  double max_confidence = 0.99;
  std::string source = "sim";
  std::uint64_t seed = 1;

  // The clip of a window: the part of `recording` that the window covers, each clip as long as
  // its window (recording.hpp); with `cut_at_present` only what has been recorded by the time of
  // the request, as a recorder still recording the window answers. With `clip_file` that file's
  // bytes instead, whatever the window; with `clip_bytes` that many synthetic bytes (ClipSeed of
  // `clip_seed` and the window). `clip_chunked` sends any of them without a Content-Length.
  std::filesystem::path recording = DefaultRecordingFile();
  bool cut_at_present = false;
  std::filesystem::path clip_file;
  std::optional<std::uint64_t> clip_bytes;
  std::uint64_t clip_seed = 1;
  bool clip_chunked = false;

  std::optional<ChaosOptions> chaos;

  // One line per request to `log_fd` (never a header, so never the token).
  bool verbose = false;
  int log_fd = 2;
};

class Simulator final : public tools::Service {
 public:
  explicit Simulator(Options options);
  // Stops; a thread that runs Serve must have returned from it first.
  ~Simulator() override;

  // Reads the recording or the clip file (unless clips are synthetic), makes the backlog and
  // binds the listening socket. Fails with "load --tls-cert and --tls-key: ...", "read recording
  // PATH: ...", "read clip file PATH: ..." or "listen on HOST:PORT: ...".
  platform::Result<int> Bind() override;
  // Generates detections while it serves.
  platform::Status Serve() override;
  // Hanging and paced answers are released (closed unanswered), the listening socket is closed,
  // and requests in progress end.
  void Stop() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;  // keeps the HTTP library out of this header
};

}  // namespace zanth_sim
