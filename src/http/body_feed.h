#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/message.h"
#include "mem/budget.h"

namespace qel::http {

class WorkGate;

// A request's body on its way into its route's BodySink: the pieces the
// parser has read and the sink has not yet taken, handed to the sink on the
// work pool a batch at a time, then its FinishLater, whose answer comes back
// on the loop. The feed itself lives on the connection's loop and every
// member function runs there; the pool tasks it posts reach only a handle
// made for them (the sink and the frozen request it reads), never the feed
// or the connection, and post what they learn back to the loop.
class BodyFeed {
 public:
  // What the connection hears, on its loop.
  struct Listener {
    // The sink took a batch: reading may resume (see behind()).
    std::function<void()> taken;
    // The sink's answer (500 when it failed), once the body was finished.
    std::function<void(Response)> answered;
  };

  // Batches handed to the sink at a time, and the most kept for it while
  // it is busy.
  static constexpr std::size_t kFeedBytes = 256 * 1024;
  static constexpr std::size_t kMaxPendingBytes = 1024 * 1024;

  BodyFeed(WorkGate& pool, boost::asio::any_io_executor loop);
  ~BodyFeed();
  BodyFeed(const BodyFeed&) = delete;
  BodyFeed& operator=(const BodyFeed&) = delete;

  // Starts feeding a body into `sink`; a null sink stands for one that could
  // not be made (reported already): the body is read and answered 500.
  // `owner` is kept alive by the work in flight (the connection).
  void Begin(std::unique_ptr<BodySink> sink, std::shared_ptr<const Request> request,
             std::shared_ptr<void> owner, Listener listener);
  // Whether a body is being fed (from Begin until the answer or Abandon).
  bool active() const { return active_; }
  // Where the parser appends the body; null when the sink takes no more.
  std::string* buffer();
  // Hands the sink what is buffered, when it is a batch or `body_done`;
  // once the body is done and taken, finishes the sink.
  void Submit(bool body_done);
  // More than the most kept waits for a busy sink: stop reading.
  bool behind() const { return feeding_ && pending_.size() >= kMaxPendingBytes; }
  // The sink is making its answer (from the body's end until `answered`).
  bool finishing() const { return finishing_; }
  // Whether the sink keeps its body in memory (BodySink::HoldsBody).
  bool holds_body() const { return holds_body_; }
  // Memory granted for the body: kept while the sink lives (it holds the
  // body until its answer), given back when it goes. Dropped at once when
  // no body is fed.
  void Hold(mem::Budget::Grant grant);
  // Gives back what Hold kept, for a body that asks for all of it again at
  // once.
  void GiveBackHeld();
  // The client left while the sink makes its answer: the sink is told
  // through its Completion.
  void ClientGone();
  // The body is given up (refused, cut short, or the connection closed):
  // nothing more is heard; the sink goes on a worker once none uses it.
  void Abandon();

 private:
  struct Handle;

  void OnTaken(bool wants_more, bool failed);
  void Finish();
  void OnAnswered(Response response);
  // Sends the handle off to be destroyed on a worker (a sink may remove
  // files when it goes).
  void DropHandle();

  WorkGate& pool_;
  boost::asio::any_io_executor loop_;
  std::shared_ptr<Handle> handle_;
  std::shared_ptr<void> owner_;
  Listener listener_;
  std::shared_ptr<Completion::State> completion_;
  std::string pending_;  // parsed, not yet handed to the sink
  bool active_ = false;
  bool wants_more_ = false;
  bool failed_ = false;     // the sink failed (reported): answered 500
  bool feeding_ = false;    // a Consume runs on the pool
  bool body_done_ = false;  // the parser has read the whole body
  bool finishing_ = false;
  bool holds_body_ = false;
  // Counts the feed's bodies and their ends: what the pool reports for one
  // that has ended is dropped.
  std::uint64_t generation_ = 0;
};

}  // namespace qel::http
