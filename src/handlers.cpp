#include "handlers.h"

#include "http/json_string.h"
#include "http/query.h"
#include "http/redirect.h"
#include "save_request.h"

namespace qel {
namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";

void AnswerJson(http::Response& response, int status, std::string_view body) {
  response.status = status;
  response.SetHeader("Content-Type", kJsonType);
  response.body.assign(body);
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
    auto save = BindLegacySave(request.body);
    if (!save) return AnswerJson(response, 400, kBadRequest);
    std::string bytes = std::move(save->Content);
    if (save->Properties.Height > 0) {
      auto scaled = resizeImage(bytes, save->Properties.Height, options.resize);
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
