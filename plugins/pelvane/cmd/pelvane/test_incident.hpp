// `pelvane --send-test`: one test incident delivered with the service's settings, so that an
// operator or a receiver's developer sees whether a whole clip arrives, framed and signed as the
// service would send it, and what to look for at the receiver. It runs beside the service or
// without it: it reads neither the cursor nor the dead letters and writes no state file.
//
// Thread safety: RunSendTest is meant to be called once, from main.
#pragma once

#include <cstdint>
#include <string_view>

#include "pelvane/cmd/pelvane/config.hpp"
#include "pelvane/cmd/pelvane/operator.hpp"
#include "pelvane/router/records.hpp"

namespace service {

// The clip of the test incident: two seconds of an H.264 test pattern in MP4 (test_clip.mp4, made
// by make-test-clip.sh), built into pelvane.
extern const std::string_view kTestClip;

// The test incident at `now_ms` (Unix milliseconds): delivery id "<camera>:test:<now_ms>",
// a detection with id and time `now_ms` (an id of the feed's form, so that a receiver that checks
// it accepts it), label "test", confidence 1, channel 0, no event type or source, and the clip
// window of kTestClip's two seconds around it on the configured stream.
router::Incident TestIncident(const config& cfg, std::int64_t now_ms);

// Opens a session as a command that leaves the state alone (no lock) and refuses what the service
// would refuse before any request; then delivers TestIncident with kTestClip, honouring
// DELIVERY_BODY and SIGNING_SECRETS, and prints what was sent and what to look for at the receiver
// (delivery id, clip file name, size and SHA-256, framing, signature) and the receiver's answer.
// kExitCommandDone on a 2xx answer; kExitCommandFailed otherwise (no answer, another status, an
// answer before the whole body) or when the settings have a form the service refuses;
// kExitUnusable after a "config" record.
int RunSendTest(const CommandOptions& options = {});

}  // namespace service
