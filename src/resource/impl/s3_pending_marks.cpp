#include "resource/impl/s3_pending_marks.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <cstdlib>
#include <future>
#include <random>
#include <vector>

#include "log/service_log.h"
#include "redis/client.h"
#include "sys/current_loop.h"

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

using redis::Reply;
using Clock = std::chrono::steady_clock;
using State = PendingMarks::State;

std::string RandomId() {
  std::random_device device;
  std::uint64_t bits = (std::uint64_t{device()} << 32) | device();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return text;
}

State StateOf(const Reply& mark) {
  if (mark.type == Reply::Type::kNil) return State::kNone;
  if (mark.type != Reply::Type::kString) return State::kUnknown;
  return mark.text == kFailed ? State::kFailed : State::kPending;
}

redis::Options ClientOptions(const RedisMarksOptions& marks) {
  redis::Options options;
  options.address = marks.address;
  options.username = marks.username;
  options.password = marks.password;
  options.call_deadline = marks.deadline;
  options.connect_timeout = marks.deadline;
  return options;
}

class RedisPendingMarks final : public PendingMarks,
                                public std::enable_shared_from_this<RedisPendingMarks> {
 public:
  explicit RedisPendingMarks(RedisMarksOptions options)
      : options_(std::move(options)),
        client_(redis::SharedClient(ClientOptions(options_))),
        instance_(RandomId()) {}

  void SetPending(std::string_view path, std::uint64_t sequence) override {
    const std::string key = Key(path), value = Value(sequence);
    const std::string ttl = std::to_string(options_.mark_ttl.count());
    (void)Command({"SET", key, value, "PX", ttl});
  }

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
    auto reply =
        Command({"EVAL", kVersionScript, "1", std::string(kVersionKey), std::to_string(floor)});
    if (!reply) return Error{"pending marks: no version from Redis", ErrorCode::kUnavailable};
    std::uint64_t version = 0;
    if (reply->type == Reply::Type::kString) {
      const std::string& text = reply->text;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), version);
      if (ec == std::errc() && end == text.data() + text.size() && version >= floor) return version;
    }
    return Error{"pending marks: Redis gave no version number", ErrorCode::kUnavailable};
  }

  Lock TakeUploadLock(std::string_view path, std::uint64_t sequence) override {
    auto reply = Command({"EVAL", kLockScript, "1", LockKey(path), Value(sequence),
                          std::to_string(options_.mark_ttl.count())});
    if (!reply || reply->type != Reply::Type::kInteger) return Lock::kUnknown;
    return reply->integer == 1 ? Lock::kOurs : Lock::kOthers;
  }

  Lock CheckUploadLock(std::string_view path, std::uint64_t sequence) override {
    auto reply = Command({"GET", LockKey(path)});
    if (!reply) return Lock::kUnknown;
    if (reply->type == Reply::Type::kString && reply->text == Value(sequence)) return Lock::kOurs;
    return Lock::kOthers;
  }

  void ReleaseUploadLock(std::string_view path, std::uint64_t sequence) override {
    (void)Command({"EVAL", kUnlockScript, "1", LockKey(path), Value(sequence)});
  }

  State Check(std::string_view path) override {
    auto reply = Command({"GET", Key(path)});
    if (!reply) return State::kUnknown;
    return StateOf(*reply);
  }

  State WaitUntilSettled(std::string_view path, Clock::time_point deadline) override {
    if (Paused()) return State::kUnknown;
    // The wait itself runs on the client's own loop, as every waiter's does
    // there or on its caller's loop: one subscription for them all.
    boost::asio::io_context& own = client_->OwnLoop();
    if (sys::CurrentLoop() == &own) return State::kUnknown;  // would wait for itself
    auto outcome = std::make_shared<std::promise<State>>();
    std::future<State> settled = outcome->get_future();
    boost::asio::post(
        own, [self = shared_from_this(), path = std::string(path), deadline, outcome] {
          self->WhenSettled(path, deadline, [outcome](State state) { outcome->set_value(state); });
        });
    // The loop answers by the deadline; the grace covers a loop that is late.
    if (settled.wait_until(std::max(deadline, Clock::now()) + options_.deadline * 2) !=
        std::future_status::ready)
      return State::kUnknown;
    return settled.get();
  }

  void WhenSettled(std::string_view path, Clock::time_point deadline,
                   std::function<void(State)> done) override;

 private:
  static constexpr std::chrono::milliseconds kPoll{500};
  static constexpr std::chrono::seconds kPause{1};
  class Wait;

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

  bool Paused() const { return Clock::now().time_since_epoch().count() < pause_until_.load(); }

  // Runs one command and waits for its reply; an Error on any failure
  // (then Redis is left alone for kPause, unless Redis itself refused it).
  Result<Reply> Command(std::vector<std::string> args) {
    if (Paused()) return Error{"pending marks: Redis paused", ErrorCode::kUnavailable};
    return Noted(client_->CallAndWait(std::move(args)));
  }

  // Notes what a reply tells of Redis: away, back, or a refusal.
  Result<Reply> Noted(Result<Reply> reply) {
    if (!reply) {
      // An error reply is Redis refusing this command: Redis answers.
      if (reply.error().code != ErrorCode::kUnknown) {
        pause_until_.store((Clock::now() + kPause).time_since_epoch().count());
        away_.store(true);
      }
      Warn(reply.error().message);
      return reply;
    }
    if (away_.exchange(false)) {
      log::Print("pending marks: Redis at " + options_.address +
                 " answers again; the marks of saves spooled here are put back within seconds");
      quiet_until_.store(0);  // the next outage is told at once
    }
    return reply;
  }

  // One log line per outage, not one per call.
  void Warn(const std::string& why) {
    const auto now = Clock::now().time_since_epoch().count();
    if (now < quiet_until_.load()) return;
    quiet_until_.store((Clock::now() + std::chrono::seconds(60)).time_since_epoch().count());
    log::Print("pending marks: " + why + "; presigns rely on this instance's own saves meanwhile");
  }

  const RedisMarksOptions options_;
  const std::shared_ptr<redis::Client> client_;
  const std::string instance_;
  std::atomic<std::int64_t> pause_until_{0};
  std::atomic<std::int64_t> quiet_until_{0};
  std::atomic<bool> away_{false};  // the last call found Redis away
};

// One waiter for a path's mark to go, on one loop: it reads the mark, and
// again once the shared subscription to the path's channel is in place, at
// every message there and every kPoll (should a message be missed, or the
// subscription be down), until the mark is gone or failed or the deadline.
// Holds no thread; lives on its loop, kept by its timers' handlers.
class RedisPendingMarks::Wait : public std::enable_shared_from_this<Wait> {
 public:
  Wait(std::shared_ptr<RedisPendingMarks> marks, boost::asio::io_context& loop, std::string path,
       Clock::time_point deadline, std::function<void(State)> done)
      : marks_(std::move(marks)),
        loop_(loop),
        path_(std::move(path)),
        deadline_(deadline),
        done_(std::move(done)),
        poll_(loop),
        give_up_(loop) {}

  void Start() {
    give_up_.expires_at(deadline_);
    give_up_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Finish(State::kPending);
    });
    Read(/*first=*/true);
  }

 private:
  void Read(bool first) {
    if (finished_) return;
    if (reading_) {
      again_ = true;
      return;
    }
    reading_ = true;
    marks_->client_->Call({"GET", marks_->Key(path_)},
                          [self = shared_from_this(), first](Result<Reply> reply) {
                            self->reading_ = false;
                            self->Read(first, self->marks_->Noted(std::move(reply)));
                          });
  }

  void Read(bool first, Result<Reply> reply) {
    if (finished_) return;
    const State state = reply ? StateOf(*reply) : State::kUnknown;
    if (state != State::kPending) return Finish(state);
    if (first) Listen();
    if (std::exchange(again_, false)) return Read(false);
    ArmPoll();
  }

  void Listen() {
    std::weak_ptr<Wait> weak = weak_from_this();
    boost::asio::io_context* loop = &loop_;
    listener_ = marks_->client_->Listen(marks_->Channel(path_), [weak, loop] {
      boost::asio::post(*loop, [weak] {
        if (auto self = weak.lock()) self->Read(false);
      });
    });
  }

  void ArmPoll() {
    poll_.expires_after(std::min<Clock::duration>(kPoll, deadline_ - Clock::now()));
    poll_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Read(false);
    });
  }

  void Finish(State state) {
    if (finished_) return;
    finished_ = true;
    poll_.cancel();
    give_up_.cancel();
    if (listener_ != 0) marks_->client_->Unlisten(listener_);
    auto done = std::move(done_);
    done(state);
  }

  const std::shared_ptr<RedisPendingMarks> marks_;
  boost::asio::io_context& loop_;
  const std::string path_;
  const Clock::time_point deadline_;
  std::function<void(State)> done_;
  boost::asio::steady_timer poll_;
  boost::asio::steady_timer give_up_;
  std::uint64_t listener_ = 0;
  bool finished_ = false;
  bool reading_ = false;
  bool again_ = false;  // a cue came while a read was out
};

void RedisPendingMarks::WhenSettled(std::string_view path, Clock::time_point deadline,
                                    std::function<void(State)> done) {
  boost::asio::io_context* loop = sys::CurrentLoop();
  if (loop == nullptr) loop = &client_->OwnLoop();
  if (Paused()) {
    boost::asio::post(*loop, [done = std::move(done)] { done(State::kUnknown); });
    return;
  }
  auto wait = std::make_shared<Wait>(shared_from_this(), *loop, std::string(path), deadline,
                                     std::move(done));
  if (sys::CurrentLoop() == loop)
    wait->Start();
  else
    boost::asio::post(*loop, [wait] { wait->Start(); });
}

}  // namespace

std::shared_ptr<PendingMarks> NewRedisPendingMarks(RedisMarksOptions options) {
  return std::make_shared<RedisPendingMarks>(std::move(options));
}

std::string PendingMarkKey(std::string_view path) {
  return std::string(kKeyPrefix) + std::string(path);
}

}  // namespace qel::resource
