#pragma once

#include <string>
#include <string_view>

namespace qel::resource {

// The local store's service-log lines: "[error]  <text>". File-system
// failures read "<op> <path>: <reason>", where operators filter on `op`:
// "mkdir" for a folder on the way, "open", "write" or "close" for the file.
void LogStoreError(std::string_view text);
// "<op> <path>: " and the system's reason for `err`.
void LogSystemError(std::string_view op, std::string_view path, int err);
// The same for an open beneath the root, where the kernel's cross-device
// error means that a link led out of the root.
void LogOpenError(std::string_view op, std::string_view path, int err);
// The reason LogOpenError gives.
std::string OpenErrorText(int err);

}  // namespace qel::resource
