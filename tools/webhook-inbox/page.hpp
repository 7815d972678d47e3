// The inbox's page: one HTML page that lists the stored incidents newest first and plays their
// clips, the JSON list that the page polls, and the stored files, served beside the incident
// routes of inbox.hpp:
//
//   /                                  the page: page.html, its style and script inline
//   /favicon.ico                       204: the page has no icon
//   /stored.json                       the newest kListedIncidents incidents (incident_list.hpp),
//                                      with an ETag
//   /stored/<dir name>/clip.mp4        a stored clip, video/mp4, with single byte ranges
//   /stored/<dir name>/metadata.json   its metadata as received
//
// These paths answer GET and HEAD only (405 otherwise), need no token, and reach nothing but a
// regular file directly inside an incident directory of the inbox directory, never through a
// symbolic link. Every answer carries a Content-Security-Policy that allows the page's own origin
// only (and its own inline style and script, by their SHA-256).
//
// Thread safety: AddPageRoutes on the thread that sets the server up; the routes are served on
// any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "incident_list.hpp"

namespace httplib {
class Server;
}

namespace inbox {

// page.html, embedded at build time.
extern const std::string_view kPageHtml;

// What a Range header asks of a file of `size` bytes.
struct RangeAnswer {
  enum class Kind : std::uint8_t { kWhole, kPart, kUnsatisfiable };
  Kind kind = Kind::kWhole;
  std::uint64_t offset = 0;  // kPart: the first byte and the number of bytes
  std::uint64_t length = 0;
  bool operator==(const RangeAnswer&) const = default;
};

// kPart for one range that overlaps the file ("bytes=F-L" with its end cut to the file,
// "bytes=F-", "bytes=-N" for the last N bytes); kUnsatisfiable for one range that starts at or
// after the end, or a suffix of 0 bytes; kWhole for no header, another unit, several ranges or a
// range that is malformed, all of which are answered with the whole file.
RangeAnswer ParseRange(std::string_view header, std::uint64_t size);

// Adds the page's routes to `server`; they must come before any route that matches the same
// paths. `dir` is the inbox directory; `incidents` answers /stored.json and must outlive the
// server.
void AddPageRoutes(httplib::Server& server, std::filesystem::path dir, IncidentList& incidents);

}  // namespace inbox
