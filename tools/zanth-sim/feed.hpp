// The detection feed of one camera as the simulator keeps it: rows ordered by time and id, read
// back a page at a time under the plugin API's paging contract.
//
// Thread safety: none; the simulator guards each feed with its own mutex.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pelvane/router/records.hpp"

namespace zanth_sim {

// The order of detection ids within one time: ids made only of ASCII digits by their integer
// value (of any length), before all other ids, which go by their bytes; two ids of equal value
// ("7", "007") by their bytes, so that the order is total.
std::strong_ordering CompareIds(std::string_view a, std::string_view b);

// One page request, already validated.
struct PageQuery {
  std::int64_t from = 0;
  std::string after_id;  // empty: rows with TimeMS >= from; else rows after (from, after_id)
  std::size_t limit = 100;
  std::string source;  // when not empty, only rows of this Source
};

class DetectionFeed {
 public:
  // Adds `d` at its place in (TimeMS, ID) order; among equal keys it goes last.
  void Add(router::Detection d);

  // At most `q.limit` rows from the position that `q` names, oldest first.
  std::vector<router::Detection> Page(const PageQuery& q) const;

  std::size_t Size() const { return rows_.size(); }

 private:
  std::vector<router::Detection> rows_;  // ordered by (TimeMS, CompareIds)
};

}  // namespace zanth_sim
