#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace qel::log {

// The process-wide service log on standard error. Each line is the prefix, the
// local date and time ("2006/01/02 15:04:05" shape) and the message. A line
// feed is added unless the message ends with one; every other control byte of
// the message is written as a backslash escape (see AppendEscapingControls),
// so one message is always one line.
//
// Print never waits for the descriptor: a line is written at once when
// nothing is queued and the descriptor takes it without waiting; otherwise it
// joins a bounded queue that a writer thread of its own empties, whole lines
// in the order they were printed. When a slow reader lets the queue fill, further lines are dropped
// and counted (qel_log_lines_dropped_total{log="service"}, and a line saying
// how many once there is room again) rather than holding up the thread that
// printed them. What is queued is written out at Flush, at SetOutputFd and
// when the process returns from main; in a child made by fork, lines are
// written directly.
void SetPrefix(std::string prefix);
void Print(std::string_view message);

// Writes every line printed so far before it returns.
void Flush();

// Lines dropped so far because the queue was full.
std::uint64_t LinesDropped();

// Formats one line exactly as Print writes it, at the given local time.
std::string FormatLine(std::string_view prefix, std::time_t when, std::string_view message);

// Sends the service log to another descriptor (tests); the default is 2. The
// lines printed before the call go to the old one first.
void SetOutputFd(int fd);

}  // namespace qel::log
