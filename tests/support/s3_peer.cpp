/*
 * Runs an S3 server under node and a Python front before it, both as child processes on loopback
 * ports, and records what clients ask of the front. Clients use endpoint(), the front's address;
 * the front gets the server's port and a log file, which Requests parses. CreateBucket, PutObject
 * and the Get methods go straight to the server through Exchange, so a test can prepare and
 * inspect objects without passing the front. The constructor starts the server first because the
 * front needs its port. A failed start leaves a port at 0, so ok() has to be checked before use.
 */
#include "support/s3_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/http_wire.h"

namespace qel::testing {
namespace {

constexpr const char* kPython = "/usr/bin/python3";  // Debian's, with python3-botocore
constexpr auto kStartTimeout = std::chrono::seconds(15);

std::string SupportDir() {
  return std::string(QEL_SOURCE_DIR) + "/tests/support";
}

// Looks in fixed folders and ignores the PATH of the test itself.
std::string FindOnPath(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string candidate = std::string(dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Waits for the child's "listening on 127.0.0.1:PORT" line; 0 if it never came.
int WaitForListeningLine(ChildProcess& child) {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  const std::string marker = "listening on 127.0.0.1:";
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = child.Stdout();
    size_t at = out.find(marker);
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
      return std::atoi(out.c_str() + at + marker.size());
    }
    // Checked after the output, so a child that has ended without the line ends the wait at once.
    if (!child.Running()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

// Status 0 means that no complete answer came; real HTTP statuses start at 100.
struct Answer {
  int status = 0;
  wire::Headers headers;
  std::string body;
};

// One request on a fresh connection to 127.0.0.1:port ("Connection: close").
Answer Exchange(int port, const std::string& method, const std::string& target,
                const wire::Headers& headers = {}, const std::string& body = "") {
  Answer answer;
  int fd = wire::ConnectLoopback(port);
  if (fd < 0) return answer;
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  // A PUT or POST without a body still states a length of 0, so the server need not guess whether
  // one follows.
  if (!body.empty() || method == "PUT" || method == "POST") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  out += body;
  wire::Reader reader(fd);
  std::optional<std::string> head_text;
  if (wire::WriteAll(fd, out)) {
    // Interim answers such as 100 come before the real one on the same connection, so heads are
    // read until another class appears.
    do {
      head_text = reader.ReadHead();
    } while (head_text && head_text->rfind("HTTP/1.1 1", 0) == 0);  // skip 1xx
  }
  if (head_text) {
    wire::Head head = wire::ParseHead(*head_text);
    size_t space = head.start_line.find(' ');
    // "HTTP/1.1 200 OK" has its first space at index 8, and atoi reads 200 from what follows.
    if (space != std::string::npos) answer.status = std::atoi(head.start_line.c_str() + space + 1);
    answer.headers = std::move(head.headers);
    const std::string length = wire::FindHeader(answer.headers, "Content-Length");
    bool ok = true;
    // These answers have no body even when they state a Content-Length, so trying to read one
    // would fail or wait. The chunked test precedes the length because HTTP gives chunked framing
    // priority.
    if (method == "HEAD" || answer.status == 204 || answer.status == 304) {
    } else if (wire::FindHeader(answer.headers, "Transfer-Encoding").find("chunked") !=
               std::string::npos) {
      ok = reader.ReadChunked(&answer.body);
    } else if (!length.empty()) {
      ok = reader.ReadExact(std::strtoul(length.c_str(), nullptr, 10), &answer.body);
    } else {
      // With neither framing, the end of the connection marks the end of the body.
      reader.ReadToEnd(&answer.body);
    }
    // A body that breaks off turns the whole answer into status 0, so a caller that checks for 200
    // never takes part of an object for all of it.
    if (!ok) answer = Answer{};
  }
  ::close(fd);
  return answer;
}

// Keeps empty fields, so positions hold: "a\t\tb" gives "a", "" and "b". A line with 8 tabs has 9
// fields.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    fields.push_back(
        line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// "/bucket" or "/bucket/key", each part percent-encoded.
std::string ObjectTarget(const std::string& bucket, const std::string& key = "") {
  std::string target(1, '/');
  target += S3Peer::EncodeKey(bucket);
  if (!key.empty()) {
    target += '/';
    target += S3Peer::EncodeKey(key);
  }
  return target;
}

}  // namespace

// A port of 0 means that the process never reported one, and its pointer may then be null.
struct S3Peer::Impl {
  std::string dir;
  std::string log_path;
  std::unique_ptr<ChildProcess> s3rver;
  std::unique_ptr<ChildProcess> front;
  int s3rver_port = 0;
  int front_port = 0;
  mutable std::mutex mutex;
  std::streamoff log_offset = 0;  // requests before it were cleared

  ~Impl() {
    // The front stops before the server it forwards to, and the folder goes last because both
    // processes use it.
    front.reset();  // SIGTERM by PID, SIGKILL if it lingers
    s3rver.reset();
    if (!dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }
};

S3Peer::S3Peer() : impl_(std::make_unique<Impl>()) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qel-s3peer-XXXXXX";
  // Each early return leaves at least one port at 0, which ok() reports as a failure.
  if (::mkdtemp(pattern.data()) == nullptr) return;
  impl_->dir = pattern;
  impl_->log_path = impl_->dir + "/requests.tsv";
  std::filesystem::create_directory(impl_->dir + "/data");
  // Creates the empty log at once, so Requests and ClearRequests find a file before the first
  // request is logged.
  std::ofstream(impl_->log_path).flush();

  const std::string node = FindOnPath("node");
  if (node.empty()) return;
  const std::map<std::string, std::string> base_env = {{"PATH", "/usr/bin:/bin"},
                                                       {"HOME", impl_->dir}};
  // Both bind port 0 and print the port they got: no window for another
  // process to take a port chosen in advance.
  impl_->s3rver = std::make_unique<ChildProcess>(
      std::vector<std::string>{node, SupportDir() + "/s3rver_main.js", "0", impl_->dir + "/data",
                               kAccessKey},
      base_env, impl_->dir);
  impl_->s3rver_port = WaitForListeningLine(*impl_->s3rver);
  if (impl_->s3rver_port == 0) return;

  // Port "0" asks for any free port; the upstream port is known only now that the server has
  // printed it.
  std::map<std::string, std::string> front_env = base_env;
  front_env["PYTHONDONTWRITEBYTECODE"] = "1";
  front_env["QEL_FRONT_PORT"] = "0";
  front_env["QEL_FRONT_UPSTREAM_PORT"] = std::to_string(impl_->s3rver_port);
  front_env["QEL_FRONT_LOG"] = impl_->log_path;
  front_env["QEL_FRONT_ACCESS_KEY"] = kAccessKey;
  front_env["QEL_FRONT_SECRET_KEY"] = kSecretKey;
  front_env["QEL_FRONT_REGION"] = kRegion;
  impl_->front = std::make_unique<ChildProcess>(
      std::vector<std::string>{kPython, SupportDir() + "/s3_front.py"}, front_env, impl_->dir);
  impl_->front_port = WaitForListeningLine(*impl_->front);
}

// Defined here, where Impl is complete, because destroying the unique_ptr needs the full type.
S3Peer::~S3Peer() = default;

// The port tests come first: a failed start can leave the process pointers null, and the short
// circuit keeps them from being used. Each call probes again, so it also notices a process that
// has ended since.
bool S3Peer::ok() const {
  return impl_->s3rver_port > 0 && impl_->front_port > 0 && impl_->s3rver->Running() &&
         impl_->front->Running() && WaitForPort(impl_->front_port, std::chrono::seconds(5)) &&
         WaitForPort(impl_->s3rver_port, std::chrono::seconds(5));
}

std::string S3Peer::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(impl_->front_port);
}

int S3Peer::port() const {
  return impl_->front_port;
}

std::string S3Peer::EncodeKey(const std::string& key) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would give a negative index into kHex below. The
  // byte 0xC3 becomes "%C3".
  for (unsigned char c : key) {
    // '/' stays as it is so that a key keeps its path shape: "a/b c" gives "a/b%20c". A '%' is
    // encoded as well, so passing an already encoded key encodes it twice.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool S3Peer::CreateBucket(const std::string& bucket) {
  return Exchange(impl_->s3rver_port, "PUT", ObjectTarget(bucket)).status == 200;
}

std::optional<std::string> S3Peer::GetObject(const std::string& bucket, const std::string& key) {
  Answer answer = Exchange(impl_->s3rver_port, "GET", ObjectTarget(bucket, key));
  // Any other status, a missing object and a lost connection alike, gives nullopt; an empty object
  // gives an empty string.
  if (answer.status != 200) return std::nullopt;
  return std::move(answer.body);
}

std::optional<std::string> S3Peer::GetContentType(const std::string& bucket,
                                                  const std::string& key) {
  Answer answer = Exchange(impl_->s3rver_port, "HEAD", ObjectTarget(bucket, key));
  if (answer.status != 200) return std::nullopt;
  return wire::FindHeader(answer.headers, "Content-Type");
}

std::optional<std::string> S3Peer::GetMetadata(const std::string& bucket, const std::string& key,
                                               const std::string& name) {
  Answer answer = Exchange(impl_->s3rver_port, "HEAD", ObjectTarget(bucket, key));
  if (answer.status != 200) return std::nullopt;
  std::string value = wire::FindHeader(answer.headers, "x-amz-meta-" + name);
  // An absent entry and one with an empty value look the same here, and both give nullopt.
  if (value.empty()) return std::nullopt;
  return value;
}

bool S3Peer::PutObject(const std::string& bucket, const std::string& key, const std::string& bytes,
                       const std::string& content_type) {
  wire::Headers headers;
  // Without a type no header is sent, which leaves the choice to the server.
  if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
  return Exchange(impl_->s3rver_port, "PUT", ObjectTarget(bucket, key), headers, bytes).status ==
         200;
}

std::vector<PeerRequest> S3Peer::Requests() const {
  // Guards log_offset, which ClearRequests may move from another thread.
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<PeerRequest> requests;
  std::ifstream in(impl_->log_path, std::ios::binary);
  in.seekg(impl_->log_offset);
  std::string line;
  // The front writes each line whole before it answers; a line still being
  // written (no newline yet) belongs to a request that has not been answered.
  while (std::getline(in, line) && !in.eof()) {
    std::vector<std::string> f = SplitTabs(line);
    // Shorter lines are skipped because the indexes up to 8 below must exist; further fields are
    // ignored.
    if (f.size() < 9) continue;
    PeerRequest request;
    request.method = f[0];
    request.path = f[1];
    request.query = f[2];
    request.body_bytes = std::atol(f[3].c_str());
    request.signature_ok = f[4] == "1";
    request.presigned = f[5] == "1";
    request.status = std::atoi(f[6].c_str());
    request.error_code = f[7];
    request.session_token = f[8];
    requests.push_back(std::move(request));
  }
  return requests;
}

// Leaves the file alone and moves the reading start to its present end: at 1200 bytes, Requests
// begins at byte 1200. If the size cannot be read, the old start stays.
void S3Peer::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::error_code error;
  auto size = std::filesystem::file_size(impl_->log_path, error);
  if (!error) impl_->log_offset = static_cast<std::streamoff>(size);
}

std::pair<int, std::string> S3Peer::Fetch(const std::string& url) const {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return {0, ""};
  size_t path_start = url.find('/', scheme.size());
  std::string authority =
      url.substr(scheme.size(),
                 path_start == std::string::npos ? std::string::npos : path_start - scheme.size());
  std::string target = path_start == std::string::npos ? "/" : url.substr(path_start);
  size_t colon = authority.rfind(':');
  // Without a colon, npos makes substr take the whole authority as the host, and the port falls
  // back to 80.
  std::string host = authority.substr(0, colon);
  int port = colon == std::string::npos ? 80 : std::atoi(authority.c_str() + colon + 1);
  // Never resolve a name: only the loopback address, spelled out.
  if ((host != "127.0.0.1" && host != "localhost") || port <= 0) return {0, ""};
  Answer answer = Exchange(port, "GET", target);
  return {answer.status, std::move(answer.body)};
}

std::map<std::string, std::string> S3Peer::ClientEnv() const {
  // The last variable keeps AWS clients from asking the EC2 metadata service for credentials.
  return {{"AWS_ENDPOINT_URL_S3", endpoint()},
          {"AWS_REGION_NAME", kRegion},
          {"AWS_ACCESS_KEY_ID", kAccessKey},
          {"AWS_SECRET_ACCESS_KEY", kSecretKey},
          {"AWS_EC2_METADATA_DISABLED", "true"}};
}

// Runs the front's script once in its "presign" mode with the same keys and region as the front.
// It uses no member state, so the two servers need not be up.
std::string S3Peer::ReferencePresign(const std::string& method, const std::string& url,
                                     long expires_seconds, long signed_at) {
  ChildProcess signer({kPython, SupportDir() + "/s3_front.py", "presign", method, url,
                       std::to_string(expires_seconds), std::to_string(signed_at)},
                      {{"PATH", "/usr/bin:/bin"},
                       {"PYTHONDONTWRITEBYTECODE", "1"},
                       {"QEL_FRONT_ACCESS_KEY", kAccessKey},
                       {"QEL_FRONT_SECRET_KEY", kSecretKey},
                       {"QEL_FRONT_REGION", kRegion}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (signer.Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Wait status 0 means a normal exit with code 0. Exit code 1 (256), a kill at the deadline (9)
  // and no status (-1) all give "".
  if (signer.Stop(SIGKILL, std::chrono::seconds(1)) != 0) return "";
  std::string out = signer.Stdout();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace qel::testing
