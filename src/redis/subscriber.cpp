/*
 * Holds one pub/sub connection on an event loop and calls the listeners of a channel when
 * something arrives on it. The first listener opens the connection; once it is open and any
 * password is accepted, the known channels are subscribed to in one command. Bytes read go through
 * hiredis's reader, and its finished replies become cues. A lost connection is replaced after a
 * pause while channels are left. The state has no lock, so the methods must run on the loop. Each
 * drop raises a generation number, by which handlers of an earlier connection know to do nothing.
 */
#include "redis/subscriber.h"

#include <hiredis/hiredis.h>
#include <hiredis/read.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <set>
#include <string_view>
#include <vector>

#include "log/service_log.h"

namespace qel::redis {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Between a lost connection and the next attempt while listeners are left
// (they read what they wait for on their own meanwhile).
constexpr std::chrono::milliseconds kReconnectPause{1000};
// Bytes one reply may hold before it is complete: the largest value plus
// its framing, and the channel's name and the message's kind with theirs.
constexpr std::size_t kMaxBufferedReply = kMaxValueBytes * 2 + 256;

struct ReaderDeleter {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};

// Writes one bulk string of the Redis protocol: "news" becomes "$4\r\nnews\r\n". The length counts
// bytes, so the text itself may contain line breaks.
void AppendArg(std::string& out, std::string_view text) {
  out += '$';
  out += std::to_string(text.size());
  out += "\r\n";
  out.append(text);
  out += "\r\n";
}

// {"SUBSCRIBE", "a"} becomes "*2\r\n$9\r\nSUBSCRIBE\r\n$1\r\na\r\n".
std::string Format(const std::vector<std::string_view>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (std::string_view arg : args) AppendArg(out, arg);
  return out;
}

// Arrays are searched element by element, because an array's own `len` says nothing about the
// strings inside it.
bool Oversized(const redisReply& reply) {
  if (reply.type == REDIS_REPLY_ARRAY) {
    for (std::size_t i = 0; i < reply.elements; ++i)
      if (Oversized(*reply.element[i])) return true;
    return false;
  }
  return reply.len > kMaxValueBytes;
}

// The view points into the reply and must not outlive it. Replies without text, such as integers,
// give an empty view.
std::string_view Text(const redisReply& r) {
  return r.str != nullptr ? std::string_view(r.str, r.len) : std::string_view();
}

}  // namespace

// Pending handlers hold a shared pointer to this object, so the socket, timers and read buffer
// stay in place until the last of them has run, even when the Subscriber is already gone.
struct Subscriber::Impl : std::enable_shared_from_this<Impl> {
  struct Channel {
    std::map<std::uint64_t, std::function<void()>> listeners;
    bool asked = false;  // "subscribe" sent on the current connection
  };
  // The first Add moves kIdle to kConnecting, and Ready() moves that to kReady. A loss leads to
  // kPausing and, after the pause, back to kIdle. Nothing leaves kClosed.
  enum class State { kIdle, kConnecting, kReady, kPausing, kClosed };

  // The address is read through `this->options` because the parameter of the same name has been
  // moved from by then. This needs `options` to be declared before `endpoint`.
  Impl(asio::io_context& loop, Options options)
      : loop(loop),
        options(std::move(options)),
        endpoint(Endpoint::Parse(this->options.address)),
        socket(loop),
        resolver(loop),
        timer(loop),
        reply_timer(loop) {}

  // While connecting or pausing, a listener is only recorded; Ready() subscribes to its channel
  // later.
  void Add(std::uint64_t id, std::string name, std::function<void()> cue) {
    if (state == State::kClosed) return;
    Channel& channel = channels[name];
    channel.listeners.emplace(id, std::move(cue));
    by_id.emplace(id, name);
    if (state == State::kReady) {
      // A channel asked for but not yet confirmed needs nothing more here: its "subscribe" reply
      // will cue the new listener along with the others.
      if (!channel.asked) {
        channel.asked = true;
        Send(Format({"SUBSCRIBE", name}));
      } else if (confirmed.count(name) > 0) {
        // Subscribed already: this listener reads what it waits for now.
        asio::post(loop, [self = shared_from_this(), id, name] { self->CueOne(name, id); });
      }
    } else if (state == State::kIdle) {
      Connect();
    }
  }

  // An unknown id is ignored, so removing a listener twice does no harm.
  void Remove(std::uint64_t id) {
    auto at = by_id.find(id);
    if (at == by_id.end()) return;
    const std::string name = std::move(at->second);
    by_id.erase(at);
    auto channel = channels.find(name);
    if (channel == channels.end()) return;
    channel->second.listeners.erase(id);
    if (!channel->second.listeners.empty()) return;
    const bool asked = channel->second.asked;
    channels.erase(channel);
    confirmed.erase(name);
    // In other states there is nothing to undo, as a new connection starts without subscriptions.
    // The connection stays open even when the last channel goes.
    if (state == State::kReady && asked) Send(Format({"UNSUBSCRIBE", name}));
  }

  void Close() {
    state = State::kClosed;
    channels.clear();
    by_id.clear();
    Drop();
  }

  // Ends the current connection, if any.
  void Drop() {
    // Cancelling cannot recall a handler that is already queued with a successful result; the
    // changed number makes it return.
    ++generation;
    boost::system::error_code ignored;
    socket.close(ignored);
    resolver.cancel();
    timer.cancel();
    reply_timer.cancel();
    reply_timer_armed = false;
    out.clear();
    writing = false;
    auth_owed = false;
    confirmed.clear();
    reader.reset();
    // The next connection knows none of these subscriptions, so Ready() has to ask for them again.
    for (auto& [name, channel] : channels) channel.asked = false;
  }

  // The connection failed or the server was out of step: another one after
  // a pause, while listeners are left.
  void Lost(const std::string& why) {
    if (state == State::kClosed) return;
    // One line is logged for each outage: further failed attempts stay silent until Ready() clears
    // the flag.
    if (!logged_away) {
      logged_away = true;
      log::Print("redis: the connection listening for settled saves was lost (" + why +
                 "); waiters read the marks meanwhile");
    }
    // This must come before the pause is set up, because it cancels that same timer and raises the
    // generation that the new wait captures.
    Drop();
    state = State::kPausing;
    timer.expires_after(kReconnectPause);
    timer.async_wait([self = shared_from_this(), g = generation](boost::system::error_code ec) {
      if (ec || g != self->generation || self->state != State::kPausing) return;
      // With no channels left the state stays idle, and the next Add connects.
      self->state = State::kIdle;
      if (!self->channels.empty()) self->Connect();
    });
  }

  // With a connect timeout of 3 s and a call deadline of 1 s, the whole attempt gets min(3, 2) = 2
  // s, host lookup included.
  void Connect() {
    state = State::kConnecting;
    // A fresh reader keeps half a reply from the previous connection from being joined to the new
    // stream.
    reader.reset(redisReaderCreate());
    // Bounds the opening and "auth" together.
    timer.expires_after(std::min(options.connect_timeout, options.call_deadline * 2));
    timer.async_wait([self = shared_from_this(), g = generation](boost::system::error_code ec) {
      if (ec || g != self->generation || self->state != State::kConnecting) return;
      self->Lost("not ready in time");
    });
    switch (endpoint.kind) {
      case Endpoint::Kind::kInvalid:
        return Lost("the address is not host:port or a socket path");
      case Endpoint::Kind::kUnix:
        return ConnectTo({asio::local::stream_protocol::endpoint(endpoint.path)});
      case Endpoint::Kind::kTcp:
        break;
    }
    if (endpoint.literal) {
      boost::system::error_code ec;
      auto address = asio::ip::make_address(endpoint.host, ec);
      if (ec) return Lost("the address is not an IP address");
      return ConnectTo(
          {asio::ip::tcp::endpoint(address, static_cast<unsigned short>(endpoint.port))});
    }
    resolver.async_resolve(
        endpoint.host, std::to_string(endpoint.port), asio::ip::resolver_base::numeric_service,
        [self = shared_from_this(), g = generation](
            boost::system::error_code ec, const asio::ip::tcp::resolver::results_type& found) {
          if (g != self->generation || self->state != State::kConnecting) return;
          if (ec) return self->Lost("host lookup failed");
          std::vector<asio::generic::stream_protocol::endpoint> all;
          for (const auto& entry : found) all.emplace_back(entry.endpoint());
          self->ConnectTo(std::move(all));
        });
  }

  // Tries the addresses in turn. With two of them, `next` goes 0, 1, and then 2, which is past the
  // end and counts as a loss. The attempts share the one deadline set in Connect().
  void ConnectTo(std::vector<asio::generic::stream_protocol::endpoint> all, std::size_t next = 0) {
    if (next >= all.size()) return Lost("cannot connect");
    boost::system::error_code ignored;
    // async_connect opens a closed socket for the target's protocol, so an IPv4 address can follow
    // a failed IPv6 one.
    socket.close(ignored);
    // Copied out first, because the same call moves `all` into its handler.
    const auto target = all[next];
    socket.async_connect(target, [self = shared_from_this(), g = generation, all = std::move(all),
                                  next](boost::system::error_code ec) mutable {
      if (g != self->generation || self->state != State::kConnecting) return;
      if (ec) return self->ConnectTo(std::move(all), next + 1);
      self->Connected();
    });
  }

  void Connected() {
    if (endpoint.kind == Endpoint::Kind::kTcp) {
      // Commands here are small, and without this option the kernel may hold one back until
      // earlier data is acknowledged.
      int one = 1;
      ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    Read();
    if (!options.password.empty()) {
      // Built whole rather than grown: g++ 14 warns (falsely) on a push_back
      // after an initializer list, which -Werror turns into a failed build.
      const std::vector<std::string_view> auth =
          options.username.empty()
              ? std::vector<std::string_view>{"AUTH", options.password}
              : std::vector<std::string_view>{"AUTH", options.username, options.password};
      // Makes Handle() take the next reply as the answer to "auth". The state stays kConnecting
      // until then, so no subscription is sent early.
      auth_owed = true;
      Send(Format(auth));
      ArmReplyTimer();
    } else {
      Ready();
    }
  }

  void Ready() {
    state = State::kReady;
    // From here on the connection may stay quiet for any length of time, so the opening deadline
    // must not fire.
    timer.cancel();
    if (logged_away) {
      logged_away = false;
      log::Print("redis: listening for settled saves again");
    }
    // The listeners may all have left during the connecting, and SUBSCRIBE without a channel is an
    // error in Redis.
    if (channels.empty()) return;
    // The names are views of the map's keys, which stay put until Format() has copied them. The
    // server confirms each channel with a reply of its own.
    std::vector<std::string_view> subscribe = {"SUBSCRIBE"};
    for (auto& [name, channel] : channels) {
      channel.asked = true;
      subscribe.push_back(name);
    }
    Send(Format(subscribe));
  }

  void Send(std::string command) {
    out.push_back(std::move(command));
    if (!writing) WriteNext();
  }

  // One write runs at a time, since overlapping async_write calls could mix their bytes. The
  // command stays at the front of the queue until it is sent, because the buffer refers to it;
  // appending to a deque does not move it.
  void WriteNext() {
    if (out.empty()) {
      writing = false;
      return;
    }
    writing = true;
    asio::async_write(
        socket, asio::buffer(out.front()),
        [self = shared_from_this(), g = generation](boost::system::error_code ec, std::size_t) {
          if (g != self->generation) return;
          if (ec) return self->Lost("write failed");
          self->out.pop_front();
          self->WriteNext();
        });
  }

  // The next read starts only after Take() has consumed the buffer, which both share.
  void Read() {
    socket.async_read_some(asio::buffer(buffer), [self = shared_from_this(), g = generation](
                                                     boost::system::error_code ec, std::size_t n) {
      if (g != self->generation) return;
      if (ec) return self->Lost(ec == asio::error::eof ? "closed by the server" : "read failed");
      if (!self->Take(n)) return;
      self->Read();
    });
  }

  // Feeds `n` bytes just read to the reader and handles the replies they
  // complete. False when the connection was dropped.
  bool Take(std::size_t n) {
    if (redisReaderFeed(reader.get(), buffer, n) != REDIS_OK) return Fault("unreadable reply");
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader.get(), &raw) != REDIS_OK) return Fault("unreadable reply");
      if (raw == nullptr) break;
      std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(static_cast<redisReply*>(raw),
                                                                    &freeReplyObject);
      if (Oversized(*reply)) return Fault("a reply over 64 KiB");
      // Handling a reply can end the connection, through a rejected "auth" or a cue that closes
      // the subscriber. Drop() then frees the reader, so the loop must not touch it again.
      const std::uint64_t g = generation;
      if (!Handle(*reply)) return Fault("a reply no command asked for");
      if (g != generation) return false;
    }
    // What is left is the reply being read; it must not grow without end,
    // nor take longer than a call may.
    if (reader->len - reader->pos > kMaxBufferedReply) return Fault("a reply over 64 KiB");
    // Half a reply starts the timer, or leaves it running if it was started before. With nothing
    // left over it stops, unless the answer to "auth" is still due.
    if (reader->len > reader->pos)
      ArmReplyTimer();
    else if (!auth_owed)
      DisarmReplyTimer();
    return true;
  }

  bool Fault(const char* why) {
    Lost(why);
    return false;
  }

  void ArmReplyTimer() {
    // Arming again changes nothing, so a peer sending a byte at a time cannot push the deadline
    // back.
    if (reply_timer_armed) return;
    reply_timer_armed = true;
    reply_timer.expires_after(options.call_deadline);
    reply_timer.async_wait(
        [self = shared_from_this(), g = generation](boost::system::error_code ec) {
          if (ec || g != self->generation) return;
          self->reply_timer_armed = false;
          self->Lost("a reply did not arrive whole in time");
        });
  }

  void DisarmReplyTimer() {
    if (!reply_timer_armed) return;
    reply_timer_armed = false;
    reply_timer.cancel();
  }

  // False when `reply` answers nothing asked on this connection.
  bool Handle(const redisReply& reply) {
    if (auth_owed) {
      auth_owed = false;
      DisarmReplyTimer();
      if (reply.type == REDIS_REPLY_ERROR) {
        // Only the reply's code: nothing here may echo what was sent.
        const std::string_view text = Text(reply);
        // From "WRONGPASS invalid pair" only "WRONGPASS" is kept. Without a space, find returns
        // npos and the whole text is used.
        Lost("authentication rejected: " + std::string(text.substr(0, text.find(' '))));
        // The reply did answer a command, hence true; Take() notices the loss by the changed
        // generation.
        return true;
      }
      if (reply.type != REDIS_REPLY_STATUS) return false;
      Ready();
      return true;
    }
    // Expected are triples such as ["subscribe", "news", 1] or ["message", "news", "x"]. The third
    // element is not looked at, since a cue carries no content. An error reply to SUBSCRIBE fails
    // this check and costs the connection.
    if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 3 ||
        reply.element[0]->type != REDIS_REPLY_STRING ||
        reply.element[1]->type != REDIS_REPLY_STRING)
      return false;
    const std::string_view kind = Text(*reply.element[0]);
    const std::string name(Text(*reply.element[1]));
    if (kind == "subscribe") {
      if (channels.count(name) == 0) return true;  // left since it was asked for
      // From now on Add() cues a newcomer to this channel itself, as no further confirmation will
      // come for it.
      confirmed.insert(name);
      // Redis does not keep messages for later subscribers, so listeners are cued now to look for
      // what was published before the subscription held.
      Cue(name);
      return true;
    }
    if (kind == "message") {
      Cue(name);
      return true;
    }
    // Its confirmation needs no work, because Remove() has already forgotten the channel.
    return kind == "unsubscribe";
  }

  void Cue(const std::string& name) {
    auto channel = channels.find(name);
    if (channel == channels.end()) return;
    // A cue may remove its listener, or others.
    std::vector<std::uint64_t> ids;
    for (const auto& [id, cue] : channel->second.listeners) ids.push_back(id);
    // Each id is looked up afresh: if the cue of listener 1 removes listener 2, then 2 is not
    // called.
    for (std::uint64_t id : ids) CueOne(name, id);
  }

  // Add() also posts a call to this, and the channel or listener may be gone by the time it runs.
  void CueOne(const std::string& name, std::uint64_t id) {
    auto channel = channels.find(name);
    if (channel == channels.end()) return;
    auto listener = channel->second.listeners.find(id);
    if (listener == channel->second.listeners.end()) return;
    std::function<void()> cue = listener->second;  // the cue may remove it
    cue();
  }

  asio::io_context& loop;
  const Options options;
  const Endpoint endpoint;
  asio::generic::stream_protocol::socket socket;
  asio::ip::tcp::resolver resolver;
  asio::steady_timer timer;        // connect deadline, or the pause before the next
  asio::steady_timer reply_timer;  // a reply begun, or "auth" owed
  bool reply_timer_armed = false;
  State state = State::kIdle;
  std::uint64_t generation = 0;  // handlers of an earlier connection do nothing
  std::unique_ptr<redisReader, ReaderDeleter> reader;
  char buffer[16384];
  // While `writing` is set, the front element is the one being sent.
  std::deque<std::string> out;
  bool writing = false;
  bool auth_owed = false;
  bool logged_away = false;
  std::unordered_map<std::string, Channel> channels;
  // Gives Remove() the channel of an id without a search; it must be kept in step with `channels`.
  std::unordered_map<std::uint64_t, std::string> by_id;
  std::set<std::string> confirmed;  // channels the server said are subscribed
};

Subscriber::Subscriber(asio::io_context& loop, Options options)
    : impl_(std::make_shared<Impl>(loop, std::move(options))) {}

Subscriber::~Subscriber() {
  // Dropping the pointer alone would not end the connection, because pending handlers still hold
  // the Impl.
  impl_->Close();
}

void Subscriber::Add(std::uint64_t id, std::string channel, std::function<void()> cue) {
  impl_->Add(id, std::move(channel), std::move(cue));
}

void Subscriber::Remove(std::uint64_t id) {
  impl_->Remove(id);
}

void Subscriber::Close() {
  impl_->Close();
}

}  // namespace qel::redis
