/*
 * Builds an ordered list of credential sources from the environment, the shared files and the
 * metadata endpoints, and wraps it in a provider that settles on the first source to answer.
 * Set-up runs once in NewDefaultCredentialsChain, where a malformed setting fails the whole build,
 * while fetching happens later, when the chain is asked. Callers that may wait go through the
 * sources themselves; the others take what is held or hand the work to one background thread. Both
 * paths share the index of the chosen source, which is set once and not changed again.
 */
#include "s3/credentials.h"

#include <arpa/inet.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "s3/credentials_files.h"
#include "s3/credentials_sources.h"
#include "sys/mutex.h"

namespace qel::s3 {
namespace {

using Clock = std::chrono::system_clock;

// These two limits apply only to the client built here for the container and instance metadata
// sources; a caller that passes its own metadata client brings its own limits.
constexpr std::chrono::milliseconds kMetadataConnectTimeout{1000};
constexpr std::chrono::milliseconds kMetadataStallTimeout{2000};
constexpr std::chrono::milliseconds kCredentialProcessTimeout{30000};
// Counts from depth 0: role profiles at depths 0 to 4 are followed, and one at depth 5 is refused.
// This also ends a loop such as a naming b and b naming a.
constexpr int kMaxRoleChain = 5;

struct NamedSource {
  std::string name;
  std::shared_ptr<CredentialsProvider> provider;
};

// Tries the configured sources in order until one yields credentials, then
// keeps to that one (its own cache refreshes it). Without waiting, the
// sources are tried on a thread of the chain's own.
class ChainProvider : public CredentialsProvider {
 public:
  explicit ChainProvider(std::vector<NamedSource> sources) : sources_(std::move(sources)) {}

  // The thread is moved out under the lock but joined after releasing it, because Resolve needs
  // the same mutex to see stopping_. A pass already under way is not interrupted, so destruction
  // can take as long as the sources take to answer.
  ~ChainProvider() override {
    std::thread resolver;
    {
      sys::MutexLock lock(resolve_mutex_);
      stopping_ = true;
      resolver = std::move(resolver_);
    }
    resolve_wanted_.NotifyAll();
    if (resolver.joinable()) resolver.join();
  }

  Result<Credentials> GetWithoutWaiting() EXCLUDES(resolve_mutex_) override {
    const int chosen = chosen_.load(std::memory_order_acquire);
    if (chosen >= 0) {
      auto credentials = sources_[chosen].provider->GetWithoutWaiting();
      if (!credentials) {
        // The error code is passed on so that a caller can still tell kWouldBlock from a real
        // failure.
        return Error{"no credentials: " + credentials.error().message, credentials.error().code};
      }
      return credentials;
    }
    // With no sources Get cannot block: it returns its "no source is configured" error at once.
    if (sources_.empty()) return Get();
    // Sources that never wait (keys in the environment or a file) are taken
    // at once; the first that would wait is left to the background pass,
    // which also moves past it if it fails.
    for (size_t i = 0; i < sources_.size(); ++i) {
      auto credentials = sources_[i].provider->GetWithoutWaiting();
      if (credentials) {
        int none = -1;
        // Only the first thread to get here moves chosen_ away from -1. A thread that loses the
        // race still returns the valid credentials it got, and its next call uses the winner's
        // source.
        chosen_.compare_exchange_strong(none, static_cast<int>(i), std::memory_order_acq_rel);
        return credentials;
      }
      // Stopping here keeps the order of precedence: a later source must not be chosen while an
      // earlier one may still succeed. A source that fails with another code is simply passed
      // over.
      if (credentials.error().code == ErrorCode::kWouldBlock) break;
    }
    ResolveInBackground();
    return Error{"no credentials held yet: the sources are being asked", ErrorCode::kWouldBlock};
  }

  void Prefetch() EXCLUDES(resolve_mutex_) override {
    const int chosen = chosen_.load(std::memory_order_acquire);
    if (chosen >= 0) return sources_[chosen].provider->Prefetch();
    if (!sources_.empty()) ResolveInBackground();
  }

  Result<Credentials> Get() EXCLUDES(resolve_mutex_) override {
    const int chosen = chosen_.load(std::memory_order_acquire);
    if (chosen >= 0) {
      auto credentials = sources_[chosen].provider->Get();
      if (!credentials) return Error{"no credentials: " + credentials.error().message};
      return credentials;
    }
    if (sources_.empty()) {
      return Error{
          "no credentials: no source is configured (environment, web identity, shared "
          "credentials file, container, instance metadata)"};
    }
    // Collects one reason per source, so that a total failure names them all, joined by "; ".
    std::string reasons;
    for (size_t i = 0; i < sources_.size(); ++i) {
      auto credentials = sources_[i].provider->Get();
      if (credentials) {
        int none = -1;
        chosen_.compare_exchange_strong(none, static_cast<int>(i), std::memory_order_acq_rel);
        return credentials;
      }
      if (!reasons.empty()) reasons += "; ";
      // Most sources already name themselves in their errors.
      const std::string& why = credentials.error().message;
      // rfind with position 0 is a prefix test. For a source named "container", the error "timed
      // out" becomes "container: timed out", while one already starting with "container" is added
      // unchanged.
      if (why.rfind(sources_[i].name, 0) != 0) reasons += sources_[i].name + ": ";
      reasons += why;
    }
    return Error{"no credentials: " + reasons};
  }

 private:
  // One pass over the sources at a time; after a pass that found none, the
  // next waits a moment, as each source's own failure hold does.
  void ResolveInBackground() EXCLUDES(resolve_mutex_) {
    sys::MutexLock lock(resolve_mutex_);
    if (resolving_) return;
    // The hold runs from the end of the failed pass: a request 1.5 seconds later starts nothing,
    // one after 2 seconds does. Callers of Get are not held back by it.
    if (resolve_failed_at_ &&
        std::chrono::steady_clock::now() - *resolve_failed_at_ < kResolveHold) {
      return;
    }
    // The flag is both the request and the busy mark: set here, cleared by Resolve after the pass.
    // Since the thread tests it before waiting, a notification sent before it first waits is not
    // lost.
    resolving_ = true;
    // One thread for the chain's life, waiting between passes: a thread
    // that ended unjoined would be a leak when the process exits early.
    if (!resolver_.joinable()) resolver_ = std::thread([this] { Resolve(); });
    resolve_wanted_.NotifyAll();
  }

  void Resolve() EXCLUDES(resolve_mutex_) {
    sys::MutexLock lock(resolve_mutex_);
    for (;;) {
      while (!resolving_ && !stopping_) resolve_wanted_.Wait(resolve_mutex_);
      // Tested before the pass, so a request still pending at destruction is dropped rather than
      // started.
      if (stopping_) return;
      bool found = false;
      {
        // The sources are asked without the lock: a pass may wait for seconds.
        sys::MutexUnlock unlocked(resolve_mutex_);
        found = Get().ok();
        // Found: the source's own thread refreshes them ahead of expiry from
        // now on, so callers that do not wait keep finding them held.
        if (found) sources_[chosen_.load(std::memory_order_acquire)].provider->Prefetch();
      }
      resolving_ = false;
      if (found) {
        resolve_failed_at_.reset();
      } else {
        resolve_failed_at_ = std::chrono::steady_clock::now();
      }
    }
  }

  static constexpr std::chrono::milliseconds kResolveHold{2000};

  // Constant after construction, which lets it be read without the lock and keeps the index in
  // chosen_ valid.
  const std::vector<NamedSource> sources_;
  // -1 until a source has yielded credentials, then that source's index for the rest of the
  // chain's life.
  std::atomic<int> chosen_{-1};
  // Never held while a source is asked, so the sources' own locks never nest in it.
  sys::Mutex resolve_mutex_;
  sys::CondVar resolve_wanted_;
  bool resolving_ GUARDED_BY(resolve_mutex_) = false;
  bool stopping_ GUARDED_BY(resolve_mutex_) = false;
  std::optional<std::chrono::steady_clock::time_point> resolve_failed_at_
      GUARDED_BY(resolve_mutex_);
  std::thread resolver_ GUARDED_BY(resolve_mutex_);
};

// Called while a provider is being built, not on each fetch, so one provider keeps the same
// session name through all its refreshes.
std::string NewSessionName() {
  return "qel-" + std::to_string(Clock::now().time_since_epoch().count());
}

// A missing key and an empty value look the same to callers.
std::string Setting(const IniSection& section, std::string_view key) {
  auto it = section.find(key);
  return it == section.end() ? std::string() : it->second;
}

// What building the chain needs besides the environment.
struct ChainContext {
  // The two references are good only while the chain is being built. Providers outlive that, so
  // their lambdas copy the client, endpoint and strings they need instead of capturing the
  // context.
  const Environment& env;
  const SharedFiles& files;
  std::shared_ptr<HttpClient> http;
  // Kept as a Result so that a failure to resolve the endpoint matters only when a source needs
  // it; NeedSts then reports it under that source's name.
  Result<StsEndpoint> sts;
};

Result<StsEndpoint> NeedSts(const ChainContext& context, std::string_view who) {
  if (!context.sts) return Error{std::string(who) + ": " + context.sts.error().message};
  return *context.sts;
}

std::shared_ptr<CredentialsProvider> WebIdentityProvider(const ChainContext& context,
                                                         StsEndpoint sts, std::string role_arn,
                                                         std::string session_name,
                                                         std::string token_file) {
  if (session_name.empty()) session_name = NewSessionName();
  std::shared_ptr<HttpClient> http = context.http;
  // Everything is captured by value because the lambda runs long after this call. It holds the
  // token file's path, not its content.
  return NewRefreshingProvider(
      [=]() { return AssumeRoleWithWebIdentity(*http, sts, role_arn, session_name, token_file); });
}

// Static keys of a profile, nullptr when it has none; half a key pair is a
// set-up fault.
Result<std::shared_ptr<CredentialsProvider>> StaticKeys(const IniSection& settings,
                                                        const std::string& profile) {
  const std::string id = Setting(settings, "aws_access_key_id");
  const std::string secret = Setting(settings, "aws_secret_access_key");
  // A null provider inside a successful Result means "nothing configured here", which callers
  // treat differently from an Error.
  if (id.empty() && secret.empty()) return std::shared_ptr<CredentialsProvider>();
  if (id.empty() || secret.empty()) {
    return Error{"profile " + profile + ": aws_access_key_id and aws_secret_access_key " +
                 "must be set together"};
  }
  return NewStaticProvider(
      Credentials{id, secret, Setting(settings, "aws_session_token"), std::nullopt});
}

// The credentials of a profile of the shared files; nullptr when it names
// none.
Result<std::shared_ptr<CredentialsProvider>> ProfileProvider(const ChainContext& context,
                                                             const std::string& profile,
                                                             int depth) {
  const std::optional<IniSection> found = context.files.Profile(profile);
  if (!found) {
    // The starting profile may be absent, and the chain then goes on without it. A profile that
    // another one names as its source must exist.
    if (depth == 0) return std::shared_ptr<CredentialsProvider>();
    return Error{"source profile " + profile + " does not exist"};
  }
  const IniSection& settings = *found;
  const std::string who = "profile " + profile;

  // Without the config file loaded, role_arn is ignored and the profile falls through to its
  // static keys.
  const std::string role_arn =
      context.files.config_loaded() ? Setting(settings, "role_arn") : std::string();
  // The role is looked at before the profile's own keys, so a profile with both assumes the role.
  if (!role_arn.empty()) {
    if (depth >= kMaxRoleChain) return Error{who + ": source_profile chain too long"};
    std::string session_name = Setting(settings, "role_session_name");
    if (session_name.empty()) session_name = NewSessionName();
    const std::string source_profile = Setting(settings, "source_profile");
    const std::string token_file = Setting(settings, "web_identity_token_file");
    if (!source_profile.empty()) {
      // A profile may name itself: "dev" with source_profile "dev" signs the role request with its
      // own keys. Recursing instead would meet the same role_arn again until the depth limit.
      Result<std::shared_ptr<CredentialsProvider>> source =
          source_profile == profile ? StaticKeys(settings, profile)
                                    : ProfileProvider(context, source_profile, depth + 1);
      if (!source) return source.error();
      if (!*source)
        return Error{who + ": source_profile " + source_profile + " has no credentials"};
      auto sts = NeedSts(context, who);
      if (!sts) return sts.error();
      std::shared_ptr<CredentialsProvider> base = *source;
      std::shared_ptr<HttpClient> http = context.http;
      const std::string external_id = Setting(settings, "external_id");
      return NewRefreshingProvider([=, sts = *sts]() -> Result<Credentials> {
        // The source is asked on every refresh, so a source whose credentials expire, such as
        // another role, supplies current ones each time.
        auto source_credentials = base->Get();
        if (!source_credentials) return source_credentials.error();
        return AssumeRole(*http, sts, role_arn, session_name, external_id, *source_credentials,
                          Clock::now());
      });
    }
    if (!token_file.empty()) {
      auto sts = NeedSts(context, who);
      if (!sts) return sts.error();
      return WebIdentityProvider(context, *sts, role_arn, session_name, token_file);
    }
    if (!Setting(settings, "credential_source").empty()) {
      return Error{who + ": credential_source is not supported; name a source_profile"};
    }
    return Error{who + ": role_arn needs source_profile"};
  }

  auto keys = StaticKeys(settings, profile);
  // Returns both an error and a found key pair; only a null provider goes on to
  // credential_process.
  if (!keys || *keys) return keys;
  const std::string process = Setting(settings, "credential_process");
  if (!process.empty()) {
    return NewRefreshingProvider(
        [process]() { return RunCredentialProcess(process, kCredentialProcessTimeout); });
  }
  return std::shared_ptr<CredentialsProvider>();
}

bool IsLoopbackOrAgentHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]" || host == "169.254.170.2" ||
      host == "169.254.170.23" || host == "[fd00:ec2::23]") {
    return true;
  }
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// The container endpoint's URL. A full URI over plain http may only name a
// loopback or container-agent address, so a planted variable cannot send the
// authorization token elsewhere in clear text.
Result<std::string> ContainerUrl(const Environment& env) {
  const std::string relative = env.Get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  if (!relative.empty()) {
    // The leading slash keeps the value out of the host part: "5/creds" appended to the address
    // below would name host 169.254.170.25.
    if (relative.front() != '/' || relative.find_first_of(" \t\r\n#") != std::string::npos) {
      return Error{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI: not a path"};
    }
    return "http://169.254.170.2" + relative;
  }
  const std::string full = env.Get("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  // An empty result tells the caller to add no container source.
  if (full.empty()) return std::string();
  const char* variable = "AWS_CONTAINER_CREDENTIALS_FULL_URI";
  if (full.find_first_of(" \t\r\n#") != std::string::npos) {
    return Error{std::string(variable) + ": not a URL"};
  }
  const size_t scheme_end = full.find("://");
  const size_t path_start = scheme_end == std::string::npos
                                ? std::string::npos
                                : full.find_first_of("/?", scheme_end + 3);
  auto endpoint = ParseEndpointUrl(full.substr(0, path_start), variable);
  if (!endpoint) return endpoint.error();
  if (endpoint->scheme == "http" && !IsLoopbackOrAgentHost(endpoint->host)) {
    return Error{std::string(variable) +
                 ": plain http is allowed only to a loopback or container agent address"};
  }
  return full;
}

Result<std::string> MetadataEndpoint(const Environment& env) {
  std::string url = env.Get("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  const char* variable = "AWS_EC2_METADATA_SERVICE_ENDPOINT";
  if (url.empty()) {
    // The mode counts only when no endpoint is set, and only the exact spelling "IPv6" selects the
    // IPv6 address.
    url = env.Get("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE") == "IPv6" ? "http://[fd00:ec2::254]"
                                                                      : "http://169.254.169.254";
  }
  auto endpoint = ParseEndpointUrl(url, variable);
  if (!endpoint) return endpoint.error();
  // Rebuilt from the parsed parts, with the port left out when it is 0.
  std::string base = endpoint->scheme + "://" + endpoint->host;
  if (endpoint->port != 0) base.append(":").append(std::to_string(endpoint->port));
  return base;
}

}  // namespace

Result<std::shared_ptr<CredentialsProvider>> NewDefaultCredentialsChain(
    const Environment& env, const std::string& region, std::shared_ptr<HttpClient> http,
    std::shared_ptr<HttpClient> metadata_http) {
  if (!http) http = NewCurlHttpClient();
  std::vector<NamedSource> sources;

  std::string id = env.Get("AWS_ACCESS_KEY_ID");
  // Each half falls back to its alternative name separately. Half a pair adds no source and raises
  // no error here, unlike in a profile.
  if (id.empty()) id = env.Get("AWS_ACCESS_KEY");
  std::string secret = env.Get("AWS_SECRET_ACCESS_KEY");
  if (secret.empty()) secret = env.Get("AWS_SECRET_KEY");
  if (!id.empty() && !secret.empty()) {
    sources.push_back(
        {"environment",
         NewStaticProvider(Credentials{id, secret, env.Get("AWS_SESSION_TOKEN"), std::nullopt})});
  }

  auto files = SharedFiles::Load(env);
  if (!files) return files.error();
  const ChainContext context{env, *files, http, ResolveStsEndpoint(env, region)};

  const std::string token_file = env.Get("AWS_WEB_IDENTITY_TOKEN_FILE");
  if (!token_file.empty()) {
    const std::string role_arn = env.Get("AWS_ROLE_ARN");
    if (role_arn.empty()) return Error{"AWS_WEB_IDENTITY_TOKEN_FILE is set without AWS_ROLE_ARN"};
    auto sts = NeedSts(context, "web identity");
    if (!sts) return sts.error();
    sources.push_back(
        {"web identity", WebIdentityProvider(context, *sts, role_arn,
                                             env.Get("AWS_ROLE_SESSION_NAME"), token_file)});
  }

  auto profile = ProfileProvider(context, files->profile(), 0);
  if (!profile) return profile.error();
  if (*profile) sources.push_back({"profile " + files->profile(), *profile});

  // Creates the client on first need and stores it, so the container and instance sources share
  // one, and none is made when neither is used.
  auto make_metadata_http = [&]() {
    if (!metadata_http) {
      metadata_http =
          NewCurlHttpClient(HttpClientOptions{kMetadataConnectTimeout, kMetadataStallTimeout});
    }
    return metadata_http;
  };
  auto container_url = ContainerUrl(env);
  if (!container_url) return container_url.error();
  if (!container_url->empty()) {
    std::shared_ptr<HttpClient> client = make_metadata_http();
    const std::string token = env.Get("AWS_CONTAINER_AUTHORIZATION_TOKEN");
    const std::string token_path = env.Get("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
    sources.push_back(
        {"container", NewRefreshingProvider([client, url = *container_url, token, token_path]() {
           return FetchContainerCredentials(*client, url, token, token_path);
         })});
  }

  // Added last, so it is asked only when the sources before it have failed. If it is disabled and
  // nothing else is set, the chain is still built, and its Get reports that no source is
  // configured.
  if (!env.IsTrue("AWS_EC2_METADATA_DISABLED")) {
    auto endpoint = MetadataEndpoint(env);
    if (!endpoint) return endpoint.error();
    std::shared_ptr<HttpClient> client = make_metadata_http();
    sources.push_back({"instance metadata", NewRefreshingProvider([client, url = *endpoint]() {
                         return FetchInstanceCredentials(*client, url);
                       })});
  }
  return std::shared_ptr<CredentialsProvider>(std::make_shared<ChainProvider>(std::move(sources)));
}

}  // namespace qel::s3
