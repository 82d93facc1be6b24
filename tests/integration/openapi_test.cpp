// The service's real answers against docs/openapi.yaml: each status,
// content type and JSON body of a few requests must be the ones described.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <string>
#include <vector>

#include "integration/service.h"

namespace qel::testing {
namespace {

// Sends eight requests to a running service, collects the method, path, status, content type and
// body of each answer in a JSON array, and lets a Node script compare that array with the API
// description. The script's exit code decides the test. In each entry path is the route without
// its query, as passed to the script, while raw is the whole request sent.
struct Asked {
  std::string method, path, raw;
};

TEST(OpenApiTest, AnswersMatchTheDescription) {
  TempDir work, uploads;
  uploads.WriteFile("hello.txt", "hello\n");
  uploads.WriteFile("data.json", "{\"a\":1}");
  Service service(
      {"", work.path(), BaseEnv({{"PROFILE", "legacy"}, {"UPLOAD_PATH", uploads.path()}})});
  ASSERT_TRUE(service.WaitReady()) << service.Stderr();

  const std::string png_body = R"({"path":"dot.png","content":")" +
                               Base64Encode(std::string("\x89PNG\r\n\x1a\n", 8)) + R"("})";
  const std::vector<Asked> asked = {
      {"GET", "/get", Get("/get?path=hello.txt")},
      {"GET", "/get", Get("/get?path=data.json")},
      {"GET", "/get", Get("/get?path=missing.txt")},
      {"POST", "/save", Post("/save", R"({"path":"a/b.txt","content":"aGVsbG8="})")},
      {"POST", "/save", Post("/save", "{not json")},
      {"POST", "/save", Post("/save", R"({"path":"../out.txt","content":"aGVsbG8="})")},
      {"GET", "/presign", Get("/presign?path=hello.txt")},
      {"GET", "/presign", Get("/presign?path=hello.txt&redirect=true")},
  };
  boost::json::array answers;
  std::vector<int> statuses;
  for (const Asked& a : asked) {
    auto r = Exchange(a.raw);
    // A missing answer ends the test here, so statuses and answers keep one entry per request, in
    // the order of asked.
    ASSERT_TRUE(r) << a.raw;
    statuses.push_back(r->status);
    // Boost.JSON builds an object from a braced list whose elements are all pairs starting with a
    // string; a list of another shape would become an array.
    answers.push_back({{"method", a.method},
                       {"path", a.path},
                       {"status", r->status},
                       {"contentType", r->Header("Content-Type")},
                       {"body", r->body}});
  }
  // The requests above reach each described kind of answer they can.
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 404, 204, 400, 400, 200, 307}));

  work.WriteFile("answers.json", boost::json::serialize(answers));
  const std::string tools = std::string(QEL_SOURCE_DIR) + "/tools/openapi";
  const std::string command = "node " + tools + "/validate.mjs " + QEL_SOURCE_DIR +
                              "/docs/openapi.yaml " + work.path() + "/answers.json > " +
                              work.path() + "/out.txt 2>&1";
  // The exit status is 0 only if the script succeeds. Its output and errors share out.txt, which
  // is shown on failure.
  const int rc = std::system(command.c_str());
  EXPECT_EQ(rc, 0) << work.ReadFile("out.txt").value_or("");
}

}  // namespace
}  // namespace qel::testing
