#include "redis/blocking.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

namespace qel::redis {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes one reply may hold in hiredis's buffer before it is complete: the
// largest value plus its framing ("$65536\r\n" ... "\r\n").
constexpr std::size_t kMaxBufferedReply = kMaxValueBytes + 64;

timeval ToTimeval(std::chrono::milliseconds ms) {
  const auto count = std::max<std::int64_t>(1, ms.count());
  return timeval{static_cast<time_t>(count / 1000), static_cast<suseconds_t>(count % 1000 * 1000)};
}

Error Unavailable(std::string message) {
  return Error{std::move(message), ErrorCode::kUnavailable};
}

// Whether `reply` holds a value over the bound (one that came whole in a
// single read, before the buffer bound could catch it).
bool Oversized(const redisReply& reply) {
  if (reply.type == REDIS_REPLY_ARRAY) {
    for (std::size_t i = 0; i < reply.elements; ++i)
      if (Oversized(*reply.element[i])) return true;
    return false;
  }
  return reply.len > kMaxValueBytes;
}

}  // namespace

Result<std::unique_ptr<BlockingConnection>> BlockingConnection::Open(
    const Endpoint& endpoint, std::chrono::milliseconds timeout) {
  const timeval limit = ToTimeval(timeout);
  redisContext* c = nullptr;
  switch (endpoint.kind) {
    case Endpoint::Kind::kUnix:
      c = redisConnectUnixWithTimeout(endpoint.path.c_str(), limit);
      break;
    case Endpoint::Kind::kTcp:
      c = redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, limit);
      break;
    case Endpoint::Kind::kInvalid:
      return Error{"redis address is not host:port or a socket path", ErrorCode::kInvalidArgument};
  }
  if (c == nullptr) return Unavailable("redis: cannot allocate a connection");
  std::unique_ptr<BlockingConnection> connection(new BlockingConnection(c, timeout));
  if (c->err) return Unavailable(std::string("redis: ") + c->errstr);
  redisSetTimeout(c, limit);
  return connection;
}

BlockingConnection::BlockingConnection(redisContext* context, std::chrono::milliseconds timeout)
    : context_(context), timeout_(timeout) {}

BlockingConnection::~BlockingConnection() {
  redisFree(context_);
}

Error BlockingConnection::Broken(Error error) {
  broken_ = true;
  return error;
}

Result<Reply> BlockingConnection::Command(const std::vector<std::string>& args) {
  if (broken_ || context_->err) return Unavailable("redis connection broken");
  const auto until = Clock::now() + timeout_;
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const auto& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  if (redisAppendCommandArgv(context_, static_cast<int>(argv.size()), argv.data(),
                             lengths.data()) != REDIS_OK)
    return Broken(Unavailable("redis: cannot format a command"));
  int done = 0;
  while (!done) {
    if (redisBufferWrite(context_, &done) != REDIS_OK)
      return Broken(Unavailable(std::string("redis: ") + context_->errstr));
  }
  return ReadReply(until, /*owed=*/true);
}

Result<Reply> BlockingConnection::NextReply(std::chrono::milliseconds quiet) {
  if (broken_ || context_->err) return Unavailable("redis connection broken");
  return ReadReply(Clock::now() + quiet, /*owed=*/false);
}

Result<Reply> BlockingConnection::ReadReply(Clock::time_point until, bool owed) {
  for (;;) {
    void* reply = nullptr;
    if (redisGetReplyFromReader(context_, &reply) != REDIS_OK)
      return Broken(Unavailable(std::string("redis: ") + context_->errstr));
    if (reply != nullptr) {
      Reply owned(static_cast<redisReply*>(reply));
      if (Oversized(*owned)) return Broken(Unavailable("redis reply over 64 KiB"));
      return owned;
    }
    // hiredis would buffer a reply of any size, or one that never ends, for
    // as long as bytes keep coming.
    if (context_->reader->len - context_->reader->pos > kMaxBufferedReply)
      return Broken(Unavailable("redis reply over 64 KiB"));
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      // A reply still owed, or begun and not finished, cannot be told from
      // the next one.
      if (owed || context_->reader->len > context_->reader->pos) broken_ = true;
      return Error{"redis call timed out", ErrorCode::kTimeout};
    }
    pollfd p{context_->fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return Broken(Unavailable("redis: poll failed"));
    if (ready <= 0) continue;
    if (redisBufferRead(context_) != REDIS_OK)
      return Broken(Unavailable(std::string("redis: ") + context_->errstr));
  }
}

bool BlockingConnection::InStep() const {
  if (broken_ || context_->err) return false;
  if (context_->reader->len > context_->reader->pos) return false;
  char byte;
  const ssize_t n = ::recv(context_->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Bytes nobody asked for, or the server closed the connection.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace qel::redis
