#include "log/service_log.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <thread>

#include "metrics/service_metrics.h"
#include "sys/fd_io.h"
#include "sys/mutex.h"
#include "text/escape.h"

namespace qel::log {
namespace {

// Bytes of lines waiting for the writer. A second or so of a busy service's
// log: past it the reader is not keeping up, and waiting for it would stall
// the threads that log (event loops among them).
constexpr std::size_t kQueueBytes = std::size_t{1} << 20;

// The queue and its writer thread. Never destroyed: threads may log while the
// process ends, after the statics are gone; the lines still queued then are
// written by FlushAtExit, and later ones directly.
class Writer {
 public:
  Writer() {
    pthread_atfork(&Writer::BeforeFork, &Writer::AfterForkInParent, &Writer::AfterForkInChild);
  }

  static Writer& Get() {
    static Writer* writer = new Writer();
    return *writer;
  }

  void SetPrefix(std::string prefix) EXCLUDES(mutex_) {
    sys::MutexLock guard(mutex_);
    prefix_ = std::move(prefix);
  }

  // Writes or queues one message (escaped already); false when it was
  // dropped.
  bool Append(std::string_view message) EXCLUDES(mutex_) {
    const std::time_t now = std::time(nullptr);
    sys::MutexLock lock(mutex_);
    std::string line = FormatLine(prefix_, now, message);
    if (direct_ || !StartLocked()) {
      (void)WriteAll(fd_, line);
      return true;
    }
    if (queued_.empty() && !writing_ && unreported_drops_ == 0 && line.size() <= PIPE_BUF) {
      // Nothing ahead of it: written at once when the descriptor takes it
      // without waiting (a line of at most PIPE_BUF bytes into a pipe with a
      // free buffer, a terminal, a file), so that lines come out as they are
      // printed while the reader keeps up.
      writing_ = true;
      const std::uint64_t mine = ++appended_;
      const int fd = fd_;
      bool wrote = false;
      {
        sys::MutexUnlock unlocked(mutex_);
        pollfd ready{fd, POLLOUT, 0};
        wrote = ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0;
        if (wrote) (void)WriteAll(fd, line);  // failures are ignored, as the writer's are
      }
      writing_ = false;
      if (wrote) {
        written_upto_ = std::max(written_upto_, mine);
        written_.NotifyAll();
        if (!queued_.empty()) wake_.NotifyOne();
        return true;
      }
      // Not taken now: the writer sends it, ahead of what came meanwhile.
      queued_.insert(0, line);
      wake_.NotifyOne();
      return true;
    }
    if (queued_.size() + line.size() > kQueueBytes) {
      ++unreported_drops_;
      return false;
    }
    if (unreported_drops_ > 0) {
      queued_.append(FormatLine(prefix_, now,
                                "log: " + std::to_string(unreported_drops_) +
                                    " lines dropped: the log's reader fell behind"));
      unreported_drops_ = 0;
    }
    const bool was_empty = queued_.empty();
    queued_.append(line);
    ++appended_;
    lock.Unlock();
    if (was_empty) wake_.NotifyOne();
    return true;
  }

  void Flush() EXCLUDES(mutex_) {
    sys::MutexLock lock(mutex_);
    if (!started_) return;
    const std::uint64_t target = appended_;
    wake_.NotifyOne();
    while (written_upto_ < target && !direct_) written_.Wait(mutex_);
  }

  void SetOutputFd(int fd) EXCLUDES(mutex_) {
    Flush();
    sys::MutexLock guard(mutex_);
    fd_ = fd;
  }

  // From now on lines are written as they are printed: the process is ending.
  void WriteDirectlyFromNowOn() EXCLUDES(mutex_) {
    Flush();
    sys::MutexLock guard(mutex_);
    direct_ = true;
    (void)WriteAll(fd_, queued_);
    queued_.clear();
    written_.NotifyAll();
  }

 private:
  // Starts the writer thread on the first line; false when it cannot be.
  bool StartLocked() REQUIRES(mutex_) {
    if (started_) return true;
    // The writer takes no signal: it may start before start-up blocks the
    // stop signals for the thread that waits for them, and a SIGTERM
    // delivered to it would end the process unhandled.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    bool started = true;
    try {
      std::thread([this] { Run(); }).detach();
    } catch (const std::system_error&) {
      started = false;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    started_ = started;
    return started;
  }

  void Run() EXCLUDES(mutex_) {
    sys::MutexLock lock(mutex_);
    std::string batch;
    for (;;) {
      while ((queued_.empty() || writing_) && !direct_) wake_.Wait(mutex_);
      if (direct_) return;
      writing_ = true;
      batch.clear();
      batch.swap(queued_);
      const std::uint64_t upto = appended_;
      const int fd = fd_;
      {
        sys::MutexUnlock unlocked(mutex_);
        (void)WriteAll(fd, batch);
        if (batch.capacity() > kQueueBytes / 4) batch = std::string();
      }
      writing_ = false;
      written_upto_ = std::max(written_upto_, upto);
      written_.NotifyAll();
    }
  }

  // The lock is held across fork, so that the child gets the queue in a
  // state of the parent's, not halfway through a change. The analysis does
  // not follow a lock taken in one call and let go in another.
  static void BeforeFork() NO_THREAD_SAFETY_ANALYSIS { Get().mutex_.Lock(); }
  static void AfterForkInParent() NO_THREAD_SAFETY_ANALYSIS { Get().mutex_.Unlock(); }
  // In a child made by fork only the forking thread goes on: no writer. What
  // the parent had queued is the parent's to write.
  static void AfterForkInChild() NO_THREAD_SAFETY_ANALYSIS {
    Writer& self = Get();
    self.queued_.clear();
    self.writing_ = false;
    self.direct_ = true;
    self.mutex_.Unlock();
  }

  sys::Mutex mutex_;
  sys::CondVar wake_;     // for the writer
  sys::CondVar written_;  // for Flush
  std::string prefix_ GUARDED_BY(mutex_);
  int fd_ GUARDED_BY(mutex_) = 2;
  std::string queued_ GUARDED_BY(mutex_);
  std::uint64_t appended_ GUARDED_BY(mutex_) = 0;      // lines queued since the start
  std::uint64_t written_upto_ GUARDED_BY(mutex_) = 0;  // of those, the ones written
  std::uint64_t unreported_drops_ GUARDED_BY(mutex_) = 0;
  bool started_ GUARDED_BY(mutex_) = false;
  bool writing_ GUARDED_BY(mutex_) = false;  // a write is under way (by the writer or a printer)
  bool direct_ GUARDED_BY(mutex_) = false;
};

std::atomic<std::uint64_t> dropped{0};

// Writes the queue out when the process returns from main or calls exit.
struct FlushAtExit {
  ~FlushAtExit() { Writer::Get().WriteDirectlyFromNowOn(); }
};

}  // namespace

void SetPrefix(std::string prefix) {
  Writer::Get().SetPrefix(std::move(prefix));
}

void SetOutputFd(int fd) {
  Writer::Get().SetOutputFd(fd);
}

void Flush() {
  Writer::Get().Flush();
}

std::uint64_t LinesDropped() {
  return dropped.load(std::memory_order_relaxed);
}

std::string FormatLine(std::string_view prefix, std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(prefix.size() + n + message.size() + 1);
  line.append(prefix).append(stamp, n).append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void Print(std::string_view message) {
  static FlushAtExit flush_at_exit;
  // Messages carry request text (store paths, request paths): control bytes in
  // them are escaped, so that each message stays one line and none can pass
  // for a line of its own. Only a final line feed is kept as it is.
  const bool ends_line = !message.empty() && message.back() == '\n';
  if (ends_line) message.remove_suffix(1);
  std::string escaped;
  if (HasControlBytes(message)) {
    AppendEscapingControls(escaped, message);
    message = escaped;
  }
  if (!Writer::Get().Append(message)) {
    dropped.fetch_add(1, std::memory_order_relaxed);
    metrics::LogLineDropped(metrics::LogStream::kService);
  }
}

}  // namespace qel::log
