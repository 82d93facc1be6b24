/*
 * Decides whether the service can do its work, by trying each thing it depends on: creating a file
 * in the upload root, a signed HEAD of a bucket, a PING to Redis. Two callers build on these
 * probes. Readiness answers repeated questions from a running server and keeps the S3 and Redis
 * results for a while under its mutex, whereas RunChecks goes through everything once and collects
 * problems and notes. Separately, ProbeReady asks a server for /readyz over a raw socket, and
 * VersionText lists the build and its libraries. Failures travel as Status or Error and end up as
 * one line of text each.
 */
#include "ops/checks.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <hiredis/hiredis.h>
#include <jpeglib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <png.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/version.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string_view>

#include "redis/address.h"
#include "redis/client.h"
#include "s3/signer.h"
#include "sys/system_error_text.h"
#include "sys/unique_fd.h"

#ifndef QEL_VERSION
// Used when the build passes no value. Like QEL_BUILD_TYPE it must be a string literal, since
// VersionText joins both to their neighbours by literal concatenation.
#define QEL_VERSION "unknown"
#endif
#ifndef QEL_BUILD_TYPE
#define QEL_BUILD_TYPE "unknown"
#endif

namespace qel::ops {
namespace {

// Every failure built here carries the same code, so callers can tell them apart only by the text;
// it has to name the thing that failed.
Error Problem(std::string text) {
  return Error{std::move(text), ErrorCode::kUnavailable};
}

// Nothing can be stored without a region: the S3 store answers every save
// 503, and this says why.
constexpr const char* kNoRegion =
    "S3: no region (AWS_REGION_NAME or AWS_REGION): every save is refused";

std::string Errno(int error) {
  return SystemErrorText(error);
}

// Two levels are needed: # does not expand its argument, so the inner macro alone would yield the
// name LIBJPEG_TURBO_VERSION instead of its value.
#define QEL_STRINGIFY_(x) #x
#define QEL_STRINGIFY(x) QEL_STRINGIFY_(x)

}  // namespace

// stat follows symbolic links, so a link to a directory is accepted as the root.
Status CheckUploadRoot(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Problem("upload root " + path + ": " + Errno(errno));
  if (!S_ISDIR(st.st_mode)) return Problem("upload root " + path + ": not a directory");
  // Permission bits do not tell (root ignores them; a read-only mount or a
  // full disk shows only when writing): make a file and remove it again.
  std::string probe = path + "/.qel-write-check-XXXXXX";
  // mkstemp writes the chosen name over the X's in place, so the string must be mutable, and
  // afterwards it holds the very name that unlink needs.
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return Problem("upload root " + path + ": not writable: " + Errno(errno));
  ::unlink(probe.c_str());
  ::close(fd);
  return Status::Ok();
}

Status PrepareUploadRoot(const std::string& path) {
  std::error_code ec;
  // exists also returns false when the path cannot be examined; create_directories then resets ec
  // and reports the actual reason.
  if (!std::filesystem::exists(path, ec)) {
    std::filesystem::create_directories(path, ec);
    if (ec) return Problem("upload root " + path + ": cannot be created: " + ec.message());
  }
  return CheckUploadRoot(path);
}

// An existing path is judged by CheckUploadRoot alone, so a plain file at that place is an error
// and not something to be created.
Result<std::string> CheckUploadRootCanBeMade(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    if (Status s = CheckUploadRoot(path); !s) return s.error();
    return "upload root " + path + " is a writable directory";
  }
  // Serving makes the missing part with its parents: what it needs is the
  // nearest directory that exists, and the right to create in it.
  std::filesystem::path ancestor = std::filesystem::path(path).parent_path();
  // Climbs until something exists. For /srv/a/b with only /srv present it tries /srv/a, then stops
  // at /srv. A relative path such as a/b with no a runs out of parents and ends empty, which
  // stands for the current directory, hence the "." below.
  while (!ancestor.empty() && !std::filesystem::exists(ancestor, ec))
    ancestor = ancestor.parent_path();
  const std::string base = ancestor.empty() ? "." : ancestor.string();
  if (Status s = CheckUploadRoot(base); !s)
    return Problem("upload root " + path +
                   " is missing and cannot be created: " + s.error().message);
  return "upload root " + path + " does not exist yet; serving creates it (in " + base +
         ", a writable directory)";
}

// Needs a region and credentials before anything is sent, as both go into the signature. The
// request is built by hand from the location of an empty key, which leaves just the bucket.
Status HeadBucket(const s3::ClientConfig& s3, const std::string& bucket) {
  if (s3.region.empty()) return Problem("S3: no region (AWS_REGION_NAME or AWS_REGION)");
  auto credentials = s3.credentials->Get();
  if (!credentials) return Problem("S3 credentials: " + credentials.error().message);
  s3::ObjectLocation location = s3::LocateObject(s3.endpoint, bucket, "");
  // Path style names the bucket as "/bucket/": HeadBucket is "/bucket".
  if (location.canonical_path.size() > 1 && location.canonical_path.back() == '/') {
    // The signature covers the canonical path, so both forms must lose the slash together or the
    // signed path and the sent one would differ. A lone "/" is kept, since a request path cannot
    // be empty.
    location.canonical_path.pop_back();
    location.wire_path.pop_back();
  }
  s3::SigningInput input;
  input.method = "HEAD";
  input.host = location.host;
  input.canonical_path = location.canonical_path;
  input.payload_hash = s3::Sha256Hex("");
  input.region = s3.region;
  // The configuration may supply its own clock; without one the system clock is used. The time is
  // part of the signature, and S3 refuses requests whose time is too far from its own.
  input.time = s3.now ? s3.now() : std::chrono::system_clock::now();
  s3::HttpRequest request;
  request.method = "HEAD";
  request.url = location.Url();
  request.headers = s3::SignHeaders(input, *credentials);
  auto answer = s3.http->Send(request);
  if (!answer) return Problem("S3 bucket " + bucket + ": " + answer.error().message);
  if (answer->status == 200) return Status::Ok();
  // An answer to HEAD has no body, so the status is all there is to explain the failure: 301
  // becomes "answered 301 (HEAD 301)".
  std::string why = answer->status == 404   ? "no such bucket"
                    : answer->status == 403 ? "access denied"
                                            : "answered " + std::to_string(answer->status);
  return Problem("S3 bucket " + bucket + ": " + why + " (HEAD " + std::to_string(answer->status) +
                 ")");
}

Status PingRedis(const config::Config& config, std::chrono::milliseconds deadline) {
  // A client of its own (a fresh connection, and no breaker opened by other
  // users' calls), to the server the cache and the pending marks reach: the
  // same parser reads REDIS_URL for all of them.
  const auto endpoint = redis::Endpoint::Parse(config.redis_url);
  if (endpoint.kind == redis::Endpoint::Kind::kInvalid)
    return Problem("Redis: " + config.redis_url + " is not host:port or a socket path");
  redis::Options options;
  options.address = config.redis_url;
  options.username = config.redis_username;
  options.password = config.redis_password;
  options.call_deadline = deadline;
  options.connect_timeout = deadline;
  redis::Client client(options);
  // Two pings on the one connection: a server that sends more than it is
  // asked for answers the second with what the first did not ask for.
  std::promise<Result<redis::Reply>> first, second;
  auto first_answer = first.get_future(), second_answer = second.get_future();
  client.Call({"PING"}, [&first](Result<redis::Reply> r) { first.set_value(std::move(r)); });
  client.Call({"PING"}, [&second](Result<redis::Reply> r) { second.set_value(std::move(r)); });
  // Both waits share this one end point, so two silent pings do not double the time. The extra 200
  // ms lets the client's own deadline report its error first: with the default of 1000 ms, waiting
  // ends after 1200 ms.
  const auto until = std::chrono::steady_clock::now() + deadline + std::chrono::milliseconds(200);
  if (first_answer.wait_until(until) != std::future_status::ready ||
      second_answer.wait_until(until) != std::future_status::ready)
    return Problem("Redis: no answer to PING in time");
  Result<redis::Reply> pong = first_answer.get(), again = second_answer.get();
  // A refused login is told apart by its code, so that the operator looks at the user name and
  // password and not at the network.
  if (!pong && pong.error().code == ErrorCode::kRefused)
    return Problem("Redis: AUTH refused: " + pong.error().message);
  if (!pong) return Problem("Redis: " + pong.error().message);
  if (!pong->IsString("PONG")) return Problem("Redis: unexpected answer to PING");
  if (!again || !again->IsString("PONG")) return Problem("Redis: sent more than PING asked for");
  return Status::Ok();
}

Readiness::Readiness(config::Config config, std::shared_ptr<const s3::ClientConfig> s3,
                     std::chrono::seconds reuse)
    : config_(std::move(config)), s3_(std::move(s3)), reuse_(reuse) {}

// Called by Problems with mutex_ held, and may block on the network. It returns a fresh list and
// leaves storing it to the caller. With last_upload at 1 no bucket is asked, only the credentials
// are resolved.
std::vector<std::string> Readiness::CheckRemote(int last_upload) {
  std::vector<std::string> problems;
  // Without a region there is nothing to ask S3 (Problems says so).
  if (s3_ && !s3_->region.empty()) {
    auto credentials = s3_->credentials->Get();
    if (!credentials) {
      problems.push_back("S3 credentials: " + credentials.error().message);
    } else if (last_upload <= 0) {
      // Until an upload has shown the store works, and after one failed, a
      // HEAD of each named bucket stands in: so that an instance taken out of
      // service for a failed upload can come back without new uploads.
      if (config_.s3_check_buckets.empty()) {
        // With no bucket named, 0 passes because nothing has failed yet, while -1 stays a problem
        // until a later upload changes the outcome.
        if (last_upload < 0)
          problems.push_back(
              "S3: the last upload failed (S3_CHECK_BUCKETS would let a HEAD show "
              "that S3 is back)");
      }
      for (const std::string& bucket : config_.s3_check_buckets)
        if (Status s = HeadBucket(*s3_, bucket); !s) problems.push_back(s.error().message);
    }
  }
  if (config_.UsesRedis()) {
    if (Status s = PingRedis(config_); !s) problems.push_back(s.error().message);
  }
  return problems;
}

// Adds the spool's state to the other overload's answer. These lines come from the caller's
// snapshot and are never cached, so they appear and vanish at once.
std::vector<std::string> Readiness::Problems(const S3State& state, std::int64_t now_ms) {
  std::vector<std::string> problems = Problems(state.last_upload);
  if (!s3_) return problems;
  if (state.spool_disk_failing)
    problems.push_back("S3 spool: its disk refused the last save (full or failing)");
  if (state.spool_waiting > 0)
    problems.push_back("S3 spool: full, " + std::to_string(state.spool_waiting) +
                       (state.spool_waiting == 1 ? " save waits" : " saves wait") + " for room");
  const auto unready_after =
      std::chrono::duration_cast<std::chrono::milliseconds>(config_.s3_unready_after).count();
  // Zero means no failing period and must be ruled out first, or the difference would be the whole
  // time since the epoch. With since at 10000, now at 75000 and a limit of 60 s, 65000 ms have
  // passed and the line says 65 s.
  if (state.retrying_since_ms != 0 && now_ms - state.retrying_since_ms >= unready_after)
    problems.push_back("S3: uploads failing for " +
                       std::to_string((now_ms - state.retrying_since_ms) / 1000) + " s, " +
                       std::to_string(state.backlog) + " saves spooled");
  return problems;
}

// The local folder or the region is looked at on every call, before the lock is taken; only the
// remote answers are reused.
std::vector<std::string> Readiness::Problems(int last_upload) {
  std::vector<std::string> problems;
  if (!s3_) {
    if (Status s = CheckUploadRoot(config_.upload_path); !s) problems.push_back(s.error().message);
  } else if (s3_->region.empty()) {
    problems.push_back(kNoRegion);
  }
  sys::MutexLock lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // Asks again on the first call, once the answers are reuse_ old, or when the upload outcome
  // differs from the one they were based on. With 5 s of reuse, a change from 1 to -1 after 2 s
  // still triggers a new check, because CheckRemote depends on that value.
  if (!checked_at_ || now - *checked_at_ >= reuse_ || last_upload != checked_upload_) {
    remote_problems_ = CheckRemote(last_upload);
    // The age counts from before the questions were sent, so time spent waiting for S3 and Redis
    // is part of it.
    checked_at_ = now;
    checked_upload_ = last_upload;
  }
  // Copied, not moved: later calls within the reuse time need the stored list again.
  problems.insert(problems.end(), remote_problems_.begin(), remote_problems_.end());
  return problems;
}

// Goes on after a failure so that one run shows everything. It appends to both lists without
// clearing them, and the result looks at the whole problems list, so that must be empty on entry.
bool RunChecks(const config::Config& config, std::vector<std::string>& problems,
               std::vector<std::string>& notes) {
  if (!config.ServesEndpoints())
    problems.push_back("PROFILE has no \"legacy\": every request would be answered 404");
  if (!config.UsesS3()) {
    if (auto root = CheckUploadRootCanBeMade(config.upload_path); !root)
      problems.push_back(root.error().message);
    else
      notes.push_back(std::move(*root));
  } else {
    // Each branch relies on the ones before it: the configuration loaded, then a region, then
    // credentials. Buckets are asked only when all three hold, so one missing setting is not
    // repeated for each bucket.
    auto s3 = s3::LoadClientConfig(s3::Environment(config.s3_environment), config.aws_region_name);
    if (!s3) {
      problems.push_back("S3 set-up: " + s3.error().message);
    } else if (s3->region.empty()) {
      problems.push_back(kNoRegion);
    } else if (auto credentials = s3->credentials->Get(); !credentials) {
      problems.push_back("S3 credentials: " + credentials.error().message);
    } else {
      notes.push_back("S3 credentials resolve");
      if (config.s3_check_buckets.empty())
        notes.push_back(
            "S3_CHECK_BUCKETS is not set: no bucket was reached (the first element of each saved "
            "path names its bucket)");
      for (const std::string& bucket : config.s3_check_buckets) {
        if (Status s = HeadBucket(*s3, bucket); !s)
          problems.push_back(s.error().message);
        else
          notes.push_back("S3 bucket " + bucket + " answers");
      }
    }
  }
  if (config.UsesRedis()) {
    if (Status s = PingRedis(config); !s)
      problems.push_back(s.error().message);
    else
      notes.push_back("Redis answers PING");
  }
  return problems.empty();
}

bool ProbeReady(const std::string& host_port, int& status, std::chrono::milliseconds timeout) {
  // Set first, so that each early return leaves 0, meaning no answer.
  status = 0;
  auto parsed = config::ParseListenAddress(host_port);
  if (!parsed) return false;
  const std::string host = parsed->host.empty() ? "127.0.0.1" : parsed->host;
  sockaddr_storage addr{};
  socklen_t length = 0;
  int family = AF_INET;
  // A colon can occur only in an IPv6 literal here. inet_pton takes numeric addresses only, so a
  // host name such as localhost makes the probe return false.
  if (host.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(parsed->port);
    // A wildcard is an address to listen on, not one to connect to, so it is replaced by the
    // loopback address; the IPv4 branch does the same.
    if (inet_pton(AF_INET6, host == "::" ? "::1" : host.c_str(), &a->sin6_addr) != 1) return false;
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(parsed->port);
    if (inet_pton(AF_INET, host == "0.0.0.0" ? "127.0.0.1" : host.c_str(), &a->sin_addr) != 1)
      return false;
    length = sizeof *a;
  }
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Every blocking step goes through here, so connecting, sending and receiving share one
  // deadline. Less than a whole millisecond left rounds to 0 and counts as expired. Readiness may
  // also mean an error on the socket, which the call that follows then reports.
  auto wait = [&](short events) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd.get(), events, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) == 1;
  };
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    if (errno != EINPROGRESS || !wait(POLLOUT)) return false;
    // A writable socket only says that the connection attempt has ended; SO_ERROR tells whether it
    // succeeded.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
      return false;
  }
  const std::string request =
      "GET /readyz HTTP/1.1\r\nHost: " + host_port + "\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    if (!wait(POLLOUT)) return false;
    // May take only part of the request, hence the loop. MSG_NOSIGNAL turns a connection closed by
    // the peer into an error return where SIGPIPE could end the process.
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[512];
  // Only the status line matters, so reading stops at the first line end. The size limit keeps a
  // peer that never sends one from growing the buffer.
  while (answer.find("\r\n") == std::string::npos && answer.size() < 4096) {
    if (!wait(POLLIN)) return false;
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  // "HTTP/1.1 200 OK"
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.")) return false;
  // The code starts at offset 9, after "HTTP/1.1 ", and the length check above guarantees its
  // three characters. atoi stops at the space, so "HTTP/1.1 503 Service Unavailable" gives 503 and
  // the result is false.
  status = std::atoi(answer.c_str() + 9);
  return status == 200;
}

std::string VersionText() {
  std::string out = "qel " QEL_VERSION " (" QEL_BUILD_TYPE " build)\n";
  // BOOST_VERSION packs three numbers: 108300 gives 108300 / 100000 = 1, 1083 % 1000 = 83 and
  // 108300 % 100 = 0, so 1.83.0.
  out += "  Boost " + std::to_string(BOOST_VERSION / 100000) + "." +
         std::to_string(BOOST_VERSION / 100 % 1000) + "." + std::to_string(BOOST_VERSION % 100) +
         "\n";
  // libpng, libcurl and OpenSSL are asked at run time and name the library actually loaded; the
  // Boost, JPEG and hiredis numbers are macros fixed when this was compiled.
  out += std::string("  libpng ") + png_get_libpng_ver(nullptr) + "\n";
#ifdef LIBJPEG_TURBO_VERSION
  out += "  libjpeg-turbo " QEL_STRINGIFY(LIBJPEG_TURBO_VERSION) "\n";
#else
  out += "  libjpeg " + std::to_string(JPEG_LIB_VERSION) + "\n";
#endif
  out += std::string("  libcurl ") + curl_version_info(CURLVERSION_NOW)->version + "\n";
  out += std::string("  ") + OpenSSL_version(OPENSSL_VERSION) + "\n";
  out += "  hiredis " + std::to_string(HIREDIS_MAJOR) + "." + std::to_string(HIREDIS_MINOR) + "." +
         std::to_string(HIREDIS_PATCH) + "\n";
  return out;
}

}  // namespace qel::ops
