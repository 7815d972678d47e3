#include "page.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "platform/base64.hpp"
#include "platform/file.hpp"
#include "stored_files.hpp"

namespace inbox {
namespace {

using httplib::Request;
using httplib::Response;
using platform::File;
using platform::Result;

constexpr std::size_t kReadPiece = 64 * 1024;

// The base64 SHA-256 of `text`, as a CSP hash source names it.
std::string Sha256Source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return "'sha256-" +
         platform::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), size)) +
         "'";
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
void ServeList(IncidentList& incidents, const Request& req, Response& res) {
  IncidentList::Listing list = incidents.List();
  res.set_header("ETag", list.etag);
  res.set_header("Connection", "close");
  if (req.get_header_value("If-None-Match") == list.etag) {
    res.status = 304;
    return;
  }
  res.set_content(std::move(list.json), "application/json");
}

// Answers "/stored/<dir name>/<file>". The library has decoded the path, so an encoded "/" is a
// "/" here too, and ".." or a link is refused like any name that is not a stored file's.
void ServeStored(const std::filesystem::path& dir, const Request& req, Response& res) {
  const std::string_view rest = std::string_view(req.path).substr(std::strlen("/stored/"));
  const std::size_t slash = rest.find('/');
  const std::string_view name = rest.substr(0, slash);
  const std::string_view file = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  if (!IsDirName(name) || (file != kClipFile && file != kMetadataFile)) return NotFound(res);
  const Result<File> dir_file = File::Open(dir.string(), O_RDONLY | O_DIRECTORY);
  if (!dir_file) return NotFound(res);
  std::optional<OpenFile> incident_dir = OpenAt(*dir_file, std::string(name), S_IFDIR);
  if (!incident_dir) return NotFound(res);
  std::optional<OpenFile> stored = OpenAt(incident_dir->file, std::string(file), S_IFREG);
  if (!stored) return NotFound(res);
  ServeFile(std::move(*stored), file == kClipFile ? "video/mp4" : "application/json",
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

void AddPageRoutes(httplib::Server& server, std::filesystem::path dir, IncidentList& incidents) {
  server.Get("/", PageRoute([](const Request&, Response& res) {
               res.set_content(kPageHtml.data(), kPageHtml.size(), "text/html; charset=utf-8");
             }));
  // No icon, said without an error in the browser's console.
  server.Get("/favicon.ico", PageRoute([](const Request&, Response& res) { res.status = 204; }));
  server.Get(R"(/stored\.json)", PageRoute([&incidents](const Request& req, Response& res) {
               ServeList(incidents, req, res);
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
