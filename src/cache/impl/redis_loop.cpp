#include "cache/impl/redis_loop.h"

#include "log/service_log.h"
#include "metrics/service_metrics.h"
#include "sys/backoff.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <hiredis/read.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <cstring>
#include <deque>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace qel::cache::redis {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::milliseconds kFirstRetryPause{8};
constexpr std::chrono::milliseconds kMaxRetryPause{512};
constexpr const char* kDeadlineText = "redis call timed out";
constexpr const char* kUnaskedText = "redis sent a reply no command asked for";
constexpr const char* kOversizedText = "redis reply over 64 KiB";
constexpr const char* kBreakerText = "redis paused after a call ran out of time";
constexpr const char* kBackedUpText = "redis connection backed up";
// Bytes of commands out on one connection without their replies yet: far
// above what a second of presigns sends, far below what memory can hold.
constexpr std::size_t kMaxUnansweredBytes = 8u << 20;
// While the breaker is open: the first probe soon after it opened (a blip
// passes quickly), then one a second, each bounded by the call deadline.
constexpr std::chrono::milliseconds kFirstProbeAfter{200};
constexpr std::chrono::milliseconds kProbeEvery{1000};
// Bytes one reply may hold in hiredis's buffer before it is complete: the
// largest value plus its framing ("$65536\r\n" ... "\r\n").
constexpr std::size_t kMaxBufferedReply = ::qel::redis::kMaxValueBytes + 64;
// A server out of step with its client may be so on every connection: one
// service-log line per spell, not one per connection.
constexpr std::chrono::seconds kFaultLogQuiet{10};

// The error code of a reply such as "WRONGPASS invalid username-password pair".
std::string_view ErrorCodeOf(std::string_view error) {
  return error.substr(0, error.find(' '));
}

// Replies that say "not now" rather than "no": worth another attempt.
bool IsTransient(std::string_view error) {
  const std::string_view code = ErrorCodeOf(error);
  for (std::string_view transient : {"LOADING", "TRYAGAIN", "CLUSTERDOWN", "MASTERDOWN", "BUSY"})
    if (code == transient) return true;
  return false;
}

void AppendNumber(std::string& out, std::size_t n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof(digits), n).ptr);
}

// Writes one command into `out`, as a RESP array of `argc` bulk strings:
// what hiredis's own formatting makes, without its allocations (it only
// copies this into its write buffer).
class CommandWriter {
 public:
  CommandWriter(std::string& out, std::size_t argc) : out_(out) {
    out_.clear();
    out_ += '*';
    AppendNumber(out_, argc);
    out_ += "\r\n";
  }
  void Arg(std::string_view text) {
    out_ += '$';
    AppendNumber(out_, text.size());
    out_ += "\r\n";
    out_.append(text);
    out_ += "\r\n";
  }

 private:
  std::string& out_;
};

Error Unavailable(std::string message) {
  return Error{std::move(message), ErrorCode::kUnavailable};
}

using ::qel::redis::Reply;

// An owned copy of `r`; false when it holds a shape no command of ours is
// answered with (a double or a map of a newer protocol).
bool CopyReply(const redisReply& r, Reply& out) {
  switch (r.type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.text.assign(r.str, r.len);
      return true;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.text.assign(r.str, r.len);
      return true;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r.integer;
      return true;
    case REDIS_REPLY_NIL:
      out.type = Reply::Type::kNil;
      return true;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.resize(r.elements);
      for (std::size_t i = 0; i < r.elements; ++i)
        if (!CopyReply(*r.element[i], out.elements[i])) return false;
      return true;
    default:
      return false;
  }
}

}  // namespace

Shared::Shared(std::uint64_t id, RedisOptions options)
    : id(id), options(std::move(options)), endpoint(Endpoint::Parse(this->options.address)) {}

Shared::~Shared() {
  if (breaker_open.load()) metrics::RedisBreakerClosed();
  ::explicit_bzero(options.password.data(), options.password.size());
}

namespace {

class LoopClient;
struct Connection;

// Closes `c`, whose reply being read is over the bound.
void CloseOverBuffered(Connection& c);

// One service-log line for a connection of `c`'s cache closed for `why`,
// unless one was written within kFaultLogQuiet (those are counted into the
// next line).
void LogFault(Connection& c, const char* why);

// One call from its submission to its outcome. Lives on the loop's thread;
// counted references: the client's list of pending calls, hiredis while it
// holds the call's reply callback, and a retry pause.
struct Request {
  explicit Request(Command c) : command(std::move(c)) {}

  Command command;
  int refs = 0;
  bool finished = false;
  Request* prev = nullptr;  // in LoopClient's pending list, by deadline
  Request* next = nullptr;
  Connection* waiting_on = nullptr;  // queued on a connection that is not ready yet
  Connection* sent_on = nullptr;     // its command is out on that connection, unanswered
  std::size_t sent_bytes = 0;        // its command's length, while `sent_on`
  int retries = 0;
  sys::Backoff backoff{{kFirstRetryPause, kMaxRetryPause, sys::Jitter::kDecorrelated}};
  std::unique_ptr<asio::steady_timer> pause;
};

void Release(Request* r) {
  if (--r->refs == 0) delete r;
}

// A reference held by a handler, released when the handler is done or
// destroyed uncalled.
class RequestRef {
 public:
  explicit RequestRef(Request* r) : r_(r) { ++r_->refs; }
  RequestRef(RequestRef&& other) noexcept : r_(std::exchange(other.r_, nullptr)) {}
  RequestRef(const RequestRef&) = delete;
  RequestRef& operator=(const RequestRef&) = delete;
  ~RequestRef() {
    if (r_) Release(r_);
  }
  Request* get() const { return r_; }

 private:
  Request* r_;
};

// One connection to the server, driven by hiredis's asynchronous context on
// the loop: the descriptor's readiness waits stand in for the event library
// that hiredis expects. Owned by its LoopClient; handlers in flight keep it
// alive after that, and do nothing once it is closed (`ac` null and
// `state` kClosed). `client` is valid while `state` is not kClosed.
struct Connection : std::enable_shared_from_this<Connection> {
  enum class State { kOpening, kAuthenticating, kReady, kRetired, kClosed };

  Connection(asio::io_context& loop, LoopClient& client)
      : loop(loop), client(&client), socket(loop), open_timer(loop) {}
  ~Connection() {
    if (socket.is_open()) socket.release();
  }

  void AddRead() {
    want_read = true;
    WaitReadable();
  }
  void AddWrite() {
    want_write = true;
    if (ac == nullptr) return;
    // A write under way looks again when hiredis returns.
    if (in_write) return;
    if (ac->c.flags & REDIS_CONNECTED) {
      // The socket is almost always writable: write after the handlers
      // already queued, so that their commands go out in the same write.
      if (flush_posted) return;
      flush_posted = true;
      asio::post(loop, [self = shared_from_this()] {
        self->flush_posted = false;
        self->Write();
      });
    } else {
      WaitWritable();  // hiredis learns that the connect ended from this
    }
  }
  void WaitReadable() {
    if (read_armed || ac == nullptr) return;
    read_armed = true;
    socket.async_wait(asio::posix::descriptor_base::wait_read,
                      [self = shared_from_this()](const boost::system::error_code& ec) {
                        self->read_armed = false;
                        if (ec || self->ac == nullptr || !self->want_read) return;
                        redisAsyncHandleRead(self->ac);
                        if (self->ac != nullptr && self->OverBuffered()) {
                          CloseOverBuffered(*self);
                          return;
                        }
                        if (self->ac != nullptr && self->want_read) self->WaitReadable();
                      });
  }
  void WaitWritable() {
    if (write_armed || ac == nullptr) return;
    write_armed = true;
    socket.async_wait(asio::posix::descriptor_base::wait_write,
                      [self = shared_from_this()](const boost::system::error_code& ec) {
                        self->write_armed = false;
                        if (!ec) self->Write();
                      });
  }
  // hiredis would buffer a reply of any size, or one that never ends, for
  // as long as bytes keep coming; whole replies are gone from its buffer by
  // now, so what is left is the one being read.
  bool OverBuffered() const {
    const redisReader& r = *ac->c.reader;
    return r.len - r.pos > kMaxBufferedReply;
  }

  // The server is out of step with the commands sent: this connection is
  // closed (by hiredis or by the caller) and its calls try again on a new
  // one, except the one whose reply hiredis is `reading` now, which misses.
  void Fault(const char* why, bool reading) {
    if (!fault.empty()) return;
    fault = why;
    // First in line is the reply being read ("auth"'s has the connection
    // itself as its data).
    const redisCallback* head = ac != nullptr ? ac->replies.head : nullptr;
    if (reading && head != nullptr && head->privdata != this) victim = head->privdata;
    LogFault(*this, why);
  }

  void Write() {
    if (ac == nullptr || !want_write) return;
    in_write = true;
    redisAsyncHandleWrite(ac);  // may end the context
    in_write = false;
    if (ac != nullptr && want_write) WaitWritable();  // not all written yet
  }

  asio::io_context& loop;
  LoopClient* client;
  State state = State::kOpening;
  redisAsyncContext* ac = nullptr;
  asio::posix::stream_descriptor socket;
  asio::steady_timer open_timer;
  std::unique_ptr<asio::ip::tcp::resolver> resolver;
  std::vector<std::string> addresses;  // TCP: IP literals, tried in turn
  std::size_t next_address = 0;
  bool connect_failed = false;
  std::string last_error;  // why it failed, for the calls it carried
  std::string fault;       // set once the server was out of step with it
  void* victim = nullptr;  // the Request whose reply was being read then
  // hiredis's own reply builders, behind the checks of GuardReader.
  redisReplyObjectFunctions* builders = nullptr;

  std::deque<Request*> waiting;      // until it is ready
  std::size_t unfinished = 0;        // calls whose command is out on it
  std::size_t unanswered_bytes = 0;  // the length of their commands

  bool want_read = false, want_write = false;
  bool read_armed = false, write_armed = false;
  bool flush_posted = false, in_write = false;
};

// A reply that no command asked for makes hiredis's asynchronous dispatch
// abort the process (it takes such a reply for a pub/sub message and asserts
// that the connection subscribed, which ours never do). So each reply is
// checked as hiredis's reader begins it, while its callback is still first
// in line: none there, and the reader fails instead, which hiredis handles as
// a broken connection. A value over the bound fails the same way.
bool Admit(const redisReadTask* task) {
  auto& c = *static_cast<Connection*>(task->privdata);
  if (task->parent == nullptr && (c.ac == nullptr || c.ac->replies.head == nullptr)) {
    c.Fault(kUnaskedText, true);
    return false;
  }
  return true;
}

void GuardReader(Connection& c, redisReader& reader) {
  static redisReplyObjectFunctions guarded = [] {
    redisReplyObjectFunctions f{};
    f.createString = [](const redisReadTask* t, char* text, size_t length) -> void* {
      if (!Admit(t)) return nullptr;
      auto& c = *static_cast<Connection*>(t->privdata);
      if (length > ::qel::redis::kMaxValueBytes) {
        c.Fault(kOversizedText, true);
        return nullptr;
      }
      return c.builders->createString(t, text, length);
    };
    f.createArray = [](const redisReadTask* t, auto elements) -> void* {
      if (!Admit(t)) return nullptr;
      return static_cast<Connection*>(t->privdata)->builders->createArray(t, elements);
    };
    f.createInteger = [](const redisReadTask* t, long long value) -> void* {
      if (!Admit(t)) return nullptr;
      return static_cast<Connection*>(t->privdata)->builders->createInteger(t, value);
    };
    f.createNil = [](const redisReadTask* t) -> void* {
      if (!Admit(t)) return nullptr;
      return static_cast<Connection*>(t->privdata)->builders->createNil(t);
    };
#if HIREDIS_MAJOR >= 1
    f.createDouble = [](const redisReadTask* t, double value, char* text, size_t length) -> void* {
      if (!Admit(t)) return nullptr;
      return static_cast<Connection*>(t->privdata)->builders->createDouble(t, value, text, length);
    };
    f.createBool = [](const redisReadTask* t, int value) -> void* {
      if (!Admit(t)) return nullptr;
      return static_cast<Connection*>(t->privdata)->builders->createBool(t, value);
    };
#endif
    f.freeObject = freeReplyObject;
    return f;
  }();
  // hiredis's builders make the redisReply objects that freeReplyObject
  // frees; a reader with other builders is left as it is.
  if (reader.fn == nullptr || reader.fn->freeObject != freeReplyObject) return;
  c.builders = reader.fn;
  reader.fn = &guarded;
  reader.privdata = &c;
}

// The connections of one cache on one loop: one connection at a time
// carries every call (commands of concurrent calls pipeline on it), plus
// connections retired after a call's deadline passed on them, which close
// once nothing of theirs is pending. Every pending call is bounded by one
// timer over the calls in deadline order. Used on the loop's thread only.
class LoopClient : public std::enable_shared_from_this<LoopClient> {
 public:
  LoopClient(asio::io_context& loop, std::shared_ptr<Shared> shared)
      : loop_(loop), shared_(std::move(shared)), sweep_(loop), probe_timer_(loop) {}
  ~LoopClient() { Close(false); }
  LoopClient(const LoopClient&) = delete;
  LoopClient& operator=(const LoopClient&) = delete;

  Shared& shared() { return *shared_; }

  void Submit(Command command) {
    if (shared_->breaker_open.load() && !command.probe) {
      Refuse(command, Unavailable(kBreakerText));
      KeepProbing();
      return;
    }
    Request* r = new Request(std::move(command));
    Link(r);
    if (shared_->endpoint.kind == Endpoint::Kind::kInvalid) {
      Finish(r,
             Error{"redis address is not host:port or a socket path", ErrorCode::kInvalidArgument});
      return;
    }
    Dispatch(r);
  }

  // Ends every pending call (with an error, or dropping its callback when
  // `notify` is false: the loop is going away) and every connection.
  void Close(bool notify) {
    closing_ = true;
    while (head_ != nullptr) {
      Request* r = head_;
      if (notify) {
        Expire(r, Unavailable("redis cache closed"));
      } else {
        r->finished = true;
        Detach(r);
        Unlink(r);
      }
    }
    current_ = nullptr;
    auto connections = connections_;
    for (auto& c : connections) CloseConnection(*c);
    connections_.clear();
    sweep_.cancel();
    probe_timer_.cancel();
  }

  // Closes `c`, whose server is out of step with it (see Connection::Fault).
  void CloseFaulty(Connection& c, const char* why, bool reading) {
    if (c.state == Connection::State::kClosed) return;
    c.Fault(why, reading);
    CloseConnection(c);
  }

  // hiredis callbacks.
  static void OnConnect(const redisAsyncContext* ac, int status);
  static void OnAuth(redisAsyncContext* ac, void* reply, void* privdata);
  static void OnReply(redisAsyncContext* ac, void* reply, void* privdata);
  static void OnCleanup(void* privdata);

 private:
  // Sends `r` on the current connection, opening one if there is none.
  void Dispatch(Request* r) {
    if (closing_) return;
    if (current_ == nullptr) {
      auto c = std::make_shared<Connection>(loop_, *this);
      connections_.push_back(c);
      current_ = c.get();
      Queue(*c, r);
      Open(*c, r->command.deadline);
      return;
    }
    if (current_->state == Connection::State::kReady)
      Send(*current_, r);
    else
      Queue(*current_, r);
  }

  void Queue(Connection& c, Request* r) {
    c.waiting.push_back(r);
    r->waiting_on = &c;
  }

  void Send(Connection& c, Request* r) {
    const Command& cmd = r->command;
    switch (cmd.op) {
      case Command::Op::kGet: {
        CommandWriter out(encoded_, 2);
        out.Arg("get");
        out.Arg(cmd.key);
        break;
      }
      case Command::Op::kSet: {
        CommandWriter out(encoded_, cmd.unit.empty() ? 3 : 5);
        out.Arg("set");
        out.Arg(cmd.key);
        out.Arg(cmd.value);
        if (!cmd.unit.empty()) {
          out.Arg(cmd.unit);
          out.Arg(cmd.amount);
        }
        break;
      }
      case Command::Op::kGetMany: {
        CommandWriter out(encoded_, 1 + cmd.keys.size());
        out.Arg("mget");
        for (const std::string& key : cmd.keys) out.Arg(key);
        break;
      }
      case Command::Op::kPing: {
        CommandWriter out(encoded_, 1);
        out.Arg("ping");
        break;
      }
      case Command::Op::kCall: {
        CommandWriter out(encoded_, cmd.args.size());
        for (const std::string& arg : cmd.args) out.Arg(arg);
        break;
      }
    }
    // A server that stops reading would have hiredis buffer commands for
    // as long as calls come; what is out unanswered on a connection is
    // bounded instead (a call over it fails at once, like the breaker's).
    if (c.unanswered_bytes + encoded_.size() > kMaxUnansweredBytes && c.unfinished > 0) {
      Finish(r, Unavailable(kBackedUpText));
      return;
    }
    if (redisAsyncFormattedCommand(c.ac, &LoopClient::OnReply, r, encoded_.data(),
                                   encoded_.size()) != REDIS_OK) {
      // The context is going away: not sent, so simply try again.
      Retry(r, "redis connection closed", nullptr);
      return;
    }
    ++r->refs;  // hiredis's, until the reply callback
    r->sent_on = &c;
    r->sent_bytes = encoded_.size();
    ++c.unfinished;
    c.unanswered_bytes += r->sent_bytes;
  }

  // Starts opening `c` (its first caller's deadline bounds the opening).
  void Open(Connection& c, Clock::time_point deadline) {
    c.open_timer.expires_at(std::min(deadline, Clock::now() + shared_->options.connect_timeout));
    c.open_timer.async_wait([self = c.shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (self->state == Connection::State::kOpening ||
          self->state == Connection::State::kAuthenticating)
        self->client->OpenFailed(*self, "redis connection not ready in time", false);
    });
    const Endpoint& e = shared_->endpoint;
    if (e.kind == Endpoint::Kind::kUnix) {
      Attach(c, redisAsyncConnectUnix(e.path.c_str()));
      return;
    }
    if (e.literal) {
      c.addresses = {e.host};
      ConnectNext(c);
      return;
    }
    // A host name: the loop's resolver looks it up without blocking the loop.
    c.resolver = std::make_unique<asio::ip::tcp::resolver>(loop_);
    c.resolver->async_resolve(
        e.host, std::to_string(e.port), asio::ip::resolver_base::numeric_service,
        [self = c.shared_from_this()](const boost::system::error_code& ec,
                                      const asio::ip::tcp::resolver::results_type& found) {
          if (self->state != Connection::State::kOpening) return;
          if (ec) {
            self->client->OpenFailed(*self, "redis host lookup failed: " + ec.message(), false);
            return;
          }
          for (const auto& entry : found)
            self->addresses.push_back(entry.endpoint().address().to_string());
          self->client->ConnectNext(*self);
        });
  }

  // Connects to the next address of `c`, or fails it when none is left.
  void ConnectNext(Connection& c) {
    while (c.next_address < c.addresses.size()) {
      redisAsyncContext* ac =
          redisAsyncConnect(c.addresses[c.next_address++].c_str(), shared_->endpoint.port);
      if (ac != nullptr && ac->err != 0) {
        c.last_error = std::string("redis connection failed: ") + ac->errstr;
        redisAsyncFree(ac);
        continue;
      }
      Attach(c, ac);
      return;
    }
    OpenFailed(c, c.last_error.empty() ? "redis host lookup found no address" : c.last_error,
               false);
  }

  // Hands `ac`, a connect just started, to the loop.
  void Attach(Connection& c, redisAsyncContext* ac) {
    if (ac == nullptr) {
      OpenFailed(c, "redis connection failed: out of memory", false);
      return;
    }
    if (ac->err != 0) {
      c.last_error = std::string("redis connection failed: ") + ac->errstr;
      redisAsyncFree(ac);
      OpenFailed(c, c.last_error, false);
      return;
    }
    boost::system::error_code ec;
    c.socket.assign(ac->c.fd, ec);
    if (ec) {
      redisAsyncFree(ac);
      OpenFailed(c, "redis connection failed: " + ec.message(), false);
      return;
    }
    if (shared_->endpoint.kind == Endpoint::Kind::kTcp) {
      int one = 1;
      ::setsockopt(ac->c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    c.ac = ac;
    c.connect_failed = false;
    GuardReader(c, *ac->c.reader);
    ac->data = &c;
    ac->ev.data = &c;
    ac->ev.addRead = [](void* p) { static_cast<Connection*>(p)->AddRead(); };
    ac->ev.delRead = [](void* p) { static_cast<Connection*>(p)->want_read = false; };
    ac->ev.addWrite = [](void* p) { static_cast<Connection*>(p)->AddWrite(); };
    ac->ev.delWrite = [](void* p) { static_cast<Connection*>(p)->want_write = false; };
    ac->ev.cleanup = &LoopClient::OnCleanup;
    redisAsyncSetConnectCallback(ac, &LoopClient::OnConnect);
  }

  void Authenticate(Connection& c) {
    c.state = Connection::State::kAuthenticating;
    const RedisOptions& o = shared_->options;
    const char* argv[3] = {"auth"};
    std::size_t lengths[3] = {4};
    int argc = 1;
    if (!o.username.empty()) {
      argv[argc] = o.username.data();
      lengths[argc++] = o.username.size();
    }
    argv[argc] = o.password.data();
    lengths[argc++] = o.password.size();
    char* command = nullptr;
    const int length = redisFormatCommandArgv(&command, argc, argv, lengths);
    if (length < 0) {
      OpenFailed(c, "redis auth: out of memory", false);
      return;
    }
    const int queued = redisAsyncFormattedCommand(c.ac, &LoopClient::OnAuth, &c, command, length);
    // The password leaves no copy behind in memory we keep.
    ::explicit_bzero(command, static_cast<std::size_t>(length));
    redisFreeCommand(command);
    if (queued != REDIS_OK) {
      OpenFailed(c, "redis connection closed", false);
      return;
    }
  }

  void Ready(Connection& c) {
    c.state = Connection::State::kReady;
    c.open_timer.cancel();
    while (!c.waiting.empty()) {
      Request* r = c.waiting.front();
      c.waiting.pop_front();
      r->waiting_on = nullptr;
      Send(c, r);
      if (c.state != Connection::State::kReady) break;
    }
  }

  // `c` never became ready: its waiting calls fail (`fatal`) or try again.
  void OpenFailed(Connection& c, const std::string& why, bool fatal) {
    if (c.state == Connection::State::kClosed) return;
    c.last_error = why;
    CloseConnection(c);
    FailWaiting(c, why, fatal);
  }

  void FailWaiting(Connection& c, const std::string& why, bool fatal) {
    while (!c.waiting.empty()) {
      Request* r = c.waiting.front();
      c.waiting.pop_front();
      r->waiting_on = nullptr;
      if (fatal)
        Finish(r, Error{why, ErrorCode::kRefused});
      else
        Retry(r, why, nullptr);
    }
  }

  // Takes `c` out of use and ends its context. hiredis then hands each
  // command still out on it a null reply (their calls have all finished
  // unless the client is closing).
  void CloseConnection(Connection& c) {
    if (c.state == Connection::State::kClosed) return;
    c.state = Connection::State::kClosed;
    if (current_ == &c) current_ = nullptr;
    c.open_timer.cancel();
    if (c.resolver) c.resolver->cancel();
    if (c.ac != nullptr) {
      redisAsyncFree(c.ac);  // inside one of its callbacks, hiredis frees it afterwards
    } else {
      Forget(c);
    }
  }

  // Drops the client's hold on `c`. Handlers on this call stack may still
  // use it, so it is kept until the loop comes round again.
  void Forget(Connection& c) {
    auto at = std::find_if(connections_.begin(), connections_.end(),
                           [&](const auto& p) { return p.get() == &c; });
    if (at == connections_.end()) return;
    asio::post(loop_, [keep = std::move(*at)] {});
    connections_.erase(at);
  }

  // No new command goes on `c`; it closes once none of its own is pending.
  void Retire(Connection& c) {
    if (c.state == Connection::State::kReady) c.state = Connection::State::kRetired;
    if (current_ == &c) current_ = nullptr;
    if (c.unfinished == 0) CloseConnection(c);
  }

  // Another attempt after a pause, if the deadline leaves room for one.
  // `transient` is the server's reply that asked for it, if it did.
  void Retry(Request* r, const std::string& why, const redisReply* transient) {
    auto fail = [&](Error timed_out) {
      if (transient != nullptr)
        Finish(r, Error{std::string(transient->str, transient->len), ErrorCode::kUnavailable});
      else
        Finish(r, std::move(timed_out));
    };
    const auto now = Clock::now();
    if (r->retries >= shared_->options.max_retries) {
      fail(now >= r->command.deadline ? Error{kDeadlineText, ErrorCode::kTimeout}
                                      : Unavailable(why));
      return;
    }
    const Clock::duration pause = r->backoff.Next();
    // A pause that would outlast the deadline cannot lead to a success.
    if (now + pause >= r->command.deadline) {
      fail(Error{kDeadlineText, ErrorCode::kTimeout});
      return;
    }
    ++r->retries;
    if (!r->pause) r->pause = std::make_unique<asio::steady_timer>(loop_);
    r->pause->expires_after(pause);
    r->pause->async_wait(
        [client = weak_from_this(), ref = RequestRef(r)](const boost::system::error_code& ec) {
          Request* r = ref.get();
          if (ec || r->finished) return;
          if (auto c = client.lock()) c->Dispatch(r);
        });
  }

  // Takes `r` off any connection's books.
  void Detach(Request* r) {
    if (r->waiting_on != nullptr) {
      auto& q = r->waiting_on->waiting;
      q.erase(std::find(q.begin(), q.end(), r));
      r->waiting_on = nullptr;
    }
    if (r->pause) r->pause->cancel();
    if (r->sent_on != nullptr) {
      Connection& c = *r->sent_on;
      r->sent_on = nullptr;
      --c.unfinished;
      c.unanswered_bytes -= r->sent_bytes;
      // A late reply must reach nobody: hiredis gives it to this call's
      // callback, which ignores it; meanwhile calls go to a new connection.
      if (!closing_) Retire(c);
    }
  }

  void Finish(Request* r, Error error) {
    if (r->finished) return;
    Fail(r, std::move(error));
  }

  // Ends `r`, whose deadline has passed, or whose client is closing.
  void Expire(Request* r, Error error) {
    RequestRef keep(r);
    // Marked first: closing its connection below hands it a null reply,
    // which must not count as another outcome.
    r->finished = true;
    Detach(r);
    Fail(r, std::move(error));
  }

  void Fail(Request* r, Error error) {
    switch (r->command.op) {
      case Command::Op::kGet:
        return Deliver(r, Result<std::string>(std::move(error)));
      case Command::Op::kSet:
      case Command::Op::kPing:
        return Deliver(r, Status(std::move(error)));
      case Command::Op::kGetMany:
        // The call failed as a whole: so did each of its keys.
        return Deliver(r, std::vector<Result<std::string>>(r->command.keys.size(), error));
      case Command::Op::kCall:
        return Deliver(r, Result<Reply>(std::move(error)));
    }
  }

  // Ends `r` with `reply`. False when the reply is of a shape its command
  // never gets: an answer to something else, so the connection is out of step.
  bool FinishWithReply(Request* r, const redisReply& reply) {
    if (r->command.op == Command::Op::kGetMany) return FinishMany(r, reply);
    const bool is_error = reply.type == REDIS_REPLY_ERROR;
    std::string text = reply.str != nullptr ? std::string(reply.str, reply.len) : std::string();
    if (r->command.op == Command::Op::kCall) {
      if (is_error) {
        Finish(r, Error{std::move(text)});
        return true;
      }
      Reply copy;
      if (!CopyReply(reply, copy)) {
        Finish(r, Error{"unexpected redis reply"});
        return false;
      }
      Deliver(r, Result<Reply>(std::move(copy)));
      return true;
    }
    if (r->command.op == Command::Op::kPing) {
      if (reply.type == REDIS_REPLY_STATUS && text == "PONG") {
        Deliver(r, Status::Ok());
        return true;
      }
      Finish(r, is_error ? Error{std::move(text)} : Error{"unexpected redis reply to ping"});
      return is_error;
    }
    if (r->command.op == Command::Op::kGet) {
      if (reply.type == REDIS_REPLY_STRING) {
        Deliver(r, Result<std::string>(std::move(text)));
        return true;
      }
      if (reply.type == REDIS_REPLY_NIL) {
        Finish(r, Error{"no value for given key", ErrorCode::kNotFound});
        return true;
      }
      Finish(r, is_error ? Error{std::move(text)} : Error{"unexpected redis reply to get"});
      return is_error;
    }
    if (reply.type == REDIS_REPLY_STATUS && text == "OK") {
      Deliver(r, Status::Ok());
      return true;
    }
    Finish(r, is_error ? Error{std::move(text)} : Error{"unexpected redis reply to set"});
    return is_error;
  }

  // "mget" answers an array with an element per key: a string, or nil for a
  // key that is missing, expired or of another type.
  bool FinishMany(Request* r, const redisReply& reply) {
    const std::size_t count = r->command.keys.size();
    if (reply.type == REDIS_REPLY_ERROR) {
      Finish(r, Error{std::string(reply.str, reply.len)});
      return true;
    }
    if (reply.type != REDIS_REPLY_ARRAY || reply.elements != count) {
      Finish(r, Error{"unexpected redis reply to mget"});
      return false;
    }
    std::vector<Result<std::string>> got;
    got.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const redisReply& element = *reply.element[i];
      if (element.type == REDIS_REPLY_STRING)
        got.emplace_back(std::string(element.str, element.len));
      else if (element.type == REDIS_REPLY_NIL)
        got.emplace_back(Error{"no value for given key", ErrorCode::kNotFound});
      else
        got.emplace_back(Error{"unexpected redis reply to mget"});
    }
    Deliver(r, std::move(got));
    return true;
  }

  template <typename Outcome>
  void Deliver(Request* r, Outcome outcome) {
    r->finished = true;
    Manager::GetCallback got = std::move(r->command.got);
    std::function<void(Status)> set = std::move(r->command.set);
    Manager::GetManyCallback got_many = std::move(r->command.got_many);
    std::function<void(Result<Reply>)> replied = std::move(r->command.replied);
    Unlink(r);
    if constexpr (std::is_same_v<Outcome, Status>) {
      if (set) set(std::move(outcome));
    } else if constexpr (std::is_same_v<Outcome, Result<std::string>>) {
      if (got) got(std::move(outcome));
    } else if constexpr (std::is_same_v<Outcome, Result<Reply>>) {
      if (replied) replied(std::move(outcome));
    } else {
      if (got_many) got_many(std::move(outcome));
    }
  }

  // The pending list, in deadline order (calls mostly come in that order).
  void Link(Request* r) {
    ++r->refs;
    Request* after = tail_;
    while (after != nullptr && after->command.deadline > r->command.deadline) after = after->prev;
    r->prev = after;
    r->next = after ? after->next : head_;
    (r->next ? r->next->prev : tail_) = r;
    (after ? after->next : head_) = r;
    ArmSweep();
  }

  void Unlink(Request* r) {
    (r->prev ? r->prev->next : head_) = r->next;
    (r->next ? r->next->prev : tail_) = r->prev;
    r->prev = r->next = nullptr;
    Release(r);
  }

  void ArmSweep() {
    if (head_ == nullptr) return;
    const Clock::time_point due = head_->command.deadline;
    if (sweep_armed_ && sweep_at_ <= due) return;
    sweep_armed_ = true;
    sweep_at_ = due;
    sweep_.expires_at(due);
    sweep_.async_wait([client = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;  // moved earlier, or the client is gone
      if (auto self = client.lock()) self->Sweep();
    });
  }

  // Fails every call whose deadline has passed.
  void Sweep() {
    sweep_armed_ = false;
    const auto now = Clock::now();
    bool missed = false;
    while (head_ != nullptr && head_->command.deadline <= now) {
      metrics::RedisDeadlineHit();
      missed = true;
      Expire(head_, Error{kDeadlineText, ErrorCode::kTimeout});
    }
    ArmSweep();
    if (missed) OpenBreaker();
  }

  // A call without a connection: the breaker is open.
  static void Refuse(Command& command, const Error& error) {
    switch (command.op) {
      case Command::Op::kGet:
        if (command.got) command.got(Result<std::string>(error));
        return;
      case Command::Op::kSet:
      case Command::Op::kPing:
        if (command.set) command.set(Status(error));
        return;
      case Command::Op::kGetMany:
        if (command.got_many)
          command.got_many(std::vector<Result<std::string>>(command.keys.size(), error));
        return;
      case Command::Op::kCall:
        if (command.replied) command.replied(Result<Reply>(error));
        return;
    }
  }

  void OpenBreaker() {
    bool was_open = false;
    if (shared_->breaker_open.compare_exchange_strong(was_open, true)) {
      shared_->next_probe.store((Clock::now() + kFirstProbeAfter).time_since_epoch().count());
      metrics::RedisBreakerOpened();
      log::Print(
          "redis cache: a call ran out of time; calls fail at once (presigns make fresh URLs) "
          "until redis answers a ping");
    }
    KeepProbing();
  }

  // While the breaker is open, this loop offers a probe when one is due;
  // the loop that claims the slot sends it, so the cache probes once a
  // second however many loops it runs on.
  void KeepProbing() {
    if (probe_armed_ || closing_) return;
    probe_armed_ = true;
    probe_timer_.expires_at(Clock::time_point(Clock::duration(shared_->next_probe.load())));
    probe_timer_.async_wait([client = weak_from_this()](const boost::system::error_code& ec) {
      auto self = client.lock();
      if (!self) return;
      self->probe_armed_ = false;
      if (ec || self->closing_ || !self->shared_->breaker_open.load()) return;
      self->ProbeIfDue();
      self->KeepProbing();
    });
  }

  void ProbeIfDue() {
    const auto now = Clock::now();
    Clock::rep due = shared_->next_probe.load();
    if (now.time_since_epoch().count() < due) return;
    const Clock::rep after = (now + kProbeEvery).time_since_epoch().count();
    if (!shared_->next_probe.compare_exchange_strong(due, after)) return;  // another loop's
    Command ping;
    ping.op = Command::Op::kPing;
    ping.probe = true;
    ping.deadline = now + std::min<Clock::duration>(shared_->options.call_deadline, kProbeEvery);
    ping.set = [shared = std::weak_ptr<Shared>(shared_)](Status answered) {
      auto s = shared.lock();
      if (!s || !answered.ok()) return;
      bool was_open = true;
      if (s->breaker_open.compare_exchange_strong(was_open, false)) {
        metrics::RedisBreakerClosed();
        log::Print("redis cache: redis answers again; calls go to it again");
      }
    };
    Submit(std::move(ping));
  }

  asio::io_context& loop_;
  const std::shared_ptr<Shared> shared_;
  std::string encoded_;  // the command being sent, kept for its capacity
  std::vector<std::shared_ptr<Connection>> connections_;
  Connection* current_ = nullptr;  // takes new calls; one of connections_
  Request* head_ = nullptr;
  Request* tail_ = nullptr;
  asio::steady_timer sweep_;
  Clock::time_point sweep_at_;
  bool sweep_armed_ = false;
  asio::steady_timer probe_timer_;
  bool probe_armed_ = false;
  bool closing_ = false;
};

void LoopClient::OnConnect(const redisAsyncContext* ac, int status) {
  Connection& c = *static_cast<Connection*>(ac->data);
  if (c.state != Connection::State::kOpening) return;
  if (status != REDIS_OK) {
    // hiredis ends the context next; OnCleanup tries the next address.
    c.connect_failed = true;
    c.last_error = std::string("redis connection failed: ") + ac->errstr;
    return;
  }
  if (c.client->shared().options.password.empty())
    c.client->Ready(c);
  else
    c.client->Authenticate(c);
}

void LoopClient::OnAuth(redisAsyncContext*, void* raw, void* privdata) {
  Connection& c = *static_cast<Connection*>(privdata);
  if (c.state != Connection::State::kAuthenticating || raw == nullptr) return;
  const auto* reply = static_cast<const redisReply*>(raw);
  if (reply->type == REDIS_REPLY_ERROR) {
    // Only the reply's code: the server's text is its own business, and
    // nothing here may echo what was sent.
    const std::string code(ErrorCodeOf(std::string_view(reply->str, reply->len)));
    if (IsTransient(code))
      c.client->OpenFailed(c, "redis server busy: " + code, false);
    else
      c.client->OpenFailed(c, "redis authentication rejected: " + code, true);
    return;
  }
  c.client->Ready(c);
}

void LoopClient::OnReply(redisAsyncContext* ac, void* raw, void* privdata) {
  Request* r = static_cast<Request*>(privdata);
  Connection& c = *static_cast<Connection*>(ac->data);
  if (r->sent_on == &c) {
    r->sent_on = nullptr;
    --c.unfinished;
    c.unanswered_bytes -= r->sent_bytes;
  }
  if (!r->finished) {
    LoopClient& client = *c.client;  // alive: the client finishes every call before it goes
    const auto* reply = static_cast<const redisReply*>(raw);
    if (reply == nullptr && c.victim == r)
      // Its reply was what put the connection out of step: another attempt
      // would read the same, and too big a value is no URL of ours anyway.
      client.Finish(r, Error{c.fault, ErrorCode::kNotFound});
    else if (reply == nullptr)
      client.Retry(r, c.last_error.empty() ? "redis connection lost" : c.last_error, nullptr);
    else if (reply->type == REDIS_REPLY_ERROR &&
             IsTransient(std::string_view(reply->str, reply->len)))
      client.Retry(r, "redis server busy", reply);
    else if (!client.FinishWithReply(r, *reply))
      client.CloseFaulty(c, kUnaskedText, false);
  }
  Release(r);  // hiredis's reference
  if (c.state == Connection::State::kRetired && c.unfinished == 0) c.client->CloseConnection(c);
}

void LoopClient::OnCleanup(void* privdata) {
  Connection& c = *static_cast<Connection*>(privdata);
  redisAsyncContext* ac = c.ac;
  if (ac == nullptr) return;  // hiredis calls this more than once
  c.ac = nullptr;
  c.socket.release();  // hiredis closes the descriptor
  c.want_read = c.want_write = false;
  if (c.state == Connection::State::kClosed) {
    c.client->Forget(c);
    return;
  }
  LoopClient& client = *c.client;
  if (c.state == Connection::State::kOpening && c.connect_failed &&
      c.next_address < c.addresses.size()) {
    // Refused at this address: the next one, once hiredis is done with this.
    asio::post(c.loop, [self = c.shared_from_this()] {
      if (self->state == Connection::State::kOpening) self->client->ConnectNext(*self);
    });
    return;
  }
  // hiredis gave up on it: a failed connect, a read or write error, or the
  // server closed it. The calls still out on it get null replies next.
  if (!c.fault.empty())
    c.last_error = c.fault;
  else if (!c.connect_failed)
    c.last_error = ac->err != 0 ? std::string("redis connection lost: ") + ac->errstr
                                : std::string("redis connection closed");
  const bool was_opening =
      c.state != Connection::State::kReady && c.state != Connection::State::kRetired;
  c.state = Connection::State::kClosed;
  if (client.current_ == &c) client.current_ = nullptr;
  c.open_timer.cancel();
  if (was_opening) client.FailWaiting(c, c.last_error, false);
  client.Forget(c);
}

void LogFault(Connection& c, const char* why) {
  if (c.state == Connection::State::kClosed) return;  // `client` may be gone
  Shared& shared = c.client->shared();
  sys::MutexLock lock(shared.mutex);
  const auto now = Clock::now();
  if (now < shared.fault_log_quiet_until) {
    ++shared.faults_unlogged;
    return;
  }
  shared.fault_log_quiet_until = now + kFaultLogQuiet;
  std::string line = std::string("redis cache: ") + why +
                     "; connection closed, presigns make fresh URLs until a new one answers";
  if (shared.faults_unlogged > 0)
    line += " (" + std::to_string(shared.faults_unlogged) + " more such closings before this)";
  shared.faults_unlogged = 0;
  log::Print(line);
}

void CloseOverBuffered(Connection& c) {
  if (c.state != Connection::State::kClosed) c.client->CloseFaulty(c, kOversizedText, true);
}

// The Redis clients of every cache used on one loop, as a service of the
// loop's io_context, so that they go when the loop goes.
class LoopClients final : public asio::execution_context::service {
 public:
  using key_type = LoopClients;
  static asio::execution_context::id id;

  explicit LoopClients(asio::execution_context& context) : service(context) {}

  // By cache id; used on the loop's thread, and at its destruction.
  std::unordered_map<std::uint64_t, std::shared_ptr<LoopClient>> clients;
  asio::io_context* loop = nullptr;

 private:
  void shutdown() override {
    auto all = std::move(clients);
    clients.clear();
    for (auto& [id, client] : all) {
      {
        Shared& shared = client->shared();
        sys::MutexLock lock(shared.mutex);
        std::erase(shared.loops, loop);
      }
      client->Close(false);
    }
  }
};

asio::execution_context::id LoopClients::id;

}  // namespace

void Submit(asio::io_context& loop, const std::shared_ptr<Shared>& shared, Command command) {
  auto& service = asio::use_service<LoopClients>(loop);
  auto& client = service.clients[shared->id];
  if (!client) {
    service.loop = &loop;
    client = std::make_shared<LoopClient>(loop, shared);
    sys::MutexLock lock(shared->mutex);
    shared->loops.push_back(&loop);
  }
  // Held across the call: a callback may close it.
  std::shared_ptr<LoopClient> keep = client;
  keep->Submit(std::move(command));
}

void CloseEverywhere(Shared& shared) {
  sys::MutexLock lock(shared.mutex);
  for (asio::io_context* loop : shared.loops) {
    asio::post(*loop, [loop, id = shared.id] {
      auto& service = asio::use_service<LoopClients>(*loop);
      auto at = service.clients.find(id);
      if (at == service.clients.end()) return;
      std::shared_ptr<LoopClient> client = std::move(at->second);
      service.clients.erase(at);
      {
        Shared& shared = client->shared();
        sys::MutexLock guard(shared.mutex);
        std::erase(shared.loops, loop);
      }
      client->Close(true);
    });
  }
}

}  // namespace qel::cache::redis
