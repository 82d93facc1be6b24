// The service's HTTP surface as a client meets it: routes, not-found answers,
// trailing-slash redirects, read endpoints, limits, persistent connections and
// the request log.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "integration/service.h"
#include "support/wall_clock.h"

namespace qel::testing {
namespace {

// Starts the service as a child process and checks what it answers over loopback connections. A
// test calls Start with the environment it wants, then sends raw request text, through Must for a
// single exchange or through a Connection when several requests share one. Files to be served go
// into uploads_, which Start hands over as UPLOAD_PATH. The captured stdout and stderr are then
// read for the request log and for warnings. Start has to come before any request, since it
// creates service_ and waits until it is ready.
class ServiceTest : public ::testing::Test {
 protected:
  // A test that passes its own map replaces the default whole, so it has to name PROFILE itself if
  // it wants routes. A failed ASSERT returns from Start alone; the calling test goes on with its
  // next line.
  void Start(std::map<std::string, std::string> env = {{"PROFILE", "legacy"}}) {
    if (!env.count("UPLOAD_PATH")) env["UPLOAD_PATH"] = uploads_.path();
    service_ = std::make_unique<Service>(ServiceOptions{"", workdir_.path(), BaseEnv(env)});
    ASSERT_TRUE(service_->WaitReady()) << service_->Stderr();
  }
  // No answer is recorded as a failure without ending the test, and the caller's checks then run
  // on a default response. HEAD requests set head_only, because their Content-Length announces a
  // body that does not follow.
  HttpResponse Must(const std::string& raw, bool head_only = false) {
    auto r = Exchange(raw, head_only);
    EXPECT_TRUE(r.has_value()) << raw;
    return r.value_or(HttpResponse{});
  }

  // Members are destroyed in reverse order, so service_ goes first and the directories it uses
  // outlive it.
  TempDir workdir_, uploads_;
  std::unique_ptr<Service> service_;
};

// This is the 404 for a missing route. The one for a missing file has an empty body and no
// Content-Type, so the helper also tells the two apart.
void ExpectNotFound(const HttpResponse& r) {
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  EXPECT_EQ(r.body, "404 page not found");
}

TEST_F(ServiceTest, WithoutLegacyFlagNothingIsRouted) {
  uploads_.WriteFile("a.txt", "hello");
  Start({{"PROFILE", "LEGACY,S3"}});
  ExpectNotFound(Must(Get("/get?path=a.txt")));
  ExpectNotFound(Must(Get("/presign?path=a.txt")));
}

TEST_F(ServiceTest, EverythingUnroutedGetsTheNotFoundAnswer) {
  Start();
  // Paths are compared as sent, not tidied first: another letter case, a doubled slash or a dot
  // segment is enough to miss /get. The last request shows that the trailing-slash redirect does
  // not cover two slashes.
  for (const char* request :
       {"POST /get HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "GET /GET HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "GET //get HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "GET /./get HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "GET /save HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "GET /get// HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}) {
    SCOPED_TRACE(request);
    ExpectNotFound(Must(request));
  }
  auto head = Must("HEAD /get HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true);
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.Header("Content-Length"), "18");
}

TEST_F(ServiceTest, GetServesStoredBytesUnderThePathsMimeType) {
  // path is the name on disk, query the same name as the URL writes it. They differ in the last
  // case, where a+b%2Bc.json decodes to "a b+c.json".
  struct Case {
    const char* path;
    const char* query;
    const char* type;
  };
  // The type follows the text after the last dot, with its case: jpg is known, JPG is not, and
  // archive.tar.gz goes by gz. A name without a dot counts as its own extension, so the file png
  // is image/png.
  const Case cases[] = {
      {"photos/cat.jpg", "photos/cat.jpg", "image/jpg"},
      {"cat.jpeg", "cat.jpeg", "image/jpeg"},
      {"cat.JPG", "cat.JPG", "application/octet-stream"},
      {"archive.tar.gz", "archive.tar.gz", "application/octet-stream"},
      {"png", "png", "image/png"},
      {"release.old/readme", "release.old/readme", "application/octet-stream"},
      {"a b+c.json", "a+b%2Bc.json", "application/json"},
  };
  for (const auto& c : cases) uploads_.WriteFile(c.path, std::string("bytes of ") + c.path);
  uploads_.WriteFile("empty.html", "");
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Must(Get(std::string("/get?path=") + c.query));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_EQ(r.body, std::string("bytes of ") + c.path);
  }
  auto empty = Must(Get("/get?path=empty.html"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("Content-Type"), "text/html");
  EXPECT_EQ(empty.Header("Content-Length"), "0");

  // An absent name, no path, a step out of the root, a directory and a parameter lost to its
  // semicolon get the same bare 404, which does not tell the client which case it was.
  for (const char* missing :
       {"/get?path=nope", "/get", "/get?path=../x", "/get?path=photos", "/get?path=a;b"}) {
    SCOPED_TRACE(missing);
    auto r = Must(Get(missing));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.HasHeader("Content-Type"));
  }
  // The piece holding ";" was dropped, and the service log says so.
  EXPECT_NE(service_->Stderr().find("\";\""), std::string::npos) << service_->Stderr();
}

TEST_F(ServiceTest, LargeFilesArriveWholeWithTheirLength) {
  std::string big(3 << 20, '\0');
  // The cast keeps bits 24 to 31 of the product, so neighbouring bytes differ: taken as unsigned,
  // i=0 gives 0, i=1 gives 158 and i=2 gives 60. A block repeated or moved on the way shows up,
  // which equal bytes would hide.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 24);
  uploads_.WriteFile("big.bin", big);
  Start();
  auto r = Must(Get("/get?path=big.bin"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(big.size()));
  EXPECT_FALSE(r.HasHeader("Transfer-Encoding"));
  EXPECT_TRUE(r.body == big);
}

TEST_F(ServiceTest, PresignAnswersLocalLinksAsJsonOrRedirect) {
  Start();
  auto json = Must(Get("/presign?path=a/b.png"));
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(json.body, "\"/get?path=a/b.png\"");

  // The path is decoded and encoded anew: x%26y+z.png is read as "x&y z.png", and the space comes
  // back as %20. The ampersand has to stay %26, or it would end the path parameter.
  auto escaped = Must(Get("/presign?path=x%26y+z.png"));
  EXPECT_EQ(escaped.body, "\"/get?path=x%26y%20z.png\"");

  struct Case {
    const char* query;
    bool redirects;
  };
  // The first redirect parameter decides, and only the exact text true counts: true before no
  // redirects, no before true does not.
  const Case cases[] = {
      {"path=a.png&redirect=true", true},
      {"redirect=true&path=a.png&redirect=no", true},
      {"redirect=no&redirect=true&path=a.png", false},
      {"path=a.png&redirect=True", false},
      {"path=a.png&redirect=1", false},
      {"path=a.png&redirect=", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Must(Get(std::string("/presign?") + c.query));
    if (c.redirects) {
      EXPECT_EQ(r.status, 307);
      EXPECT_EQ(r.Header("Location"), "/get?path=a.png");
      EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.body, "<a href=\"/get?path=a.png\">Temporary Redirect</a>.\n\n");
    } else {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "\"/get?path=a.png\"");
    }
  }
  // The link leads to the file once it exists.
  uploads_.WriteFile("sp ace&amp.txt", "found");
  auto link = Must(Get("/presign?path=sp+ace%26amp.txt"));
  // Dropping the two quotes is enough to read this JSON string, because the encoded link holds
  // nothing that JSON has to escape.
  std::string target = link.body.substr(1, link.body.size() - 2);
  auto followed = Must(Get(target));
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "found");
}

TEST_F(ServiceTest, TrailingSlashRedirectsKeepTheQueryAndSkipTheLog) {
  Start();
  auto get = Must(Get("/get/?path=a%20b&x=1"));
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.Header("Location"), "/get?path=a%20b&x=1");
  EXPECT_EQ(get.body, "<a href=\"/get?path=a%20b&amp;x=1\">Moved Permanently</a>.\n\n");

  // On a 301 a client may repeat a POST as a GET; 307 keeps the method and the body.
  auto post = Must(Post("/save/", "{}"));
  EXPECT_EQ(post.status, 307);
  EXPECT_EQ(post.Header("Location"), "/save");
  EXPECT_EQ(post.body, "");
  EXPECT_FALSE(post.HasHeader("Content-Type"));

  // The forwarded prefix is tidied before it goes in front of the target: /api//v1/ becomes
  // /api/v1, then /presign follows.
  auto prefixed = Must(
      "GET /presign/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Forwarded-Prefix: "
      "/api//v1/\r\n\r\n");
  EXPECT_EQ(prefixed.status, 301);
  EXPECT_EQ(prefixed.Header("Location"), "/api/v1/presign");

  // Redirects write no log line, so this unrouted request supplies one to wait for before the log
  // is searched for the others.
  Must(Get("/nothing"));
  std::string log = service_->WaitForStdoutLines(1);
  EXPECT_EQ(log.find("/get"), std::string::npos) << log;
  EXPECT_EQ(log.find("/save"), std::string::npos) << log;
  EXPECT_NE(log.find("\"/nothing\""), std::string::npos) << log;
}

TEST_F(ServiceTest, PersistentConnectionsForBothProtocolVersions) {
  uploads_.WriteFile("f.txt", "abc");
  Start();
  Connection c;
  ASSERT_TRUE(c.ok());
  // Both requests leave in one write. The service has to keep what follows the first head and
  // answer in order, the file and then the 404.
  ASSERT_TRUE(
      c.Send("GET /get?path=f.txt HTTP/1.1\r\nHost: x\r\n\r\n"
             "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = c.Read();
  auto second = c.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "abc");
  EXPECT_EQ(second->status, 404);
  ASSERT_TRUE(c.Send("GET /get?path=f.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto third = c.Read();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Header("Connection"), "close");
  EXPECT_TRUE(c.PeerClosed());

  // HTTP/1.0 has the opposite default: the connection stays open only when the request asks for
  // it. The second request does not ask, so its answer is the last.
  Connection old;
  ASSERT_TRUE(old.Send("GET /get?path=f.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto kept = old.Read();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status_line.substr(0, 8), "HTTP/1.0");
  EXPECT_EQ(kept->Header("Connection"), "keep-alive");
  ASSERT_TRUE(old.Send("GET /get?path=f.txt HTTP/1.0\r\n\r\n"));
  auto last = old.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "abc");
  EXPECT_TRUE(old.PeerClosed());
}

TEST_F(ServiceTest, OversizedAndMalformedRequestsCloseTheConnection) {
  Start();
  // A head of 1 MiB + 4 KiB passes; anything longer is refused.
  const size_t limit = 1024 * 1024 + 4096;
  std::string start = "GET /nothing HTTP/1.1\r\nHost: x\r\nX-Fill: ";
  // start is 40 bytes and the closing line ends are 4, so the head comes to 1052572 bytes, 100
  // below the limit of 1052672. The refused one below is 44 over.
  std::string fits = start + std::string(limit - start.size() - 4 - 100, 'a') + "\r\n\r\n";
  auto ok = Must(fits);
  EXPECT_EQ(ok.status, 404);

  Connection big;
  ASSERT_TRUE(big.Send(start + std::string(limit, 'a') + "\r\n\r\n"));
  auto refused = big.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);
  EXPECT_TRUE(big.PeerClosed());

  // In turn: no request line, a header without a colon, a percent sign without two hex digits, and
  // HTTP/1.1 without Host. None asks for a close, so the close is the service's own doing.
  for (const char* bad :
       {"NOT HTTP AT ALL\r\n\r\n", "GET /get HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n",
        "GET /get%zz HTTP/1.1\r\nHost: x\r\n\r\n", "GET /get HTTP/1.1\r\n\r\n"}) {
    SCOPED_TRACE(bad);
    Connection c;
    ASSERT_TRUE(c.Send(bad));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.PeerClosed());
  }
}

TEST_F(ServiceTest, RequestLogHasOneLinePerRequestWithoutColoursInAFile) {
  uploads_.WriteFile("f.txt", "abc");
  Start({{"PROFILE", "legacy"}, {"TERM", "xterm-256color"}});
  Must(Get("/get?path=f.txt"));
  Must(Get("/get?path=missing%22q"));
  Must("HEAD /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true);
  std::string log = service_->WaitForStdoutLines(3);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  std::vector<std::string> lines;
  // Text after the last newline is dropped, so an unfinished line is not counted.
  for (size_t pos = 0, nl; (nl = log.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(log.substr(pos, nl - pos));
  ASSERT_EQ(lines.size(), 3u) << log;
  // Requests of different connections are logged as their answers complete,
  // which a client that has read its answer may outrun: match by content.
  const std::pair<std::string, std::string> wanted[] = {
      {"| 200 |", "| GET      \"/get?path=f.txt\""},
      {"| 404 |", "| GET      \"/get?path=missing%22q\""},
      {"| 404 |", "| HEAD     \"/x\""}};
  // A line is picked by its ending, then checked for prefix, status and address. The %22 stays
  // encoded in the log, so a quote in a request cannot end the quoted path early.
  for (const auto& [status, tail] : wanted) {
    SCOPED_TRACE(tail);
    int found = 0;
    for (const auto& line : lines) {
      if (line.size() < tail.size() || line.substr(line.size() - tail.size()) != tail) continue;
      ++found;
      EXPECT_EQ(line.rfind("[HTTP] ", 0), 0u);
      EXPECT_NE(line.find(status), std::string::npos);
      EXPECT_NE(line.find("|       127.0.0.1 |"), std::string::npos);
    }
    EXPECT_EQ(found, 1) << log;
  }
}

// Bytes the service process has had resident at its peak, in KiB.
long PeakResidentKiB(pid_t pid) {
  // The line reads like "VmHWM:   5120 kB": stol skips the blanks after the 6-character label and
  // stops at the unit. -1 means that no such line could be read.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Whether the service ends `c` within `within`, reading and dropping whatever
// it sends first (a refusal, say).
bool ClosedWithin(Connection& c, std::chrono::milliseconds within) {
  // The deadline is fixed once and the time left is worked out each round, so a service that keeps
  // sending cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    // 0 is an orderly close and a negative result an error such as a reset; both count as closed.
    if (::recv(c.fd(), buf, sizeof buf, 0) <= 0) return true;
  }
}

TEST_F(ServiceTest, SlowHeadsStalledBodiesAndIdleConnectionsAreClosed) {
  using namespace std::chrono_literals;
  Start({{"PROFILE", "legacy"}, {"HTTP_READ_HEADER_TIMEOUT", "1"}, {"HTTP_IDLE_TIMEOUT", "1"}});
  const auto start = std::chrono::steady_clock::now();
  Connection silent;  // connects and says nothing
  Connection trickling;
  ASSERT_TRUE(trickling.Send("GET /get?path=x HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  Connection stalled;  // a body that stops half-way
  ASSERT_TRUE(stalled.Send("POST /save HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"pa"));
  Connection idle;
  ASSERT_TRUE(idle.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.Read());

  // The trickler keeps sending, a byte every 100 ms, yet its head is cut off.
  bool trickler_closed = false;
  while (!trickler_closed && std::chrono::steady_clock::now() - start < 5s) {
    // ClosedWithin doubles as the 100 ms pause between bytes. The close may show first in either
    // call, so a failed send counts too.
    trickler_closed = !trickling.Send("a") || ClosedWithin(trickling, 100ms);
  }
  const auto trickler_took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(trickler_closed);
  EXPECT_GE(trickler_took, 900ms);
  for (Connection* c : {&silent, &stalled, &idle}) EXPECT_TRUE(ClosedWithin(*c, 4s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, qel::testing::WallClockBound(6s));

  // A connection in use is not idle: requests 0.5 s apart keep it open.
  Connection busy;
  // Requests leave at about 0, 0.5 and 1 s, so the last meets a connection as old as the idle
  // limit. It is answered only if each request starts the idle time anew.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(busy.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = busy.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 404);
    std::this_thread::sleep_for(500ms);  // half the idle time
  }
}

TEST_F(ServiceTest, ConnectionsBeyondTheCapWaitForAFreeSlotWhileNoneIsIdle) {
  using namespace std::chrono_literals;
  Start({{"PROFILE", "legacy"}, {"MAX_CONNECTIONS", "2"}});
  // Both slots busy: each holds a head and waits for its body ("100
  // Continue" tells that the service has it), so none can be closed for room.
  Connection first, second;
  for (Connection* c : {&first, &second}) {
    ASSERT_TRUE(c->Send(
        "POST /nothing HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    auto go_on = c->Read();
    ASSERT_TRUE(go_on);
    ASSERT_EQ(go_on->status, 100);
  }
  Connection third;  // accepted by the kernel, not yet by the service
  ASSERT_TRUE(third.ok());
  ASSERT_TRUE(third.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  pollfd waiting{third.fd(), POLLIN, 0};
  // 0 means that neither data nor a close arrived in 500 ms: the third client is kept waiting, not
  // turned away.
  EXPECT_EQ(::poll(&waiting, 1, 500), 0) << "answered beyond the cap";
  first.Close();
  auto r = third.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // The other busy one was left alone.
  ASSERT_TRUE(second.Send("body"));
  auto answer = second.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
}

TEST_F(ServiceTest, BodiesNoHandlerReadsAreDroppedAsTheyArrive) {
  Start();
  // The peak never falls, so the difference taken at the end covers both bodies even if memory was
  // given back in between.
  const long before = PeakResidentKiB(service_->pid());
  ASSERT_GT(before, 0);
  const std::string mib(1 << 20, 'x');
  {
    // 128 MiB declared and sent to a read endpoint, then a request behind it.
    Connection c;
    ASSERT_TRUE(c.Send("GET /get?path=none HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                       std::to_string(128 << 20) + "\r\n\r\n"));
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(c.Send(mib)) << i;
    ASSERT_TRUE(c.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto first = c.Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 404);
    // This answer shows that exactly the declared bytes were skipped; stopping short or going too
    // far would spoil the request line behind them.
    auto second = c.Read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "404 page not found");
  }
  {
    // 64 MiB in chunks to no route at all.
    Connection c;
    ASSERT_TRUE(c.Send("POST /nowhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // Chunk sizes are hexadecimal: 100000 is 1048576, the length of mib.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(c.Send("100000\r\n" + mib + "\r\n")) << i;
    ASSERT_TRUE(c.Send("0\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
  // 48 MiB is less than either body, so holding even the 64 MiB one in memory would break the
  // bound.
  EXPECT_LT(PeakResidentKiB(service_->pid()) - before, 48 * 1024);
}

TEST_F(ServiceTest, RequestTextCannotForgeServiceLogLines) {
  Start();
  // The warning about ";" in a query quotes the decoded path.
  auto r = Must(Get("/x%0a%5bQel%5d2026/01/01%2000:00:00%20forged?a;b"));
  EXPECT_EQ(r.status, 404);
  // The path decodes to a newline followed by text shaped like the service's own log prefix.
  // Written raw it would start a line of its own, so the newline has to appear as a backslash and
  // an n.
  const std::string err = service_->Stderr();
  EXPECT_EQ(err.find("\n[Qel]2026/01/01 00:00:00 forged"), std::string::npos) << err;
  EXPECT_NE(err.find("/x\\n[Qel]2026/01/01 00:00:00 forged"), std::string::npos) << err;
}

}  // namespace
}  // namespace qel::testing
