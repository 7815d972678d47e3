/*
 * Checks how bindings are built, written as JSON, read back and compared. The expected values come
 * from NewDetectionFeedBinding, while the stored ones are decoded from JSON text, so the table
 * also covers reordered, differently cased and absent keys. The last test sets plain equality
 * against Matches, which differ only for equal bindings with a version of 0 or below.
 */
#include "sidecar/feed_binding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace sidecar {
namespace {

namespace json = platform::json;

TEST(FeedBinding, NewDetectionFeedBindingTrimsAndWritesSourceOnlyWhenSet) {
  // The tab and the no-break space (U+00A0) must go too, so trimming covers more than the ASCII
  // blank.
  const FeedBinding b = NewDetectionFeedBinding(" cam1\t", "\u00a0front ");
  EXPECT_EQ((FeedBinding{1, "detections", "cam1", "front", "ingest"}), b);
  EXPECT_EQ(R"({"version":1,"resource":"detections","camera_id":"cam1","source":"front",)"
            R"("mode":"ingest"})",
            json::Marshal(b).value());
  // Two blanks trim to an empty source, and kOmitEmpty then drops the key instead of writing an
  // empty string.
  EXPECT_EQ(R"({"version":1,"resource":"detections","camera_id":"cam1","mode":"ingest"})",
            json::Marshal(NewDetectionFeedBinding("cam1", "  ")).value());
}

TEST(FeedBinding, Matches) {
  const FeedBinding expected = NewDetectionFeedBinding("cam1", "front");
  const FeedBinding no_source = NewDetectionFeedBinding("cam1", "");
  // A state file's binding of the expected feed, with `from` replaced by `to`.
  const auto stored_with = [](std::string_view from, std::string_view to) {
    std::string json =
        R"({"version":1,"resource":"detections","camera_id":"cam1","source":"front","mode":"ingest"})";
    // `from` must occur in the text: otherwise find gives npos and replace throws
    // std::out_of_range. An empty `from` leaves the text unchanged.
    if (!from.empty()) json.replace(json.find(from), from.size(), to);
    return json;
  };
  struct Case {
    const char* name;
    std::string stored;  // JSON as found in a state file
    const FeedBinding& expected;
    bool want;
  } cases[] = {
      {"same feed", stored_with("", ""), expected, true},
      {"keys in another order and case",
       R"({"MODE":"ingest","source":"front","Camera_ID":"cam1","resource":"detections","version":1})",
       expected, true},
      {"stored camera not trimmed", stored_with(R"("cam1")", R"(" cam1")"), expected, false},
      {"version 2", stored_with(R"("version":1)", R"("version":2)"), expected, false},
      {"version 0", stored_with(R"("version":1)", R"("version":0)"), expected, false},
      {"negative version", stored_with(R"("version":1)", R"("version":-1)"), expected, false},
      {"no version", stored_with(R"("version":1,)", ""), expected, false},
      {"source differs in case", stored_with(R"("front")", R"("Front")"), expected, false},
      {"other resource", stored_with(R"("detections")", R"("clips")"), expected, false},
      {"other mode", stored_with(R"("ingest")", R"("replay")"), expected, false},
      {"other camera", stored_with(R"("cam1")", R"("cam2")"), expected, false},
      {"no source against empty source", stored_with(R"("source":"front",)", ""), no_source, true},
      {"empty source against empty source", stored_with(R"("front")", R"("")"), no_source, true},
      {"no source against a source", stored_with(R"("source":"front",)", ""), expected, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new binding for each case, so that a value decoded for an earlier case cannot stand in for
    // an absent key.
    FeedBinding stored;
    ASSERT_TRUE(json::Unmarshal(c.stored, stored));
    EXPECT_EQ(c.want, stored.Matches(c.expected));
  }
}

TEST(FeedBinding, EqualityIgnoresWhetherTheVersionIsValid) {
  const FeedBinding zero;
  EXPECT_EQ(zero, FeedBinding{});
  // Both sides are equal here, so only the Version test can make this false.
  EXPECT_FALSE(zero.Matches(FeedBinding{}));
  FeedBinding other = NewDetectionFeedBinding("cam1", "");
  EXPECT_NE(zero, other);
  other.Mode = "Ingest";
  EXPECT_NE(NewDetectionFeedBinding("cam1", ""), other);
}

}  // namespace
}  // namespace sidecar
