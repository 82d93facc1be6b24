#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::http {

// The parameters of a request's query, in the order they appeared. Names and
// values are byte strings; nothing is validated beyond the form decoding.
class Query {
 public:
  Query() = default;

  // Value of the first parameter of that name (exact, case-sensitive), or
  // empty when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;

  void Add(std::string name, std::string value);
  size_t size() const { return params_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

// Parses the text after the "?" of a request target. Pieces are split at
// every "&"; an empty piece and one containing ";" are dropped. Each piece is
// split at its first "=" (none: empty value), and both halves are form-decoded
// ("+" is a blank, "%XX" the byte XX); a piece with a malformed escape is
// dropped.
Query ParseQuery(std::string_view raw_query);

// Whether the raw query holds a ";", whose pieces ParseQuery drops; the server
// warns about such requests.
inline bool QueryHasSemicolon(std::string_view raw_query) {
  return raw_query.find(';') != std::string_view::npos;
}

}  // namespace qel::http
