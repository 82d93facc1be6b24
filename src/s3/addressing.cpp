/*
 * Turns endpoint settings and store paths into the host and paths of an object request.
 * ResolveEndpoint settles the server, from a URL checked by ParseEndpointUrl or from the region,
 * and SplitStorePath cuts a store path into bucket and key. LocateObject joins these, putting the
 * bucket either in the host name or in the path. The functions share no state, and bad settings
 * come back as an Error.
 */
#include "s3/addressing.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>

#include "s3/signer.h"

namespace qel::s3 {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// `host` as it stands in a URL: a name, a dotted IPv4 address or a bracketed
// IPv6 address.
bool IsIpAddress(std::string_view host) {
  // Brackets alone decide here; ParseEndpointUrl has already limited what stands between them to
  // hex digits, ":" and ".".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return true;
  const std::string text(host);
  in_addr v4{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1;
}

bool IsHostNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

bool IsIpv6Char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

// A region becomes part of a host name, so only labels of letters, digits
// and "-" pass.
bool IsRegionName(std::string_view region) {
  if (region.empty()) return false;
  for (char c : region) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

// Port 0 stands for no port given; ParseEndpointUrl refuses a written 0, so the two cannot be
// confused.
bool IsDefaultPort(const std::string& scheme, int port) {
  return port == 0 || (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
}

// `path` with each segment that is exactly "." or ".." percent-encoded.
std::string WithoutDotSegments(const std::string& path) {
  // URL handling commonly resolves dot segments, which would turn "/b/x/../y" into "/b/y", another
  // object; this gives "/b/x/%2E%2E/y" instead. Empty segments and a trailing "/" are kept, since
  // they are part of the key.
  std::string out;
  out.reserve(path.size() + 8);
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view segment(path.data() + start, end - start);
    if (segment == ".")
      out.append("%2E");
    else if (segment == "..")
      out.append("%2E%2E");
    else
      out.append(segment);
    if (end == path.size()) break;
    out.push_back('/');
    start = end + 1;
  }
  return out;
}

}  // namespace

Result<Endpoint> ParseEndpointUrl(std::string_view url, std::string_view variable) {
  auto fail = [&](std::string_view why) {
    return Error{std::string(variable) + ": " + std::string(why)};
  };
  Endpoint endpoint;
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return fail("not an http:// or https:// URL");
  endpoint.scheme = Lower(url.substr(0, scheme_end));
  if (endpoint.scheme != "http" && endpoint.scheme != "https") {
    return fail("not an http:// or https:// URL");
  }
  std::string_view rest = url.substr(scheme_end + 3);
  const size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (!tail.empty() && tail != "/") return fail("a path, query or fragment is not supported");
  if (authority.find('@') != std::string_view::npos) {
    return fail("user information in the URL is not supported");
  }

  std::string_view host = authority;
  std::string_view port_text;
  // The bracketed form is split first because an IPv6 address has colons of its own: "[::1]:9000"
  // gives host "[::1]" and port text "9000".
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("unterminated IPv6 address");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("bad host");
      port_text = after.substr(1);
    }
    for (char c : host.substr(1, host.size() - 2)) {
      if (!IsIpv6Char(c)) return fail("bad host");
    }
  } else {
    // Cuts at the last colon, so any earlier one stays in the host and fails the character check
    // below.
    const size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
    }
    for (char c : host) {
      if (!IsHostNameChar(c)) return fail("bad host");
    }
  }
  // An empty authority also ends here, which authority.back() below relies on.
  if (host.empty() || host == "[]") return fail("no host");
  endpoint.host = Lower(host);
  // The second test catches "host:", whose empty port text then fails to parse and is refused.
  if (!port_text.empty() || authority.back() == ':') {
    int port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The number must use up the whole text: "80x" stops early and "99999999999" overflows int,
    // and both are refused.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 ||
        port > 65535) {
      return fail("bad port");
    }
    endpoint.port = port;
  }
  return endpoint;
}

// Only the first "/" separates: "b/x/y" gives bucket "b" and key "x/y". "b/" has an empty key with
// has_key set, while "b" alone leaves has_key untouched.
ObjectName SplitStorePath(std::string_view path) {
  ObjectName name;
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) {
    name.bucket = std::string(path);
    return name;
  }
  name.bucket = std::string(path.substr(0, slash));
  name.key = std::string(path.substr(slash + 1));
  name.has_key = true;
  return name;
}

// The S3-specific variable wins over the general one, and either wins over the region, which is
// then not checked. With none of them set, the host stays as Endpoint starts out and no error is
// given.
Result<Endpoint> ResolveEndpoint(const Environment& env, const std::string& region) {
  Endpoint endpoint;
  const char* variable = "AWS_ENDPOINT_URL_S3";
  std::string url = env.Get(variable);
  if (url.empty()) {
    variable = "AWS_ENDPOINT_URL";
    url = env.Get(variable);
  }
  if (!url.empty()) {
    auto parsed = ParseEndpointUrl(url, variable);
    if (!parsed) return parsed.error();
    endpoint = std::move(*parsed);
  } else if (!region.empty()) {
    if (!IsRegionName(region)) return Error{"region \"" + region + "\" is not a region name"};
    endpoint.host = "s3." + region + ".amazonaws.com";
  }
  // Set last, because taking over the parsed URL replaces the whole endpoint.
  endpoint.force_path_style = env.IsTrue("S3_FORCE_PATH_STYLE");
  return endpoint;
}

// Tells whether the bucket can stand as a single DNS label before the endpoint's host: at most 63
// characters, no dots, no "-" at either end. Upper case is refused because host names do not keep
// case.
bool IsVirtualHostable(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (char c : bucket) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  auto alnum = [](char c) { return c != '-'; };
  if (!alnum(bucket.front()) || !alnum(bucket.back())) return false;
  // Without "." a name cannot be a dotted address; kept for the rule's sake.
  return !IsIpAddress(bucket);
}

ObjectLocation LocateObject(const Endpoint& endpoint, std::string_view bucket,
                            std::string_view key) {
  ObjectLocation location;
  location.scheme = endpoint.scheme;
  std::string host = endpoint.host;
  if (!IsDefaultPort(endpoint.scheme, endpoint.port)) {
    host.push_back(':');
    host.append(std::to_string(endpoint.port));
  }

  // Tests endpoint.host rather than the local copy, which may carry a port and would no longer
  // parse as an address. For bucket "photos" and key "cat", "localhost" with port 9000 gives host
  // "localhost:9000" and path "/photos/cat"; "s3.eu-west-1.amazonaws.com" gives
  // "photos.s3.eu-west-1.amazonaws.com" and "/cat".
  const bool path_style = endpoint.force_path_style || endpoint.host == "localhost" ||
                          IsIpAddress(endpoint.host) || !IsVirtualHostable(bucket);
  const std::string encoded_key = UriEncode(key, true);
  if (path_style) {
    location.host = std::move(host);
    location.canonical_path.reserve(bucket.size() + encoded_key.size() + 2);
    location.canonical_path.append("/").append(UriEncode(bucket, false)).append("/");
  } else {
    location.host.reserve(bucket.size() + host.size() + 1);
    location.host.append(bucket).append(".").append(host);
    location.canonical_path.push_back('/');
  }
  location.canonical_path.append(encoded_key);
  // The two paths differ only in "." and ".." segments, so they cannot be swapped for each other
  // when a key has one.
  location.wire_path = WithoutDotSegments(location.canonical_path);
  return location;
}

}  // namespace qel::s3
