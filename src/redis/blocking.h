#pragma once

// One Redis connection over hiredis's blocking API, for the clients that may
// block their caller (the pending marks, the start-up checks). Unlike plain
// redisCommand, every reply is bounded in size (kMaxValueBytes and a little
// framing) and in time (the whole reply, not each read), and a connection
// that a server sent more to than was asked for is told apart, so that it is
// never reused to read someone else's reply.

#include <hiredis/hiredis.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "redis/address.h"
#include "sys/result.h"

namespace qel::redis {

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// Not thread-safe; one user at a time (a pool hands it from one to another).
class BlockingConnection {
 public:
  // Connects to `endpoint` within `timeout`, which then also bounds each
  // command and each write. An invalid endpoint is kInvalidArgument; a
  // failure to connect is kUnavailable.
  static Result<std::unique_ptr<BlockingConnection>> Open(const Endpoint& endpoint,
                                                          std::chrono::milliseconds timeout);
  ~BlockingConnection();
  BlockingConnection(const BlockingConnection&) = delete;
  BlockingConnection& operator=(const BlockingConnection&) = delete;

  // Sends one command and reads its reply within the timeout. An error reply
  // is a reply, not an Error. A reply over the size bound is kUnavailable,
  // no reply in time kTimeout; either leaves the connection broken, as does
  // any network failure.
  Result<Reply> Command(const std::vector<std::string>& args);
  // Reads the next reply (a pub/sub message) within `quiet`: kTimeout when
  // none came, which leaves the connection usable.
  Result<Reply> NextReply(std::chrono::milliseconds quiet);

  // Whether the connection can carry another command: not broken, and
  // nothing arrived since the last reply that no command asked for (then
  // the server's replies are out of step with the commands). Never blocks.
  bool InStep() const;

 private:
  explicit BlockingConnection(redisContext* context, std::chrono::milliseconds timeout);
  // `owed`: a command waits for this reply, so missing it breaks the connection.
  Result<Reply> ReadReply(std::chrono::steady_clock::time_point until, bool owed);
  Error Broken(Error error);

  redisContext* context_;
  const std::chrono::milliseconds timeout_;
  bool broken_ = false;
};

}  // namespace qel::redis
