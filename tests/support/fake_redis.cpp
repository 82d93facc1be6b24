/*
 * Runs a small TCP server that speaks enough of the Redis protocol to try a client against odd
 * replies. The constructor binds the socket and starts an accepting thread, which picks a part for
 * each connection and starts a thread to play it. That thread collects bytes, cuts whole commands
 * off the front and answers them from a map the connections share. mutex_ guards that map, the
 * command counts and the endless result. The read loops look at stopping_ at least every 20 ms
 * while idle, which lets the destructor join them.
 */
#include "support/fake_redis.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace qel::testing {
namespace {

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string Bulk(std::string_view text) {
  return "$" + std::to_string(text.size()) + "\r\n" + std::string(text) + "\r\n";
}

// Reads one RESP array of bulk strings from the front of `in`: 1 when one
// was taken into `out`, 0 when more bytes are needed, -1 for anything else.
int TakeCommand(std::string& in, std::vector<std::string>& out) {
  // `in` stays untouched until a whole command is there, so after a 0 the next call parses again
  // from the start with more bytes.
  out.clear();
  if (in.empty()) return 0;
  if (in[0] != '*') return -1;
  std::size_t at = 0;
  auto line = [&](std::string& text) {
    const auto end = in.find("\r\n", at);
    if (end == std::string::npos) return false;
    text = in.substr(at, end - at);
    at = end + 2;
    return true;
  };
  std::string head;
  if (!line(head)) return 0;
  const long count = std::strtol(head.c_str() + 1, nullptr, 10);
  if (count <= 0 || count > 1024) return -1;
  for (long i = 0; i < count; ++i) {
    std::string size;
    if (!line(size)) return 0;
    if (size.empty() || size[0] != '$') return -1;
    const long length = std::strtol(size.c_str() + 1, nullptr, 10);
    if (length < 0 || length > (1 << 26)) return -1;
    // The 2 is the CRLF after the text. For "*1\r\n$4\r\nPING\r\n", `at` is 8 here, so 8 + 4 + 2 =
    // 14 bytes must have arrived.
    if (in.size() < at + static_cast<std::size_t>(length) + 2) return 0;
    out.push_back(in.substr(at, static_cast<std::size_t>(length)));
    at += static_cast<std::size_t>(length) + 2;
  }
  // Pipelined commands behind this one stay in `in` for the next call.
  in.erase(0, at);
  return 1;
}

}  // namespace

// When a socket step fails, this returns early with port_ still 0 and no acceptor running; ok()
// then gives false.
FakeRedis::FakeRedis(std::vector<Part> parts, std::string unasked, bool ipv6)
    : parts_(std::move(parts)), unasked_(std::move(unasked)), ipv6_(ipv6) {
  if (unasked_.empty())
    for (int i = 0; i < 1000; ++i) unasked_ += "+OK\r\n";
  const int family = ipv6_ ? AF_INET6 : AF_INET;
  listen_fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return;
  sockaddr_storage storage{};
  socklen_t length;
  if (ipv6_) {
    auto& a = reinterpret_cast<sockaddr_in6&>(storage);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof a;
  }
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  // The port in the zeroed address is 0, so the kernel picks a free one, and getsockname reads it
  // back.
  if (::bind(listen_fd_, address, length) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, address, &length) != 0)
    return;
  port_ = ntohs(ipv6_ ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                      : reinterpret_cast<sockaddr_in&>(storage).sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeRedis::~FakeRedis() {
  stopping_ = true;
  // Joined first: afterwards nothing adds to fds_ or threads_, so the loops below can walk them
  // without the lock.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Wakes threads blocked in send or poll. The lock must be released before the joins, because
    // those threads take it too, and the descriptors are closed after the joins so that no thread
    // uses a reused number.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string FakeRedis::address() const {
  return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

int FakeRedis::Received(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto at = received_.find(name);
  return at == received_.end() ? 0 : at->second;
}

std::uint64_t FakeRedis::EndlessBytes(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!endless_done_.wait_for(lock, timeout, [&] { return endless_ended_; })) return 0;
  return endless_bytes_;
}

void FakeRedis::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) != 1) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int turn = connections_++;
    // With parts {kEndless}, turn 0 plays kEndless and turn 1 is past the list, so kWell.
    const Part part = turn < static_cast<int>(parts_.size()) ? parts_[turn] : Part::kWell;
    std::lock_guard lock(mutex_);
    // The destructor closes the descriptor; Serve returning leaves it open.
    fds_.push_back(fd);
    threads_.emplace_back([this, fd, part] { Serve(fd, part); });
  }
}

void FakeRedis::Serve(int fd, Part part) {
  if (part == Part::kUnaskedAtOnce && !SendAll(fd, unasked_)) return;
  std::string in;
  // Lives as long as the connection, across AnswerAll calls, so a special first answer is given
  // once.
  bool first = true;
  char buffer[16384];
  while (!stopping_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) != 1) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    in.append(buffer, static_cast<std::size_t>(n));
    if (!AnswerAll(fd, in, part, first)) return;
  }
}

bool FakeRedis::AnswerAll(int fd, std::string& in, Part part, bool& first) {
  std::vector<std::string> command;
  for (;;) {
    const int took = TakeCommand(in, command);
    if (took < 0) return false;
    if (took == 0) return true;
    {
      std::string name = command.empty() ? "" : command[0];
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // Counted before the hung check, so unanswered commands count as well. The block ends the
      // lock before Answer takes the same non-recursive mutex.
      std::lock_guard lock(mutex_);
      ++received_[name];
    }
    // The command is already gone from `in`, and `first` is unchanged, so a special part still
    // plays once the hang ends.
    if (hung_) continue;
    if (part == Part::kTrickle && first) {
      first = false;
      const std::string reply =
          "$" + std::to_string(kTrickleBytes) + "\r\n" + std::string(kTrickleBytes, 't') + "\r\n";
      // "$100\r\n", 100 bytes and "\r\n" make 108 sends, about 5.4 seconds at 50 ms each.
      for (char byte : reply) {
        if (stopping_ || !SendAll(fd, std::string_view(&byte, 1))) return false;
        std::this_thread::sleep_for(kTricklePause);
      }
      continue;
    }
    if (part == Part::kEndless && first) {
      first = false;
      std::uint64_t sent = 0;
      bool cut = false;
      const std::string header = "$1000000000\r\n";
      if (SendAll(fd, header)) {
        sent = header.size();
        const std::string filler(65536, 'x');
        // The cap is tested before each block, so the total can pass it slightly: 13 header bytes
        // plus 1024 blocks of 65536 give 67108877.
        while (!stopping_ && sent < kEndlessCap) {
          if (!SendAll(fd, filler)) {
            cut = true;
            break;
          }
          sent += filler.size();
        }
      }
      {
        std::lock_guard lock(mutex_);
        endless_ended_ = true;
        endless_bytes_ = sent;
      }
      endless_done_.notify_all();
      if (cut) return false;
      // Capped: hold the connection until the client or the test ends it.
      char byte;
      while (!stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) == 1 && ::recv(fd, &byte, 1, 0) <= 0) return false;
      }
      return false;
    }
    std::string answer = Answer(command);
    if (part == Part::kUnaskedAfterReply && first) answer += unasked_;
    first = false;
    if (!SendAll(fd, answer)) return false;
  }
}

std::string FakeRedis::Answer(const std::vector<std::string>& command) {
  std::string name = command.empty() ? "" : command[0];
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::lock_guard lock(mutex_);
  if (name == "PING") return "+PONG\r\n";
  if (name == "AUTH") return "+OK\r\n";
  if (name == "EVAL") {
    // command[1] is the script, which is not run, [2] the key count and [3] the key. The answer is
    // 1 even if the key was absent.
    if (command.size() >= 4 && command[2] == "1") values_.erase(command[3]);
    return ":1\r\n";
  }
  if (name == "SET" && command.size() >= 3) {
    values_[command[1]] = command[2];
    return "+OK\r\n";
  }
  if (name == "GET" && command.size() == 2) {
    auto at = values_.find(command[1]);
    // "$-1" is the null reply, distinct from a stored empty value, which goes out as "$0\r\n\r\n".
    return at == values_.end() ? "$-1\r\n" : Bulk(at->second);
  }
  if (name == "MGET" && command.size() >= 2) {
    std::string answer = "*" + std::to_string(command.size() - 1) + "\r\n";
    for (std::size_t i = 1; i < command.size(); ++i) {
      auto at = values_.find(command[i]);
      answer += at == values_.end() ? "$-1\r\n" : Bulk(at->second);
    }
    return answer;
  }
  if (name == "SUBSCRIBE" && command.size() == 2)
    return "*3\r\n" + Bulk("subscribe") + Bulk(command[1]) + ":1\r\n";
  return "-ERR unknown command\r\n";
}

}  // namespace qel::testing
