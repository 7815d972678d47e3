#include "pelvane/router/delivery.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "pelvane/router/clip.hpp"
#include "pelvane/router/spool.hpp"
#include "platform/http.hpp"
#include "platform/io.hpp"
#include "platform/json.hpp"
#include "platform/pipe.hpp"
#include "platform/text.hpp"
#include "platform/webhook_signature.hpp"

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

// Writes the head of the clip part: its delimiter and headers.
platform::Status writeClipPartHead(platform::MultipartWriter& form, const Incident& incident) {
  const std::string filename = incident.CameraID + "-detection-" + incident.Detection.ID + ".mp4";
  if (platform::Status st = form.CreatePart(
          {{"Content-Disposition",
            platform::FormDataDisposition({{"filename", filename}, {"name", "clip"}})},
           {"Content-Type", "video/mp4"}});
      !st) {
    return platform::Fail(Error::Wrap("create clip part", st.error()));
  }
  return {};
}

// Copies the clip into the current part of `form`: at most `cap` bytes, and exactly `declared` when
// the clip's answer declared its length. Errors as writeIncidentMultipart's "stream clip: ...".
platform::Status copyClip(platform::MultipartWriter& form, platform::Reader& clip, std::int64_t cap,
                          std::optional<std::int64_t> declared) {
  // One byte past what may come, to see a clip that goes on.
  const std::int64_t limit = std::min(cap, declared.value_or(cap)) + 1;
  platform::Result<std::int64_t> written = platform::CopyAtMost(form, clip, limit);
  if (!written) return platform::Fail(Error::Wrap("stream clip", written.error()));
  if (*written == 0) {
    return platform::Fail(
        Error::Wrap("stream clip", Error("empty MP4", platform::ErrorKind::kRefused)));
  }
  if (*written > cap) return platform::Fail(Error::Wrap("stream clip", clipExceeds(cap)));
  if (declared && *written < *declared) {
    return platform::Fail("stream clip: clip ended after " + std::to_string(*written) +
                          " of its declared " + std::to_string(*declared) + " bytes");
  }
  if (declared && *written > *declared) {
    return platform::Fail("stream clip: clip goes on past its declared " +
                          std::to_string(*declared) + " bytes");
  }
  return {};
}

}  // namespace

platform::Status writeIncidentMultipart(platform::MultipartWriter& form, const Incident& incident,
                                        platform::Reader& clip, std::int64_t cap,
                                        std::optional<std::int64_t> declared) {
  PLATFORM_RETURN_IF_ERROR(writeMetadataPart(form, incident));
  PLATFORM_RETURN_IF_ERROR(writeClipPartHead(form, incident));
  return copyClip(form, clip, cap, declared);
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

// Keeps what is written in memory: a form without a clip, or the head of one.
class MemoryWriter final : public platform::Writer {
 public:
  platform::Status Write(std::string_view data) override {
    text.append(data);
    return {};
  }
  std::string text;
};

// Passes what is written on to a writer that can be changed between writes: a form's head goes
// to memory, the rest into the pipe.
class SwitchingWriter final : public platform::Writer {
 public:
  explicit SwitchingWriter(platform::Writer& to) : to_(&to) {}
  void SwitchTo(platform::Writer& to) { to_ = &to; }
  platform::Status Write(std::string_view data) override { return to_->Write(data); }

 private:
  platform::Writer* to_;
};

// Writes into the spool and feeds the same bytes, in the same pass, to the signer, when there is
// one.
class SpoolingWriter final : public platform::Writer {
 public:
  SpoolingWriter(Spool& spool, platform::WebhookSigner* signer) : spool_(spool), signer_(signer) {}
  platform::Status Write(std::string_view data) override {
    if (signer_ != nullptr) PLATFORM_RETURN_IF_ERROR(signer_->Update(data));
    return spool_.Write(data);
  }

 private:
  Spool& spool_;
  platform::WebhookSigner* signer_;
};

// The pipe's reading end as a body of `length` bytes: the transfer never takes more, and a body
// that ends early fails instead of ending, so that the request is aborted rather than completed
// short.
class DeclaredLengthBody final : public platform::BodySource {
 public:
  DeclaredLengthBody(std::shared_ptr<platform::PipeReader> pipe, std::int64_t length)
      : pipe_(std::move(pipe)), length_(length) {}

  platform::Result<Chunk> TryRead(std::span<char> out) override {
    if (taken_ >= length_) return Chunk{.kind = Chunk::Kind::kEnd, .size = 0};
    const auto room = static_cast<std::size_t>(std::min<std::int64_t>(length_ - taken_, std::ssize(out)));
    platform::Result<Chunk> chunk = pipe_->TryRead(out.first(room));
    if (!chunk) return chunk;
    if (chunk->kind == Chunk::Kind::kEnd) {
      return platform::Fail("the form ended after " + std::to_string(taken_) +
                            " of its declared " + std::to_string(length_) + " bytes");
    }
    taken_ += static_cast<std::int64_t>(chunk->size);
    return chunk;
  }
  void SetWaker(std::function<void()> wake) override { pipe_->SetWaker(std::move(wake)); }
  void Abandon(const Error& why) override { pipe_->Abandon(why); }
  std::optional<std::int64_t> Length() const override { return length_; }

 private:
  std::shared_ptr<platform::PipeReader> pipe_;
  const std::int64_t length_;
  std::int64_t taken_ = 0;  // read by the transfer's thread only
};

// The closing delimiter's length after a part: CRLF "--" boundary "--" CRLF.
std::int64_t ClosingLength(const platform::MultipartWriter& form) {
  return static_cast<std::int64_t>(form.Boundary().size()) + 8;
}

// The signature headers of one attempt.
struct Signature {
  std::int64_t timestamp;
  std::string header;  // webhook-signature
};

std::int64_t UnixSeconds() {
  return std::chrono::floor<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The request of an incident form: today's headers in their order, then the signature's.
http::Request FormRequest(const Router& router, const Incident& incident,
                          std::string content_type, std::shared_ptr<platform::BodySource> body,
                          const std::optional<Signature>& signature) {
  http::Request request{.method = "POST", .url = router.DestinationURL, .body = std::move(body)};
  request.headers.Set("Content-Type", std::move(content_type));
  request.headers.Set("X-Zanth-Plugin-ID", std::string(pluginID));
  request.headers.Set("X-Zanth-Delivery-ID", incident.DeliveryID);
  if (std::string_view token = platform::TrimSpace(router.DestinationToken); !token.empty()) {
    request.headers.Set("Authorization", "Bearer " + std::string(token));
  }
  if (signature) {
    request.headers.Set(std::string(platform::kWebhookIdHeader), incident.DeliveryID);
    request.headers.Set(std::string(platform::kWebhookTimestampHeader),
                        std::to_string(signature->timestamp));
    request.headers.Set(std::string(platform::kWebhookSignatureHeader), signature->header);
  }
  return request;
}

platform::Result<http::Response> Send(const Router& router, const platform::Context& ctx,
                                      http::Request request) {
  const http::Client client =
      router.httpClient().WithRedirectPolicy(http::RedirectPolicy::kStopAtFirst);
  return client.Send(ctx, std::move(request));
}

// What the destination's answer (or its absence) makes of a delivery whose body was produced
// with the result `written`; closes the response.
platform::Status Settle(platform::Result<http::Response>& response,
                        const platform::Status& written) {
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
  if (!written) return platform::Fail(Error::Wrap("deliver incident body", written.error()));
  if (status < 200 || status > 299) {
    return platform::Fail(platform::AnswerError("deliver incident", status, AnswerKind(status)));
  }
  return {};
}

// The clip of a delivery and the length its answer declared; null `stream`: none.
struct ClipSource {
  platform::Reader* stream = nullptr;
  std::optional<std::int64_t> length = std::nullopt;
};

// The form streamed by a writer thread through a pipe, unsigned: chunked, or, with a clip whose
// answer declared its `length`, with the form's length declared (its head is made in memory first,
// so that the length is known before anything is sent).
Attempt deliverStreamed(const Router& router, const platform::Context& ctx,
                        const Incident& incident, ClipSource clip, bool declare_length) {
  Attempt attempt{.posted = true};
  platform::Pipe pipe = platform::MakePipe();
  // Written by the writer thread, read once it has been joined.
  CountingWriter body_bytes(*pipe.writer);
  MemoryWriter head;
  SwitchingWriter sink(body_bytes);
  platform::Result<platform::MultipartWriter> form = platform::MultipartWriter::Create(sink);
  if (!form) {
    attempt.status = platform::Fail(Error::Wrap("build incident request", form.error()));
    return attempt;
  }
  std::string content_type = form->FormDataContentType();

  std::shared_ptr<platform::BodySource> body = pipe.reader;
  platform::Status head_written;
  if (declare_length) {
    sink.SwitchTo(head);
    head_written = writeMetadataPart(*form, incident);
    if (head_written) head_written = writeClipPartHead(*form, incident);
    sink.SwitchTo(body_bytes);
    body = std::make_shared<DeclaredLengthBody>(
        pipe.reader, static_cast<std::int64_t>(head.text.size()) + clip.length.value_or(0) +
                         ClosingLength(*form));
  }

  // The writer thread produces the whole form into the pipe and ends the body with its result:
  // an error makes the client's reading of the body fail with it.
  platform::Status write_result;
  std::jthread writer([&write_result, &body_bytes, &head, &incident, head_written, declare_length,
                       clip, cap = router.clipCap(), form = std::move(*form),
                       pipe_end = pipe.writer]() mutable {
    platform::Status st = head_written;
    if (!declare_length) {
      st = clip.stream != nullptr ? writeIncidentMultipart(form, incident, *clip.stream, cap)
                                  : writeMetadataPart(form, incident);
    } else if (st) {
      st = body_bytes.Write(head.text);
      if (st) st = copyClip(form, *clip.stream, cap, clip.length);
    }
    if (st) st = form.Close();
    if (st) {
      pipe_end->Close();
    } else {
      pipe_end->CloseWithError(st.error());
    }
    write_result = std::move(st);
  });
  // Should anything below throw, the reading end is still closed before the jthread joins the
  // writer, so a write waiting on it fails instead of blocking the unwinding.
  struct CloseBeforeJoin {
    platform::PipeReader& body;
    ~CloseBeforeJoin() { body.Close(); }
  } close_before_join{*pipe.reader};

  platform::Result<http::Response> response =
      Send(router, ctx, FormRequest(router, incident, std::move(content_type), std::move(body),
                                    std::nullopt));
  if (!response) {
    pipe.reader->CloseWithError(response.error());
  } else {
    // The client has taken the whole body or abandoned it when the answer came first; closing our
    // end as well only makes sure that the join below cannot wait on a write.
    pipe.reader->Close();
  }
  writer.join();
  if (response) attempt.answer_status = response->StatusCode();
  attempt.status = Settle(response, write_result);
  if (attempt.status) attempt.body_bytes = body_bytes.Count();
  return attempt;
}

// Sends a body that is whole in hand (a spool, or a form in memory) with its length, signed when
// `signature` is set.
Attempt deliverWhole(const Router& router, const platform::Context& ctx, const Incident& incident,
                     std::string content_type, std::shared_ptr<platform::BodySource> body,
                     std::optional<Signature> signature) {
  const std::int64_t length = body->Length().value_or(0);
  platform::Result<http::Response> response =
      Send(router, ctx,
           FormRequest(router, incident, std::move(content_type), std::move(body), signature));
  Attempt attempt{.posted = true, .answer_status = response ? response->StatusCode() : 0};
  attempt.status = Settle(response, {});
  if (attempt.status) attempt.body_bytes = length;
  return attempt;
}

// Starts the signer of one attempt, when the router signs: its id and timestamp are the headers'.
platform::Result<std::optional<platform::WebhookSigner>> StartSigner(const Router& router,
                                                                     const Incident& incident,
                                                                     std::int64_t timestamp) {
  if (!router.Signing) return std::optional<platform::WebhookSigner>();
  platform::Result<platform::WebhookSigner> signer =
      platform::WebhookSigner::Start(*router.Signing, incident.DeliveryID, timestamp);
  if (!signer) return platform::Fail(std::move(signer).error());
  return std::optional<platform::WebhookSigner>(std::move(*signer));
}

// The signature that `signer` made, when there is one.
platform::Result<std::optional<Signature>> FinishSigner(
    std::optional<platform::WebhookSigner>& signer, std::int64_t timestamp) {
  if (!signer) return std::optional<Signature>();
  platform::Result<std::string> header = signer->Finish();
  if (!header) return platform::Fail(std::move(header).error());
  return std::optional<Signature>(Signature{.timestamp = timestamp, .header = std::move(*header)});
}

// The form without a clip, made in memory and sent with its length; signed when the router signs.
Attempt deliverFromMemory(const Router& router, const platform::Context& ctx,
                          const Incident& incident) {
  Attempt attempt{.posted = true};
  MemoryWriter text;
  platform::Result<platform::MultipartWriter> form = platform::MultipartWriter::Create(text);
  if (!form) {
    attempt.status = platform::Fail(Error::Wrap("build incident request", form.error()));
    return attempt;
  }
  platform::Status built = writeMetadataPart(*form, incident);
  if (built) built = form->Close();
  const std::int64_t timestamp = UnixSeconds();
  platform::Result<std::optional<platform::WebhookSigner>> signer =
      StartSigner(router, incident, timestamp);
  if (!signer) built = platform::Fail(signer.error());
  if (built && *signer) built = (*signer)->Update(text.text);
  platform::Result<std::optional<Signature>> signature = std::optional<Signature>();
  if (built) signature = FinishSigner(*signer, timestamp);
  if (built && !signature) built = platform::Fail(signature.error());
  if (!built) {
    attempt.status = platform::Fail(Error::Wrap("build incident request", built.error()));
    return attempt;
  }
  return deliverWhole(router, ctx, incident, form->FormDataContentType(),
                      http::BytesBody(std::move(text.text)), std::move(*signature));
}

// The form written whole to a spool first, signed in the same pass when the router signs, then
// sent from the spool with its length. Nothing is sent when spooling fails.
Attempt deliverSpooled(const Router& router, const platform::Context& ctx,
                       const Incident& incident, ClipSource clip) {
  const auto failed = [](const Error& cause) {
    return Attempt{.status = platform::Fail(Error::Wrap("spool incident body", cause)),
                   .posted = false};
  };
  if (router.SpoolDir.empty()) return failed(Error("no directory to spool in"));
  platform::Result<Spool> spool =
      Spool::Create(router.SpoolDir, router.SpoolFiles != nullptr ? *router.SpoolFiles
                                                                  : platform::SystemFileSystem());
  if (!spool) return failed(spool.error());

  const std::int64_t timestamp = UnixSeconds();
  platform::Result<std::optional<platform::WebhookSigner>> signer =
      StartSigner(router, incident, timestamp);
  if (!signer) return failed(signer.error());
  SpoolingWriter out(*spool, *signer ? &**signer : nullptr);
  platform::Result<platform::MultipartWriter> form = platform::MultipartWriter::Create(out);
  if (!form) {
    return {.status = platform::Fail(Error::Wrap("build incident request", form.error())),
            .posted = false};
  }
  platform::Status written = writeIncidentMultipart(*form, incident, *clip.stream,
                                                    router.clipCap(), clip.length);
  if (written) written = form->Close();
  if (!written) return failed(written.error());
  platform::Result<std::optional<Signature>> signature = FinishSigner(*signer, timestamp);
  if (!signature) return failed(signature.error());
  return deliverWhole(router, ctx, incident, form->FormDataContentType(), spool->TakeBody(),
                      std::move(*signature));
}

// postIncident and postIncidentWithoutClip, by the framing that the router asks for.
Attempt deliverForm(const Router& router, const platform::Context& ctx, const Incident& incident,
                    ClipSource clip) {
  if (platform::Status valid = router.validate(); !valid) {
    return {.status = std::move(valid), .posted = true};
  }
  const bool sign = router.Signing.has_value();
  if (!sign && router.DeliveryBody == BodyFraming::kChunked) {
    return deliverStreamed(router, ctx, incident, clip, false);
  }
  if (clip.stream == nullptr) return deliverFromMemory(router, ctx, incident);
  if (!sign && clip.length) return deliverStreamed(router, ctx, incident, clip, true);
  return deliverSpooled(router, ctx, incident, clip);
}

}  // namespace

platform::Status postIncident(const Router& router, const platform::Context& ctx,
                              const Incident& incident, platform::Reader& clip,
                              std::optional<std::int64_t> clip_length) {
  return deliverForm(router, ctx, incident, {.stream = &clip, .length = clip_length}).status;
}

platform::Status postIncidentWithoutClip(const Router& router, const platform::Context& ctx,
                                         const Incident& incident) {
  return deliverForm(router, ctx, incident, {}).status;
}

Attempt deliverIncident(const Router& router, const platform::Context& ctx,
                        const Incident& incident) {
  if (!incident.Clip.Omitted.empty()) return deliverForm(router, ctx, incident, {});
  for (bool again = false;; again = true) {
    platform::Result<platform::http::Response> response = fetchClip(router, ctx, incident.Clip);
    if (!response) return {.status = platform::Fail(std::move(response).error()), .posted = false};
    const std::optional<std::int64_t> length = response->ContentLength();
    Attempt attempt = deliverForm(router, ctx, incident, {.stream = &response->Body(), .length = length});
    response->Close();
    // A form streamed with its length cannot start over by itself. When the receiver had closed
    // the kept-alive connection as it began (servers that close without saying so, such as uWSGI's
    // HTTP router), the clip is fetched again and the form sent once more at once, on a new
    // connection, rather than a poll later.
    const bool streamed_with_length =
        !router.Signing && router.DeliveryBody == BodyFraming::kLength && length.has_value();
    if (!again && streamed_with_length && !attempt.status && !ctx.Err() &&
        platform::Is(attempt.status.error(), platform::ErrorKind::kStaleConnection)) {
      continue;
    }
    return attempt;
  }
}

}  // namespace router::detail

namespace router {

Attempt deliverWithClip(const Router& router, const platform::Context& ctx,
                        const Incident& incident, std::string_view clip) {
  // The clip in hand, read as a clip answer with a declared length would be.
  class BytesReader final : public platform::Reader {
   public:
    explicit BytesReader(std::string_view bytes) : rest_(bytes) {}
    platform::Result<std::size_t> Read(std::span<char> out) override {
      const std::size_t n = std::min(out.size(), rest_.size());
      std::copy_n(rest_.data(), n, out.data());
      rest_.remove_prefix(n);
      return n;
    }

   private:
    std::string_view rest_;
  } reader(clip);
  return detail::deliverForm(
      router, ctx, incident,
      {.stream = &reader, .length = static_cast<std::int64_t>(clip.size())});
}

}  // namespace router
