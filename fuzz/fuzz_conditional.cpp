// Conditional and ranged GETs as a reader can ask for them: Range,
// If-None-Match, If-Modified-Since and If-Range of any text, against a file
// whose size, time and tag come from the input too. Every decision must fit
// the file, and every date that is read must format and read back the same.
//
// Input: 8 bytes of size, 8 bytes of modification time (ns), then the four
// header values separated by line feeds.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/conditional.h"

namespace {

std::uint64_t Take64(std::string_view& in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8 && !in.empty(); ++i) {
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in.front())) << (8 * i);
    in.remove_prefix(1);
  }
  return v;
}

void CheckDate(std::string_view text) {
  using std::chrono::system_clock;
  auto date = qel::http::ParseHttpDate(text);
  if (!date) return;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(*date);
  if (*date != system_clock::time_point::max() && *date != seconds) std::abort();
  auto again = qel::http::ParseHttpDate(qel::http::FormatHttpDate(*date));
  if (!again || *again != seconds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Sizes up to 2^40 and beyond both matter: small ones hit the edges.
  std::uint64_t file_size = Take64(in);
  if (file_size & 1) file_size = (file_size >> 1) % 64;
  const auto mtime_ns = static_cast<std::int64_t>(Take64(in));
  std::vector<std::string_view> fields;
  while (fields.size() < 3) {
    const auto at = in.find('\n');
    if (at == std::string_view::npos) break;
    fields.push_back(in.substr(0, at));
    in.remove_prefix(at + 1);
  }
  fields.push_back(in);
  fields.resize(4);
  const char* names[] = {"Range", "If-None-Match", "If-Modified-Since", "If-Range"};

  qel::http::Request request;
  request.method = "GET";
  for (std::size_t i = 0; i < 4; ++i)
    if (!fields[i].empty()) request.headers.push_back({names[i], std::string(fields[i])});
  for (std::string_view field : fields) CheckDate(field);

  const qel::http::Validators validators =
      mtime_ns & 1 ? qel::http::LocalFileValidators(file_size, mtime_ns)
                   : qel::http::Validators{qel::http::S3Etag(fields[1]), std::nullopt};
  const qel::http::GetDecision decision = qel::http::EvaluateGet(request, file_size, validators);
  switch (decision.kind) {
    case qel::http::GetDecision::kFull:
      break;
    case qel::http::GetDecision::kNotModified:
      if (fields[1].empty() && fields[2].empty()) std::abort();
      break;
    case qel::http::GetDecision::kPartial:
      if (fields[0].empty() || decision.range.first > decision.range.last ||
          decision.range.last >= file_size)
        std::abort();
      break;
    case qel::http::GetDecision::kUnsatisfiable:
      if (fields[0].empty()) std::abort();
      break;
  }

  // The range alone: parsing first and resolving later decides the same.
  const qel::http::GetDecision alone = qel::http::EvaluateRange(fields[0], file_size);
  const auto range = qel::http::ParseRange(fields[0]);
  if (range.has_value() == (alone.kind == qel::http::GetDecision::kFull)) std::abort();
  if (range) {
    const auto resolved = qel::http::ResolveRange(*range, file_size);
    if (resolved.kind != alone.kind || resolved.range.first != alone.range.first ||
        resolved.range.last != alone.range.last)
      std::abort();
  }

  // What a store is told is what EvaluateGet weighs, in a form it reads back.
  const qel::http::GetPreconditions asked = qel::http::ReadPreconditions(request);
  if (!asked.if_modified_since.empty() && !qel::http::ParseHttpDate(asked.if_modified_since))
    std::abort();
  if (!asked.if_none_match.empty() && fields[1].empty()) std::abort();

  qel::http::Response response;
  qel::http::ApplyGetDecision(decision, file_size, validators, response);
  if (response.status != 200 && response.status != 304 && response.status != 206 &&
      response.status != 416)
    std::abort();
  return 0;
}
