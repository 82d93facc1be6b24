/*
 * Fetches temporary credentials over HTTP from the endpoints a container or an EC2 instance can
 * reach. The container path is a single GET. The instance path is three calls in a fixed order: a
 * PUT obtains a session token, a GET with that token names the role, and a GET for that role
 * returns the keys. Both paths end in CredentialsFromJson, and a failed call ends the fetch at
 * once.
 */
#include "s3/credentials_sources.h"

#include <boost/json.hpp>
#include <utility>

#include "s3/credentials_answers.h"
#include "s3/signer.h"

namespace qel::s3 {
namespace {

// Reduces a call to its body. Only status 200 counts as success, and an error gives the status or
// the transport's message but not the body.
Result<std::string> MetadataCall(HttpClient& http, const std::string& method,
                                 const std::string& url, Headers headers, std::string_view step) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = std::move(headers);
  auto response = http.Send(request);
  if (!response)
    return Error{"instance metadata " + std::string(step) + ": " + response.error().message};
  if (response->status != 200) {
    return Error{"instance metadata " + std::string(step) + ": HTTP " +
                 std::to_string(response->status)};
  }
  return std::move(response->body);
}

}  // namespace

Result<Credentials> FetchContainerCredentials(HttpClient& http, const std::string& url,
                                              const std::string& token,
                                              const std::string& token_file) {
  const std::string what = "container credentials";
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  std::string authorization = token;
  // The file wins over `token` when both are given. It is read on each call, so a token rewritten
  // on disk is used by the next fetch.
  if (!token_file.empty()) {
    auto read = ReadSmallFile(token_file, "container authorization token file");
    if (!read) return read.error();
    authorization = TrimLineEnd(std::move(*read));
  }
  // A line break inside a header value would end the header early and turn the rest into another
  // one.
  if (HasLineBreak(authorization)) {
    return Error{what + ": the authorization token holds a line break"};
  }
  if (!authorization.empty()) request.headers.emplace_back("Authorization", authorization);
  request.headers.emplace_back("Accept", "application/json");
  auto response = http.Send(request);
  if (!response) return Error{what + ": " + response.error().message};
  if (response->status != 200) {
    return Error{what + ": HTTP " + std::to_string(response->status)};
  }
  return CredentialsFromJson(response->body, what, "Token");
}

Result<Credentials> FetchInstanceCredentials(HttpClient& http, const std::string& endpoint) {
  auto token = MetadataCall(http, "PUT", endpoint + "/latest/api/token",
                            {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}, "token");
  if (!token) return token.error();
  const std::string session = TrimLineEnd(std::move(*token));
  if (session.empty() || HasLineBreak(session)) {
    return Error{"instance metadata token: unusable answer"};
  }
  const Headers with_token = {{"X-aws-ec2-metadata-token", session}};
  const std::string roles_url = endpoint + "/latest/meta-data/iam/security-credentials/";
  auto roles = MetadataCall(http, "GET", roles_url, with_token, "role");
  if (!roles) return roles.error();
  // Only the first line of the listing is used. Without a line break the search gives npos and
  // substr keeps the whole text.
  std::string role = roles->substr(0, roles->find_first_of("\r\n"));
  while (!role.empty() && role.back() == ' ') role.pop_back();
  if (role.empty()) return Error{"instance metadata role: the instance has no role"};
  auto answer =
      MetadataCall(http, "GET", roles_url + UriEncode(role, false), with_token, "credentials");
  if (!answer) return answer.error();
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(*answer, ec);
  // Code is looked at first so that a refusal is reported as such and not as missing keys. An
  // answer that is not JSON falls through to CredentialsFromJson, which reports it.
  if (!ec && parsed.is_object()) {
    const boost::json::value* code = parsed.as_object().if_contains("Code");
    if (code != nullptr && code->is_string() && code->as_string() != "Success") {
      return Error{"instance metadata credentials: not available" + SafeCode(code->as_string())};
    }
  }
  return CredentialsFromJson(*answer, "instance metadata credentials", "Token");
}

}  // namespace qel::s3
