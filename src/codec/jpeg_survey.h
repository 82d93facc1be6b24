#pragma once

#include <cstdint>
#include <string_view>

namespace qel::codec {

// What the markers of a JPEG say about the work its decode takes, read
// without decoding anything: whether it is progressive, how many scans it
// holds, its coefficients (64 per block of every component), and the
// coefficients its scans visit in all (each scan passes over every block of
// the components it covers, whatever it carries for them). A decoder reads
// the markers the same way, so a file cannot hide scans from this count.
// Reading stops at the end of the data or at EOI; a frame header missing or
// damaged leaves the sizes 0.
struct JpegSurvey {
  bool progressive = false;
  std::int64_t scans = 0;
  std::uint64_t coefficients = 0;
  std::uint64_t coefficients_visited = 0;
};
JpegSurvey SurveyJpeg(std::string_view data);

}  // namespace qel::codec
