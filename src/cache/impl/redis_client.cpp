#include "cache/impl/redis_client.h"

#include <hiredis/hiredis.h>
#include <linux/futex.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>

#include "sys/system_error_text.h"
#include "sys/unique_fd.h"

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
    kUnsent,    // the connection went away before the command was written: send it again
    kNetwork,   // connect, write or read failed: worth another attempt
    kDeadline,  // the call's deadline passed
    kFatal,     // retrying cannot help: a bad address, a rejected "auth"
  };
  Kind kind = Kind::kDone;
  std::string message;
  redisValue value;

  static Attempt Fail(Kind kind, std::string message) { return {kind, std::move(message), {}}; }
};

namespace {

using Attempt = redisClient::Attempt;
using Kind = Attempt::Kind;

// A step that ran out of time: the call's deadline, or only the step's own
// time-out (a network failure, worth another attempt).
Attempt TimedOut(bool deadline_is_the_calls, const char* what) {
  return deadline_is_the_calls ? Attempt::Fail(Kind::kDeadline, kDeadlineText)
                               : Attempt::Fail(Kind::kNetwork, what);
}

// Writes `data` from `written` on to the non-blocking `fd` by `deadline`;
// `written` says how far it got, also when it fails.
Attempt WriteFrom(int fd, std::string_view data, std::size_t& written, Clock::time_point deadline,
                  bool deadline_is_the_calls) {
  while (written < data.size()) {
    ssize_t n = ::send(fd, data.data() + written, data.size() - written, MSG_NOSIGNAL);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return Attempt::Fail(Kind::kNetwork, "redis write failed: " + SystemErrorText(errno));
    int ready = WaitFor(fd, POLLOUT, deadline);
    if (ready == 0) return TimedOut(deadline_is_the_calls, "redis write timed out");
    if (ready < 0)
      return Attempt::Fail(Kind::kNetwork, "redis write failed: " + SystemErrorText(-ready));
  }
  return {};
}

// Writes all of `data` by `deadline`.
Attempt WriteAll(int fd, std::string_view data, Clock::time_point deadline,
                 bool deadline_is_the_calls) {
  std::size_t written = 0;
  return WriteFrom(fd, data, written, deadline, deadline_is_the_calls);
}

// Writes `out` from `written` on by `deadline`, then clears it.
Attempt Flush(int fd, std::string& out, std::size_t& written, Clock::time_point deadline,
              bool deadline_is_the_calls) {
  Attempt sent = WriteFrom(fd, out, written, deadline, deadline_is_the_calls);
  if (sent.kind != Kind::kDone) return sent;
  out.clear();
  written = 0;
  return {};
}

// Reads from `fd` until `reader` holds at least one whole reply by
// `deadline`, and appends every whole reply it holds to `out`.
Attempt ReadReplies(int fd, redisReader* reader, std::vector<redisValue>& out,
                    Clock::time_point deadline, bool deadline_is_the_calls) {
  for (;;) {
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader, &raw) != REDIS_OK)
        return Attempt::Fail(Kind::kNetwork, "redis protocol error");
      if (raw == nullptr) break;
      std::unique_ptr<void, ReplyDeleter> reply(raw);
      out.push_back(ToValue(*static_cast<redisReply*>(raw)));
    }
    if (!out.empty()) return {};
    int ready = WaitFor(fd, POLLIN, deadline);
    if (ready == 0) return TimedOut(deadline_is_the_calls, "redis read timed out");
    if (ready < 0)
      return Attempt::Fail(Kind::kNetwork, "redis read failed: " + SystemErrorText(-ready));
    char buffer[16 * 1024];
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n == 0) return Attempt::Fail(Kind::kNetwork, "redis connection closed by the server");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Attempt::Fail(Kind::kNetwork, "redis read failed: " + SystemErrorText(errno));
    }
    if (redisReaderFeed(reader, buffer, static_cast<std::size_t>(n)) != REDIS_OK)
      return Attempt::Fail(Kind::kNetwork, "redis protocol error");
  }
}

// Whether an idle connection was let go by the server: a healthy one has
// nothing to read, so an end of file or stray bytes mean it is gone.
bool ClosedWhileIdle(int fd) {
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// A socket address found for the server.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

std::vector<SocketAddress> AddressesOf(const addrinfo* list) {
  std::vector<SocketAddress> addresses;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
    address.length = ai->ai_addrlen;
    address.family = ai->ai_family;
    addresses.push_back(address);
  }
  return addresses;
}

std::string LookupErrorText(int rc, int system_error) {
  return rc == EAI_SYSTEM ? SystemErrorText(system_error) : ::gai_strerror(rc);
}

// How long addresses found for a host name are used before they are looked
// up again (in the background: the old ones serve meanwhile).
constexpr std::chrono::seconds kAddressLifetime{60};

// The lookup of one host name, run on a helper thread of its own so that a
// resolver that hangs costs a call no more than its deadline. Shared with the
// helper, which may outlive the client.
struct HostLookup {
  std::mutex mutex;
  std::condition_variable finished;
  bool running = false;      // a helper is looking the name up
  std::uint64_t rounds = 0;  // lookups finished
  int last_error = 0;        // of the last round: 0 or getaddrinfo's code
  int last_errno = 0;
  std::vector<SocketAddress> addresses;  // of the last round that found some
  Clock::time_point found_at;
};

}  // namespace

// Where to connect, worked out once from the address text.
struct redisClient::Endpoint {
  enum class Kind { kTcp, kUnix, kInvalid };
  Kind kind = Kind::kInvalid;
  std::string host;  // kTcp: a host name or an IP literal without brackets
  std::string port;  // kTcp: decimal
  sockaddr_un unix_address{};
  std::vector<SocketAddress> literal;  // kTcp with an IP literal: its address
  std::shared_ptr<HostLookup> lookup = std::make_shared<HostLookup>();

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

    // An IP literal needs no resolver: getaddrinfo only parses it.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0) {
      literal = AddressesOf(found);
      ::freeaddrinfo(found);
    }
  }

  // The addresses of a TCP endpoint by `deadline`.
  Attempt Resolve(Clock::time_point deadline, bool deadline_is_the_calls,
                  std::vector<SocketAddress>& out) const {
    if (!literal.empty()) {
      out = literal;
      return {};
    }
    std::unique_lock<std::mutex> lock(lookup->mutex);
    const bool fresh =
        !lookup->addresses.empty() && Clock::now() - lookup->found_at < kAddressLifetime;
    if (!fresh && !lookup->running) {
      try {
        std::thread(LookUp, lookup, host, port).detach();
        lookup->running = true;
      } catch (const std::system_error&) {
        return Attempt::Fail(Attempt::Kind::kNetwork,
                             "redis host lookup failed: no thread to run it on");
      }
    }
    if (!lookup->addresses.empty()) {
      out = lookup->addresses;  // still good while a fresh lookup runs
      return {};
    }
    const std::uint64_t round = lookup->rounds;
    while (lookup->rounds == round) {
      if (lookup->finished.wait_until(lock, deadline) == std::cv_status::timeout &&
          lookup->rounds == round)
        return TimedOut(deadline_is_the_calls, "redis host lookup timed out");
    }
    if (lookup->addresses.empty())
      return Attempt::Fail(
          Attempt::Kind::kNetwork,
          "redis host lookup failed: " + LookupErrorText(lookup->last_error, lookup->last_errno));
    out = lookup->addresses;
    return {};
  }

  // The helper thread's work.
  static void LookUp(std::shared_ptr<HostLookup> state, std::string host, std::string port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    const int system_error = errno;
    std::vector<SocketAddress> addresses;
    if (rc == 0) {
      addresses = AddressesOf(found);
      ::freeaddrinfo(found);
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    state->running = false;
    ++state->rounds;
    state->last_error = rc;
    state->last_errno = system_error;
    if (rc == 0 && !addresses.empty()) {
      state->addresses = std::move(addresses);
      state->found_at = Clock::now();
    } else if (rc == 0) {
      state->last_error = EAI_NONAME;
    }
    state->finished.notify_all();
  }

  // Opens a connected, non-blocking socket by `deadline`.
  Attempt Connect(Clock::time_point deadline, bool deadline_is_the_calls, UniqueFd& out) const {
    if (kind == Endpoint::Kind::kInvalid)
      return Attempt::Fail(Attempt::Kind::kFatal,
                           "redis address is not host:port or a socket path");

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
    auto connect_failed = [](int error) {
      return Attempt::Fail(Attempt::Kind::kNetwork,
                           "redis connection failed: " + SystemErrorText(error));
    };

    int error = 0;
    if (kind == Endpoint::Kind::kUnix) {
      int got = try_connect(AF_UNIX, reinterpret_cast<const sockaddr*>(&unix_address),
                            sizeof(unix_address), error);
      if (got == 1) return {};
      if (got == 0) return TimedOut(deadline_is_the_calls, "redis connect timed out");
      return connect_failed(error);
    }

    std::vector<SocketAddress> addresses;
    Attempt resolved = Resolve(deadline, deadline_is_the_calls, addresses);
    if (resolved.kind != Attempt::Kind::kDone) return resolved;
    for (const SocketAddress& address : addresses) {
      int got = try_connect(address.family, reinterpret_cast<const sockaddr*>(&address.storage),
                            address.length, error);
      if (got == 1) return {};
      if (got == 0) return TimedOut(deadline_is_the_calls, "redis connect timed out");
    }
    return connect_failed(error);
  }
};

namespace {

// Wakes one waiting caller without a lock. Its word only ever moves forward
// (kNone, then perhaps kDrive, then kFinished), and the waiter leaves only
// once it reads kFinished, so a poster must not touch the request after its
// kFinished store; the wake that follows needs no memory of the waiter (a
// private futex is keyed by its address alone).
class Signal {
 public:
  enum : std::uint32_t { kNone = 0, kDrive = 1, kFinished = 2 };

  std::uint32_t Load() const { return word_.load(std::memory_order_acquire) & kValueMask; }

  void Post(std::uint32_t word) {
    if (word_.exchange(word, std::memory_order_acq_rel) & kSleeping)
      ::syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  // Waits while the word is `seen`, until `deadline` if one is given.
  void WaitWhile(std::uint32_t seen, const Clock::time_point* deadline) {
    for (;;) {
      std::uint32_t expected = seen;
      if (!word_.compare_exchange_strong(expected, seen | kSleeping, std::memory_order_acquire) &&
          expected != (seen | kSleeping))
        return;
      timespec at{};
      if (deadline != nullptr) {
        if (Clock::now() >= *deadline) return;
        const auto since = deadline->time_since_epoch();
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
        at.tv_sec = static_cast<time_t>(secs.count());
        at.tv_nsec = static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
      }
      // steady_clock is CLOCK_MONOTONIC, FUTEX_WAIT_BITSET's clock.
      ::syscall(SYS_futex, &word_, FUTEX_WAIT_BITSET_PRIVATE, seen | kSleeping,
                deadline != nullptr ? &at : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
    }
  }

 private:
  static constexpr std::uint32_t kValueMask = 3;
  static constexpr std::uint32_t kSleeping = 4;  // a waiter is (about to be) in futex_wait
  std::atomic<std::uint32_t> word_{kNone};
};

}  // namespace

// One command of one caller, from its queueing to its reply. Lives on the
// caller's stack; `state`, `drive` and `outcome` are guarded by the mutex of
// the connection it joined.
struct redisClient::Request {
  enum class State { kQueued, kSent, kFinished };
  std::string command;  // the encoded command until it is taken for writing
  Clock::time_point deadline;
  State state = State::kQueued;
  bool drive = false;  // this caller has been given the driving
  Attempt outcome;     // once finished
  Signal signal;
};

// A socket to the server, shared by the callers that joined it.
struct redisClient::Connection {
  std::mutex mutex;

  // Set once by the opener under `mutex`; then used by the driver, and by
  // whoever breaks the connection (only to shut it down). Closed by the last
  // caller to leave a broken connection.
  UniqueFd fd;
  // The driver's alone (the caller that reads), handed on with the driving.
  std::unique_ptr<redisReader, ReaderDeleter> reader;
  std::vector<redisValue> replies;
  // The writer's alone, handed on with the writing.
  std::string out;              // bytes to write, of commands already in `sent`
  std::size_t out_written = 0;  // of them

  // Guarded by `mutex`.
  std::deque<Request*> queued;  // not yet written, oldest first
  std::deque<Request*> sent;    // written; their replies come in this order
  bool driving = false;         // some caller reads replies and hands them out
  bool writing = false;         // some caller writes what is queued
  bool carried = false;         // has carried commands, so may go stale while idle

  // Written under `mutex`, read by anyone.
  std::atomic<bool> broken{false};   // out of use for good
  std::atomic<std::size_t> load{0};  // queued and sent, for choosing a connection
  // Callers that joined and have not left.
  std::atomic<std::size_t> users{0};

  void UpdateLoadLocked() { load.store(queued.size() + sent.size(), std::memory_order_relaxed); }
};

namespace {

// Commands in flight on one connection before callers go to another (or open
// one). Big enough that a write carries many; small enough that a busy pool
// spreads over a few connections.
constexpr std::size_t kBatchLimit = 8;

constexpr const char* kLateReplyText = "redis connection dropped: a reply came too late";

}  // namespace

redisClient::redisClient(redisOptions options)
    : options_(std::move(options)),
      pool_size_(options_.pool_size > 0 ? options_.pool_size : defaultRedisPoolSize()),
      endpoint_(std::make_unique<Endpoint>(options_.address)) {}

redisClient::~redisClient() = default;

Result<redisValue> redisClient::Call(std::span<const std::string_view> args) {
  const auto deadline = Clock::now() + options_.call_deadline;
  auto pause = std::chrono::duration_cast<Clock::duration>(kFirstRetryPause);
  int retries = 0;
  for (;;) {
    Request request;
    EncodeCommand(args, request.command);
    request.deadline = deadline;
    Attempt attempt = Exchange(request);
    if (attempt.kind == Kind::kUnsent) {
      // Never reached the server (a connection it had closed while idle, or
      // one another caller's late reply broke): not a failure of this call.
      if (Clock::now() >= deadline) return Error{kDeadlineText};
      continue;
    }
    const bool transient_reply = attempt.kind == Kind::kDone &&
                                 attempt.value.type == redisValue::Type::kError &&
                                 IsTransient(attempt.value.text);
    if (attempt.kind == Kind::kDone && !transient_reply) return std::move(attempt.value);
    if (attempt.kind != Kind::kNetwork && !transient_reply) return Error{attempt.message};

    if (retries == options_.max_retries) {
      if (transient_reply) return std::move(attempt.value);
      if (Clock::now() >= deadline) return Error{kDeadlineText};
      return Error{attempt.message};
    }
    // A pause that would outlast the deadline cannot lead to a success.
    if (Clock::now() + pause >= deadline) {
      if (transient_reply) return std::move(attempt.value);
      return Error{kDeadlineText};
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<Clock::duration>(pause * 2, kMaxRetryPause);
    ++retries;
  }
}

std::shared_ptr<redisClient::Connection> redisClient::PickLocked() {
  // The busiest connection with room: the more it carries, the more each of
  // its writes and reads does.
  std::shared_ptr<Connection>* best = nullptr;
  std::size_t best_load = 0;
  for (auto& conn : ready_) {
    if (conn->broken.load(std::memory_order_relaxed)) continue;
    const std::size_t load = conn->load.load(std::memory_order_relaxed);
    if (load < kBatchLimit && (best == nullptr || load > best_load)) {
      best = &conn;
      best_load = load;
    }
  }
  if (best != nullptr) return *best;
  if (open_ < pool_size_) return nullptr;  // room for another connection
  // Every connection is full and so is the pool: the least busy one.
  for (auto& conn : ready_) {
    if (conn->broken.load(std::memory_order_relaxed)) continue;
    const std::size_t load = conn->load.load(std::memory_order_relaxed);
    if (best == nullptr || load < best_load) {
      best = &conn;
      best_load = load;
    }
  }
  return best ? *best : nullptr;
}

redisClient::Attempt redisClient::Exchange(Request& me) {
  std::shared_ptr<Connection> conn;
  std::unique_lock<std::mutex> lock;
  bool opening = false;
  {
    std::unique_lock<std::mutex> pool(mutex_);
    for (;;) {
      conn = PickLocked();
      if (conn) break;
      if (open_ < pool_size_) {
        // The opener joins before anyone else can see the connection, and
        // holds its reading and writing until it is ready.
        ++open_;
        conn = std::make_shared<Connection>();
        conn->queued.push_back(&me);
        conn->UpdateLoadLocked();
        conn->users.store(1, std::memory_order_relaxed);
        conn->driving = true;
        conn->writing = true;
        me.drive = true;
        ready_.push_back(conn);
        opening = true;
        break;
      }
      // Every connection is broken and not yet closed: wait for a place.
      if (Clock::now() >= me.deadline) return Attempt::Fail(Kind::kDeadline, kDeadlineText);
      pool_changed_.wait_until(pool, me.deadline);
    }
  }
  lock = std::unique_lock<std::mutex>(conn->mutex);
  if (!opening) {
    if (conn->broken.load(std::memory_order_relaxed)) {
      // Broken since it was chosen: not sent, so free to try again.
      lock.unlock();
      return Attempt::Fail(Kind::kUnsent, "redis connection closed");
    }
    conn->users.fetch_add(1, std::memory_order_relaxed);
    conn->queued.push_back(&me);
    conn->UpdateLoadLocked();
    if (!conn->driving) {
      conn->driving = true;
      me.drive = true;
    }
  }

  if (opening) {
    // Callers may join while it opens; nothing of theirs is written before
    // the connection is ready.
    lock.unlock();
    UniqueFd fd;
    Attempt opened = Open(me.deadline, *conn, fd);
    lock.lock();
    conn->fd = std::move(fd);
    if (opened.kind != Kind::kDone) {
      // Those who joined share the failure; a passed deadline is only ours.
      Attempt theirs = opened.kind == Kind::kDeadline
                           ? Attempt::Fail(Kind::kNetwork, "redis connection not ready in time")
                           : opened;
      BreakLocked(*conn, &me, opened, theirs, theirs);
    } else {
      WriteQueuedLocked(*conn, me, lock);
    }
  } else if (!conn->writing) {
    conn->writing = true;
    WriteQueuedLocked(*conn, me, lock);
  }
  bool drove = false;
  if (me.drive && me.state != Request::State::kFinished) {
    drove = true;
    Drive(*conn, me, lock);
  } else {
    lock.unlock();
  }

  bool gave_up = false;
  for (;;) {
    const std::uint32_t word = me.signal.Load();
    if (word == Signal::kFinished) break;
    if (word == Signal::kDrive && !drove) {
      drove = true;
      lock.lock();
      Drive(*conn, me, lock);
      continue;
    }
    if (!gave_up && Clock::now() >= me.deadline) {
      // From here on the outcome is settled under the lock, so the last wait
      // below is short.
      gave_up = true;
      lock.lock();
      if (me.state != Request::State::kFinished && me.drive && !drove) {
        drove = true;
        Drive(*conn, me, lock);
        continue;
      }
      if (me.state != Request::State::kFinished) AbandonLocked(*conn, me);
      lock.unlock();
      continue;
    }
    me.signal.WaitWhile(word, gave_up ? nullptr : &me.deadline);
  }

  if (conn->users.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
      conn->broken.load(std::memory_order_acquire)) {
    // The last one out closes it, then frees its place in the pool.
    conn->fd.reset();
    std::lock_guard<std::mutex> pool(mutex_);
    --open_;
    auto at = std::find(ready_.begin(), ready_.end(), conn);
    if (at != ready_.end()) ready_.erase(at);
    pool_changed_.notify_all();
  }
  return std::move(me.outcome);
}

redisClient::Attempt redisClient::Open(Clock::time_point deadline, Connection& conn, UniqueFd& fd) {
  const auto connect_deadline = std::min(deadline, Clock::now() + options_.connect_timeout);
  Attempt connected = endpoint_->Connect(connect_deadline, connect_deadline == deadline, fd);
  if (connected.kind != Kind::kDone) return connected;
  conn.reader.reset(redisReaderCreate());
  if (!conn.reader) return Attempt::Fail(Kind::kFatal, "redis reply reader: out of memory");
  if (options_.password.empty()) return {};

  std::string_view with_user[] = {"auth", options_.username, options_.password};
  std::string_view password_only[] = {"auth", options_.password};
  std::span<const std::string_view> auth = options_.username.empty()
                                               ? std::span<const std::string_view>(password_only)
                                               : std::span<const std::string_view>(with_user);
  std::string command;
  EncodeCommand(auth, command);
  const auto write_deadline = std::min(deadline, Clock::now() + options_.write_timeout);
  Attempt step = WriteAll(fd.get(), command, write_deadline, write_deadline == deadline);
  // The password leaves no copy behind in memory we keep.
  std::fill(command.begin(), command.end(), '\0');
  if (step.kind != Kind::kDone) return step;
  const auto read_deadline = std::min(deadline, Clock::now() + options_.read_timeout);
  std::vector<redisValue> replies;
  step =
      ReadReplies(fd.get(), conn.reader.get(), replies, read_deadline, read_deadline == deadline);
  if (step.kind != Kind::kDone) return step;
  if (replies.size() != 1) return Attempt::Fail(Kind::kNetwork, "redis protocol error");
  if (replies.front().type == redisValue::Type::kError) {
    // Only the reply's code: the server's text is its own business, and
    // nothing here may echo what was sent.
    std::string code(ErrorCode(replies.front().text));
    if (IsTransient(code)) return Attempt::Fail(Kind::kNetwork, "redis server busy: " + code);
    return Attempt::Fail(Kind::kFatal, "redis authentication rejected: " + code);
  }
  return {};
}

void redisClient::WriteQueuedLocked(Connection& c, Request& me,
                                    std::unique_lock<std::mutex>& lock) {
  while (!c.broken.load(std::memory_order_relaxed) && !c.queued.empty()) {
    if (c.sent.empty() && c.carried) {
      lock.unlock();
      const bool stale = ClosedWhileIdle(c.fd.get());
      lock.lock();
      if (c.broken.load(std::memory_order_relaxed)) return;
      if (stale) {
        // A server restart: none of the queued commands reached it.
        const Attempt unsent = Attempt::Fail(Kind::kUnsent, "redis connection closed while idle");
        BreakLocked(c, &me, unsent, unsent, unsent);
        return;
      }
    }
    // Everything queued goes out in one write; what is queued meanwhile goes
    // in the next.
    for (Request* request : c.queued) {
      if (c.out.empty())
        c.out.swap(request->command);
      else
        c.out.append(request->command);
      request->state = Request::State::kSent;
      c.sent.push_back(request);
    }
    c.queued.clear();
    c.carried = true;
    const int fd = c.fd.get();
    const Clock::time_point deadline = me.deadline;
    lock.unlock();
    const auto write_deadline = std::min(deadline, Clock::now() + options_.write_timeout);
    Attempt step = Flush(fd, c.out, c.out_written, write_deadline, write_deadline == deadline);
    lock.lock();
    if (c.broken.load(std::memory_order_relaxed)) return;
    if (step.kind != Kind::kDone) {
      // A write cut short may have torn a command: nothing more goes on this
      // connection. What was sent may have run; what was not is sent again.
      const Attempt sent =
          step.kind == Kind::kDeadline ? Attempt::Fail(Kind::kNetwork, kLateReplyText) : step;
      BreakLocked(c, me.state == Request::State::kFinished ? nullptr : &me, step, sent,
                  Attempt::Fail(Kind::kUnsent, sent.message));
      return;
    }
  }
  c.writing = false;
}

void redisClient::Drive(Connection& c, Request& me, std::unique_lock<std::mutex>& lock) {
  // Callers answered in a round, told once the lock is released.
  std::vector<Request*> answered;
  auto tell = [&] {
    for (Request* request : answered) request->signal.Post(Signal::kFinished);
    answered.clear();
  };
  while (!c.broken.load(std::memory_order_relaxed) && me.state != Request::State::kFinished) {
    if (Clock::now() >= me.deadline) {
      AbandonLocked(c, me);
      break;
    }
    const int fd = c.fd.get();
    const Clock::time_point deadline = me.deadline;
    lock.unlock();
    tell();
    c.replies.clear();
    const auto read_deadline = std::min(deadline, Clock::now() + options_.read_timeout);
    Attempt step =
        ReadReplies(fd, c.reader.get(), c.replies, read_deadline, read_deadline == deadline);
    lock.lock();
    if (c.broken.load(std::memory_order_relaxed)) break;  // by a caller whose reply was late
    if (step.kind != Kind::kDone) {
      const Attempt others =
          step.kind == Kind::kDeadline ? Attempt::Fail(Kind::kNetwork, kLateReplyText) : step;
      BreakLocked(c, &me, step, others, Attempt::Fail(Kind::kUnsent, others.message));
      break;
    }
    for (redisValue& value : c.replies) {
      if (c.sent.empty()) {
        const Attempt stray = Attempt::Fail(Kind::kNetwork, "redis protocol error");
        BreakLocked(c, me.state == Request::State::kFinished ? nullptr : &me, stray, stray,
                    Attempt::Fail(Kind::kUnsent, stray.message));
        break;
      }
      Request* request = c.sent.front();
      c.sent.pop_front();
      request->outcome = Attempt{};
      request->outcome.value = std::move(value);
      request->state = Request::State::kFinished;
      answered.push_back(request);
    }
    c.UpdateLoadLocked();
  }
  if (!c.broken.load(std::memory_order_relaxed)) HandOffLocked(c);
  lock.unlock();
  tell();
}

void redisClient::HandOffLocked(Connection& c) {
  // The newest caller: its reply comes last, so it drives the longest.
  Request* next = nullptr;
  if (!c.queued.empty())
    next = c.queued.back();
  else if (!c.sent.empty())
    next = c.sent.back();
  if (next == nullptr) {
    c.driving = false;
    return;
  }
  next->drive = true;
  next->signal.Post(Signal::kDrive);
}

void redisClient::AbandonLocked(Connection& c, Request& me) {
  const Attempt late = Attempt::Fail(Kind::kDeadline, kDeadlineText);
  if (me.state == Request::State::kQueued) {
    c.queued.erase(std::find(c.queued.begin(), c.queued.end(), &me));
    c.UpdateLoadLocked();
    FinishLocked(me, late);
    if (me.drive) HandOffLocked(c);
    return;
  }
  BreakLocked(c, &me, late, Attempt::Fail(Kind::kNetwork, kLateReplyText),
              Attempt::Fail(Kind::kUnsent, kLateReplyText));
}

void redisClient::BreakLocked(Connection& c, Request* self, const Attempt& self_failure,
                              const Attempt& sent_failure, const Attempt& unsent_failure) {
  if (!c.broken.load(std::memory_order_relaxed)) {
    c.broken.store(true, std::memory_order_release);
    // Wakes a driver waiting on the socket; it finds its request finished.
    if (c.fd.valid()) ::shutdown(c.fd.get(), SHUT_RDWR);
  }
  for (Request* request : c.sent)
    FinishLocked(*request, request == self ? self_failure : sent_failure);
  for (Request* request : c.queued)
    FinishLocked(*request, request == self ? self_failure : unsent_failure);
  c.sent.clear();
  c.queued.clear();
  c.UpdateLoadLocked();
  if (self != nullptr && self->state != Request::State::kFinished)
    FinishLocked(*self, self_failure);
}

void redisClient::FinishLocked(Request& request, Attempt outcome) {
  request.outcome = std::move(outcome);
  request.state = Request::State::kFinished;
  request.signal.Post(Signal::kFinished);
}

}  // namespace qel::cache
