#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sys/body_stream.h"
#include "sys/result.h"
#include "sys/unique_fd.h"

namespace qel::http {

class WorkGate;

struct Header {
  std::string name;
  std::string value;
};

// One parsed request as handlers see it. `path` is percent-decoded; `raw_query`
// is the text after the first "?" of the target, unchanged.
struct Request {
  std::string method;
  std::string target;
  std::string path;
  std::string raw_query;
  bool has_query = false;
  unsigned version = 11;  // 10 or 11
  std::vector<Header> headers;
  std::string peer_ip;
  // The connection's socket, for peer_closed; -1 when there is none.
  int socket_fd = -1;
  // Where a loop handler that has deferred its answer can still run blocking
  // work (it then gives its Reply from there; TryPost refused: the pool is
  // full, BusyAnswer); null outside a server.
  WorkGate* work_pool = nullptr;

  // First value of the header (case-insensitive name), or empty.
  std::string_view HeaderValue(std::string_view name) const;

  // True once the client has ended its side of the connection or it broke,
  // for a handler that waits long after reading the whole body (a client
  // that half-closes after sending counts as gone). Never blocks.
  bool peer_closed() const;
};

// The answer a handler fills. The server adds Date, Content-Length and
// Connection; a body is always sent with its length, never chunked.
struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // When valid, `file_size` bytes of this open file are the body instead.
  UniqueFd file;
  std::uint64_t file_size = 0;    // bytes of it to send
  std::uint64_t file_offset = 0;  // from here
  // When set, the body instead of both: pieces pulled off the event loop as
  // the client takes them.
  std::unique_ptr<BodyStream> stream;

  // Replaces any header of that name (case-insensitive).
  void SetHeader(std::string_view name, std::string_view value);
  std::string_view HeaderValue(std::string_view name) const;
};

// A handler that may block (disk, peers, waiting on queues or budgets): it
// runs on a worker thread, never on an event loop.
using Handler = std::function<void(const Request&, Response&)>;

// Hands an answer made later back to its connection; callable from any
// thread, exactly once.
using Reply = std::function<void(Response)>;

// What a handler that runs on the event loop did with its request.
enum class LoopOutcome {
  kAnswered,  // the response is filled: send it
  kDeferred,  // it kept the Reply and calls it when the answer is ready
  kOffLoop,   // it cannot answer without blocking: run the route's Handler
};

// How a body sink hands back an answer it makes later (see
// BodySink::FinishLater). Copies share one answer: the first call gives it,
// from any thread; later calls do nothing. Until then the request's
// connection waits, holding no thread, and a client that leaves meanwhile
// is reported through OnAbandoned. Holding a Completion keeps what the
// answer needs alive, the connection's loop excepted: the server must
// outlive it.
class Completion {
 public:
  struct State;
  explicit Completion(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void operator()(Response response) const;
  // The same completion, with `before` run on the answer first (by a sink
  // that wraps another and adds to its answer).
  Completion Then(std::function<void(Response&)> before) const;
  // True once the client has ended its side of the connection or it broke
  // (a client that half-closes after sending counts as gone).
  bool abandoned() const;
  // Calls `fn` once when the client goes before the answer (on the
  // connection's loop: it must not block), or here when it has gone
  // already. A later call replaces an earlier `fn` not yet called.
  void OnAbandoned(std::function<void()> fn) const;

 private:
  using Before = std::function<void(Response&)>;
  Completion(std::shared_ptr<State> state, std::shared_ptr<const Before> before)
      : state_(std::move(state)), before_(std::move(before)) {}

  std::shared_ptr<State> state_;
  std::shared_ptr<const Before> before_;  // the wrappers' additions, innermost first
};

// Takes a request's body piece by piece as it arrives, then makes the
// answer. Its calls run on worker threads (never on an event loop), one at a
// time and in order: Consume for each piece, then FinishLater once the whole
// body is in. A body that breaks off (the client leaves or stalls) ends the
// connection without FinishLater. Destroyed on a worker thread too, once its
// answer is given.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The next piece of the body; false once nothing more is needed (the rest
  // is read and dropped).
  virtual bool Consume(std::string_view piece) = 0;
  // Whether the sink keeps the body (or what it decodes from it) in memory
  // until its answer, rather than passing it on piece by piece. The server
  // then admits such a body from its memory budget before reading it (the
  // whole announced length at once, a chunked body a step at a time), and
  // keeps the grant while the sink lives. Asked once, on the event loop,
  // right after the sink is made.
  virtual bool HoldsBody() const { return false; }
  // Makes the answer before it returns.
  virtual void Finish(Response& response) { response.status = 500; }
  // Gives the answer through `done`, before it returns or later from any
  // thread: a sink whose answer waits on something (room in a budget or a
  // queue) keeps `done` and returns, holding no thread meanwhile. The sink
  // lives until the answer is given. The default runs Finish.
  virtual void FinishLater(Completion done) {
    Response response;
    Finish(response);
    done(std::move(response));
  }
};

// Runs `sink`'s FinishLater and waits for its answer on the calling thread,
// for a caller that holds a thread anyway (no client: OnAbandoned is never
// called). Not for a sink whose FinishLater is the default.
Response FinishAndWait(BodySink& sink);

// Makes the sink of a request whose head has arrived. Runs on the event loop:
// it must not block.
using BodySinkFactory = std::function<std::unique_ptr<BodySink>(const Request&)>;

// The part of a route's work that runs on the event loop that read the
// request, where nothing may block. See LoopOutcome.
using LoopHandler = std::function<LoopOutcome(const Request&, Response&, const Reply&)>;

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// The standard reason phrase of a status code ("Temporary Redirect"), or empty.
std::string_view ReasonPhrase(int status);

}  // namespace qel::http
