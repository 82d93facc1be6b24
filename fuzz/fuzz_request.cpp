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
#include "http/request_reader.h"
#include "http/router.h"
#include "text/escape.h"

namespace {

using qel::http::Clock;

// Hands out the input in pieces of 1 to 64 bytes, chosen by `seed`.
class MemorySource final : public qel::http::ByteSource {
 public:
  MemorySource(std::string_view data, std::uint32_t seed) : data_(data), state_(seed | 1) {}
  long Receive(char* out, std::size_t size, Clock::time_point, int&) override {
    state_ = state_ * 1103515245u + 12345u;
    const std::size_t piece = 1 + (state_ >> 16) % 64;
    const std::size_t n = std::min({size, piece, data_.size()});
    std::copy_n(data_.data(), n, out);
    data_.remove_prefix(n);
    return static_cast<long>(n);
  }

 private:
  std::string_view data_;
  std::uint32_t state_;
};

const qel::http::Router& Routes() {
  static const qel::http::Router* router = [] {
    auto* r = new qel::http::Router;
    // The save route reads its body as it arrives, in small bites.
    r->Handle(
        "POST", "/save",
        [](const qel::http::Request& request, qel::http::Response& response) {
          if (request.body_reader == nullptr) return;
          char bite[37];
          for (;;) {
            auto n = request.body_reader->Read(bite, sizeof bite);
            if (!n || *n == 0) break;
          }
          response.status = 204;
        },
        /*streams_body=*/true);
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
  qel::http::RequestLogEntry entry{std::chrono::system_clock::now(),
                                   200,
                                   std::chrono::nanoseconds(1),
                                   "127.0.0.1",
                                   request.method,
                                   request.path,
                                   request.raw_query,
                                   request.has_query,
                                   {}};
  const std::string line = qel::http::FormatRequestLogLine(entry, false);
  if (line.empty() || line.find('\n') != line.size() - 1) std::abort();
  if (qel::HasControlBytes(std::string_view(line).substr(0, line.size() - 1))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  MemorySource source(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), data[0]);
  qel::http::ReadLimits limits;
  limits.head_bytes = 4096;
  limits.body_bytes = 2048;
  qel::http::RequestReader reader(source, limits);
  const qel::http::Router& router = Routes();
  for (int n = 0; n < 64; ++n) {
    qel::http::Request request;
    const auto head = reader.ReadHead(request, Clock::time_point::max(), Clock::time_point::max());
    if (head.kind == qel::http::ReadOutcome::Kind::kClosed) break;
    if (head.kind == qel::http::ReadOutcome::Kind::kRefused) {
      if (head.status < 400 || head.status > 505) std::abort();
      break;
    }
    CheckLoggable(request);
    const auto match = router.Find(request);
    const bool reads_body = match.kind == qel::http::Router::Kind::kHandler && match.streams_body;
    if (reader.has_known_length_body()) {
      if (reads_body) {
        request.body_reader = &reader.known_length_body();
      } else if (!reader.SkipKnownLengthBody()) {
        break;
      }
    } else if (reader.has_chunked_body()) {
      const auto body = reader.ReadChunkedBody(reads_body);
      if (body.kind != qel::http::ReadOutcome::Kind::kDone) break;
      if (!reads_body && !request.body.empty()) std::abort();  // dropped bodies take no memory
      if (request.body.size() > limits.body_bytes) std::abort();
    }
    qel::http::Response response;
    if (match.kind == qel::http::Router::Kind::kTrailingSlashRedirect) {
      qel::http::RedirectTrailingSlash(request, response);
    } else if (match.kind == qel::http::Router::Kind::kHandler) {
      (*match.handler)(request, response);
    } else {
      qel::http::NotFound(request, response);
    }
    (void)qel::http::FormatRequestHead(request);
    const bool body_intact = request.body_reader == nullptr || reader.SkipKnownLengthBody();
    if (!reader.keep_alive() || !body_intact) break;
  }
  return 0;
}
