// The cursor store: keeps the Cursor in the cursor file of the state directory, so that a restart
// continues after the last finished detection, and starts afresh when the configured camera or
// source no longer matches the stored one.
//
// Thread safety: plain functions; only one thread should load and save a given file.
#pragma once

#include <cstdint>
#include <string_view>

#include "pelvane/router/records.hpp"
#include "platform/error.hpp"

namespace router {

// A fresh cursor of the camera's detection feed at `from_ms`, with no after id.
Cursor NewCursor(std::string_view camera_id, std::string_view source, std::int64_t from_ms);

// Loads the cursor at `path`. Without a file, or with a valid file of another feed, returns
// NewCursor(camera_id, source, initial_from_ms); with a valid file of this feed, the stored cursor
// unchanged. Writes nothing. Errors, in this order of checks: "read cursor: ..." and
// "decode cursor: ..." (unreadable or malformed file), "initial from_ms must be non-negative",
// "decode cursor: from_ms must be non-negative", "decode cursor: after_id must be a positive
// integer string"; the last two also for a file of another feed.
platform::Result<Cursor> LoadCursor(std::string_view path, std::string_view camera_id,
                                    std::string_view source, std::int64_t initial_from_ms);

// Saves `cursor` at `path` atomically (label "cursor"), with the errors of SaveJSONAtomic.
platform::Status SaveCursor(std::string_view path, const Cursor& cursor);

namespace detail {

// The rules that LoadCursor holds a stored position to. The poll cycle checks a detection against
// them before the cursor moves to it, so that no saved cursor is one that a restart refuses.

// Whether `id` is a base-10 integer from 1 to the int64 maximum: an optional sign, then digits
// only (leading zeros allowed).
bool IsValidCursorID(std::string_view id);

// Whether `time_ms` may stand as a cursor's FromMS: not negative.
bool IsValidCursorTime(std::int64_t time_ms);

}  // namespace detail

}  // namespace router
