#include "handlers.h"

#include <cstdint>
#include <functional>
#include <optional>

#include "http/conditional.h"
#include "http/json_string.h"
#include "http/query.h"
#include "http/recovery.h"
#include "http/redirect.h"
#include "http/work_pool.h"
#include "metrics/service_metrics.h"
#include "save/save_request.h"

namespace qel {
namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr size_t kChunkBytes = 256 * 1024;

constexpr std::string_view kBadRequest = R"({"error":"bad request"})";
constexpr std::string_view kInternalError = R"({"error":"internal error"})";
constexpr std::string_view kOutOfRoom = R"({"error":"store out of room"})";
constexpr std::string_view kNotConfigured = R"({"error":"store not configured"})";

void AnswerJson(http::Response& response, int status, std::string_view body) {
  response.status = status;
  response.SetHeader("Content-Type", kJsonType);
  response.body.assign(body);
}

// Decoded content on its way into a store's upload stream.
class UploadSink final : public ContentSink {
 public:
  explicit UploadSink(resource::UploadStream& stream) : stream_(stream) {}
  bool Restart() override { return Check(stream_.Restart()); }
  bool Append(std::string_view bytes) override { return Check(stream_.Append(bytes)); }
  bool failed() const { return failed_; }

 private:
  // The store has logged why; the save is answered 500 at its end.
  bool Check(const Status& status) {
    failed_ = failed_ || !status.ok();
    return status.ok();
  }
  resource::UploadStream& stream_;
  bool failed_ = false;
};

// The answer to a save the store took (204), refused (400), could not keep (500), had no room
// for now (503, to come back) or can never keep as it is set up (503).
void AnswerUpload(http::Response& response, resource::UploadOutcome outcome) {
  switch (outcome) {
    case resource::UploadOutcome::kAccepted:
      response.status = 204;
      return;
    case resource::UploadOutcome::kRefusedPath:
      metrics::SaveRejected(metrics::SaveRejection::kPathRefused);
      return AnswerJson(response, 400, kBadRequest);
    case resource::UploadOutcome::kFailed:
      return AnswerJson(response, 500, kInternalError);
    case resource::UploadOutcome::kNoRoom:
      // Not broken, only full: the saver should come back.
      response.SetHeader("Retry-After", "5");
      return AnswerJson(response, 503, kOutOfRoom);
    case resource::UploadOutcome::kNotConfigured:
      return AnswerJson(response, 503, kNotConfigured);
  }
}

// A store's error as the read endpoints answer it: 503 with Retry-After
// when the store's peer is away (the caller should come back), else 404.
void AnswerStoreError(http::Response& response, const Error& error) {
  if (error.IsUnavailable()) {
    response.status = 503;
    response.SetHeader("Retry-After", "5");
    return;
  }
  response.status = 404;
}

// The length of the body a store gave.
std::uint64_t BodyLength(const resource::StoredFile& stored) {
  return stored.stream         ? stored.stream->length()
         : stored.file.valid() ? stored.file_size
                               : stored.bytes.size();
}

http::Validators ValidatorsOf(const resource::StoredFile& stored, std::uint64_t size) {
  http::Validators validators;
  if (!stored.etag.empty()) {
    validators.etag = http::S3Etag(stored.etag);
  } else if (stored.modified_ns != 0) {
    validators = http::LocalFileValidators(size, stored.modified_ns);
  }
  if (stored.modified_ns != 0) {
    // HTTP dates have whole seconds: a copy fetched within the second of the
    // last change is current.
    validators.last_modified = std::chrono::system_clock::time_point(
        std::chrono::floor<std::chrono::seconds>(std::chrono::nanoseconds(stored.modified_ns)));
  } else if (!stored.last_modified.empty()) {
    validators.last_modified = http::ParseHttpDate(stored.last_modified);
  }
  return validators;
}

// Whether what the store gave holds what `decision` sends. A store that
// acted on the read conditions may hold only a range, or nothing; a stream
// cannot skip, so it must be the range exactly.
// `length` is BodyLength(stored).
bool Holds(const resource::StoredFile& stored, std::uint64_t length,
           const http::GetDecision& decision, std::uint64_t total) {
  if (stored.not_modified) return decision.kind == http::GetDecision::kNotModified;
  switch (decision.kind) {
    case http::GetDecision::kFull:
      return stored.offset == 0 && length == total;
    case http::GetDecision::kPartial:
      if (stored.stream)
        return stored.offset == decision.range.first && length == decision.range.length();
      return stored.offset <= decision.range.first && decision.range.last - stored.offset < length;
    case http::GetDecision::kNotModified:
    case http::GetDecision::kUnsatisfiable:
      return true;
  }
  return false;
}

// The answer of a GET of `stored`: the whole file (200), one range of it
// (206), nothing when the client's copy is current (304) or the range lies
// beyond it (416). Every answer carries the file's validators. When the
// store gave less or other than the answer needs (it guessed from the
// request's conditions, and If-Range or a peer's own reading of them said
// otherwise), `fetch_exactly` asks once more for exactly that.
using FetchExactly = std::function<Result<resource::StoredFile>(const resource::ReadConditions&)>;
void AnswerFile(const http::Request& request, http::Response& response, std::string_view path,
                resource::StoredFile stored, const FetchExactly& fetch_exactly = nullptr) {
  http::Validators validators;
  http::GetDecision decision;
  std::uint64_t total = 0;
  for (int attempt = 0;; ++attempt) {
    const std::uint64_t length = BodyLength(stored);
    total = stored.total_size.value_or(length);
    validators = ValidatorsOf(stored, total);
    decision = http::EvaluateGet(request, total, validators);
    if (Holds(stored, length, decision, total)) break;
    // The file changed between the two reads (or there is no second read):
    // the client may come back.
    if (attempt > 0 || !fetch_exactly)
      return AnswerStoreError(response,
                              Error{"the file changed while read", ErrorCode::kUnavailable});
    resource::ReadConditions exactly;
    if (decision.kind == http::GetDecision::kPartial)
      exactly.range = RangeSpec::Span(decision.range.first, decision.range.last);
    auto again = fetch_exactly(exactly);
    if (!again) return AnswerStoreError(response, again.error());
    stored = std::move(*again);
  }
  http::ApplyGetDecision(decision, total, validators, response);
  response.SetHeader("Content-Type", readMimeType(path, ""));
  switch (decision.kind) {
    case http::GetDecision::kFull:
      response.body = std::move(stored.bytes);
      response.file = std::move(stored.file);
      response.file_size = stored.file_size;
      response.stream = std::move(stored.stream);
      return;
    case http::GetDecision::kPartial:
      if (stored.stream) {
        response.stream = std::move(stored.stream);
      } else if (stored.file.valid()) {
        response.file = std::move(stored.file);
        response.file_offset = decision.range.first - stored.offset;
        response.file_size = decision.range.length();
      } else {
        response.body =
            stored.bytes.substr(static_cast<std::size_t>(decision.range.first - stored.offset),
                                static_cast<std::size_t>(decision.range.length()));
      }
      return;
    case http::GetDecision::kNotModified:
    case http::GetDecision::kUnsatisfiable:
      return;  // no body; a stream goes with `stored`
  }
}

void AnswerPresign(const http::Request& request, const Result<std::string>& url, bool redirect,
                   http::Response& response) {
  if (!url) return AnswerStoreError(response, url.error());
  if (redirect) {
    http::WriteRedirect(request, *url, 307, response);
    return;
  }
  response.status = 200;
  response.SetHeader("Content-Type", kJsonType);
  http::AppendJsonString(response.body, *url);
}

// A save on its way in: the body is bound as it arrives (on worker threads),
// its content decoded straight into the store's upload stream when the store
// has one; Finish scales and stores it.
class SaveSink final : public http::BodySink {
 public:
  SaveSink(std::shared_ptr<resource::Manager> store, const SaveOptions& options,
           const http::Request& request)
      : store_(std::move(store)), options_(options), request_(request) {}

  bool Consume(std::string_view piece) override {
    Begin();
    return binder_->Feed(piece);
  }

  void Finish(http::Response& response) override {
    Begin();
    auto save = binder_->Finish();
    if (sink_ && sink_->failed()) return AnswerJson(response, 500, kInternalError);
    if (!save) {
      metrics::SaveRejected(save.error().message.find("base64") != std::string::npos
                                ? metrics::SaveRejection::kBadBase64
                                : metrics::SaveRejection::kBadJson);
      return AnswerJson(response, 400, kBadRequest);
    }
    if (stream_ && save->Properties.Height <= 0) {
      return AnswerUpload(response, stream_->Commit(save->Path));
    }
    std::string bytes = std::move(save->Content);
    std::string_view source = bytes;
    if (stream_) {  // the content of a save that scales, read where it was written
      auto written = stream_->View();
      if (!written) return AnswerJson(response, 500, kInternalError);
      source = *written;
    }
    if (save->Properties.Height > 0) {
      ResizeOptions resize = options_.resize;
      resize.budget = options_.budget.get();
      const http::Request& request = request_;
      resize.abandoned = [&request] { return request.peer_closed(); };
      resize.client = request.peer_ip;
      const auto started = std::chrono::steady_clock::now();
      auto scaled = resizeImage(source, save->Properties.Height, resize);
      if (!scaled) {
        const std::string& why = scaled.error().message;
        metrics::SaveRejected(why.find("exceeds the limit") != std::string::npos ||
                                      why.find("pixels") != std::string::npos
                                  ? metrics::SaveRejection::kTooManyPixels
                                  : metrics::SaveRejection::kNotAnImage);
        return AnswerJson(response, 400, kBadRequest);
      }
      metrics::ResizeTook(std::chrono::steady_clock::now() - started);
      bytes = std::move(*scaled);
    }
    resource::UploadRequest upload;
    upload.MimeType = readMimeType(save->Path, save->Properties.MimeType);
    upload.Path = std::move(save->Path);
    upload.Buffer = std::make_shared<const std::string>(std::move(bytes));
    AnswerUpload(response, store_->Upload(std::move(upload)));
  }

 private:
  // Set up on the first call, on a worker thread: opening the store's
  // stream creates a file.
  void Begin() {
    if (binder_) return;
    // A store that writes files as they arrive gets the content as it is
    // decoded; only a save that scales needs it in memory.
    stream_ = store_->BeginUpload();
    if (stream_) sink_.emplace(*stream_);
    binder_.emplace(AnnouncedLength(), sink_ ? &*sink_ : nullptr);
  }

  std::size_t AnnouncedLength() const {
    std::string_view text = request_.HeaderValue("Content-Length");
    std::uint64_t length = 0;
    for (char c : text) {
      if (c < '0' || c > '9' || length > (std::uint64_t{1} << 40)) return 0;
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return static_cast<std::size_t>(length);
  }

  std::shared_ptr<resource::Manager> store_;
  const SaveOptions& options_;
  const http::Request& request_;
  std::unique_ptr<resource::UploadStream> stream_;
  std::optional<UploadSink> sink_;
  std::optional<LegacySaveBinder> binder_;
};

}  // namespace

// Off the loop: the store may read a file or ask S3.
http::Handler HandleGet(std::shared_ptr<resource::Manager> store) {
  return [store](const http::Request& request, http::Response& response) {
    http::Query query = http::ParseQuery(request.raw_query);
    std::string_view path = query.Get("path");
    // A store that can fetch only the range asked for, or nothing for a copy
    // that is current, learns what the request asks.
    http::GetPreconditions asked = http::ReadPreconditions(request);
    resource::Context ctx;
    ctx.read.range = asked.range;
    ctx.read.if_none_match = std::move(asked.if_none_match);
    ctx.read.if_modified_since = std::move(asked.if_modified_since);
    auto stored = store->Fetch(ctx, path);
    if (!stored) return AnswerStoreError(response, stored.error());
    AnswerFile(request, response, path, std::move(*stored),
               [&store, path](const resource::ReadConditions& exactly) {
                 resource::Context again;
                 again.read = exactly;
                 return store->Fetch(again, path);
               });
  };
}

// On the loop: a file the store holds in memory and has just seen unchanged.
http::LoopHandler HandleGetOnLoop(std::shared_ptr<resource::Manager> store) {
  return [store](const http::Request& request, http::Response& response, const http::Reply&) {
    http::Query query = http::ParseQuery(request.raw_query);
    std::string_view path = query.Get("path");
    auto stored = store->FetchWithoutBlocking(path);
    if (!stored) return http::LoopOutcome::kOffLoop;
    AnswerFile(request, response, path, std::move(*stored));
    return http::LoopOutcome::kAnswered;
  };
}

// Off the loop: for what a presign cannot do without blocking.
http::Handler HandlePresign(std::shared_ptr<resource::Manager> store) {
  return [store](const http::Request& request, http::Response& response) {
    http::Query query = http::ParseQuery(request.raw_query);
    auto url = store->Presign(resource::Context{}, query.Get("path"));
    AnswerPresign(request, url, query.Get("redirect") == "true", response);
  };
}

// On the loop: a presign answered at once (in-memory cache, local links),
// when the cache's peer replies, or when a pending save of its path settles
// (or the wait for it ends), holding no thread meanwhile.
http::LoopHandler HandlePresignOnLoop(std::shared_ptr<resource::Manager> store) {
  return [store](const http::Request& request, http::Response& response, const http::Reply& reply) {
    http::Query query = http::ParseQuery(request.raw_query);
    const bool redirect = query.Get("redirect") == "true";
    // The store answers either before PresignWithoutWaiting returns or later
    // on this same loop thread, so the state needs no lock.
    struct Pending {
      bool returned = false;
      bool answered = false;
      bool off_loop = false;
      http::Response response;
    };
    auto pending = std::make_shared<Pending>();
    std::string path(query.Get("path"));
    const bool taken = store->PresignWithoutWaiting(
        path, [pending, &request, redirect, reply, store, path](Result<std::string> url) {
          if (!url && url.error().code == ErrorCode::kWouldBlock) {
            // The store cannot answer without blocking (no credentials held
            // yet, say); a wait for a pending save happens on this loop.
            if (!pending->returned) {
              pending->off_loop = true;
              return;
            }
            request.work_pool->Post([store, path, &request, redirect, reply] {
              http::Response answer;
              try {
                AnswerPresign(request, store->Presign(resource::Context{}, path), redirect, answer);
              } catch (...) {
                http::Recover(request, answer, std::current_exception());
              }
              reply(std::move(answer));
            });
            return;
          }
          http::Response answer;
          AnswerPresign(request, url, redirect, answer);
          if (pending->returned) return reply(std::move(answer));
          pending->response = std::move(answer);
          pending->answered = true;
        });
    pending->returned = true;
    if (!taken || pending->off_loop) return http::LoopOutcome::kOffLoop;
    if (!pending->answered) return http::LoopOutcome::kDeferred;
    response = std::move(pending->response);
    return http::LoopOutcome::kAnswered;
  };
}

http::BodySinkFactory HandleLegacySave(std::shared_ptr<resource::Manager> store,
                                       SaveOptions options) {
  auto shared_options = std::make_shared<const SaveOptions>(std::move(options));
  return [store, shared_options](const http::Request& request) -> std::unique_ptr<http::BodySink> {
    return std::make_unique<SaveSink>(store, *shared_options, request);
  };
}

}  // namespace qel
