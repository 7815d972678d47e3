// The files of the inbox directory as the inbox writes them and the page reads them: one directory
// per delivery id (named by SafeDirName in inbox.hpp) holding metadata.json, clip.mp4 and, for a
// delivery whose signature was verified, signature.json; requests in progress write below
// .incoming/, which no incident's name can be.
//
// Thread safety: pure functions; an OpenFile is used by one thread at a time.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/file.hpp"

namespace inbox {

inline constexpr std::string_view kClipFile = "clip.mp4";
inline constexpr std::string_view kMetadataFile = "metadata.json";
// {"webhook_id":"..","webhook_timestamp":N,"signed_with_secret":N}: the signature headers of the
// stored delivery and the position in SIGNING_SECRETS (from 1) of the secret that verified it.
inline constexpr std::string_view kSignatureFile = "signature.json";
// Every file an incident directory may hold: a repeat of the delivery removes those it lacks.
inline constexpr std::string_view kIncidentFiles[] = {kMetadataFile, kClipFile, kSignatureFile};
// The directory of requests in progress, inside the inbox directory.
inline constexpr std::string_view kIncomingDir = ".incoming";

// The largest metadata.json that is read back.
inline constexpr std::size_t kMaxMetadataBytes = 1 << 20;

// A stored file, open, with what fstat says of it.
struct OpenFile {
  platform::File file;
  struct stat st;
};

// Opens `name` inside the directory `dir` without following a symbolic link; only a file of
// type `type` (S_IFREG or S_IFDIR) counts.
std::optional<OpenFile> OpenAt(const platform::File& dir, const std::string& name, mode_t type);

// A name that SafeDirName can give: [A-Za-z0-9._%-], never "." first, so never "." or "..".
bool IsDirName(std::string_view name);

// The delivery id that SafeDirName turned into `name`.
std::string DeliveryIdOf(std::string_view name);

}  // namespace inbox
