#include "log/service_log.h"

#include "sys/fd_io.h"
#include "text/escape.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace qel::log {
namespace {

std::mutex& Lock() {
  static std::mutex mutex;
  return mutex;
}
std::string& Prefix() {
  static std::string prefix;
  return prefix;
}
int output_fd = 2;

}  // namespace

void SetPrefix(std::string prefix) {
  std::lock_guard<std::mutex> guard(Lock());
  Prefix() = std::move(prefix);
}

void SetOutputFd(int fd) {
  std::lock_guard<std::mutex> guard(Lock());
  output_fd = fd;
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
  std::lock_guard<std::mutex> guard(Lock());
  (void)WriteAll(output_fd, FormatLine(Prefix(), std::time(nullptr), message));
}

}  // namespace qel::log
