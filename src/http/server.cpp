#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <optional>

#include "http/connection.h"
#include "http/server_core.h"
#include "log/service_log.h"
#include "sys/backoff.h"
#include "sys/current_loop.h"
#include "sys/system_error_text.h"

namespace qel::http {

namespace asio = boost::asio;

namespace {

// Shortages of descriptors or memory may pass, and network errors can belong to the one connection
// being accepted, so these are retried. An error not listed here ends Serve.
bool IsTemporaryAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EPROTO ||
         err == ENOSR || err == EPERM || err == ETIMEDOUT || err == ENETDOWN ||
         err == EHOSTUNREACH || err == ENETUNREACH || err == EOPNOTSUPP;
}

// The affinity mask comes first because a process confined to a few cores should not get a loop
// for each core of the machine.
unsigned CoresAvailable() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// A listening socket of `family` bound to `addr`; an IPv6 socket also takes
// IPv4 (mapped). On failure the system's errno is kept in `err`.
Result<int> ListenOn(int family, const sockaddr* addr, socklen_t size,
                     const std::string& error_prefix, int& err) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    err = errno;
    return Error{error_prefix + "socket: " + SystemErrorText(err)};
  }
  int one = 1, zero = 0;
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Listen is tried only once bind has succeeded, and step remembers which of the two failed for
  // the message.
  const char* step = ::bind(fd, addr, size) != 0    ? "bind: "
                     : ::listen(fd, SOMAXCONN) != 0 ? "listen: "
                                                    : nullptr;
  if (step == nullptr) return fd;
  // Saved before close, which may overwrite errno.
  err = errno;
  ::close(fd);
  return Error{error_prefix + step + SystemErrorText(err)};
}

// A listening socket bound as `where` says; all local addresses take IPv6
// with IPv4 mapped where the host has IPv6, else IPv4.
Result<int> OpenListener(const config::ListenAddress& where, const std::string& error_prefix) {
  const std::string& host = where.host;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(where.port);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(where.port);
  int err = 0;
  if (host.empty()) {
    v6.sin6_addr = in6addr_any;
    auto fd = ListenOn(AF_INET6, reinterpret_cast<sockaddr*>(&v6), sizeof v6, error_prefix, err);
    if (fd || (err != EAFNOSUPPORT && err != EADDRNOTAVAIL)) return fd;
    // No IPv6 on this host.
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    return ListenOn(AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4, error_prefix, err);
  }
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1)
    return ListenOn(AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4, error_prefix, err);
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1)
    return ListenOn(AF_INET6, reinterpret_cast<sockaddr*>(&v6), sizeof v6, error_prefix, err);
  return Error{error_prefix + "not a numeric address: " + host};
}

}  // namespace

ServerCore::ServerCore(ServerOptions opts, const Router& r)
    : options(std::move(opts)),
      router(r),
      log(options.log_fd, options.log_delay),
      own_pool(options.pool != nullptr
                   ? nullptr
                   : std::make_unique<work::Pool>(work::PoolOptions{
                         "qel-work", std::max<std::size_t>(options.pool_threads, 1),
                         options.pool_queue, std::chrono::seconds(30)})),
      pool(std::make_unique<WorkGate>(options.pool != nullptr ? *options.pool : *own_pool)) {}

void ServerCore::Ended(Loop& loop, Connection* connection, const std::string& peer_ip) {
  loop.connections.erase(connection);
  AddressClosed(peer_ip);
  const std::size_t left = open.fetch_sub(1) - 1;
  if (left == 0) {
    sys::MutexLock guard(mutex);
    all_done.NotifyAll();
  }
  if (on_slot_free) on_slot_free();
}

bool ServerCore::AdmitAddress(const std::string& peer_ip) {
  const std::size_t limit = options.max_connections_per_ip;
  if (limit == 0) return true;
  sys::MutexLock guard(addresses_mutex);
  std::size_t& count = per_address[peer_ip];
  if (++count <= limit) return true;
  // One address past its share: it gives up its own longest-idle connection
  // (a client whose pool holds idle connections still gets in, while it never
  // holds more than its share for long); with all of them busy, the new one
  // is closed.
  if (CloseLongestIdle(&peer_ip)) return true;
  if (--count == 0) per_address.erase(peer_ip);
  return false;
}

void ServerCore::AddressClosed(const std::string& peer_ip) {
  if (options.max_connections_per_ip == 0) return;
  sys::MutexLock guard(addresses_mutex);
  auto it = per_address.find(peer_ip);
  if (it != per_address.end() && --it->second == 0) per_address.erase(it);
}

bool ServerCore::CloseLongestIdle(const std::string* peer_ip) {
  // The candidates of the loops are looked at one loop at a time; one may
  // stop waiting before it is taken, and then the next is looked for.
  for (int attempt = 0; attempt < 4; ++attempt) {
    Loop* oldest_loop = nullptr;
    std::uint64_t oldest = 0;
    for (auto& loop : loops) {
      sys::MutexLock guard(loop->idle_mutex);
      for (const auto& [order, entry] : loop->idle) {
        if (peer_ip != nullptr && *entry.peer_ip != *peer_ip) continue;
        if (oldest_loop == nullptr || order < oldest) {
          oldest_loop = loop.get();
          oldest = order;
        }
        break;  // the map is in idle order: the first match is the loop's oldest
      }
    }
    if (oldest_loop == nullptr) return false;
    std::weak_ptr<Connection> chosen;
    {
      sys::MutexLock guard(oldest_loop->idle_mutex);
      auto it = oldest_loop->idle.find(oldest);
      if (it == oldest_loop->idle.end()) continue;
      chosen = std::move(it->second.connection);
      oldest_loop->idle.erase(it);
    }
    asio::post(oldest_loop->context, [chosen = std::move(chosen)] {
      if (auto connection = chosen.lock()) connection->CloseForRoom();
    });
    return true;
  }
  return false;
}

// The listener and its acceptor live on the first loop; accepted
// connections go to the loops in turn.
struct Server::Listener {
  explicit Listener(asio::io_context& context) : acceptor(context), backoff(context) {}
  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer backoff;
  // Between accepts the system refused for now (out of descriptors, say).
  sys::Backoff delay{
      {std::chrono::milliseconds(5), std::chrono::seconds(1), sys::Jitter::kDecorrelated}};
  std::size_t next_loop = 0;
  bool accepting = false;  // an accept is outstanding
  bool paused = false;     // at the cap: waiting for a connection to end
  bool watching = false;   // at the cap: waiting for a connection in the backlog
  // Ends a wait for the backlog that is no longer wanted (below the cap again,
  // the next accept takes what arrives).
  std::uint64_t watch_generation = 0;
  bool evicting = false;  // an idle connection is being closed to make room
  bool closed = false;

  // What Serve waits for: set on the first loop, read on Serve's thread.
  sys::Mutex mutex;
  sys::CondVar done;
  bool finished GUARDED_BY(mutex) = false;
  Status outcome GUARDED_BY(mutex);
};

Server::Server(ServerOptions options, const Router& router)
    : core_(std::make_unique<ServerCore>(std::move(options), router)) {
  ServerOptions& o = core_->options;
  if (o.max_connections == 0)
    o.max_connections = config::DefaultMaxConnections(config::OpenFilesLimit());
}

Server::~Server() {
  // Without loops there are no threads to stop and no listener.
  if (core_->loops.empty()) return;
  // Every loop is told to stop before the first join, so they wind down side by side.
  for (auto& loop : core_->loops) loop->context.stop();
  for (auto& loop : core_->loops)
    if (loop->thread.joinable()) loop->thread.join();
  // The work this hook posts reads listener_, so the hook goes first.
  core_->on_slot_free = nullptr;
  // Handlers still running on the pool hold connections of the loops:
  // they end before the loops (and what they hold) go.
  listener_.reset();
  core_->pool.reset();
}

Status Server::Listen() {
  const std::string& text = core_->options.listen_addr.text;
  core_->listen_text = text;
  const std::string where = "listen tcp " + text + ": ";
  const ServerOptions& o = core_->options;
  const unsigned loops = o.threads > 0 ? o.threads : CoresAvailable();
  try {
    for (unsigned i = core_->loops.size(); i < loops; ++i)
      core_->loops.push_back(std::make_unique<Loop>());
  } catch (const std::exception& e) {
    return Error{where + "event loops: " + e.what()};
  }
  if (!listener_) listener_ = std::make_unique<Listener>(core_->loops[0]->context);
  auto fd = OpenListener(core_->options.listen_addr, where);
  if (!fd) return fd.error();
  boost::system::error_code ec;
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &size);
  listener_->acceptor.assign(
      bound.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return Error{where + ec.message()};
  }
  return Status::Ok();
}

std::string Server::bound_address() const {
  boost::system::error_code ec;
  if (!listener_) return {};
  auto endpoint = listener_->acceptor.local_endpoint(ec);
  if (ec) return {};
  std::string host = endpoint.address().to_string();
  // Brackets keep the port apart from the address: all local addresses on 5201 read "[::]:5201".
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

std::size_t Server::open_connections() const {
  return core_->open.load();
}

std::size_t Server::loops() const {
  return core_->loops.size();
}

void Server::Accept() {
  Listener& l = *listener_;
  if (l.closed || l.accepting) return;
  if (core_->open.load() >= core_->options.max_connections) {
    // At the cap a connection in the backlog is admitted by closing the one
    // longest idle; with none idle it waits there until one ends or becomes
    // idle. Nothing is closed while nobody waits.
    l.paused = true;
    if (l.watching || l.evicting) return;
    l.watching = true;
    l.acceptor.async_wait(
        asio::ip::tcp::acceptor::wait_read,
        [this, generation = l.watch_generation](const boost::system::error_code& ec) {
          Listener& l = *listener_;
          if (generation != l.watch_generation) return;
          l.watching = false;
          if (ec || l.closed) return;
          if (core_->open.load() < core_->options.max_connections) return Accept();
          if (core_->CloseLongestIdle(nullptr)) {
            l.evicting = true;
            return;
          }
          core_->room_wanted.store(true);
        });
    return;
  }
  l.paused = false;
  if (l.watching) {
    l.watching = false;
    ++l.watch_generation;
  }
  l.accepting = true;
  Loop& target = *core_->loops[l.next_loop];
  l.next_loop = (l.next_loop + 1) % core_->loops.size();
  l.acceptor.async_accept(target.context, [this, &target](const boost::system::error_code& ec,
                                                          asio::ip::tcp::socket socket) {
    Listener& l = *listener_;
    l.accepting = false;
    if (l.closed) return;
    if (ec) {
      const int err = ec.value();
      if (ec == asio::error::operation_aborted) return;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED)
        return Accept();
      const std::string where = "accept tcp " + core_->listen_text + ": ";
      if (!IsTemporaryAcceptError(err)) return Finish(Error{where + SystemErrorText(err)});
      const auto pause = l.delay.Next();
      log::Print("http: accept error: " + where + SystemErrorText(err) + "; retrying in " +
                 std::to_string(pause.count()) + "ms");
      l.backoff.expires_after(pause);
      l.backoff.async_wait([this](const boost::system::error_code& wait_ec) {
        if (!wait_ec) Accept();
      });
      return;
    }
    l.delay.Reset();
    const auto accepted = std::chrono::steady_clock::now();
    std::string peer_ip = PeerAddressText(socket);
    if (!core_->AdmitAddress(peer_ip)) {
      boost::system::error_code ignored;
      socket.close(ignored);
      return Accept();
    }
    core_->open.fetch_add(1);
    const std::uint64_t idle_order = core_->idle_order.fetch_add(1);
    asio::post(target.context, [this, &target, socket = std::move(socket), accepted,
                                peer_ip = std::move(peer_ip), idle_order]() mutable {
      try {
        std::make_shared<Connection>(*core_, target, std::move(socket), accepted, peer_ip,
                                     idle_order)
            ->Start();
      } catch (const std::exception& e) {
        log::Print(std::string("http: connection dropped: ") + e.what());
        core_->open.fetch_sub(1);
        core_->AddressClosed(peer_ip);
        if (core_->on_slot_free) core_->on_slot_free();
      }
    });
    Accept();
  });
}

void Server::Finish(Status outcome) {
  Listener& l = *listener_;
  if (!l.closed) {
    l.closed = true;
    boost::system::error_code ec;
    l.acceptor.close(ec);
    l.backoff.cancel();
  }
  sys::MutexLock guard(l.mutex);
  if (l.finished) return;
  l.finished = true;
  l.outcome = std::move(outcome);
  l.done.NotifyAll();
}

Status Server::Serve() {
  core_->on_slot_free = [this] {
    asio::post(core_->loops[0]->context, [this] {
      listener_->evicting = false;
      core_->room_wanted.store(false);
      if (listener_->paused) Accept();
    });
  };
  for (std::size_t i = 0; i < core_->loops.size(); ++i) {
    Loop* l = core_->loops[i].get();
    l->thread = std::thread([l, i] {
      // As `top -H` and debuggers show it.
      pthread_setname_np(pthread_self(),
                         ("qel-loop-" + std::to_string(i + 1)).substr(0, 15).c_str());
      sys::current_loop = &l->context;
      auto guard = asio::make_work_guard(l->context);
      for (;;) {
        try {
          l->context.run();
          return;
        } catch (const std::exception& e) {
          log::Print(std::string("http: event loop: ") + e.what());
        }
      }
    });
  }
  asio::post(core_->loops[0]->context, [this] {
    if (core_->shutting_down.load()) return Finish(Status::Ok());
    Accept();
  });
  sys::MutexLock lock(listener_->mutex);
  while (!listener_->finished) listener_->done.Wait(listener_->mutex);
  return listener_->outcome;
}

void Server::Shutdown() {
  // Later calls stop here. The first needs the loops made by Listen, as it posts to them.
  if (core_->shutting_down.exchange(true)) return;
  // Refuse new connections from now on instead of leaving them in the backlog.
  asio::post(core_->loops[0]->context, [this] { Finish(Status::Ok()); });
  for (auto& loop : core_->loops) {
    Loop* l = loop.get();
    asio::post(l->context, [l] {
      // Walks a copy because Ended erases from the set, which would invalidate the iterator if it
      // ran during the walk.
      std::vector<Connection*> all(l->connections.begin(), l->connections.end());
      for (Connection* connection : all) connection->CloseIfIdle();
    });
  }
}

bool Server::WaitForConnections(std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  sys::MutexLock lock(core_->mutex);
  while (core_->open.load() != 0) {
    if (!core_->all_done.WaitUntil(core_->mutex, deadline)) return core_->open.load() == 0;
  }
  return true;
}

void Server::FlushLog() {
  core_->log.Flush();
  log::Flush();
}

}  // namespace qel::http
