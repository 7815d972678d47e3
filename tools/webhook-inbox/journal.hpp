// One line of the inbox's journal: a JSON object per request, written in one append, so that a
// soak or a test can tell what each delivery met and when.
//
// Thread safety: a JournalEntry is a plain value; the inbox appends each line in one write under
// its own lock, so lines from concurrent requests never interleave.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>

#include "platform/json.hpp"

namespace inbox {

struct JournalEntry {
  std::int64_t begin_ms = 0;
  std::int64_t end_ms = 0;
  std::string delivery_id;
  std::int64_t status = 0;
  bool stored = false;
  std::int64_t bytes = 0;
  std::string crc32;
  std::string fault;
  std::string reason;
};
constexpr auto JsonFields(std::type_identity<JournalEntry>) {
  namespace json = platform::json;
  return std::tuple{json::Field("begin_ms", &JournalEntry::begin_ms),
                    json::Field("end_ms", &JournalEntry::end_ms),
                    json::Field("delivery_id", &JournalEntry::delivery_id),
                    json::Field("status", &JournalEntry::status),
                    json::Field("stored", &JournalEntry::stored),
                    json::Field("bytes", &JournalEntry::bytes),
                    json::Field("crc32", &JournalEntry::crc32),
                    json::Field("fault", &JournalEntry::fault),
                    json::Field("reason", &JournalEntry::reason)};
}

}  // namespace inbox
