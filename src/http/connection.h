#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "http/body_feed.h"
#include "http/message.h"
#include "http/request_parser.h"
#include "http/router.h"
#include "http/server_core.h"

namespace qel::http {

// The client's address of an accepted socket as the logs show it ("::1",
// "127.0.0.1" also when it came mapped into IPv6); empty when unknown.
std::string PeerAddressText(const boost::asio::ip::tcp::socket& socket);

// One accepted connection: reads requests one after another, routes each,
// runs its handler on the loop or hands it to the work pool, writes the
// answer, and waits for the next. Lives on one loop: every member function
// runs on that loop's thread, and no other thread touches its members. What
// a pool task reads is handed to it as its own (the request, frozen once its
// head is read; the answer's stream; the body feed's handle), and it posts
// its result back to the loop; it keeps the connection alive meanwhile,
// nothing more. Ends itself (closing the socket) on any failure, refusal or
// time-out; owned by the handlers in flight, not by the server.
class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  // `idle_order`: from core.idle_order at the accept.
  Connection(ServerCore& core, Loop& loop, boost::asio::ip::tcp::socket socket,
             Clock::time_point accepted, std::string peer_ip, std::uint64_t idle_order);
  ~Connection();

  void Start();
  // Closes the connection if it waits for a request (server shutdown).
  void CloseIfIdle();
  // Closes the connection if it still waits for a request with nothing of
  // one read (a new connection needs its slot); otherwise lets the acceptor
  // look again.
  void CloseForRoom();

 private:
  enum class State {
    kIdle,      // waiting for the first byte of a head
    kHead,      // a head is arriving
    kBody,      // a body is arriving (taken by a sink or dropped)
    kHandling,  // the handler works on the answer
    kWriting,   // the answer is going out
    kDraining,  // after a refusal: reading what the client still sends
    kClosed,
  };

  // Reading.
  void WaitReadable();
  void ReadSome();
  // Past a few steps in a row, posts `next` to the loop instead; true then.
  bool YieldIfDeep(void (Connection::*next)());
  void OnRead(const boost::system::error_code& ec, std::size_t n);
  void Process();
  void ProcessHead();
  void OnHead();
  void StartBody();
  void ProcessBody();
  // A body its sink keeps in memory is read only as far as the memory budget
  // has admitted it: true while it waits for the next admission (asked for
  // here), reading nothing meanwhile.
  bool WaitsForMemory();
  void OnMemoryGranted(std::uint64_t generation, std::uint64_t bytes, mem::Budget::Grant grant);
  void StopWaitingForMemory();

  // Deadlines: one timer, re-armed for each state.
  void SetDeadline(Clock::time_point deadline);
  void OnTimer();
  Clock::time_point BodyDeadline() const;

  // Body sinks (see BodyFeed).
  void OnFeedTaken();
  // The sink makes its answer: the connection waits, watching whether the
  // client leaves meanwhile.
  void EnterHandling();
  void WatchClient();

  // Handling.
  void Dispatch();
  void RunOffLoop(const Handler& handler);
  // Runs the route's loop handler; true when it handed the request on (the
  // caller goes on), false when it answered or will answer through a Reply.
  bool RunLoopHandler();
  Reply MakeReply();
  void OnAnswer(Response response);

  // Writing.
  void Write(bool logged, bool keep_alive_allowed = true);
  void AfterHead();
  void AfterBuffers();
  void DropOffLoop();
  void WriteBuffers();
  void SendFilePart();
  void PullPiece();
  void OnPiece(Result<std::string> piece);
  void OnAnswerWritten();
  void FailWrite(std::string reason, bool broken);
  void Refuse(const ParseOutcome& refusal);
  // Counts an answer no route gave in the metrics (route="other").
  void CountUnrouted(int status);

  // Lists the connection among its loop's idle ones, and takes it off.
  void ListIdle();
  void UnlistIdle();

  void NextRequest();
  void DrainThenClose();
  void Close();
  void LogRequest(int status, std::vector<std::string> errors);
  std::string WriteWhere() const;

  ServerCore& core_;
  Loop& loop_;
  boost::asio::ip::tcp::socket socket_;
  // The one deadline of the current state; the timer fires at it or earlier
  // (then it is set again), so moving the deadline later costs no timer call.
  boost::asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timer_expiry_;
  bool timer_armed_ = false;
  std::uint64_t timer_generation_ = 0;
  State state_ = State::kIdle;
  int depth_ = 0;  // steps taken in a row without waiting on the loop
  std::string peer_ip_;
  boost::asio::ip::tcp::endpoint local_, peer_;
  std::uint64_t idle_order_;  // when its current or next idle period began
  bool idle_listed_ = false;

  // The request in hand and what arrived beyond what was parsed. The
  // parser fills `head_`; once the head is in, it is frozen into `request_`,
  // which handlers and pool tasks read and nothing changes.
  boost::beast::flat_buffer in_;
  RequestParser parser_;
  Request head_;
  std::shared_ptr<const Request> request_;
  Router::Match match_{Router::Kind::kNotFound, nullptr};
  Clock::time_point head_by_;        // the head must be in by then
  Clock::time_point request_start_;  // for the request log

  // The body, for a route that takes it.
  BodyFeed feed_;
  bool body_done_ = false;
  bool dropping_after_answer_ = false;  // the answer is out; the body is dropped
  std::uint64_t watch_generation_ = 0;  // of the watch for a client leaving
  // Pauses and the minimum rate.
  Clock::time_point body_last_piece_;
  Clock::time_point body_window_start_;
  std::uint64_t body_window_bytes_ = 0;
  bool paused_for_sink_ = false;
  // Admission of a body its sink keeps in memory (ServerOptions::memory).
  bool body_metered_ = false;
  std::uint64_t body_length_ = 0;                     // announced; 0 when chunked
  std::uint64_t body_read_ = 0;                       // body bytes read from the socket
  std::uint64_t body_admitted_ = 0;                   // bytes the budget granted for it
  std::optional<mem::Budget::Ticket> memory_ticket_;  // a reservation waiting
  std::uint64_t memory_generation_ = 0;               // of that reservation

  // The answer in hand.
  Response response_;
  bool log_answer_ = true;
  bool keep_alive_ = false;
  std::string head_out_;
  std::size_t head_sent_ = 0;
  std::uint64_t bytes_out_ = 0;  // body bytes of the answer sent so far
  std::string_view body_out_;    // what is left of the bytes to send
  bool drain_after_ = false;     // a refusal: read what still comes, then close
  std::size_t drained_ = 0;
  std::uint64_t file_offset_ = 0;
  std::uint64_t stream_left_ = 0;
  // The answer's stream, shared with the worker that pulls its next piece.
  std::shared_ptr<BodyStream> stream_;
  std::string piece_;     // the stream's piece being written
  bool pulling_ = false;  // a worker waits on the stream for its next piece
  std::vector<std::string> errors_;
};

}  // namespace qel::http
