// The service as an operator meets it: the command line, settings that end
// start-up, the upload root, and the admin port (health, readiness, metrics
// read back by the Prometheus client's parser).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curlver.h>

#include <algorithm>
#include <boost/json.hpp>
#include <boost/version.hpp>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>
// jpeglib.h needs FILE declared before it.
#include <jpeglib.h>

#include "integration/service.h"
#include "support/http_wire.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/s3_peer.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

// Runs the service binary either as a one-shot command or as a server, and checks exit codes,
// printed text, readiness and metrics. RunQel runs a command to its end and returns a
// CommandResult. For a running server, GetFrom asks the admin port and Exchange the public one,
// while ParseMetrics turns a metrics page into a map that Sample reads. AdminPortTest keeps the
// server with its directories and environment; its Start has to run first, because it picks the
// admin port. RedisServer and S3Peer supply the outside services that some checks need.
struct CommandResult {
  int exit_code = -1;
  std::string out, err;
};

// Runs the service binary with `args` and exactly `env`, in `workdir`.
CommandResult RunQel(std::vector<std::string> args, std::map<std::string, std::string> env,
                     const std::string& workdir) {
  // The binary's path becomes the first argument, so callers pass only what follows it.
  args.insert(args.begin(), QEL_BINARY);
  ChildProcess child(args, env, workdir);
  CommandResult r;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (child.Running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  // A command still running after 20 s is killed here; one that has ended only hands over its
  // status. Output is read after this point, when the process can add nothing more.
  const int status = child.Stop(SIGKILL);
  // Only a normal exit yields a code. A process ended by a signal, such as the SIGKILL above,
  // reports -1, which no expected exit code equals.
  r.exit_code = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = child.Stdout();
  r.err = child.Stderr();
  return r;
}

// One GET on a new connection to 127.0.0.1:port; {status, body}, {0, ""} when
// nothing answered.
std::pair<int, std::string> GetFrom(int port, const std::string& target) {
  return wire::RequestOnce(
      port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// The samples of a /metrics text as the Prometheus client parses them:
// "name{label='value',...}" -> value. A text the parser refuses fails the test.
std::map<std::string, double> ParseMetrics(const std::string& text) {
  TempDir dir;
  dir.WriteFile("metrics.txt", text);
  // Labels are sorted by name and printed with Python's quoting, so a test has to spell its keys
  // that way: le comes before route, values stand in single quotes, and a sample without labels
  // ends in {}. A tab parts the key from the value.
  dir.WriteFile("parse.py",
                "import sys\n"
                "from prometheus_client.parser import text_string_to_metric_families\n"
                "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
                "    for s in f.samples:\n"
                "        labels = ','.join('%s=%r' % kv for kv in sorted(s.labels.items()))\n"
                "        print('%s{%s}\\t%r' % (s.name, labels, s.value))\n");
  // Errors go to the same file as the output, so when the parser refuses the text, its message
  // appears in the failure below.
  const std::string command = "/usr/bin/python3 " + dir.path() + "/parse.py " + dir.path() +
                              "/metrics.txt > " + dir.path() + "/out.txt 2>&1";
  const int rc = std::system(command.c_str());
  const std::string parsed = dir.ReadFile("out.txt").value_or("");
  EXPECT_EQ(rc, 0) << parsed;
  std::map<std::string, double> samples;
  std::size_t start = 0;
  while (start < parsed.size()) {
    const std::size_t end = parsed.find('\n', start);
    const std::string line = parsed.substr(start, end - start);
    const std::size_t tab = line.find('\t');
    // Lines without a tab, such as those of a Python error, hold no sample and are passed over.
    if (tab != std::string::npos) samples[line.substr(0, tab)] = std::stod(line.substr(tab + 1));
    // A last line without a newline is still read: find gives npos, the substr above then runs to
    // the end of the text, and this step ends the loop.
    start = end == std::string::npos ? parsed.size() : end + 1;
  }
  return samples;
}

// Returns -1 for a sample that is not there. The counts the tests expect are positive, so an
// absent sample fails them instead of passing for a zero.
double Sample(const std::map<std::string, double>& samples, const std::string& key) {
  auto it = samples.find(key);
  return it == samples.end() ? -1 : it->second;
}

TEST(CommandLineTest, EachCommandAndUnknownArguments) {
  TempDir dir;
  // --version names the releases this build was compiled against, which differ
  // between Debian releases; the libraries' own headers say which they are.
  std::string boost = BOOST_LIB_VERSION;  // "1_83"
  std::replace(boost.begin(), boost.end(), '_', '.');
  const std::string built_boost = "Boost " + boost + ".";
  // The version number packs major, minor and patch into one integer, so 2001005 divided by
  // 1000000 leaves major version 2. The dot added behind it makes the number match whole: "2." is
  // not found in "21.0".
  const std::string built_jpeg =
      "libjpeg-turbo " + std::to_string(LIBJPEG_TURBO_VERSION_NUMBER / 1000000) + ".";
  const std::string built_curl = "libcurl " + std::to_string(LIBCURL_VERSION_MAJOR) + ".";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> out_has;
    std::vector<std::string> err_has;
  };
  // Exit 2 stands for a command line that cannot be used, 1 for a command that was understood but
  // failed. So health with a malformed address gives 2, while health without any address, or with
  // a port where nothing listens, gives 1.
  const Case cases[] = {
      {{"--help"},
       0,
       {"usage: qel", "qel check", "qel health", "MAX_BODY_BYTES (default: 512MiB)",
        "LISTEN_ADDR (default: :5201)", "SAVE_TOKEN", "REDIS_PASSWORD", "S3_RETRY_FOR",
        "AWS_ENDPOINT_URL_S3 (default: AWS_ENDPOINT_URL", "S3_FORCE_PATH_STYLE (default: false)"},
       {}},
      {{"--version"},
       0,
       {"qel ", built_boost, "libpng 1.6", built_jpeg, built_curl, "OpenSSL 3.", "hiredis "},
       {}},
      {{"serve-please"}, 2, {}, {"qel: unknown argument \"serve-please\"", "usage: qel"}},
      {{"--help", "extra"},
       2,
       {},
       {"unexpected argument \"extra\" after \"--help\"", "usage: qel"}},
      {{"health", "a", "b"}, 2, {}, {"unexpected argument \"b\" after \"health\"", "usage: qel"}},
      {{"health", "not-an-address"}, 2, {}, {"not HOST:PORT"}},
      {{"health"}, 1, {}, {"ADMIN_ADDR is not set"}},
      {{"health", "127.0.0.1:" + std::to_string(FreeLoopbackPort())}, 1, {}, {"no answer from"}},
  };
  for (const Case& c : cases) {
    // Every command runs with a token set, so the check below can show that none prints it, not
    // even --help, which lists the setting's name.
    const CommandResult r = RunQel(c.args, BaseEnv({{"SAVE_TOKEN", "hush-hush"}}), dir.path());
    const std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.exit_code, c.exit_code) << what << "\n" << r.out << r.err;
    for (const std::string& s : c.out_has)
      EXPECT_NE(r.out.find(s), std::string::npos) << what << ": " << s;
    for (const std::string& s : c.err_has)
      EXPECT_NE(r.err.find(s), std::string::npos) << what << ": " << s;
    EXPECT_EQ((r.out + r.err).find("hush-hush"), std::string::npos) << what;
    if (c.exit_code == 2) {
      EXPECT_TRUE(r.out.empty()) << what << ": usage goes to stderr";
    }
  }
}

// Every bad value ends start-up with exit 2, naming the setting, before
// anything listens.
TEST(StrictSettingsTest, BadValuesEndStartUp) {
  TempDir dir;
  dir.WriteFile("a-file", "x");
  struct Case {
    std::string name, value, message;
  };
  // message is a piece of stderr that has to name the setting or the path at fault. The SAVE_TOKEN
  // message leaves out the value, since that setting is a secret. The three upload roots fail in
  // different ways: a file, a path below a file, and a directory that takes no new entries.
  const std::vector<Case> cases = {
      {"MAX_BODY_BYTES", "1k", "MAX_BODY_BYTES=1k: expected a byte count"},
      {"MAX_CONNECTIONS", "0", "MAX_CONNECTIONS=0: must be at least 1"},
      {"SHUTDOWN_TIMEOUT", "abc", "SHUTDOWN_TIMEOUT=abc: expected whole seconds"},
      {"HTTP_IDLE_TIMEOUT", "-5", "HTTP_IDLE_TIMEOUT=-5: expected whole seconds"},
      {"HTTP_READ_HEADER_TIMEOUT", "0", "HTTP_READ_HEADER_TIMEOUT=0: must be at least 1s"},
      {"HTTP_WRITE_TIMEOUT", "10x", "HTTP_WRITE_TIMEOUT=10x"},
      {"HTTP_MIN_BODY_RATE", "4k", "HTTP_MIN_BODY_RATE=4k"},
      {"HTTP_THREADS", "many", "HTTP_THREADS=many"},
      {"MAX_IMAGE_PIXELS", "0", "MAX_IMAGE_PIXELS=0"},
      {"IMAGE_PIXEL_BUDGET", "lots", "IMAGE_PIXEL_BUDGET=lots"},
      {"LISTEN_ADDR", "localhost:5201", "LISTEN_ADDR=localhost:5201"},
      {"ADMIN_ADDR", "9201", "ADMIN_ADDR=9201"},
      {"ACCESS_LOG_FORMAT", "yaml", "ACCESS_LOG_FORMAT=yaml: expected text or json"},
      {"CORS_ALLOW_ORIGIN", "example.org", "CORS_ALLOW_ORIGIN=example.org"},
      {"SAVE_TOKEN", "two words", "SAVE_TOKEN: may hold only"},
      {"S3_SPOOL_MAX_BYTES", "10GB", "S3_SPOOL_MAX_BYTES=10GB"},
      {"URL_CACHE_MAX_BYTES", "-1", "URL_CACHE_MAX_BYTES=-1"},
      {"UPLOAD_PATH", dir.path() + "/a-file", "a-file: not a directory"},
      {"UPLOAD_PATH", dir.path() + "/a-file/below", "cannot be created"},
      {"UPLOAD_PATH", "/proc/1", "/proc/1: not writable"},
  };
  for (const Case& c : cases) {
    Service service({"", dir.path(), BaseEnv({{"PROFILE", "legacy"}, {c.name, c.value}})});
    EXPECT_EQ(service.Wait(10s), 2) << c.name << "=" << c.value << "\n" << service.Stderr();
    EXPECT_NE(service.Stderr().find(c.message), std::string::npos)
        << c.name << "=" << c.value << "\n"
        << service.Stderr();
    EXPECT_EQ(service.Stderr().find("two words"), std::string::npos) << "a secret was printed";
    // No answer at all, rather than an error status, shows that the public port was not being
    // served.
    EXPECT_EQ(Exchange(Get("/get?path=x")), std::nullopt) << "listened with " << c.name;
  }
}

TEST(StrictSettingsTest, AMissingUploadRootIsCreated) {
  TempDir dir;
  const std::string root = dir.path() + "/new/deeper";
  // The test makes only the parent, so the last directory, deeper, can only have come from the
  // service.
  std::filesystem::create_directory(dir.path() + "/new");
  Service service({"", dir.path(), BaseEnv({{"PROFILE", "legacy"}, {"UPLOAD_PATH", root}})});
  ASSERT_TRUE(service.WaitReady()) << service.Stderr();
  EXPECT_TRUE(std::filesystem::is_directory(root));
  // Start-up says nothing, as before.
  EXPECT_EQ(service.Stderr(), "");
  EXPECT_EQ(service.Stdout(), "");
}

// A datagram socket where a service manager would listen for notifications.
class NotifySocket {
 public:
  // `name`: a path, or "@name" for the abstract namespace.
  explicit NotifySocket(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
    // The zeroed structure supplies the NUL that ends a path. The name is copied without a length
    // check, so it has to fit into sun_path, which has 108 bytes on Linux.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    // The two kinds of name are measured differently. An abstract name starts with a NUL in place
    // of the "@" and is exactly as long as the length says, so an extra byte would make it another
    // name. A path counts its closing NUL: "/t/n" adds 5 bytes to the offset, "@ab" adds 3.
    if (name[0] == '@')
      address.sun_path[0] = '\0';
    else
      ++length;
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The next message, "" when none came within `timeout`.
  std::string Receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buffer[4096];
    // On a datagram socket one recv takes one whole message, so two notifications are not run
    // together.
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

 private:
  const int fd_;
  bool bound_ = false;
};

// A unit's stop timeout is written once; on SIGTERM the service tells the
// manager how long this stop may take, SHUTDOWN_TIMEOUT and a margin.
TEST(ServiceManagerTest, StopTellsTheManagerHowLongItMayTake) {
  TempDir dir;
  // The abstract name carries the process id and a port number to keep runs apart, as such names
  // belong to no directory of their own.
  const std::string names[] = {
      dir.path() + "/notify",
      "@qel-notify-" + std::to_string(::getpid()) + "-" + std::to_string(FreeLoopbackPort())};
  for (const std::string& name : names) {
    // The socket is bound before the service starts, and the kernel queues what is sent to it.
    // That is why the message can be read after the service has ended.
    NotifySocket manager(name);
    ASSERT_TRUE(manager.bound()) << name;
    Service service({"", dir.path(),
                     BaseEnv({{"PROFILE", "legacy"},
                              {"UPLOAD_PATH", dir.path()},
                              {"SHUTDOWN_TIMEOUT", "100"},
                              {"NOTIFY_SOCKET", name}})});
    ASSERT_TRUE(service.WaitReady()) << service.Stderr();
    EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Stderr();
    // The margin is 15 s: 100 s of SHUTDOWN_TIMEOUT and 15 s make 115 s, written in microseconds.
    // Receive takes the first message in the queue, so this also shows that nothing was sent
    // before it.
    EXPECT_EQ(manager.Receive(5s), "STOPPING=1\nEXTEND_TIMEOUT_USEC=115000000") << name;
    EXPECT_EQ(service.Stderr().find("NOTIFY_SOCKET"), std::string::npos) << service.Stderr();
  }
}

// Fixture for a service with both ports open. Tests reach the public port through Exchange and the
// admin port through admin_port_, which is 0 until Start has run.
class AdminPortTest : public ::testing::Test {
 protected:
  // ADMIN_ADDR is overwritten whatever the caller gave, while UPLOAD_PATH and PROFILE are filled
  // in only if absent. The admin port is waited for separately, so that a test's first request to
  // it does not come too early.
  void Start(std::map<std::string, std::string> extra) {
    admin_port_ = FreeLoopbackPort();
    extra["ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(admin_port_);
    if (!extra.count("UPLOAD_PATH")) extra["UPLOAD_PATH"] = uploads_.path();
    if (!extra.count("PROFILE")) extra["PROFILE"] = "legacy";
    env_ = BaseEnv(extra);
    service_ = std::make_unique<Service>(ServiceOptions{"", work_.path(), env_});
    ASSERT_TRUE(service_->WaitReady()) << service_->Stderr();
    ASSERT_TRUE(WaitForPort(admin_port_, 5s));
  }
  std::string Admin() const { return "127.0.0.1:" + std::to_string(admin_port_); }

  TempDir work_, uploads_;
  int admin_port_ = 0;
  // Kept so that a test can run the health command in the same environment as the server and have
  // it find ADMIN_ADDR there.
  std::map<std::string, std::string> env_;
  std::unique_ptr<Service> service_;
};

TEST_F(AdminPortTest, HealthReadinessAndMetrics) {
  Start({});
  uploads_.WriteFile("hello.txt", "hello\n");
  EXPECT_EQ(GetFrom(admin_port_, "/healthz"), std::make_pair(200, std::string("ok\n")));
  EXPECT_EQ(GetFrom(admin_port_, "/readyz"), std::make_pair(200, std::string(R"({"ready":true})")));
  EXPECT_EQ(RunQel({"health", Admin()}, BaseEnv(), work_.path()).exit_code, 0);
  // ADMIN_ADDR from the environment when no address is given.
  EXPECT_EQ(RunQel({"health"}, env_, work_.path()).exit_code, 0);

  // The public port's routes are as before: nothing of the admin port there.
  for (const char* target : {"/metrics", "/healthz", "/readyz"})
    EXPECT_EQ(Exchange(Get(target))->status, 404) << target;
  // These four requests set the numbers below: /get has two 200s and one 404, three durations in
  // all, and /save one 400. Together with the three targets above they make the seven lines
  // expected in the log.
  ASSERT_EQ(Exchange(Get("/get?path=hello.txt"))->status, 200);
  ASSERT_EQ(Exchange(Get("/get?path=hello.txt"))->status, 200);
  ASSERT_EQ(Exchange(Get("/get?path=missing.txt"))->status, 404);
  ASSERT_EQ(Exchange(Post("/save", "{not json"))->status, 400);

  auto [status, text] = GetFrom(admin_port_, "/metrics");
  ASSERT_EQ(status, 200);
  const auto samples = ParseMetrics(text);
  EXPECT_EQ(Sample(samples, "qel_http_requests_total{route='/get',status='200'}"), 2);
  EXPECT_EQ(Sample(samples, "qel_http_requests_total{route='/get',status='404'}"), 1);
  EXPECT_EQ(Sample(samples, "qel_http_requests_total{route='/save',status='400'}"), 1);
  EXPECT_EQ(Sample(samples, "qel_http_request_duration_seconds_count{route='/get'}"), 3);
  // Buckets are cumulative, so the one without an upper limit has to equal the count.
  EXPECT_EQ(Sample(samples, "qel_http_request_duration_seconds_bucket{le='+Inf',route='/get'}"), 3);
  EXPECT_GT(Sample(samples, "process_resident_memory_bytes{}"), 1e6);
  EXPECT_GE(Sample(samples, "process_threads{}"), 2);
  // The admin port writes no request-log lines: the log holds the seven
  // public requests only.
  service_->WaitForStdoutLines(7);
  std::this_thread::sleep_for(200ms);  // room for a wrong, eighth line
  const std::string log = service_->Stdout();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 7) << log;
}

// What no route answers is counted too, under route="other"; the request
// log keeps to what it logged before. The process metrics read sensibly.
TEST_F(AdminPortTest, UnroutedAnswersAndProcessMetrics) {
  // Taken before the start, as the lower bound for the start time that the process reports about
  // itself.
  const double started_before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  Start({});
  ASSERT_EQ(Exchange(Get("/nothing-here"))->status, 404);
  ASSERT_EQ(Exchange(Get("/nothing-here"))->status, 404);
  ASSERT_EQ(Exchange(Get("/get/?path=x"))->status, 301);
  struct Refused {
    std::string request;
    int status;
  };
  // These are refused before a route is chosen: two lengths that contradict each other, text that
  // is no request, and a head of more than 1 MiB + 8 KiB, which is over the limit of 1 MiB + 4
  // KiB.
  const Refused refused[] = {
      {"GET /get?path=x HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       400},
      {"NOT A REQUEST\r\n\r\n", 400},
      {"GET /get HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 8192, 'a') + "\r\n\r\n",
       431},
  };
  for (const Refused& r : refused) {
    const auto answer = wire::RequestOnce(service_->port(), r.request);
    ASSERT_EQ(answer.first, r.status) << r.request.substr(0, 40);
  }
  // Unknown routes of the admin port are no requests of the service.
  ASSERT_EQ(GetFrom(admin_port_, "/nothing-here").first, 404);

  auto [status, text] = GetFrom(admin_port_, "/metrics");
  ASSERT_EQ(status, 200);
  const auto samples = ParseMetrics(text);
  EXPECT_EQ(Sample(samples, "qel_http_requests_total{route='other',status='404'}"), 2);
  EXPECT_EQ(Sample(samples, "qel_http_requests_total{route='other',status='301'}"), 1);
  EXPECT_EQ(Sample(samples, "qel_http_requests_total{route='other',status='400'}"), 2);
  EXPECT_EQ(Sample(samples, "qel_http_requests_total{route='other',status='431'}"), 1);
  // The sum of the answers above: two 404s, one 301, two 400s and one 431. The 404 from the admin
  // port would make it seven.
  EXPECT_EQ(Sample(samples, "qel_http_request_duration_seconds_count{route='other'}"), 6);

  const CommandResult version = RunQel({"--version"}, BaseEnv(), work_.path());
  const std::string first_line = version.out.substr(0, version.out.find('\n'));
  int build_infos = 0;
  for (const auto& [key, value] : samples) {
    if (key.rfind("qel_build_info{", 0) != 0) continue;
    ++build_infos;
    EXPECT_EQ(value, 1) << key;
    // The same version and build type as --version: "qel 0.1.0 (Release build)".
    const std::string version_label = key.substr(key.find("version='") + 9);
    // The label's value ends at the next quote. It is looked up between a space and " (", so for
    // 0.1.0 the text sought is " 0.1.0 (", and a version that merely begins or ends alike does not
    // match.
    EXPECT_NE(first_line.find(" " + version_label.substr(0, version_label.find('\'')) + " ("),
              std::string::npos)
        << key << " vs " << first_line;
    EXPECT_NE(key.find("compiler='"), std::string::npos) << key;
  }
  // The loop above checks nothing when no such sample exists; this count is what makes its
  // absence, or a second one, fail.
  EXPECT_EQ(build_infos, 1) << text;
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double start = Sample(samples, "process_start_time_seconds{}");
  // Clock ticks are a hundredth of a second, the boot time whole seconds.
  EXPECT_GE(start, started_before - 2);
  EXPECT_LE(start, now + 1);
  EXPECT_GT(Sample(samples, "process_cpu_seconds_total{}"), 0);
  // At least the standard three, the listeners, the loops' own, and less
  // than a leak would make of ten requests.
  const double fds = Sample(samples, "process_open_fds{}");
  EXPECT_GE(fds, 5);
  EXPECT_LT(fds, 1000);
  // Read from the raw text, because ParseMetrics keeps samples only and drops the declared types.
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);

  // The request log is as before: a line for each 404, none for the
  // redirect, the parser's 400 and 431 or the admin port. A last logged
  // request comes after all of them.
  ASSERT_EQ(Exchange(Get("/last"))->status, 404);
  // Two lines for /nothing-here and one for /last. The redirect and two of the refused requests
  // had /get in their first line, so finding no "/get" shows that they left no trace.
  const std::string log = service_->WaitForStdoutLines(3);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  EXPECT_EQ(log.find("/get"), std::string::npos) << log;
  EXPECT_NE(log.find("/last"), std::string::npos) << log;
}

TEST_F(AdminPortTest, NotReadyWhenTheUploadRootGoesAway) {
  Start({});
  // The root is removed under the running service, after start-up has already accepted it, so only
  // a check made later can notice.
  std::filesystem::remove_all(uploads_.path());
  auto [status, body] = GetFrom(admin_port_, "/readyz");
  EXPECT_EQ(status, 503);
  // With an error code given, parse reports bad JSON there instead of throwing, and the ASSERT
  // below can show the body.
  boost::system::error_code ec;
  auto answer = boost::json::parse(body, ec);
  ASSERT_FALSE(ec) << body;
  EXPECT_EQ(answer.at("ready"), false);
  ASSERT_EQ(answer.at("problems").as_array().size(), 1u) << body;
  EXPECT_NE(std::string(answer.at("problems").as_array()[0].as_string()).find("upload root"),
            std::string::npos);
  // The health command goes by readiness, not by mere life: it fails here although /healthz still
  // answers 200.
  EXPECT_EQ(RunQel({"health", Admin()}, BaseEnv(), work_.path()).exit_code, 1);
  // Alive all the same.
  EXPECT_EQ(GetFrom(admin_port_, "/healthz").first, 200);
}

TEST_F(AdminPortTest, RedisReadinessFollowsTheServer) {
  RedisServer redis({.password = "right-password"});
  ASSERT_TRUE(redis.Start()) << redis.Output();
  Start({{"PROFILE", "legacy,redis"},
         {"REDIS_URL", redis.address()},
         {"REDIS_PASSWORD", "right-password"}});
  EXPECT_EQ(GetFrom(admin_port_, "/readyz").first, 200);
  redis.Stop();
  // Answers are kept a few seconds: wait for the next check.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::pair<int, std::string> answer;
  // Asks every 200 ms until the status changes or 10 s have passed. A kept answer may still say
  // 200 for a while after Redis has stopped, so a single request would prove nothing.
  do {
    std::this_thread::sleep_for(200ms);
    answer = GetFrom(admin_port_, "/readyz");
  } while (answer.first == 200 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(answer.first, 503);
  // The answer has to name the part that failed without giving away the password used to reach it.
  EXPECT_NE(answer.second.find("Redis"), std::string::npos) << answer.second;
  EXPECT_EQ(answer.second.find("right-password"), std::string::npos);
}

TEST(CheckCommandTest, ReportsEachProblemOnALine) {
  TempDir dir, uploads;
  RedisServer redis({.password = "right-password"});
  ASSERT_TRUE(redis.Start()) << redis.Output();
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    int exit_code;
    std::vector<std::string> has;
  };
  uploads.WriteFile("a-file", "x");
  // The cases share one upload directory and one Redis server. "bad settings" expects two problems
  // from a single run, so check has to go on after the first one instead of stopping there. Both
  // "redis wrong password" and "redis away" fail, one with a server that refuses and one with a
  // port where nothing listens.
  const std::vector<Case> cases = {
      {"local store",
       {{"PROFILE", "legacy"}, {"UPLOAD_PATH", uploads.path()}},
       0,
       {"ok: upload root " + uploads.path() + " is a writable directory"}},
      {"no legacy", {{"UPLOAD_PATH", uploads.path()}}, 1, {"problem: PROFILE has no \"legacy\""}},
      {"bad settings",
       {{"PROFILE", "legacy"}, {"MAX_BODY_BYTES", "1k"}, {"HTTP_THREADS", "x"}},
       1,
       {"problem: MAX_BODY_BYTES=1k", "problem: HTTP_THREADS=x"}},
      // Serving creates a missing root, so check calls it no problem; one
      // that cannot be made is the problem serving would stop at.
      {"missing root",
       {{"PROFILE", "legacy"}, {"UPLOAD_PATH", uploads.path() + "/nope/deeper"}},
       0,
       {"ok: upload root " + uploads.path() +
        "/nope/deeper does not exist yet; serving creates "
        "it (in " +
        uploads.path() + ", a writable directory)"}},
      {"root below a file",
       {{"PROFILE", "legacy"}, {"UPLOAD_PATH", uploads.path() + "/a-file/below"}},
       1,
       {"problem: upload root " + uploads.path() +
        "/a-file/below is missing and cannot be "
        "created: upload root " +
        uploads.path() + "/a-file: not a directory"}},
      {"root in a read-only place",
       {{"PROFILE", "legacy"}, {"UPLOAD_PATH", "/proc/1/uploads"}},
       1,
       {"problem: upload root /proc/1/uploads is missing and cannot be created: "}},
      {"redis ok",
       {{"PROFILE", "legacy,redis"},
        {"UPLOAD_PATH", uploads.path()},
        {"REDIS_URL", redis.address()},
        {"REDIS_PASSWORD", "right-password"}},
       0,
       {"ok: Redis answers PING"}},
      {"redis wrong password",
       {{"PROFILE", "legacy,redis"},
        {"UPLOAD_PATH", uploads.path()},
        {"REDIS_URL", redis.address()},
        {"REDIS_PASSWORD", "wrong-password"}},
       1,
       {"problem: Redis: "}},
      {"redis away",
       {{"PROFILE", "legacy,redis"},
        {"UPLOAD_PATH", uploads.path()},
        {"REDIS_URL", "127.0.0.1:" + std::to_string(FreeLoopbackPort())}},
       1,
       {"problem: Redis: "}},
  };
  for (const Case& c : cases) {
    // A bad setting makes check exit with 1, where serving exits with 2: check has done its work
    // and reports what it found.
    const CommandResult r = RunQel({"check"}, BaseEnv(c.env), dir.path());
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what << "\n" << r.out << r.err;
    // Check creates nothing.
    EXPECT_FALSE(std::filesystem::exists(uploads.path() + "/nope")) << c.what;
    for (const std::string& s : c.has)
      EXPECT_NE((r.out + r.err).find(s), std::string::npos) << c.what << ": " << s << "\n"
                                                            << r.out << r.err;
    // Looked for in both streams and in every case, including those where the password is right
    // and Redis answers.
    EXPECT_EQ((r.out + r.err).find("right-password"), std::string::npos) << c.what;
  }
  // The settings of .env count, as at start-up.
  TempDir with_env;
  // PROFILE and the bad value stand in the file alone, so the problem can be reported only if
  // check reads .env from its working directory.
  with_env.WriteFile(".env", "PROFILE=legacy\nMAX_CONNECTIONS=none\n");
  const CommandResult r = RunQel({"check"}, BaseEnv(), with_env.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("MAX_CONNECTIONS=none"), std::string::npos) << r.out << r.err;
}

// A .env that cannot be used is ignored whole, as serving ignores it, and
// reported with its line number but never the line's text.
TEST(CheckCommandTest, ReportsAnUnusableDotEnv) {
  TempDir uploads;
  // Both settings come from the environment, not from .env, so they still hold when the file is
  // thrown out.
  const auto env = BaseEnv({{"PROFILE", "legacy"}, {"UPLOAD_PATH", uploads.path()}});
  struct Case {
    const char* what;
    std::string text;
    std::string problem;
  };
  const Case cases[] = {
      {"no separator", "MAX_BODY_BYTES=1k\n# fine\nthe-secret-token\n",
       "problem: .env: line 3 has no '=' or ':' (the whole file is ignored)"},
      {"line too long", "A=1\nB=the-secret-token" + std::string(70000, 'x') + "\n",
       "problem: .env: line 2 is longer than 65535 bytes (the whole file is ignored)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.WriteFile(".env", c.text);
    const CommandResult r = RunQel({"check"}, env, dir.path());
    EXPECT_EQ(r.exit_code, 1) << c.what << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.problem), std::string::npos) << c.what << "\n" << r.out << r.err;
    // Nothing of the file applied: its bad MAX_BODY_BYTES is not reported.
    EXPECT_EQ(r.out.find("MAX_BODY_BYTES"), std::string::npos) << c.what << "\n" << r.out;
    // With the file ignored, the other checks still run and report, here on the upload root from
    // the environment.
    EXPECT_NE(r.out.find("ok: upload root"), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_EQ((r.out + r.err).find("the-secret-token"), std::string::npos) << c.what;
  }
}

TEST(CheckCommandTest, S3CredentialsAndBuckets) {
  S3Peer peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(peer.CreateBucket("photos"));
  TempDir dir;
  // One map is changed step by step through the test, so each run inherits what the earlier ones
  // set. The steps further down restore the secret and take out the bucket list before they test
  // something else.
  auto env = peer.ClientEnv();
  env["PROFILE"] = "legacy,s3";
  // Keeps the credential search away from the EC2 metadata address, so the result depends on the
  // environment given here.
  env["AWS_EC2_METADATA_DISABLED"] = "true";

  CommandResult r = RunQel({"check"}, BaseEnv(env), dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ok: S3 credentials resolve"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("S3_CHECK_BUCKETS is not set"), std::string::npos) << r.out;

  // Each bucket gets its own line: the good one is reported as answering although the other is
  // missing, and one missing bucket is enough for exit 1.
  env["S3_CHECK_BUCKETS"] = "photos,absent";
  r = RunQel({"check"}, BaseEnv(env), dir.path());
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("ok: S3 bucket photos answers"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("problem: S3 bucket absent: no such bucket"), std::string::npos) << r.out;

  // Keys S3 does not take: the HEAD is refused.
  env["AWS_SECRET_ACCESS_KEY"] = "not-the-secret";
  // Only the bucket that exists is left, so the problem reported comes from the keys and not from
  // a missing bucket.
  env["S3_CHECK_BUCKETS"] = "photos";
  r = RunQel({"check"}, BaseEnv(env), dir.path());
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("problem: S3 bucket photos: access denied"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("not-the-secret"), std::string::npos);

  // No region: nothing could ever be signed, so no save could be stored.
  env["AWS_SECRET_ACCESS_KEY"] = peer.ClientEnv().at("AWS_SECRET_ACCESS_KEY");
  env.erase("S3_CHECK_BUCKETS");
  env.erase("AWS_REGION_NAME");
  env.erase("AWS_REGION");
  r = RunQel({"check"}, BaseEnv(env), dir.path());
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("problem: S3: no region (AWS_REGION_NAME or AWS_REGION)"), std::string::npos)
      << r.out;

  // No credentials anywhere.
  auto bare = BaseEnv({{"PROFILE", "legacy,s3"},
                       {"AWS_REGION", "us-east-1"},
                       {"AWS_EC2_METADATA_DISABLED", "true"},
                       {"HOME", dir.path()},
                       {"AWS_ENDPOINT_URL_S3", peer.endpoint()}});
  // HOME points to the empty directory, so no credentials file of the user running the tests is
  // picked up. The region is set, so the run gets past the previous problem and fails for want of
  // credentials.
  r = RunQel({"check"}, bare, dir.path());
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("problem: S3 credentials: no credentials"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qel::testing
