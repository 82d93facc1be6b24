// The optional settings of the public port, each off (answers as before) and
// on: SAVE_TOKEN, CORS_ALLOW_ORIGIN, GET_CACHE_CONTROL.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "integration/service.h"

namespace qel::testing {
namespace {

// Each test launches a real service process through Start with one setting in its environment,
// sends raw HTTP requests to it, and checks the answers and the files in the upload folder. The
// fixture owns the working folder, the upload folder and the running service. A test that compares
// a setting off and on calls Start twice and drops the first service in between.
class OptionalFeaturesTest : public ::testing::Test {
 protected:
  // Overwrites PROFILE and UPLOAD_PATH even if the caller passed them. The new Service is built
  // before the assignment destroys the old one, so reset service_ before a second call or both run
  // at once.
  void Start(std::map<std::string, std::string> extra) {
    extra["PROFILE"] = "legacy";
    extra["UPLOAD_PATH"] = uploads_.path();
    service_ = std::make_unique<Service>(ServiceOptions{"", work_.path(), BaseEnv(extra)});
    ASSERT_TRUE(service_->WaitReady()) << service_->Stderr();
    uploads_.WriteFile("hello.txt", "hello\n");
  }
  // The content is base64 for "hello". The path goes into the JSON unescaped, so it must hold no
  // quotes or backslashes.
  static std::string SaveBody(const std::string& path) {
    return R"({"path":")" + path + R"(","content":"aGVsbG8="})";
  }

  TempDir work_, uploads_;
  // Declared after the folders so that it is destroyed first, while they still exist.
  std::unique_ptr<Service> service_;
};

TEST_F(OptionalFeaturesTest, SaveTokenOff) {
  Start({});
  EXPECT_EQ(Exchange(Post("/save", SaveBody("a.txt")))->status, 204);
  EXPECT_EQ(uploads_.ReadFile("a.txt"), "hello");
}

TEST_F(OptionalFeaturesTest, SaveTokenOn) {
  const std::string token = "Zm9vYmFy-token_123";
  Start({{"SAVE_TOKEN", token}});
  struct Case {
    const char* what;
    std::string headers;
    int status;
  };
  // The near misses matter most: "Zm9vY", the token's first five characters, must not pass as a
  // match, nor the full token under another scheme.
  const Case cases[] = {
      {"none", "", 401},
      {"wrong", "Authorization: Bearer nope\r\n", 401},
      {"prefix", "Authorization: Bearer " + token.substr(0, 5) + "\r\n", 401},
      {"basic", "Authorization: Basic " + token + "\r\n", 401},
      {"right", "Authorization: Bearer " + token + "\r\n", 204},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh name per case, f0.txt to f4.txt, so a file found or missing can only come from that
    // case's own save.
    const std::string path = "f" + std::to_string(n++) + ".txt";
    auto r = Exchange(Post("/save", SaveBody(path), c.headers));
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    if (c.status == 401) {
      EXPECT_EQ(r->body, R"({"error":"unauthorized"})") << c.what;
      EXPECT_EQ(uploads_.ReadFile(path), std::nullopt) << c.what;
    } else {
      EXPECT_EQ(uploads_.ReadFile(path), "hello") << c.what;
    }
  }
  // Fetching needs no token.
  EXPECT_EQ(Exchange(Get("/get?path=hello.txt"))->status, 200);
  // A refused save leaves its connection usable for the next request.
  Connection conn;
  // The ten digits match Content-Length. If the refusal left them unread, they would be taken for
  // the start of the next request.
  ASSERT_TRUE(conn.Send("POST /save HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"));
  EXPECT_EQ(conn.Read()->status, 401);
  ASSERT_TRUE(conn.Send("GET /get?path=hello.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(conn.Read()->status, 200);
  // Stopped first so the search for the token also covers what is logged during shutdown.
  service_->Stop(SIGTERM);
  EXPECT_EQ((service_->Stdout() + service_->Stderr()).find(token), std::string::npos);
}

// A save refused from its head (no token) has its answer before its body is
// read. Whatever that body then does, no second answer follows: through a
// proxy that pools connections it would reach another client. A trailer
// holding Content-Length is ignored (the connection goes on); a body over
// the limit ends the connection, without a word.
TEST_F(OptionalFeaturesTest, AnAnswerBeforeTheBodyIsTheRequestsOnlyOne) {
  Start({{"SAVE_TOKEN", "Zm9vYmFy-token_123"}, {"MAX_BODY_BYTES", "1MiB"}});
  const std::string head = "POST /save HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string clean =
      "GET /get?path=hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* what;
    std::string body;
    bool goes_on;  // the connection serves the next request
  };
  const Case cases[] = {
      {"trailer with Content-Length", "4\r\nQUJD\r\n0\r\nContent-Length: 5\r\n\r\n", true},
      {"trailer with Transfer-Encoding", "0\r\nTransfer-Encoding: chunked\r\nX: y\r\n\r\n", true},
      // A chunk of 2 MiB is refused as soon as its size line is in.
      {"over the limit", "200000\r\n" + std::string(4096, 'A'), false},
  };
  for (const Case& c : cases) {
    for (const bool pipelined : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (pipelined ? ", pipelined" : ", alone"));
      Connection conn;
      ASSERT_TRUE(conn.Send(head + c.body + (pipelined ? clean : "")));
      auto refused = conn.Read();
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 401);
      if (!pipelined && c.goes_on) {
        ASSERT_TRUE(conn.Send(clean));
      }
      if (c.goes_on) {
        auto next = conn.Read();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->status, 200);
        EXPECT_EQ(next->body, "hello\n");
      }
      // Nothing more comes: the connection ends without another answer.
      EXPECT_FALSE(conn.Read());
    }
  }
  EXPECT_EQ(Exchange(Get("/get?path=hello.txt"))->status, 200);

  // A save with its token whose trailers arrive while the save is being
  // read: they change neither its framing nor the head it is read with.
  const std::string content(300 * 1024, 'x');
  const std::string json = R"({"path":"trailed.txt","content":")" + Base64Encode(content) + R"("})";
  Connection conn;
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", json.size());
  ASSERT_TRUE(
      conn.Send("POST /save HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer Zm9vYmFy-token_123\r\n"
                "Transfer-Encoding: chunked\r\n\r\n" +
                std::string(size) + json + "\r\n"));
  ASSERT_TRUE(
      conn.Send("0\r\nContent-Length: 3\r\nConnection: close\r\nX-Late: 1\r\n\r\n" + clean));
  auto saved = conn.Read();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 204);
  EXPECT_TRUE(uploads_.ReadFile("trailed.txt") == content);
  auto next = conn.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(OptionalFeaturesTest, CorsOffAndOn) {
  const std::string preflight =
      "OPTIONS /save HTTP/1.1\r\nHost: x\r\nOrigin: https://app.example\r\n"
      "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: authorization\r\n"
      "Connection: close\r\n\r\n";
  {
    Start({});
    auto get = Exchange(Get("/get?path=hello.txt"));
    EXPECT_FALSE(get->HasHeader("Access-Control-Allow-Origin"));
    EXPECT_EQ(Exchange(preflight)->status, 404);
    service_.reset();
  }
  Start({{"CORS_ALLOW_ORIGIN", "https://app.example"}});
  for (const std::string target : {"/get?path=hello.txt", "/get?path=missing", "/presign?path=x"}) {
    auto r = Exchange(Get(target));
    EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "https://app.example") << target;
    EXPECT_EQ(r->Header("Vary"), "Origin") << target;
  }
  auto saved = Exchange(Post("/save", SaveBody("c.txt")));
  EXPECT_EQ(saved->status, 204);
  EXPECT_EQ(saved->Header("Access-Control-Allow-Origin"), "https://app.example");
  auto answer = Exchange(preflight);
  EXPECT_EQ(answer->status, 204);
  EXPECT_EQ(answer->body, "");
  EXPECT_EQ(answer->Header("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_NE(answer->Header("Access-Control-Allow-Headers").find("Authorization"),
            std::string::npos);
  // Paths that are no route stay 404.
  EXPECT_EQ(Exchange("OPTIONS /elsewhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")->status,
            404);
}

TEST_F(OptionalFeaturesTest, CacheControlOffAndOn) {
  {
    Start({});
    EXPECT_FALSE(Exchange(Get("/get?path=hello.txt"))->HasHeader("Cache-Control"));
    service_.reset();
  }
  Start({{"GET_CACHE_CONTROL", "public, max-age=3600"}});
  auto hit = Exchange(Get("/get?path=hello.txt"));
  EXPECT_EQ(hit->status, 200);
  EXPECT_EQ(hit->Header("Cache-Control"), "public, max-age=3600");
  // A 404 kept for the hour that max-age=3600 allows would hide a file saved in the meantime.
  auto miss = Exchange(Get("/get?path=missing"));
  EXPECT_EQ(miss->status, 404);
  EXPECT_FALSE(miss->HasHeader("Cache-Control"));
  EXPECT_FALSE(Exchange(Get("/presign?path=hello.txt"))->HasHeader("Cache-Control"));
}

}  // namespace
}  // namespace qel::testing
