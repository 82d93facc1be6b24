#pragma once

// A stand-in for Redis on a free loopback port, for what a real server never
// does: replies that no command asked for, and a reply that never ends. Each
// connection plays the part given for its turn (the first connection the
// first part, and so on; past the list, kWell):
//   kWell               answers as a tiny Redis, from a map of its own: PING,
//                       AUTH, SET (options ignored), GET, MGET, SUBSCRIBE and
//                       EVAL of one key (deletes it and answers 1, as settling
//                       a pending mark does); anything else is an error reply;
//   kUnaskedAtOnce      writes `unasked` as soon as it accepts, then kWell;
//   kUnaskedAfterReply  kWell, but its first answer is followed by `unasked`
//                       in the same write;
//   kEndless            answers its first command with the header of a
//                       billion-byte string and then filler, until the client
//                       closes or kEndlessCap bytes are out (then it waits);
//   kTrickle            answers its first command with a string of
//                       kTrickleBytes, one byte every kTricklePause, then kWell.
// While Hang(true) holds, every connection reads commands and answers none,
// as a server that stopped does (those commands stay unanswered after).
// Listens from construction to destruction; each connection has a thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::testing {

class FakeRedis {
 public:
  enum class Part { kWell, kUnaskedAtOnce, kUnaskedAfterReply, kEndless, kTrickle };
  static constexpr std::uint64_t kEndlessCap = 64ull << 20;
  static constexpr int kTrickleBytes = 100;
  static constexpr std::chrono::milliseconds kTricklePause{50};

  // `unasked` empty: a thousand "+OK\r\n". `ipv6`: on [::1], not 127.0.0.1.
  explicit FakeRedis(std::vector<Part> parts, std::string unasked = "", bool ipv6 = false);
  ~FakeRedis();
  FakeRedis(const FakeRedis&) = delete;
  FakeRedis& operator=(const FakeRedis&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "127.0.0.1:PORT" or "[::1]:PORT".
  std::string address() const;
  int connections() const { return connections_.load(); }
  void Hang(bool hung) { hung_ = hung; }
  // Commands received so far named `name` (upper case), answered or not.
  int Received(const std::string& name);
  // How many bytes the first kEndless connection wrote before its client
  // closed it, once it did or the cap was reached; 0 when neither happened
  // within `timeout`.
  std::uint64_t EndlessBytes(std::chrono::milliseconds timeout);

 private:
  void AcceptLoop();
  void Serve(int fd, Part part);
  // Answers every whole command at the front of `in`; false once the
  // connection should end.
  bool AnswerAll(int fd, std::string& in, Part part, bool& first);
  std::string Answer(const std::vector<std::string>& command);

  const std::vector<Part> parts_;
  std::string unasked_;
  const bool ipv6_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<bool> hung_{false};
  std::map<std::string, int> received_;  // under mutex_
  std::mutex mutex_;
  std::condition_variable endless_done_;
  bool endless_ended_ = false;
  std::uint64_t endless_bytes_ = 0;
  std::map<std::string, std::string> values_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace qel::testing
