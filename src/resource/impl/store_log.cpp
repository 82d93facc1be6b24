/*
 * Builds the store's failure lines and hands them to the service log; both errno forms end in
 * LogStoreError, which adds the prefix.
 */
#include "resource/impl/store_log.h"

#include <cerrno>
#include <string>

#include "log/service_log.h"
#include "sys/system_error_text.h"

namespace qel::resource {

void LogStoreError(std::string_view text) {
  std::string message = "[error]  ";
  message.append(text);
  log::Print(message);
}

// The caller passes `err` by value, so building the text cannot disturb it.
void LogSystemError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(SystemErrorText(err));
  LogStoreError(text);
}

// Only EXDEV is reworded; other codes keep the system's text.
std::string OpenErrorText(int err) {
  if (err == EXDEV) return "leads out of the upload root";
  return SystemErrorText(err);
}

void LogOpenError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(OpenErrorText(err));
  LogStoreError(text);
}

}  // namespace qel::resource
