#include "inbox.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/clock.hpp"
#include "common/server.hpp"
#include "common/splitmix.hpp"
#include "form_reader.hpp"
#include "incident_json.hpp"
#include "incident_list.hpp"
#include "journal.hpp"
#include "page.hpp"
#include "platform/file.hpp"
#include "platform/json.hpp"
#include "platform/webhook_signature.hpp"
#include "stored_files.hpp"

namespace inbox {
namespace {

namespace fs = std::filesystem;
using platform::ErrnoOf;
using platform::Error;
using platform::Fail;
using platform::File;
using platform::PosixError;
using platform::Result;
using platform::Status;
using tools::NowMS;

constexpr char kHexUpper[] = "0123456789ABCDEF";

// One fault drawn for a request.
struct Fault {
  FaultKind kind = FaultKind::kStatus;
  int status = 0;                     // kStatus
  std::chrono::milliseconds hang{0};  // kHang
  bool hang_before_reading = false;   // kHang: before the body is read, else before answering
};

std::string Hex32(std::uint32_t v) {
  static constexpr char kHexLower[] = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kHexLower[v & 0xF];
  return out;
}

Error FsError(std::string_view what, const std::error_code& ec) {
  return PosixError(what, ec.value());
}

// A value for a key=value line: bare when it is printable ASCII without space, quote or "=",
// otherwise quoted with backslash escapes, so that an id from outside cannot forge a line.
std::string LineValue(std::string_view s) {
  bool bare = !s.empty();
  for (const char c : s) {
    if (c <= ' ' || c >= 0x7F || c == '"' || c == '=') bare = false;
  }
  if (bare) return std::string(s);
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7F) {
      out.append("\\x").push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

// A file of a request's temporary directory, written from the start. Its errors reach the
// sender, so they name the file by its base name ("create clip.mp4: ...") or not at all ("write:
// ...", "close: ..."), never by the server's path.
class OutputFile {
 public:
  Status Create(const fs::path& path) {
    Result<File> file = File::Open(path.string(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!file) {
      return Fail(PosixError("create " + path.filename().string(), ErrnoOf(file.error())));
    }
    file_ = File::Adopt(file->Release(), "");
    return {};
  }
  Status Write(std::string_view data) { return file_.WriteAll(data); }
  Status Close() { return file_.Close(); }

 private:
  File file_;
};

// A directory for one request's files, removed with whatever is left in it.
class TempDir {
 public:
  TempDir() = default;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

  Status Create(const fs::path& parent) {
    std::string templ = (parent / "XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr)
      return Fail(PosixError("create temporary directory", errno));
    path_ = templ;
    return {};
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// The signature of one request, checked over its raw body as the bytes arrive when the inbox has
// signing keys. Without keys every request passes, unsigned.
class SignatureCheck {
 public:
  SignatureCheck(const std::optional<platform::SigningKeys>& keys, const httplib::Request& req) {
    if (!keys) return;
    id_ = req.get_header_value(std::string(platform::kWebhookIdHeader));
    timestamp_ = req.get_header_value(std::string(platform::kWebhookTimestampHeader));
    const std::string signature =
        req.get_header_value(std::string(platform::kWebhookSignatureHeader));
    Result<platform::WebhookVerifier> verifier = platform::WebhookVerifier::Start(
        *keys, {.id = id_, .timestamp = timestamp_, .signature = signature}, NowMS() / 1000);
    if (verifier) {
      verifier_.emplace(std::move(*verifier));
    } else {
      error_ = std::move(verifier).error();
    }
  }

  void Update(std::string_view data) {
    if (!verifier_ || error_) return;
    if (Status s = verifier_->Update(data); !s) error_ = std::move(s).error();
  }

  // After the whole body: the position (from 1) of the secret that verified it, 0 without keys;
  // or why the signature is missing, stale or wrong. Once only.
  Result<std::int64_t> Finish() {
    if (!error_ && verifier_) {
      Result<std::size_t> key = verifier_->Finish();
      if (key) return static_cast<std::int64_t>(*key) + 1;
      error_ = std::move(key).error();
    }
    if (error_) {
      refused_ = true;
      return Fail(*error_);
    }
    return 0;
  }

  // Whether Finish refused the request.
  bool Refused() const { return refused_; }
  // The verified webhook-id and webhook-timestamp.
  const std::string& Id() const { return id_; }
  std::int64_t Timestamp() const {
    std::int64_t t = 0;
    std::from_chars(timestamp_.data(), timestamp_.data() + timestamp_.size(), t);
    return t;
  }

 private:
  std::string id_;
  std::string timestamp_;
  std::optional<platform::WebhookVerifier> verifier_;
  std::optional<Error> error_;
  bool refused_ = false;
};

// What a request brought that Store puts in place.
struct Received {
  std::string dir_name;
  std::string delivery_id;
  const std::string* metadata = nullptr;  // the metadata part's text; null for a plain upload
  bool has_clip = false;
  std::uint64_t clip_bytes = 0;
  std::uint32_t clip_crc32 = 0;
  std::string clip_omitted;  // why the incident came without its clip
  std::int64_t secret = 0;   // the position of the secret that verified it; 0: unsigned
};

// Takes the two parts of an incident form: the metadata into memory, the clip onto disk.
class IncidentParts final : public PartHandler {
 public:
  explicit IncidentParts(const fs::path& clip_path) : clip_path_(clip_path) {}

  Status BeginPart(const Fields& headers) override {
    ++parts_;
    if (parts_ > 2) return Fail("form has more than two parts");
    const bool metadata = parts_ == 1;
    const std::string want_name = metadata ? "metadata" : "clip";
    const std::string want_type = metadata ? "application/json" : "video/mp4";

    auto disposition = headers.find("content-disposition");
    if (disposition == headers.end())
      return Fail("part " + want_name + " lacks Content-Disposition");
    Result<Disposition> d = ParseDisposition(disposition->second);
    if (!d) return Fail(std::move(d).error());
    if (d->type != "form-data") return Fail("part " + want_name + " is not form-data");
    auto name = d->params.find("name");
    if (name == d->params.end() || name->second != want_name) {
      return Fail("part " + std::to_string(parts_) + " must be named " + want_name);
    }
    auto type = headers.find("content-type");
    if (type == headers.end() || type->second != want_type) {
      return Fail("part " + want_name + " must have Content-Type " + want_type);
    }
    if (!metadata) {
      auto filename = d->params.find("filename");
      if (filename == d->params.end() || filename->second.empty()) {
        return Fail("part clip lacks a filename");
      }
      filename_ = filename->second;
      PLATFORM_RETURN_IF_ERROR(clip_.Create(clip_path_));
    }
    return {};
  }

  Status PartData(std::string_view data) override {
    if (parts_ == 1) {
      if (metadata_.size() + data.size() > kMaxMetadataBytes) {
        return Fail("part metadata exceeds 1048576 bytes");
      }
      metadata_.append(data);
      return {};
    }
    clip_bytes_ += data.size();
    clip_crc_ = Crc32(clip_crc_, data);
    return clip_.Write(data);
  }

  Status EndPart() override {
    if (parts_ == 2) return clip_.Close();
    return {};
  }

  // Checks what only the whole form shows. `clip_omitted`: the metadata says why the clip was
  // left out, so the metadata part may come alone.
  Status Finish(bool clip_omitted) const {
    if (parts_ == 1 && clip_omitted) return {};
    if (parts_ < 2) return Fail("form has " + std::to_string(parts_) + " parts, not two");
    if (clip_bytes_ == 0) return Fail("part clip is empty");
    return {};
  }

  bool HasClip() const { return parts_ == 2; }

  const std::string& Metadata() const { return metadata_; }
  std::uint64_t ClipBytes() const { return clip_bytes_; }
  std::uint32_t ClipCrc32() const { return clip_crc_; }

 private:
  fs::path clip_path_;
  int parts_ = 0;
  std::string metadata_;
  std::string filename_;
  OutputFile clip_;
  std::uint64_t clip_bytes_ = 0;
  std::uint32_t clip_crc_ = 0;
};

}  // namespace

std::string_view FaultKindName(FaultKind kind) {
  static constexpr std::string_view kNames[kFaultKindCount] = {"status", "lost_answer", "hang",
                                                               "early_answer"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::uint32_t Crc32(std::uint32_t crc, std::string_view data) {
  static const auto kTable = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320 ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (const char ch : data) {
    crc = kTable[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}

std::optional<std::string> SafeDirName(std::string_view delivery_id) {
  if (delivery_id.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < delivery_id.size(); ++i) {
    const char ch = delivery_id[i];
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                       (ch >= '0' && ch <= '9') || ch == '_' || ch == '-' || (ch == '.' && i > 0);
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0xF]);
    }
  }
  if (out.size() > 255) return std::nullopt;
  return out;
}

struct Inbox::Impl {
  explicit Impl(fs::path dir) : listed(std::move(dir)) {}

  Options options;
  LineSink report;
  LineSink log;
  std::unique_ptr<httplib::Server> server;      // over TLS when options.tls_cert is set
  std::optional<platform::Error> server_error;  // why the TLS server could not be made
  std::atomic<long> requests = 0;
  IncidentList listed;  // what the page lists; loaded by Bind
  File journal;         // open from Bind on

  std::mutex mu;
  std::condition_variable stop_cv;  // wakes hangs when `stopping` is set
  // Guarded by mu: how often each delivery id was stored; calls of the sinks; writes to the
  // journal; the chaos generator and counts.
  std::map<std::string, int, std::less<>> stored;
  std::optional<tools::SplitMix> chaos;
  std::array<std::int64_t, kFaultKindCount> fault_counts{};
  bool stopping = false;

  void Handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& reader);
  // The fault for the next authorised request, if chaos mode draws one; counted.
  std::optional<Fault> NextFault();
  // Waits `d` or until Stop.
  void Hang(std::chrono::milliseconds d);
  void Journal(const JournalEntry& entry);
  // Reads the body through `receive`, which sees the raw bytes of a multipart body too, as
  // `signature` does.
  static bool ReadBody(const httplib::Request& req, const httplib::ContentReader& reader,
                       const std::function<bool(std::string_view)>& receive,
                       SignatureCheck* signature = nullptr);
  // Reads, checks and stores one incident; returns the answer's body. `stored_status` is the
  // status that the report line and the repeat count go with.
  Result<std::string> Receive(const httplib::Request& req, const std::string& content_type,
                              const httplib::ContentReader& reader, SignatureCheck& signature,
                              int stored_status, JournalEntry& entry);
  // Stores a plain upload to kRawPath whole as clip.mp4; returns the answer's body.
  Result<std::string> ReceiveRaw(const httplib::Request& req, const httplib::ContentReader& reader,
                                 SignatureCheck& signature, int stored_status, JournalEntry& entry);
  // Puts the incident whose files `tmp` holds in place as DIR/<dir_name>, replacing every file of
  // an earlier delivery with its id; counts, lists and reports it and returns the answer's body.
  Result<std::string> Store(const TempDir& tmp, const Received& got,
                            const SignatureCheck& signature, int stored_status,
                            JournalEntry& entry);
  void Refuse(httplib::Response& res, int status, std::string_view reason);
};

bool Inbox::Impl::ReadBody(const httplib::Request& req, const httplib::ContentReader& reader,
                           const std::function<bool(std::string_view)>& receive,
                           SignatureCheck* signature) {
  // cpp-httplib hands a multipart body only to its own form parser, which finds a part's name
  // only when it comes first and quoted; pelvane writes bare tokens in byte order
  // ("form-data; filename=...; name=clip"). Without a Content-Type the library passes the raw
  // body through instead. The request is the server's own non-const object, which the handler
  // only sees through a const reference, so the change is well defined.
  const_cast<httplib::Request&>(req).headers.erase("Content-Type");
  return reader([&](const char* data, std::size_t size) {
    if (signature != nullptr) signature->Update(std::string_view(data, size));
    return receive(std::string_view(data, size));
  });
}

void Inbox::Impl::Refuse(httplib::Response& res, int status, std::string_view reason) {
  res.status = status;
  std::string body = "{\"error\":";
  platform::json::AppendString(body, reason);
  body += "}\n";
  res.set_content(body, "application/json");
  std::lock_guard lock(mu);
  log("refused status=" + std::to_string(status) + " reason=" + LineValue(reason));
}

std::optional<Fault> Inbox::Impl::NextFault() {
  std::lock_guard lock(mu);
  if (!chaos || chaos->Uniform() >= options.chaos->rate) return std::nullopt;
  static constexpr int kStatuses[] = {429, 500, 502, 503, 504};
  Fault f;
  f.kind = static_cast<FaultKind>(chaos->Below(kFaultKindCount));
  switch (f.kind) {
    case FaultKind::kStatus:
      f.status = kStatuses[chaos->Below(std::size(kStatuses))];
      break;
    case FaultKind::kHang:
      f.hang = std::chrono::milliseconds(100 + chaos->Below(2900));
      f.hang_before_reading = chaos->Below(2) == 0;
      break;
    case FaultKind::kLostAnswer:
    case FaultKind::kEarlyAnswer:
      break;
  }
  ++fault_counts[static_cast<std::size_t>(f.kind)];
  return f;
}

void Inbox::Impl::Hang(std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  stop_cv.wait_for(lock, d, [&] { return stopping; });
}

void Inbox::Impl::Journal(const JournalEntry& entry) {
  if (!journal.IsOpen()) return;
  Result<std::string> line = platform::json::Marshal(entry);
  if (!line) return;
  line->push_back('\n');
  std::lock_guard lock(mu);
  // Written whole under the lock to a file opened for appending, so that lines never mix.
  if (!journal.WriteAll(*line)) log("journal write failed");
}

void Inbox::Impl::Handle(const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
  JournalEntry entry;
  entry.begin_ms = NowMS();
  entry.delivery_id = req.get_header_value("X-Zanth-Delivery-ID");
  const auto finish = [&] {
    entry.end_ms = NowMS();
    entry.status = res.status;
    Journal(entry);
  };
  const long n = ++requests;
  const std::string content_type = req.get_header_value("Content-Type");
  const auto drain = [&] { return ReadBody(req, reader, [](std::string_view) { return true; }); };
  const auto refuse = [&](int status, const std::string& reason) {
    entry.reason = reason;
    Refuse(res, status, reason);
  };

  if (n <= options.fail_first) {
    drain();
    refuse(500, "failing request " + std::to_string(n) + " on purpose");
    return finish();
  }
  if (!options.token.empty() &&
      req.get_header_value("Authorization") != "Bearer " + options.token) {
    drain();
    refuse(401, "missing or wrong bearer token");
    return finish();
  }

  const std::optional<Fault> fault = NextFault();
  if (fault) entry.fault = FaultKindName(fault->kind);
  const FaultKind kind = fault ? fault->kind : FaultKind::kStatus;
  if (fault && kind == FaultKind::kEarlyAnswer) {
    // The body stays unread; closing the connection is the only way on from here.
    res.set_header("Connection", "close");
    refuse(503, "answering before reading on purpose");
    return finish();
  }
  if (fault && kind == FaultKind::kHang && fault->hang_before_reading) Hang(fault->hang);
  if (fault && kind == FaultKind::kStatus) {
    drain();
    refuse(fault->status, "injected status " + std::to_string(fault->status));
    return finish();
  }

  const int status = fault && kind == FaultKind::kLostAnswer ? 500 : options.status;
  SignatureCheck signature(options.signing_keys, req);
  Result<std::string> body = req.path == kRawPath
                                 ? ReceiveRaw(req, reader, signature, status, entry)
                                 : Receive(req, content_type, reader, signature, status, entry);
  if (!body) {
    refuse(signature.Refused() ? 401 : 400, body.error().Message());
    return finish();
  }
  if (fault && kind == FaultKind::kHang && !fault->hang_before_reading) Hang(fault->hang);
  res.status = status;
  // A redirect points somewhere, so that a test can see that it is not followed.
  if (status >= 300 && status < 400) res.set_header("Location", "/redirected");
  if (status != 204 && status != 304) res.set_content(*body, "application/json");
  finish();
}

Result<std::string> Inbox::Impl::Receive(const httplib::Request& req,
                                         const std::string& content_type,
                                         const httplib::ContentReader& reader,
                                         SignatureCheck& signature, int stored_status,
                                         JournalEntry& entry) {
  // Checks of the head are made first but reported after the body was read, so that the sender
  // always gets its answer after it finished sending.
  std::optional<Error> refused;
  const auto refuse = [&](Error err) {
    if (!refused) refused = std::move(err);
  };

  Result<std::string> boundary = FormDataBoundary(content_type);
  if (!boundary) refuse(boundary.error());
  const std::string plugin_id = req.get_header_value("X-Zanth-Plugin-ID");
  const std::string delivery_id = req.get_header_value("X-Zanth-Delivery-ID");
  if (!req.has_header("X-Zanth-Plugin-ID")) refuse(Error("X-Zanth-Plugin-ID is missing"));
  if (!req.has_header("X-Zanth-Delivery-ID")) refuse(Error("X-Zanth-Delivery-ID is missing"));
  const std::optional<std::string> dir_name = SafeDirName(delivery_id);
  if (!dir_name) refuse(Error("X-Zanth-Delivery-ID is empty or too long"));

  TempDir tmp;
  if (!refused) {
    if (Status s = tmp.Create(options.dir / kIncomingDir); !s) refuse(s.error());
  }
  IncidentParts parts(tmp.Path() / kClipFile);
  std::optional<FormReader> form;
  if (!refused) form.emplace(*boundary, parts);

  const bool complete = ReadBody(
      req, reader,
      [&](std::string_view data) {
        if (!refused) {
          if (Status s = form->Feed(data); !s) refuse(s.error());
        }
        return true;
      },
      &signature);
  if (!complete) return Fail("request body ended early");
  // The signature before anything else: an unsigned sender learns nothing of the form's checks.
  Result<std::int64_t> secret = signature.Finish();
  if (!secret) return Fail(std::move(secret).error());
  if (refused) return Fail(std::move(*refused));
  PLATFORM_RETURN_IF_ERROR(form->Finish());
  Result<IncidentKeys> keys = ReadIncidentKeys(parts.Metadata());
  PLATFORM_RETURN_IF_ERROR(parts.Finish(keys && !keys->clip_omitted.empty()));
  if (!keys) return Fail(std::move(keys).error());
  if (keys->plugin_id != plugin_id) return Fail("X-Zanth-Plugin-ID differs from plugin_id");
  if (keys->delivery_id != delivery_id) return Fail("X-Zanth-Delivery-ID differs from delivery_id");
  if (*secret > 0 && signature.Id() != delivery_id) {
    return Fail("webhook-id differs from X-Zanth-Delivery-ID");
  }

  // Store: metadata beside the clip in the temporary directory, then both renamed into place.
  OutputFile metadata;
  PLATFORM_RETURN_IF_ERROR(metadata.Create(tmp.Path() / kMetadataFile));
  PLATFORM_RETURN_IF_ERROR(metadata.Write(parts.Metadata()));
  PLATFORM_RETURN_IF_ERROR(metadata.Close());
  const Received got{.dir_name = *dir_name,
                     .delivery_id = delivery_id,
                     .metadata = &parts.Metadata(),
                     .has_clip = parts.HasClip(),
                     .clip_bytes = parts.ClipBytes(),
                     .clip_crc32 = parts.ClipCrc32(),
                     .clip_omitted = parts.HasClip() ? "" : keys->clip_omitted,
                     .secret = *secret};
  return Store(tmp, got, signature, stored_status, entry);
}

Result<std::string> Inbox::Impl::ReceiveRaw(const httplib::Request& req,
                                            const httplib::ContentReader& reader,
                                            SignatureCheck& signature, int stored_status,
                                            JournalEntry& entry) {
  std::optional<Error> refused;
  const auto refuse = [&](Error err) {
    if (!refused) refused = std::move(err);
  };
  const std::string delivery_id = req.get_header_value("X-Zanth-Delivery-ID");
  const std::optional<std::string> dir_name = SafeDirName(delivery_id);
  if (!dir_name) refuse(Error("X-Zanth-Delivery-ID is empty or too long"));

  TempDir tmp;
  OutputFile clip;
  if (!refused) {
    if (Status s = tmp.Create(options.dir / kIncomingDir); !s) refuse(s.error());
  }
  if (!refused) {
    if (Status s = clip.Create(tmp.Path() / kClipFile); !s) refuse(s.error());
  }
  std::uint64_t bytes = 0;
  std::uint32_t crc = 0;
  const bool complete = ReadBody(
      req, reader,
      [&](std::string_view data) {
        if (!refused) {
          bytes += data.size();
          crc = Crc32(crc, data);
          if (Status s = clip.Write(data); !s) refuse(s.error());
        }
        return true;
      },
      &signature);
  if (!complete) return Fail("request body ended early");
  Result<std::int64_t> secret = signature.Finish();
  if (!secret) return Fail(std::move(secret).error());
  if (refused) return Fail(std::move(*refused));
  PLATFORM_RETURN_IF_ERROR(clip.Close());
  const Received got{.dir_name = *dir_name,
                     .delivery_id = delivery_id,
                     .metadata = nullptr,
                     .has_clip = true,
                     .clip_bytes = bytes,
                     .clip_crc32 = crc,
                     .clip_omitted = {},
                     .secret = *secret};
  return Store(tmp, got, signature, stored_status, entry);
}

Result<std::string> Inbox::Impl::Store(const TempDir& tmp, const Received& got,
                                       const SignatureCheck& signature, int stored_status,
                                       JournalEntry& entry) {
  if (got.secret > 0) {
    OutputFile record;
    PLATFORM_RETURN_IF_ERROR(record.Create(tmp.Path() / kSignatureFile));
    PLATFORM_RETURN_IF_ERROR(
        record.Write(SignatureJson(signature.Id(), signature.Timestamp(), got.secret)));
    PLATFORM_RETURN_IF_ERROR(record.Close());
  }
  const auto brought = [&](std::string_view name) {
    return (name == kMetadataFile && got.metadata != nullptr) ||
           (name == kClipFile && got.has_clip) || (name == kSignatureFile && got.secret > 0);
  };

  const fs::path target = options.dir / got.dir_name;
  std::error_code ec;
  fs::create_directory(target, ec);
  if (ec) return Fail(FsError("create incident directory", ec));
  // The files this delivery brought replace those of an earlier one; then what it did not bring
  // goes, so that a repeat without its clip leaves no earlier clip behind.
  for (const std::string_view name : kIncidentFiles) {
    if (!brought(name)) continue;
    fs::rename(tmp.Path() / name, target / name, ec);
    if (ec) return Fail(FsError("store " + std::string(name), ec));
  }
  for (const std::string_view name : kIncidentFiles) {
    if (brought(name)) continue;
    fs::remove(target / name, ec);
    if (ec) return Fail(FsError("remove earlier " + std::string(name), ec));
  }

  entry.stored = true;
  entry.bytes = static_cast<std::int64_t>(got.clip_bytes);
  entry.crc32 = Hex32(got.clip_crc32);
  listed.Stored({.dir_name = got.dir_name,
                 .metadata = got.metadata,
                 .clip_bytes = got.has_clip ? static_cast<std::int64_t>(got.clip_bytes) : -1,
                 .secret = got.secret});
  std::lock_guard lock(mu);
  const int repeat = stored[got.delivery_id]++;
  std::string line =
      "delivery_id=" + LineValue(got.delivery_id) + " bytes=" + std::to_string(got.clip_bytes) +
      " repeat=" + std::to_string(repeat) + " status=" + std::to_string(stored_status);
  if (!got.clip_omitted.empty()) line += " clip_omitted=" + LineValue(got.clip_omitted);
  if (got.secret > 0) line += " signed_with_secret=" + std::to_string(got.secret);
  report(line);
  std::string body = "{\"delivery_id\":";
  platform::json::AppendString(body, got.delivery_id);
  return body + ",\"repeat\":" + std::to_string(repeat) + "}\n";
}

Inbox::Inbox(Options options, LineSink report, LineSink log)
    : impl_(std::make_unique<Impl>(options.dir)) {
  impl_->options = std::move(options);
  if (impl_->options.chaos) impl_->chaos.emplace(impl_->options.chaos->seed);
  impl_->report = std::move(report);
  impl_->log = std::move(log);
  tools::NewServerResult made = tools::NewServer({impl_->options.tls_cert, impl_->options.tls_key});
  impl_->server = std::move(made.server);
  impl_->server_error = std::move(made.error);  // reported by Bind
  // A clip may trickle in as slowly as the sender fetches it.
  impl_->server->set_read_timeout(120, 0);
  const auto handle = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
    impl->Handle(req, res, reader);
  };
  // The page's paths first: they answer GET and HEAD only, and every other POST is an incident.
  AddPageRoutes(*impl_->server, impl_->options.dir, impl_->listed);
  impl_->server->Post(".*", handle);
  impl_->server->Put(std::string(kRawPath), handle);  // curl -T uploads with PUT
}

Inbox::~Inbox() { Stop(); }

Result<int> Inbox::Bind() {
  if (impl_->server_error) return Fail(*impl_->server_error);
  const Options& o = impl_->options;
  std::error_code ec;
  // What an earlier run left of its requests in progress goes.
  fs::remove_all(o.dir / kIncomingDir, ec);
  fs::create_directories(o.dir / kIncomingDir, ec);
  if (ec) return Fail(FsError("create " + (o.dir / kIncomingDir).string(), ec));
  impl_->listed.Load();
  if (!o.journal.empty() && !impl_->journal.IsOpen()) {
    Result<File> journal = File::Open(o.journal.string(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!journal) {
      return Fail(PosixError("open journal " + o.journal.string(), ErrnoOf(journal.error())));
    }
    impl_->journal = std::move(*journal);
  }
  return tools::Bind(*impl_->server, o.host, o.port);
}

Status Inbox::Serve() { return tools::Serve(*impl_->server); }

void Inbox::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  tools::CloseListener(*impl_->server);
}

std::array<std::int64_t, kFaultKindCount> Inbox::FaultCounts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->fault_counts;
}

}  // namespace inbox
