#include "sidecar/feed_binding.hpp"

#include <gtest/gtest.h>

namespace sidecar {
namespace {

namespace json = platform::json;

TEST(FeedBinding, NewDetectionFeedBindingTrimsAndWritesSourceOnlyWhenSet) {
  const FeedBinding b = NewDetectionFeedBinding(" cam1\t", "\u00a0front ");
  EXPECT_EQ((FeedBinding{1, "detections", "cam1", "front", "ingest"}), b);
  EXPECT_EQ(R"({"version":1,"resource":"detections","camera_id":"cam1","source":"front",)"
            R"("mode":"ingest"})",
            json::Marshal(b).value());
  EXPECT_EQ(R"({"version":1,"resource":"detections","camera_id":"cam1","mode":"ingest"})",
            json::Marshal(NewDetectionFeedBinding("cam1", "  ")).value());
}

TEST(FeedBinding, Matches) {
  const FeedBinding expected = NewDetectionFeedBinding("cam1", "front");
  const FeedBinding no_source = NewDetectionFeedBinding("cam1", "");
  struct Case {
    const char* name;
    const char* stored;  // JSON as found in a state file
    const FeedBinding& expected;
    bool want;
  } cases[] = {
      {"same feed",
       R"({"version":1,"resource":"detections","camera_id":"cam1","source":"front","mode":"ingest"})",
       expected, true},
      {"keys in another order and case",
       R"({"MODE":"ingest","source":"front","Camera_ID":"cam1","resource":"detections","version":1})",
       expected, true},
      {"stored camera not trimmed",
       R"({"version":1,"resource":"detections","camera_id":" cam1","source":"front","mode":"ingest"})",
       expected, false},
      {"version 2",
       R"({"version":2,"resource":"detections","camera_id":"cam1","source":"front","mode":"ingest"})",
       expected, false},
      {"version 0",
       R"({"version":0,"resource":"detections","camera_id":"cam1","source":"front","mode":"ingest"})",
       expected, false},
      {"negative version",
       R"({"version":-1,"resource":"detections","camera_id":"cam1","source":"front","mode":"ingest"})",
       expected, false},
      {"no version",
       R"({"resource":"detections","camera_id":"cam1","source":"front","mode":"ingest"})", expected,
       false},
      {"source differs in case",
       R"({"version":1,"resource":"detections","camera_id":"cam1","source":"Front","mode":"ingest"})",
       expected, false},
      {"other resource",
       R"({"version":1,"resource":"clips","camera_id":"cam1","source":"front","mode":"ingest"})",
       expected, false},
      {"other mode",
       R"({"version":1,"resource":"detections","camera_id":"cam1","source":"front","mode":"replay"})",
       expected, false},
      {"other camera",
       R"({"version":1,"resource":"detections","camera_id":"cam2","source":"front","mode":"ingest"})",
       expected, false},
      {"no source against empty source",
       R"({"version":1,"resource":"detections","camera_id":"cam1","mode":"ingest"})", no_source,
       true},
      {"empty source against empty source",
       R"({"version":1,"resource":"detections","camera_id":"cam1","source":"","mode":"ingest"})",
       no_source, true},
      {"no source against a source",
       R"({"version":1,"resource":"detections","camera_id":"cam1","mode":"ingest"})", expected,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeedBinding stored;
    ASSERT_TRUE(json::Unmarshal(c.stored, stored));
    EXPECT_EQ(c.want, stored.Matches(c.expected));
  }
}

TEST(FeedBinding, EqualityIgnoresWhetherTheVersionIsValid) {
  const FeedBinding zero;
  EXPECT_EQ(zero, FeedBinding{});
  EXPECT_FALSE(zero.Matches(FeedBinding{}));
  FeedBinding other = NewDetectionFeedBinding("cam1", "");
  EXPECT_NE(zero, other);
  other.Mode = "Ingest";
  EXPECT_NE(NewDetectionFeedBinding("cam1", ""), other);
}

}  // namespace
}  // namespace sidecar
