#include "resource/impl/s3_pending_marks.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "log/service_log.h"
#include "redis/blocking.h"

namespace qel::resource {

namespace {

// The URL cache keeps its URLs in the same Redis under the raw store paths.
// A mark's key (and a channel's name) begins with an element, up to its
// first "/", that holds ':', and the S3 store refuses every path whose first
// element (its bucket) is not letters, digits, '.', '-' and '_' before the
// cache sees it: no path can name a mark. The names stay as they were, since
// instances of the previous release share this Redis during a rolling
// upgrade and must go on seeing each other's marks.
constexpr std::string_view kKeyPrefix = "qel:pending:";
constexpr std::string_view kLockPrefix = "qel:upload-lock:";
constexpr std::string_view kVersionKey = "qel:save-version";
constexpr std::string_view kChannelPrefix = "qel:settled:";
constexpr std::string_view kFailed = "failed";

// Clears or fails the mark when it is still the caller's, then tells waiters.
constexpr const char* kSettleScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then "
    "  if ARGV[2] == '1' then redis.call('SET', KEYS[1], 'failed', 'PX', ARGV[3]) "
    "  else redis.call('DEL', KEYS[1]) end "
    "  redis.call('PUBLISH', ARGV[4], ARGV[2]) return 1 end "
    "return 0";
// Extends the mark where it is still the caller's, and puts it back where it
// is gone (lost with Redis's data, or lapsed while Redis could not be
// reached) while the save is still spooled; extends the upload lock where it
// is the caller's. A newer save's mark, or a failure, stays as it is.
constexpr const char* kRefreshScript =
    "local mark = redis.call('GET', KEYS[1]) "
    "if mark == ARGV[1] then redis.call('PEXPIRE', KEYS[1], ARGV[2]) "
    "elseif not mark then redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) end "
    "if redis.call('GET', KEYS[2]) == ARGV[1] then redis.call('PEXPIRE', KEYS[2], ARGV[2]) end "
    "return 1";
// The next save version: above the last one handed out, and at least the
// caller's floor (its clock in microseconds), so versions also grow when the
// counter was lost with Redis's data.
constexpr const char* kVersionScript =
    "local last = tonumber(redis.call('GET', KEYS[1]) or '0') "
    "local v = tonumber(ARGV[1]) "
    "if v <= last then v = last + 1 end "
    "redis.call('SET', KEYS[1], string.format('%.0f', v)) "
    "return string.format('%.0f', v)";
// Takes the lock unless another holds it (it is the caller's again when it
// already was).
constexpr const char* kLockScript =
    "local held = redis.call('GET', KEYS[1]) "
    "if held == ARGV[1] or not held then "
    "  redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) return 1 end "
    "return 0";
constexpr const char* kUnlockScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end "
    "return 0";

using redis::BlockingConnection;
using redis::Reply;
using Connection = std::unique_ptr<BlockingConnection>;

std::string RandomId() {
  std::random_device device;
  std::uint64_t bits = (std::uint64_t{device()} << 32) | device();
  // Sixteen hex digits for 64 bits, plus the closing null.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return text;
}

class RedisPendingMarks final : public PendingMarks {
 public:
  explicit RedisPendingMarks(RedisMarksOptions options)
      : options_(std::move(options)),
        endpoint_(redis::Endpoint::Parse(options_.address)),
        instance_(RandomId()) {}

  // Sets the mark without looking at the old one: the newest save takes over from an earlier save
  // of any instance, and from a "failed" left behind.
  void SetPending(std::string_view path, std::uint64_t sequence) override {
    const std::string key = Key(path), value = Value(sequence);
    const std::string ttl = std::to_string(options_.mark_ttl.count());
    (void)Command({"SET", key, value, "PX", ttl});
  }

  // The compare and the change run as one script, which Redis executes without other commands in
  // between; as separate commands, another save's SET could slip in and be deleted. If the mark
  // now ends in ":8", clearing sequence 7 changes nothing and publishes nothing.
  void Clear(std::string_view path, std::uint64_t sequence, bool failed) override {
    const std::string key = Key(path), value = Value(sequence);
    (void)Command({"EVAL", kSettleScript, "1", key, value, failed ? "1" : "0",
                   std::to_string(options_.failed_ttl.count()), Channel(path)});
  }

  void Refresh(const std::vector<std::pair<std::string, std::uint64_t>>& alive) override {
    const std::string ttl = std::to_string(options_.mark_ttl.count());
    for (const auto& [path, sequence] : alive) {
      if (!Command({"EVAL", kRefreshScript, "2", Key(path), LockKey(path), Value(sequence), ttl}))
        return;
    }
  }

  Result<std::uint64_t> NextVersion(std::uint64_t floor) override {
    Reply reply =
        Command({"EVAL", kVersionScript, "1", std::string(kVersionKey), std::to_string(floor)});
    if (!reply) return Error{"pending marks: no version from Redis", ErrorCode::kUnavailable};
    std::uint64_t version = 0;
    if (reply->type == REDIS_REPLY_STRING) {
      auto [end, ec] = std::from_chars(reply->str, reply->str + reply->len, version);
      if (ec == std::errc() && end == reply->str + reply->len && version >= floor) return version;
    }
    return Error{"pending marks: Redis gave no version number", ErrorCode::kUnavailable};
  }

  Lock TakeUploadLock(std::string_view path, std::uint64_t sequence) override {
    Reply reply = Command({"EVAL", kLockScript, "1", LockKey(path), Value(sequence),
                           std::to_string(options_.mark_ttl.count())});
    if (!reply || reply->type != REDIS_REPLY_INTEGER) return Lock::kUnknown;
    return reply->integer == 1 ? Lock::kOurs : Lock::kOthers;
  }

  Lock CheckUploadLock(std::string_view path, std::uint64_t sequence) override {
    Reply reply = Command({"GET", LockKey(path)});
    if (!reply) return Lock::kUnknown;
    if (reply->type == REDIS_REPLY_STRING &&
        std::string_view(reply->str, reply->len) == Value(sequence))
      return Lock::kOurs;
    return Lock::kOthers;
  }

  void ReleaseUploadLock(std::string_view path, std::uint64_t sequence) override {
    (void)Command({"EVAL", kUnlockScript, "1", LockKey(path), Value(sequence)});
  }

  State Check(std::string_view path) override {
    Reply reply = Command({"GET", Key(path)});
    if (!reply) return State::kUnknown;
    if (reply->type == REDIS_REPLY_NIL) return State::kNone;
    if (reply->type != REDIS_REPLY_STRING) return State::kUnknown;
    // Any text other than "failed" is some instance's pending mark; whose it is does not matter
    // here.
    return std::string_view(reply->str, reply->len) == kFailed ? State::kFailed : State::kPending;
  }

  State WaitUntilSettled(std::string_view path,
                         std::chrono::steady_clock::time_point deadline) override {
    State state = Check(path);
    if (state != State::kPending) return state;
    // A connection of its own that listens on the path's channel; the key is
    // read again after subscribing and after every message or quiet spell.
    Connection listener = Connect();
    if (listener) {
      auto subscribed = listener->Command({"SUBSCRIBE", Channel(path)});
      if (!subscribed || (*subscribed)->type == REDIS_REPLY_ERROR) listener.reset();
    }
    for (;;) {
      state = Check(path);
      if (state != State::kPending) return state;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return State::kPending;
      const auto quiet = std::min<std::chrono::milliseconds>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
              std::chrono::milliseconds(1),
          kPoll);
      if (listener) {
        // Any message, or a quiet spell, is a cue to read the key again;
        // a broken listener leaves polling.
        auto message = listener->NextReply(quiet);
        if (!message && message.error().code != ErrorCode::kTimeout) listener.reset();
      } else {
        std::this_thread::sleep_for(quiet);
      }
    }
  }

 private:
  static constexpr std::chrono::milliseconds kPoll{500};
  static constexpr std::chrono::seconds kPause{1};

  std::string Key(std::string_view path) const {
    return std::string(kKeyPrefix) + std::string(path);
  }
  std::string LockKey(std::string_view path) const {
    return std::string(kLockPrefix) + std::string(path);
  }
  std::string Channel(std::string_view path) const {
    return std::string(kChannelPrefix) + std::string(path);
  }
  std::string Value(std::uint64_t sequence) const {
    return instance_ + ":" + std::to_string(sequence);
  }

  // A new connection, authenticated, or null. Never logs the password.
  Connection Connect() {
    auto opened = BlockingConnection::Open(endpoint_, options_.deadline);
    if (!opened) return nullptr;
    Connection c = std::move(*opened);
    if (!options_.password.empty()) {
      // Built whole rather than grown: g++ 14 warns (falsely) on the push_back
      // after an initializer list, which -Werror turns into a failed build.
      const std::vector<std::string> auth =
          options_.username.empty()
              ? std::vector<std::string>{"AUTH", options_.password}
              : std::vector<std::string>{"AUTH", options_.username, options_.password};
      auto authed = c->Command(auth);
      if (!authed || (*authed)->type == REDIS_REPLY_ERROR) {
        Warn("authentication rejected");
        return nullptr;
      }
    }
    return c;
  }

  // Runs one command on a pooled connection; null on any failure (then
  // Redis is left alone for kPause).
  Reply Command(std::vector<std::string> args) {
    if (std::chrono::steady_clock::now().time_since_epoch().count() < pause_until_.load())
      return nullptr;
    Connection c;
    {
      std::lock_guard lock(pool_mutex_);
      if (!idle_.empty()) {
        c = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (c && !c->InStep()) {
      // What is waiting there answers no command of ours: reading it as the
      // reply to the next one would tell that one a wrong state.
      Warn("redis sent a reply no command asked for; connection closed");
      c.reset();
    }
    const bool pooled = c != nullptr;
    if (!c) c = Connect();
    if (!c) return Failed("cannot connect to " + options_.address);
    auto reply = c->Command(args);
    if (!reply && pooled && reply.error().code != ErrorCode::kTimeout) {
      // A connection kept from before a Redis restart, closed under it: once
      // more on a new one, so that a restart costs no call.
      c = Connect();
      if (!c) return Failed("cannot connect to " + options_.address);
      reply = c->Command(args);
    }
    if (!reply) return Failed(reply.error().message);
    if (away_.exchange(false)) {
      log::Print("pending marks: Redis at " + options_.address +
                 " answers again; the marks of saves spooled here are put back within seconds");
      quiet_until_.store(0);  // the next outage is told at once
    }
    if ((*reply)->type == REDIS_REPLY_ERROR) {
      Warn(std::string((*reply)->str, (*reply)->len));
      Keep(std::move(c));
      return nullptr;
    }
    Keep(std::move(c));
    return std::move(*reply);
  }

  void Keep(Connection c) {
    std::lock_guard lock(pool_mutex_);
    if (idle_.size() < 8) idle_.push_back(std::move(c));
  }

  Reply Failed(const std::string& why) {
    pause_until_.store((std::chrono::steady_clock::now() + kPause).time_since_epoch().count());
    away_.store(true);
    Warn(why);
    return nullptr;
  }

  // One log line per outage, not one per call.
  void Warn(const std::string& why) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    // All reasons share this quiet minute: after "authentication rejected" the "cannot connect"
    // that follows from it is not printed.
    if (now < quiet_until_.load()) return;
    quiet_until_.store(
        (std::chrono::steady_clock::now() + std::chrono::seconds(60)).time_since_epoch().count());
    log::Print("pending marks: " + why + "; presigns rely on this instance's own saves meanwhile");
  }

  const RedisMarksOptions options_;
  const redis::Endpoint endpoint_;
  const std::string instance_;
  std::mutex pool_mutex_;
  std::vector<Connection> idle_;
  std::atomic<std::int64_t> pause_until_{0};
  std::atomic<std::int64_t> quiet_until_{0};
  std::atomic<bool> away_{false};  // the last call found Redis away
};

}  // namespace

std::shared_ptr<PendingMarks> NewRedisPendingMarks(RedisMarksOptions options) {
  return std::make_shared<RedisPendingMarks>(std::move(options));
}

std::string PendingMarkKey(std::string_view path) {
  // Must build the same text as RedisPendingMarks::Key, or a reader would look in the wrong place:
  // "a/b" gives "qel:pending:a/b".
  return std::string(kKeyPrefix) + std::string(path);
}

}  // namespace qel::resource
