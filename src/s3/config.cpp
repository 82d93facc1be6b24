/*
 * Settles the region before anything else, because endpoint resolution and the credentials chain
 * both take it, and ends at the first step that fails with that step's error.
 */
#include "s3/client.h"
#include "s3/credentials_files.h"

namespace qel::s3 {

Result<ClientConfig> LoadClientConfig(const Environment& env, const std::string& region_name) {
  ClientConfig config;
  config.region = region_name;
  if (config.region.empty()) config.region = env.Get("AWS_REGION");
  if (config.region.empty() && env.IsTrue("AWS_SDK_LOAD_CONFIG")) {
    config.region = env.Get("AWS_DEFAULT_REGION");
    if (config.region.empty()) {
      auto files = SharedFiles::Load(env);
      if (!files) return files.error();
      // A profile that is absent or has no region leaves it empty without a fault; the endpoint
      // and credentials steps still run with it.
      if (auto profile = files->Profile(files->profile())) {
        if (auto it = profile->find("region"); it != profile->end()) config.region = it->second;
      }
    }
  }

  auto endpoint = ResolveEndpoint(env, config.region);
  if (!endpoint) return endpoint.error();
  config.endpoint = std::move(*endpoint);

  config.http = NewCurlHttpClient();
  auto credentials = NewDefaultCredentialsChain(env, config.region, config.http);
  if (!credentials) return credentials.error();
  config.credentials = std::move(*credentials);
  config.now = [] { return std::chrono::system_clock::now(); };
  return config;
}

}  // namespace qel::s3
