#include "handlers.h"

#include <cstdint>
#include <functional>
#include <optional>

#include "http/conditional.h"
#include "http/json_string.h"
#include "http/query.h"
#include "http/recovery.h"
#include "http/redirect.h"
#include "http/response_writer.h"
#include "http/work_gate.h"
#include "metrics/service_metrics.h"
#include "save/save_request.h"
#include "work/pool.h"

namespace qel {
namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";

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
// has one; FinishLater scales and stores it. A picture to scale waits for its
// share of the pixel budget holding no thread, then is scaled on the image
// pool; the store may wait for room holding none either. The sink lives
// until its answer is given, so what runs later may use it.
class SaveSink final : public http::BodySink {
 public:
  SaveSink(std::shared_ptr<resource::Manager> store, std::shared_ptr<const SaveOptions> options,
           const http::Request& request)
      : store_(std::move(store)),
        options_(std::move(options)),
        request_(request),
        announced_(AnnouncedLength(request)) {}

  // A store that takes files whole gets the decoded content in one piece:
  // it is held here until stored.
  bool HoldsBody() const override { return !store_->TakesUploadStreams(); }

  bool Consume(std::string_view piece) override {
    Begin();
    return binder_->Feed(piece);
  }

  void Finish(http::Response& response) override { response = http::FinishAndWait(*this); }

  void FinishLater(http::Completion done) override {
    Begin();
    auto save = binder_->Finish();
    if (sink_ && sink_->failed()) return Answer(done, 500, kInternalError);
    if (!save) {
      metrics::SaveRejected(save.error().message.find("base64") != std::string::npos
                                ? metrics::SaveRejection::kBadBase64
                                : metrics::SaveRejection::kBadJson);
      return Answer(done, 400, kBadRequest);
    }
    save_ = std::move(*save);
    if (stream_ && save_.Properties.Height <= 0) {
      http::Response response;
      AnswerUpload(response, stream_->Commit(save_.Path));
      return done(std::move(response));
    }
    bytes_ = std::move(save_.Content);
    source_ = bytes_;
    if (stream_) {  // the content of a save that scales, read where it was written
      auto written = stream_->View();
      if (!written) return Answer(done, 500, kInternalError);
      source_ = *written;
    }
    if (save_.Properties.Height <= 0) return Store(std::move(done));
    Scale(nullptr, std::move(done));
  }

 private:
  using Lease = work::PixelBudget::Lease;

  static void Answer(const http::Completion& done, int status, std::string_view body) {
    http::Response response;
    AnswerJson(response, status, body);
    done(std::move(response));
  }

  // Scales the picture, holding `lease` (null before it has one). With a
  // budget, the first pass reads the picture's header only and asks for its
  // share; once granted, the work runs on the image pool.
  void Scale(std::shared_ptr<Lease> lease, http::Completion done) {
    work::PixelBudget* budget = options_->budget.get();
    ResizeOptions resize = options_->resize;
    resize.client = request_.peer_ip;
    struct {
      std::int64_t cost = 0;
      bool yields = false;
    } asked;
    if (budget != nullptr && budget->capacity() > 0) {
      resize.admit = [&](std::int64_t cost, bool yields) -> Status {
        if (lease && cost <= lease->pixels()) return Status::Ok();
        asked = {cost, yields};
        return Error{"image: waits for its share of the pixel budget", ErrorCode::kWouldBlock};
      };
    }
    const auto started = std::chrono::steady_clock::now();
    Result<std::string> scaled = Error{"image: not scaled"};
    try {
      scaled = resizeImage(source_, save_.Properties.Height, resize);
    } catch (...) {
      http::Response response;
      http::Recover(request_, response, std::current_exception());
      return done(std::move(response));
    }
    lease.reset();  // the rasters are gone
    if (!scaled && scaled.error().code == ErrorCode::kWouldBlock && asked.cost > 0)
      return WaitForShare(options_->budget, asked.cost, asked.yields, std::move(done));
    if (!scaled) {
      const std::string& why = scaled.error().message;
      metrics::SaveRejected(why.find("exceeds the limit") != std::string::npos ||
                                    why.find("pixels") != std::string::npos
                                ? metrics::SaveRejection::kTooManyPixels
                                : metrics::SaveRejection::kNotAnImage);
      return Answer(done, 400, kBadRequest);
    }
    metrics::ResizeTook(std::chrono::steady_clock::now() - started);
    bytes_ = std::move(*scaled);
    source_ = {};
    // Storing may block on the disk: not on the image pool.
    if (request_.work_pool == nullptr) return Store(std::move(done));
    request_.work_pool->Post([this, done = std::move(done)]() mutable { Store(std::move(done)); });
  }

  // Asks for the picture's share; when granted (at once, or on the thread
  // that gave back the room), the scaling goes to the image pool. A client
  // that leaves meanwhile gives up the place.
  void WaitForShare(std::shared_ptr<work::PixelBudget> budget, std::int64_t cost, bool yields,
                    http::Completion done) {
    const work::PixelBudget::Ticket ticket = budget->AcquireAsync(
        cost, yields, request_.peer_ip, std::chrono::steady_clock::time_point::max(),
        [this, done](Result<Lease> granted) {
          if (!granted) {
            metrics::SaveRejected(metrics::SaveRejection::kNotAnImage);
            return Answer(done, 400, kBadRequest);
          }
          auto lease = std::make_shared<Lease>(std::move(*granted));
          work::Pool& pool = options_->resize.pool ? *options_->resize.pool : work::Pool::Cpu();
          pool.Post([this, lease, done] { Scale(lease, done); });
        });
    // The callback may have run already and the sink be gone: only locals
    // from here on.
    done.OnAbandoned([budget, ticket] { budget->Cancel(ticket); });
  }

  void Store(http::Completion done) {
    resource::UploadRequest upload;
    upload.MimeType = readMimeType(save_.Path, save_.Properties.MimeType);
    upload.Path = std::move(save_.Path);
    upload.Buffer = std::make_shared<const std::string>(std::move(bytes_));
    store_->UploadAsync(std::move(upload), [done](resource::UploadOutcome outcome) {
      http::Response response;
      AnswerUpload(response, outcome);
      done(std::move(response));
    });
  }

  // Set up on the first call, on a worker thread: opening the store's
  // stream creates a file.
  void Begin() {
    if (binder_) return;
    // A store that writes files as they arrive gets the content as it is
    // decoded; only a save that scales needs it in memory.
    stream_ = store_->BeginUpload();
    if (stream_) sink_.emplace(*stream_);
    binder_.emplace(announced_, sink_ ? &*sink_ : nullptr);
  }

  static std::size_t AnnouncedLength(const http::Request& request) {
    std::string_view text = request.HeaderValue("Content-Length");
    std::uint64_t length = 0;
    for (char c : text) {
      if (c < '0' || c > '9' || length > (std::uint64_t{1} << 40)) return 0;
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return static_cast<std::size_t>(length);
  }

  std::shared_ptr<resource::Manager> store_;
  std::shared_ptr<const SaveOptions> options_;
  // The request as its head arrived: the sink's own copy, for its worker
  // threads (the peer's address, the reports of a failure).
  const http::Request request_;
  const std::size_t announced_;
  std::unique_ptr<resource::UploadStream> stream_;
  std::optional<UploadSink> sink_;
  std::optional<LegacySaveBinder> binder_;
  // Once the body is bound: the save, and its bytes.
  LegacySave save_;
  std::string bytes_;
  std::string_view source_;  // the picture to scale: bytes_, or the stream's view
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
            const bool taken = request.work_pool->TryPost([store, path, &request, redirect, reply] {
              http::Response answer;
              try {
                AnswerPresign(request, store->Presign(resource::Context{}, path), redirect, answer);
              } catch (...) {
                http::Recover(request, answer, std::current_exception());
              }
              reply(std::move(answer));
            });
            if (!taken) reply(http::BusyAnswer());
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
    return std::make_unique<SaveSink>(store, shared_options, request);
  };
}

}  // namespace qel
