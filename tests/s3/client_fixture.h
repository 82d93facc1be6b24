#pragma once

// What the client and transfer tests share: fixed test credentials and a
// client configuration aimed at a loopback server.

#include <chrono>
#include <memory>
#include <string>

#include "s3/client.h"
#include "s3/credentials.h"
#include "s3/http_client.h"

namespace qel::s3::testing {

// The test peer's keys (see support/s3_peer.h), or any others the test wants.
class FixedCredentials : public CredentialsProvider {
 public:
  FixedCredentials(std::string access_key, std::string secret_key)
      : access_key_(std::move(access_key)), secret_key_(std::move(secret_key)) {}
  Result<Credentials> Get() override {
    Credentials credentials;
    credentials.access_key_id = access_key_;
    credentials.secret_access_key = secret_key_;
    return credentials;
  }

 private:
  std::string access_key_;
  std::string secret_key_;
};

inline constexpr const char* kTestSecret = "test-secret-never-shown";

// Path-style addressing of 127.0.0.1:port over plain HTTP, short back-off so
// retry tests take milliseconds, and a short stall limit.
inline ClientConfig LoopbackConfig(int port, std::string access_key = "AKIDTEST",
                                   std::string secret_key = kTestSecret,
                                   std::chrono::milliseconds stall = std::chrono::seconds(2)) {
  ClientConfig config;
  config.region = "us-east-1";
  config.endpoint.scheme = "http";
  config.endpoint.host = "127.0.0.1";
  config.endpoint.port = port;
  config.endpoint.force_path_style = true;
  config.credentials =
      std::make_shared<FixedCredentials>(std::move(access_key), std::move(secret_key));
  HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(2);
  options.stall_timeout = stall;
  config.http = NewCurlHttpClient(options);
  config.retry_base = std::chrono::milliseconds(1);
  config.retry_cap = std::chrono::milliseconds(5);
  return config;
}

}  // namespace qel::s3::testing
