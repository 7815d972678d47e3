#include "pelvane/router/delivery.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "pelvane/router/clip.hpp"
#include "platform/http.hpp"
#include "platform/io.hpp"
#include "platform/json.hpp"
#include "platform/pipe.hpp"
#include "platform/text.hpp"

namespace router::detail {

namespace http = platform::http;
using platform::Error;

namespace {

// Whether a destination's answer refuses the incident for good: a 4xx other than those that ask
// the client to come back (408 Request Timeout, 425 Too Early, 429 Too Many Requests).
bool IsRefusal(int status) {
  return status >= 400 && status <= 499 && status != 408 && status != 425 && status != 429;
}

platform::ErrorKind AnswerKind(int status) {
  return IsRefusal(status) ? platform::ErrorKind::kRefused : platform::ErrorKind::kOther;
}

// Writes the metadata part: lines 1 to 5 of the form.
platform::Status writeMetadataPart(platform::MultipartWriter& form, const Incident& incident) {
  if (platform::Status st = form.CreatePart(
          {{"Content-Disposition", platform::FormDataDisposition({{"name", "metadata"}})},
           {"Content-Type", "application/json"}});
      !st) {
    return platform::Fail(Error::Wrap("create metadata part", st.error()));
  }

  platform::Result<std::string> metadata = platform::json::Marshal(incident);
  if (!metadata) return platform::Fail(Error::Wrap("encode incident metadata", metadata.error()));
  metadata->push_back('\n');
  if (platform::Status st = form.Write(*metadata); !st) {
    return platform::Fail(Error::Wrap("encode incident metadata", st.error()));
  }
  return {};
}

// The form into the pipe's writing end, then the end of the body: with the writer's error when
// there is one, so that the client's reading of the body fails with it. `clip` null: the
// metadata part alone.
platform::Status writeForm(platform::MultipartWriter& form, const Incident& incident,
                           platform::Reader* clip, std::int64_t cap) {
  platform::Status st = clip != nullptr ? writeIncidentMultipart(form, incident, *clip, cap)
                                        : writeMetadataPart(form, incident);
  if (st) st = form.Close();
  return st;
}

}  // namespace

platform::Status writeIncidentMultipart(platform::MultipartWriter& form, const Incident& incident,
                                        platform::Reader& clip, std::int64_t cap) {
  PLATFORM_RETURN_IF_ERROR(writeMetadataPart(form, incident));

  const std::string filename = incident.CameraID + "-detection-" + incident.Detection.ID + ".mp4";
  if (platform::Status st = form.CreatePart(
          {{"Content-Disposition",
            platform::FormDataDisposition({{"filename", filename}, {"name", "clip"}})},
           {"Content-Type", "video/mp4"}});
      !st) {
    return platform::Fail(Error::Wrap("create clip part", st.error()));
  }

  platform::Result<std::int64_t> written = platform::CopyAtMost(form, clip, cap + 1);
  if (!written) return platform::Fail(Error::Wrap("stream clip", written.error()));
  if (*written == 0) {
    return platform::Fail(
        Error::Wrap("stream clip", Error("empty MP4", platform::ErrorKind::kRefused)));
  }
  if (*written > cap) return platform::Fail(Error::Wrap("stream clip", clipExceeds(cap)));
  return {};
}

namespace {

// Counts the bytes that pass into another writer.
class CountingWriter final : public platform::Writer {
 public:
  explicit CountingWriter(platform::Writer& to) : to_(to) {}
  platform::Status Write(std::string_view data) override {
    PLATFORM_RETURN_IF_ERROR(to_.Write(data));
    count_ += static_cast<std::int64_t>(data.size());
    return {};
  }
  std::int64_t Count() const { return count_; }

 private:
  platform::Writer& to_;
  std::int64_t count_ = 0;
};

// postIncident, and postIncidentWithoutClip for a null `clip`. On success `*sent`, when given,
// holds the body's length.
platform::Status deliverForm(const Router& router, const platform::Context& ctx,
                             const Incident& incident, platform::Reader* clip,
                             std::int64_t* sent = nullptr) {
  PLATFORM_RETURN_IF_ERROR(router.validate());
  platform::Pipe pipe = platform::MakePipe();
  // Written by the writer thread, read once it has been joined.
  CountingWriter body_bytes(*pipe.writer);
  platform::Result<platform::MultipartWriter> form = platform::MultipartWriter::Create(body_bytes);
  if (!form) return platform::Fail(Error::Wrap("build incident request", form.error()));
  std::string content_type = form->FormDataContentType();

  // The writer thread produces the whole form into the pipe and ends the body with its result:
  // an error makes the client's reading of the body fail with it.
  platform::Status write_result;
  std::jthread writer([&write_result, clip, incident, cap = router.clipCap(),
                       form = std::move(*form), body = pipe.writer]() mutable {
    platform::Status st = writeForm(form, incident, clip, cap);
    if (st) {
      body->Close();
    } else {
      body->CloseWithError(st.error());
    }
    write_result = std::move(st);
  });
  // Should anything below throw, the reading end is still closed before the jthread joins the
  // writer, so a write waiting on it fails instead of blocking the unwinding.
  struct CloseBeforeJoin {
    platform::PipeReader& body;
    ~CloseBeforeJoin() { body.Close(); }
  } close_before_join{*pipe.reader};

  http::Request request{.method = "POST", .url = router.DestinationURL, .body = pipe.reader};
  request.headers.Set("Content-Type", std::move(content_type));
  request.headers.Set("X-Zanth-Plugin-ID", std::string(pluginID));
  request.headers.Set("X-Zanth-Delivery-ID", incident.DeliveryID);
  if (std::string_view token = platform::TrimSpace(router.DestinationToken); !token.empty()) {
    request.headers.Set("Authorization", "Bearer " + std::string(token));
  }

  const http::Client client =
      router.httpClient().WithRedirectPolicy(http::RedirectPolicy::kStopAtFirst);
  platform::Result<http::Response> response = client.Send(ctx, std::move(request));
  if (!response) {
    pipe.reader->CloseWithError(response.error());
  } else {
    // The client has taken the whole body or abandoned it when the answer came first; closing our
    // end as well only makes sure that the join below cannot wait on a write.
    pipe.reader->Close();
  }
  writer.join();
  if (!response) return platform::Fail(Error::Wrap("deliver incident", response.error()));

  const int status = response->StatusCode();
  if (response->AnsweredBeforeBodySent()) {
    // The destination refused or settled the request before taking all of it; the writer's own
    // failure only says that its body was abandoned. Nothing more is read: the connection is
    // closed rather than drained, since the peer may have stopped reading for good.
    response->Close();
    return platform::Fail(Error::Wrap(
        "deliver incident body", Error("the destination answered HTTP " + std::to_string(status) +
                                           " before the whole body was sent",
                                       AnswerKind(status))));
  }
  platform::Drain(response->Body(), kMaxAnswerDrainBytes);
  response->Close();
  if (!write_result) {
    return platform::Fail(Error::Wrap("deliver incident body", write_result.error()));
  }
  if (status < 200 || status > 299) {
    return platform::Fail(platform::AnswerError("deliver incident", status, AnswerKind(status)));
  }
  if (sent != nullptr) *sent = body_bytes.Count();
  return {};
}

}  // namespace

platform::Status postIncident(const Router& router, const platform::Context& ctx,
                              const Incident& incident, platform::Reader& clip) {
  return deliverForm(router, ctx, incident, &clip);
}

platform::Status postIncidentWithoutClip(const Router& router, const platform::Context& ctx,
                                         const Incident& incident) {
  return deliverForm(router, ctx, incident, nullptr);
}

Attempt deliverIncident(const Router& router, const platform::Context& ctx,
                        const Incident& incident) {
  Attempt attempt{.posted = true};
  if (!incident.Clip.Omitted.empty()) {
    attempt.status = deliverForm(router, ctx, incident, nullptr, &attempt.body_bytes);
    return attempt;
  }
  platform::Result<platform::http::Response> response = fetchClip(router, ctx, incident.Clip);
  if (!response) return {.status = platform::Fail(std::move(response).error()), .posted = false};
  attempt.status = deliverForm(router, ctx, incident, &response->Body(), &attempt.body_bytes);
  response->Close();
  return attempt;
}

}  // namespace router::detail
