#include "cache/impl/redis_client.h"

#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "system_error_text.h"
#include "unique_fd.h"

namespace qel::cache {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kFirstRetryPause{8};
constexpr std::chrono::milliseconds kMaxRetryPause{512};
constexpr const char* kDeadlineText = "redis call timed out";

struct ReaderDeleter {
  void operator()(redisReader* reader) const { redisReaderFree(reader); }
};
struct ReplyDeleter {
  void operator()(void* reply) const { freeReplyObject(reply); }
};

// poll(2)'s time-out for `deadline`: rounded up, so a wait never ends early.
int PollTimeout(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// Waits until `fd` is ready for `events`: 1 when ready (or in error, which the
// next call on it reports), 0 when `deadline` passed first, else -errno.
int WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, PollTimeout(deadline));
    if (n > 0) return 1;
    if (n == 0) {
      if (Clock::now() >= deadline) return 0;
      continue;  // woke a little early
    }
    if (errno != EINTR) return -errno;
  }
}

// The error code of a reply such as "WRONGPASS invalid username-password pair".
std::string_view ErrorCode(std::string_view error) {
  return error.substr(0, error.find(' '));
}

// Replies that say "not now" rather than "no": worth another attempt.
bool IsTransient(std::string_view error) {
  const std::string_view code = ErrorCode(error);
  for (std::string_view transient : {"LOADING", "TRYAGAIN", "CLUSTERDOWN", "MASTERDOWN", "BUSY"})
    if (code == transient) return true;
  return false;
}

void AppendNumber(std::string& out, std::size_t n) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof(digits), n).ptr;
  out.append(digits, end);
}

// A RESP array of bulk strings.
void EncodeCommand(std::span<const std::string_view> args, std::string& out) {
  out.clear();
  out += '*';
  AppendNumber(out, args.size());
  out += "\r\n";
  for (std::string_view arg : args) {
    out += '$';
    AppendNumber(out, arg.size());
    out += "\r\n";
    out.append(arg);
    out += "\r\n";
  }
}

redisValue ToValue(const redisReply& reply) {
  redisValue value;
  switch (reply.type) {
    case REDIS_REPLY_STRING:
      value.type = redisValue::Type::kString;
      break;
    case REDIS_REPLY_STATUS:
      value.type = redisValue::Type::kStatus;
      break;
    case REDIS_REPLY_ERROR:
      value.type = redisValue::Type::kError;
      break;
    case REDIS_REPLY_INTEGER:
      value.type = redisValue::Type::kInteger;
      value.integer = reply.integer;
      return value;
    case REDIS_REPLY_ARRAY:
      value.type = redisValue::Type::kArray;
      return value;
    default:
      value.type = redisValue::Type::kNil;
      return value;
  }
  value.text.assign(reply.str, reply.len);
  return value;
}

bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool IsIpv6LiteralChar(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
         c == '.' || c == '%' || IsHostNameChar(c);
}

}  // namespace

std::size_t defaultRedisPoolSize() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = 0;
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return 10 * static_cast<std::size_t>(cpus);
}

// The outcome of one step of a call.
struct redisClient::Attempt {
  enum class Kind {
    kDone,      // the step succeeded; for a command, `value` holds the reply
    kStale,     // a pooled connection turned out closed before it was used
    kNetwork,   // connect, write or read failed: worth another attempt
    kDeadline,  // the call's deadline passed
    kFatal,     // retrying cannot help: a bad address, a rejected "auth"
  };
  Kind kind = Kind::kDone;
  std::string message;
  redisValue value;

  static Attempt Fail(Kind kind, std::string message) { return {kind, std::move(message), {}}; }
};

struct redisClient::Connection {
  UniqueFd fd;
  std::unique_ptr<redisReader, ReaderDeleter> reader;
  std::string request;  // the command being written, kept to reuse its memory
  bool reused = false;  // has carried a command before (so may have gone stale in the pool)
};

// Where to connect, worked out once from the address text.
struct redisClient::Endpoint {
  enum class Kind { kTcp, kUnix, kInvalid };
  Kind kind = Kind::kInvalid;
  std::string host;  // kTcp: a host name or an IP literal without brackets
  std::string port;  // kTcp: decimal
  sockaddr_un unix_address{};

  explicit Endpoint(std::string_view address) {
    if (!address.empty() && address.front() == '/') {
      if (address.size() >= sizeof(unix_address.sun_path)) return;
      unix_address.sun_family = AF_UNIX;
      std::memcpy(unix_address.sun_path, address.data(), address.size());
      kind = Kind::kUnix;
      return;
    }
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = address.substr(0, colon);
    const std::string_view digits = address.substr(colon + 1);
    unsigned number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        number == 0 || number > 65535)
      return;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
      if (name.empty() || !std::all_of(name.begin(), name.end(), IsIpv6LiteralChar)) return;
    } else if (!std::all_of(name.begin(), name.end(), IsHostNameChar)) {
      // Not a host name at all (a URL, a stray space): nothing to look up.
      return;
    }
    host = name.empty() ? "localhost" : std::string(name);
    port = std::string(digits);
    kind = Kind::kTcp;
  }

  // Opens a connected, non-blocking socket by `deadline`.
  Attempt Connect(Clock::time_point deadline, bool deadline_is_the_calls, UniqueFd& out) const {
    using Kind = Attempt::Kind;
    auto timed_out = [&] {
      return deadline_is_the_calls ? Attempt::Fail(Kind::kDeadline, kDeadlineText)
                                   : Attempt::Fail(Kind::kNetwork, "redis connect timed out");
    };
    if (kind == Endpoint::Kind::kInvalid)
      return Attempt::Fail(Kind::kFatal, "redis address is not host:port or a socket path");

    auto try_connect = [&](int family, const sockaddr* address, socklen_t length,
                           int& error) -> int {
      UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!fd.valid()) {
        error = errno;
        return -1;
      }
      if (::connect(fd.get(), address, length) != 0) {
        if (errno != EINPROGRESS) {
          error = errno;
          return -1;
        }
        int ready = WaitFor(fd.get(), POLLOUT, deadline);
        if (ready == 0) return 0;
        if (ready < 0) {
          error = -ready;
          return -1;
        }
        socklen_t len = sizeof(error);
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
        if (error != 0) return -1;
      }
      if (family != AF_UNIX) {
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      }
      out = std::move(fd);
      return 1;
    };

    int error = 0;
    if (kind == Endpoint::Kind::kUnix) {
      int got = try_connect(AF_UNIX, reinterpret_cast<const sockaddr*>(&unix_address),
                            sizeof(unix_address), error);
      if (got == 1) return {};
      if (got == 0) return timed_out();
      return Attempt::Fail(Kind::kNetwork, "redis connection failed: " + SystemErrorText(error));
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
      std::string reason = rc == EAI_SYSTEM ? SystemErrorText(errno) : ::gai_strerror(rc);
      return Attempt::Fail(Kind::kNetwork, "redis host lookup failed: " + reason);
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
      int got = try_connect(ai->ai_family, ai->ai_addr, ai->ai_addrlen, error);
      if (got == 1) return {};
      if (got == 0) return timed_out();
    }
    return Attempt::Fail(Kind::kNetwork, "redis connection failed: " + SystemErrorText(error));
  }
};

redisClient::redisClient(redisOptions options)
    : options_(std::move(options)),
      pool_size_(options_.pool_size > 0 ? options_.pool_size : defaultRedisPoolSize()),
      endpoint_(std::make_unique<Endpoint>(options_.address)) {}

redisClient::~redisClient() = default;

Result<redisValue> redisClient::Call(std::span<const std::string_view> args) {
  using Kind = Attempt::Kind;
  const auto deadline = Clock::now() + options_.call_deadline;
  auto pause = std::chrono::duration_cast<Clock::duration>(kFirstRetryPause);
  int retries = 0;
  for (;;) {
    std::unique_ptr<Connection> conn;
    Attempt attempt = Acquire(deadline, conn);
    if (attempt.kind == Kind::kDone) {
      attempt = RoundTrip(*conn, args, deadline);
      if (attempt.kind == Kind::kStale) {
        // Closed while it sat in the pool (a server restart): not a failure of this call.
        Release(std::move(conn), false);
        continue;
      }
      // An error reply leaves the connection in step; anything else may not.
      Release(std::move(conn), attempt.kind == Kind::kDone);
    }
    const bool transient_reply = attempt.kind == Kind::kDone &&
                                 attempt.value.type == redisValue::Type::kError &&
                                 IsTransient(attempt.value.text);
    if (attempt.kind == Kind::kDone && !transient_reply) return std::move(attempt.value);
    if (attempt.kind != Kind::kNetwork && !transient_reply) return Error{attempt.message};

    auto give_up = [&]() -> Result<redisValue> {
      if (transient_reply) return std::move(attempt.value);
      return Error{attempt.message};
    };
    if (retries == options_.max_retries) return give_up();
    // A pause that would outlast the deadline cannot lead to a success.
    if (Clock::now() + pause >= deadline) return give_up();
    std::this_thread::sleep_for(pause);
    pause = std::min<Clock::duration>(pause * 2, kMaxRetryPause);
    ++retries;
  }
}

redisClient::Attempt redisClient::Acquire(Clock::time_point deadline,
                                          std::unique_ptr<Connection>& out) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!idle_.empty()) {
        out = std::move(idle_.back());
        idle_.pop_back();
        return {};
      }
      if (open_ < pool_size_) {
        ++open_;
        break;
      }
      if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
          open_ >= pool_size_)
        return Attempt::Fail(Attempt::Kind::kDeadline, kDeadlineText);
    }
  }
  Attempt opened = Open(deadline, out);
  if (opened.kind != Attempt::Kind::kDone) {
    std::lock_guard<std::mutex> lock(mutex_);
    --open_;
    freed_.notify_one();
  }
  return opened;
}

redisClient::Attempt redisClient::Open(Clock::time_point deadline,
                                       std::unique_ptr<Connection>& out) {
  using Kind = Attempt::Kind;
  const auto connect_deadline = std::min(deadline, Clock::now() + options_.connect_timeout);
  auto conn = std::make_unique<Connection>();
  Attempt connected = endpoint_->Connect(connect_deadline, connect_deadline == deadline, conn->fd);
  if (connected.kind != Kind::kDone) return connected;
  conn->reader.reset(redisReaderCreate());
  if (!conn->reader) return Attempt::Fail(Kind::kFatal, "redis reply reader: out of memory");

  if (!options_.password.empty()) {
    std::string_view with_user[] = {"auth", options_.username, options_.password};
    std::string_view password_only[] = {"auth", options_.password};
    std::span<const std::string_view> auth = options_.username.empty()
                                                 ? std::span<const std::string_view>(password_only)
                                                 : std::span<const std::string_view>(with_user);
    Attempt reply = RoundTrip(*conn, auth, deadline);
    if (reply.kind != Kind::kDone) return reply;
    if (reply.value.type == redisValue::Type::kError) {
      // Only the reply's code: the server's text is its own business, and
      // nothing here may echo what was sent.
      std::string code(ErrorCode(reply.value.text));
      if (IsTransient(code)) return Attempt::Fail(Kind::kNetwork, "redis server busy: " + code);
      return Attempt::Fail(Kind::kFatal, "redis authentication rejected: " + code);
    }
  }
  conn->reused = false;
  out = std::move(conn);
  return {};
}

redisClient::Attempt redisClient::RoundTrip(Connection& conn,
                                            std::span<const std::string_view> args,
                                            Clock::time_point deadline) {
  using Kind = Attempt::Kind;
  const int fd = conn.fd.get();
  if (conn.reused) {
    // A healthy idle connection has nothing to read; an end of file or stray
    // bytes mean the server let it go.
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      return Attempt::Fail(Kind::kStale, "redis connection closed while idle");
  }
  conn.reused = true;

  auto timed_out = [&](Clock::time_point step_deadline, const char* what) {
    return step_deadline == deadline ? Attempt::Fail(Kind::kDeadline, kDeadlineText)
                                     : Attempt::Fail(Kind::kNetwork, what);
  };

  EncodeCommand(args, conn.request);
  std::string_view pending = conn.request;
  const auto write_deadline = std::min(deadline, Clock::now() + options_.write_timeout);
  while (!pending.empty()) {
    ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      pending.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return Attempt::Fail(Kind::kNetwork, "redis write failed: " + SystemErrorText(errno));
    int ready = WaitFor(fd, POLLOUT, write_deadline);
    if (ready == 0) return timed_out(write_deadline, "redis write timed out");
    if (ready < 0)
      return Attempt::Fail(Kind::kNetwork, "redis write failed: " + SystemErrorText(-ready));
  }

  const auto read_deadline = std::min(deadline, Clock::now() + options_.read_timeout);
  for (;;) {
    void* raw = nullptr;
    if (redisReaderGetReply(conn.reader.get(), &raw) != REDIS_OK)
      return Attempt::Fail(Kind::kNetwork, "redis protocol error");
    if (raw != nullptr) {
      std::unique_ptr<void, ReplyDeleter> reply(raw);
      Attempt done;
      done.value = ToValue(*static_cast<redisReply*>(raw));
      return done;
    }
    int ready = WaitFor(fd, POLLIN, read_deadline);
    if (ready == 0) return timed_out(read_deadline, "redis read timed out");
    if (ready < 0)
      return Attempt::Fail(Kind::kNetwork, "redis read failed: " + SystemErrorText(-ready));
    char buffer[16 * 1024];
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n == 0) return Attempt::Fail(Kind::kNetwork, "redis connection closed by the server");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Attempt::Fail(Kind::kNetwork, "redis read failed: " + SystemErrorText(errno));
    }
    if (redisReaderFeed(conn.reader.get(), buffer, static_cast<std::size_t>(n)) != REDIS_OK)
      return Attempt::Fail(Kind::kNetwork, "redis protocol error");
  }
}

void redisClient::Release(std::unique_ptr<Connection> conn, bool reusable) {
  std::unique_ptr<Connection> closing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reusable) {
      idle_.push_back(std::move(conn));
    } else {
      closing = std::move(conn);
      --open_;
    }
    freed_.notify_one();
  }
  // `closing` is closed here, outside the lock.
}

}  // namespace qel::cache
