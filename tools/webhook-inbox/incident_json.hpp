// Checks that an incident's JSON text is one well-formed JSON object holding the keys a receiver
// relies on: plugin_id, camera_id and delivery_id as strings, detection and clip as objects.
// A small validating reader of its own, kept behind this one function so that the project's JSON
// reader can take its place.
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
};

// The decoded string values of the three identifying keys; white space may surround the object.
// Fails with a short reason for malformed JSON, a value that is not an object, or a missing or
// mistyped key.
platform::Result<IncidentKeys> ReadIncidentKeys(std::string_view text);

}  // namespace inbox
