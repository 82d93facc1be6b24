#include "handlers.h"

#include <optional>

#include "http/json_string.h"
#include "http/query.h"
#include "http/redirect.h"
#include "save/save_request.h"

namespace qel {
namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr size_t kChunkBytes = 256 * 1024;

constexpr std::string_view kBadRequest = R"({"error":"bad request"})";
constexpr std::string_view kInternalError = R"({"error":"internal error"})";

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
  bool Check(bool ok) {
    failed_ = failed_ || !ok;
    return ok;
  }
  resource::UploadStream& stream_;
  bool failed_ = false;
};

// Binds the save body, decoding it as it arrives when the server streams it,
// into `sink` when there is one.
Result<LegacySave> Bind(const http::Request& request, ContentSink* sink) {
  if (request.body_reader == nullptr) {
    LegacySaveBinder binder(request.body.size(), sink);
    binder.Feed(request.body);
    return binder.Finish();
  }
  LegacySaveBinder binder(static_cast<size_t>(request.body_reader->length()), sink);
  std::unique_ptr<char[]> chunk(new char[kChunkBytes]);
  for (;;) {
    auto n = request.body_reader->Read(chunk.get(), kChunkBytes);
    if (!n) return n.error();
    if (*n == 0 || !binder.Feed(std::string_view(chunk.get(), *n))) break;
  }
  return binder.Finish();
}

// The answer to a save the store took (204), refused (400) or could not keep (500).
void AnswerUpload(http::Response& response, resource::UploadOutcome outcome) {
  switch (outcome) {
    case resource::UploadOutcome::kAccepted:
      response.status = 204;
      return;
    case resource::UploadOutcome::kRefusedPath:
      return AnswerJson(response, 400, kBadRequest);
    case resource::UploadOutcome::kFailed:
      return AnswerJson(response, 500, kInternalError);
  }
}

}  // namespace

http::Handler HandleGet(std::shared_ptr<resource::Manager> store) {
  return [store](const http::Request& request, http::Response& response) {
    http::Query query = http::ParseQuery(request.raw_query);
    std::string_view path = query.Get("path");
    auto stored = store->Fetch(resource::Context{}, path);
    if (!stored) {
      response.status = 404;
      return;
    }
    response.status = 200;
    response.SetHeader("Content-Type", readMimeType(path, ""));
    response.body = std::move(stored->bytes);
    response.file = std::move(stored->file);
    response.file_size = stored->file_size;
  };
}

http::Handler HandlePresign(std::shared_ptr<resource::Manager> store) {
  return [store](const http::Request& request, http::Response& response) {
    http::Query query = http::ParseQuery(request.raw_query);
    auto url = store->Presign(resource::Context{}, query.Get("path"));
    if (!url) {
      response.status = 404;
      return;
    }
    if (query.Get("redirect") == "true") {
      http::WriteRedirect(request, *url, 307, response);
      return;
    }
    response.status = 200;
    response.SetHeader("Content-Type", kJsonType);
    http::AppendJsonString(response.body, *url);
  };
}

http::Handler HandleLegacySave(std::shared_ptr<resource::Manager> store, SaveOptions options) {
  return [store, options](const http::Request& request, http::Response& response) {
    // A store that writes files as they arrive gets the content as it is
    // decoded; only a save that scales needs it in memory.
    std::unique_ptr<resource::UploadStream> stream = store->BeginUpload();
    std::optional<UploadSink> sink;
    if (stream) sink.emplace(*stream);
    auto save = Bind(request, sink ? &*sink : nullptr);
    if (sink && sink->failed()) return AnswerJson(response, 500, kInternalError);
    if (!save) return AnswerJson(response, 400, kBadRequest);
    if (stream && save->Properties.Height <= 0) {
      return AnswerUpload(response, stream->Commit(save->Path));
    }
    std::string bytes = std::move(save->Content);
    std::string_view source = bytes;
    if (stream) {  // the content of a save that scales, read where it was written
      auto written = stream->View();
      if (!written) return AnswerJson(response, 500, kInternalError);
      source = *written;
    }
    if (save->Properties.Height > 0) {
      ResizeOptions resize = options.resize;
      resize.budget = options.budget.get();
      resize.abandoned = [&request] { return request.peer_closed(); };
      auto scaled = resizeImage(source, save->Properties.Height, resize);
      if (!scaled) return AnswerJson(response, 400, kBadRequest);
      bytes = std::move(*scaled);
    }
    resource::UploadRequest upload;
    upload.MimeType = readMimeType(save->Path, save->Properties.MimeType);
    upload.Path = std::move(save->Path);
    upload.Buffer = std::make_shared<const std::string>(std::move(bytes));
    AnswerUpload(response, store->Upload(std::move(upload)));
  };
}

}  // namespace qel
