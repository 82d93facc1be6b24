#include "http/request_parser.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "http/url.h"

namespace qel::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Parses one request straight into a Request: fields of any length (up to
// the head limit); body pieces into wherever the caller points them.
// A chunked body's trailer section is not handed to Beast: Beast would add
// its fields to the head, on the loop, while a worker may be reading the
// head, and would act on a Content-Length, Transfer-Encoding or Connection
// in it. The parser stops at the last chunk instead (reached_last_chunk);
// the trailers are then checked and skipped by SkipTrailers.
class RequestParser::Parser final : public bhttp::basic_parser<true> {
 public:
  explicit Parser(Request& request) : request_(request) {}
  void BodyInto(std::string* out) { body_out_ = out; }
  bool reached_last_chunk() const { return reached_last_chunk_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, boost::system::error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    request_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     boost::system::error_code&) override {
    request_.headers.push_back(
        {std::string(name.data(), name.size()), std::string(value.data(), value.size())});
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, boost::system::error_code&) override {
    if (body_out_) body_out_->append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view,
                            boost::system::error_code& ec) override {
    // Beast calls this for the last chunk once the whole trailer section
    // is in, and parses the trailers next unless told to stop.
    if (size == 0) {
      reached_last_chunk_ = true;
      ec = bhttp::error::end_of_chunk;
    }
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 boost::system::error_code&) override {
    if (body_out_) body_out_->append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}

  Request& request_;
  std::string* body_out_ = nullptr;
  bool reached_last_chunk_ = false;
};

namespace {

// Whether the last coding of a Transfer-Encoding list is "chunked".
bool EndsInChunked(std::string_view codings) {
  while (!codings.empty() &&
         (codings.back() == ' ' || codings.back() == '\t' || codings.back() == ','))
    codings.remove_suffix(1);
  const std::size_t comma = codings.rfind(',');
  std::string_view last = comma == std::string_view::npos ? codings : codings.substr(comma + 1);
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  return EqualsIgnoreCase(last, "chunked");
}

// tchar of a field name.
bool IsTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 &&
          std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos);
}

// A field value's bytes: visible, obs-text, blanks.
bool IsValueChar(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7F);
}

// Checks the trailer lines (each without its CRLF): "name: value", or a
// continuation that starts with a blank, as Beast reads head fields.
bool ValidTrailers(std::string_view lines) {
  bool first = true;
  while (!lines.empty()) {
    const std::size_t end = lines.find("\r\n");
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
    std::size_t i = 0;
    if (line.empty()) return false;
    if (line.front() == ' ' || line.front() == '\t') {
      if (first) return false;  // a continuation of nothing
    } else {
      while (i < line.size() && IsTokenChar(static_cast<unsigned char>(line[i]))) ++i;
      if (i == 0 || i == line.size() || line[i] != ':') return false;
      ++i;
    }
    for (; i < line.size(); ++i)
      if (!IsValueChar(static_cast<unsigned char>(line[i]))) return false;
    first = false;
  }
  return true;
}

// `rest` starts where Beast stopped at the last chunk: the CRLF ending the
// chunk before (when there was one), the last-chunk line, the trailer
// fields, and the blank line that ends the body, all of which Beast has
// seen arrive (it waits for the blank line before it reports the last
// chunk). Sets `used` to the bytes up to that blank line's end.
bool SkipTrailers(std::string_view rest, std::size_t& used) {
  std::size_t at = rest.starts_with("\r\n") ? 2 : 0;
  const std::size_t line_end = rest.find("\r\n", at);
  if (line_end == std::string_view::npos) return false;
  const std::size_t end = rest.find("\r\n\r\n", line_end);
  if (end == std::string_view::npos) return false;
  if (end > line_end && !ValidTrailers(rest.substr(line_end + 2, end - line_end - 2))) return false;
  used = end + 4;
  return true;
}

}  // namespace

RequestParser::RequestParser(ReadLimits limits) : limits_(limits) {}

RequestParser::~RequestParser() = default;

void RequestParser::Begin(Request& request) {
  request_ = &request;
  expects_continue_ = false;
  body_ended_ = false;
  version_ = 11;
  parser_ = std::make_unique<Parser>(request);
  parser_->header_limit(limits_.head_bytes);
  parser_->body_limit(limits_.body_bytes);
  parser_->eager(false);
}

ParseOutcome RequestParser::FeedHead(std::string_view data, std::size_t& consumed) {
  consumed = 0;
  Parser& parser = *parser_;
  Request& request = *request_;
  boost::system::error_code ec;
  consumed = parser.put(boost::asio::const_buffer(data.data(), data.size()), ec);
  if (ec == bhttp::error::need_more) {
    // Beast looks at the whole head again once more has arrived; its limit
    // counts from the head's first byte.
    if (data.size() > limits_.head_bytes) return ParseOutcome::Refused(431);
    return ParseOutcome::NeedMore();
  }
  version_ = parser.is_header_done() ? request.version : 11;
  if (ec) {
    if (ec == bhttp::error::header_limit) return ParseOutcome::Refused(431);
    if (ec == bhttp::error::body_limit) {
      // An announced length over the limit fails here, with the target already stored. Splitting
      // it gives the logged 413 a path and query; the result is ignored because the refusal stands
      // either way.
      ParseTarget(request.target, request);
      return ParseOutcome::Refused(413, {}, /*logged=*/true);
    }
    return ParseOutcome::Refused(400);
  }
  if (!parser.is_header_done()) return ParseOutcome::NeedMore();
  if (version_ / 10 != 1) return ParseOutcome::Refused(505);
  std::size_t hosts = 0;
  bool transfer_coded = false;
  for (const auto& h : request.headers) {
    hosts += EqualsIgnoreCase(h.name, "Host");
    transfer_coded = transfer_coded || EqualsIgnoreCase(h.name, "Transfer-Encoding");
  }
  if (version_ == 11 && hosts != 1)
    return ParseOutcome::Refused(
        400, hosts == 0 ? "missing required Host header" : "too many Host headers");
  // A body framed by a coding other than chunked has no length we could
  // trust, and a proxy in front may frame it otherwise: refuse it outright.
  if (transfer_coded) {
    // The fields count as one list: "gzip" followed by "chunked" becomes "gzip,chunked", which
    // EndsInChunked accepts.
    std::string codings;
    for (const auto& h : request.headers) {
      if (!EqualsIgnoreCase(h.name, "Transfer-Encoding")) continue;
      if (!codings.empty()) codings.append(",");
      codings.append(h.value);
    }
    // Beast must agree as well, since FeedBody follows Beast's framing of the body and not this
    // joined text.
    if (!EndsInChunked(codings) || !parser.chunked())
      return ParseOutcome::Refused(400, "unsupported transfer encoding");
  }
  if (std::string_view expect = request.HeaderValue("Expect"); !expect.empty()) {
    if (!EqualsIgnoreCase(expect, "100-continue")) return ParseOutcome::Refused(417);
    expects_continue_ = true;
  }
  if (!ParseTarget(request.target, request))
    return ParseOutcome::Refused(400, "invalid request target");
  return ParseOutcome::Done();
}

bool RequestParser::keep_alive() const {
  return parser_ && parser_->keep_alive();
}

bool RequestParser::expects_continue() const {
  return expects_continue_ && version_ == 11 && parser_ && !body_ended_ && !parser_->is_done();
}

bool RequestParser::has_body() const {
  return parser_ && parser_->is_header_done() && !body_ended_ && !parser_->is_done();
}

std::uint64_t RequestParser::content_length() const {
  if (!parser_) return 0;
  auto length = parser_->content_length();
  // Zero can mean a length of zero, a chunked body or no body; has_body() tells whether anything
  // is still to come.
  return length ? *length : 0;
}

ParseOutcome RequestParser::FeedBody(std::string_view data, std::size_t& consumed,
                                     std::string* out) {
  consumed = 0;
  Parser& parser = *parser_;
  parser.BodyInto(out);
  while (!body_ended_ && !parser.is_done() && consumed < data.size()) {
    boost::system::error_code ec;
    const std::size_t n =
        parser.put(boost::asio::const_buffer(data.data() + consumed, data.size() - consumed), ec);
    consumed += n;
    if (parser.reached_last_chunk()) {
      std::size_t used = 0;
      if (!SkipTrailers(data.substr(consumed), used)) return ParseOutcome::Refused(400);
      consumed += used;
      body_ended_ = true;
      break;
    }
    if (ec == bhttp::error::need_more) {
      // Beast finds a chunk line or the trailers only once all of them are
      // in; they may not grow past what a head may hold.
      if (data.size() - consumed > limits_.head_bytes) return ParseOutcome::Refused(431);
      break;
    }
    if (ec == bhttp::error::body_limit) return ParseOutcome::Refused(413, {}, /*logged=*/true);
    if (ec) return ParseOutcome::Refused(400);
    if (n == 0) break;
  }
  parser.BodyInto(nullptr);
  return body_ended_ || parser.is_done() ? ParseOutcome::Done() : ParseOutcome::NeedMore();
}

bool ParseTarget(std::string_view target, Request& request) {
  std::string_view path_part = target;
  if (target == "*") {
    request.path = "*";
    return true;
  }
  if (target.empty()) return false;
  if (target.front() != '/') {
    // Absolute form: scheme "://" authority path.
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    const std::size_t path_start = target.find_first_of("/?", scheme_end + 3);
    path_part =
        path_start == std::string_view::npos ? std::string_view() : target.substr(path_start);
  }
  const std::size_t question = path_part.find('?');
  // Splitting before decoding keeps an encoded question mark in the path: "/a%3Fb?c=d" gives
  // "/a%3Fb" and the query "c=d".
  if (question != std::string_view::npos) {
    request.has_query = true;
    request.raw_query.assign(path_part.substr(question + 1));
    path_part = path_part.substr(0, question);
  }
  auto decoded = DecodePath(path_part);
  if (!decoded) return false;
  request.path = std::move(*decoded);
  return true;
}

}  // namespace qel::http
