#include "zanth-feed/feed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zanth_feed {
namespace {

router::Detection Row(std::string id, std::int64_t time_ms, std::string source = "") {
  router::Detection d;
  d.ID = std::move(id);
  d.TimeMS = time_ms;
  d.Source = std::move(source);
  return d;
}

// The ids of a page, comma separated.
std::string Ids(const DetectionFeed& feed, PageQuery q) {
  std::string ids;
  for (const router::Detection& d : feed.Page(q)) ids += (ids.empty() ? "" : ",") + d.ID;
  return ids;
}

TEST(CompareIdsTest, DecimalIdsByValueThenTheRestByBytes) {
  const struct {
    const char* a;
    const char* b;
  } ascending[] = {
      {"9", "10"},    {"99999999999999999999", "100000000000000000000"},  // beyond 64 bits
      {"007", "7"},                                                       // equal value: by bytes
      {"123", "a"},   {"10", "9a"},
      {"a\r\n", "b"},
  };
  for (const auto& c : ascending) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    EXPECT_EQ(std::strong_ordering::less, CompareIds(c.a, c.b));
    EXPECT_EQ(std::strong_ordering::greater, CompareIds(c.b, c.a));
  }
  EXPECT_EQ(std::strong_ordering::equal, CompareIds("42", "42"));
}

TEST(DetectionFeedTest, PagesFromAPositionInTimeAndIdOrder) {
  // Added out of order: three rows share time 2000, where only an integer comparison puts 9
  // before 10, and "x" goes after every decimal id.
  DetectionFeed feed;
  for (router::Detection d : {Row("10", 2000), Row("1", 1000), Row("3", 3000, "lpr"),
                              Row("x", 2000), Row("9", 2000), Row("2", 2000)}) {
    feed.Add(std::move(d));
  }
  const struct {
    const char* name;
    PageQuery q;
    const char* ids;
  } cases[] = {
      {"from the start", {.from = 0}, "1,2,9,10,x,3"},
      {"a full page of exactly limit rows", {.from = 0, .limit = 2}, "1,2"},
      {"without after_id, time_ms >= from", {.from = 2000, .limit = 3}, "2,9,10"},
      {"after the last row, no repeat", {.from = 2000, .after_id = "2", .limit = 2}, "9,10"},
      {"after an id by value", {.from = 2000, .after_id = "010"}, "10,x,3"},
      {"after an id that the feed does not hold", {.from = 2000, .after_id = "5"}, "9,10,x,3"},
      {"after a non-decimal id", {.from = 2000, .after_id = "x"}, "3"},
      {"after the last row of all", {.from = 3000, .after_id = "3"}, ""},
      {"past the end", {.from = 3001}, ""},
      {"one source, its rows only", {.from = 0, .source = "lpr"}, "3"},
      {"limit counts the rows of the source", {.from = 0, .limit = 1, .source = "lpr"}, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ids, Ids(feed, c.q));
  }
  EXPECT_EQ(6u, feed.Size());
}

TEST(DetectionFeedTest, AFeedAppendedOutOfOrderIsServedInItsOwnOrder) {
  // A row with a negative time between two others, as a faulty server might hold it: the page
  // starts at the first row at or after the position and goes on in the feed's order.
  DetectionFeed feed;
  for (router::Detection d : {Row("1", 1000), Row("2", -5), Row("3", 3000)}) {
    feed.Append(std::move(d));
  }
  EXPECT_EQ("1,2,3", Ids(feed, {.from = 0}));
  EXPECT_EQ("2,3", Ids(feed, {.from = -5}));
  EXPECT_EQ("3", Ids(feed, {.from = 1000, .after_id = "1"}));
  feed.Add(Row("0", 0));  // no place in this order: it goes last
  EXPECT_EQ("1,2,3,0", Ids(feed, {.from = 0}));
}

}  // namespace
}  // namespace zanth_feed
