/*
 * Routes Redis commands to an event loop: the calling thread's if it has one, otherwise a loop
 * thread the client starts on first need. Commands carry the shared state with them to whichever
 * loop runs them. Channel listening goes to the client's own loop, the one place where the
 * subscriber is made and used. Destruction therefore closes the subscriber on that loop before the
 * thread is joined.
 */
#include "redis/client.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <map>
#include <thread>
#include <tuple>

#include "redis/subscriber.h"
#include "sys/current_loop.h"

namespace qel::redis {
namespace {

namespace asio = boost::asio;

std::uint64_t NextClientId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Members are destroyed in reverse order, so the subscriber and the work guard go before the loop
// they refer to. The thread must be joined by then, as destroying a joinable std::thread
// terminates the process.
struct Client::Own {
  asio::io_context loop{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{loop.get_executor()};
  std::thread thread;
  // Made and used on `loop` only.
  std::shared_ptr<Subscriber> subscriber;
};

Client::Client(Options options)
    : shared_(std::make_shared<::qel::cache::redis::Shared>(NextClientId(), std::move(options))) {}

Client::~Client() {
  if (own_ && OnOwnLoop()) {
    // The last holder let go in a handler of the client's own loop (a
    // waiter finishing there): the loop ends after this handler, and another
    // thread joins it and frees it.
    if (own_->subscriber) own_->subscriber->Close();
    own_->subscriber.reset();
    own_->loop.stop();
    // A thread cannot join itself, and freeing the loop here would destroy it while its run() is
    // still on the stack.
    std::thread([own = std::move(own_)]() mutable {
      own->thread.join();
      own.reset();
    }).detach();
  } else if (own_) {
    // The subscriber closes on its own loop, before the loop stops.
    asio::post(own_->loop, [own = own_.get()] {
      // The raw pointer is still good here, because the struct is freed only after the join below.
      if (own->subscriber) own->subscriber->Close();
      own->subscriber.reset();
      own->loop.stop();
    });
    own_->work.reset();
    own_->thread.join();
    own_.reset();  // its connections close with it
  }
  ::qel::cache::redis::CloseEverywhere(*shared_);
}

asio::io_context& Client::OwnLoop() {
  std::call_once(started_, [this] {
    own_ = std::make_unique<Own>();
    asio::io_context* loop = &own_->loop;
    own_->thread = std::thread([loop] {
      sys::current_loop = loop;
      loop->run();
    });
    // The release store pairs with the acquire load in OnOwnLoop, which answers false until the
    // pointer is published.
    own_loop_.store(loop, std::memory_order_release);
  });
  return own_->loop;
}

bool Client::OnOwnLoop() const {
  asio::io_context* own = own_loop_.load(std::memory_order_acquire);
  return own != nullptr && sys::CurrentLoop() == own;
}

void Client::PostToOwn(Command command) {
  asio::io_context& own = OwnLoop();
  asio::post(own, [&own, shared = shared_, command = std::move(command)]() mutable {
    ::qel::cache::redis::Submit(own, shared, std::move(command));
  });
}

void Client::Submit(Command command) {
  if (asio::io_context* loop = sys::CurrentLoop()) {
    ::qel::cache::redis::Submit(*loop, shared_, std::move(command));
    return;
  }
  PostToOwn(std::move(command));
}

namespace {

Command CallCommand(const Options& options, std::vector<std::string> args) {
  Command command;
  command.op = Command::Op::kCall;
  command.args = std::move(args);
  // The deadline is fixed before the command is queued, so time spent waiting for the loop counts
  // against it.
  command.deadline = std::chrono::steady_clock::now() + options.call_deadline;
  return command;
}

}  // namespace

void Client::Call(std::vector<std::string> args, std::function<void(Result<Reply>)> done) {
  Command command = CallCommand(shared_->options, std::move(args));
  command.replied = std::move(done);
  Submit(std::move(command));
}

Result<Reply> Client::CallAndWait(std::vector<std::string> args) {
  // This uses the client's own loop even if the calling thread has another one, since that thread
  // is blocked while it waits and could not serve the command.
  return RunAndWait<Result<Reply>>(CallCommand(shared_->options, std::move(args)));
}

std::uint64_t Client::Listen(std::string channel, std::function<void()> cue) {
  const std::uint64_t id = next_listener_.fetch_add(1, std::memory_order_relaxed);
  asio::io_context& own = OwnLoop();
  asio::post(own, [this, &own, id, channel = std::move(channel), cue = std::move(cue)]() mutable {
    if (!own_->subscriber) own_->subscriber = std::make_shared<Subscriber>(own, shared_->options);
    own_->subscriber->Add(id, std::move(channel), std::move(cue));
  });
  return id;
}

void Client::Unlisten(std::uint64_t id) {
  asio::post(OwnLoop(), [this, id] {
    if (own_->subscriber) own_->subscriber->Remove(id);
  });
}

std::shared_ptr<Client> SharedClient(const Options& options) {
  using Key = std::tuple<std::string, std::string, std::string>;
  struct Clients {
    sys::Mutex mutex;
    std::map<Key, std::weak_ptr<Client>> by_key GUARDED_BY(mutex);
  };
  static Clients clients;
  // Held from the lookup until the slot is filled, so that two first users with the same key
  // cannot each make a client.
  sys::MutexLock lock(clients.mutex);
  std::weak_ptr<Client>& slot =
      clients.by_key[Key{options.address, options.username, options.password}];
  if (auto client = slot.lock()) return client;
  // Entries of clients gone are few (one per set of credentials ever used).
  auto client = std::make_shared<Client>(options);
  slot = client;
  return client;
}

}  // namespace qel::redis
