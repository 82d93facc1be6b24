#pragma once

// The one Redis client of this service: the URL cache, the pending marks,
// readiness and the start-up checks all reach Redis through it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "cache/impl/redis_loop.h"
#include "redis/reply.h"
#include "sys/mutex.h"
#include "sys/result.h"

namespace boost::asio {
class io_context;
}

namespace qel::redis {

using Options = ::qel::cache::RedisOptions;
using Command = ::qel::cache::redis::Command;

class Subscriber;

// Calls run on event loops, never blocking one: on the caller's loop
// (sys::CurrentLoop()), with the connection the client keeps there, so that
// the commands of concurrent calls pipeline on it; on a thread without a
// loop on one loop thread of the client's own, started on first need. Every
// call is bounded by Options::call_deadline in all of its steps, and goes
// through one breaker (see cache::redis::Shared). The *AndWait forms block
// their caller until the answer or the deadline: never for a loop thread.
//
// Channels are listened to on one connection of the client's own for the
// whole process (see Listen).
//
// Thread-safe. Destroyed only once no call is being made.
class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& options() const { return shared_->options; }

  // Runs `command` (its deadline and callback set) on the caller's loop, or
  // on the client's own.
  void Submit(Command command);
  // `args` with the call deadline from now; `done` may be empty.
  void Call(std::vector<std::string> args, std::function<void(Result<Reply>)> done);

  Result<Reply> CallAndWait(std::vector<std::string> args);
  // Runs `command` on the client's own loop and waits for its outcome: the
  // callback of T's kind is set here (Status: `set`; Result<std::string>:
  // `got`; Result<Reply>: `replied`).
  template <typename T>
  T RunAndWait(Command command);

  // Calls `cue` on the client's own loop once the channel is subscribed to
  // (again after each reconnection) and at every message on it, until
  // Unlisten(the id). Every listener of the process shares one connection:
  // a channel is subscribed to when its first listener comes and left when
  // its last one goes. Safe from any thread; the cue may call Unlisten.
  std::uint64_t Listen(std::string channel, std::function<void()> cue);
  void Unlisten(std::uint64_t id);

  // The client's own loop, started on first need (a thread without a loop
  // of its own may post work here that then calls Submit).
  boost::asio::io_context& OwnLoop();

 private:
  struct Own;
  template <typename T>
  class Answer;

  void PostToOwn(Command command);
  // Whether the calling thread runs the client's own loop.
  bool OnOwnLoop() const;

  const std::shared_ptr<::qel::cache::redis::Shared> shared_;
  std::once_flag started_;
  std::unique_ptr<Own> own_;
  // The loop of `own_` once started, for OnOwnLoop from any thread.
  std::atomic<boost::asio::io_context*> own_loop_{nullptr};
  std::atomic<std::uint64_t> next_listener_{1};
};

// The client for `options` that this process shares between every user of
// the same server and credentials (the URL cache and the pending marks), so
// that they share connections and the breaker. Made on first use (whose
// deadlines then hold for every user); lives as long as any user holds it.
std::shared_ptr<Client> SharedClient(const Options& options);

// The answer to one blocking call, handed from a loop to the waiting caller.
template <typename T>
class Client::Answer {
 public:
  void Put(T value) EXCLUDES(mutex_) {
    sys::MutexLock lock(mutex_);
    value_.emplace(std::move(value));
    ready_.NotifyOne();
  }
  // The answer, or a time-out once `until` has passed without one.
  T Take(std::chrono::steady_clock::time_point until) EXCLUDES(mutex_) {
    sys::MutexLock lock(mutex_);
    while (!value_ && ready_.WaitUntil(mutex_, until)) {
    }
    if (!value_) return Error{"redis call timed out", ErrorCode::kTimeout};
    return std::move(*value_);
  }

 private:
  sys::Mutex mutex_;
  sys::CondVar ready_;
  std::optional<T> value_ GUARDED_BY(mutex_);
};

template <typename T>
T Client::RunAndWait(Command command) {
  // A blocking caller waits for the loop's answer this long past the
  // deadline, by which the loop has always answered unless it is stuck.
  constexpr std::chrono::milliseconds kAnswerGrace{100};
  if (OnOwnLoop())
    return Error{"redis: a blocking call on the client's own loop", ErrorCode::kInvalidArgument};
  const auto until = command.deadline + kAnswerGrace;
  auto answer = std::make_shared<Answer<T>>();
  auto put = [answer](T outcome) { answer->Put(std::move(outcome)); };
  if constexpr (std::is_same_v<T, Status>)
    command.set = std::move(put);
  else if constexpr (std::is_same_v<T, Result<std::string>>)
    command.got = std::move(put);
  else
    command.replied = std::move(put);
  PostToOwn(std::move(command));
  return answer->Take(until);
}

}  // namespace qel::redis
