/*
 * Pins how the router's records look as JSON and how they compare. Writing is checked against
 * exact text, so a changed key, order or escape fails here, and one incident is read back to show
 * that nothing is lost. Reading is checked with a page of irregular rows and with inputs of the
 * wrong type, whose error messages must match in full. The last test changes one cursor field at a
 * time to show that equality notices it.
 */
#include "pelvane/router/records.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace router {
namespace {

namespace json = platform::json;

// The label holds "<" and "&" so that the writer's escaping shows up in the expected text.
// SnapshotURL is empty, as it is in an incident.
Detection SampleDetection() {
  return Detection{.ID = "42",
                   .TimeMS = 1700000000123,
                   .PlaybackMS = 1700000000000,
                   .Channel = 2,
                   .EventType = "motion",
                   .Label = "a<b&c",
                   .Confidence = 0.91,
                   .Source = "onvif",
                   .SnapshotURL = ""};
}

TEST(Records, IncidentIsWrittenInFieldOrderWithoutSnapshot) {
  const Incident incident{.PluginID = "pelvane",
                          .CameraID = "cam1",
                          .DeliveryID = "cam1:incident:42",
                          .Detection = SampleDetection(),
                          .Clip = {.Stream = "main", .FromMS = 0, .ToMS = 1700000010000, .Omitted = {}}};
  EXPECT_EQ(
      R"({"plugin_id":"pelvane","camera_id":"cam1","delivery_id":"cam1:incident:42",)"
      R"("detection":{"id":"42","time_ms":1700000000123,"playback_ms":1700000000000,"channel":2,)"
      R"("event_type":"motion","label":"a\u003cb\u0026c","confidence":0.91,"source":"onvif"},)"
      R"("clip":{"stream":"main","from_ms":0,"to_ms":1700000010000}})",
      json::Marshal(incident).value());

  // The target starts from defaults, so keys that were not written stay empty and the two
  // incidents compare equal.
  Incident back;
  ASSERT_TRUE(json::Unmarshal(json::Marshal(incident).value(), back));
  EXPECT_EQ(incident, back);
}

TEST(Records, SnapshotAndAfterIdAreLeftOutOnlyWhenEmpty) {
  Detection d;
  d.SnapshotURL = "http://zanth/snap.jpg";
  EXPECT_EQ(R"({"id":"","time_ms":0,"playback_ms":0,"channel":0,"event_type":"","label":"",)"
            R"("confidence":0,"source":"","snapshot_url":"http://zanth/snap.jpg"})",
            json::Marshal(d).value());

  // With an empty source the binding is written without a source key, and the empty Cooldown
  // leaves no key either.
  Cursor c{.Binding = sidecar::NewDetectionFeedBinding("cam1", ""), .FromMS = 0, .AfterID = "", .Cooldown = {}};
  EXPECT_EQ(
      R"({"binding":{"version":1,"resource":"detections","camera_id":"cam1","mode":"ingest"},)"
      R"("from_ms":0})",
      json::Marshal(c).value());
  c.AfterID = "7";
  EXPECT_EQ(
      R"({"binding":{"version":1,"resource":"detections","camera_id":"cam1","mode":"ingest"},)"
      R"("from_ms":0,"after_id":"7"})",
      json::Marshal(c).value());
}

TEST(Records, DetectionPageReading) {
  std::vector<Detection> page;
  // Row 0 shows that keys match in any letter case, that the unknown "zone" is skipped with its
  // nested values, that null leaves the label at its default and that a whole number fits a
  // double. A null element still takes its place in the page as a default Detection.
  ASSERT_TRUE(
      json::Unmarshal(R"([{"ID":"7","Time_MS":5,"zone":{"x":[1,2]},"confidence":1,"label":null,)"
                      R"("snapshot_url":""},null,{"TIME_MS":6,"snapshot_url":"s"}])",
                      page));
  ASSERT_EQ(3u, page.size());
  Detection want;
  want.ID = "7";
  want.TimeMS = 5;
  want.Confidence = 1.0;
  EXPECT_EQ(want, page[0]);
  EXPECT_EQ(Detection{}, page[1]);
  want = {};
  want.TimeMS = 6;
  want.SnapshotURL = "s";
  EXPECT_EQ(want, page[2]);

  // Offsets count from zero to the start of the bad value: in [{"time_ms":"5"}] the two brackets
  // take 0 and 1, the quoted key 2 to 10 and the colon 11, so the value is at 12. A mismatch at
  // the top level has no path before its message.
  struct Case {
    const char* in;
    const char* want;
  } rejects[] = {
      {R"([{"time_ms":"5"}])", "[0].time_ms: expected an integer, found a string at offset 12"},
      {R"([{"time_ms":5.5}])", "[0].time_ms: number 5.5 is not an integer at offset 12"},
      {R"([{"confidence":"high"}])",
       "[0].confidence: expected a number, found a string at offset 15"},
      {R"([{"id":7}])", "[0].id: expected a string, found a number at offset 7"},
      {R"({"id":"7"})", "expected an array, found an object at offset 0"},
  };
  for (const auto& c : rejects) {
    SCOPED_TRACE(c.in);
    auto st = json::Unmarshal(c.in, page);
    ASSERT_FALSE(st);
    EXPECT_EQ(c.want, st.error().Message());
  }
}

TEST(Records, CursorEqualityComparesEveryField) {
  const Cursor base{
      .Binding = sidecar::NewDetectionFeedBinding("cam1", "front"), .FromMS = 10, .AfterID = "3", .Cooldown = {}};
  EXPECT_EQ(base, base);
  Cursor c = base;
  // "03" and "3" are the same number but different texts, and ids compare as texts.
  c.AfterID = "03";
  EXPECT_NE(base, c);
  c = base;
  c.FromMS = 11;
  EXPECT_NE(base, c);
  c = base;
  // Case counts too: "Front" is another source than "front".
  c.Binding.Source = "Front";
  EXPECT_NE(base, c);
  c = base;
  c.Binding.Version = 2;
  EXPECT_NE(base, c);
}

}  // namespace
}  // namespace router
