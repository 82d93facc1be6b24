/*
 * Builds redirect answers and computes the target for a path without its trailing slash.
 * WriteRedirect keeps an absolute URL or resolves any other against the request path, then encodes
 * the same target twice: percent-escaped for the Location header and HTML-escaped for the link in
 * the body. TrailingSlashTarget only returns a string and touches no response.
 */
#include "http/redirect.h"

#include "http/url.h"

namespace qel::http {
namespace {

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// A scheme is a letter, then letters, digits, "+", "-" or ".", up to a ":". In "a/b:c" the slash
// ends the search first, so that is a relative path.
bool HasScheme(std::string_view url) {
  if (url.empty() || !IsAlpha(url[0])) return false;
  for (size_t i = 1; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') return true;
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

bool IsAbsoluteUrl(std::string_view url) {
  if (HasScheme(url)) return true;
  return url.starts_with("//") && !url.starts_with("///");
}

std::string AbsoluteTarget(std::string_view request_path, std::string_view url) {
  std::string target;
  if (url.empty() || url[0] != '/') {
    if (request_path.empty()) request_path = "/";
    // Keeps everything up to the last "/": "/a/b" gives "/a/", so the url "c" becomes "/a/c".
    // Without a slash, npos + 1 wraps to 0 and the directory is empty.
    target.assign(request_path.substr(0, request_path.rfind('/') + 1));
  }
  target.append(url);

  size_t q = target.find('?');
  std::string_view path = std::string_view(target).substr(0, q);
  std::string cleaned = CleanPath(path);
  if (path.ends_with('/') && !cleaned.ends_with('/')) cleaned.push_back('/');
  if (q != std::string::npos) cleaned.append(target, q);
  return cleaned;
}

std::string HexEscapeHighBytes(std::string_view s) {
  std::string out;
  // Only bytes from 0x80 up are encoded, so a "%" already in the target is not encoded again.
  AppendPercentEncoded(
      out, s, [](unsigned char c) { return c < 0x80; }, "0123456789abcdef");
  return out;
}

void AppendHtmlEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
}

bool IsPrefixByte(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '/' || c == '-';
}

}  // namespace

void WriteRedirect(const Request& request, std::string_view url, int status, Response& response) {
  std::string target = IsAbsoluteUrl(url) ? std::string(url) : AbsoluteTarget(request.path, url);

  response.status = status;
  response.SetHeader("Location", HexEscapeHighBytes(target));
  const bool get = request.method == "GET";
  if (get || request.method == "HEAD")
    response.SetHeader("Content-Type", "text/html; charset=utf-8");
  // A HEAD answer carries no body.
  if (get) {
    std::string& body = response.body;
    body.assign("<a href=\"");
    AppendHtmlEscaped(body, target);
    body.append("\">");
    body.append(ReasonPhrase(status));
    body.append("</a>.\n\n");
  }
}

std::string TrailingSlashTarget(const Request& request) {
  std::string path;
  std::string cleaned_prefix = CleanPath(request.HeaderValue("X-Forwarded-Prefix"));
  if (cleaned_prefix != ".") {
    // A forwarded prefix is untrusted: keep only a conservative set of bytes.
    for (char c : cleaned_prefix) {
      if (!IsPrefixByte(c)) continue;
      // Dropping a byte can bring two slashes together; the second is left out.
      if (c == '/' && path.ends_with('/')) continue;
      path.push_back(c);
    }
    path.push_back('/');
  }
  path.append(request.path);
  // The size test keeps a lone "/" from becoming empty.
  if (path.size() > 1 && path.back() == '/') path.pop_back();

  std::string target = EscapePath(path);
  if (request.has_query) {
    // has_query decides, not the text, so a bare "?" is kept.
    target.push_back('?');
    target.append(request.raw_query);
  }
  return target;
}

}  // namespace qel::http
