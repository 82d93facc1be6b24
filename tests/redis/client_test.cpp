// The Redis client against a real redis-server: any command with each shape
// of reply, on a loop and off the loops, and channels listened to by many on
// one connection.

#include "redis/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "support/eventually.h"
#include "support/fake_redis.h"
#include "support/redis_server.h"
#include "sys/current_loop.h"

namespace qel::redis {
namespace {

using qel::testing::Eventually;

using namespace std::chrono_literals;
using testing::RedisServer;

// An event loop on a thread of its own, as the HTTP server runs them.
class TestLoop {
 public:
  TestLoop()
      : thread_([this] {
          sys::current_loop = &loop_;
          loop_.run();
        }) {}
  ~TestLoop() {
    work_.reset();
    loop_.stop();
    thread_.join();
  }
  template <typename F>
  void Post(F f) {
    boost::asio::post(loop_, std::move(f));
  }

 private:
  boost::asio::io_context loop_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      loop_.get_executor()};
  std::thread thread_;
};

Options OptionsFor(const RedisServer& server) {
  Options options;
  options.address = server.address();
  options.password = server.password();
  return options;
}

// A reply as text: "OK", ":3", "(nil)", "[:1 a (nil)]", or "error: ..." .
std::string Show(const Result<Reply>& reply) {
  if (!reply) return "error: " + reply.error().message;
  std::function<std::string(const Reply&)> show = [&](const Reply& r) -> std::string {
    switch (r.type) {
      case Reply::Type::kString:
      case Reply::Type::kStatus:
        return r.text;
      case Reply::Type::kInteger:
        return ":" + std::to_string(r.integer);
      case Reply::Type::kNil:
        return "(nil)";
      case Reply::Type::kArray: {
        std::string out = "[";
        for (const Reply& e : r.elements) out += (out.size() > 1 ? " " : "") + show(e);
        return out + "]";
      }
    }
    return "?";
  };
  return show(*reply);
}

// The commands the pending marks, readiness and the checks send, in order
// (each step may depend on the one before), with what each must answer: off
// the loops (blocking) and from a loop (answered on it).
TEST(RedisClient, EveryShapeOfReplyOnALoopAndOffTheLoops) {
  RedisServer server({.password = "client-test-pw"});
  ASSERT_TRUE(server.running()) << server.Output();
  struct Step {
    std::vector<std::string> args;
    std::string expected;  // as Show gives it; a prefix for errors
  };
  const std::string big(70 * 1024, 'b');
  const std::vector<Step> steps = {
      {{"PING"}, "PONG"},
      {{"SET", "k", "v", "NX", "PX", "60000"}, "OK"},
      {{"SET", "k", "w", "NX", "PX", "60000"}, "(nil)"},  // taken: not set
      {{"GET", "k"}, "v"},
      {{"EVAL", "return {1, 'a', false}", "0"}, "[:1 a (nil)]"},
      {{"EVAL", "return redis.status_reply('FINE')", "0"}, "FINE"},
      {{"EVAL", "return redis.call('GET', KEYS[1]) .. ARGV[1]", "1", "k", "!"}, "v!"},
      {{"SCRIPT", "LOAD", "return 7"}, ""},  // its digest, then EVALSHA of that
      {{"PUBLISH", "nobody-listens", "m"}, ":0"},
      {{"EVAL", "return redis.error_reply('NOPE not today')", "0"}, "error: NOPE not today"},
      {{"SET", "big", big}, "OK"},
      // Over the bound: the connection is closed, and the call after works.
      {{"GET", "big"}, "error: redis reply over 64 KiB"},
      {{"GET", "k"}, "v"},
  };
  Client client(OptionsFor(server));
  TestLoop loop;
  for (const bool on_loop : {false, true}) {
    SCOPED_TRACE(on_loop ? "on a loop" : "off the loops");
    ASSERT_EQ(Show(client.CallAndWait({"DEL", "k"})).front(), ':');
    std::string sha;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.args.front() + " " + (step.args.size() > 1 ? step.args[1] : ""));
      Result<Reply> reply = Error{"not answered"};
      if (on_loop) {
        std::promise<Result<Reply>> answered;
        auto future = answered.get_future();
        loop.Post([&] {
          client.Call(step.args,
                      [&answered](Result<Reply> r) { answered.set_value(std::move(r)); });
        });
        ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
        reply = future.get();
      } else {
        reply = client.CallAndWait(step.args);
      }
      if (step.args[0] == "SCRIPT") {
        ASSERT_TRUE(reply) << Show(reply);
        sha = reply->text;
        EXPECT_EQ(Show(client.CallAndWait({"EVALSHA", sha, "0"})), ":7");
        continue;
      }
      const std::string shown = Show(reply);
      if (step.expected.rfind("error: ", 0) == 0)
        EXPECT_EQ(shown.rfind(step.expected, 0), 0u) << shown;
      else
        EXPECT_EQ(shown, step.expected);
    }
  }
}

// Listeners on a few channels: one connection subscribes for all of them,
// each listener hears only its channel, a channel whose last listener left
// is no longer subscribed to, and after the server restarts every listener
// is cued again (its channel subscribed to anew).
TEST(RedisClient, ListenersShareOneSubscribingConnection) {
  RedisServer server;
  ASSERT_TRUE(server.running()) << server.Output();
  Client client(OptionsFor(server));
  Client admin(OptionsFor(server));
  constexpr int kChannels = 5, kPerChannel = 8;
  std::atomic<int> cues[kChannels][kPerChannel] = {};
  std::vector<std::uint64_t> ids[kChannels];
  for (int c = 0; c < kChannels; ++c)
    for (int l = 0; l < kPerChannel; ++l)
      ids[c].push_back(client.Listen("chan-" + std::to_string(c), [&cues, c, l] { ++cues[c][l]; }));
  auto all_cued_at_least = [&](int n) {
    for (auto& channel : cues)
      for (auto& count : channel)
        if (count.load() < n) return false;
    return true;
  };
  // Cued once subscribed.
  ASSERT_TRUE(Eventually([&] { return all_cued_at_least(1); }));

  // One connection subscribed, to every channel.
  auto subscribed_connections = [&] {
    Result<Reply> list = admin.CallAndWait({"CLIENT", "LIST"});
    if (!list) return -1;
    std::istringstream lines(list->text);
    int n = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.find(" sub=0 ") == std::string::npos && line.find(" sub=") != std::string::npos) ++n;
    return n;
  };
  EXPECT_EQ(subscribed_connections(), 1);
  EXPECT_EQ(Show(admin.CallAndWait({"PUBSUB", "NUMSUB", "chan-0", "chan-4"})),
            "[chan-0 :1 chan-4 :1]");

  // A message reaches the listeners of its channel only.
  EXPECT_EQ(Show(admin.CallAndWait({"PUBLISH", "chan-2", "settled"})), ":1");
  ASSERT_TRUE(Eventually([&] {
    for (auto& count : cues[2])
      if (count.load() < 2) return false;
    return true;
  }));
  for (int c = 0; c < kChannels; ++c) {
    if (c == 2) continue;
    for (auto& count : cues[c]) EXPECT_EQ(count.load(), 1) << "channel " << c;
  }

  // The last listener of a channel leaves: it is unsubscribed.
  for (std::uint64_t id : ids[0]) client.Unlisten(id);
  EXPECT_TRUE(Eventually([&] {
    return Show(admin.CallAndWait({"PUBSUB", "NUMSUB", "chan-0"})) == "[chan-0 :0]";
  }));

  // A restart: the listeners left are cued again once resubscribed.
  server.Stop();
  ASSERT_TRUE(server.Start()) << server.Output();
  EXPECT_TRUE(Eventually([&] {
    for (int c = 1; c < kChannels; ++c)
      for (auto& count : cues[c])
        if (count.load() < (c == 2 ? 3 : 2)) return false;
    return true;
  }));
  EXPECT_EQ(Show(admin.CallAndWait({"PUBSUB", "NUMSUB", "chan-0", "chan-1"})),
            "[chan-0 :0 chan-1 :1]");
  EXPECT_EQ(subscribed_connections(), 1);
  for (int c = 1; c < kChannels; ++c)
    for (std::uint64_t id : ids[c]) client.Unlisten(id);
}

// A server that reads commands and answers none: the commands out on a
// connection without replies are bounded in bytes, and a call past the
// bound fails at once instead of piling up in the client's buffers.
TEST(RedisClient, CommandsOutUnansweredAreBoundedInBytes) {
  testing::FakeRedis fake({});
  ASSERT_TRUE(fake.ok());
  fake.Hang(true);
  Options options;
  options.address = fake.address();
  options.call_deadline = 3s;
  Client client(options);
  constexpr int kCalls = 200;  // 12.5 MiB of 64,000-byte values
  const std::string value(64000, 'v');
  std::mutex mutex;
  std::map<std::string, int> outcomes;
  std::promise<void> all;
  int left = kCalls;
  for (int i = 0; i < kCalls; ++i)
    client.Call({"SET", "k" + std::to_string(i), value}, [&](Result<Reply> r) {
      std::lock_guard<std::mutex> lock(mutex);
      ++outcomes[r ? std::string("answered") : r.error().message];
      if (--left == 0) all.set_value();
    });
  ASSERT_EQ(all.get_future().wait_for(20s), std::future_status::ready);
  // 8 MiB out: 131 commands; the rest fail at once.
  EXPECT_EQ(outcomes["redis connection backed up"], kCalls - 131);
  EXPECT_EQ(outcomes["redis call timed out"], 131);
  fake.Hang(false);
}

}  // namespace
}  // namespace qel::redis
