#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace qel::log {

// The process-wide service log on standard error. Each line is the prefix, the
// local date and time ("2006/01/02 15:04:05" shape) and the message, written
// whole under a lock. A line feed is added unless the message ends with one;
// every other control byte of the message is written as a backslash escape
// (see AppendEscapingControls), so one message is always one line.
void SetPrefix(std::string prefix);
void Print(std::string_view message);

// Formats one line exactly as Print writes it, at the given local time.
std::string FormatLine(std::string_view prefix, std::time_t when, std::string_view message);

// Sends the service log to another descriptor (tests); the default is 2.
void SetOutputFd(int fd);

}  // namespace qel::log
