#pragma once

// Where failures were thrown, for the recovery reports. A report is written
// after the catch, when the frames that failed are gone; so every throw
// records the frames of its thread at that moment, beside the thrown object,
// and the report asks for them. Each thread keeps its last few throws only.

#include <exception>
#include <vector>

namespace qel::http {

// Whether this build records throws. Sanitizer builds do not: their runtimes
// take over the same entry of the C++ runtime themselves.
bool ThrowSitesRecorded();

// The frames of the thread that threw `failure`, the throwing function first,
// when this thread threw it and has not thrown too often since; otherwise
// empty (thrown on another thread and carried here, or not recorded).
std::vector<void*> ThrowFrames(const std::exception_ptr& failure);

}  // namespace qel::http
