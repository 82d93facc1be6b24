/*
 * Looks variables up in a map filled at construction, so a variable set to the empty string reads
 * as unset through Get but still counts for Has.
 */
#include "s3/environment.h"

#include <strings.h>

namespace qel::s3 {

std::string Environment::Get(std::string_view name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? std::string() : it->second;
}

bool Environment::Has(std::string_view name) const {
  return vars_.find(name) != vars_.end();
}

bool Environment::IsTrue(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return false;
  const std::string& value = it->second;
  return value == "1" || strcasecmp(value.c_str(), "true") == 0;
}

}  // namespace qel::s3
