/*
 * Trades a web identity token or a set of source credentials for temporary credentials by POSTing
 * form-encoded queries to STS. ResolveStsEndpoint supplies the host and signing region; either
 * role call then builds its body with FormBody and passes it to CallSts, which signs if given
 * credentials, sends, and turns the XML answer into Credentials or an Error. Nothing is kept
 * between calls, so caching is up to the caller.
 */
#include "s3/credentials_sources.h"

#include <cctype>
#include <pugixml.hpp>
#include <utility>
#include <vector>

#include "s3/credentials_answers.h"
#include "s3/signer.h"

namespace qel::s3 {
namespace {

using Clock = std::chrono::system_clock;

// Form encoding of the STS query API.
std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body.push_back('&');
    // Both halves are encoded, so an & or = inside a value cannot start another field.
    body.append(UriEncode(name, false)).append("=").append(UriEncode(value, false));
  }
  return body;
}

// Leaves the port out when it is 0 (unset) or the scheme's default: https with 443 gives "host",
// https with 8443 gives "host:8443". CallSts uses the result in the URL and as the signed host,
// and the two must agree or the signature will not match.
std::string HostHeader(const Endpoint& endpoint) {
  const bool default_port = endpoint.port == 0 ||
                            (endpoint.scheme == "https" && endpoint.port == 443) ||
                            (endpoint.scheme == "http" && endpoint.port == 80);
  return default_port ? endpoint.host : endpoint.host + ":" + std::to_string(endpoint.port);
}

// A null `signer` sends the request unsigned, and `now` is then unused. `action` also names the
// XML elements looked up in the answer and prefixes each error.
Result<Credentials> CallSts(HttpClient& http, const StsEndpoint& sts, const std::string& action,
                            const std::string& body, const Credentials* signer,
                            Clock::time_point now) {
  const std::string what = "sts " + action;
  HttpRequest request;
  request.method = "POST";
  request.url = sts.endpoint.scheme + "://" + HostHeader(sts.endpoint) + "/";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                     {"Accept", "application/xml"}};
  request.body = body;
  if (signer != nullptr) {
    SigningInput input;
    input.method = request.method;
    input.host = HostHeader(sts.endpoint);
    input.canonical_path = "/";
    input.headers = request.headers;
    // The hash covers the exact bytes sent, so the body must not change after this point.
    input.payload_hash = Sha256Hex(body);
    input.region = sts.signing_region;
    input.service = "sts";
    input.time = now;
    for (auto& header : SignHeaders(input, *signer)) request.headers.push_back(std::move(header));
  }
  auto response = http.Send(request);
  if (!response) return Error{what + ": " + response.error().message};

  pugi::xml_document doc;
  const bool parsed = doc.load_buffer(response->body.data(), response->body.size());
  // The status is tested before the parse result, so an error page that is not XML still reports
  // its HTTP status, just without a code.
  if (response->status != 200) {
    const std::string code =
        parsed ? SafeCode(doc.child("ErrorResponse").child("Error").child_value("Code")) : "";
    return Error{what + ": HTTP " + std::to_string(response->status) + code};
  }
  if (!parsed) return Error{what + ": the answer is not XML"};
  // For AssumeRole the path is AssumeRoleResponse/AssumeRoleResult/Credentials. A missing element
  // gives a null node whose child values are empty strings, which the check on the keys below
  // turns into an error.
  const pugi::xml_node node = doc.child((action + "Response").c_str())
                                  .child((action + "Result").c_str())
                                  .child("Credentials");
  Credentials credentials;
  credentials.access_key_id = node.child_value("AccessKeyId");
  credentials.secret_access_key = node.child_value("SecretAccessKey");
  credentials.session_token = node.child_value("SessionToken");
  if (credentials.access_key_id.empty() || credentials.secret_access_key.empty()) {
    return Error{what + ": the answer holds no credentials"};
  }
  const std::string expiration = node.child_value("Expiration");
  // An absent Expiration leaves the field unset, but one that cannot be parsed fails the call, so
  // a bad date is not mistaken for credentials without an expiration.
  if (!expiration.empty()) {
    credentials.expiration = ParseIso8601(expiration);
    if (!credentials.expiration) return Error{what + ": unreadable Expiration"};
  }
  return credentials;
}

}  // namespace

// The URL override decides only the host; signing still uses `region`, or us-east-1 when that is
// empty.
Result<StsEndpoint> ResolveStsEndpoint(const Environment& env, const std::string& region) {
  StsEndpoint sts;
  const std::string url = env.Get("AWS_ENDPOINT_URL_STS");
  if (!url.empty()) {
    auto endpoint = ParseEndpointUrl(url, "AWS_ENDPOINT_URL_STS");
    if (!endpoint) return endpoint.error();
    sts.endpoint = std::move(*endpoint);
  } else if (!region.empty()) {
    // The region was checked to be a name when the S3 endpoint was resolved;
    // check again, since it becomes part of a host name here too.
    for (char c : region) {
      // The cast matters because isalnum is undefined for negative char values. A dot or slash is
      // refused, as it would alter the host name.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') {
        return Error{"region \"" + region + "\" is not a region name"};
      }
    }
    sts.endpoint.host = "sts." + region + ".amazonaws.com";
  } else {
    sts.endpoint.host = "sts.amazonaws.com";
  }
  sts.signing_region = region.empty() ? "us-east-1" : region;
  return sts;
}

Result<Credentials> AssumeRoleWithWebIdentity(HttpClient& http, const StsEndpoint& sts,
                                              const std::string& role_arn,
                                              const std::string& session_name,
                                              const std::string& token_file) {
  auto token = ReadSmallFile(token_file, "web identity token file");
  if (!token) return token.error();
  // The line end is trimmed because it would otherwise be encoded into the token.
  const std::string body = FormBody({{"Action", "AssumeRoleWithWebIdentity"},
                                     {"RoleArn", role_arn},
                                     {"RoleSessionName", session_name},
                                     {"Version", "2011-06-15"},
                                     {"WebIdentityToken", TrimLineEnd(std::move(*token))}});
  // No signer: the token in the body is what identifies the caller.
  return CallSts(http, sts, "AssumeRoleWithWebIdentity", body, nullptr, Clock::now());
}

Result<Credentials> AssumeRole(HttpClient& http, const StsEndpoint& sts,
                               const std::string& role_arn, const std::string& session_name,
                               const std::string& external_id, const Credentials& source,
                               Clock::time_point now) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"Action", "AssumeRole"}, {"RoleArn", role_arn}, {"RoleSessionName", session_name}};
  // An empty `external_id` means none, so the field is omitted rather than sent blank.
  if (!external_id.empty()) fields.emplace_back("ExternalId", external_id);
  fields.emplace_back("Version", "2011-06-15");
  return CallSts(http, sts, "AssumeRole", FormBody(fields), &source, now);
}

}  // namespace qel::s3
