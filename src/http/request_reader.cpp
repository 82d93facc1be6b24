/*
 * Reads HTTP requests from a ByteSource, one after another, with blocking calls bounded by
 * deadlines. ReadHead lets Beast parse the head through Stream, checks it and, for a body of
 * announced length, sets up a LengthBody; a chunked body goes through the same Beast parser in
 * ReadChunkedBody. All of them share Stream's buffer, which outlives the single request, so bytes
 * received too early are used by the next step. A body must therefore be read or skipped to its
 * end before the next ReadHead, or its rest would be parsed as a head.
 */
#include "http/request_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstring>

#include "http/url.h"

namespace qel::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;

bool IsParseError(const boost::system::error_code& ec) {
  // Beast's HTTP errors share one category, which sets them apart from socket failures. It also
  // holds end_of_stream and partial_message, which mean that the peer closed, so callers test for
  // those two separately.
  static const auto& category = bhttp::make_error_code(bhttp::error::end_of_stream).category();
  return ec.category() == category;
}

}  // namespace

// The byte source in the shape Beast's parser reads from, with the connection's
// bytes not parsed yet. Reads wait until a fixed deadline (heads) or for at most
// a stall time each (bodies).
class RequestReader::Stream {
 public:
  explicit Stream(ByteSource& source) : source_(source) {
    buffer_.reserve(kReadChunk);  // Beast reads at most the free capacity at a time
  }

  beast::flat_buffer& buffer() { return buffer_; }
  void ReadBy(Clock::time_point deadline) {
    deadline_ = deadline;
    // A stall time left over from the last body would otherwise override the new deadline.
    stall_.reset();
  }
  void ReadWithStallsOf(Clock::duration stall) { stall_ = stall; }
  // A stall time counts afresh from each read, so a body that keeps trickling in is not cut off,
  // while a fixed deadline bounds all reads of a head together.
  Clock::time_point deadline() const { return stall_ ? Clock::now() + *stall_ : deadline_; }

  // Straight from the source: >0 bytes, 0 at the end, -1 with `err`.
  long Receive(char* data, std::size_t size, int& err) {
    return source_.Receive(data, size, deadline(), err);
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      int err = 0;
      const long n = Receive(static_cast<char*>(b.data()), b.size(), err);
      if (n > 0) {
        ec = {};
        return static_cast<std::size_t>(n);
      }
      if (n == 0) {
        // Beast turns eof into end_of_stream when no byte of a message was seen and into
        // partial_message when one broke off; ReadHead and ReadChunkedBody test for both.
        ec = boost::asio::error::eof;
      } else {
        ec.assign(err, boost::system::system_category());
      }
      return 0;
    }
    ec = {};
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  ByteSource& source_;
  beast::flat_buffer buffer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::optional<Clock::duration> stall_;
};

// Parses one request straight into a Request: fields of any length (up to
// the head limit); a chunked body into Request::body, or nowhere.
class RequestReader::Parser final : public bhttp::basic_parser<true> {
 public:
  explicit Parser(Request& request) : request_(request) {}
  void KeepBody(bool keep) { keep_body_ = keep; }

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
    // Repeats are kept as separate entries, which the Host count in ReadHead depends on.
    request_.headers.push_back(
        {std::string(name.data(), name.size()), std::string(value.data(), value.size())});
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, boost::system::error_code&) override {
    if (keep_body_) request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view,
                            boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 boost::system::error_code&) override {
    if (keep_body_) request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}

  Request& request_;
  bool keep_body_ = false;
};

// The body of a request of announced length, read on demand: first what
// arrived with the head, then straight from the source.
class RequestReader::LengthBody final : public BodyReader {
 public:
  LengthBody(Stream& stream, std::uint64_t length)
      : stream_(stream), length_(length), left_(length) {}

  std::uint64_t length() const override { return length_; }

  Result<std::size_t> Read(char* data, std::size_t size) override {
    // Zero means the end of the body or an empty buffer, not a broken connection. That gives an
    // Error, and failed_ repeats it on later calls without touching the source again.
    if (left_ == 0 || size == 0) return std::size_t{0};
    if (failed_) return Error{"the connection failed while the body was read"};
    // What follows the body belongs to the next request, so no more than the rest is asked for:
    // with left_ at 5, a 16384-byte buffer gets at most 5.
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
    beast::flat_buffer& buffer = stream_.buffer();
    // Buffered bytes arrived first and must go out first. The read may be short: asked for 100
    // with 30 buffered, it returns 30 and leaves the source to the next call.
    if (buffer.size() > 0) {
      const std::size_t n = std::min(size, buffer.size());
      std::memcpy(data, buffer.data().data(), n);
      buffer.consume(n);
      left_ -= n;
      return n;
    }
    int err = 0;
    const long n = stream_.Receive(data, size, err);
    if (n > 0) {
      left_ -= static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
    failed_ = true;
    if (n == 0) return Error{"the client ended the body early"};
    return Error{err == ETIMEDOUT ? "the body stalled" : std::strerror(err)};
  }

  bool Skip() {
    char sink[16384];
    while (left_ > 0) {
      if (!Read(sink, sizeof sink)) return false;
    }
    return !failed_;
  }

 private:
  Stream& stream_;
  std::uint64_t length_;
  std::uint64_t left_;
  bool failed_ = false;
};

RequestReader::RequestReader(ByteSource& source, ReadLimits limits)
    : source_(source), limits_(limits), stream_(std::make_unique<Stream>(source)) {}

RequestReader::~RequestReader() = default;

ReadOutcome RequestReader::ReadHead(Request& request, Clock::time_point first_byte_by,
                                    Clock::time_point head_by) {
  body_.reset();
  expects_continue_ = false;
  parser_ = std::make_unique<Parser>(request);
  Parser& parser = *parser_;
  parser.header_limit(limits_.head_bytes);
  parser.body_limit(limits_.body_bytes);

  beast::flat_buffer& buffer = stream_->buffer();
  // Bytes left over from the previous request already begin this head, so there is no idle wait
  // and the head's time starts at once.
  if (buffer.size() == 0) {
    // Idle until the first byte; the head's time starts with it.
    stream_->ReadBy(std::min(first_byte_by, head_by));
    int err = 0;
    auto room = buffer.prepare(kReadChunk);
    const long n = stream_->Receive(static_cast<char*>(room.data()), room.size(), err);
    if (n <= 0) return ReadOutcome::Closed();
    buffer.commit(static_cast<std::size_t>(n));
  }
  const Clock::time_point now = Clock::now();
  // The earlier limit wins: with 60 s allowed, a head_by 20 s away is used as it is, and one 90 s
  // away gives way to now + 60 s. The sum is formed only when it does not pass head_by, so a huge
  // timeout cannot overflow it.
  stream_->ReadBy(head_by - now < limits_.head_timeout ? head_by : now + limits_.head_timeout);

  boost::system::error_code ec;
  // Consumes just the head; body bytes that came with it stay in the buffer for LengthBody or
  // ReadChunkedBody.
  bhttp::read_header(*stream_, buffer, parser, ec);
  version_ = parser.is_header_done() ? request.version : 11;
  if (ec) {
    if (!IsParseError(ec)) return ReadOutcome::Closed();  // failed, closed or timed out
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
      return ReadOutcome::Closed();
    if (ec == bhttp::error::header_limit) return ReadOutcome::Refused(431);
    if (ec == bhttp::error::body_limit) {
      ParseTarget(request.target, request);
      return ReadOutcome::Refused(413, {}, /*logged=*/true);
    }
    return ReadOutcome::Refused(400);
  }
  if (version_ / 10 != 1) return ReadOutcome::Refused(505);
  if (version_ == 11) {
    std::size_t hosts = 0;
    for (const auto& h : request.headers) hosts += EqualsIgnoreCase(h.name, "Host");
    if (hosts != 1)
      return ReadOutcome::Refused(
          400, hosts == 0 ? "missing required Host header" : "too many Host headers");
  }
  if (std::string_view expect = request.HeaderValue("Expect"); !expect.empty()) {
    if (!EqualsIgnoreCase(expect, "100-continue")) return ReadOutcome::Refused(417);
    expects_continue_ = true;
  }
  if (!ParseTarget(request.target, request))
    return ReadOutcome::Refused(400, "invalid request target");
  // Made last, so body_ is set only for an accepted head. The condition has also checked the
  // optional that is dereferenced here.
  if (has_known_length_body())
    body_ = std::make_unique<LengthBody>(*stream_, *parser.content_length());
  return ReadOutcome::Done();
}

bool RequestReader::keep_alive() const {
  return parser_ && parser_->keep_alive();
}

bool RequestReader::expects_continue() const {
  // A request without a body is done as soon as its head is parsed, so its Expect field calls for
  // no interim answer.
  return expects_continue_ && version_ == 11 && parser_ && !parser_->is_done();
}

bool RequestReader::has_known_length_body() const {
  // LengthBody takes its bytes past the parser, which stays at the end of the head, so the answer
  // does not change while the body is read.
  return parser_ && !parser_->is_done() && !parser_->chunked() && parser_->content_length();
}

bool RequestReader::has_chunked_body() const {
  return parser_ && !parser_->is_done() && parser_->chunked();
}

BodyReader& RequestReader::known_length_body() {
  // Needs a ReadHead that returned kDone with has_known_length_body() true; otherwise body_ is
  // null.
  return *body_;
}

bool RequestReader::SkipKnownLengthBody() {
  if (!body_) return true;
  stream_->ReadWithStallsOf(limits_.stall_timeout);
  return body_->Skip();
}

ReadOutcome RequestReader::ReadChunkedBody(bool keep) {
  parser_->KeepBody(keep);
  stream_->ReadWithStallsOf(limits_.stall_timeout);
  boost::system::error_code ec;
  // Stops after the last chunk and leaves later bytes in the buffer for the next ReadHead. The
  // limit is met as chunks arrive, so part of an oversized body may already be in the Request when
  // 413 is returned.
  bhttp::read(*stream_, stream_->buffer(), *parser_, ec);
  if (!ec) return ReadOutcome::Done();
  if (ec == bhttp::error::body_limit) return ReadOutcome::Refused(413, {}, /*logged=*/true);
  // Broken chunk framing is answered with 400; an early end, a timeout or a socket error closes
  // without an answer.
  if (IsParseError(ec) && ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream)
    return ReadOutcome::Refused(400);
  return ReadOutcome::Closed();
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
  if (question != std::string_view::npos) {
    // Set even when nothing follows the question mark, so "/a?" differs from "/a" although
    // raw_query is empty for both in a fresh Request.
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
