#include "s3/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "sys/mutex.h"

namespace qel::s3 {

// Compares names exactly, which works because ReadHeader stores them in lower case: "etag" is
// found, "ETag" is not. Repeated headers stay separate entries, and the first one received wins.
std::string HttpResponse::Header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return "";
}

namespace {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
// An owned header list; Append keeps ownership on failure.
class CurlHeaderList {
 public:
  // curl_slist_append copies the line and returns the head of the list, which is the old head
  // unless the list was empty. Releasing before the reset matters: reset would otherwise free the
  // very list it is about to own. A null result leaves the old list intact and owned.
  bool Append(const std::string& line) {
    curl_slist* grown = curl_slist_append(list_.get(), line.c_str());
    if (grown == nullptr) return false;
    list_.release();
    list_.reset(grown);
    return true;
  }
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, CurlListDeleter> list_;
};

struct CurlShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string HostOf(std::string_view url) {
  auto start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  auto end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  // Never repeat user information, should a URL ever carry it.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(authority);
}

// State of one exchange, seen by curl's callbacks.
struct Exchange {
  CURL* handle = nullptr;
  std::string_view body;
  // Bytes of body already handed to curl: ReadBody moves it forward, SeekBody sets it anew. It
  // stays at or below body.size(), so the subtraction in ReadBody cannot wrap.
  size_t body_offset = 0;
  const BodySink* sink = nullptr;
  bool sink_refused = false;
  HttpResponse response;
};

size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = std::min(size * count, ex->body.size() - ex->body_offset);
  std::memcpy(buffer, ex->body.data() + ex->body_offset, n);
  ex->body_offset += n;
  return n;
}

// Curl rewinds when it must send the body again (a reused connection that
// turned out dead).
int SeekBody(void* user, curl_off_t offset, int origin) {
  auto* ex = static_cast<Exchange*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > ex->body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  ex->body_offset = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // The status comes from curl because response.status is filled in only after the transfer; by
  // the time body bytes arrive, the status line has been parsed.
  long status = 0;
  curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
  // Only a successful answer's body goes to the sink; an error answer's body
  // is kept so the caller can read what went wrong.
  if (ex->sink != nullptr && *ex->sink && status >= 200 && status < 300) {
    if (!(*ex->sink)(std::string_view(data, n))) {
      ex->sink_refused = true;
      return 0;  // aborts the transfer
    }
    return n;
  }
  ex->response.body.append(data, n);
  return n;
}

size_t ReadHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // Each path returns the full count, ignored lines included, since curl takes any other number as
  // a failure and ends the transfer.
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after "100 Continue", say): earlier headers were not this answer's.
    ex->response.headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  ex->response.headers.emplace_back(std::move(name), std::string(value));
  return n;
}

// Folds the case of the header names only, so lower_name must already be in lower case.
bool HasHeader(const Headers& headers, std::string_view lower_name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    return std::equal(
        h.first.begin(), h.first.end(), lower_name.begin(), lower_name.end(),
        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  });
}

// Easy handles are pooled: a handle keeps its connections (and curl's TLS
// session cache through the share) between exchanges, so the next request to
// the same host skips the connect and the handshake. TLS sessions and DNS
// answers are shared by all handles.
class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(HttpClientOptions options) : options_(options) {
    InitCurlOnce();
    share_.reset(curl_share_init());
    if (share_) {
      // Curl does no locking of its own on a share: without these callbacks two threads could
      // change the session or DNS cache at once. The user pointer is this object, which must
      // therefore stay at its address while the share lives.
      curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &CurlHttpClient::Lock);
      curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &CurlHttpClient::Unlock);
      curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
  }

  ~CurlHttpClient() override {
    // Handles go before the share they use.
    idle_.clear();
  }

  Result<HttpResponse> Send(const HttpRequest& request, const BodySink& sink) override {
    CurlEasy handle = Acquire();
    if (!handle)
      return Error{"HTTP " + request.method + " " + HostOf(request.url) + ": no curl handle"};
    Result<HttpResponse> result = Perform(handle.get(), request, sink);
    Release(std::move(handle));
    return result;
  }

 private:
  // curl takes and lets go of a share's lock in calls of its own, which the
  // analysis cannot pair up.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access,
                   void* user) NO_THREAD_SAFETY_ANALYSIS {
    auto* self = static_cast<CurlHttpClient*>(user);
    self->share_locks_[Slot(data)].Lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) NO_THREAD_SAFETY_ANALYSIS {
    auto* self = static_cast<CurlHttpClient*>(user);
    self->share_locks_[Slot(data)].Unlock();
  }
  static size_t Slot(curl_lock_data data) { return static_cast<size_t>(data) % kShareLocks; }

  CurlEasy Acquire() EXCLUDES(pool_mutex_) {
    {
      sys::MutexLock lock(pool_mutex_);
      if (!idle_.empty()) {
        CurlEasy handle = std::move(idle_.back());
        idle_.pop_back();
        return handle;
      }
    }
    return CurlEasy(curl_easy_init());
  }

  void Release(CurlEasy handle) EXCLUDES(pool_mutex_) {
    // Reset drops this exchange's options but keeps the live connections.
    curl_easy_reset(handle.get());
    sys::MutexLock lock(pool_mutex_);
    idle_.push_back(std::move(handle));
  }

  Result<HttpResponse> Perform(CURL* h, const HttpRequest& request, const BodySink& sink) {
    const std::string host = HostOf(request.url);
    auto fail = [&](std::string reason,
                    ErrorCode code = ErrorCode::kUnknown) -> Result<HttpResponse> {
      return Error{"HTTP " + request.method + " " + host + ": " + reason, code};
    };

    Exchange ex;
    ex.handle = h;
    ex.body = request.body;
    ex.sink = &sink;

    char error_text[CURL_ERROR_SIZE] = {0};
    CurlHeaderList header_list;
    bool headers_ok = true;
    for (const auto& [name, value] : request.headers) {
      // "Name;" is curl's way of sending a header with an empty value.
      headers_ok &= header_list.Append(value.empty() ? name + ";" : name + ": " + value);
    }
    // No "Expect: 100-continue" round trip before large bodies.
    headers_ok &= header_list.Append("Expect:");
    if (request.method == "POST" && !HasHeader(request.headers, "content-type")) {
      headers_ok &= header_list.Append("Content-Type:");  // not curl's form encoding
    }
    if (!headers_ok) return fail("out of memory building headers");

    const long stall_seconds =
        std::max<long>(1, static_cast<long>((options_.stall_timeout.count() + 999) / 1000));

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Object keys may hold "." and ".." elements: send the path exactly as it
    // was signed.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_seconds);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN,
                     std::max<long>(1, static_cast<long>(options_.max_idle_reuse.count() / 1000)));
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "qel-s3/1");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &ReadHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    if (share_) curl_easy_setopt(h, CURLOPT_SHARE, share_.get());

    const auto body_size = static_cast<curl_off_t>(request.body.size());
    if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "PUT") {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, body_size);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadBody);
      curl_easy_setopt(h, CURLOPT_READDATA, &ex);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &SeekBody);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &ex);
    } else if (request.method == "POST") {
      // Points at the caller's bytes; curl copies nothing with an explicit size.
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data() ? request.body.data() : "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, body_size);
    } else if (request.method == "DELETE") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
      if (!request.body.empty()) return fail("a DELETE body is not supported");
    } else {
      return fail("unsupported method");
    }

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
      if (ex.sink_refused) return fail("transfer aborted by the receiver");
      std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
      while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
      // A stalled peer (no byte for stall_timeout, or no connection within
      // connect_timeout) is a time-out, told apart from a refused connection.
      return fail(reason,
                  code == CURLE_OPERATION_TIMEDOUT ? ErrorCode::kTimeout : ErrorCode::kUnknown);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.response.status);
    return std::move(ex.response);
  }

  static constexpr size_t kShareLocks = 8;

  HttpClientOptions options_;
  // curl's data behind the share (its sessions and names), by slot.
  sys::Mutex share_locks_[kShareLocks];
  std::unique_ptr<CURLSH, CurlShareDeleter> share_;
  sys::Mutex pool_mutex_;
  std::vector<CurlEasy> idle_ GUARDED_BY(pool_mutex_);
};

}  // namespace

std::shared_ptr<HttpClient> NewCurlHttpClient(HttpClientOptions options) {
  return std::make_shared<CurlHttpClient>(options);
}

}  // namespace qel::s3
