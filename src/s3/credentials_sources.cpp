/*
 * Obtains AWS credentials from several kinds of sources and wraps them in providers. The fetching
 * functions each make one attempt, through STS, a container endpoint, instance metadata or a shell
 * command, and return Credentials or an Error without keeping state. State lives in
 * RefreshingProvider, which calls such a fetch when its copy is absent or due and shares the
 * outcome between threads. JSON answers pass through CredentialsFromJson and the XML of STS
 * through CallSts; both read the expiry with ParseIso8601. The STS calls need the endpoint that
 * ResolveStsEndpoint works out first.
 */
#include "s3/credentials_sources.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <pugixml.hpp>
#include <sstream>

#include "s3/signer.h"
#include "sys/unique_fd.h"

extern char** environ;

namespace qel::s3 {
namespace {

using Clock = std::chrono::system_clock;

// Serves keys that need no fetching. The member is const, so threads can copy it in Get at the
// same time without a lock.
class StaticProvider : public CredentialsProvider {
 public:
  explicit StaticProvider(Credentials credentials) : credentials_(std::move(credentials)) {}
  Result<Credentials> Get() override { return credentials_; }

 private:
  const Credentials credentials_;
};

// mutex_ guards the members that change. fetch_ is const and is called without the mutex, with
// refreshing_ ensuring that one thread at a time does so.
class RefreshingProvider : public CredentialsProvider {
 public:
  RefreshingProvider(CredentialsFetch fetch, RefreshOptions options)
      : fetch_(std::move(fetch)), options_(std::move(options)) {}

  // A caller leaves early with a fresh copy, with the outcome of another thread's fetch, or with a
  // recent failure. One that gets past all three runs the fetch itself.
  Result<Credentials> Get() override {
    std::unique_lock lock(mutex_);
    const Clock::time_point now = options_.now();
    if (cached_ && !DueForRefresh(*cached_, now)) return *cached_;
    if (refreshing_) {
      // The refresh margin pays off here: during a renewal the old copy still works, so callers
      // need not wait for the network.
      if (cached_ && StillValid(*cached_, now)) return *cached_;
      const std::uint64_t generation = generation_;
      // Waiting releases the mutex, which the fetching thread needs to store its result. The
      // predicate covers spurious wake-ups, and a changed generation means that the fetch seen
      // above has ended even if another is already running.
      changed_.wait(lock, [&] { return generation_ != generation; });
      // The time is read again because the wait may have been long.
      if (cached_ && StillValid(*cached_, options_.now())) return *cached_;
      return last_error_;
    }
    // With a hold of 5 seconds, a failure at second 100 is repeated to a caller at 103, while one
    // at 105 fetches again. The hold does not apply while a copy is cached.
    if (!cached_ && failed_at_ &&
        std::chrono::steady_clock::now() - *failed_at_ < options_.failure_hold) {
      return last_error_;
    }

    refreshing_ = true;
    lock.unlock();
    Result<Credentials> fetched = Error{"credentials fetch failed"};
    try {
      // An exception derived from std::exception becomes an Error, so the code below still clears
      // refreshing_ and wakes the waiters.
      fetched = fetch_();
    } catch (const std::exception& e) {
      fetched = Error{std::string("credentials fetch failed: ") + e.what()};
    }
    lock.lock();
    refreshing_ = false;
    // Counted on failure as well, otherwise waiters would sleep on after a failed fetch.
    ++generation_;
    if (fetched) {
      cached_ = *fetched;
      failed_at_.reset();
    } else {
      last_error_ = fetched.error();
      failed_at_ = std::chrono::steady_clock::now();
    }
    // The mutex is still held here, so woken waiters go on only after this call has returned and
    // the cache has its final state.
    changed_.notify_all();
    if (fetched) return fetched;
    // A failed refresh leaves credentials that still work in use.
    if (cached_ && StillValid(*cached_, options_.now())) return *cached_;
    // The copy is past its expiry at this point. Emptying the cache makes the following calls
    // subject to the failure hold.
    cached_.reset();
    return fetched;
  }

 private:
  bool DueForRefresh(const Credentials& c, Clock::time_point now) const {
    // With a margin of 10 minutes and an expiry at 12:00, a copy is due from 11:50 on. One without
    // an expiry is never due.
    return c.expiration && now >= *c.expiration - options_.refresh_margin;
  }
  static bool StillValid(const Credentials& c, Clock::time_point now) {
    // The moment of expiry itself already counts as expired.
    return !c.expiration || now < *c.expiration;
  }

  const CredentialsFetch fetch_;
  const RefreshOptions options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool refreshing_ = false;
  std::uint64_t generation_ = 0;
  std::optional<Credentials> cached_;
  Error last_error_{"no credentials fetched yet"};
  std::optional<std::chrono::steady_clock::time_point> failed_at_;
};

// The members of a JSON credentials answer; `token_field` differs between
// sources ("Token" or "SessionToken").
Result<Credentials> CredentialsFromJson(std::string_view text, std::string_view source,
                                        std::string_view token_field) {
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(text, ec);
  if (ec || !parsed.is_object()) return Error{std::string(source) + ": the answer is not JSON"};
  const boost::json::object& object = parsed.as_object();
  // Lookups never fail: a number, a null or an absent member gives "", and the checks below decide
  // which members are required.
  auto text_of = [&](std::string_view field) -> std::string {
    const boost::json::value* member = object.if_contains(field);
    if (member == nullptr || !member->is_string()) return "";
    return std::string(member->as_string());
  };
  Credentials credentials;
  credentials.access_key_id = text_of("AccessKeyId");
  credentials.secret_access_key = text_of("SecretAccessKey");
  credentials.session_token = text_of(token_field);
  // The session token is not required, since long-term keys come without one.
  if (credentials.access_key_id.empty() || credentials.secret_access_key.empty()) {
    return Error{std::string(source) + ": the answer lacks AccessKeyId or SecretAccessKey"};
  }
  const std::string expiration = text_of("Expiration");
  if (!expiration.empty()) {
    credentials.expiration = ParseIso8601(expiration);
    // Ignoring an unreadable time would leave the expiry unset, and the cache would then keep
    // temporary keys for good.
    if (!credentials.expiration) return Error{std::string(source) + ": unreadable Expiration"};
  }
  return credentials;
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != text.npos;
}

std::string TrimLineEnd(std::string text) {
  // Only the end is trimmed. A break in the middle stays, for HasLineBreak to find.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

Result<std::string> ReadSmallFile(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{std::string(what) + " " + path + ": " + std::strerror(errno)};
  std::ostringstream bytes;
  // For an empty file this insertion sets failbit on `bytes`, not badbit on `in`, so the result is
  // an empty string and not an error.
  bytes << in.rdbuf();
  if (in.bad()) return Error{std::string(what) + " " + path + ": read failed"};
  return bytes.str();
}

// Form encoding of the STS query API.
std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body.push_back('&');
    // Name and value are encoded separately before "=" and "&" join them, so the separators stay
    // distinct from the data.
    body.append(UriEncode(name, false)).append("=").append(UriEncode(value, false));
  }
  return body;
}

// Port 0 stands for no port given. With https, port 443 yields the bare host and 8443 yields
// "host:8443".
std::string HostHeader(const Endpoint& endpoint) {
  const bool default_port = endpoint.port == 0 ||
                            (endpoint.scheme == "https" && endpoint.port == 443) ||
                            (endpoint.scheme == "http" && endpoint.port == 80);
  return default_port ? endpoint.host : endpoint.host + ":" + std::to_string(endpoint.port);
}

// An AWS error code is a short word; anything else is not repeated.
std::string SafeCode(std::string_view code) {
  // The length limit and the character test keep text from a remote answer out of error messages
  // unless it looks like a code. The leading space lets callers append the result directly, even
  // when it is empty.
  if (code.empty() || code.size() > 64) return "";
  for (char c : code) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_') return "";
  }
  return " " + std::string(code);
}

// `body` must already be form-encoded. A null `signer` sends the request unsigned, and `now` then
// has no effect. `action` names the XML elements to read and appears in each error.
Result<Credentials> CallSts(HttpClient& http, const StsEndpoint& sts, const std::string& action,
                            const std::string& body, const Credentials* signer,
                            Clock::time_point now) {
  const std::string what = "sts " + action;
  HttpRequest request;
  request.method = "POST";
  request.url = sts.endpoint.scheme + "://" + HostHeader(sts.endpoint) + "/";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                     {"Accept", "application/xml"}};
  request.body = body;
  if (signer != nullptr) {
    SigningInput input;
    input.method = request.method;
    // The signature covers the host, so this must be the same text as in the URL, including a port
    // that is not the default.
    input.host = HostHeader(sts.endpoint);
    input.canonical_path = "/";
    input.headers = request.headers;
    // The hash covers the exact bytes to be sent; changing the body after this would make the
    // signature invalid.
    input.payload_hash = Sha256Hex(body);
    input.region = sts.signing_region;
    input.service = "sts";
    input.time = now;
    // The signature headers are added after `input` took its copy of the headers, so they are not
    // themselves part of what is signed.
    for (auto& header : SignHeaders(input, *signer)) request.headers.push_back(std::move(header));
  }
  auto response = http.Send(request);
  if (!response) return Error{what + ": " + response.error().message};

  pugi::xml_document doc;
  // Parsing comes before the status check because an error answer carries its code in the XML. If
  // that body does not parse, the error gives the HTTP status alone.
  const bool parsed = doc.load_buffer(response->body.data(), response->body.size());
  if (response->status != 200) {
    const std::string code =
        parsed ? SafeCode(doc.child("ErrorResponse").child("Error").child_value("Code")) : "";
    return Error{what + ": HTTP " + std::to_string(response->status) + code};
  }
  if (!parsed) return Error{what + ": the answer is not XML"};
  // For AssumeRole the path is AssumeRoleResponse, AssumeRoleResult, Credentials. pugixml gives an
  // empty node for a missing child and "" for its values, so an answer of another shape ends at
  // the emptiness check below.
  const pugi::xml_node node = doc.child((action + "Response").c_str())
                                  .child((action + "Result").c_str())
                                  .child("Credentials");
  Credentials credentials;
  credentials.access_key_id = node.child_value("AccessKeyId");
  credentials.secret_access_key = node.child_value("SecretAccessKey");
  credentials.session_token = node.child_value("SessionToken");
  if (credentials.access_key_id.empty() || credentials.secret_access_key.empty()) {
    return Error{what + ": the answer holds no credentials"};
  }
  const std::string expiration = node.child_value("Expiration");
  if (!expiration.empty()) {
    credentials.expiration = ParseIso8601(expiration);
    if (!credentials.expiration) return Error{what + ": unreadable Expiration"};
  }
  return credentials;
}

// Shared by the three metadata requests; `step` is the word that tells them apart in an error
// text.
Result<std::string> MetadataCall(HttpClient& http, const std::string& method,
                                 const std::string& url, Headers headers, std::string_view step) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = std::move(headers);
  auto response = http.Send(request);
  if (!response)
    return Error{"instance metadata " + std::string(step) + ": " + response.error().message};
  if (response->status != 200) {
    return Error{"instance metadata " + std::string(step) + ": HTTP " +
                 std::to_string(response->status)};
  }
  return std::move(response->body);
}

}  // namespace

std::shared_ptr<CredentialsProvider> NewStaticProvider(Credentials credentials) {
  return std::make_shared<StaticProvider>(std::move(credentials));
}

std::shared_ptr<CredentialsProvider> NewRefreshingProvider(CredentialsFetch fetch,
                                                           RefreshOptions options) {
  return std::make_shared<RefreshingProvider>(std::move(fetch), std::move(options));
}

// Accepts a date, "T" and a time, then an optional fraction, then a mandatory "Z" or offset. A
// time without a zone is refused, since its instant would be ambiguous.
std::optional<Clock::time_point> ParseIso8601(std::string_view text) {
  std::tm parts{};
  int consumed = 0;
  const std::string copy(text);
  // Six converted fields are not enough: %2d also takes a single digit, so the 19 consumed
  // characters ensure full-width text and make substr(19) below valid.
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6 ||
      consumed != 19) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (parts.tm_mon < 1 || parts.tm_mon > 12 || parts.tm_mday < 1 || parts.tm_mday > 31 ||
      parts.tm_hour > 23 || parts.tm_min > 59 || parts.tm_sec > 60) {
    return std::nullopt;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  std::string_view rest = text.substr(19);
  // The fraction is dropped, so 12:00:00.789 reads as 12:00:00 and an expiry is never taken as
  // later than stated.
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front()))) {
      rest.remove_prefix(1);
    }
  }
  long offset = 0;
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int hours = 0, minutes = 0;
    if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &hours, &minutes) != 2) {
      return std::nullopt;
    }
    // "-05:30" gives -(18000 + 1800) = -19800. Subtracting that moves 12:00 to 17:30 UTC.
    offset = (rest[0] == '+' ? 1 : -1) * (hours * 3600L + minutes * 60L);
  } else {
    return std::nullopt;
  }
  // timegm reads the fields as UTC; mktime would apply the machine's local time zone.
  const std::time_t seconds = timegm(&parts);
  if (seconds == -1) return std::nullopt;
  return Clock::from_time_t(seconds - offset);
}

// Only standard output is redirected, so what the command writes to standard error goes wherever
// this process sends its own. The command goes to the shell as one string, so quoting and
// expansion are the shell's.
Result<Credentials> RunCredentialProcess(const std::string& command,
                                         std::chrono::milliseconds timeout) {
  const std::string what = "credential_process";
  int pipe_fds[2];
  // The flag is set while the pipe is created, leaving no moment in which another thread could
  // start a program that inherits the ends.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return Error{what + ": pipe: " + std::strerror(errno)};
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, which is how the shell keeps its output while the
  // original ends close.
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // End of output is reported only once all write ends are closed, this process's own included.
  write_end.reset();
  // posix_spawn returns its error number and need not set errno, so the return value goes to
  // strerror.
  if (spawned != 0) return Error{what + ": could not start /bin/sh: " + std::strerror(spawned)};

  // Read the answer until the process closes its output, bounded in size
  // and time.
  constexpr size_t kMaxAnswer = 1 << 20;
  std::string output;
  bool timed_out = false, too_long = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The deadline is fixed before the loop, so interrupted calls and small pieces of output all
    // draw on the same allowance.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd poll_fd{read_end.get(), POLLIN, 0};
    const int ready = poll(&poll_fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;  // the deadline check above ends the loop
    char buffer[4096];
    const ssize_t n = read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // 0 is the end of output and a negative value a read error. Either ends the loop, and the exit
    // status and the parser then judge what arrived.
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
    // The limit is 1048576 bytes. It is tested after appending, so the buffer can pass it by at
    // most one read of 4096 bytes.
    if (output.size() > kMaxAnswer) {
      too_long = true;
      break;
    }
  }
  // Closed before waiting, so that a command still writing gets SIGPIPE instead of blocking on a
  // full pipe.
  read_end.reset();
  if (timed_out || too_long) kill(pid, SIGKILL);
  int status = 0;
  // The child is reaped on each path, including after a kill, so it does not stay behind as a
  // zombie. The errors are returned only after this.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return Error{what + ": no answer within the time limit"};
  if (too_long) return Error{what + ": the answer is too long"};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error{what + ": the command failed (status " +
                 std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status)) + ")"};
  }

  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(output, ec);
  if (ec || !parsed.is_object()) return Error{what + ": the answer is not JSON"};
  const boost::json::value* version = parsed.as_object().if_contains("Version");
  // Version must be the JSON integer 1; the string "1" is refused. The document is parsed here for
  // this check, and CredentialsFromJson parses the text again for the keys.
  if (version == nullptr || !version->is_int64() || version->as_int64() != 1) {
    return Error{what + ": the answer's Version is not 1"};
  }
  return CredentialsFromJson(output, what, "SessionToken");
}

// An explicit URL comes first, then the regional host, then the global one. For the latter two
// only the host is set, and the endpoint's other members keep their defaults.
Result<StsEndpoint> ResolveStsEndpoint(const Environment& env, const std::string& region) {
  StsEndpoint sts;
  const std::string url = env.Get("AWS_ENDPOINT_URL_STS");
  if (!url.empty()) {
    auto endpoint = ParseEndpointUrl(url, "AWS_ENDPOINT_URL_STS");
    if (!endpoint) return endpoint.error();
    sts.endpoint = std::move(*endpoint);
  } else if (!region.empty()) {
    // The region was checked to be a name when the S3 endpoint was resolved;
    // check again, since it becomes part of a host name here too.
    for (char c : region) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') {
        return Error{"region \"" + region + "\" is not a region name"};
      }
    }
    // "eu-west-1" gives "sts.eu-west-1.amazonaws.com".
    sts.endpoint.host = "sts." + region + ".amazonaws.com";
  } else {
    sts.endpoint.host = "sts.amazonaws.com";
  }
  // A signature needs a region even where the host has none, and the global endpoint expects
  // us-east-1. A given region is also used for signing when the URL was set explicitly.
  sts.signing_region = region.empty() ? "us-east-1" : region;
  return sts;
}

// The token in the body proves the caller's identity, so the request is sent unsigned and needs no
// earlier credentials. The file is read on each call, which picks up a token replaced since the
// last one.
Result<Credentials> AssumeRoleWithWebIdentity(HttpClient& http, const StsEndpoint& sts,
                                              const std::string& role_arn,
                                              const std::string& session_name,
                                              const std::string& token_file) {
  auto token = ReadSmallFile(token_file, "web identity token file");
  if (!token) return token.error();
  const std::string body = FormBody({{"Action", "AssumeRoleWithWebIdentity"},
                                     {"RoleArn", role_arn},
                                     {"RoleSessionName", session_name},
                                     {"Version", "2011-06-15"},
                                     {"WebIdentityToken", TrimLineEnd(std::move(*token))}});
  return CallSts(http, sts, "AssumeRoleWithWebIdentity", body, nullptr, Clock::now());
}

// Trades the `source` credentials for those of a role: they sign the request, and `now` is the
// signing time, which STS compares with its own clock.
Result<Credentials> AssumeRole(HttpClient& http, const StsEndpoint& sts,
                               const std::string& role_arn, const std::string& session_name,
                               const std::string& external_id, const Credentials& source,
                               Clock::time_point now) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"Action", "AssumeRole"}, {"RoleArn", role_arn}, {"RoleSessionName", session_name}};
  // Left out when empty, so the request does not carry an ExternalId without a value.
  if (!external_id.empty()) fields.emplace_back("ExternalId", external_id);
  fields.emplace_back("Version", "2011-06-15");
  return CallSts(http, sts, "AssumeRole", FormBody(fields), &source, now);
}

Result<Credentials> FetchContainerCredentials(HttpClient& http, const std::string& url,
                                              const std::string& token,
                                              const std::string& token_file) {
  const std::string what = "container credentials";
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  std::string authorization = token;
  // A token file replaces `token`, and failing to read it is an error; the call does not fall back
  // to `token`.
  if (!token_file.empty()) {
    auto read = ReadSmallFile(token_file, "container authorization token file");
    if (!read) return read.error();
    authorization = TrimLineEnd(std::move(*read));
  }
  // Checked before the value becomes a header, where a break would start a new one. Only breaks
  // inside the text matter for a file, as its end was trimmed.
  if (HasLineBreak(authorization)) {
    return Error{what + ": the authorization token holds a line break"};
  }
  if (!authorization.empty()) request.headers.emplace_back("Authorization", authorization);
  request.headers.emplace_back("Accept", "application/json");
  auto response = http.Send(request);
  if (!response) return Error{what + ": " + response.error().message};
  if (response->status != 200) {
    return Error{what + ": HTTP " + std::to_string(response->status)};
  }
  return CredentialsFromJson(response->body, what, "Token");
}

// Each call depends on the one before: the session token authorizes both GETs, and the role name
// completes the last URL. `endpoint` must come without a trailing slash, because the paths begin
// with one.
Result<Credentials> FetchInstanceCredentials(HttpClient& http, const std::string& endpoint) {
  // IMDSv2 hands out the token only in answer to a PUT. It is asked to last 21600 seconds, which
  // is 6 hours, and is fetched anew on each call.
  auto token = MetadataCall(http, "PUT", endpoint + "/latest/api/token",
                            {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}, "token");
  if (!token) return token.error();
  const std::string session = TrimLineEnd(std::move(*token));
  if (session.empty() || HasLineBreak(session)) {
    return Error{"instance metadata token: unusable answer"};
  }
  const Headers with_token = {{"X-aws-ec2-metadata-token", session}};
  const std::string roles_url = endpoint + "/latest/meta-data/iam/security-credentials/";
  auto roles = MetadataCall(http, "GET", roles_url, with_token, "role");
  if (!roles) return roles.error();
  // An answer of "role-a\nrole-b" selects "role-a". Trailing blanks are then removed, as the name
  // becomes part of a URL.
  std::string role = roles->substr(0, roles->find_first_of("\r\n"));
  while (!role.empty() && role.back() == ' ') role.pop_back();
  if (role.empty()) return Error{"instance metadata role: the instance has no role"};
  auto answer =
      MetadataCall(http, "GET", roles_url + UriEncode(role, false), with_token, "credentials");
  if (!answer) return answer.error();
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(*answer, ec);
  // A Code other than "Success" is reported by itself, ahead of the check for keys. A missing Code
  // is accepted, and text that does not parse is left for CredentialsFromJson to reject.
  if (!ec && parsed.is_object()) {
    const boost::json::value* code = parsed.as_object().if_contains("Code");
    if (code != nullptr && code->is_string() && code->as_string() != "Success") {
      return Error{"instance metadata credentials: not available" + SafeCode(code->as_string())};
    }
  }
  return CredentialsFromJson(*answer, "instance metadata credentials", "Token");
}

}  // namespace qel::s3
