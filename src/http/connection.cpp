#include "http/connection.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "http/query.h"
#include "http/recovery.h"
#include "http/response_writer.h"
#include "log/service_log.h"
#include "metrics/service_metrics.h"
#include "sys/system_error_text.h"

namespace qel::http {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kHeadReadBytes = 4096;
constexpr std::size_t kBodyReadBytes = 64 * 1024;
// A chunked body that its sink keeps in memory is admitted ahead of what is
// read by steps that double from one read up to this.
constexpr std::uint64_t kHeldBodyStepBytes = 1024 * 1024;
// Reads and answers in a row on one connection before it lets the loop's
// other connections have a turn (and its stack unwind).
constexpr int kStepsPerTurn = 16;
// sendfile is called for at most this much at a time, and a loop turn sends
// at most this much of one answer before the loop's other connections have
// their turn: thousands of large answers must not hold up a small one.
constexpr std::size_t kSendFileBytes = 512 * 1024;
constexpr std::size_t kSendFileTurnBytes = 512 * 1024;
// After a refusal: what the client still sends is read and dropped for this
// long without data, up to this much, so that closing does not reset the
// connection before the client has read the answer.
constexpr auto kDrainPause = std::chrono::milliseconds(300);
constexpr std::size_t kDrainBytes = 8u << 20;

std::string AddressText(const asio::ip::tcp::endpoint& endpoint, bool with_port) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  std::string ip = address.to_string();
  if (!with_port) return ip;
  if (address.is_v6()) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(endpoint.port());
}

bool IsBrokenConnection(const boost::system::error_code& ec) {
  return ec == asio::error::broken_pipe || ec == asio::error::connection_reset;
}

}  // namespace

std::string PeerAddressText(const asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  return ec ? std::string() : AddressText(peer, false);
}

Connection::Connection(ServerCore& core, Loop& loop, asio::ip::tcp::socket socket,
                       Clock::time_point accepted, std::string peer_ip, std::uint64_t idle_order)
    : core_(core),
      loop_(loop),
      socket_(std::move(socket)),
      timer_(loop.context),
      peer_ip_(std::move(peer_ip)),
      idle_order_(idle_order),
      parser_(ReadLimits{1024 * 1024 + 4096, core.options.max_body_bytes}),
      head_by_(accepted + core.options.read_header_timeout),
      feed_(*core.pool, loop.context.get_executor()) {}

Connection::~Connection() = default;

void Connection::Start() {
  loop_.connections.insert(this);
  metrics::ConnectionOpened();
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  peer_ = socket_.remote_endpoint(ec);
  local_ = socket_.local_endpoint(ec);
  head_.peer_ip = peer_ip_;
  head_.socket_fd = socket_.native_handle();
  head_.work_pool = core_.pool.get();
  parser_.Begin(head_);
  // A new connection's first head must be in within the head time of the
  // accept; later ones may wait idle first.
  state_ = State::kIdle;
  SetDeadline(head_by_);
  WaitReadable();
}

void Connection::CloseIfIdle() {
  if (state_ == State::kIdle || state_ == State::kHead) Close();
}

void Connection::CloseForRoom() {
  if (state_ == State::kIdle && in_.size() == 0) return Close();
  // It took up a request meanwhile: the acceptor looks for another.
  if (core_.on_slot_free) core_.on_slot_free();
}

void Connection::ListIdle() {
  if (idle_listed_) return;
  {
    sys::MutexLock guard(loop_.idle_mutex);
    loop_.idle.emplace(idle_order_, IdleConnection{weak_from_this(), &peer_ip_});
  }
  idle_listed_ = true;
  // The acceptor may be waiting for a connection to close for a new one.
  if (core_.room_wanted.load(std::memory_order_relaxed) && core_.on_slot_free) core_.on_slot_free();
}

void Connection::UnlistIdle() {
  if (!idle_listed_) return;
  idle_listed_ = false;
  sys::MutexLock guard(loop_.idle_mutex);
  loop_.idle.erase(idle_order_);  // nothing when the acceptor took it
}

// ---------------------------------------------------------------- reading

void Connection::WaitReadable() {
  // An idle connection holds no buffer: it waits for readiness, then reads.
  if (state_ == State::kIdle && in_.size() == 0) {
    in_.shrink_to_fit();
    ListIdle();
  }
  depth_ = 0;
  socket_.async_wait(asio::ip::tcp::socket::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       if (self->state_ == State::kClosed) return;
                       if (ec) return self->Close();
                       self->ReadSome();
                     });
}

bool Connection::YieldIfDeep(void (Connection::*next)()) {
  if (++depth_ <= kStepsPerTurn) return false;
  depth_ = 0;
  asio::post(loop_.context, [self = shared_from_this(), next] {
    if (self->state_ != State::kClosed) ((*self).*next)();
  });
  return true;
}

void Connection::ReadSome() {
  // Reads at once what is there, and waits for readiness only when nothing
  // is, as the answer to a request usually is: no round through the loop.
  if (YieldIfDeep(&Connection::ReadSome)) return;
  const std::size_t want = state_ == State::kBody ? kBodyReadBytes : kHeadReadBytes;
  boost::system::error_code ec;
  const std::size_t n = socket_.read_some(in_.prepare(want), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return WaitReadable();
  OnRead(ec, n);
}

void Connection::OnRead(const boost::system::error_code& ec, std::size_t n) {
  if (state_ == State::kClosed) return;
  if (ec) return Close();  // the client ended or the connection failed
  in_.commit(n);
  metrics::CountBytesIn(n);
  if (state_ == State::kBody) {
    body_last_piece_ = Clock::now();
    body_window_bytes_ += n;
    body_read_ += n;
  }
  Process();
}

void Connection::Process() {
  switch (state_) {
    case State::kIdle:
      if (in_.size() == 0) return WaitReadable();
      // The head's time starts with its first byte.
      UnlistIdle();
      state_ = State::kHead;
      head_by_ = std::min(head_by_, Clock::now() + core_.options.read_header_timeout);
      SetDeadline(head_by_);
      return ProcessHead();
    case State::kHead:
      return ProcessHead();
    case State::kBody:
      return ProcessBody();
    case State::kDraining:
      drained_ += in_.size();
      in_.consume(in_.size());
      if (drained_ >= kDrainBytes) return Close();
      SetDeadline(Clock::now() + kDrainPause);
      return ReadSome();
    default:
      return;  // bytes beyond the request wait for the next one
  }
}

void Connection::ProcessHead() {
  std::size_t consumed = 0;
  const auto data = in_.data();
  ParseOutcome outcome = parser_.FeedHead(
      std::string_view(static_cast<const char*>(data.data()), data.size()), consumed);
  in_.consume(consumed);
  switch (outcome.kind) {
    case ParseOutcome::Kind::kNeedMore:
      return ReadSome();
    case ParseOutcome::Kind::kRefused:
      request_start_ = Clock::now();
      request_ = std::make_shared<const Request>(std::move(head_));
      return Refuse(outcome);
    case ParseOutcome::Kind::kDone:
      return OnHead();
  }
}

void Connection::OnHead() {
  request_start_ = Clock::now();
  request_ = std::make_shared<const Request>(std::move(head_));
  if (QueryHasSemicolon(request_->raw_query)) {
    log::Print("http: the query of \"" + request_->path +
               "\" contains \";\", which separates nothing; query pieces holding it are ignored");
  }
  match_ = core_.router.Find(*request_);
  if (match_.kind == Router::Kind::kHandler && match_.body_sink && match_.on_loop) {
    // A route that takes its body may answer from the head alone (a save
    // without its token), before the client is asked for the body.
    response_ = Response{};
    if (!RunLoopHandler()) return;
  }
  if (!parser_.expects_continue()) return AfterHead();
  state_ = State::kWriting;
  SetDeadline(Clock::now() + core_.options.write_timeout);
  asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                    [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                      if (self->state_ == State::kClosed) return;
                      if (ec) return self->Close();
                      self->AfterHead();
                    });
}

void Connection::AfterHead() {
  const bool takes_body = match_.kind == Router::Kind::kHandler && match_.body_sink;
  if (!takes_body && !parser_.has_body()) return Dispatch();
  StartBody();
}

void Connection::StartBody() {
  state_ = State::kBody;
  body_done_ = !parser_.has_body();
  body_metered_ = false;
  if (match_.kind == Router::Kind::kHandler && match_.body_sink && !dropping_after_answer_) {
    std::unique_ptr<BodySink> sink;
    try {
      sink = (*match_.body_sink)(*request_);
      if (!sink) throw std::runtime_error("the route made no body sink");
    } catch (...) {
      // Reported here, on the thread that failed; answered 500 once the
      // body is in.
      Response unused;
      Recover(*request_, unused, std::current_exception());
      sink.reset();
    }
    feed_.Begin(std::move(sink), request_, shared_from_this(),
                BodyFeed::Listener{[this] { OnFeedTaken(); },
                                   [this](Response response) { OnAnswer(std::move(response)); }});
    body_metered_ = core_.options.memory != nullptr && feed_.holds_body() && !body_done_;
    body_length_ = parser_.content_length();
    // What came in with the head was read before any admission.
    body_read_ = in_.size();
    body_admitted_ = 0;
  }
  const auto now = Clock::now();
  body_last_piece_ = now;
  body_window_start_ = now;
  body_window_bytes_ = 0;
  ProcessBody();
}

Connection::Clock::time_point Connection::BodyDeadline() const {
  // A body may pause at most the head time between two pieces, and must
  // keep the minimum rate over each window; never a limit on its total time.
  Clock::time_point deadline = body_last_piece_ + core_.options.read_header_timeout;
  if (core_.options.min_body_rate > 0)
    deadline = std::min(deadline, body_window_start_ + core_.options.min_body_rate_window);
  return deadline;
}

void Connection::ProcessBody() {
  if (!body_done_) {
    std::size_t consumed = 0;
    const auto data = in_.data();
    ParseOutcome outcome =
        parser_.FeedBody(std::string_view(static_cast<const char*>(data.data()), data.size()),
                         consumed, feed_.buffer());
    in_.consume(consumed);
    if (outcome.kind == ParseOutcome::Kind::kRefused) {
      // The request has had its answer: another one would be read as the
      // answer to whatever is sent next on this connection (through a proxy
      // that pools connections, another client's request).
      if (dropping_after_answer_) return DrainThenClose();
      return Refuse(outcome);
    }
    body_done_ = outcome.kind == ParseOutcome::Kind::kDone;
  }
  if (!feed_.active()) {  // a body no handler takes
    if (body_done_ && dropping_after_answer_) {
      dropping_after_answer_ = false;
      return NextRequest();
    }
    if (body_done_) return Dispatch();
  } else {
    feed_.Submit(body_done_);
    if (feed_.finishing()) return EnterHandling();
    if (body_done_) return;  // the sink's last piece is on its way
    if (feed_.behind()) {
      // The sink is behind: stop reading, and stop the clock, until it
      // catches up.
      paused_for_sink_ = true;
      SetDeadline(Clock::time_point::max());
      return;
    }
  }
  // A wait for memory is a pause of the client's: its clock runs on.
  SetDeadline(BodyDeadline());
  if (WaitsForMemory()) return;
  ReadSome();
}

bool Connection::WaitsForMemory() {
  if (memory_ticket_) return true;
  // What the sink no longer takes is dropped, not held.
  if (!body_metered_ || feed_.buffer() == nullptr) return false;
  std::uint64_t want = 0;
  if (body_length_ > 0) {
    // Announced: admitted whole, before any of it is read.
    if (body_admitted_ >= body_length_) return false;
    want = body_length_ - body_admitted_;
  } else {
    if (body_read_ + kBodyReadBytes <= body_admitted_) return false;
    want = std::clamp<std::uint64_t>(body_admitted_, kBodyReadBytes, kHeldBodyStepBytes);
  }
  mem::Budget& memory = *core_.options.memory;
  if (body_admitted_ > 0 && body_admitted_ + want > memory.capacity()) {
    // Past the whole budget no step could ever fit beside what the body
    // holds: it gives that back and asks for all of it, granted once
    // nothing else is held, as a body announced that large is.
    feed_.GiveBackHeld();
    want += body_admitted_;
    body_admitted_ = 0;
  }
  if (auto grant = memory.TryReserve(want)) {
    body_admitted_ += want;
    feed_.Hold(std::move(*grant));
    return false;
  }
  // Until granted the client's bytes stay in the socket: TCP holds the
  // client back, not our heap. The grant may come on any thread. A body
  // that holds some already asks ahead of those that hold none, which could
  // otherwise wait for the room it holds.
  const std::uint64_t generation = ++memory_generation_;
  auto granted = [self = shared_from_this(), loop = loop_.context.get_executor(), generation,
                  want](mem::Budget::Grant grant) {
    asio::post(loop, [self, generation, want, grant = std::move(grant)]() mutable {
      self->OnMemoryGranted(generation, want, std::move(grant));
    });
  };
  memory_ticket_ = memory.Reserve(want, std::move(granted), /*more=*/body_admitted_ > 0);
  return true;
}

void Connection::OnMemoryGranted(std::uint64_t generation, std::uint64_t bytes,
                                 mem::Budget::Grant grant) {
  // Closed or given up meanwhile: the grant goes back as it goes.
  if (generation != memory_generation_ || !memory_ticket_ || state_ != State::kBody ||
      !feed_.active())
    return;
  memory_ticket_.reset();
  body_admitted_ += bytes;
  feed_.Hold(std::move(grant));
  ProcessBody();
}

void Connection::StopWaitingForMemory() {
  if (!memory_ticket_) return;
  // The waiter holds this connection: it must not be the last to.
  auto keep = shared_from_this();
  const mem::Budget::Ticket ticket = *memory_ticket_;
  memory_ticket_.reset();
  ++memory_generation_;
  core_.options.memory->Cancel(ticket);
}

void Connection::OnFeedTaken() {
  if (state_ != State::kBody) return;
  if (feed_.finishing()) return EnterHandling();
  if (paused_for_sink_ && !feed_.behind()) {
    paused_for_sink_ = false;
    const auto now = Clock::now();
    body_last_piece_ = now;
    body_window_start_ = now;
    body_window_bytes_ = 0;
    ProcessBody();
  }
}

void Connection::EnterHandling() {
  state_ = State::kHandling;
  SetDeadline(Clock::time_point::max());
  WatchClient();
}

void Connection::WatchClient() {
  socket_.async_wait(asio::ip::tcp::socket::wait_read,
                     [self = shared_from_this(),
                      generation = ++watch_generation_](const boost::system::error_code& ec) {
                       if (self->state_ != State::kHandling ||
                           generation != self->watch_generation_ || !self->feed_.finishing())
                         return;
                       if (ec) return self->feed_.ClientGone();
                       char byte;
                       const ssize_t n =
                           ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                       if (n == 0) return self->feed_.ClientGone();  // it ended its side
                       if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                         return self->feed_.ClientGone();
                       // Bytes of a request sent ahead: nothing more can be told without
                       // reading them, which waits for the answer.
                       if (n < 0) self->WatchClient();
                     });
}

// -------------------------------------------------------------- deadlines

void Connection::SetDeadline(Clock::time_point deadline) {
  deadline_ = deadline;
  if (deadline == Clock::time_point::max()) return;
  if (timer_armed_ && timer_expiry_ <= deadline) return;  // fires first, then is set again
  timer_armed_ = true;
  timer_expiry_ = deadline;
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this(),
                     generation = ++timer_generation_](const boost::system::error_code&) {
    if (generation != self->timer_generation_) return;  // set anew since
    self->timer_armed_ = false;
    self->OnTimer();
  });
}

void Connection::OnTimer() {
  if (state_ == State::kClosed || deadline_ == Clock::time_point::max()) return;
  const auto now = Clock::now();
  if (now < deadline_) return SetDeadline(deadline_);
  switch (state_) {
    case State::kIdle:
    case State::kHead:
    case State::kDraining:
      return Close();
    case State::kBody: {
      if (now >= body_last_piece_ + core_.options.read_header_timeout) return Close();
      // The end of a rate window: too little arrived in it.
      const auto window = core_.options.min_body_rate_window;
      const std::uint64_t needed =
          core_.options.min_body_rate * static_cast<std::uint64_t>(window.count());
      if (body_window_bytes_ < needed) return Close();
      body_window_start_ = now;
      body_window_bytes_ = 0;
      return SetDeadline(BodyDeadline());
    }
    case State::kWriting:
      return FailWrite("i/o timeout", /*broken=*/false);
    case State::kHandling:
    case State::kClosed:
      return;
  }
}

// --------------------------------------------------------------- handling

void Connection::Dispatch() {
  response_ = Response{};
  switch (match_.kind) {
    case Router::Kind::kTrailingSlashRedirect:
      RedirectTrailingSlash(*request_, response_);
      CountUnrouted(response_.status);
      return Write(/*logged=*/false);
    case Router::Kind::kNotFound:
      NotFound(*request_, response_);
      CountUnrouted(response_.status);
      return Write(/*logged=*/true);
    case Router::Kind::kHandler:
      break;
  }
  if (match_.on_loop && !RunLoopHandler()) return;
  RunOffLoop(*match_.handler);
}

bool Connection::RunLoopHandler() {
  state_ = State::kHandling;
  SetDeadline(Clock::time_point::max());
  LoopOutcome outcome = LoopOutcome::kOffLoop;
  try {
    outcome = (*match_.on_loop)(*request_, response_, MakeReply());
  } catch (...) {
    Recover(*request_, response_, std::current_exception());
    Write(true);
    return false;
  }
  if (outcome == LoopOutcome::kAnswered) {
    Write(true);
    return false;
  }
  if (outcome == LoopOutcome::kDeferred) return false;  // the Reply comes back
  response_ = Response{};
  return true;
}

void Connection::RunOffLoop(const Handler& handler) {
  state_ = State::kHandling;
  SetDeadline(Clock::time_point::max());
  const bool taken =
      core_.pool->TryPost([self = shared_from_this(), loop = loop_.context.get_executor(),
                           request = request_, &handler] {
        Response response;
        RunRecovered(handler, *request, response);
        asio::post(loop, [self, response = std::move(response)]() mutable {
          self->OnAnswer(std::move(response));
        });
      });
  if (taken) return;
  // The pool's queue is full: past it a request would only wait longer.
  response_ = BusyAnswer();
  Write(true);
}

Reply Connection::MakeReply() {
  return [self = shared_from_this(), loop = loop_.context.get_executor()](Response response) {
    asio::post(loop, [self, response = std::move(response)]() mutable {
      self->OnAnswer(std::move(response));
    });
  };
}

void Connection::OnAnswer(Response response) {
  if (state_ != State::kHandling) {  // closed meanwhile, or answered twice
    if (response.stream)
      core_.pool->Post([stream = std::shared_ptr<BodyStream>(std::move(response.stream))] {});
    return;
  }
  response_ = std::move(response);
  Write(true);
}

// ---------------------------------------------------------------- writing

void Connection::Write(bool logged, bool keep_alive_allowed) {
  state_ = State::kWriting;
  // Its next idle period counts from here, before the client can have the
  // answer: of two clients served one after the other, the first has waited
  // longer.
  idle_order_ = core_.idle_order.fetch_add(1, std::memory_order_relaxed);
  log_answer_ = logged;
  // Decided after the handler: a shutdown meanwhile closes this connection.
  // An answer given before its body was read keeps the connection only when
  // the body is on its way (it is then read and dropped); a client waiting
  // for "100 Continue" will not send it.
  keep_alive_ = keep_alive_allowed && parser_.keep_alive() &&
                !(parser_.has_body() && parser_.expects_continue()) &&
                !core_.shutting_down.load(std::memory_order_relaxed);
  const bool head_only = request_->method == "HEAD";
  const bool send_body = StatusAllowsBody(response_.status) && !head_only;
  head_out_.clear();
  AppendHead(head_out_, parser_.version(), response_, keep_alive_);
  head_sent_ = 0;
  bytes_out_ = 0;
  body_out_ = {};
  file_offset_ = response_.file_offset;
  stream_left_ = 0;
  if (!send_body) {
    response_.file.reset();
    DropOffLoop();
  } else if (response_.stream) {
    stream_ = std::move(response_.stream);
    stream_left_ = stream_->length();
  } else if (!response_.file.valid()) {
    body_out_ = response_.body;
  }
  SetDeadline(Clock::now() + core_.options.write_timeout);
  if (response_.file.valid()) {
    // The head goes out with the file's first bytes, not in a packet of its
    // own: MSG_MORE holds it back for the sendfile that follows.
    const ssize_t n = ::send(socket_.native_handle(), head_out_.data(), head_out_.size(),
                             MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) head_sent_ = static_cast<std::size_t>(n);
  }
  WriteBuffers();
}

void Connection::WriteBuffers() {
  // Writes at once as much as the socket takes; waits for room only when it
  // takes nothing more.
  for (;;) {
    const std::array<asio::const_buffer, 2> pieces{
        asio::const_buffer(head_out_.data() + head_sent_, head_out_.size() - head_sent_),
        asio::const_buffer(body_out_.data(), body_out_.size())};
    if (pieces[0].size() + pieces[1].size() == 0) return AfterBuffers();
    boost::system::error_code ec;
    const std::size_t n = socket_.write_some(pieces, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      depth_ = 0;
      socket_.async_wait(asio::ip::tcp::socket::wait_write,
                         [self = shared_from_this()](const boost::system::error_code& wait_ec) {
                           if (self->state_ != State::kWriting) return;
                           if (wait_ec)
                             return self->FailWrite(SystemErrorText(wait_ec.value()),
                                                    IsBrokenConnection(wait_ec));
                           self->WriteBuffers();
                         });
      return;
    }
    if (ec) return FailWrite(SystemErrorText(ec.value()), IsBrokenConnection(ec));
    const std::size_t from_head = std::min(n, head_out_.size() - head_sent_);
    head_sent_ += from_head;
    body_out_.remove_prefix(n - from_head);
    metrics::CountBytesOut(n);
    bytes_out_ += n - from_head;
    SetDeadline(Clock::now() + core_.options.write_timeout);
  }
}

void Connection::AfterBuffers() {
  if (response_.file.valid()) return SendFilePart();
  if (stream_left_ > 0) return PullPiece();
  OnAnswerWritten();
}

void Connection::SendFilePart() {
  std::size_t sent_this_turn = 0;
  bool progress = false;
  const std::uint64_t end = response_.file_offset + response_.file_size;
  while (file_offset_ < end) {
    off_t offset = static_cast<off_t>(file_offset_);
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(end - file_offset_, kSendFileBytes));
    const ssize_t n = ::sendfile(socket_.native_handle(), response_.file.get(), &offset, want);
    if (n > 0) {
      file_offset_ += static_cast<std::uint64_t>(n);
      metrics::CountBytesOut(static_cast<std::uint64_t>(n));
      bytes_out_ += static_cast<std::uint64_t>(n);
      sent_this_turn += static_cast<std::size_t>(n);
      progress = true;
      if (sent_this_turn >= kSendFileTurnBytes && file_offset_ < end) {
        SetDeadline(Clock::now() + core_.options.write_timeout);
        asio::post(loop_.context, [self = shared_from_this()] {
          if (self->state_ == State::kWriting) self->SendFilePart();
        });
        return;
      }
      continue;
    }
    if (n == 0) {
      // The file ended early: the head promised more than there is.
      return FailWrite(SystemErrorText(EIO), false);
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (progress) SetDeadline(Clock::now() + core_.options.write_timeout);
      socket_.async_wait(asio::ip::tcp::socket::wait_write,
                         [self = shared_from_this()](const boost::system::error_code& ec) {
                           if (self->state_ != State::kWriting) return;
                           if (ec) return self->FailWrite(SystemErrorText(ec.value()), false);
                           self->SendFilePart();
                         });
      return;
    }
    return FailWrite(SystemErrorText(err), err == EPIPE || err == ECONNRESET);
  }
  response_.file.reset();
  OnAnswerWritten();
}

void Connection::PullPiece() {
  // The stream may wait on a peer: its own time-outs bound that, not ours.
  SetDeadline(Clock::time_point::max());
  pulling_ = true;
  core_.pool->Post(
      [self = shared_from_this(), loop = loop_.context.get_executor(), stream = stream_] {
        Result<std::string> piece = stream->Next();
        asio::post(loop,
                   [self, piece = std::move(piece)]() mutable { self->OnPiece(std::move(piece)); });
      });
}

void Connection::OnPiece(Result<std::string> piece) {
  pulling_ = false;
  if (state_ != State::kWriting) return DropOffLoop();
  if (!piece || piece->empty()) {
    // The head is out: all that can be done is to cut the answer short.
    return FailWrite(piece ? "the body ended early" : piece.error().message, false);
  }
  piece_ = std::move(*piece);
  if (piece_.size() > stream_left_) piece_.resize(static_cast<std::size_t>(stream_left_));
  stream_left_ -= piece_.size();
  body_out_ = piece_;
  SetDeadline(Clock::now() + core_.options.write_timeout);
  WriteBuffers();
}

void Connection::OnAnswerWritten() {
  if (log_answer_) LogRequest(response_.status, std::move(errors_));
  errors_.clear();
  piece_ = std::string();
  DropOffLoop();
  response_ = Response{};
  if (drain_after_) return DrainThenClose();  // after a refusal
  if (parser_.has_body()) {
    // Answered before its body was read: the body is read and dropped, then
    // the next request, or the close.
    if (!keep_alive_) return DrainThenClose();
    dropping_after_answer_ = true;
    return StartBody();
  }
  if (!keep_alive_ || core_.shutting_down.load(std::memory_order_relaxed)) return Close();
  NextRequest();
}

void Connection::FailWrite(std::string reason, bool broken) {
  if (state_ == State::kClosed) return;
  std::string text = WriteWhere() + reason;
  if (broken) ReportBrokenConnection(*request_, text);
  // A client that went away or stopped reading: the line says why; other
  // failures leave the line as it is.
  if (broken || reason == "i/o timeout") errors_.push_back(std::move(text));
  if (log_answer_) LogRequest(response_.status, std::move(errors_));
  errors_.clear();
  Close();
}

void Connection::Refuse(const ParseOutcome& refusal) {
  if (refusal.status == 413) metrics::SaveRejected(metrics::SaveRejection::kBodyTooLarge);
  StopWaitingForMemory();
  feed_.Abandon();
  response_ = PlainAnswer(refusal.status, refusal.text);
  CountUnrouted(refusal.status);
  drain_after_ = true;
  Write(refusal.logged, /*keep_alive_allowed=*/false);
}

void Connection::CountUnrouted(int status) {
  if (core_.options.count_unrouted)
    metrics::Service().unrouted.Record(status, Clock::now() - request_start_);
}

void Connection::NextRequest() {
  request_.reset();
  head_ = Request{};
  head_.peer_ip = peer_ip_;
  head_.socket_fd = socket_.native_handle();
  head_.work_pool = core_.pool.get();
  parser_.Begin(head_);
  match_ = Router::Match{Router::Kind::kNotFound, nullptr};
  body_done_ = false;
  state_ = State::kIdle;
  head_by_ = Clock::time_point::max();
  SetDeadline(Clock::now() + core_.options.idle_timeout);
  if (head_out_.capacity() > 4096) head_out_ = std::string();
  // A pipelined request may be here already.
  if (YieldIfDeep(&Connection::Process)) return;
  Process();
}

void Connection::DrainThenClose() {
  state_ = State::kDraining;
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  drained_ = 0;
  in_.consume(in_.size());
  SetDeadline(Clock::now() + kDrainPause);
  ReadSome();
}

void Connection::DropOffLoop() {
  // A stream may block when it goes (waiting for its transfers): it goes on
  // a worker thread, after the worker pulling from it, if any, is done.
  if (response_.stream)
    core_.pool->Post([stream = std::shared_ptr<BodyStream>(std::move(response_.stream))] {});
  if (stream_) core_.pool->Post([stream = std::move(stream_)] {});
}

void Connection::Close() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  UnlistIdle();
  boost::system::error_code ec;
  socket_.close(ec);
  timer_.cancel();
  timer_armed_ = false;
  StopWaitingForMemory();
  feed_.Abandon();
  DropOffLoop();
  metrics::ConnectionClosed();
  core_.Ended(loop_, this, peer_ip_);
}

void Connection::LogRequest(int status, std::vector<std::string> errors) {
  RequestLogEntry entry;
  entry.end = std::chrono::system_clock::now();
  entry.status = status;
  entry.latency = Clock::now() - request_start_;
  entry.client_ip = request_->peer_ip;
  entry.method = request_->method;
  entry.path = request_->path;
  entry.raw_query = request_->raw_query;
  entry.has_query = request_->has_query;
  entry.errors = std::move(errors);
  if (core_.options.json_log) {
    entry.bytes_out = bytes_out_;
    entry.user_agent = request_->HeaderValue("User-Agent");
    entry.forwarded_for = request_->HeaderValue("X-Forwarded-For");
    entry.request_id = request_->HeaderValue("X-Request-Id");
    core_.log.Append(FormatRequestLogJson(entry));
  } else {
    core_.log.Append(FormatRequestLogLine(entry, core_.options.colour_log));
  }
  bytes_out_ = 0;
}

std::string Connection::WriteWhere() const {
  return "write tcp " + AddressText(local_, true) + "->" + AddressText(peer_, true) + ": ";
}

}  // namespace qel::http
