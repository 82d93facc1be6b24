#pragma once

// The single sources behind the default credential chain. Internal to src/s3/;
// credentials.h holds the public contract.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "s3/addressing.h"
#include "s3/credentials.h"
#include "s3/http_client.h"
#include "sys/result.h"

namespace qel::s3 {

// Always the same credentials.
std::shared_ptr<CredentialsProvider> NewStaticProvider(Credentials credentials);

// One fetch of temporary credentials from a remote source or a process.
using CredentialsFetch = std::function<Result<Credentials>()>;

// Caches what `fetch` yields and shares it among all threads. The first Get
// fetches; later ones fetch again once the credentials are within
// `refresh_margin` of their expiration. One fetch runs at a time: meanwhile
// other callers get the cached credentials while they are still valid, or
// wait for the fetch in progress and share its outcome. After a failed fetch
// with nothing valid cached, the failure is given again for `failure_hold`
// before the next attempt, so a missing source does not cost a round trip on
// every signing. GetWithoutWaiting and Prefetch start one background thread
// (kept until destruction, which waits for a fetch under way) that fetches
// whenever nothing is held and someone asked, and again `refresh_margin`
// before the held credentials expire.
struct RefreshOptions {
  std::chrono::seconds refresh_margin{300};
  std::chrono::milliseconds failure_hold{2000};
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};
std::shared_ptr<CredentialsProvider> NewRefreshingProvider(CredentialsFetch fetch,
                                                           RefreshOptions options = {});

// Runs `command` through /bin/sh -c and reads its JSON answer (Version 1,
// AccessKeyId, SecretAccessKey, SessionToken, Expiration). Errors never
// repeat the output.
Result<Credentials> RunCredentialProcess(const std::string& command,
                                         std::chrono::milliseconds timeout);

// Where STS is: AWS_ENDPOINT_URL_STS, else https://sts.REGION.amazonaws.com,
// else https://sts.amazonaws.com (signed for us-east-1).
struct StsEndpoint {
  Endpoint endpoint;
  std::string signing_region;
};
Result<StsEndpoint> ResolveStsEndpoint(const Environment& env, const std::string& region);

// AssumeRoleWithWebIdentity: the token is read from `token_file` on each call
// (it is rotated), and the call is unsigned.
Result<Credentials> AssumeRoleWithWebIdentity(HttpClient& http, const StsEndpoint& sts,
                                              const std::string& role_arn,
                                              const std::string& session_name,
                                              const std::string& token_file);

// AssumeRole, signed with `source` (the source profile's credentials).
Result<Credentials> AssumeRole(HttpClient& http, const StsEndpoint& sts,
                               const std::string& role_arn, const std::string& session_name,
                               const std::string& external_id, const Credentials& source,
                               std::chrono::system_clock::time_point now);

// The container credentials endpoint: GET `url`, with an Authorization header
// from `token_file` (read on each call) or else `token`, when either is set.
Result<Credentials> FetchContainerCredentials(HttpClient& http, const std::string& url,
                                              const std::string& token,
                                              const std::string& token_file);

// IMDSv2 at `endpoint` ("http://169.254.169.254"): a session token, then the
// role name, then the role's credentials.
Result<Credentials> FetchInstanceCredentials(HttpClient& http, const std::string& endpoint);

}  // namespace qel::s3
