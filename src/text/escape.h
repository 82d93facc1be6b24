#pragma once

#include <string>
#include <string_view>

namespace qel {

// Appends `text` with every control byte (below 0x20, and 0x7F) written as a
// backslash escape: \n, \r, \t, or \x and two lower-case hex digits. Text that
// came from a request can then never start a line of its own in a log.
void AppendEscapingControls(std::string& out, std::string_view text);

// Whether `text` holds a control byte that AppendEscapingControls escapes.
bool HasControlBytes(std::string_view text);

}  // namespace qel
