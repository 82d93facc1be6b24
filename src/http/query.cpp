/*
 * Splits a raw query into decoded pairs and finds them again by linear search. Get returns a view
 * into the stored pairs, so a later Add can invalidate it.
 */
#include "http/query.h"

#include "http/url.h"

namespace qel::http {

std::string_view Query::Get(std::string_view name) const {
  for (const auto& [n, v] : params_)
    if (n == name) return v;
  return {};
}

bool Query::Has(std::string_view name) const {
  for (const auto& p : params_)
    if (p.first == name) return true;
  return false;
}

void Query::Add(std::string name, std::string value) {
  params_.emplace_back(std::move(name), std::move(value));
}

Query ParseQuery(std::string_view raw_query) {
  Query query;
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view piece = raw_query.substr(0, amp);
    // Advances before any continue, so a dropped piece cannot stall the loop.
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // Decoding comes after splitting, so an escaped "&" does not start a new piece: a=1%262 gives
    // a the value "1&2".
    std::string decoded_name, decoded_value;
    if (!PercentDecode(name, /*plus_is_blank=*/true, decoded_name) ||
        !PercentDecode(value, /*plus_is_blank=*/true, decoded_value))
      continue;
    query.Add(std::move(decoded_name), std::move(decoded_value));
  }
  return query;
}

}  // namespace qel::http
