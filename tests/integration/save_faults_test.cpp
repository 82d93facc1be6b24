// POST /save over a local store whose disk fails: the answer the client
// gets, and what stays in the upload root. The save route runs in this
// process, over a file system that fails chosen calls.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>

#include "cache/impl/in_mem_cache.h"
#include "handlers.h"
#include "image/fixtures.h"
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

// The step that finds or makes the folder of a save fails for the client's
// path (400) and for the disk (500) alike: the answer tells them apart, for
// a save written as it arrives and for one that scales. Nothing is left.
TEST(SaveFaultsTest, AFolderStepFailingForThePathIs400AndForTheDisk500) {
  struct Case {
    const char* name;
    const char* path;  // "file" is a file, "dir" a folder
    Op op;
    int err;  // 0: no fault
    int status;
  };
  const Case cases[] = {
      {"a file on the way", "file/x", Op::kMkdir, 0, 400},
      {"permission denied for a new folder", "new/x", Op::kMkdir, EACCES, 500},
      {"no space for a new folder", "new/x", Op::kMkdir, ENOSPC, 500},
      {"a read-only file system", "new/x", Op::kMkdir, EROFS, 500},
      {"an I/O error making a folder", "new/x", Op::kMkdir, EIO, 500},
      {"an I/O error opening the folder", "dir/x", Op::kOpen, EIO, 500},
      {"permission denied opening the folder", "dir/x", Op::kOpen, EACCES, 500},
  };
  PngPicture picture;
  picture.width = 2;
  picture.height = 1;
  picture.color_type = PNG_COLOR_TYPE_RGB;
  picture.samples = {0, 0, 0, 255, 255, 255};
  const std::string png = WritePng(picture);
  for (const Case& c : cases) {
    for (bool scaled : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (scaled ? ", scaled" : ", streamed"));
      TempDir uploads;
      uploads.WriteFile("file", "a file");
      uploads.WriteFile("dir/kept", "kept");
      auto disk = std::make_shared<FaultyFileSystem>(uploads.path());
      auto store = std::make_shared<resource::fileManager>(
          std::make_shared<cache::inMemCache>(), uploads.path(), uploads.path(),
          resource::SmallFileCache::Limits{}, false, disk);
      const std::string body =
          scaled ? R"({"path":")" + std::string(c.path) + R"(","content":")" + Base64(png) +
                       R"(","properties":{"height":1}})"
                 : R"({"path":")" + std::string(c.path) + R"(","content":"QUJD"})";
      http::BodySinkFactory save = HandleLegacySave(store);
      http::Request request;
      request.method = "POST";
      request.path = request.target = "/save";
      request.headers.push_back({"Content-Length", std::to_string(body.size())});
      std::unique_ptr<http::BodySink> sink = save(request);
      sink->Consume(body);
      // From here on the calls are those that place the file.
      if (c.err != 0) disk->FailNth(c.op, 1, c.err);
      http::Response response;
      sink->Finish(response);
      sink.reset();
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(response.body,
                c.status == 400 ? R"({"error":"bad request"})" : R"({"error":"internal error"})");
      EXPECT_EQ(uploads.ReadFile("file").value_or("<missing>"), "a file");
      EXPECT_FALSE(std::filesystem::exists(uploads.path() + "/new"));
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(uploads.path() + "/dir"),
                              std::filesystem::directory_iterator()),
                1);
    }
  }
}

}  // namespace
}  // namespace qel::testing
