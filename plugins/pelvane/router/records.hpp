// The records that pass through the incident router: a Detection read from the Zanth server's
// feed, the Clip window fetched around it, the Incident delivered to the webhook, the Cursor
// kept in the cursor file, and the DeadLetter of an incident set aside. Each describes its JSON form once (JsonFields) for the JSON writer and
// reader.
//
// Thread safety: plain values, copied when handed to another thread.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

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
  // Why an incident goes without its clip ("clip exceeds N bytes"); empty when the clip is sent.
  std::string Omitted;
  bool operator==(const Clip&) const = default;
};

constexpr auto JsonFields(std::type_identity<Clip>) {
  namespace json = platform::json;
  return std::tuple{json::Field("stream", &Clip::Stream), json::Field("from_ms", &Clip::FromMS),
                    json::Field("to_ms", &Clip::ToMS),
                    json::Field("omitted", &Clip::Omitted, json::kOmitEmpty)};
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

// When an incident of a label was last delivered, by its detection's clip anchor: what a cooldown
// compares with.
struct LabelDelivery {
  std::string Label;  // trimmed and lower-cased, as the allowed labels are compared
  std::int64_t AtMS = 0;
  bool operator==(const LabelDelivery&) const = default;
};

constexpr auto JsonFields(std::type_identity<LabelDelivery>) {
  namespace json = platform::json;
  return std::tuple{json::Field("label", &LabelDelivery::Label),
                    json::Field("at_ms", &LabelDelivery::AtMS)};
}

// How far the feed has been read: the time and id of the last finished detection, in the feed
// that Binding names, and with a cooldown the last delivery of each label, so that a restart
// keeps it (a reader that does not know the key skips it). Equal when every field is equal,
// texts byte for byte.
struct Cursor {
  sidecar::FeedBinding Binding;
  std::int64_t FromMS = 0;
  std::string AfterID;                 // empty for a fresh cursor
  std::vector<LabelDelivery> Cooldown;  // empty, and not written, without a cooldown
  bool operator==(const Cursor&) const = default;
};

constexpr auto JsonFields(std::type_identity<Cursor>) {
  namespace json = platform::json;
  return std::tuple{json::Field("binding", &Cursor::Binding),
                    json::Field("from_ms", &Cursor::FromMS),
                    json::Field("after_id", &Cursor::AfterID, json::kOmitEmpty),
                    json::Field("cooldown", &Cursor::Cooldown, json::kOmitEmpty)};
}

// An incident set aside because it could not be delivered: one line of the dead-letter file.
struct DeadLetter {
  std::string CameraID;
  std::string DeliveryID;
  router::Detection Detection;  // as the incident's metadata holds it (no snapshot URL)
  router::Clip Clip;            // the clip window; all zero when it could not be built
  std::string Error;            // the last attempt's error
  std::int64_t Attempts = 0;    // the failed attempts that led to it
  std::int64_t SetAsideMS = 0;  // when, by the wall clock
  bool operator==(const DeadLetter&) const = default;
};

constexpr auto JsonFields(std::type_identity<DeadLetter>) {
  namespace json = platform::json;
  return std::tuple{json::Field("camera_id", &DeadLetter::CameraID),
                    json::Field("delivery_id", &DeadLetter::DeliveryID),
                    json::Field("detection", &DeadLetter::Detection),
                    json::Field("clip", &DeadLetter::Clip),
                    json::Field("error", &DeadLetter::Error),
                    json::Field("attempts", &DeadLetter::Attempts),
                    json::Field("set_aside_ms", &DeadLetter::SetAsideMS)};
}

}  // namespace router
