#include "s3/client.h"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <thread>

#include "metrics/service_metrics.h"
#include "s3/content_range.h"
#include "s3/signer.h"
#include "sys/backoff.h"

namespace qel::s3 {

namespace {

// Codes S3 (and AWS at large) use for "slow down" and for faults that a later
// attempt may not meet; any 5xx and 429 are retried as well.
constexpr std::array<std::string_view, 20> kRetryableCodes = {
    "Throttling",
    "ThrottlingException",
    "ThrottledException",
    "RequestThrottledException",
    "TooManyRequestsException",
    "ProvisionedThroughputExceededException",
    "TransactionInProgressException",
    "RequestLimitExceeded",
    "BandwidthLimitExceeded",
    "LimitExceededException",
    "RequestThrottled",
    "SlowDown",
    "PriorRequestNotComplete",
    "EC2ThrottledException",
    "RequestTimeout",
    "RequestTimeoutException",
    "RequestTimeTooSkewed",
    "InternalError",
    "ServiceUnavailable",
    "IDPCommunicationError",
};

bool IsRetryableCode(std::string_view code) {
  return std::find(kRetryableCodes.begin(), kRetryableCodes.end(), code) != kRetryableCodes.end();
}

// Codes that the metrics name as they are; any other becomes "other", so
// that an engine's own codes cannot grow the label set.
constexpr std::array<std::string_view, 34> kNamedCodes = {
    "AccessDenied",
    "AuthorizationHeaderMalformed",
    "BadDigest",
    "EntityTooLarge",
    "EntityTooSmall",
    "ExpiredToken",
    "IncompleteBody",
    "InvalidAccessKeyId",
    "InvalidArgument",
    "InvalidBucketName",
    "InvalidPart",
    "InvalidPartOrder",
    "InvalidRange",
    "InvalidRequest",
    "InvalidToken",
    "KeyTooLongError",
    "MalformedXML",
    "MethodNotAllowed",
    "MissingContentLength",
    "NoSuchBucket",
    "NoSuchKey",
    "NoSuchUpload",
    "NotImplemented",
    "PermanentRedirect",
    "PreconditionFailed",
    "QuotaExceeded",
    "RequestTimeTooSkewed",
    "SignatureDoesNotMatch",
    "TemporaryRedirect",
    "TokenRefreshRequired",
    "TooManyBuckets",
    "XAmzContentSHA256Mismatch",
    "SlowDownWrite",
    "UserSuspended",
};

bool IsThrottlingCode(std::string_view code) {
  return code == "SlowDown" || code.find("Throttl") != std::string_view::npos ||
         code.find("LimitExceeded") != std::string_view::npos || code == "TooManyRequestsException";
}

// What S3 said in an <Error> document; both empty when the body is not one.
struct S3Error {
  std::string code;
  std::string message;
};

// Keeps an S3-supplied text printable and short before it goes into an error.
std::string Printable(std::string_view text, size_t limit = 200) {
  std::string out;
  for (char c : text) {
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
  return out;
}

// What kind of failure an S3 answer is: one a later attempt may not meet,
// a missing object or bucket, a refusal, or a request S3 will never take.
ErrorCode KindOf(long status, std::string_view code, bool retryable) {
  // Tested before the status, since throttling and time-outs can arrive as a 4xx: a 400 with
  // "RequestTimeout" is kUnavailable, not kInvalidArgument. The two token codes get the same kind
  // without being in the retry list, so Execute gives up at once while its caller learns that a
  // later try may work.
  if (retryable || code == "ExpiredToken" || code == "TokenRefreshRequired")
    return ErrorCode::kUnavailable;
  if (status == 404 || code == "NoSuchKey" || code == "NoSuchBucket") return ErrorCode::kNotFound;
  if (status == 401 || status == 403) return ErrorCode::kRefused;
  if (status >= 400 && status < 500) return ErrorCode::kInvalidArgument;
  // Also reached for an error reported inside a 200 answer, when neither its code nor its
  // retryability settled the kind above.
  return ErrorCode::kUnknown;
}

S3Error ParseError(std::string_view body) {
  S3Error error;
  if (body.empty()) return error;
  pugi::xml_document doc;
  // A body that is not XML is no failure of its own: the empty S3Error makes the caller go by the
  // status alone.
  if (!doc.load_buffer(body.data(), body.size())) return error;
  pugi::xml_node root = doc.child("Error");
  if (!root) return error;
  // Only Code and Message: other elements (a signature mismatch's string to
  // sign, say) are not for error texts.
  error.code = Printable(root.child_value("Code"), 64);
  error.message = Printable(root.child_value("Message"));
  return error;
}

// One signed S3 request, before the retry policy.
struct Call {
  // The views here and in `body` borrow the caller's memory, as `sink` does, so all of it has to
  // outlive Execute, retries included.
  std::string_view operation;  // "PutObject", ...
  std::string_view bucket;
  std::string_view key;
  std::string method;
  std::vector<std::pair<std::string, std::string>> query;  // unencoded
  Headers headers;                                         // signed and sent
  std::string_view body;
  const BodySink* sink = nullptr;
};

// The outcome of a call: a response that passed as success, or an error and
// whether another attempt may help.
struct Attempt {
  std::optional<HttpResponse> response;
  Error error;
  bool retryable = false;
  std::string s3_code;  // of S3's error document, when it sent one
};

// The bounded word the metrics count a failed attempt under: S3's code (when
// listed), "http_NNN" for an answer without one, or the transport's reason.
std::string ErrorLabel(const Attempt& attempt) {
  if (!attempt.response) {
    if (attempt.error.code == ErrorCode::kTimeout) return "timeout";
    if (attempt.error.message.find("no credentials") != std::string::npos) return "credentials";
    return "connection";
  }
  const std::string& code = attempt.s3_code;
  if (code.empty()) return "http_" + std::to_string(attempt.response->status);
  if (IsRetryableCode(code) ||
      std::find(kNamedCodes.begin(), kNamedCodes.end(), code) != kNamedCodes.end())
    return code;
  return "other";
}

std::string ObjectText(std::string_view bucket, std::string_view key) {
  std::string out(bucket);
  out += '/';
  out += key;
  return Printable(out, 300);
}

std::string Prefix(const Call& call) {
  return std::string(call.operation) + " " + ObjectText(call.bucket, call.key) + ": ";
}

// Finds what would make a request pointless before anything is sent. SendOnce uses the credentials
// provider and the HTTP client without a test of its own, so an operation has to pass here first.
// Bucket and key faults are kInvalidArgument; set-up faults keep the default error code.
std::optional<Error> Refuse(const ClientConfig& config, std::string_view operation,
                            std::string_view bucket, std::string_view key) {
  const std::string prefix = std::string(operation) + " " + ObjectText(bucket, key) + ": ";
  if (bucket.empty())
    return Error{prefix + "refused an empty bucket name", ErrorCode::kInvalidArgument};
  if (key.empty())
    return Error{prefix + "refused an empty object key", ErrorCode::kInvalidArgument};
  if (config.region.empty()) return Error{prefix + "missing region"};
  if (!config.credentials) return Error{prefix + "no credentials provider"};
  if (!config.http) return Error{prefix + "no HTTP client"};
  return std::nullopt;
}

std::string QueryString(const std::vector<std::pair<std::string, std::string>>& query) {
  // Sorted by name and then by value before encoding: an uploadId "abc" and a partNumber 7 become
  // "partNumber=7&uploadId=abc". A parameter without a value keeps its "=", as in "uploads=".
  auto sorted = query;
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (const auto& [name, value] : sorted) {
    if (!out.empty()) out += '&';
    out += UriEncode(name, false);
    out += '=';
    out += UriEncode(value, false);
  }
  return out;
}

// The configured clock, when there is one, sets the time that goes into signatures.
std::chrono::system_clock::time_point Now(const ClientConfig& config) {
  return config.now ? config.now() : std::chrono::system_clock::now();
}

Attempt SendOnce(const ClientConfig& config, const Call& call, const std::string& payload_hash,
                 const BodySink& sink) {
  Attempt attempt;
  Result<Credentials> credentials = config.credentials->Get();
  if (!credentials) {
    // A credential source that is away (the metadata service, say) may be
    // back later; the store keeps trying such saves.
    attempt.error = Error{Prefix(call) + "no credentials: " + credentials.error().message,
                          ErrorCode::kUnavailable};
    return attempt;
  }

  const ObjectLocation location = LocateObject(config.endpoint, call.bucket, call.key);
  SigningInput signing;
  signing.method = call.method;
  signing.host = location.host;
  signing.canonical_path = location.canonical_path;
  signing.query = call.query;
  signing.headers = call.headers;
  signing.payload_hash = payload_hash;
  signing.region = config.region;
  signing.time = Now(config);

  HttpRequest request;
  request.method = call.method;
  request.url = location.Url();
  if (!call.query.empty()) request.url += "?" + QueryString(call.query);
  request.headers = call.headers;
  for (auto& header : SignHeaders(signing, *credentials))
    request.headers.push_back(std::move(header));
  request.body = call.body;

  Result<HttpResponse> response = config.http->Send(request, sink);
  if (!response) {
    attempt.error = Error{Prefix(call) + response.error().message,
                          response.error().code == ErrorCode::kTimeout ? ErrorCode::kTimeout
                                                                       : ErrorCode::kUnavailable};
    attempt.retryable = true;
    return attempt;
  }
  const long status = response->status;
  if (status >= 200 && status < 300) {
    attempt.response = std::move(*response);
    return attempt;
  }
  const S3Error s3 = ParseError(response->body);
  std::string text = Prefix(call) + "S3 answered " + std::to_string(status);
  if (!s3.code.empty()) text += " " + s3.code;
  if (!s3.message.empty()) text += ": " + s3.message;
  attempt.retryable = status >= 500 || status == 429 || IsRetryableCode(s3.code);
  attempt.error = Error{std::move(text), KindOf(status, s3.code, attempt.retryable)};
  attempt.s3_code = s3.code;
  attempt.response = std::move(*response);  // kept for callers that read error answers
  return attempt;
}

// How Execute judges answers beyond the status: `accept` may turn a 2xx
// answer into a failure (an error inside a 200) and say whether another try
// may help; `also_success` lets a non-2xx status through as an answer; with
// `stop_retrying` a transport failure is not retried once it says so (a body
// that has begun to reach the caller's sink).
struct Judgement {
  std::function<std::optional<std::pair<Error, bool>>(const HttpResponse&)> accept;
  std::function<bool(const HttpResponse&)> also_success;
  std::function<bool()> stop_retrying;
};

// Runs `call` under the retry policy.
Result<HttpResponse> Execute(const ClientConfig& config, const Call& call,
                             const Judgement& judge = {}) {
  const std::string payload_hash = Sha256Hex(call.body);
  const BodySink no_sink;
  const BodySink& sink = call.sink != nullptr ? *call.sink : no_sink;
  // Full jitter: clients that failed together come back spread out.
  sys::Backoff backoff({config.retry_base, config.retry_cap, sys::Jitter::kFull});
  for (int attempt_number = 0;; ++attempt_number) {
    const auto started = std::chrono::steady_clock::now();
    Attempt attempt = SendOnce(config, call, payload_hash, sink);
    metrics::S3RequestTook(call.operation, std::chrono::steady_clock::now() - started);
    const bool answered = attempt.response.has_value();
    const bool succeeded =
        answered && attempt.response->status >= 200 && attempt.response->status < 300;
    if (succeeded) {
      if (!judge.accept) return std::move(*attempt.response);
      auto refusal = judge.accept(*attempt.response);
      if (!refusal) return std::move(*attempt.response);
      attempt.error = std::move(refusal->first);
      attempt.retryable = refusal->second;
      attempt.s3_code = ParseError(attempt.response->body).code;
    } else if (answered && judge.also_success && judge.also_success(*attempt.response)) {
      return std::move(*attempt.response);
    }
    metrics::S3RequestFailed(call.operation, ErrorLabel(attempt));
    if (!answered && judge.stop_retrying && judge.stop_retrying()) return attempt.error;
    if (!attempt.retryable || attempt_number >= config.max_retries) return attempt.error;
    std::this_thread::sleep_for(backoff.Next());
  }
}

Call MakeCall(std::string_view operation, std::string_view bucket, std::string_view key,
              std::string method) {
  Call call;
  call.operation = operation;
  call.bucket = bucket;
  call.key = key;
  call.method = std::move(method);
  return call;
}

}  // namespace

Client::Client(ClientConfig config) : config_(std::move(config)) {}

std::string_view FailureReason(const Error& error) {
  if (error.code == ErrorCode::kTimeout) return "timeout";
  const std::string& text = error.message;
  if (text.find(": no credentials: ") != std::string::npos) return "credentials";
  // The client writes S3's answers as "S3 answered NNN Code" or, for an
  // error inside a 200, "S3 reported Code".
  std::string_view code;
  long status = 0;
  if (const auto at = text.find("S3 answered "); at != std::string::npos) {
    std::string_view rest = std::string_view(text).substr(at + 12);
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
    if (ec == std::errc()) rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    if (rest.starts_with(" ")) code = rest.substr(1, rest.find_first_of(": ", 1) - 1);
  } else if (const auto at = text.find("S3 reported "); at != std::string::npos) {
    std::string_view rest = std::string_view(text).substr(at + 12);
    code = rest.substr(0, rest.find_first_of(": "));
  } else {
    return error.code == ErrorCode::kUnavailable ? "unavailable" : "other";
  }
  if (status == 429 || IsThrottlingCode(code)) return "throttled";
  if (code == "RequestTimeout" || code == "RequestTimeoutException") return "timeout";
  if (code == "ExpiredToken" || code == "TokenRefreshRequired") return "credentials";
  if (status >= 500 || code == "InternalError" || code == "ServiceUnavailable") return "5xx";
  return "other";
}

std::string FailureCode(const Error& error) {
  const std::string& text = error.message;
  std::string_view rest;
  if (const auto at = text.find("S3 answered "); at != std::string::npos) {
    rest = std::string_view(text).substr(at + 12);
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) return "http_" + std::string(rest.substr(0, 3));
    rest.remove_prefix(space + 1);
  } else if (const auto at = text.find("S3 reported "); at != std::string::npos) {
    rest = std::string_view(text).substr(at + 12);
  } else {
    return std::string(FailureReason(error));
  }
  const std::string_view code = rest.substr(0, rest.find_first_of(": "));
  if (IsRetryableCode(code) ||
      std::find(kNamedCodes.begin(), kNamedCodes.end(), code) != kNamedCodes.end())
    return std::string(code);
  if (code.size() == 3 &&
      std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "http_" + std::string(code);
  return "other";
}

std::string ObjectHead::Metadata(std::string_view lower_name) const {
  for (const auto& [name, value] : metadata)
    if (name == lower_name) return value;
  return {};
}

namespace {

void AddMetadata(Headers& headers, const Headers& metadata) {
  for (const auto& [name, value] : metadata) headers.emplace_back("x-amz-meta-" + name, value);
}

}  // namespace

Status Client::PutObject(std::string_view bucket, std::string_view key,
                         std::string_view content_type, std::string_view body,
                         const Headers& metadata) {
  if (auto refused = Refuse(config_, "PutObject", bucket, key)) return *refused;
  Call call = MakeCall("PutObject", bucket, key, "PUT");
  if (!content_type.empty()) call.headers.emplace_back("content-type", std::string(content_type));
  AddMetadata(call.headers, metadata);
  call.body = body;
  Result<HttpResponse> response = Execute(config_, call);
  if (!response) return response.error();
  // Every object write is answered with the object's ETag. A 2xx without one
  // was some other operation: an engine that reads the bucket from the path
  // while the request named it in the Host header takes an empty PUT to
  // bucket.host/key for "create bucket key", and nothing was stored.
  if (response->Header("etag").empty()) {
    return Error{Prefix(call) + "S3 answered " + std::to_string(response->status) +
                 " without an ETag: not an object write (is S3_FORCE_PATH_STYLE=true needed?)"};
  }
  return Status::Ok();
}

Result<std::string> Client::CreateMultipartUpload(std::string_view bucket, std::string_view key,
                                                  std::string_view content_type,
                                                  const Headers& metadata) {
  if (auto refused = Refuse(config_, "CreateMultipartUpload", bucket, key)) return *refused;
  Call call = MakeCall("CreateMultipartUpload", bucket, key, "POST");
  call.query.emplace_back("uploads", "");
  if (!content_type.empty()) call.headers.emplace_back("content-type", std::string(content_type));
  AddMetadata(call.headers, metadata);
  Result<HttpResponse> response = Execute(config_, call);
  if (!response) return response.error();
  pugi::xml_document doc;
  std::string upload_id;
  if (doc.load_buffer(response->body.data(), response->body.size())) {
    upload_id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
  }
  if (upload_id.empty())
    return Error{Prefix(call) + "the answer holds no UploadId", ErrorCode::kUnavailable};
  return upload_id;
}

Result<std::string> Client::UploadPart(std::string_view bucket, std::string_view key,
                                       std::string_view upload_id, int part_number,
                                       std::string_view body) {
  if (auto refused = Refuse(config_, "UploadPart", bucket, key)) return *refused;
  Call call = MakeCall("UploadPart", bucket, key, "PUT");
  call.query.emplace_back("partNumber", std::to_string(part_number));
  call.query.emplace_back("uploadId", std::string(upload_id));
  call.body = body;
  Result<HttpResponse> response = Execute(config_, call);
  if (!response) return response.error();
  // S3 names the stored part by this tag, and CompleteMultipartUpload has to send it back with the
  // same part number. A part without one could not be completed, hence the error.
  std::string etag = response->Header("etag");
  if (etag.empty()) {
    return Error{Prefix(call) + "part " + std::to_string(part_number) + " came back without ETag",
                 ErrorCode::kUnavailable};
  }
  return etag;
}

Status Client::CompleteMultipartUpload(std::string_view bucket, std::string_view key,
                                       std::string_view upload_id,
                                       const std::vector<CompletedPart>& parts) {
  if (auto refused = Refuse(config_, "CompleteMultipartUpload", bucket, key)) return *refused;
  // S3 wants the parts in ascending order. Sorting a copy lets the caller list them as they
  // finished, for instance 3, 1, 2.
  std::vector<CompletedPart> sorted = parts;
  std::sort(sorted.begin(), sorted.end(),
            [](const CompletedPart& a, const CompletedPart& b) { return a.number < b.number; });

  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("CompleteMultipartUpload");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  for (const CompletedPart& part : sorted) {
    pugi::xml_node node = root.append_child("Part");
    node.append_child("ETag").text().set(part.etag.c_str());
    node.append_child("PartNumber").text().set(part.number);
  }
  // Collects pugixml's output in a string, which may arrive in several pieces.
  struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override {
      out.append(static_cast<const char*>(data), size);
    }
  } writer;
  doc.save(writer, "", pugi::format_raw);

  Call call = MakeCall("CompleteMultipartUpload", bucket, key, "POST");
  call.query.emplace_back("uploadId", std::string(upload_id));
  call.headers.emplace_back("content-type", "application/xml");
  // Only a view: `writer` has to stay alive until Execute returns, because each attempt sends
  // these bytes again.
  call.body = writer.out;
  // S3 may answer 200 and then report a failure in the body.
  auto accept = [&call](const HttpResponse& response) -> std::optional<std::pair<Error, bool>> {
    const S3Error s3 = ParseError(response.body);
    // A body that is not an <Error> document, such as the normal result, yields no code and passes
    // as success.
    if (s3.code.empty()) return std::nullopt;
    // Only the code can decide here, as the status is 200: "InternalError" is tried again, while
    // "InvalidPart" is returned at once.
    const bool retryable = IsRetryableCode(s3.code);
    return std::make_pair(Error{Prefix(call) + "S3 reported " + s3.code +
                                    (s3.message.empty() ? "" : ": " + s3.message),
                                KindOf(200, s3.code, retryable)},
                          retryable);
  };
  Judgement judge;
  judge.accept = accept;
  Result<HttpResponse> response = Execute(config_, call, judge);
  if (!response) return response.error();
  return Status::Ok();
}

Result<ObjectHead> Client::HeadObject(std::string_view bucket, std::string_view key) {
  if (auto refused = Refuse(config_, "HeadObject", bucket, key)) return *refused;
  Call call = MakeCall("HeadObject", bucket, key, "HEAD");
  Judgement judge;
  judge.also_success = [](const HttpResponse& response) { return response.status == 404; };
  Result<HttpResponse> response = Execute(config_, call, judge);
  if (!response) return response.error();
  ObjectHead head;
  if (response->status == 404) return head;
  head.exists = true;
  const std::string length = response->Header("content-length");
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), head.size);
  if (ec != std::errc() || end != length.data() + length.size()) head.size = 0;
  constexpr std::string_view kMetaPrefix = "x-amz-meta-";
  for (const auto& [name, value] : response->headers)
    if (name.starts_with(kMetaPrefix))
      head.metadata.emplace_back(name.substr(kMetaPrefix.size()), value);
  return head;
}

// Gives up an upload so that S3 can drop its parts. One that S3 answers with 404 comes back as
// kNotFound, which a caller cleaning up can tell from a refusal.
Status Client::AbortMultipartUpload(std::string_view bucket, std::string_view key,
                                    std::string_view upload_id) {
  if (auto refused = Refuse(config_, "AbortMultipartUpload", bucket, key)) return *refused;
  Call call = MakeCall("AbortMultipartUpload", bucket, key, "DELETE");
  call.query.emplace_back("uploadId", std::string(upload_id));
  Result<HttpResponse> response = Execute(config_, call);
  if (!response) return response.error();
  return Status::Ok();
}

Result<std::vector<std::string>> Client::ListMultipartUploads(std::string_view bucket,
                                                              std::string_view key) {
  if (auto refused = Refuse(config_, "ListMultipartUploads", bucket, key)) return *refused;
  Call call = MakeCall("ListMultipartUploads", bucket, "", "GET");
  call.query.emplace_back("uploads", "");
  call.query.emplace_back("prefix", std::string(key));
  // An engine without the listing (501) has none to tell of.
  Judgement judge;
  judge.also_success = [](const HttpResponse& response) { return response.status == 501; };
  Result<HttpResponse> response = Execute(config_, call, judge);
  if (!response) return response.error();
  std::vector<std::string> ids;
  if (response->status == 501) return ids;
  pugi::xml_document doc;
  if (!doc.load_buffer(response->body.data(), response->body.size()))
    return Error{Prefix(call) + "the answer is no XML document", ErrorCode::kUnavailable};
  pugi::xml_node result = doc.child("ListMultipartUploadsResult");
  // An engine that takes the request for a listing of objects answers
  // another document: it lists no uploads.
  for (pugi::xml_node upload : result.children("Upload")) {
    if (key != upload.child_value("Key")) continue;
    const std::string id = upload.child_value("UploadId");
    if (!id.empty()) ids.push_back(id);
  }
  return ids;
}

Status Client::ProbeBucket(std::string_view bucket) {
  // Any key passes the check; the request names the bucket alone.
  if (auto refused = Refuse(config_, "HeadBucket", bucket, "-")) return *refused;
  Call call = MakeCall("HeadBucket", bucket, "", "HEAD");
  Judgement judge;
  judge.also_success = [](const HttpResponse& response) {
    return response.status < 500 && response.status != 429;
  };
  Result<HttpResponse> response = Execute(config_, call, judge);
  if (!response) return response.error();
  return Status::Ok();
}

namespace {

// Both ends are inclusive: a span of 0 to 499 asks for 500 bytes as "bytes=0-499". From 500 on is
// "bytes=500-", and the last 200 bytes are "bytes=-200".
std::string RangeHeader(const RangeSpec& range) {
  switch (range.kind) {
    case RangeSpec::kSpan:
      return "bytes=" + std::to_string(range.first) + "-" + std::to_string(range.last);
    case RangeSpec::kFrom:
      return "bytes=" + std::to_string(range.first) + "-";
    case RangeSpec::kSuffix:
      return "bytes=-" + std::to_string(range.suffix);
  }
  return "";
}

// The object's size that a 416 answer gives: Content-Range "bytes */N", or
// the ActualObjectSize of S3's error document.
std::optional<std::uint64_t> UnsatisfiedTotal(const HttpResponse& response) {
  // A Content-Range that holds a span does not describe an unsatisfied range, so the error
  // document is tried instead. When neither gives a size the result is empty, and GetObject treats
  // the 416 as a failure.
  if (auto range = ParseContentRange(response.Header("content-range")); range && !range->has_span)
    return range->total;
  pugi::xml_document doc;
  if (response.body.empty() || !doc.load_buffer(response.body.data(), response.body.size()))
    return std::nullopt;
  const std::string_view text = doc.child("Error").child_value("ActualObjectSize");
  std::uint64_t total = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), total);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return total;
}

// Whether a 206 covering first..last of `total` bytes is what `range` asks.
bool Covers(const std::optional<RangeSpec>& range, std::uint64_t first, std::uint64_t last,
            std::uint64_t total) {
  // S3 cuts a range at the object's end, and the same cut is made here. For 10 bytes, a span of 5
  // to 99 has to come back as 5 to 9, and a suffix of 20 as 0 to 9, since 10 - min(20, 10) is 0.
  // The total is above zero, as ParseContentRange ensures for a span.
  if (!range) return first == 0 && last + 1 == total;
  switch (range->kind) {
    case RangeSpec::kSpan:
      return first == range->first && last == std::min(range->last, total - 1);
    case RangeSpec::kFrom:
      return first == range->first && last + 1 == total;
    case RangeSpec::kSuffix:
      return first == total - std::min(range->suffix, total) && last + 1 == total;
  }
  return false;
}

}  // namespace

Result<GetObjectAnswer> Client::GetObject(std::string_view bucket, std::string_view key,
                                          const GetObjectRequest& request, const BodySink& sink) {
  if (auto refused = Refuse(config_, "GetObject", bucket, key)) return *refused;
  if (request.range && request.range->kind == RangeSpec::kSpan &&
      request.range->last < request.range->first)
    return Error{"GetObject " + ObjectText(bucket, key) + ": empty range asked"};
  Call call = MakeCall("GetObject", bucket, key, "GET");
  if (request.range) call.headers.emplace_back("range", RangeHeader(*request.range));
  if (!request.if_none_match.empty())
    call.headers.emplace_back("if-none-match", request.if_none_match);
  if (!request.if_modified_since.empty())
    call.headers.emplace_back("if-modified-since", request.if_modified_since);
  if (!request.if_match.empty()) call.headers.emplace_back("if-match", request.if_match);

  std::uint64_t received = 0;
  const BodySink counting = [&](std::string_view piece) {
    received += piece.size();
    return sink ? sink(piece) : true;
  };
  call.sink = &counting;

  Judgement judge;
  // Once bytes have reached the sink, asking again is the caller's call.
  judge.stop_retrying = [&received] { return received > 0; };
  // A current copy, and a range past the end (an empty object has no byte
  // for any range), are answers, not failures.
  judge.also_success = [](const HttpResponse& response) {
    return response.status == 304 || response.status == 416;
  };
  Result<HttpResponse> response = Execute(config_, call, judge);
  if (!response) return response.error();
  GetObjectAnswer answer;
  answer.etag = response->Header("etag");
  answer.last_modified = response->Header("last-modified");
  const std::string prefix = Prefix(call);
  if (response->status == 304) {
    answer.kind = GetObjectAnswer::kNotModified;
    return answer;
  }
  if (response->status == 416) {
    answer.kind = GetObjectAnswer::kUnsatisfiable;
    if (auto total = UnsatisfiedTotal(*response)) {
      answer.total = *total;
      return answer;
    }
    // Some engines (radosgw) name no size in a 416; a HEAD tells it, so an
    // empty object still reads as empty and a range past the end as 416.
    Call head = MakeCall("HeadObject", bucket, key, "HEAD");
    Result<HttpResponse> described = Execute(config_, head);
    if (!described) return described.error();
    const std::string length = described->Header("content-length");
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), answer.total);
    if (length.empty() || ec != std::errc() || end != length.data() + length.size())
      return Error{prefix + "416 without the object's size, and HEAD gave none",
                   ErrorCode::kUnavailable};
    return answer;
  }
  if (response->status == 200) {
    // The whole object: none was asked, the server ignored the range, or the
    // object is smaller than it.
    const std::optional<RangeSpec>& range = request.range;
    const bool fits = !range || (range->kind != RangeSpec::kSuffix && range->first == 0) ||
                      (range->kind == RangeSpec::kSuffix && received <= range->suffix);
    if (!fits) return Error{prefix + "asked for a range, got the whole object"};
    answer.length = answer.total = received;
    return answer;
  }
  if (response->status != 206) {
    return Error{prefix + "unexpected status " + std::to_string(response->status)};
  }
  auto range = ParseContentRange(response->Header("content-range"));
  if (!range || !range->has_span) return Error{prefix + "answer without a usable Content-Range"};
  // Exactly the bytes asked for, or up to the object's end: a shorter range
  // would leave a hole in the caller's buffer.
  if (!Covers(request.range, range->first, range->last, range->total)) {
    return Error{prefix + "answer covers another range than asked"};
  }
  if (received != range->last - range->first + 1) {
    return Error{prefix + "body ended after " + std::to_string(received) + " of " +
                     std::to_string(range->last - range->first + 1) + " bytes",
                 ErrorCode::kUnavailable};
  }
  answer.first = range->first;
  answer.length = received;
  answer.total = range->total;
  return answer;
}

// Returns the size of the whole object, not the number of bytes delivered, so a first range also
// tells the caller how much is left to fetch. `last` is inclusive and may lie past the end.
Result<std::uint64_t> Client::GetObjectRange(std::string_view bucket, std::string_view key,
                                             std::uint64_t first, std::uint64_t last,
                                             const BodySink& sink) {
  GetObjectRequest request;
  request.range = RangeSpec::Span(first, last);
  Result<GetObjectAnswer> answer = GetObject(bucket, key, request, sink);
  if (!answer) return answer.error();
  switch (answer->kind) {
    case GetObjectAnswer::kContent:
      return answer->total;
    case GetObjectAnswer::kUnsatisfiable:
      // An empty object has no byte for any range.
      if (first == 0 && answer->total == 0) return std::uint64_t{0};
      return Error{"GetObject " + ObjectText(bucket, key) + ": S3 answered 416, the object has " +
                       std::to_string(answer->total) + " bytes",
                   ErrorCode::kInvalidArgument};
    // No validator was sent, so a 304 has no meaning here and falls through to the error below.
    case GetObjectAnswer::kNotModified:
      break;
  }
  return Error{"GetObject " + ObjectText(bucket, key) + ": unexpected status 304"};
}

Result<std::string> Client::PresignGetObject(std::string_view bucket, std::string_view key,
                                             std::chrono::seconds expires) {
  return Presign(bucket, key, expires, /*wait=*/true);
}

Result<std::string> Client::PresignGetObjectWithoutWaiting(std::string_view bucket,
                                                           std::string_view key,
                                                           std::chrono::seconds expires) {
  return Presign(bucket, key, expires, /*wait=*/false);
}

Result<std::string> Client::Presign(std::string_view bucket, std::string_view key,
                                    std::chrono::seconds expires, bool wait) {
  const std::string prefix = "PresignGetObject " + ObjectText(bucket, key) + ": ";
  if (expires.count() <= 0) return Error{prefix + "the expiration must be above zero"};
  if (auto refused = Refuse(config_, "PresignGetObject", bucket, key)) return *refused;
  Result<Credentials> credentials =
      wait ? config_.credentials->Get() : config_.credentials->GetWithoutWaiting();
  if (!credentials) {
    // Like a request's, a presign's missing credentials may come later: the
    // object is not missing for that.
    return Error{prefix + "no credentials: " + credentials.error().message,
                 credentials.error().code == ErrorCode::kWouldBlock ? ErrorCode::kWouldBlock
                                                                    : ErrorCode::kUnavailable};
  }

  const ObjectLocation location = LocateObject(config_.endpoint, bucket, key);
  SigningInput signing;
  signing.method = "GET";
  signing.host = location.host;
  signing.canonical_path = location.canonical_path;
  signing.payload_hash = std::string(kUnsignedPayload);
  signing.region = config_.region;
  signing.time = Now(config_);
  return location.Url() + "?" + PresignQuery(signing, *credentials, expires);
}

}  // namespace qel::s3
