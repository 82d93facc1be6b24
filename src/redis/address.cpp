/*
 * Sorts an address text by its first character and its last colon, and checks the parts before it
 * records them. The result starts out invalid, so a failed check simply returns it as it is.
 */
#include "redis/address.h"

#include <sys/un.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>

namespace qel::redis {
namespace {

bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool IsIpv6LiteralChar(char c) {
  // '%' lets a zone through, as in "fe80::1%eth0".
  return IsHostNameChar(c) || c == ':' || c == '%';
}

}  // namespace

Endpoint Endpoint::Parse(std::string_view address) {
  if (address.empty()) address = kDefaultAddress;
  Endpoint e;
  if (address.front() == '/') {
    if (address.size() >= sizeof(sockaddr_un::sun_path)) return e;
    e.kind = Kind::kUnix;
    e.path = std::string(address);
    return e;
  }
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return e;
  std::string_view name = address.substr(0, colon);
  const std::string_view digits = address.substr(colon + 1);
  unsigned number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // For "6379x" from_chars stops at the x without an error, so the end pointer has to be compared
  // as well. An unsigned parse takes no sign, which refuses "-1" and "+1".
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || number == 0 ||
      number > 65535)
    return e;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsIpv6LiteralChar)) return e;
    boost::system::error_code not_v6;
    boost::asio::ip::make_address_v6(std::string(name), not_v6);
    if (not_v6) return e;
  } else if (!std::all_of(name.begin(), name.end(), IsHostNameChar)) {
    // Not a host name at all (a URL, a bare IPv6 literal, a stray space):
    // nothing to look up.
    return e;
  }
  e.host = name.empty() ? "localhost" : std::string(name);
  e.port = static_cast<int>(number);
  boost::system::error_code not_literal;
  boost::asio::ip::make_address(e.host, not_literal);
  e.literal = !not_literal;
  e.kind = Kind::kTcp;
  return e;
}

}  // namespace qel::redis
