#include "incident_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "pelvane/router/records.hpp"
#include "stored_files.hpp"

namespace inbox {
namespace {

namespace fs = std::filesystem;
using platform::File;
using platform::Result;

std::int64_t MillisOf(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// Fills the fields of `row` that the metadata gives; leaves it undescribed when the text is no
// incident.
void Describe(std::string_view metadata, ListedIncident& row) {
  row.metadata_bytes = static_cast<std::int64_t>(metadata.size());
  router::Incident incident;
  if (!platform::json::Unmarshal(metadata, incident)) return;
  row.camera_id = std::move(incident.CameraID);
  row.label = std::move(incident.Detection.Label);
  row.confidence = incident.Detection.Confidence;
  row.time_ms = incident.Detection.TimeMS;
  row.clip_omitted = std::move(incident.Clip.Omitted);
  row.described = true;
}

// signature.json as the inbox writes it.
struct SignatureRecord {
  std::string webhook_id;
  std::int64_t webhook_timestamp = 0;
  std::int64_t secret = 0;
};
constexpr auto JsonFields(std::type_identity<SignatureRecord>) {
  namespace json = platform::json;
  return std::tuple{json::Field("webhook_id", &SignatureRecord::webhook_id),
                    json::Field("webhook_timestamp", &SignatureRecord::webhook_timestamp),
                    json::Field("signed_with_secret", &SignatureRecord::secret)};
}

// The text of the small regular file `name` in `dir`; nullopt when it is missing or too large.
std::optional<std::string> ReadSmall(const File& dir, std::string_view name, off_t* size) {
  std::optional<OpenFile> file = OpenAt(dir, std::string(name), S_IFREG);
  if (!file) return std::nullopt;
  if (size != nullptr) *size = file->st.st_size;
  if (file->st.st_size > static_cast<off_t>(kMaxMetadataBytes)) return std::nullopt;
  std::string text(static_cast<std::size_t>(file->st.st_size), '\0');
  const Result<std::size_t> n = file->file.ReadAt(text, 0);
  if (!n || *n != text.size()) return std::nullopt;
  return text;
}

// The incident in directory `name` of `dir`, read from its files; nullopt when it is no incident
// directory.
std::optional<ListedIncident> ReadIncident(const File& dir, const std::string& name) {
  std::optional<OpenFile> incident_dir = OpenAt(dir, name, S_IFDIR);
  if (!incident_dir) return std::nullopt;
  ListedIncident row;
  row.id = name;
  row.delivery_id = DeliveryIdOf(name);
  row.stored_ms = MillisOf(incident_dir->st.st_mtim);
  const File& files = incident_dir->file;
  if (std::optional<OpenFile> clip = OpenAt(files, std::string(kClipFile), S_IFREG)) {
    row.clip_bytes = clip->st.st_size;
  }
  off_t metadata_size = -1;
  if (std::optional<std::string> metadata = ReadSmall(files, kMetadataFile, &metadata_size)) {
    Describe(*metadata, row);
  } else {
    row.metadata_bytes = metadata_size;
  }
  SignatureRecord signature;
  if (std::optional<std::string> text = ReadSmall(files, kSignatureFile, nullptr);
      text && platform::json::Unmarshal(*text, signature) && signature.secret > 0) {
    row.is_signed = true;
    row.secret = signature.secret;
  }
  return row;
}

struct ListJson {
  std::int64_t total = 0;  // incidents stored, of which `incidents` holds the newest
  std::vector<ListedIncident> incidents;
};
constexpr auto JsonFields(std::type_identity<ListJson>) {
  namespace json = platform::json;
  return std::tuple{json::Field("total", &ListJson::total),
                    json::Field("incidents", &ListJson::incidents)};
}

}  // namespace

std::string SignatureJson(std::string_view webhook_id, std::int64_t webhook_timestamp,
                          std::int64_t secret) {
  return platform::json::Marshal(SignatureRecord{.webhook_id = std::string(webhook_id),
                                                 .webhook_timestamp = webhook_timestamp,
                                                 .secret = secret})
             .value_or("{}") +
         "\n";
}

IncidentList::IncidentList(fs::path dir)
    : dir_(std::move(dir)), start_ms_(std::to_string(tools::NowMS())) {}

IncidentList::DirStamp IncidentList::Stamp() const {
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0) return {};
  return {.mtime = st.st_mtim, .links = st.st_nlink};
}

IncidentList::OrderKey IncidentList::KeyOf(const ListedIncident& row) {
  return {row.described ? row.time_ms : row.stored_ms, row.id};
}

void IncidentList::Put(ListedIncident row) {
  auto [it, added] = rows_.try_emplace(row.id);
  if (!added) order_.erase(KeyOf(it->second));
  order_.insert(KeyOf(row));
  it->second = std::move(row);
}

void IncidentList::LoadLocked() {
  // The stamp first: a change made while the directory is read shows as a change next time.
  seen_ = Stamp();
  rows_.clear();
  order_.clear();
  ++version_;
  json_.clear();
  const Result<File> dir_file = File::Open(dir_.string(), O_RDONLY | O_DIRECTORY);
  if (!dir_file) return;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsDirName(name)) continue;
    if (std::optional<ListedIncident> row = ReadIncident(*dir_file, name)) Put(std::move(*row));
  }
}

void IncidentList::Load() {
  std::lock_guard lock(mu_);
  LoadLocked();
}

void IncidentList::Stored(const StoredIncident& incident) {
  ListedIncident row;
  row.id = incident.dir_name;
  row.delivery_id = DeliveryIdOf(incident.dir_name);
  row.clip_bytes = incident.clip_bytes;
  if (incident.metadata != nullptr) Describe(*incident.metadata, row);
  row.is_signed = incident.secret > 0;
  row.secret = incident.secret;
  // The directory's own time of change, as Load reads it: the page plays a clip again when it
  // changes.
  struct stat st {};
  if (::stat((dir_ / incident.dir_name).c_str(), &st) == 0) row.stored_ms = MillisOf(st.st_mtim);

  std::lock_guard lock(mu_);
  Put(std::move(row));
  ++version_;
  json_.clear();
  seen_ = Stamp();  // the inbox's own change, which needs no reading
}

IncidentList::Listing IncidentList::List() {
  std::lock_guard lock(mu_);
  if (Stamp() != seen_) LoadLocked();
  if (json_.empty()) {
    ListJson list;
    list.total = static_cast<std::int64_t>(rows_.size());
    for (const OrderKey& key : order_) {
      if (list.incidents.size() == kListedIncidents) break;
      list.incidents.push_back(rows_.find(std::get<1>(key))->second);
    }
    // Every number here is finite, so writing cannot fail.
    json_ = platform::json::Marshal(list).value_or("{}") + "\n";
  }
  return {.etag = "\"" + start_ms_ + "-" + std::to_string(version_) + "\"", .json = json_};
}

}  // namespace inbox
