/*
 * Checks the feed from its id order up to its paging and the parsing of page requests, mostly with
 * tables whose rows run under a SCOPED_TRACE that names the failing one. Ids condenses a page into
 * a text such as "1,2,9", so a single comparison covers which rows came back and in what order.
 * The paging tests build one feed through Add, which sorts, and one through Append, which does
 * not, since Page finds its start differently in each.
 */
#include "pelvane/zanth_feed/feed.hpp"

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
std::string Ids(const DetectionFeed& feed, std::int64_t from, std::string after_id = "",
                std::size_t limit = 100, std::string source = "") {
  std::string ids;
  // Page returns copies in a vector of its own, which the loop keeps alive until it ends.
  for (const router::Detection& d : feed.Page({.from = from,
                                               .after_id = std::move(after_id),
                                               .limit = limit,
                                               .source = std::move(source)})) {
    ids += (ids.empty() ? "" : ",") + d.ID;
  }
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
  // Each pair is compared both ways, so an order that answers "less" whichever id comes first
  // fails here.
  for (const auto& c : ascending) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    EXPECT_EQ(std::strong_ordering::less, CompareIds(c.a, c.b));
    EXPECT_EQ(std::strong_ordering::greater, CompareIds(c.b, c.a));
  }
  // Only ids with the same bytes are equal; "007" and "7" above have the same value and still
  // differ.
  EXPECT_EQ(std::strong_ordering::equal, CompareIds("42", "42"));
}

TEST(DetectionFeedTest, PagesFromAPositionInTimeAndIdOrder) {
  // Added out of order: three rows share time 2000, where only an integer comparison puts 9
  // before 10, and "x" goes after every decimal id.
  DetectionFeed feed;
  for (router::Detection d : {Row("10", 2000), Row("1", 1000), Row("3", 3000, "lpr"),
                              Row("x", 2000), Row("9", 2000), Row("2", 2000)}) {
    // Add sorts on the way in, so the feed holds 1, 2, 9, 10, x, 3 whatever order the rows come
    // in.
    feed.Add(std::move(d));
  }
  const struct {
    const char* name;
    std::int64_t from;
    // With "010" at 2000, row "10" has the same value but greater bytes ('1' after '0'), so it
    // lies after the position and is part of the page.
    const char* after_id;
    // For the source "lpr" with a limit of 1, five rows of no source are passed over before row 3
    // is taken; a limit on the rows looked at would give an empty page.
    std::size_t limit;
    const char* source;
    const char* ids;
  } cases[] = {
      {"from the start", 0, "", 100, "", "1,2,9,10,x,3"},
      {"a full page of exactly limit rows", 0, "", 2, "", "1,2"},
      {"without after_id, time_ms >= from", 2000, "", 3, "", "2,9,10"},
      {"after the last row, no repeat", 2000, "2", 2, "", "9,10"},
      {"after an id by value", 2000, "010", 100, "", "10,x,3"},
      {"after an id that the feed does not hold", 2000, "5", 100, "", "9,10,x,3"},
      {"after a non-decimal id", 2000, "x", 100, "", "3"},
      {"after the last row of all", 3000, "3", 100, "", ""},
      {"past the end", 3001, "", 100, "", ""},
      {"one source, its rows only", 0, "", 100, "lpr", "3"},
      {"limit counts the rows of the source", 0, "", 1, "lpr", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ids, Ids(feed, c.from, c.after_id, c.limit, c.source));
  }
  // Reading pages removes nothing: all six rows are still held after every case.
  EXPECT_EQ(6u, feed.Size());
}

TEST(DetectionFeedTest, AFeedAppendedOutOfOrderIsServedInItsOwnOrder) {
  // A row with a negative time between two others, as a faulty server might hold it: the page
  // starts at the first row at or after the position and goes on in the feed's order.
  DetectionFeed feed;
  // Appending -5 after 1000 marks the feed as out of order, so the pages below come from a scan
  // from the front.
  for (router::Detection d : {Row("1", 1000), Row("2", -5), Row("3", 3000)}) {
    feed.Append(std::move(d));
  }
  // Row 1 (1000 >= 0) starts the page. Row 2 at -5 lies before the position, yet it is served,
  // because the position is not checked again after the start.
  EXPECT_EQ("1,2,3", Ids(feed, 0));
  // Neither 1000 nor -5 reaches 1001, so row 3 is the first to match.
  EXPECT_EQ("3", Ids(feed, 1001));
  // Row 1 is the position itself and does not count as after it, and row 2 is earlier, which
  // leaves row 3.
  EXPECT_EQ("3", Ids(feed, 1000, "1"));
  feed.Add(Row("0", 0));  // no place in this order: it goes last
  EXPECT_EQ("1,2,3,0", Ids(feed, 0));
}

TEST(ParsePageQueryTest, ReadsAPageRequestAsTheServerDoes) {
  // The values are decoded after the query is split: "%26" becomes an "&" inside after_id without
  // starting a new pair, and "+" becomes a space. The limit of 1000 is the largest one allowed.
  const platform::Result<PageQuery> q = ParsePageQuery(
      "cursor=ingest&order=asc&from=-5&after_id=a%26b&limit=1000&source=door+cam");
  ASSERT_TRUE(q.has_value()) << q.error().Message();
  EXPECT_EQ(-5, q->from);
  EXPECT_EQ("a&b", q->after_id);
  EXPECT_EQ(1000U, q->limit);
  EXPECT_EQ("door cam", q->source);

  // Each query is wrong in one place only, so the message cannot come from another check: cursor,
  // order, from and limit are tested in that order and the first failure is returned.
  const struct {
    const char* query;
    const char* error;
  } refused[] = {
      {"order=asc&from=0&limit=1", "cursor must be ingest"},
      {"cursor=latest&order=asc&from=0&limit=1", "cursor must be ingest"},
      {"cursor=ingest&order=desc&from=0&limit=1", "order must be asc"},
      {"cursor=ingest&order=asc&limit=1", "from must be a decimal integer"},
      {"cursor=ingest&order=asc&from=1e3&limit=1", "from must be a decimal integer"},
      {"cursor=ingest&order=asc&from=99999999999999999999&limit=1",
       "from must be a decimal integer"},
      {"cursor=ingest&order=asc&from=0", "limit must be an integer from 1 to 1000"},
      {"cursor=ingest&order=asc&from=0&limit=0", "limit must be an integer from 1 to 1000"},
      {"cursor=ingest&order=asc&from=0&limit=1001", "limit must be an integer from 1 to 1000"},
      {"cursor=ingest&order=asc&from=0&limit=x", "limit must be an integer from 1 to 1000"},
      // The same pair twice still shows a key appended instead of replaced.
      {"cursor=ingest&order=asc&from=0&limit=5&limit=5", "limit is given more than once"},
      {"cursor=ingest&order=asc&from=0&limit=5&source=a&source=b",
       "source is given more than once"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.query);
    const platform::Result<PageQuery> r = ParsePageQuery(c.query);
    ASSERT_FALSE(r.has_value());
    // The whole text is compared, since it is the reason that a 400 answer gives to the client.
    EXPECT_EQ(c.error, r.error().Message());
  }
}

}  // namespace
}  // namespace zanth_feed
