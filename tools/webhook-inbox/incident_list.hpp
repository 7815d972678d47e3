// The list of stored incidents that the page shows, kept in memory: read from the inbox directory
// once at start, then updated by the inbox from what it has in hand as it stores each incident,
// so that a change of the list reads no file however many incidents the inbox holds. Only when
// something else adds or removes an incident directory (a change of the directory that the
// inbox did not make, such as an incident removed by hand) is the directory read again.
//
// Thread safety: every member may be called from any thread; one mutex guards the list.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "platform/json.hpp"

namespace inbox {

// The most incidents that the list holds; it also gives how many are stored.
inline constexpr std::size_t kListedIncidents = 100;

// One row of the list.
struct ListedIncident {
  std::string id;  // the directory's name, which the URLs of its files use
  std::string delivery_id;
  std::string camera_id;
  std::string label;
  double confidence = 0;
  std::int64_t time_ms = 0;
  bool described = false;            // the metadata was read: camera, label, confidence, time
  std::int64_t stored_ms = 0;        // when the directory last changed
  std::int64_t clip_bytes = -1;      // -1: no clip
  std::int64_t metadata_bytes = -1;  // -1: no metadata.json
  std::string clip_omitted;          // why the sender left the clip out, as its metadata says
  bool is_signed = false;            // its signature was verified ("signed")
  std::int64_t secret = 0;           // by the secret at this position of SIGNING_SECRETS; 0: none
};
constexpr auto JsonFields(std::type_identity<ListedIncident>) {
  namespace json = platform::json;
  return std::tuple{json::Field("id", &ListedIncident::id),
                    json::Field("delivery_id", &ListedIncident::delivery_id),
                    json::Field("camera_id", &ListedIncident::camera_id),
                    json::Field("label", &ListedIncident::label),
                    json::Field("confidence", &ListedIncident::confidence),
                    json::Field("time_ms", &ListedIncident::time_ms),
                    json::Field("described", &ListedIncident::described),
                    json::Field("stored_ms", &ListedIncident::stored_ms),
                    json::Field("clip_bytes", &ListedIncident::clip_bytes),
                    json::Field("metadata_bytes", &ListedIncident::metadata_bytes),
                    json::Field("clip_omitted", &ListedIncident::clip_omitted, json::kOmitEmpty),
                    json::Field("signed", &ListedIncident::is_signed),
                    json::Field("signed_with_secret", &ListedIncident::secret)};
}

// What the inbox has in hand of an incident that it has just moved into its directory.
struct StoredIncident {
  std::string dir_name;
  const std::string* metadata = nullptr;  // the text of metadata.json; null when there is none
  std::int64_t clip_bytes = -1;           // -1: no clip
  std::int64_t secret = 0;                // position of the secret that verified it; 0: unsigned
};

// The text of signature.json (stored_files.hpp) for a delivery verified with the secret at
// position `secret` (from 1) of SIGNING_SECRETS.
std::string SignatureJson(std::string_view webhook_id, std::int64_t webhook_timestamp,
                          std::int64_t secret);

class IncidentList {
 public:
  // The answer to a request for the list.
  struct Listing {
    std::string etag;  // quoted; changes whenever the list does
    std::string json;  // {"total":N,"incidents":[the newest kListedIncidents rows]}
  };

  // `dir` is the inbox directory, read by Load and when it changes behind the inbox's back.
  explicit IncidentList(std::filesystem::path dir);

  // Reads every incident directory of the inbox directory, replacing the rows held.
  void Load();

  // Sets the row of `incident`, replacing the row of an earlier delivery with its id. Reads no
  // file: only the incident directory's time of change is asked of the system.
  void Stored(const StoredIncident& incident);

  // The newest kListedIncidents rows: by detection time, or by the time stored for those without
  // metadata.
  Listing List();

 private:
  // What shows that the inbox directory changed: its time of change and its number of links, which
  // follows the number of its subdirectories.
  struct DirStamp {
    struct timespec mtime {};
    nlink_t links = 0;
    bool operator==(const DirStamp& o) const {
      return mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && links == o.links;
    }
  };
  using OrderKey = std::tuple<std::int64_t, std::string>;  // sorted newest first

  DirStamp Stamp() const;
  static OrderKey KeyOf(const ListedIncident& row);
  void Put(ListedIncident row);  // mu_ held
  void LoadLocked();             // mu_ held

  const std::filesystem::path dir_;
  const std::string start_ms_;  // makes the ETag differ from one run of the inbox to the next

  std::mutex mu_;
  // Guarded by mu_: the rows by directory name, their order, the list's version and its JSON
  // once written, and the stamp of the directory when the rows last matched it.
  std::map<std::string, ListedIncident, std::less<>> rows_;
  std::set<OrderKey, std::greater<>> order_;
  std::uint64_t version_ = 0;
  std::string json_;  // empty: to be written for version_
  DirStamp seen_;
};

}  // namespace inbox
