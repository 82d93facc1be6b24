// POST /save over a local store whose disk fails: the answer the client
// gets, and what stays in the upload root. The save route runs in this
// process, over a file system that fails chosen calls.

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "cache/impl/in_mem_cache.h"
#include "handlers.h"
#include "integration/service.h"
#include "resource/impl/file_manager.h"
#include "support/base64.h"
#include "support/faulty_file_system.h"

namespace qel::testing {
namespace {

using Op = FaultyFileSystem::Op;

TEST(SaveFaultsTest, ADiskFaultIs500AndKeepsTheStoredFile) {
  struct Case {
    const char* name;
    Op op;
    int err;  // 0: no fault
    int status;
  };
  const Case cases[] = {
      {"no fault", Op::kWrite, 0, 204},
      {"EIO at fdatasync", Op::kDataSync, EIO, 500},
      {"no space while the content is written", Op::kWrite, ENOSPC, 500},
      {"naming the file fails", Op::kLink, EIO, 500},
  };
  const std::string content(64 * 1024, 'n');  // arrives in several pieces
  const std::string body = R"({"path":"a/b.txt","content":")" + Base64(content) + R"("})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir uploads;
    uploads.WriteFile("a/b.txt", "old content");
    auto disk = std::make_shared<FaultyFileSystem>(uploads.path());
    auto store = std::make_shared<resource::fileManager>(
        std::make_shared<cache::inMemCache>(), uploads.path(), uploads.path(),
        resource::SmallFileCache::Limits{}, false, disk);
    if (c.err != 0) disk->FailNth(c.op, 1, c.err);
    http::BodySinkFactory save = HandleLegacySave(store);
    http::Request request;
    request.method = "POST";
    request.path = request.target = "/save";
    request.headers.push_back({"Content-Length", std::to_string(body.size())});
    std::unique_ptr<http::BodySink> sink = save(request);
    for (std::size_t at = 0; at < body.size(); at += 8192) sink->Consume(body.substr(at, 8192));
    http::Response response;
    sink->Finish(response);
    sink.reset();
    EXPECT_EQ(response.status, c.status);
    if (c.status == 500) {
      EXPECT_EQ(response.body, R"({"error":"internal error"})");
      EXPECT_EQ(uploads.ReadFile("a/b.txt").value_or("<missing>"), "old content");
    } else {
      EXPECT_EQ(uploads.ReadFile("a/b.txt").value_or("<missing>"), content);
    }
  }
}

}  // namespace
}  // namespace qel::testing
