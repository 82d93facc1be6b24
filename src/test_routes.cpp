// Routes of the test build only (qel_testing): handlers that fail or block
// on purpose, on either side of the event loop's hand-off.

#include "test_routes.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/query.h"
#include "sys/mutex.h"
#include "work/pool.h"

namespace qel {

void SetupTestEndpoints(http::Router& router) {
  // Blocks its worker for ?ms=N milliseconds, then answers 200 "slept".
  router.Handle("GET", "/__test/sleep", [](const http::Request& request, http::Response& response) {
    http::Query query = http::ParseQuery(request.raw_query);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::atoi(std::string(query.Get("ms")).c_str())));
    response.body = "slept";
  });

  // Holds its worker until GET /__test/release; GET /__test/held tells, on
  // the loop, how many are held and how many tasks wait for the I/O pool.
  struct Latch {
    sys::Mutex mutex;
    sys::CondVar opened;
    int held GUARDED_BY(mutex) = 0;
    bool open GUARDED_BY(mutex) = false;
  };
  auto latch = std::make_shared<Latch>();
  router.Handle("GET", "/__test/hold", [latch](const http::Request&, http::Response& response) {
    sys::MutexLock lock(latch->mutex);
    ++latch->held;
    while (!latch->open) latch->opened.Wait(latch->mutex);
    --latch->held;
    response.body = "released";
  });
  http::Router::Options held;
  held.on_loop = [latch](const http::Request&, http::Response& response,
                         const http::Reply&) -> http::LoopOutcome {
    sys::MutexLock lock(latch->mutex);
    response.body = "held=" + std::to_string(latch->held) +
                    " queued=" + std::to_string(work::Pool::Io().queued());
    return http::LoopOutcome::kAnswered;
  };
  router.Handle("GET", "/__test/held", nullptr, std::move(held));
  http::Router::Options release;
  release.on_loop = [latch](const http::Request&, http::Response& response,
                            const http::Reply&) -> http::LoopOutcome {
    {
      sys::MutexLock lock(latch->mutex);
      latch->open = true;
    }
    latch->opened.NotifyAll();
    response.body = "open";
    return http::LoopOutcome::kAnswered;
  };
  router.Handle("GET", "/__test/release", nullptr, std::move(release));

  // Fails on the event loop, before any hand-off.
  http::Router::Options on_loop;
  on_loop.on_loop = [](const http::Request&, http::Response&,
                       const http::Reply&) -> http::LoopOutcome {
    throw std::runtime_error("deliberate failure on the event loop");
  };
  router.Handle("GET", "/__test/fail-on-loop", nullptr, std::move(on_loop));

  // Takes its body, then fails where ?at= says: "consume" or "finish".
  struct FailingSink final : http::BodySink {
    explicit FailingSink(bool in_consume) : in_consume(in_consume) {}
    bool Consume(std::string_view) override {
      if (in_consume) throw std::runtime_error("deliberate failure while taking the body");
      return true;
    }
    void Finish(http::Response&) override {
      throw std::runtime_error("deliberate failure after the body");
    }
    bool in_consume;
  };
  http::Router::Options sink;
  sink.body_sink = [](const http::Request& request) -> std::unique_ptr<http::BodySink> {
    http::Query query = http::ParseQuery(request.raw_query);
    return std::make_unique<FailingSink>(query.Get("at") == "consume");
  };
  router.Handle("POST", "/__test/fail-sink", nullptr, std::move(sink));

  router.Handle("GET", "/__test/fail", [](const http::Request&, http::Response& response) {
    response.SetHeader("X-Half-Done", "yes");
    throw std::runtime_error("deliberate failure for the recovery tests");
  });

  // Makes the listener fail, as a broken network stack would, and holds the
  // request. Should the route table be destroyed while the request is still
  // in hand, its witness says so on standard error.
  struct Witness {
    std::atomic<bool> in_hand{false};
    ~Witness() {
      if (in_hand.load()) (void)!::write(2, "route table destroyed while serving\n", 36);
    }
  };
  auto witness = std::make_shared<Witness>();
  router.Handle("GET", "/__test/break-listener", [witness](const http::Request&, http::Response&) {
    witness->in_hand.store(true);
    for (int fd = 0; fd < 1024; ++fd) {
      int listening = 0;
      socklen_t size = sizeof listening;
      if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening)
        ::shutdown(fd, SHUT_RD);
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
  });
}

}  // namespace qel
