/*
 * Checks redisCache against real redis-server processes and against loopback listeners that stay
 * silent or stall part way. A separate hiredis connection reads back what was stored and the
 * server's own counters, so a test can tell how many commands, retries and connections a call
 * cost; such tests reset or sample the counters just before the calls they measure. Blocking calls
 * come first, then calls made from event loops, where the answering thread matters too, and then
 * the cache factory. The last test starts this binary again in a network namespace, where a static
 * initializer runs the helper instead of the tests.
 */
#include "cache/impl/redis_cache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache/impl/in_mem_cache.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/wall_clock.h"
#include "sys/current_loop.h"
#include "sys/unique_fd.h"

namespace qel::cache {
namespace {

using namespace std::chrono_literals;
using qel::testing::RedisServer;
using qel::testing::RedisServerOptions;
using Clock = std::chrono::steady_clock;

// A plain hiredis connection of the test's own, to look at what the cache did.
class RawRedis {
 public:
  // The timeout is given twice because the connect call bounds the connecting, while
  // redisSetTimeout bounds the later reads and writes. A stuck server thus fails a test after five
  // seconds instead of hanging it. hiredis reports a failure as a null context or as one with err
  // set, and ok() covers both.
  explicit RawRedis(const RedisServer& server) {
    timeval timeout{5, 0};
    context_ = server.socket_path().empty()
                   ? redisConnectWithTimeout("127.0.0.1", server.port(), timeout)
                   : redisConnectUnixWithTimeout(server.socket_path().c_str(), timeout);
    if (context_ != nullptr && context_->err == 0) redisSetTimeout(context_, timeout);
    if (ok() && !server.password().empty()) Run({"AUTH", server.password()});
  }
  ~RawRedis() {
    if (context_) redisFree(context_);
  }
  bool ok() const { return context_ != nullptr && context_->err == 0; }

  // The reply as text: a string or status as it is, an integer in digits,
  // nil as "(nil)", an error as its message.
  std::string Run(const std::vector<std::string>& args) {
    // Arguments go out as pointers with lengths rather than through a format string, so NUL bytes,
    // spaces and quotes reach the server unchanged. The pointers borrow from args, which outlives
    // the call.
    if (!ok()) return "(not connected)";
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const auto& arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(context_, static_cast<int>(args.size()), argv.data(), lengths.data()));
    return Text(reply);
  }

  // Sends a command without waiting for its reply.
  void Send(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const auto& arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    redisAppendCommandArgv(context_, static_cast<int>(args.size()), argv.data(), lengths.data());
    int done = 0;
    // Appending only fills hiredis's output buffer, and one write may take just part of it, so
    // this repeats until done is set. The reply has to be fetched with NextReply before Run is
    // used on this connection again, or Run would return this command's reply as its own.
    while (!done && redisBufferWrite(context_, &done) == REDIS_OK) {
    }
  }

  // The next reply on this connection (after Send or MONITOR).
  std::string NextReply() {
    void* reply = nullptr;
    // A reply obtained here belongs to the caller; Text frees it. With a server that sends
    // nothing, the constructor's timeout ends the wait and gives "(no reply)".
    if (redisGetReply(context_, &reply) != REDIS_OK) return "(no reply)";
    return Text(static_cast<redisReply*>(reply));
  }

  // A number from INFO, such as ("stats", "total_connections_received").
  long long InfoNumber(const std::string& section, const std::string& field) {
    const std::string info = Run({"INFO", section});
    // The newline in front keeps a field from matching the tail of a longer name. The number
    // starts after the newline, the name and the colon: "connected_clients" has 17 characters, so
    // it is read from at + 19. A field that is not found counts as 0.
    const auto at = info.find("\n" + field + ":");
    if (at == std::string::npos) return 0;
    return std::atoll(info.c_str() + at + field.size() + 2);
  }

  // How often the server saw `command`, counting the rejected and failed calls.
  long long Attempts(const std::string& command) {
    const std::string info = Run({"INFO", "commandstats"});
    // The colon ends the command's name, so "get" does not match "getex". The entry is then cut
    // out up to its line end, to keep the field search from running into the next command's
    // numbers.
    const auto at = info.find("cmdstat_" + command + ":");
    if (at == std::string::npos) return 0;
    const std::string line = info.substr(at, info.find('\n', at) - at);
    auto field = [&](const std::string& name) {
      // Searching for "calls=" finds the leading field, because "rejected_calls=" comes later in
      // the line.
      auto pos = line.find(name + "=");
      return pos == std::string::npos ? 0 : std::atoll(line.c_str() + pos + name.size() + 1);
    };
    // A command refused before it runs, as with BUSY or NOPERM, raises rejected_calls and not
    // calls. One that runs and fails is already within calls, so failed_calls is left out to avoid
    // counting it twice.
    return field("calls") + field("rejected_calls");
  }

 private:
  static std::string Text(redisReply* reply) {
    // hiredis gives a null reply when the connection failed, for instance on a timeout.
    if (reply == nullptr) return "(no reply)";
    std::string text;
    switch (reply->type) {
      case REDIS_REPLY_INTEGER:
        text = std::to_string(reply->integer);
        break;
      case REDIS_REPLY_NIL:
        text = "(nil)";
        break;
      case REDIS_REPLY_ARRAY:
        text = "(array)";
        break;
      default:
        // Strings, statuses and errors all carry str and len. Using the length keeps values with
        // NUL bytes whole, which the binary tests compare byte for byte.
        text.assign(reply->str, reply->len);
    }
    freeReplyObject(reply);
    return text;
  }

  redisContext* context_ = nullptr;
};

// Fills in the address alone. Credentials are left to the test, so that one with a password shows
// by its own lines which user and password the cache is given.
RedisOptions OptionsFor(const RedisServer& server) {
  RedisOptions options;
  options.address = server.address();
  return options;
}

// The failure's text, or "(succeeded)".
template <typename R>
std::string FailureOf(const R& result) {
  return result.ok() ? "(succeeded)" : result.error().message;
}

// How long `call` took.
template <typename F>
std::chrono::milliseconds Timed(F&& call) {
  const auto start = Clock::now();
  call();
  // The cast cuts fractions off, so 949.9 ms reads as 949. The lower bounds of 950 in the tests
  // below leave some room under a deadline of one second.
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Compares the command as it was sent, through MONITOR, with the time to live the server then
// reports. MONITOR has to be running before the cache sends anything, since it shows only commands
// that arrive later.
TEST(RedisCache, SetSendsTheExpiryRedisKeepsAsTimeToLive) {
  RedisServer server;
  ASSERT_TRUE(server.running()) << server.Output();
  RawRedis monitor(server);
  ASSERT_EQ(monitor.Run({"MONITOR"}), "OK");
  RawRedis admin(server);
  redisCache cache(OptionsFor(server));

  struct Case {
    std::chrono::nanoseconds span;
    std::string sent;  // the arguments after key and value, as MONITOR shows them
    // PTTL answers in milliseconds, with -1 for a key without expiry and -2 for a key that does
    // not exist.
    long long min_pttl, max_pttl;
  };
  // Whole seconds go out as "ex" and anything finer as "px" in milliseconds. Fractions of a
  // millisecond are dropped, so 1500 ms + 999 us becomes 1500 and 90 s + 1 ns becomes 90000 with
  // "px". A positive span below one millisecond is raised to 1, because Redis refuses an expiry of
  // 0. Zero and negative spans send no expiry at all, so the key stays.
  const Case cases[] = {
      {1h, R"( "ex" "3600")", 3'590'000, 3'600'000},
      {1500ms, R"( "px" "1500")", 1'000, 1'500},
      {2s, R"( "ex" "2")", 1'000, 2'000},
      {1500ms + 999us, R"( "px" "1500")", 1'000, 1'500},
      {90s + 1ns, R"( "px" "90000")", 80'000, 90'000},
      {0ns, "", -1, -1},
      {-3s, "", -1, -1},
      {300ns, R"( "px" "1")", -2, 1},  // may be gone already
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string key = "ttl:" + std::to_string(n++);
    ASSERT_TRUE(cache.Set(key, "v", c.span).ok()) << key;
    const long long pttl = std::atoll(admin.Run({"PTTL", key}).c_str());
    EXPECT_GE(pttl, c.min_pttl) << key;
    EXPECT_LE(pttl, c.max_pttl) << key;
    // The admin's PTTL shows up too; the cache's command comes first.
    const std::string line = monitor.NextReply();
    // A MONITOR line has a time and a bracketed client before the quoted arguments. Cutting behind
    // "] " leaves, for the first case, "set" "ttl:0" "v" "ex" "3600". Each round takes exactly two
    // lines off the monitor, so an additional command from the cache would shift the lines and
    // fail the comparison.
    const auto args = line.find("] ");
    ASSERT_NE(args, std::string::npos) << line;
    EXPECT_EQ(line.substr(args + 2), R"("set" ")" + key + R"(" "v")" + c.sent) << c.span.count();
    EXPECT_NE(monitor.NextReply().find(R"("PTTL")"), std::string::npos);
  }
}

TEST(RedisCache, GetGivesHitsAndFailsOnMissesExpiryAndOtherTypes) {
  RedisServer server;
  ASSERT_TRUE(server.running()) << server.Output();
  RawRedis admin(server);
  redisCache cache(OptionsFor(server));

  ASSERT_TRUE(cache.Set("a/b.png", "https://bucket/a/b.png?X-Amz=1", 1h).ok());
  auto hit = cache.Get("a/b.png");
  ASSERT_TRUE(hit.ok()) << hit.error().message;
  EXPECT_EQ(*hit, "https://bucket/a/b.png?X-Amz=1");

  // The text is the one the in-memory cache gives for a miss, so callers can treat both caches
  // alike.
  auto miss = cache.Get("never/set");
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().message, "no value for given key");

  ASSERT_TRUE(cache.Set("short", "v", 5ms).ok());
  std::this_thread::sleep_for(30ms);  // its time to live lapses
  EXPECT_FALSE(cache.Get("short").ok());

  ASSERT_EQ(admin.Run({"RPUSH", "list", "x"}), "1");
  // Clears the counts left by the gets above, so that the one attempt expected below belongs to
  // the wrong-type call alone.
  admin.Run({"CONFIG", "RESETSTAT"});
  auto wrong_type = cache.Get("list");
  ASSERT_FALSE(wrong_type.ok());
  // rfind with position 0 tests for a prefix. The error code has to come first, while the server's
  // wording after it is left open.
  EXPECT_EQ(wrong_type.error().message.rfind("WRONGTYPE", 0), 0u) << wrong_type.error().message;
  EXPECT_EQ(admin.Attempts("get"), 1) << "an error reply is not retried";

  // Set replaces a key of any type, as Redis's SET does.
  EXPECT_TRUE(cache.Set("list", "now a string", 0ns).ok());
  EXPECT_EQ(admin.Run({"GET", "list"}), "now a string");
}

TEST(RedisCache, KeysAndValuesAreBinarySafe) {
  RedisServer server;
  ASSERT_TRUE(server.running()) << server.Output();
  RawRedis admin(server);
  redisCache cache(OptionsFor(server));

  // Strings with a NUL byte need an explicit length, since a plain literal would end at the NUL:
  // "nul\0key" is 7 bytes and "nul\0value" 9. The value under the CRLF key looks like a Redis
  // command itself, which trips a parser that goes by line ends instead of the announced lengths.
  const std::pair<std::string, std::string> entries[] = {
      {std::string("nul\0key", 7), std::string("nul\0value", 9)},
      {"crlf\r\nkey", "*2\r\n$3\r\nget\r\n"},
      {"\xff\xfe\x80", "\x01\x02\xff"},
      {"", "value of the empty key"},
      {"empty value", ""},
      {"with spaces and \"quotes\"", std::string(60'000, 'u')},  // spans many reads
      {"large", std::string(3 << 20, '\xa5')},                   // spans many writes
  };
  // Each entry is first read back through the raw connection. Checking the cache only against
  // itself would let a matching mistake in writing and reading cancel out.
  for (const auto& [key, value] : entries) {
    ASSERT_TRUE(cache.Set(key, value, 1h).ok()) << key;
    EXPECT_EQ(admin.Run({"GET", key}), value) << key;
  }
  for (const auto& [key, value] : entries) {
    auto got = cache.Get(key);
    // Set accepts a value above this limit, as the loop before has shown by reading the entries
    // back, but Get reports it as kNotFound and not as a failure of the server.
    if (value.size() > ::qel::redis::kMaxValueBytes) {
      // Read back, a value that large is no URL of ours: a miss.
      EXPECT_TRUE(!got.ok() && got.error().code == ErrorCode::kNotFound) << key;
      continue;
    }
    ASSERT_TRUE(got.ok()) << key << ": " << got.error().message;
    EXPECT_EQ(*got, value) << key;
  }
}

TEST(RedisCache, AuthenticatesWithAPasswordOncePerConnection) {
  RedisServer server({.password = "pw-of-the-default-user"});
  ASSERT_TRUE(server.running()) << server.Output();
  RawRedis admin(server);
  // The admin connection has authenticated in its constructor, so resetting after that leaves its
  // own "auth" out of the count.
  admin.Run({"CONFIG", "RESETSTAT"});
  RedisOptions options = OptionsFor(server);
  options.password = server.password();
  redisCache cache(options);

  // Ten calls in a row, a Set and a Get in each of five rounds. Changing the value each time shows
  // that Get returns the latest write and not an earlier one.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(cache.Set("k", "v" + std::to_string(i), 1h).ok());
    auto got = cache.Get("k");
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, "v" + std::to_string(i));
  }
  EXPECT_EQ(admin.Attempts("auth"), 1) << "one connection, one auth";
  EXPECT_EQ(admin.Attempts("select"), 0);
}

TEST(RedisCache, AuthenticatesAsTheConfiguredUser) {
  RedisServer server;
  ASSERT_TRUE(server.running()) << server.Output();
  RawRedis admin(server);
  // This user may touch only keys under "app:", so a success shows who we are.
  ASSERT_EQ(admin.Run({"ACL", "SETUSER", "app", "on", ">app-pass", "~app:*", "+@all"}), "OK");
  RedisOptions options = OptionsFor(server);
  options.username = "app";
  options.password = "app-pass";
  redisCache cache(options);

  // The two calls separate a working login from a mere connection: as the default user both would
  // succeed, and as "app" the second is refused with NOPERM. The admin then confirms that nothing
  // was stored.
  EXPECT_TRUE(cache.Set("app:x", "1", 1h).ok());
  auto denied = cache.Set("other", "1", 1h);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message.rfind("NOPERM", 0), 0u) << denied.error().message;
  EXPECT_EQ(admin.Run({"GET", "other"}), "(nil)");
}

TEST(RedisCache, AUserNameWithoutPasswordSendsNoAuth) {
  RedisServer server;
  ASSERT_TRUE(server.running()) << server.Output();
  RawRedis admin(server);
  admin.Run({"CONFIG", "RESETSTAT"});
  RedisOptions options = OptionsFor(server);
  options.username = "app";  // no such user: an "auth" would fail
  redisCache cache(options);

  EXPECT_TRUE(cache.Set("k", "v", 1h).ok());
  EXPECT_TRUE(cache.Get("k").ok());
  // The calls succeed because the server has no password for its default user. The count is what
  // tells "no auth sent" from an auth that was sent, failed and was ignored.
  EXPECT_EQ(admin.Attempts("auth"), 0);
}

TEST(RedisCache, ARejectedAuthFailsEveryCallOnceWithoutTheSecret) {
  RedisServer server({.password = "right-password"});
  ASSERT_TRUE(server.running()) << server.Output();
  RawRedis admin(server);
  ASSERT_EQ(admin.Run({"ACL", "SETUSER", "app", "on", ">app-pass", "~*", "+@all"}), "OK");

  struct Case {
    std::string username, password;
  };
  // An empty user name means the password is meant for the default user; the second case names a
  // user that exists. The two wrong passwords differ, so the search for the secret below looks for
  // the one in use.
  for (const Case& c : {Case{"", "wrong-hunter2"}, Case{"app", "wrong-hunter3"}}) {
    admin.Run({"CONFIG", "RESETSTAT"});
    RedisOptions options = OptionsFor(server);
    options.username = c.username;
    options.password = c.password;
    redisCache cache(options);
    constexpr int kCalls = 6;
    for (int i = 0; i < kCalls; ++i) {
      std::string message;
      auto took = Timed([&] {
        message = i % 2 ? FailureOf(cache.Get("k")) : FailureOf(cache.Set("k", "v", 1h));
      });
      EXPECT_LT(took, qel::testing::WallClockBound(500ms));
      // An exact match: the server's code WRONGPASS is kept and the sentence that follows it in
      // the server's reply is not.
      EXPECT_EQ(message, "redis authentication rejected: WRONGPASS");
      EXPECT_EQ(message.find(c.password), std::string::npos);
    }
    EXPECT_EQ(admin.Attempts("auth"), kCalls) << "one auth per call, no retries";
    // The attempts include rejected commands, so a sum of 0 means that no get or set reached the
    // server after the refused login, not merely that none was carried out.
    EXPECT_EQ(admin.Attempts("get") + admin.Attempts("set"), 0);
  }
}

TEST(RedisCache, TransientRepliesAreRetriedThreeTimes) {
  RedisServer server;
  ASSERT_TRUE(server.running()) << server.Output();
  RawRedis admin(server);
  redisCache cache(OptionsFor(server));
  ASSERT_TRUE(cache.Set("k", "v", 1h).ok());  // the connection is open before the script runs

  // A script that never ends makes the server answer BUSY to everyone else.
  ASSERT_EQ(admin.Run({"CONFIG", "SET", "busy-reply-threshold", "1"}), "OK");
  // This has to happen before the script starts, because a busy server answers BUSY to CONFIG as
  // well. It also removes the Set above from the counts.
  admin.Run({"CONFIG", "RESETSTAT"});
  RawRedis script(server);
  // Sent without waiting, since the reply comes only when the script is killed. Run would block
  // here until the connection's timeout.
  script.Send({"EVAL", "while true do end", "0"});
  // The server is busy once the script has run past the threshold.
  RawRedis probe(server);
  const auto give_up = Clock::now() + 5s;
  // The script passes the threshold a moment after it is sent, so PING is repeated until BUSY
  // comes back. The limit of five seconds keeps a script that did not start from hanging the test.
  while (probe.Run({"PING"}).rfind("BUSY", 0) != 0 && Clock::now() < give_up)
    std::this_thread::sleep_for(5ms);

  auto busy = cache.Get("k");
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message.rfind("BUSY", 0), 0u) << busy.error().message;
  // SCRIPT KILL is one of the few commands a busy server still accepts, and it works here because
  // the script has written nothing.
  EXPECT_EQ(admin.Run({"SCRIPT", "KILL"}), "OK");
  // The script ends when its own client hears so; until then even INFO is BUSY.
  EXPECT_NE(script.NextReply().find("Script killed"), std::string::npos);
  EXPECT_EQ(admin.Attempts("get"), 4) << "the first attempt and three retries";

  // The same cache object answers at once after the script is gone, so replies of BUSY, unlike a
  // missed deadline, do not pause the cache.
  auto after = cache.Get("k");
  ASSERT_TRUE(after.ok()) << after.error().message;
  EXPECT_EQ(*after, "v");
}

TEST(RedisCache, AStoppedServerFailsCallsFastAndARestartedOneWorksAgain) {
  RedisServer server;
  ASSERT_TRUE(server.running()) << server.Output();
  redisCache cache(OptionsFor(server));
  // Concurrent callers, so that several commands are out on the connection
  // that goes stale with the server.
  auto use = [&] {
    // Six threads share the one cache, and all are joined before the server is stopped, so no call
    // is in flight when the connection breaks.
    std::vector<std::thread> callers;
    for (int i = 0; i < 6; ++i)
      callers.emplace_back([&] { EXPECT_TRUE(cache.Set("k", "v", 1h).ok()); });
    for (auto& t : callers) t.join();
  };

  // Restarted at once: the stale connection is replaced within the call.
  use();
  // No call is made between the stop and the start. The cache therefore learns that its connection
  // is dead only while carrying out the next Set, which still has to succeed.
  server.Stop();
  ASSERT_TRUE(server.Start()) << server.Output();
  EXPECT_TRUE(cache.Set("k", "first after restart", 1h).ok());

  // Down for a while: calls fail fast, then work again once it is back.
  use();
  server.Stop();
  // Even rounds call Set and odd rounds Get, so both are tried twice. With nothing listening,
  // loopback refuses the connection right away, and the bound shows that the cache passes this on
  // instead of using up its deadline.
  for (int i = 0; i < 4; ++i) {
    bool failed = false;
    auto took =
        Timed([&] { failed = i % 2 ? !cache.Get("k").ok() : !cache.Set("k", "v", 1h).ok(); });
    EXPECT_TRUE(failed);
    EXPECT_LT(took, qel::testing::WallClockBound(400ms))
        << "a refused connection is not waited for";
  }
  ASSERT_TRUE(server.Start()) << server.Output();
  // The first call after the restart has to succeed without a retry by the test. This holds only
  // if refused connections leave the breaker closed.
  ASSERT_TRUE(cache.Set("k", "again", 1h).ok());
  auto got = cache.Get("k");
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, "again");
}

// A TCP port that completes handshakes (the kernel does) but never answers.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The address is zeroed, so the port is 0 and the kernel picks a free one, which getsockname
    // then reads back. If a step fails port_ stays 0, which tests check before using the address.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::listen(fd_.get(), 64) == 0 &&
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Whether a connection waits in the backlog (never accepted) within `timeout`.
  bool WaitForConnection(std::chrono::milliseconds timeout) const {
    // A listening socket becomes readable when a connection waits to be accepted. A time-out gives
    // 0 and an error -1, and both count as no connection.
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

TEST(RedisCache, AServerThatNeverAnswersCostsTheFirstCallItsSecondAndTheNextNone) {
  SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  RedisOptions options;
  options.address = silent.address();
  redisCache cache(options);
  std::string message;
  auto took = Timed([&] { message = FailureOf(cache.Set("k", "v", 1h)); });
  EXPECT_EQ(message, "redis call timed out");
  // The handshake succeeds, so the call fails for want of a reply and not for want of a
  // connection. The lower bound shows that it waited out its deadline rather than giving up early.
  EXPECT_GE(took, 950ms);
  EXPECT_LE(took, qel::testing::WallClockBound(1500ms));
  // The deadline miss opened the breaker: refused without a wait.
  took = Timed([&] { message = FailureOf(cache.Get("k")); });
  EXPECT_EQ(message, "redis paused after a call ran out of time");
  EXPECT_LE(took, qel::testing::WallClockBound(100ms));
}

TEST(RedisCache, TalksOverAUnixSocket) {
  RedisServerOptions on_socket;
  on_socket.unix_socket = true;
  RedisServer server(on_socket);
  ASSERT_TRUE(server.running()) << server.Output();
  // A leading slash is what marks the address as a socket path. Checking it first makes sure the
  // test does not pass over TCP unnoticed.
  ASSERT_EQ(server.address().front(), '/');
  redisCache cache(OptionsFor(server));
  ASSERT_TRUE(cache.Set("k", "over the socket", 1h).ok());
  auto got = cache.Get("k");
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, "over the socket");
}

TEST(RedisCache, AddressesThatAreNotHostAndPortFailAtOnce) {
  // These have, in order, no port, an empty port, a name for a port, a port above 65535, a path
  // that is a directory and not a socket, and a host name with spaces.
  for (const char* address :
       {"localhost", "localhost:", "localhost:http", "localhost:70000", "/", "host with space:1"}) {
    RedisOptions options;
    options.address = address;
    redisCache cache(options);
    std::string message;
    auto took = Timed([&] { message = FailureOf(cache.Get("k")); });
    EXPECT_NE(message, "(succeeded)");
    EXPECT_LT(took, qel::testing::WallClockBound(500ms)) << address;
    // For the address "/" this means that the message may not contain a slash anywhere.
    EXPECT_EQ(message.find(address), std::string::npos) << "the address is not echoed";
  }
}

TEST(RedisCache, APausedServerFailsEveryCallerAtItsDeadlineOnOneConnection) {
  RedisServer server;
  ASSERT_TRUE(server.running()) << server.Output();
  RawRedis admin(server);
  redisCache cache(OptionsFor(server));
  // The admin's own connection is already in this number, and the cache has not connected yet
  // because it does so on its first call. The difference taken at the end therefore counts the
  // cache's connections alone.
  const long long connections_before = admin.InfoNumber("stats", "total_connections_received");

  // The server holds every write it gets (reads such as INFO still pass).
  // Long enough that a caller whose thread starts late on a loaded machine
  // still meets it; lifted by hand once every caller is done.
  ASSERT_EQ(admin.Run({"CLIENT", "PAUSE", "5000", "WRITE"}), "OK");
  constexpr int kCallers = 64;
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  std::atomic<long long> longest_ms{0}, shortest_ms{1'000'000};
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      bool failed = false;
      auto took = Timed([&] { failed = !cache.Set("k" + std::to_string(i), "v", 1h).ok(); });
      if (failed) ++failures;
      long long ms = took.count();
      // Keeps the maximum without a lock. A failed exchange reloads seen, so the loop goes on only
      // while ms is still larger: with 980 stored, 1010 replaces it, and a thread that has 1000
      // then sees 1010 and stops.
      for (long long seen = longest_ms; ms > seen && !longest_ms.compare_exchange_weak(seen, ms);) {
      }
      // The same for the minimum. It starts at 1,000,000, far above any expected wait, so the
      // first caller to finish replaces it.
      for (long long seen = shortest_ms;
           ms < seen && !shortest_ms.compare_exchange_weak(seen, ms);) {
      }
    });
  }
  long long most_clients = 0;
  for (int sample = 0; sample < 8; ++sample) {
    // Eight samples at 100 ms take about 800 ms, which ends before the callers' deadline of a
    // second, so the count is taken while they wait.
    std::this_thread::sleep_for(100ms);  // samples spread over the callers' wait
    most_clients = std::max(most_clients, admin.InfoNumber("clients", "connected_clients"));
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures, kCallers);
  // Each waited for the paused server until its own deadline.
  EXPECT_GE(shortest_ms, 950);
  EXPECT_LE(longest_ms, qel::testing::WallClockBound(1500));
  EXPECT_EQ(most_clients, 1 + 1) << "the admin and the one connection every caller shares";

  // Lifted by hand because the pause was set for 5000 ms and would otherwise hold up the writes
  // below as well.
  ASSERT_EQ(admin.Run({"CLIENT", "UNPAUSE"}), "OK");
  // Refused at once until the breaker's probe is answered, soon after.
  bool stored = false;
  // Up to 250 tries 20 ms apart, so at least five seconds, which leaves time for several probes at
  // about one a second.
  for (int i = 0; i < 250 && !stored; ++i) {
    stored = cache.Set("k", "v", 1h).ok();
    if (!stored) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(stored);
  EXPECT_EQ(admin.Run({"GET", "k"}), "v");
  // Two connections: the one shared by the 64 callers, given up after the missed deadline, and the
  // one that replaced it.
  EXPECT_EQ(admin.InfoNumber("stats", "total_connections_received") - connections_before, 2)
      << "a connection that a deadline passed on is not used again";
}

TEST(RedisCache, ConcurrentBlockingCallersShareOneConnectionAndEachGetsItsOwnValue) {
  RedisServer server;
  ASSERT_TRUE(server.running()) << server.Output();
  RawRedis admin(server);
  redisCache cache(
      OptionsFor(server));  // 24 callers on one connection: their commands travel together

  constexpr int kThreads = 24, kKeys = 6, kRounds = 60;
  // Values of many sizes, one far larger than a read, so that replies end
  // anywhere within a read and one reply spans several.
  auto value_of = [](int t, int k) {
    // Key 5 of threads 0, 8 and 16 gets 60,000 bytes; the rest get 1 to 900. Thread 1 with key 2,
    // for example, gets 1 + (37 + 202) % 900 = 240. The resize pads the tag with a letter or cuts
    // it short, and the same t and k give the same value again, so a reader can compute what to
    // expect.
    const std::size_t size = k == 5 && t % 8 == 0 ? 60'000 : 1 + (t * 37 + k * 101) % 900;
    std::string value = "t" + std::to_string(t) + "k" + std::to_string(k) + ":";
    value.resize(size, static_cast<char>('a' + (t + k) % 26));
    return value;
  };
  auto key_of = [](int t, int k) { return "own/" + std::to_string(t) + "/" + std::to_string(k); };
  // The server's read counter is sampled after the reset and before the threads start, so that the
  // difference below covers the callers' commands.
  admin.Run({"CONFIG", "RESETSTAT"});
  const long long reads_before = admin.InfoNumber("stats", "total_reads_processed");

  std::atomic<int> failed{0}, wrong{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();  // start together
      for (int k = 0; k < kKeys; ++k)
        if (!cache.Set(key_of(t, k), value_of(t, k), 1h).ok()) ++failed;
      for (int r = 0; r < kRounds; ++r) {
        // As 7 % 6 is 1, the key moves on by one each round from a start that depends on the
        // thread: thread 4 reads 4, 5, 0, 1 and so on. In 60 rounds each of its 6 keys is read ten
        // times.
        const int k = (r * 7 + t) % kKeys;
        auto got = cache.Get(key_of(t, k));
        if (!got.ok())
          ++failed;
        else if (*got != value_of(t, k))
          ++wrong;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong, 0) << "a caller got a value that was not its own";

  // Commands that arrived together took one read of the server's: far fewer
  // reads than commands shows that they did.
  const long long commands = kThreads * (kKeys + kRounds);
  const long long reads = admin.InfoNumber("stats", "total_reads_processed") - reads_before;
  // There are 24 * (6 + 60) = 1584 commands, so the limit is 1188 reads. If commands arrived one
  // by one, the server would need at least one read for each and pass the limit.
  EXPECT_LT(reads, commands * 3 / 4) << reads << " reads for " << commands << " commands";
  EXPECT_EQ(admin.InfoNumber("clients", "connected_clients"), 1 + 1);
}

// A Redis stand-in on loopback that answers "get" with "value-of-" and the
// key, until a read brings it several commands at once: it answers the first
// half of those, then nothing more on any connection (it still accepts and
// reads).
class StallingServer {
 public:
  StallingServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::listen(listener_.get(), 64) == 0 &&
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
    // Started last, when the port is known and the other members exist. With no port there is no
    // thread, which is why the destructor asks whether it can be joined.
    if (port_ != 0) thread_ = std::thread([this] { Serve(); });
  }
  ~StallingServer() {
    // Serve looks at this flag between polls, and a poll lasts at most 20 ms, so the join is
    // short. The thread has ended before the sockets it uses are destroyed.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Commands answered, and the size of the read that stalled it (0 if none).
  int answered() const { return answered_; }
  int stalled_batch() const { return stalled_batch_; }

 private:
  struct Client {
    UniqueFd fd;
    // hiredis's reply parser serves for commands too, because a command travels as an array of
    // strings. Each client has a reader of its own, which keeps a command cut off at the end of
    // one read until the rest arrives.
    std::unique_ptr<redisReader, void (*)(redisReader*)> reader{redisReaderCreate(),
                                                                redisReaderFree};
  };

  void Serve() {
    std::vector<std::unique_ptr<Client>> clients;
    while (!stop_) {
      // Rebuilt in every pass, as clients come and go. The listener is entry 0, so entry i belongs
      // to clients[i - 1].
      std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}};
      for (auto& c : clients) fds.push_back({c->fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        auto c = std::make_unique<Client>();
        c->fd = UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // A client accepted now goes to the end of the list and has no entry in fds until the next
        // pass, so the pairing used by the loop below still holds.
        if (c->fd.valid()) clients.push_back(std::move(c));
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Client& c = *clients[i - 1];
        char buffer[64 * 1024];
        ssize_t n = ::recv(c.fd.get(), buffer, sizeof(buffer), 0);
        if (n <= 0) {
          // Only the descriptor is closed here. Removing the client at once would shift the later
          // ones against their entries in fds; the erase after the loop does that instead.
          c.fd.reset();
          continue;
        }
        redisReaderFeed(c.reader.get(), buffer, static_cast<std::size_t>(n));
        std::vector<std::string> keys;
        void* raw = nullptr;
        // Takes every complete command out of this read. When what remains is incomplete, the
        // reader gives OK with a null reply, and the loop ends.
        while (redisReaderGetReply(c.reader.get(), &raw) == REDIS_OK && raw != nullptr) {
          auto* command = static_cast<redisReply*>(raw);
          // A "get" is an array of two elements, the name and the key. Anything else is recorded
          // as "?", so that it still counts as a command of the batch.
          keys.push_back(command->type == REDIS_REPLY_ARRAY && command->elements == 2
                             ? std::string(command->element[1]->str, command->element[1]->len)
                             : "?");
          freeReplyObject(raw);
        }
        std::size_t answer = keys.size();
        // A read with one command is answered in full as long as nothing has stalled. With five
        // commands in a read, stalled_batch_ becomes 5 and two are answered; the other three and
        // whatever comes later get nothing.
        if (stalled_batch_ > 0) {
          answer = 0;
        } else if (keys.size() >= 2) {
          stalled_batch_ = static_cast<int>(keys.size());
          answer = keys.size() / 2;
        }
        std::string out;
        for (std::size_t k = 0; k < answer; ++k) {
          const std::string value = "value-of-" + keys[k];
          // A Redis string reply is its length, a line end, the bytes and a line end: for the key
          // "k3" that is "$11", then "value-of-k3".
          out += "$" + std::to_string(value.size()) + "\r\n" + value + "\r\n";
        }
        // Counted only once the bytes are handed to the socket, so that the test can compare the
        // number with the callers served. MSG_NOSIGNAL makes a connection the cache has closed an
        // error return instead of a SIGPIPE that ends the test process.
        if (!out.empty() && ::send(c.fd.get(), out.data(), out.size(), MSG_NOSIGNAL) > 0)
          answered_ += static_cast<int>(answer);
      }
      std::erase_if(clients, [](const auto& c) { return !c->fd.valid(); });
    }
  }

  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0}, stalled_batch_{0};
  std::thread thread_;
};

TEST(RedisCache, AServerStallingMidBatchFailsEveryWaitingCallerAtItsDeadline) {
  StallingServer server;
  ASSERT_GT(server.port(), 0);
  RedisOptions options;
  options.address = server.address();
  redisCache cache(options);  // every caller on its one connection

  constexpr int kCallers = 12;
  struct Outcome {
    std::string value;  // or the failure's text
    bool ok = false;
    long long ms = 0;
  };
  // Sized before the threads start. Each thread writes its own element alone, and the joins come
  // before the reading, so no lock is needed.
  std::vector<Outcome> outcomes(kCallers);
  std::atomic<int> ready{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      ++ready;
      while (ready < kCallers) std::this_thread::yield();
      // A placeholder that gives the variable a value before the timed call replaces it.
      Result<std::string> got = Error{"(not run)"};
      outcomes[i].ms = Timed([&] { got = cache.Get("k" + std::to_string(i)); }).count();
      outcomes[i].ok = got.ok();
      outcomes[i].value = got.ok() ? *got : got.error().message;
    });
  }
  for (auto& t : callers) t.join();

  // A condition for the rest of the test: if the commands had all arrived in separate reads, the
  // server would have answered everything and there would be no stall to look at.
  ASSERT_GE(server.stalled_batch(), 2) << "the callers' commands never travelled together";
  int answered = 0;
  for (int i = 0; i < kCallers; ++i) {
    const Outcome& o = outcomes[i];
    // Callers divide into those answered before the stall, who must have been quick, and the rest,
    // who must have waited for their own deadline. An early failure of the waiting ones, or a wait
    // by the answered ones, breaks one of these bounds.
    if (o.ok) {
      ++answered;
      EXPECT_EQ(o.value, "value-of-k" + std::to_string(i)) << "caller " << i;
      EXPECT_LT(o.ms, qel::testing::WallClockBound(950)) << "caller " << i;
    } else {
      EXPECT_EQ(o.value, "redis call timed out") << "caller " << i;
      EXPECT_GE(o.ms, 950) << "caller " << i;
      EXPECT_LE(o.ms, qel::testing::WallClockBound(1500)) << "caller " << i;
    }
  }
  std::string all;  // for a failure's message
  for (const Outcome& o : outcomes)
    all += (o.ok ? "got " : "failed: ") + o.value + " after " + std::to_string(o.ms) + " ms\n";
  // Equal numbers mean that no answer the server sent was lost when the other calls on the
  // connection failed.
  EXPECT_EQ(answered, server.answered()) << "every answer reaches its own caller, once:\n" << all;
  EXPECT_LT(answered, kCallers);
}

// ---- Calls on event loops.

// An event loop on a thread of its own, as the HTTP server runs one per core.
class TestLoop {
 public:
  TestLoop()
      : thread_([this] {
          // Set on the loop's own thread before it runs anything, so that handlers posted here
          // find this loop as the current one. thread_ is declared after loop_ and work_, which
          // therefore exist when the thread starts.
          sys::current_loop = &loop_;
          loop_.run();
        }) {}
  ~TestLoop() {
    // Dropping the work guard lets run() return when idle, and stop() makes it return even with
    // handlers or timers outstanding. The join has to come before the members are destroyed,
    // because the thread uses loop_.
    work_.reset();
    loop_.stop();
    thread_.join();
  }
  template <typename F>
  void Post(F f) {
    boost::asio::post(loop_, std::move(f));
  }
  boost::asio::io_context& context() { return loop_; }
  std::thread::id thread_id() const { return thread_.get_id(); }

 private:
  boost::asio::io_context loop_{1};
  // Keeps run() from returning while there is nothing to do, as is the case right after the start.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      loop_.get_executor()};
  std::thread thread_;
};

// Counts answers down; waits for the last one with a bound.
class Countdown {
 public:
  explicit Countdown(int count) : left_(count) {}
  void Done() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Notifying at exactly 0 is enough, since further calls take the count below zero and Wait
    // accepts that. A surplus answer therefore does not upset the waiting; tests that care count
    // the answers themselves.
    if (--left_ == 0) zero_.notify_all();
  }
  bool Wait(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is checked before sleeping, so answers that arrive before Wait is called are
    // not lost. The result is false when the bound passes first.
    return zero_.wait_for(lock, bound, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  int left_;
};

TEST(RedisCacheLoop, AsyncCallsAnswerOnTheCallersLoopAndReadTheirOwnWrites) {
  RedisServer server;
  ASSERT_TRUE(server.running()) << server.Output();
  redisCache cache(OptionsFor(server));
  ASSERT_TRUE(cache.Set("k", "set by a worker", 1h).ok());
  TestLoop loop;

  struct Answer {
    std::thread::id thread;
    bool on_a_loop = false;
    std::string value;  // or the failure's text
  };
  std::mutex mutex;
  std::map<std::string, Answer> answers;
  Countdown pending(3);
  auto record = [&](std::string name) {
    // The name is copied into the callback because record's parameter is gone by the time the
    // answer comes. The map, the mutex and the countdown are the test's locals, captured by
    // reference.
    return [&, name](Result<std::string> got) {
      std::lock_guard<std::mutex> lock(mutex);
      answers[name] = {std::this_thread::get_id(), sys::CurrentLoop() != nullptr,
                       got.ok() ? *got : got.error().message};
      pending.Done();
    };
  };
  loop.Post([&] {
    cache.GetAsync("k", record("hit"));
    // One connection per loop, in order: a Get after a Set sees it.
    cache.SetAsync("own", "written on the loop", 1h);
    cache.GetAsync("own", record("own write"));
  });
  // A caller without a loop is answered on the cache's own loop thread.
  cache.GetAsync("k", record("no loop"));
  ASSERT_TRUE(pending.Wait(3s));

  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(answers["hit"].value, "set by a worker");
  EXPECT_EQ(answers["hit"].thread, loop.thread_id());
  EXPECT_EQ(answers["own write"].value, "written on the loop");
  EXPECT_EQ(answers["own write"].thread, loop.thread_id());
  EXPECT_EQ(answers["no loop"].value, "set by a worker");
  // The answer comes neither on the asking thread nor on the test's loop, yet a loop is current
  // there, which leaves the cache's own.
  EXPECT_NE(answers["no loop"].thread, std::this_thread::get_id());
  EXPECT_NE(answers["no loop"].thread, loop.thread_id());
  EXPECT_TRUE(answers["no loop"].on_a_loop);
  // A blocking call from a thread without a loop sees what was written from the loop.
  EXPECT_EQ(cache.Get("own").value(), "written on the loop");
}

TEST(RedisCacheLoop, ConcurrentCallsOnALoopPipelineOnItsOneConnection) {
  RedisServer server;
  ASSERT_TRUE(server.running()) << server.Output();
  RawRedis admin(server);
  redisCache cache(OptionsFor(server));
  constexpr int kKeys = 8, kLoops = 3, kCalls = 200;
  // Lengths grow by 50 with the key, from no dots to 350, so swapped replies differ in size as
  // well as in number.
  auto value_of = [](int k) { return "value " + std::to_string(k) + std::string(k * 50, '.'); };
  for (int k = 0; k < kKeys; ++k)
    ASSERT_TRUE(cache.Set("p" + std::to_string(k), value_of(k), 1h).ok());
  // Taken after the blocking Sets, so the connection they opened is already included and the
  // difference below is that of the loops.
  const long long connections_before = admin.InfoNumber("stats", "total_connections_received");

  std::vector<std::unique_ptr<TestLoop>> loops;
  for (int l = 0; l < kLoops; ++l) loops.push_back(std::make_unique<TestLoop>());
  std::atomic<int> failed{0}, wrong{0}, off_loop{0};
  // Every loop issues all its calls in one go, then again once the first
  // round is answered and its connection is open.
  auto round = [&] {
    // The callbacks refer to this local, so the round does not return before all 3 * 200 = 600
    // answers are in or five seconds have passed.
    Countdown pending(kLoops * kCalls);
    for (int l = 0; l < kLoops; ++l) {
      loops[l]->Post([&, l] {
        for (int i = 0; i < kCalls; ++i) {
          // As 5 and 8 have no common factor, the calls go through all eight keys before
          // repeating. Loop 0 asks for 0, 5, 2, 7, 4, 1, 6, 3, and the other loops start at their
          // own number.
          const int k = (i * 5 + l) % kKeys;
          cache.GetAsync("p" + std::to_string(k), [&, l, k](Result<std::string> got) {
            if (std::this_thread::get_id() != loops[l]->thread_id()) ++off_loop;
            if (!got.ok())
              ++failed;
            else if (*got != value_of(k))
              ++wrong;
            pending.Done();
          });
        }
      });
    }
    return pending.Wait(5s);
  };
  ASSERT_TRUE(round());
  // Sampled after the first round, so that the second is measured on connections already open and
  // the cost of setting them up stays out.
  const long long reads_before = admin.InfoNumber("stats", "total_reads_processed");
  ASSERT_TRUE(round());
  const long long reads = admin.InfoNumber("stats", "total_reads_processed") - reads_before;

  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong, 0) << "a call got another call's value";
  EXPECT_EQ(off_loop, 0) << "a call was answered on another thread than its loop's";
  EXPECT_EQ(admin.InfoNumber("stats", "total_connections_received") - connections_before, kLoops)
      << "one connection per loop";
  // The INFO reads themselves count too.
  EXPECT_LT(reads, kLoops * kCalls / 10) << reads << " reads for " << kLoops * kCalls << " gets";
  // The admin, the connection of the blocking Sets and one for each of the three loops, five in
  // total.
  EXPECT_EQ(admin.InfoNumber("clients", "connected_clients"), 1 + 1 + kLoops);
}

TEST(RedisCacheLoop, AStalledServerFailsEveryCallOnceAtItsDeadlineAndNeverBlocksTheLoop) {
  SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  RedisOptions options;
  options.address = silent.address();
  redisCache cache(options);
  TestLoop loop;

  // A timer on the same loop keeps ticking through the stall.
  boost::asio::steady_timer tick(loop.context());
  std::atomic<bool> ticking{true};
  std::atomic<long long> ticks{0}, longest_gap_us{0};
  // Each tick arms the next and passes on its own time, so the gap between two ticks shows how
  // long the loop was kept from running handlers. The function refers to itself, which is why it
  // is a named std::function.
  std::function<void(Clock::time_point)> next = [&](Clock::time_point last) {
    tick.expires_after(5ms);
    tick.async_wait([&, last](const boost::system::error_code& ec) {
      // Returning without arming again ends the chain, either on a cancelled timer or once the
      // test clears the flag.
      if (ec || !ticking) return;
      const auto now = Clock::now();
      const long long gap =
          std::chrono::duration_cast<std::chrono::microseconds>(now - last).count();
      // A plain compare and store is enough, since only the loop's thread writes this value; it is
      // atomic for the test thread that reads it.
      if (gap > longest_gap_us) longest_gap_us = gap;
      ++ticks;
      next(now);
    });
  };

  // Calls in two waves: the second goes out while the first waits, and
  // meets its deadline after the first's has retired the connection.
  constexpr int kWave = 20;
  struct Outcome {
    int calls = 0;
    std::string message;
    long long ms = 0;
  };
  std::mutex mutex;
  std::vector<Outcome> outcomes(2 * kWave);
  Countdown pending(2 * kWave);
  boost::asio::steady_timer later(loop.context());
  // The wave's first index is the offset into outcomes, so the waves fill 0 to 19 and 20 to 39.
  // Each call has its own start time, because its deadline counts from there.
  auto issue = [&](int first) {
    for (int i = first; i < first + kWave; ++i) {
      const auto start = Clock::now();
      cache.GetAsync("k" + std::to_string(i), [&, i, start](Result<std::string> got) {
        std::lock_guard<std::mutex> lock(mutex);
        // Counting instead of setting a flag shows a callback that runs twice, which the countdown
        // alone would hide.
        ++outcomes[i].calls;
        outcomes[i].message = got.ok() ? "(succeeded)" : got.error().message;
        outcomes[i].ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        pending.Done();
      });
    }
  };
  loop.Post([&] {
    next(Clock::now());
    issue(0);
    later.expires_after(300ms);
    // By 300 ms the first wave still has most of its second left, so the breaker is closed and
    // these calls are taken on. They have to end with their own time-out at about 1300 ms, not
    // with the first wave's at 1000.
    later.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) issue(kWave);
    });
  });
  ASSERT_TRUE(pending.Wait(4s));
  std::this_thread::sleep_for(200ms);  // room for a second, wrong call
  ticking = false;
  Countdown stopped(1);  // the timers are the loop's until then
  // Timers may not be used from two threads at once, so the cancel is posted to the loop that runs
  // them. Waiting for it ensures that the chain has been told to stop before the results are read.
  loop.Post([&] {
    tick.cancel();
    stopped.Done();
  });
  ASSERT_TRUE(stopped.Wait(1s));

  std::lock_guard<std::mutex> lock(mutex);
  for (int i = 0; i < 2 * kWave; ++i) {
    EXPECT_EQ(outcomes[i].calls, 1) << "call " << i;
    EXPECT_EQ(outcomes[i].message, "redis call timed out") << "call " << i;
    EXPECT_GE(outcomes[i].ms, 950) << "call " << i;
    EXPECT_LE(outcomes[i].ms, qel::testing::WallClockBound(1400)) << "call " << i;
  }
  // A tick every 5 ms over some 1300 ms would make about 260, so the limit allows for a slow
  // machine. A call that blocked the loop until its deadline would show as a gap near 1,000,000
  // us, far above the 150,000 allowed.
  EXPECT_GT(ticks, 100);
  EXPECT_LT(longest_gap_us, 150'000) << "the loop was held up";
}

TEST(RedisCacheLoop, TheCacheAndALoopItUsedMayEndInEitherOrder) {
  RedisServer server;
  ASSERT_TRUE(server.running()) << server.Output();
  RawRedis admin(server);
  auto get_on = [](TestLoop& loop, redisCache& cache, std::string key) {
    // Shared between this function and the callback, so an answer that comes after the wait has
    // ended still has somewhere to go. The pair is built in place from its arguments, as a
    // Countdown holds a mutex and cannot be moved.
    auto answer = std::make_shared<std::pair<Countdown, std::string>>(1, "");
    loop.Post([&cache, key, answer] {
      cache.GetAsync(key, [answer](Result<std::string> got) {
        answer->second = got.ok() ? *got : got.error().message;
        answer->first.Done();
      });
    });
    return answer->first.Wait(3s) ? answer->second : "(no answer)";
  };

  // The loop ends first: the cache goes on, on its own loop and on others.
  {
    redisCache cache(OptionsFor(server));
    ASSERT_TRUE(cache.Set("k", "v", 1h).ok());
    {
      TestLoop loop;
      EXPECT_EQ(get_on(loop, cache, "k"), "v");
    }
    // The loop has ended with the cache's connection on it. The cache must neither touch that loop
    // again nor lose its own connection, and the next loop gets one of its own.
    EXPECT_TRUE(cache.Get("k").ok());
    TestLoop another;
    EXPECT_EQ(get_on(another, cache, "k"), "v");
  }

  // The cache ends first: its connection on the loop closes there, a call
  // still waiting is answered, and the loop runs on.
  TestLoop loop;
  // Held by pointer so that the test can end the cache while the loop declared before it keeps
  // running.
  auto cache = std::make_unique<redisCache>(OptionsFor(server));
  EXPECT_EQ(get_on(loop, *cache, "k"), "v");
  EXPECT_EQ(admin.InfoNumber("clients", "connected_clients"), 1 + 1);
  SilentListener silent;
  RedisOptions stalled;
  stalled.address = silent.address();
  auto stalled_cache = std::make_unique<redisCache>(stalled);
  Countdown waiting(1);
  std::string message;
  loop.Post([&] {
    stalled_cache->GetAsync("k", [&](Result<std::string> got) {
      message = got.ok() ? "(succeeded)" : got.error().message;
      waiting.Done();
    });
  });
  // The call waits on the silent peer once its connection is in the backlog.
  ASSERT_TRUE(silent.WaitForConnection(1s));
  cache.reset();
  stalled_cache.reset();
  // The bound is half of the one-second deadline, so an answer within it comes from the cache
  // being closed and not from the time running out. The text below confirms it.
  ASSERT_TRUE(waiting.Wait(500ms));
  EXPECT_EQ(message, "redis cache closed");
  long long clients = 0;
  // The server notices a closed connection a little later, so the count is polled up to 100 times
  // with 20 ms between, about two seconds.
  for (int i = 0; i < 100 && (clients = admin.InfoNumber("clients", "connected_clients")) != 1; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clients, 1) << "only the admin is left";
  Countdown ran(1);
  loop.Post([&] { ran.Done(); });
  EXPECT_TRUE(ran.Wait(1s));
}

// What an asynchronous call handed its callback, and on which thread.
template <typename T>
struct AsyncAnswer {
  std::optional<T> value;  // empty: no answer in time
  std::thread::id thread;
};

// Makes `call` (given the callback) from `loop`, or from this thread when it
// is null, and waits for its answer with a bound.
template <typename T, typename Call>
AsyncAnswer<T> AnswerOf(TestLoop* loop, Call call) {
  // Owned by the callback as well as by this function, so that an answer after the three seconds
  // does not write into a finished call's locals.
  auto state = std::make_shared<std::pair<Countdown, AsyncAnswer<T>>>(1, AsyncAnswer<T>{});
  auto ask = [state, call = std::move(call)]() mutable {
    call([state](T got) {
      state->second.value.emplace(std::move(got));
      state->second.thread = std::this_thread::get_id();
      // Comes after the value and the thread are stored. The countdown's mutex then makes both
      // visible to the thread that waits.
      state->first.Done();
    });
  };
  if (loop != nullptr)
    loop->Post(std::move(ask));
  else
    ask();
  // On a time-out the state is left alone, since a late callback could be writing to it, and an
  // answer without a value is returned.
  if (!state->first.Wait(3s)) return {};
  return state->second;
}

using Many = std::vector<Result<std::string>>;

AsyncAnswer<Many> GetMany(redisCache& cache, std::vector<std::string> keys, TestLoop* loop) {
  // The lambda is mutable because it gives its keys away to the cache. It can therefore be called
  // once, which is how AnswerOf uses it.
  return AnswerOf<Many>(loop, [&cache, keys = std::move(keys)](auto done) mutable {
    cache.GetManyAsync(std::move(keys), std::move(done));
  });
}

// A value as it is, "(miss)" for a kNotFound miss, else "(failed: <message>)".
std::vector<std::string> TextsOf(const Many& got) {
  std::vector<std::string> texts;
  for (const auto& one : got) {
    if (one.ok())
      texts.push_back(*one);
    else if (one.error().code == ErrorCode::kNotFound)
      texts.push_back("(miss)");
    else
      texts.push_back("(failed: " + one.error().message + ")");
  }
  return texts;
}

TEST(RedisCacheLoop, GetManyAnswersEachKeyInOrderWithOneMget) {
  RedisServer server;
  ASSERT_TRUE(server.running()) << server.Output();
  RawRedis admin(server);
  redisCache cache(OptionsFor(server));
  // The lengths count the NUL bytes: 7 for the key and 15 for the value. The value contains a
  // complete Redis command, so a parser has to skip it by its length to find the next element of
  // the reply.
  const std::string binary_key("key\0\r\n\xff", 7), binary_value("\0*1\r\n$3\r\nget\r\n\xfe", 15);
  const std::string large(60'000, '\xa5');  // a reply that spans many reads
  ASSERT_TRUE(cache.Set("a", "value of a", 1h).ok());
  ASSERT_TRUE(cache.Set("b", "value of b", 1h).ok());
  ASSERT_TRUE(cache.Set("empty", "", 1h).ok());
  ASSERT_TRUE(cache.Set(binary_key, binary_value, 1h).ok());
  ASSERT_TRUE(cache.Set("large", large, 1h).ok());
  ASSERT_TRUE(cache.Set("short", "v", 5ms).ok());
  ASSERT_EQ(admin.Run({"RPUSH", "list", "x"}), "1");
  std::this_thread::sleep_for(30ms);  // "short" expires
  TestLoop loop;

  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::vector<std::string> texts;
  };
  // Answers go by position, so a key given twice is answered twice and "b", "a", "b" gives three
  // values. MGET reports a key that holds a list as nil, hence a miss here, where a single Get
  // fails with WRONGTYPE. An expired key is a miss as well.
  const Case cases[] = {
      {"all present", {"a", "b"}, {"value of a", "value of b"}},
      {"some missing", {"never", "a", "not/set"}, {"(miss)", "value of a", "(miss)"}},
      {"one missing key", {"never"}, {"(miss)"}},
      {"an expired key", {"short", "b"}, {"(miss)", "value of b"}},
      {"a key twice", {"b", "a", "b"}, {"value of b", "value of a", "value of b"}},
      {"binary bytes", {binary_key, "empty"}, {binary_value, ""}},
      {"a large value", {"a", "large", "b"}, {"value of a", large, "value of b"}},
      {"a key of another type", {"list", "a"}, {"(miss)", "value of a"}},
      {"no keys", {}, {}},
  };
  for (const Case& c : cases) {
    for (TestLoop* from : {&loop, static_cast<TestLoop*>(nullptr)}) {
      SCOPED_TRACE(std::string(c.name) + (from ? ", from a loop" : ", from no loop"));
      // Reset for every run, so that the counts below belong to this one call.
      admin.Run({"CONFIG", "RESETSTAT"});
      const auto got = GetMany(cache, c.keys, from);
      ASSERT_TRUE(got.value.has_value()) << "no answer";
      EXPECT_EQ(TextsOf(*got.value), c.texts);
      if (from != nullptr) {
        EXPECT_EQ(got.thread, loop.thread_id()) << "answered on the caller's loop";
      }
      // Redis rejects an MGET without keys, so an empty list has to be answered without sending
      // anything.
      EXPECT_EQ(admin.Attempts("mget"), c.keys.empty() ? 0 : 1) << "one command for all keys";
      EXPECT_EQ(admin.Attempts("get"), 0);
    }
  }
}

TEST(RedisCacheLoop, AFailedGetManyFailsEveryKeyAsGetAsyncDoesWithinTheDeadline) {
  RedisServer server;
  ASSERT_TRUE(server.running()) << server.Output();
  RawRedis admin(server);
  // A user who may read only keys under "app:": an "mget" with any other key
  // is refused as a whole.
  ASSERT_EQ(admin.Run({"ACL", "SETUSER", "app", "on", ">app-pass", "~app:*", "+@all"}), "OK");
  RedisOptions as_app = OptionsFor(server);
  as_app.username = "app";
  as_app.password = "app-pass";
  redisCache refusing(as_app);
  RedisServer stopped_server;
  ASSERT_TRUE(stopped_server.running()) << stopped_server.Output();
  redisCache stopped(OptionsFor(stopped_server));
  ASSERT_TRUE(stopped.Set("k", "v", 1h).ok());  // its connection goes stale with the server
  stopped_server.Stop();
  SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  RedisOptions options;
  options.address = silent.address();
  // A deadline miss opens a cache's breaker: each call that is to meet the
  // silence itself gets a cache of its own.
  std::vector<std::unique_ptr<redisCache>> fresh;
  // A new cache for each use, kept alive to the end of the test. The vector holds pointers, so
  // references handed out earlier stay valid when it grows.
  auto fresh_stalled = [&]() -> redisCache& {
    fresh.push_back(std::make_unique<redisCache>(options));
    return *fresh.back();
  };
  redisCache tripped(options);
  // Uses up the first deadline beforehand. The listener does not answer probes either, so this
  // cache's breaker stays open and its later calls are refused at once.
  ASSERT_EQ(FailureOf(tripped.Get("k")), "redis call timed out");
  TestLoop loop;

  struct Case {
    const char* name;
    // The caches of the "mget" and of the single get.
    std::function<redisCache&()> many_cache, single_cache;
    bool unavailable;  // else refused for good
    std::chrono::milliseconds at_least, at_most;
  };
  // Wraps an existing cache to fit the case's function type. The return type is spelled out
  // because a lambda would otherwise deduce a plain redisCache and try to copy it.
  auto just = [](redisCache& cache) { return [&cache]() -> redisCache& { return cache; }; };
  // The times are bounds for the "mget" alone. Both a missed deadline and a refusal by the breaker
  // count as unavailable, while a refused permission does not, as trying again would not help.
  const Case cases[] = {
      {"a stopped server", just(stopped), just(stopped), true, 0ms, 400ms},
      {"a server that never answers", fresh_stalled, fresh_stalled, true, 950ms, 1500ms},
      {"a server that did not answer before", just(tripped), just(tripped), true, 0ms, 100ms},
      {"a key the user may not read", just(refusing), just(refusing), false, 0ms, 400ms},
  };
  for (const Case& c : cases) {
    for (TestLoop* from : {&loop, static_cast<TestLoop*>(nullptr)}) {
      SCOPED_TRACE(std::string(c.name) + (from ? ", from a loop" : ", from no loop"));
      AsyncAnswer<Many> many;
      // Both caches are fetched before the clock starts, so making a new one is not part of the
      // measured time. For the silent server they are two different caches; on a shared one the
      // single get would meet the open breaker and report another text than the "mget".
      redisCache& many_cache = c.many_cache();
      redisCache& single_cache = c.single_cache();
      const auto took = Timed([&] { many = GetMany(many_cache, {"app:k", "k", "app:k"}, from); });
      const auto single = AnswerOf<Result<std::string>>(
          from, [&single_cache](auto done) { single_cache.GetAsync("k", std::move(done)); });
      ASSERT_TRUE(many.value.has_value() && single.value.has_value()) << "no answer";
      ASSERT_FALSE(single.value->ok());
      EXPECT_EQ(single.value->error().IsUnavailable(), c.unavailable)
          << single.value->error().message;
      // One failure per requested position, the repeated key included, and each with the code and
      // text the single get reports.
      ASSERT_EQ(many.value->size(), 3u);
      for (const auto& one : *many.value) {
        ASSERT_FALSE(one.ok());
        EXPECT_EQ(one.error().code, single.value->error().code);
        EXPECT_EQ(one.error().message, single.value->error().message);
      }
      EXPECT_GE(took, c.at_least);
      EXPECT_LE(took, qel::testing::WallClockBound(c.at_most));
    }
  }
}

// The cache factory's settings: `vars` as the environment would give them.
config::Config Settings(const config::Variables& vars) {
  auto config = config::Load(vars, 1024);
  // An ASSERT cannot be used in a function that returns a value, so a failed load is recorded here
  // and a default Config handed back to let the caller go on.
  EXPECT_TRUE(config) << config.error().message;
  return config ? *config : config::Config{};
}

TEST(CacheFactory, BuildsTheRedisCacheFromTheSettingsWithTheRedisFlag) {
  RedisServer server({.password = "factory-pw"});
  ASSERT_TRUE(server.running()) << server.Output();
  RawRedis admin(server);
  ASSERT_EQ(admin.Run({"ACL", "SETUSER", "svc", "on", ">svc-pw", "~*", "+@all"}), "OK");
  config::Variables vars = {
      {"REDIS_URL", server.address()}, {"REDIS_USERNAME", "svc"}, {"REDIS_PASSWORD", "svc-pw"}};

  // The Redis variables are all set here, so this shows that the profile decides and not the
  // presence of an address.
  vars["PROFILE"] = "legacy,s3";
  EXPECT_NE(dynamic_cast<inMemCache*>(NewManager(Settings(vars)).get()), nullptr);
  // The last profile has "redis" in the middle of a word: the flag is looked for as a part of the
  // text, not as an item of a comma-separated list.
  for (const char* profile : {"redis", "legacy,s3,redis", "s3redislegacy"}) {
    const long long connections_before = admin.InfoNumber("stats", "total_connections_received");
    vars["PROFILE"] = profile;
    auto cache = NewManager(Settings(vars));
    ASSERT_NE(dynamic_cast<redisCache*>(cache.get()), nullptr) << profile;
    EXPECT_EQ(admin.InfoNumber("stats", "total_connections_received"), connections_before)
        << "no connection at construction";
    // The first call opens the connection and logs in as "svc". The profile's name is the key, so
    // the admin can check one of them afterwards.
    EXPECT_TRUE(cache->Set(profile, "v", 1h).ok()) << profile;
  }
  EXPECT_EQ(admin.Run({"GET", "legacy,s3,redis"}), "v");
}

// ---- Addresses that would need a resolver: only inside a network namespace
// that has nothing but loopback. The test binary re-runs itself there in a
// helper mode that starts before the test framework.

constexpr const char* kNamespaceHelperVariable = "QEL_REDIS_NAMESPACE_HELPER";

// Runs without the test framework's reporting, so failures are printed to stderr and counted. The
// result becomes the exit status: 0 when all went well, 1 when a check failed and 2 when the
// server did not start.
int RunNamespaceHelper() {
  int failures = 0;
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "namespace helper: %s\n", what.c_str());
    ++failures;
  };
  // Nobody else can hold 6379 in a namespace of our own.
  RedisServerOptions fixed_port;
  fixed_port.port = 6379;
  RedisServer server(fixed_port);
  if (!server.running()) {
    fail("redis-server did not start on 6379: " + server.Output());
    return 2;
  }
  RawRedis admin(server);

  {
    auto cache = NewManager(Settings({{"PROFILE", "redis"}}));
    if (auto set = cache->Set("default", "reached", 1h); !set.ok())
      fail("unset REDIS_URL: " + set.error().message);
    // Asks the server itself, so a Set that reported success without reaching port 6379 is
    // noticed.
    if (admin.Run({"GET", "default"}) != "reached") fail("unset REDIS_URL did not reach :6379");
  }
  // Reads the key the block above stored through another cache object, so the empty address has to
  // lead to the same server as the unset one.
  if (auto got = NewManager(Settings({{"PROFILE", "redis"}, {"REDIS_URL", ""}}))->Get("default");
      !got.ok() || *got != "reached")
    fail("empty REDIS_URL did not reach localhost:6379");

  // A server is listening on the very port these addresses name. If the cache took off the scheme
  // and connected, the calls would succeed and leave "url-form" behind, which the check after the
  // loop looks for.
  for (const char* url : {"redis://localhost:6379", "redis://127.0.0.1:6379",
                          "redis://:secret@localhost:6379/0", "tcp://localhost:6379"}) {
    auto cache = NewManager(Settings({{"PROFILE", "redis"}, {"REDIS_URL", url}}));
    const auto start = Clock::now();
    auto set = cache->Set("url-form", "should not arrive", 1h);
    auto got = cache->Get("default");
    const auto took = Clock::now() - start;
    if (set.ok() || got.ok()) fail(std::string("a call succeeded with ") + url);
    // The limit is for the Set and the Get together.
    if (took > 3s) fail(std::string("calls took too long with ") + url);
    if (!set.ok() && set.error().message.find("secret") != std::string::npos)
      fail("an error text carries the URL's password");
  }
  if (admin.Run({"GET", "url-form"}) != "(nil)") fail("a URL-form address reached the server");
  return failures == 0 ? 0 : 1;
}

// Initialized before main, so with the variable set the process does the helper's work and ends
// without starting a test. _exit also skips static destructors and exit handlers, which belong to
// a normal run. The value itself has no use.
[[maybe_unused]] const bool kNamespaceHelperRan = [] {
  if (std::getenv(kNamespaceHelperVariable) != nullptr) ::_exit(RunNamespaceHelper());
  return false;
}();

// Runs `argv` to its end within `timeout`; its wait status, or -1.
int RunToEnd(std::vector<std::string> argv, std::map<std::string, std::string> env,
             std::string* output = nullptr) {
  qel::testing::ChildProcess child(std::move(argv), std::move(env));
  if (!child.started()) return -1;
  int status = child.Stop(0, 60s);  // signal 0: only wait
  // Filled in after a time-out too, so that a helper that hung can still show what it printed; it
  // stays untouched if the program did not start.
  if (output) *output = child.Stdout() + child.Stderr();
  return status;
}

TEST(RedisCacheNamespace, UrlFormAddressesNeverConnectAndAnEmptyOneMeansLocalhost) {
  const std::string unshare = qel::testing::FindProgram("unshare");
  const std::string ip = qel::testing::FindProgram("ip");
  if (unshare.empty() || ip.empty()) GTEST_SKIP() << "unshare or ip is not installed";
  std::map<std::string, std::string> env;
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;

  // A user namespace as well when we are not root; plain -n when we are.
  std::vector<std::string> isolate;
  // "-rn" makes a user namespace in which we are root, which some systems forbid; "-n" alone needs
  // real root. Each is tried by bringing up the loopback device, which is down in a new network
  // namespace, and the first that works is kept.
  for (const char* flags : {"-rn", "-n"}) {
    int status = RunToEnd({unshare, flags, ip, "link", "set", "lo", "up"}, env);
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      isolate = {unshare, flags};
      break;
    }
  }
  if (isolate.empty()) GTEST_SKIP() << "no loopback-only network namespace can be made here";

  // The link is resolved here, in the test process. Inside the shell started below, the same path
  // would name the shell.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> argv = isolate;
  // With "sh -c" the words after the script become $0 and $1, here the ip program and this binary,
  // and the quotes keep paths with spaces whole. exec replaces the shell, so the status that comes
  // back is the helper's own.
  argv.insert(argv.end(), {"/bin/sh", "-c", "\"$0\" link set lo up && exec \"$1\"", ip, self});
  // Makes the static initializer above take over in the new process. It is set after the trial
  // runs, which do not start this binary.
  env[kNamespaceHelperVariable] = "1";
  std::string output;
  int status = RunToEnd(argv, env, &output);
  ASSERT_NE(status, -1) << "the helper did not end in time";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

}  // namespace
}  // namespace qel::cache
