#include "handlers.h"

#include "http/json_string.h"
#include "http/query.h"
#include "http/redirect.h"
#include "save/save_request.h"

namespace qel {
namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr size_t kChunkBytes = 256 * 1024;

void AnswerJson(http::Response& response, int status, std::string_view body) {
  response.status = status;
  response.SetHeader("Content-Type", kJsonType);
  response.body.assign(body);
}

// Binds the save body, decoding it as it arrives when the server streams it.
Result<LegacySave> Bind(const http::Request& request) {
  if (request.body_reader == nullptr) return BindLegacySave(request.body);
  LegacySaveBinder binder(static_cast<size_t>(request.body_reader->length()));
  std::unique_ptr<char[]> chunk(new char[kChunkBytes]);
  for (;;) {
    auto n = request.body_reader->Read(chunk.get(), kChunkBytes);
    if (!n) return n.error();
    if (*n == 0 || !binder.Feed(std::string_view(chunk.get(), *n))) break;
  }
  return binder.Finish();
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
    static constexpr std::string_view kBadRequest = R"({"error":"bad request"})";
    auto save = Bind(request);
    if (!save) return AnswerJson(response, 400, kBadRequest);
    std::string bytes = std::move(save->Content);
    if (save->Properties.Height > 0) {
      ResizeOptions resize = options.resize;
      resize.budget = options.budget.get();
      resize.abandoned = [&request] { return request.peer_closed(); };
      auto scaled = resizeImage(bytes, save->Properties.Height, resize);
      if (!scaled) return AnswerJson(response, 400, kBadRequest);
      bytes = std::move(*scaled);
    }
    resource::UploadRequest upload;
    upload.MimeType = readMimeType(save->Path, save->Properties.MimeType);
    upload.Path = std::move(save->Path);
    upload.Buffer = std::make_shared<const std::string>(std::move(bytes));
    switch (store->Upload(std::move(upload))) {
      case resource::UploadOutcome::kAccepted:
        response.status = 204;
        return;
      case resource::UploadOutcome::kRefusedPath:
        return AnswerJson(response, 400, kBadRequest);
      case resource::UploadOutcome::kFailed:
        return AnswerJson(response, 500, R"({"error":"internal error"})");
    }
  };
}

}  // namespace qel
