#include "page.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pelvane/router/records.hpp"
#include "platform/file.hpp"
#include "platform/json.hpp"

namespace inbox {
namespace {

namespace fs = std::filesystem;
using httplib::Request;
using httplib::Response;
using platform::File;
using platform::Result;

constexpr std::size_t kMaxMetadataBytes = 1 << 20;
constexpr std::size_t kReadPiece = 64 * 1024;
constexpr std::string_view kClip = "clip.mp4";
constexpr std::string_view kMetadata = "metadata.json";

// A stored file, open, with what fstat says of it.
struct OpenFile {
  File file;
  struct stat st;
};

// Opens `name` inside the directory `dir` without following a symbolic link; only a file of
// type `type` (S_IFREG or S_IFDIR) counts.
std::optional<OpenFile> OpenAt(const File& dir, const std::string& name, mode_t type) {
  const int flags = O_RDONLY | O_NOFOLLOW | (type == S_IFDIR ? O_DIRECTORY : 0);
  Result<File> file = dir.OpenAt(name, flags);
  if (!file) return std::nullopt;
  Result<struct stat> st = file->Stat();
  if (!st || (st->st_mode & S_IFMT) != type) return std::nullopt;
  return OpenFile{std::move(*file), *st};
}

// A name that SafeDirName can give: [A-Za-z0-9._%-], never "." first, so never "." or "..".
bool IsDirName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '%';
  });
}

// The delivery id that SafeDirName turned into `name`.
std::string DeliveryIdOf(std::string_view name) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size() && hex(name[i + 1]) >= 0 && hex(name[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(name[i + 1]) * 16 + hex(name[i + 2])));
      i += 2;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

std::int64_t MillisOf(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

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
                    json::Field("clip_omitted", &ListedIncident::clip_omitted, json::kOmitEmpty)};
}

struct StoredList {
  std::int64_t total = 0;  // incidents stored, of which `incidents` holds the newest
  std::vector<ListedIncident> incidents;
};
constexpr auto JsonFields(std::type_identity<StoredList>) {
  namespace json = platform::json;
  return std::tuple{json::Field("total", &StoredList::total),
                    json::Field("incidents", &StoredList::incidents)};
}

// The incident in directory `name` of `dir`; nullopt when it is no incident directory.
std::optional<ListedIncident> ReadIncident(const File& dir, const std::string& name) {
  std::optional<OpenFile> incident_dir = OpenAt(dir, name, S_IFDIR);
  if (!incident_dir) return std::nullopt;
  ListedIncident row;
  row.id = name;
  row.delivery_id = DeliveryIdOf(name);
  row.stored_ms = MillisOf(incident_dir->st.st_mtim);
  const File& files = incident_dir->file;
  if (std::optional<OpenFile> clip = OpenAt(files, std::string(kClip), S_IFREG)) {
    row.clip_bytes = clip->st.st_size;
  }
  std::optional<OpenFile> metadata = OpenAt(files, std::string(kMetadata), S_IFREG);
  if (!metadata) return row;
  row.metadata_bytes = metadata->st.st_size;
  if (metadata->st.st_size > static_cast<off_t>(kMaxMetadataBytes)) return row;
  std::string text(static_cast<std::size_t>(metadata->st.st_size), '\0');
  const Result<std::size_t> n = metadata->file.ReadAt(text, 0);
  router::Incident incident;
  if (!n || *n != text.size() || !platform::json::Unmarshal(text, incident)) return row;
  row.camera_id = std::move(incident.CameraID);
  row.label = std::move(incident.Detection.Label);
  row.confidence = incident.Detection.Confidence;
  row.time_ms = incident.Detection.TimeMS;
  row.clip_omitted = std::move(incident.Clip.Omitted);
  row.described = true;
  return row;
}

// The newest kListedIncidents incidents of `dir` as JSON: by detection time, or by the time
// stored for those without metadata.
std::string ListStored(const fs::path& dir) {
  StoredList list;
  const Result<File> dir_file = File::Open(dir.string(), O_RDONLY | O_DIRECTORY);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; dir_file && !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsDirName(name)) continue;
    if (std::optional<ListedIncident> row = ReadIncident(*dir_file, name)) {
      list.incidents.push_back(std::move(*row));
    }
  }
  const auto newest_first = [](const ListedIncident& r) {
    return std::tuple(r.described ? r.time_ms : r.stored_ms, std::string_view(r.id));
  };
  std::ranges::sort(list.incidents, std::greater<>(), newest_first);
  list.total = static_cast<std::int64_t>(list.incidents.size());
  if (list.incidents.size() > kListedIncidents) list.incidents.resize(kListedIncidents);
  // Every number here is finite, so writing cannot fail.
  return platform::json::Marshal(list).value_or("{}") + "\n";
}

// The base64 SHA-256 of `text`, as a CSP hash source names it.
std::string Sha256Source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string b64(4 * ((size + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(size));
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

// The text between the page's `open` and `close` tags.
std::string_view Between(std::string_view open, std::string_view close) {
  const std::size_t begin = kPageHtml.find(open) + open.size();
  return kPageHtml.substr(begin, kPageHtml.find(close, begin) - begin);
}

const std::string& SecurityPolicy() {
  static const std::string policy =
      "default-src 'self'; script-src " + Sha256Source(Between("<script>", "</script>")) +
      "; style-src " + Sha256Source(Between("<style>", "</style>")) +
      "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return policy;
}

// Answers `file` (regular, open) with byte ranges as `range_header` asks.
void ServeFile(OpenFile file, std::string_view content_type, const std::string& range_header,
               Response& res) {
  const auto size = static_cast<std::uint64_t>(file.st.st_size);
  const RangeAnswer range = ParseRange(range_header, size);
  res.set_header("Accept-Ranges", "bytes");
  if (range.kind == RangeAnswer::Kind::kUnsatisfiable) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  std::uint64_t offset = 0;
  std::uint64_t length = size;
  res.status = 200;
  if (range.kind == RangeAnswer::Kind::kPart) {
    offset = range.offset;
    length = range.length;
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                        std::to_string(offset + length - 1) + "/" +
                                        std::to_string(size));
  }
  if (length == 0) {
    res.set_content("", std::string(content_type));
    return;
  }
  // The provider owns the descriptor, which closes when the answer is gone, on every path. A
  // file cut short after it was measured ends the answer early, and the connection with it.
  auto stored = std::make_shared<const File>(std::move(file.file));
  const auto read = [stored, offset](std::size_t at, std::size_t want, httplib::DataSink& sink) {
    char buf[kReadPiece];
    const Result<std::size_t> n =
        stored->ReadAt(std::span<char>(buf, std::min(want, sizeof buf)), offset + at);
    return n && *n > 0 && sink.write(buf, *n);
  };
  res.set_content_provider(static_cast<std::size_t>(length), std::string(content_type), read);
}

void NotFound(Response& res) {
  res.status = 404;
  res.set_content("not found\n", "text/plain; charset=utf-8");
}

// Wraps a GET route of the page: the headers that every answer carries, and the Range header
// left to the route. cpp-httplib would otherwise cut the answer once more by the ranges it
// parsed, with a Content-Range that can run past the end. The request is the server's own
// non-const object, which the handler only sees through a const reference.
httplib::Server::Handler PageRoute(std::function<void(const Request&, Response&)> route) {
  return [route = std::move(route)](const Request& req, Response& res) {
    const_cast<Request&>(req).ranges.clear();
    res.set_header("Content-Security-Policy", SecurityPolicy());
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cross-Origin-Resource-Policy", "same-origin");
    res.set_header("Cache-Control", "no-cache");
    route(req, res);
  };
}

// Answers the list, or 304 when the page has it already. The page polls; answering with a
// closed connection keeps no server thread waiting on an idle page between polls.
void ServeList(const fs::path& dir, const std::string& version, const Request& req, Response& res) {
  // With the directory's own time of change, an incident removed by hand leaves the list too.
  struct stat st {};
  ::stat(dir.c_str(), &st);
  const std::string etag = "\"" + version + "-" + std::to_string(st.st_mtim.tv_sec) + "." +
                           std::to_string(st.st_mtim.tv_nsec) + "\"";
  res.set_header("ETag", etag);
  res.set_header("Connection", "close");
  if (req.get_header_value("If-None-Match") == etag) {
    res.status = 304;
    return;
  }
  res.set_content(ListStored(dir), "application/json");
}

// Answers "/stored/<dir name>/<file>". The library has decoded the path, so an encoded "/" is a
// "/" here too, and ".." or a link is refused like any name that is not a stored file's.
void ServeStored(const fs::path& dir, const Request& req, Response& res) {
  const std::string_view rest = std::string_view(req.path).substr(std::strlen("/stored/"));
  const std::size_t slash = rest.find('/');
  const std::string_view name = rest.substr(0, slash);
  const std::string_view file = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  if (!IsDirName(name) || (file != kClip && file != kMetadata)) return NotFound(res);
  const Result<File> dir_file = File::Open(dir.string(), O_RDONLY | O_DIRECTORY);
  if (!dir_file) return NotFound(res);
  std::optional<OpenFile> incident_dir = OpenAt(*dir_file, std::string(name), S_IFDIR);
  if (!incident_dir) return NotFound(res);
  std::optional<OpenFile> stored = OpenAt(incident_dir->file, std::string(file), S_IFREG);
  if (!stored) return NotFound(res);
  ServeFile(std::move(*stored), file == kClip ? "video/mp4" : "application/json",
            req.get_header_value("Range"), res);
}

}  // namespace

RangeAnswer ParseRange(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  const RangeAnswer whole;
  if (header.size() < kUnit.size() || header.substr(0, kUnit.size()) != kUnit) return whole;
  const std::string_view range = header.substr(kUnit.size());
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return whole;
  // Digits only; a number past 2^64 - 1 saturates, which only ever means "past the end".
  const auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto d = static_cast<std::uint64_t>(c - '0');
      v = v > (std::numeric_limits<std::uint64_t>::max() - d) / 10
              ? std::numeric_limits<std::uint64_t>::max()
              : v * 10 + d;
    }
    return v;
  };
  const std::string_view first_text = range.substr(0, dash);
  const std::string_view last_text = range.substr(dash + 1);
  const std::optional<std::uint64_t> first = number(first_text);
  const std::optional<std::uint64_t> last = number(last_text);
  if (first_text.empty()) {
    if (!last) return whole;
    if (*last == 0 || size == 0) return {.kind = RangeAnswer::Kind::kUnsatisfiable};
    const std::uint64_t length = std::min(*last, size);
    return {.kind = RangeAnswer::Kind::kPart, .offset = size - length, .length = length};
  }
  if (!first || (!last_text.empty() && (!last || *last < *first))) return whole;
  if (*first >= size) return {.kind = RangeAnswer::Kind::kUnsatisfiable};
  const std::uint64_t end = last ? std::min(*last, size - 1) : size - 1;
  return {.kind = RangeAnswer::Kind::kPart, .offset = *first, .length = end - *first + 1};
}

void AddPageRoutes(httplib::Server& server, std::filesystem::path dir,
                   std::function<std::string()> version) {
  server.Get("/", PageRoute([](const Request&, Response& res) {
               res.set_content(kPageHtml.data(), kPageHtml.size(), "text/html; charset=utf-8");
             }));
  // No icon, said without an error in the browser's console.
  server.Get("/favicon.ico", PageRoute([](const Request&, Response& res) { res.status = 204; }));
  server.Get(R"(/stored\.json)",
             PageRoute([dir, version = std::move(version)](const Request& req, Response& res) {
               ServeList(dir, version(), req, res);
             }));
  server.Get("/stored/.*",
             PageRoute([dir](const Request& req, Response& res) { ServeStored(dir, req, res); }));

  // Other methods on these paths: answered at once, the body unread, the connection closed.
  const std::string paths = R"(/|/favicon\.ico|/stored\.json|/stored/.*)";
  const auto not_allowed = [](Response& res) {
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    res.set_header("Connection", "close");
    res.set_content("only GET and HEAD\n", "text/plain; charset=utf-8");
  };
  const auto with_body = [not_allowed](const Request&, Response& res,
                                       const httplib::ContentReader&) { not_allowed(res); };
  const auto without_body = [not_allowed](const Request&, Response& res) { not_allowed(res); };
  server.Post(paths, with_body);
  server.Put(paths, with_body);
  server.Patch(paths, with_body);
  server.Delete(paths, with_body);
  server.Options(paths, without_body);
}

}  // namespace inbox
