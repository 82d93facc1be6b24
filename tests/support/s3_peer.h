#pragma once

// A real S3-compatible server (s3rver, from tests/node_modules) on loopback,
// behind a front that checks every request's Signature Version 4 with
// botocore's own signer (header form and presigned query form) and answers a
// mismatch with 403 before anything reaches s3rver. Both run as child
// processes on free ports, with the data in a scratch directory, and stop
// with this object.
//
// Like S3, the front requires x-amz-content-sha256 on header-signed requests
// and refuses a body whose hash differs, an x-amz-* header left unsigned, a
// clock skew over 15 minutes and an expired presigned URL. s3rver's missing
// AbortMultipartUpload and its ranged GET of a 0-byte object (which hangs)
// are given S3's answers (204; 416 InvalidRange) by s3rver_main.js.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace qel::testing {

// One request as the front saw it.
struct PeerRequest {
  std::string method;
  std::string path;   // as sent, percent-encoded
  std::string query;  // raw, after "?"
  long body_bytes = 0;
  bool signature_ok = false;
  bool presigned = false;
  int status = 0;             // what the front answered
  std::string error_code;     // the S3 error code of a refusal, "" when forwarded
  std::string session_token;  // X-Amz-Security-Token as sent, "" when none
};

class S3Peer {
 public:
  // Credentials the front accepts; requests signed with anything else get 403.
  static constexpr const char* kAccessKey = "AKIDQELTEST";
  static constexpr const char* kSecretKey = "qel-test-secret-key";
  static constexpr const char* kRegion = "us-east-1";

  S3Peer();
  ~S3Peer();
  bool ok() const;  // both processes up and answering

  // "http://127.0.0.1:PORT": what AWS_ENDPOINT_URL_S3 should say.
  std::string endpoint() const;
  int port() const;

  // Straight to s3rver (unsigned, not through the front).
  bool CreateBucket(const std::string& bucket);
  std::optional<std::string> GetObject(const std::string& bucket, const std::string& key);
  // The stored object's user metadata `name` (the x-amz-meta-NAME header),
  // or nullopt when there is no object or no such metadata.
  std::optional<std::string> GetMetadata(const std::string& bucket, const std::string& key,
                                         const std::string& name);
  // The stored object's Content-Type, or nullopt when there is no object.
  std::optional<std::string> GetContentType(const std::string& bucket, const std::string& key);
  bool PutObject(const std::string& bucket, const std::string& key, const std::string& bytes,
                 const std::string& content_type = "");

  // Every request the front has seen so far, in order; and forgetting them.
  std::vector<PeerRequest> Requests() const;
  void ClearRequests();

  // Fetches an absolute URL (e.g. a presigned one) through plain HTTP on
  // loopback; {status, body}. Refuses any host but 127.0.0.1/localhost.
  std::pair<int, std::string> Fetch(const std::string& url) const;

  // The variables a process needs to use this peer: endpoint, region, keys.
  std::map<std::string, std::string> ClientEnv() const;

  // `url` presigned by botocore with the peer's credentials as of the Unix
  // time `signed_at`: a reference for signer tests and a way to make expired
  // URLs. "" when the signer could not run.
  static std::string ReferencePresign(const std::string& method, const std::string& url,
                                      long expires_seconds, long signed_at);
  // Percent-encodes a key as S3 paths want it: every byte but A-Z a-z 0-9
  // "-._~" and "/" as %XX.
  static std::string EncodeKey(const std::string& key);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::testing
