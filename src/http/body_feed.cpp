#include "http/body_feed.h"

#include <boost/asio/post.hpp>
#include <exception>
#include <future>
#include <utility>
#include <vector>

#include "http/recovery.h"
#include "http/work_gate.h"
#include "sys/mutex.h"

namespace qel::http {

namespace asio = boost::asio;

// What the pool tasks of one body share: the sink, used by one task at a
// time (each is posted after the previous one has reported back on the
// loop), and the request as it was when its head was read.
struct BodyFeed::Handle {
  std::unique_ptr<BodySink> sink;
  std::shared_ptr<const Request> request;
  // The memory the sink's body was admitted with; touched on the loop only,
  // given back with the sink.
  std::vector<mem::Budget::Grant> held;
};

struct Completion::State {
  sys::Mutex mutex;
  bool answered GUARDED_BY(mutex) = false;
  bool gone GUARDED_BY(mutex) = false;
  std::function<void()> on_gone GUARDED_BY(mutex);
  // Posts the answer to the connection's loop.
  std::function<void(Response)> deliver GUARDED_BY(mutex);
  // The sink and what it reads, alive until the answer is given.
  std::shared_ptr<void> keep GUARDED_BY(mutex);

  // The client left before the answer.
  void Gone() {
    std::function<void()> fn;
    {
      sys::MutexLock lock(mutex);
      if (answered || gone) return;
      gone = true;
      fn = std::move(on_gone);
    }
    if (fn) fn();
  }
};

void Completion::operator()(Response response) const {
  std::function<void(Response)> deliver;
  std::shared_ptr<void> keep;
  std::function<void()> on_gone;
  {
    sys::MutexLock lock(state_->mutex);
    if (state_->answered) return;
    state_->answered = true;
    deliver = std::move(state_->deliver);
    keep = std::move(state_->keep);
    on_gone = std::move(state_->on_gone);
  }
  if (before_) (*before_)(response);
  deliver(std::move(response));
}

Completion Completion::Then(std::function<void(Response&)> before) const {
  auto chained = std::make_shared<const Before>(
      [before = std::move(before), outer = before_](Response& response) {
        before(response);
        if (outer) (*outer)(response);
      });
  return Completion(state_, std::move(chained));
}

bool Completion::abandoned() const {
  sys::MutexLock lock(state_->mutex);
  return state_->gone;
}

void Completion::OnAbandoned(std::function<void()> fn) const {
  {
    sys::MutexLock lock(state_->mutex);
    if (state_->answered) return;
    if (!state_->gone) {
      state_->on_gone = std::move(fn);
      return;
    }
  }
  fn();
}

Response FinishAndWait(BodySink& sink) {
  auto answer = std::make_shared<std::promise<Response>>();
  auto state = std::make_shared<Completion::State>();
  {
    sys::MutexLock lock(state->mutex);  // not shared yet; taken for the analysis
    state->deliver = [answer](Response response) { answer->set_value(std::move(response)); };
  }
  std::future<Response> answered = answer->get_future();
  sink.FinishLater(Completion(state));
  return answered.get();
}

BodyFeed::BodyFeed(WorkGate& pool, asio::any_io_executor loop)
    : pool_(pool), loop_(std::move(loop)) {}

BodyFeed::~BodyFeed() {
  DropHandle();
}

void BodyFeed::Begin(std::unique_ptr<BodySink> sink, std::shared_ptr<const Request> request,
                     std::shared_ptr<void> owner, Listener listener) {
  DropHandle();
  ++generation_;
  failed_ = sink == nullptr;
  wants_more_ = !failed_;
  holds_body_ = sink != nullptr && sink->HoldsBody();
  handle_ = std::make_shared<Handle>(Handle{std::move(sink), std::move(request), {}});
  owner_ = std::move(owner);
  listener_ = std::move(listener);
  pending_.clear();
  active_ = true;
  feeding_ = false;
  body_done_ = false;
  finishing_ = false;
}

std::string* BodyFeed::buffer() {
  return active_ && wants_more_ && !failed_ ? &pending_ : nullptr;
}

void BodyFeed::Hold(mem::Budget::Grant grant) {
  if (active_ && handle_) handle_->held.push_back(std::move(grant));
}

void BodyFeed::GiveBackHeld() {
  if (handle_) handle_->held.clear();
}

void BodyFeed::Submit(bool body_done) {
  body_done_ = body_done_ || body_done;
  if (!active_ || feeding_ || finishing_) return;
  if (!pending_.empty() && wants_more_ && !failed_ &&
      (pending_.size() >= kFeedBytes || body_done_)) {
    feeding_ = true;
    auto piece = std::make_shared<std::string>(std::move(pending_));
    pending_ = std::string();
    pool_.Post([handle = handle_, piece, loop = loop_, owner = owner_, feed = this,
                generation = generation_]() mutable {
      bool wants_more = true;
      bool failed = false;
      try {
        wants_more = handle->sink->Consume(*piece);
      } catch (...) {
        // Reported on the thread that failed; answered 500 after the body.
        Response unused;
        Recover(*handle->request, unused, std::current_exception());
        failed = true;
      }
      piece.reset();
      handle.reset();
      asio::post(loop, [owner = std::move(owner), feed, generation, wants_more, failed] {
        if (feed->generation_ == generation) feed->OnTaken(wants_more, failed);
      });
    });
    return;
  }
  if (body_done_) Finish();
}

void BodyFeed::OnTaken(bool wants_more, bool failed) {
  feeding_ = false;
  if (failed) failed_ = true;
  if (!wants_more) wants_more_ = false;
  if (!wants_more_ || failed_) pending_.clear();
  Submit(false);
  if (active_ && listener_.taken) listener_.taken();
}

void BodyFeed::Finish() {
  finishing_ = true;
  auto state = std::make_shared<Completion::State>();
  {
    sys::MutexLock lock(state->mutex);  // not shared yet; taken for the analysis
    state->deliver = [loop = loop_, owner = owner_, feed = this,
                      generation = generation_](Response response) {
      asio::post(loop, [owner, feed, generation, response = std::move(response)]() mutable {
        if (feed->generation_ == generation) feed->OnAnswered(std::move(response));
      });
    };
    state->keep = handle_;
  }
  completion_ = state;
  Completion done(state);
  if (failed_) {
    Response response;
    response.status = 500;  // reported when it failed
    return done(std::move(response));
  }
  pool_.Post([handle = handle_, done = std::move(done)] {
    try {
      handle->sink->FinishLater(done);
    } catch (...) {
      Response response;
      Recover(*handle->request, response, std::current_exception());
      done(std::move(response));
    }
  });
}

void BodyFeed::OnAnswered(Response response) {
  auto owner = std::move(owner_);  // alive to the end of this call
  Listener listener = std::move(listener_);
  ++generation_;
  active_ = false;
  finishing_ = false;
  completion_.reset();
  DropHandle();
  if (listener.answered) listener.answered(std::move(response));
}

void BodyFeed::ClientGone() {
  if (completion_) completion_->Gone();
}

void BodyFeed::Abandon() {
  ++generation_;
  if (!active_) return;
  active_ = false;
  feeding_ = false;
  finishing_ = false;
  pending_ = std::string();
  if (completion_) completion_->Gone();  // whatever it waits for, nobody does now
  completion_.reset();
  listener_ = Listener{};
  DropHandle();
  // It may hold the last reference to this feed's connection, whose member
  // function is running.
  asio::post(loop_, [owner = std::move(owner_)] {});
}

void BodyFeed::DropHandle() {
  if (handle_) pool_.Post([handle = std::move(handle_)] {});
}

}  // namespace qel::http
