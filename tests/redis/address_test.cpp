// Every Redis client here reads its address with this one parser.

#include "redis/address.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::redis {
namespace {

// "tcp HOST PORT literal|name", "unix PATH" or "invalid".
std::string Shape(const Endpoint& e) {
  switch (e.kind) {
    case Endpoint::Kind::kTcp:
      return "tcp " + e.host + " " + std::to_string(e.port) + (e.literal ? " literal" : " name");
    case Endpoint::Kind::kUnix:
      return "unix " + e.path;
    case Endpoint::Kind::kInvalid:
      return "invalid";
  }
  return "?";
}

TEST(RedisAddress, ParsesEveryFormOnceForEveryClient) {
  const std::string long_path = "/" + std::string(200, 's');
  struct Case {
    std::string address;
    std::string shape;
  };
  const Case cases[] = {
      // Host names and IP literals.
      {"localhost:6379", "tcp localhost 6379 name"},
      {"redis.internal-1_a:16379", "tcp redis.internal-1_a 16379 name"},
      {"127.0.0.1:6380", "tcp 127.0.0.1 6380 literal"},
      {"[::1]:6379", "tcp ::1 6379 literal"},
      {"[fe80::1%lo]:7000", "tcp fe80::1%lo 7000 literal"},
      {"[2001:db8::7]:1", "tcp 2001:db8::7 1 literal"},
      // The defaults: no host is localhost; no address at all, localhost:6379.
      {":6390", "tcp localhost 6390 name"},
      {"", "tcp localhost 6379 name"},
      {"localhost:65535", "tcp localhost 65535 name"},
      // Unix-domain sockets, up to what sun_path holds.
      {"/run/redis/redis.sock", "unix /run/redis/redis.sock"},
      {long_path, "invalid"},
      // The port is required and must be one.
      {"localhost", "invalid"},
      {"localhost:", "invalid"},
      {"localhost:0", "invalid"},
      {"localhost:65536", "invalid"},
      {"localhost:http", "invalid"},
      {"localhost:+1", "invalid"},
      {"localhost:63 79", "invalid"},
      // IPv6 only in brackets, and only a real literal there.
      {"::1:6379", "invalid"},
      {"[::1]", "invalid"},
      {"[]:6379", "invalid"},
      {"[localhost]:6379", "invalid"},
      {"[::1]x:6379", "invalid"},
      // Never a URL, and nothing that is no host name.
      {"redis://localhost:6379", "invalid"},
      {"host with space:1", "invalid"},
      {"user@host:1", "invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(Shape(Endpoint::Parse(c.address)), c.shape) << c.address;
}

}  // namespace
}  // namespace qel::redis
