#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/result.h"

namespace qel::s3 {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One HTTP exchange. The body is a view: the caller keeps the bytes alive until
// Send returns, and nothing copies them (parts of a large save go out straight
// from the saved buffer).
struct HttpRequest {
  std::string method;  // "GET", "PUT", "POST", "DELETE"
  std::string url;     // absolute, already percent-encoded
  Headers headers;     // sent as given; Host comes from the URL
  std::string_view body;
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // names in lower case
  std::string body;
  // The first value of a header (name in lower case), or "".
  std::string Header(std::string_view lower_name) const;
};

// Where a response body goes when it should not be collected in `body`:
// called with each piece as it arrives; returning false aborts the transfer.
// Only a 2xx answer's body goes to the sink; any other answer's body is
// collected in `body`, so the caller can read the error document.
using BodySink = std::function<bool(std::string_view piece)>;

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{10000};
  // A transfer that moves no byte for this long is aborted (and the request
  // retried by the caller's policy).
  std::chrono::milliseconds stall_timeout{20000};
  // A kept connection idle for longer is not used again: servers close idle
  // connections after a few seconds, and a request sent just as they do is
  // lost on a socket that looks alive.
  std::chrono::milliseconds max_idle_reuse{4000};
};

// Blocking HTTP(S) over libcurl, safe for concurrent use: connections (and TLS
// sessions) are kept and reused across calls and threads. HTTPS verifies the
// peer against the system CA store. A transport failure (no connection, time
// out, broken body) is an Error whose text names the host and curl's reason;
// any HTTP status, 4xx and 5xx included, is a response.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Result<HttpResponse> Send(const HttpRequest& request, const BodySink& sink = nullptr) = 0;
};

std::shared_ptr<HttpClient> NewCurlHttpClient(HttpClientOptions options = {});

}  // namespace qel::s3
