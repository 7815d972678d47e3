/*
 * Parses metadata text into a router::Incident, checks its keys and then its clip window, and
 * moves the strings out only once every check has passed, so a caller gets either the first
 * failure's reason or a full set of keys.
 */
#include "incident_json.hpp"

#include "pelvane/router/records.hpp"
#include "platform/json.hpp"

namespace inbox {

platform::Result<IncidentKeys> ReadIncidentKeys(std::string_view text) {
  router::Incident incident;
  if (platform::Status st = platform::json::Unmarshal(text, incident); !st) {
    return platform::Fail(platform::Error::Wrap("metadata", st.error()));
  }
  if (incident.PluginID.empty()) return platform::Fail("metadata lacks plugin_id");
  // Without this check and the next, a delivery_id of ":incident:" would match an empty camera and
  // detection below.
  if (incident.CameraID.empty()) return platform::Fail("metadata lacks camera_id");
  if (incident.Detection.ID.empty()) return platform::Fail("metadata lacks detection.id");
  // An incident's, or the test incident's of pelvane --send-test.
  if (incident.DeliveryID != incident.CameraID + ":incident:" + incident.Detection.ID &&
      incident.DeliveryID != incident.CameraID + ":test:" + incident.Detection.ID) {
    return platform::Fail("metadata delivery_id does not name its camera and detection");
  }
  // Applies even when Omitted is set; 5000 to 5000 fails, 5000 to 5001 passes.
  if (incident.Clip.FromMS >= incident.Clip.ToMS) {
    return platform::Fail("metadata clip window is empty");
  }
  return IncidentKeys{.plugin_id = std::move(incident.PluginID),
                      .camera_id = std::move(incident.CameraID),
                      .delivery_id = std::move(incident.DeliveryID),
                      .clip_omitted = std::move(incident.Clip.Omitted)};
}

}  // namespace inbox
