// Reads an incident's JSON text with the project's strict JSON reader and checks what a receiver
// relies on: the identifying keys are present and the delivery id is the camera id, ":incident:"
// and the detection id.
//
// Thread safety: pure function.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace inbox {

struct IncidentKeys {
  std::string plugin_id;
  std::string camera_id;
  std::string delivery_id;
  std::string clip_omitted;  // the clip's "omitted": why the clip was left out, or empty
};

// The identifying keys of the incident in `text`, which must hold exactly one JSON object with
// white space around it allowed. Fails with a short reason for malformed JSON, a mistyped field,
// an empty identifying key or a delivery id that does not name the camera and the detection
// ("<camera>:incident:<detection id>", or "<camera>:test:<detection id>" from pelvane --send-test).
platform::Result<IncidentKeys> ReadIncidentKeys(std::string_view text);

}  // namespace inbox
