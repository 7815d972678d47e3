// The records that pass through the incident router: a Detection read from the Zanth server's
// feed, the Clip window fetched around it, the Incident delivered to the webhook, and the Cursor
// kept in the cursor file. Each describes its JSON form once (JsonFields) for the JSON writer and
// reader.
//
// Thread safety: plain values, copied when handed to another thread.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>

#include "platform/json.hpp"
#include "sidecar/feed_binding.hpp"

namespace router {

// One row of the detection feed. Times are milliseconds since the Unix epoch.
struct Detection {
  std::string ID;               // the feed's id; a decimal string of a positive integer
  std::int64_t TimeMS = 0;      // the detection time; the feed is ordered and paged by it
  std::int64_t PlaybackMS = 0;  // a time in the recording; anchors the clip when positive
  std::int64_t Channel = 0;
  std::string EventType;
  std::string Label;
  double Confidence = 0;
  std::string Source;
  std::string SnapshotURL;  // read from the feed, never delivered
  bool operator==(const Detection&) const = default;
};

constexpr auto JsonFields(std::type_identity<Detection>) {
  namespace json = platform::json;
  return std::tuple{json::Field("id", &Detection::ID),
                    json::Field("time_ms", &Detection::TimeMS),
                    json::Field("playback_ms", &Detection::PlaybackMS),
                    json::Field("channel", &Detection::Channel),
                    json::Field("event_type", &Detection::EventType),
                    json::Field("label", &Detection::Label),
                    json::Field("confidence", &Detection::Confidence),
                    json::Field("source", &Detection::Source),
                    json::Field("snapshot_url", &Detection::SnapshotURL, json::kOmitEmpty)};
}

// A window of one stream's recording, in milliseconds.
struct Clip {
  std::string Stream;
  std::int64_t FromMS = 0;
  std::int64_t ToMS = 0;
  bool operator==(const Clip&) const = default;
};

constexpr auto JsonFields(std::type_identity<Clip>) {
  namespace json = platform::json;
  return std::tuple{json::Field("stream", &Clip::Stream), json::Field("from_ms", &Clip::FromMS),
                    json::Field("to_ms", &Clip::ToMS)};
}

// What one delivery carries: its JSON form is the first part of the form.
struct Incident {
  std::string PluginID;
  std::string CameraID;
  std::string DeliveryID;       // camera id + ":incident:" + detection id
  router::Detection Detection;  // with SnapshotURL empty
  router::Clip Clip;
  bool operator==(const Incident&) const = default;
};

constexpr auto JsonFields(std::type_identity<Incident>) {
  namespace json = platform::json;
  return std::tuple{
      json::Field("plugin_id", &Incident::PluginID), json::Field("camera_id", &Incident::CameraID),
      json::Field("delivery_id", &Incident::DeliveryID),
      json::Field("detection", &Incident::Detection), json::Field("clip", &Incident::Clip)};
}

// How far the feed has been read: the time and id of the last finished detection, in the feed
// that Binding names. Equal when every field is equal, texts byte for byte.
struct Cursor {
  sidecar::FeedBinding Binding;
  std::int64_t FromMS = 0;
  std::string AfterID;  // empty for a fresh cursor
  bool operator==(const Cursor&) const = default;
};

constexpr auto JsonFields(std::type_identity<Cursor>) {
  namespace json = platform::json;
  return std::tuple{json::Field("binding", &Cursor::Binding),
                    json::Field("from_ms", &Cursor::FromMS),
                    json::Field("after_id", &Cursor::AfterID, json::kOmitEmpty)};
}

}  // namespace router
