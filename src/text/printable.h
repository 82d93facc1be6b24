#pragma once

namespace qel {

// Whether a code point is shown as it is in quoted log text: the letters,
// marks, numbers, punctuation and symbols of Unicode, and the ASCII blank.
// Controls, other spaces, format characters, private-use and unassigned code
// points are not.
bool IsPrintableCodePoint(char32_t c);

}  // namespace qel
