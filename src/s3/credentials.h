#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "s3/environment.h"
#include "s3/http_client.h"
#include "sys/result.h"

namespace qel::s3 {

// An AWS key pair, with the session token of temporary credentials. Never
// logged, never part of an error text.
struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
  // When temporary credentials stop working; nullopt for ones that do not expire.
  std::optional<std::chrono::system_clock::time_point> expiration;
};

// A source of credentials. Get() is called for every signing, from any
// thread; implementations that fetch remotely cache what they got, and Get
// may then wait for a fetch. An event loop must not: it asks
// GetWithoutWaiting, which answers only with credentials already held and
// otherwise fails with ErrorCode::kWouldBlock at once, leaving the fetch to
// run in the background (the caller hands its work to a thread that may
// call Get). The default asks Get, for sources that never wait. Prefetch
// starts fetching in the background, so that the first signing finds
// credentials held; sources that never wait ignore it.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual Result<Credentials> Get() = 0;
  virtual Result<Credentials> GetWithoutWaiting() { return Get(); }
  virtual void Prefetch() {}
};

// The standard chain, first source that yields credentials:
//   1. environment: AWS_ACCESS_KEY_ID | AWS_ACCESS_KEY, AWS_SECRET_ACCESS_KEY |
//      AWS_SECRET_KEY, AWS_SESSION_TOKEN;
//   2. web identity: AWS_WEB_IDENTITY_TOKEN_FILE + AWS_ROLE_ARN
//      (+ AWS_ROLE_SESSION_NAME), AssumeRoleWithWebIdentity at STS;
//   3. the profile AWS_PROFILE (else "default") of the shared credentials file
//      (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials): static keys or
//      credential_process; with AWS_SDK_LOAD_CONFIG true also the shared config
//      file (AWS_CONFIG_FILE, else ~/.aws/config): role_arn + source_profile;
//   4. container credentials: AWS_CONTAINER_CREDENTIALS_FULL_URI or
//      _RELATIVE_URI (169.254.170.2), with AWS_CONTAINER_AUTHORIZATION_TOKEN
//      or _TOKEN_FILE;
//   5. EC2 instance metadata (IMDSv2), unless AWS_EC2_METADATA_DISABLED is true;
//      AWS_EC2_METADATA_SERVICE_ENDPOINT replaces its address.
// STS is reached at AWS_ENDPOINT_URL_STS when set (else the regional endpoint
// for `region`, or the global one).
//
// Files and the environment are read here, once. Remote sources are contacted
// on the first Get (or in the background, from Prefetch or the first
// GetWithoutWaiting) and again shortly before the credentials expire: once
// GetWithoutWaiting or Prefetch has been called, a background thread of the
// chain does that refresh ahead of expiry, so callers keep signing with the
// held credentials meanwhile. Every thread shares one cached copy, and one
// refresh runs at a time. A set-up
// fault (a credentials file that exists but cannot be parsed, a web identity
// token file without a role) is an Error.
//
// `http` carries the STS calls. The container and instance metadata endpoints
// are asked through `metadata_http`, which should give up within a second or
// two so that a machine without them fails fast; when null, the chain makes a
// curl client with such short time-outs. When no source yields credentials,
// Get fails with a text beginning "no credentials", naming each source's
// reason.
Result<std::shared_ptr<CredentialsProvider>> NewDefaultCredentialsChain(
    const Environment& env, const std::string& region, std::shared_ptr<HttpClient> http,
    std::shared_ptr<HttpClient> metadata_http = nullptr);

}  // namespace qel::s3
