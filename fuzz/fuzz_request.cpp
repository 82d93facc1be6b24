// Bytes from a client, as the server reads them: heads parsed and checked,
// routed, bodies read or dropped, pipelined requests one after another, all
// in pieces of varying size. Whatever arrives, what reaches the logs has no
// raw control bytes and every outcome is a request, a refusal or the end.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/recovery.h"
#include "http/request_log.h"
#include "http/request_parser.h"
#include "http/router.h"
#include "text/escape.h"

namespace {

// Hands out the input in pieces of 1 to 64 bytes, chosen by `seed`.
class Pieces {
 public:
  Pieces(std::string_view data, std::uint32_t seed) : data_(data), state_(seed | 1) {}
  // The next piece, empty at the end.
  std::string_view Next() {
    state_ = state_ * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(1 + (state_ >> 16) % 64, data_.size());
    std::string_view piece = data_.substr(0, n);
    data_.remove_prefix(n);
    return piece;
  }

 private:
  std::string_view data_;
  std::uint32_t state_;
};

const qel::http::Router& Routes() {
  static const qel::http::Router* router = [] {
    auto* r = new qel::http::Router;
    // The save route takes its body as it arrives.
    struct CountingSink final : qel::http::BodySink {
      bool Consume(std::string_view piece) override {
        taken += piece.size();
        return true;
      }
      void Finish(qel::http::Response& response) override { response.status = 204; }
      std::size_t taken = 0;
    };
    qel::http::Router::Options save;
    save.body_sink = [](const qel::http::Request&) { return std::make_unique<CountingSink>(); };
    r->Handle("POST", "/save", nullptr, std::move(save));
    r->Handle("GET", "/get", [](const qel::http::Request&, qel::http::Response&) {});
    r->Handle("GET", "/presign", [](const qel::http::Request&, qel::http::Response&) {});
    return r;
  }();
  return *router;
}

void CheckLoggable(const qel::http::Request& request) {
  // The head as recovery reports show it: raw control bytes only as line ends.
  if (qel::HasControlBytes(request.method) || qel::HasControlBytes(request.target)) std::abort();
  for (const auto& h : request.headers) {
    if (qel::HasControlBytes(h.name)) std::abort();
    for (char c : h.value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) std::abort();
  }
  // The request log line is one line, whatever the decoded path holds.
  qel::http::RequestLogEntry entry;
  entry.end = std::chrono::system_clock::now();
  entry.status = 200;
  entry.latency = std::chrono::nanoseconds(1);
  entry.client_ip = "127.0.0.1";
  entry.method = request.method;
  entry.path = request.path;
  entry.raw_query = request.raw_query;
  entry.has_query = request.has_query;
  const std::string line = qel::http::FormatRequestLogLine(entry, false);
  if (line.empty() || line.find('\n') != line.size() - 1) std::abort();
  if (qel::HasControlBytes(std::string_view(line).substr(0, line.size() - 1))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Pieces input(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), data[0]);
  qel::http::ReadLimits limits;
  limits.head_bytes = 4096;
  limits.body_bytes = 2048;
  qel::http::RequestParser parser(limits);
  const qel::http::Router& router = Routes();
  std::string buffered;  // received, not yet consumed
  auto more = [&] {
    std::string_view piece = input.Next();
    buffered.append(piece);
    return !piece.empty();
  };
  for (int n = 0; n < 64; ++n) {
    qel::http::Request request;
    parser.Begin(request);
    qel::http::ParseOutcome head;
    for (;;) {
      std::size_t consumed = 0;
      head = parser.FeedHead(buffered, consumed);
      buffered.erase(0, consumed);
      if (head.kind != qel::http::ParseOutcome::Kind::kNeedMore || !more()) break;
    }
    if (head.kind == qel::http::ParseOutcome::Kind::kNeedMore) break;  // the input ended
    if (head.kind == qel::http::ParseOutcome::Kind::kRefused) {
      if (head.status < 400 || head.status > 505) std::abort();
      break;
    }
    CheckLoggable(request);
    const auto match = router.Find(request);
    const bool takes_body = match.kind == qel::http::Router::Kind::kHandler && match.body_sink;
    std::unique_ptr<qel::http::BodySink> sink;
    if (takes_body) sink = (*match.body_sink)(request);
    std::string body;
    bool ended = false;
    // A worker may read the head while the body arrives: the body (its
    // trailers included) never changes it.
    const std::size_t head_fields = request.headers.size();
    while (parser.has_body()) {
      std::size_t consumed = 0;
      const auto outcome = parser.FeedBody(buffered, consumed, sink ? &body : nullptr);
      buffered.erase(0, consumed);
      if (outcome.kind == qel::http::ParseOutcome::Kind::kRefused) {
        ended = true;
        break;
      }
      if (!sink && !body.empty()) std::abort();  // dropped bodies take no memory
      if (body.size() > limits.body_bytes) std::abort();
      if (request.headers.size() != head_fields) std::abort();
      if (outcome.kind == qel::http::ParseOutcome::Kind::kDone) break;
      if (!more()) {
        ended = true;
        break;
      }
    }
    if (ended) break;
    qel::http::Response response;
    if (match.kind == qel::http::Router::Kind::kTrailingSlashRedirect) {
      qel::http::RedirectTrailingSlash(request, response);
    } else if (sink) {
      sink->Consume(body);
      sink->Finish(response);
    } else if (match.kind == qel::http::Router::Kind::kHandler) {
      (*match.handler)(request, response);
    } else {
      qel::http::NotFound(request, response);
    }
    (void)qel::http::FormatRequestHead(request);
    if (!parser.keep_alive()) break;
  }
  return 0;
}
