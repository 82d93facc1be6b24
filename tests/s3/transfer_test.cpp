#include "s3/transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "metrics/service_metrics.h"
#include "s3/client_fixture.h"
#include "support/s3_peer.h"
#include "support/stub_http_server.h"
#include "support/tcp_gate.h"

namespace qel::s3 {
namespace {

using qel::testing::S3Peer;
using qel::testing::StubHttpServer;
using qel::testing::StubRequest;
using qel::testing::StubResponse;

constexpr std::uint64_t kMiB5 = 5242880;

std::string Pattern(size_t size, unsigned seed = 7) {
  std::string out(size, '\0');
  std::uint32_t x = seed;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

std::shared_ptr<Client> StubClient(const StubHttpServer& stub) {
  return std::make_shared<Client>(testing::LoopbackConfig(stub.port()));
}

// The expected values are worked out by hand: a part size of 5 MiB
// (5242880) while fewer than 10000 parts do, else size / 10000 + 1. `parts`
// and `last_part` say how the object is then cut.
TEST(UploaderTest, PartSizeGrowsOnlyWhenTenThousandPartsWouldNotDo) {
  Uploader uploader(nullptr);
  struct Case {
    std::uint64_t size;
    std::uint64_t part_size;
    std::uint64_t parts;
    std::uint64_t last_part;
  };
  const Case cases[] = {
      {0, 5242880, 1, 0},
      {5242881, 5242880, 2, 1},
      {52'423'557'120, 5242880, 9999, 5242880},     // 9999 parts of 5 MiB
      {52'428'799'999, 5242880, 10000, 5242879},    // one byte short of 10000
      {52'428'800'000, 5242881, 10000, 5232881},    // 10000 parts of 5 MiB would be the limit
      {100'000'000'000, 10000001, 10000, 9990001},  // 9999 x 10000001 = 99990009999
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::uint64_t part_size = uploader.PartSizeFor(c.size);
    EXPECT_EQ(part_size, c.part_size);
    // The parts before the last are whole; the last holds the rest.
    EXPECT_EQ(c.size - (c.parts - 1) * part_size, c.last_part);
    EXPECT_LE(c.parts, 10000u);
  }
}

// Answers what an upload asks: whole objects, the multipart steps, and
// every part, keeping the bodies.
StubResponse AcceptEverything(const StubRequest& request) {
  if (request.method == "POST" && request.target.ends_with("?uploads=")) {
    return {200,
            {},
            "<InitiateMultipartUploadResult><UploadId>U1</UploadId>"
            "</InitiateMultipartUploadResult>"};
  }
  if (request.method == "PUT") return {200, {{"ETag", "\"e\""}}, ""};
  return {200, {}, "<CompleteMultipartUploadResult/>"};
}

TEST(UploaderTest, ObjectsAreCutIntoTheExpectedParts) {
  // Parts of 1000 bytes, at most 3 of them: from 3000 bytes on the part
  // size becomes size / 3 + 1.
  struct Case {
    std::uint64_t size;
    std::vector<std::size_t> parts;  // empty: one PutObject
  };
  const Case cases[] = {
      {1000, {}},
      {1001, {1000, 1}},
      {2999, {1000, 1000, 999}},
      {3000, {1001, 1001, 998}},
      {3001, {1001, 1001, 999}},
      {3003, {1002, 1002, 999}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    StubHttpServer stub(AcceptEverything);
    TransferOptions options;
    options.part_size = 1000;
    options.max_parts = 3;
    Uploader uploader(StubClient(stub), options);
    const std::string data = Pattern(c.size, static_cast<unsigned>(c.size));
    ASSERT_TRUE(uploader.Upload("bucket", "k", "image/png", data));

    std::map<int, std::string> parts;
    std::vector<std::string> whole;
    for (const auto& r : stub.requests()) {
      if (r.method != "PUT") continue;
      const std::size_t number = r.target.find("partNumber=");
      if (number == std::string::npos)
        whole.push_back(r.body);
      else
        parts[std::stoi(r.target.substr(number + 11))] = r.body;
    }
    std::vector<std::size_t> sizes;
    std::string joined;
    int expected_number = 1;
    for (const auto& [number, body] : parts) {
      EXPECT_EQ(number, expected_number++);
      sizes.push_back(body.size());
      joined += body;
    }
    EXPECT_EQ(sizes, c.parts);
    if (c.parts.empty()) {
      ASSERT_EQ(whole.size(), 1u);
      EXPECT_TRUE(whole[0] == data);
    } else {
      EXPECT_TRUE(whole.empty());
      EXPECT_TRUE(joined == data);
    }
  }
}

// Just enough of multipart upload for the fault tests: parts numbered in
// `failing` are refused with AccessDenied; every part takes `part_delay`.
struct FakeMultipart {
  std::vector<int> failing;
  std::chrono::milliseconds part_delay{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> part_ends;
  std::chrono::steady_clock::time_point abort_at;

  StubResponse operator()(const StubRequest& request) {
    const std::string& target = request.target;
    if (request.method == "POST" && target.ends_with("?uploads=")) {
      return {200,
              {},
              "<InitiateMultipartUploadResult><UploadId>U1</UploadId>"
              "</InitiateMultipartUploadResult>"};
    }
    if (request.method == "PUT") {
      const int now = ++in_flight;
      int seen = most_in_flight.load();
      while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(part_delay);
      const int number = std::stoi(target.substr(target.find("partNumber=") + 11));
      {
        std::lock_guard lock(mutex);
        part_ends.push_back(std::chrono::steady_clock::now());
      }
      --in_flight;
      if (std::find(failing.begin(), failing.end(), number) != failing.end()) {
        return {403, {}, "<Error><Code>AccessDenied</Code></Error>"};
      }
      return {200, {{"ETag", "\"p" + std::to_string(number) + "\""}}, ""};
    }
    if (request.method == "DELETE") {
      std::lock_guard lock(mutex);
      abort_at = std::chrono::steady_clock::now();
      return {204, {}, ""};
    }
    return {200, {}, "<CompleteMultipartUploadResult/>"};
  }
};

size_t Count(const std::vector<StubRequest>& requests, const std::string& method,
             const std::string& target_part = "") {
  return std::count_if(requests.begin(), requests.end(), [&](const StubRequest& r) {
    return r.method == method && r.target.find(target_part) != std::string::npos;
  });
}

TEST(UploaderTest, PartsRunFiveAtATimeStraightFromTheData) {
  FakeMultipart fake;
  fake.part_delay = std::chrono::milliseconds(30);
  StubHttpServer stub([&](const StubRequest& r) { return fake(r); });
  TransferOptions options;
  options.part_size = 1000;
  Uploader uploader(StubClient(stub), options);
  const std::string data = Pattern(11500);

  ASSERT_TRUE(uploader.Upload("bucket", "k", "image/png", data));
  const auto requests = stub.requests();
  std::map<int, std::string> parts;
  for (const auto& r : requests) {
    if (r.method == "PUT")
      parts[std::stoi(r.target.substr(r.target.find("partNumber=") + 11))] = r.body;
  }
  ASSERT_EQ(parts.size(), 12u);
  std::string joined;
  for (const auto& [number, body] : parts) joined += body;
  EXPECT_EQ(joined, data);
  EXPECT_EQ(parts[12].size(), 500u);
  EXPECT_LE(fake.most_in_flight.load(), 5);
  EXPECT_GT(fake.most_in_flight.load(), 1);
  EXPECT_EQ(Count(requests, "POST", "uploadId=U1"), 1u);
  EXPECT_EQ(Count(requests, "DELETE"), 0u);
}

TEST(UploaderTest, FailedPartAbortsAfterThePartsInFlightAndNeverCompletes) {
  struct Case {
    const char* name;
    int concurrency;
    std::vector<int> failing;
    size_t most_parts_sent;
  };
  const std::vector<Case> cases = {
      // One at a time: nothing starts after the first part fails.
      {"first of ten, one at a time", 1, {1}, 1},
      {"third of ten, five at a time", 5, {3}, 10},
      {"every part", 5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMultipart fake;
    fake.failing = c.failing;
    fake.part_delay = std::chrono::milliseconds(40);
    StubHttpServer stub([&](const StubRequest& r) { return fake(r); });
    TransferOptions options;
    options.part_size = 100;
    options.concurrency = c.concurrency;
    Uploader uploader(StubClient(stub), options);

    EXPECT_FALSE(uploader.Upload("bucket", "k", "image/png", Pattern(1000)));
    const auto requests = stub.requests();
    EXPECT_EQ(Count(requests, "DELETE", "uploadId=U1"), 1u);
    EXPECT_EQ(Count(requests, "POST", "uploadId="), 0u);  // no Complete
    EXPECT_LE(Count(requests, "PUT"), c.most_parts_sent);
    std::lock_guard lock(fake.mutex);
    for (const auto& end : fake.part_ends) EXPECT_LE(end, fake.abort_at);
  }
}

// An upload left open (recorded, and listed by S3) whose abort S3 answers
// with a server error every time is given up on: the save goes on, and the
// sweep does not ask again. One S3 throttles holds the save back, to be
// tried again, the id still recorded.
TEST(UploaderTest, AnAbortRefusedWithAServerErrorDoesNotHoldTheSaveBack) {
  struct Case {
    StubResponse abort_answer;
    bool stored;
  };
  const Case cases[] = {
      {{500, {}, "<Error><Code>InternalError</Code></Error>"}, true},
      {{503, {}, "<Error><Code>SlowDown</Code></Error>"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.abort_answer.status);
    StubHttpServer stub([&](const StubRequest& r) {
      if (r.method == "DELETE") return c.abort_answer;
      if (r.method == "GET") {
        return StubResponse{200,
                            {},
                            "<ListMultipartUploadsResult><Upload><Key>k</Key><UploadId>OLD"
                            "</UploadId></Upload></ListMultipartUploadsResult>"};
      }
      return AcceptEverything(r);
    });
    TransferOptions options;
    options.part_size = 100;
    Uploader uploader(StubClient(stub), options);
    std::string recorded = "OLD";
    UploadExtras extras;
    extras.recorded_upload = [&] { return recorded; };
    extras.record_upload = [&](std::string_view id) {
      recorded = id;
      return Status::Ok();
    };
    extras.sweep_open_uploads = true;
    Status stored = uploader.Upload("bucket", "k", "", Pattern(250), extras);
    const auto requests = stub.requests();
    EXPECT_GE(Count(requests, "DELETE", "uploadId=OLD"), 1u);
    if (c.stored) {
      ASSERT_TRUE(stored) << stored.error().message;
      EXPECT_EQ(Count(requests, "PUT"), 3u);
      EXPECT_EQ(Count(requests, "POST", "uploadId=U1"), 1u);  // completed
      // Every abort of OLD came before the new upload: the sweep skipped it.
      const auto created = std::find_if(requests.begin(), requests.end(), [](const auto& r) {
        return r.method == "POST" && r.target.ends_with("?uploads=");
      });
      EXPECT_EQ(std::count_if(created, requests.end(),
                              [](const auto& r) { return r.method == "DELETE"; }),
                0);
      EXPECT_EQ(recorded, "");
    } else {
      ASSERT_FALSE(stored);
      EXPECT_NE(stored.error().message.find("an earlier upload left open"), std::string::npos)
          << stored.error().message;
      EXPECT_EQ(Count(requests, "PUT"), 0u);
      EXPECT_EQ(Count(requests, "POST"), 0u);
      EXPECT_EQ(recorded, "OLD");
    }
  }
}

TEST(UploaderTest, FailedCreateSendsNoParts) {
  StubHttpServer stub([](const StubRequest&) {
    return StubResponse{403, {}, "<Error><Code>AccessDenied</Code></Error>"};
  });
  TransferOptions options;
  options.part_size = 100;
  Uploader uploader(StubClient(stub), options);
  EXPECT_FALSE(uploader.Upload("bucket", "k", "image/png", Pattern(1000)));
  EXPECT_EQ(stub.request_count(), 1u);
}

// Serves one object by ranges; the answers for a range starting at `offset`
// break off after 10 bytes for the first `breaks[offset]` requests.
struct FakeRanges {
  std::string object;
  std::map<std::uint64_t, int> breaks;
  std::mutex mutex;

  StubResponse operator()(const StubRequest& request) {
    const std::string range = request.Header("Range");
    std::uint64_t first = 0, last = 0;
    if (std::sscanf(range.c_str(), "bytes=%lu-%lu", &first, &last) != 2) return {400, {}, ""};
    last = std::min<std::uint64_t>(last, object.size() - 1);
    StubResponse answer{
        206,
        {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                               std::to_string(object.size())}},
        object.substr(first, last - first + 1)};
    std::lock_guard lock(mutex);
    if (breaks[first] > 0) {
      --breaks[first];
      answer.break_after = 10;
    }
    return answer;
  }
};

TEST(DownloaderTest, RangeBodyThatBreaksOffIsAskedAgainUpToThreeTimes) {
  struct Case {
    const char* name;
    std::map<std::uint64_t, int> breaks;
    bool ok;
    size_t requests;
    std::uint64_t counted;  // ranges asked again, in qel_s3_retries_total
  };
  const std::vector<Case> cases = {
      {"second range breaks once", {{1000, 1}}, true, 4, 1},
      {"first range breaks three times", {{0, 3}}, true, 6, 3},
      {"last range breaks four times", {{2000, 4}}, false, 6, 3},
  };
  metrics::Counter& broken = metrics::Service().s3_retries.With({"broken_body"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRanges fake;
    fake.object = Pattern(2500);
    fake.breaks = c.breaks;
    StubHttpServer stub([&](const StubRequest& r) { return fake(r); });
    TransferOptions options;
    options.part_size = 1000;
    Downloader downloader(StubClient(stub), options);
    const std::uint64_t before = broken.Value();
    Result<std::string> got = downloader.Download("bucket", "k");
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().message);
    if (got.ok()) {
      EXPECT_TRUE(*got == fake.object);
    }
    EXPECT_EQ(stub.request_count(), c.requests);
    EXPECT_EQ(broken.Value(), before + c.counted);
  }
}

TEST(DownloaderTest, ObjectsAreAskedForInTheExpectedRanges) {
  struct Case {
    std::size_t size;
    std::vector<std::string> ranges;  // in the order the object is read
  };
  const Case cases[] = {
      {1, {"bytes=0-999"}},
      {1000, {"bytes=0-999"}},
      {1001, {"bytes=0-999", "bytes=1000-1000"}},
      {2500, {"bytes=0-999", "bytes=1000-1999", "bytes=2000-2499"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    FakeRanges fake;
    fake.object = Pattern(c.size);
    StubHttpServer stub([&](const StubRequest& r) { return fake(r); });
    TransferOptions options;
    options.part_size = 1000;
    options.concurrency = 1;  // one range ahead at a time: they arrive in order
    Downloader downloader(StubClient(stub), options);
    Result<std::string> got = downloader.Download("bucket", "k");
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_TRUE(*got == fake.object);
    std::vector<std::string> ranges;
    for (const auto& r : stub.requests()) ranges.push_back(r.Header("Range"));
    EXPECT_EQ(ranges, c.ranges);
  }
}

int ThreadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Whether the stub has had `count` requests within five seconds.
bool RequestsReach(const StubHttpServer& stub, size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (stub.request_count() < count) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A stream holds at most `concurrency` ranges fetched ahead of its reader,
// gives the object's bytes in order, and runs on the I/O pool's threads:
// reading objects starts no thread of its own.
TEST(DownloaderTest, AStreamFetchesABoundedNumberOfRangesAhead) {
  FakeRanges fake;
  fake.object = Pattern(20 * 1000);
  StubHttpServer stub([&](const StubRequest& r) { return fake(r); });
  TransferOptions options;
  options.part_size = 1000;
  options.concurrency = 3;
  Downloader downloader(StubClient(stub), options);
  ASSERT_TRUE(downloader.Download("bucket", "k"));
  // Threads besides the I/O pool's, which starts its own as work comes, up
  // to its bound.
  const int others = ThreadsOfThisProcess() - static_cast<int>(work::Pool::Io().threads());
  const size_t before = stub.request_count();

  auto stream = downloader.Open("bucket", "k");
  ASSERT_TRUE(stream);
  EXPECT_EQ((*stream)->length(), fake.object.size());
  // A reader that does not read: the first range and two ahead are asked
  // for, then no more (the pause is room for a wrong, fourth request).
  ASSERT_TRUE(RequestsReach(stub, before + 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(stub.request_count() - before, 3u);
  std::string got;
  auto first = (*stream)->Next();
  ASSERT_TRUE(first);
  got += *first;
  ASSERT_TRUE(RequestsReach(stub, before + 4));                 // one more for the one taken
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // and no other
  EXPECT_EQ(stub.request_count() - before, 4u);
  for (;;) {
    auto piece = (*stream)->Next();
    ASSERT_TRUE(piece) << piece.error().message;
    if (piece->empty()) break;
    got += *piece;
  }
  EXPECT_TRUE(got == fake.object);
  EXPECT_EQ(stub.request_count() - before, 20u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(downloader.Download("bucket", "k"));
  EXPECT_LE(ThreadsOfThisProcess(), others + work::Pool::Io().size());
}

// Ranges no task has begun are fetched by the reader itself: a reader on
// the pool's only thread (its ranges queued behind it), and a reader whose
// pool refuses them (its queue full), both get every byte.
TEST(DownloaderTest, ReadersGetTheirRangesWhenThePoolCannotRunThem) {
  FakeRanges fake;
  fake.object = Pattern(6 * 1000);
  StubHttpServer stub([&](const StubRequest& r) { return fake(r); });
  TransferOptions options;
  options.part_size = 1000;
  options.concurrency = 3;
  for (const bool reader_on_pool : {true, false}) {
    SCOPED_TRACE(reader_on_pool ? "reader on the only thread" : "pool full");
    work::Pool pool(work::PoolOptions{"ranges", 1, 1, std::chrono::seconds(30)});
    Downloader downloader(StubClient(stub), options, &pool);
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    if (!reader_on_pool) {
      // The only thread held and the queue's one place taken.
      pool.Post([&] {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return release; });
      });
      pool.Post([] {});
    }
    auto read = std::make_shared<std::promise<Result<std::string>>>();
    auto done = read->get_future();
    auto reader = [&downloader, read] { read->set_value(downloader.Download("bucket", "k")); };
    std::thread off_pool;
    if (reader_on_pool) {
      pool.Post(reader);
    } else {
      off_pool = std::thread(reader);
    }
    const bool finished = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (off_pool.joinable()) off_pool.join();
    ASSERT_TRUE(finished);
    Result<std::string> got = done.get();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(*got == fake.object);
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    changed.notify_all();
  }
}

// A range its reader fetched itself, as the task queued for it had not
// begun, is not asked for again when that task runs late, the stream still
// open: each range is one request.
TEST(DownloaderTest, ARangeItsReaderFetchedIsNotAskedForAgainByALateTask) {
  FakeRanges fake;
  fake.object = Pattern(6 * 1000);
  StubHttpServer stub([&](const StubRequest& r) { return fake(r); });
  TransferOptions options;
  options.part_size = 1000;
  options.concurrency = 3;
  work::Pool pool(work::PoolOptions{"ranges", 1, 0, std::chrono::seconds(30)});
  Downloader downloader(StubClient(stub), options, &pool);
  // The pool's only thread is held: the ranges read ahead wait in its queue.
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  pool.Post([&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return release; });
  });
  const size_t before = stub.request_count();
  auto stream = downloader.Open("bucket", "k");
  ASSERT_TRUE(stream) << stream.error().message;
  std::string got;
  for (;;) {
    auto piece = (*stream)->Next();
    ASSERT_TRUE(piece) << piece.error().message;
    if (piece->empty()) break;
    got += *piece;
  }
  EXPECT_TRUE(got == fake.object);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  // The queued tasks run before this one (one thread, in order).
  auto drained = std::make_shared<std::promise<void>>();
  auto ran = drained->get_future();
  pool.Post([drained] { drained->set_value(); });
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(stub.request_count() - before, 6u);
}

TEST(DownloaderTest, OneAnswerSettlesEmptySmallAndMissingObjects) {
  struct Case {
    const char* name;
    StubResponse answer;
    bool ok;
    std::string content_or_error;
  };
  const std::vector<Case> cases = {
      {"empty object", {416, {{"Content-Range", "bytes */0"}}, ""}, true, ""},
      {"whole small object in a 200", {200, {}, "tiny"}, true, "tiny"},
      {"missing object", {404, {}, "<Error><Code>NoSuchKey</Code></Error>"}, false, "NoSuchKey"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubHttpServer stub([&](const StubRequest&) { return c.answer; });
    Downloader downloader(StubClient(stub));
    Result<std::string> got = downloader.Download("bucket", "k.png");
    ASSERT_EQ(got.ok(), c.ok);
    if (got.ok()) {
      EXPECT_EQ(*got, c.content_or_error);
    } else {
      EXPECT_NE(got.error().message.find(c.content_or_error), std::string::npos)
          << got.error().message;
    }
    EXPECT_EQ(stub.request_count(), 1u);
  }
}

// Through the real S3-compatible peer, whose front checks every signature and
// logs every request.
class TransferPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.ok()) << "the S3 test peer did not start";
    ASSERT_TRUE(peer_.CreateBucket("photos"));
    ClientConfig config =
        testing::LoopbackConfig(peer_.port(), S3Peer::kAccessKey, S3Peer::kSecretKey);
    config.region = S3Peer::kRegion;
    client_ = std::make_shared<Client>(config);
    peer_.ClearRequests();
  }
  S3Peer peer_;
  std::shared_ptr<Client> client_;
};

TEST_F(TransferPeerTest, ObjectsUpToOnePartAreOnePutLargerOnesExactParts) {
  struct Case {
    size_t size;
    std::vector<long> part_sizes;  // empty: one PutObject
  };
  const std::vector<Case> cases = {
      {0, {}},
      {5242880, {}},
      {5242881, {5242880, 1}},
      {10485760, {5242880, 5242880}},
  };
  Uploader uploader(client_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    peer_.ClearRequests();
    const std::string key = "sizes/" + std::to_string(c.size) + ".bin";
    const std::string data = Pattern(c.size, static_cast<unsigned>(c.size));
    ASSERT_TRUE(uploader.Upload("photos", key, "application/octet-stream", data));
    EXPECT_TRUE(peer_.GetObject("photos", key) == data);

    std::vector<std::string> kinds;
    std::vector<long> parts;
    for (const auto& r : peer_.Requests()) {
      EXPECT_TRUE(r.signature_ok) << r.method << " " << r.path << "?" << r.query;
      if (r.method == "PUT" && r.query.find("partNumber=") != std::string::npos) {
        parts.push_back(r.body_bytes);
      } else if (r.method == "PUT") {
        kinds.push_back("put");
        EXPECT_EQ(r.body_bytes, static_cast<long>(c.size));
      } else if (r.method == "POST" && r.query.starts_with("uploads")) {
        kinds.push_back("create");
      } else if (r.method == "POST") {
        kinds.push_back("complete");
      } else {
        kinds.push_back(r.method);
      }
    }
    std::sort(parts.begin(), parts.end(), std::greater<>());
    EXPECT_EQ(parts, c.part_sizes);
    const std::vector<std::string> expected_kinds =
        c.part_sizes.empty() ? std::vector<std::string>{"put"}
                             : std::vector<std::string>{"create", "complete"};
    EXPECT_EQ(kinds, expected_kinds);
  }
}

TEST_F(TransferPeerTest, DownloadIsThreeRangesOfTheSameBytes) {
  const std::string data = Pattern(12'000'000, 12);
  ASSERT_TRUE(peer_.PutObject("photos", "big/twelve.bin", data));
  peer_.ClearRequests();

  Downloader downloader(client_);
  Result<std::string> got = downloader.Download("photos", "big/twelve.bin");
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_TRUE(*got == data);
  const auto requests = peer_.Requests();
  EXPECT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_TRUE(r.signature_ok);
  }
}

// (Empty objects are fetched only from the stub: the peer announces one byte
// for a range of an empty object and never sends it.)
TEST_F(TransferPeerTest, SmallObjectsTakeOneRequest) {
  Uploader uploader(client_);
  Downloader downloader(client_);
  for (size_t size : {size_t{1}, size_t{kMiB5}}) {
    SCOPED_TRACE(size);
    const std::string key = "one/" + std::to_string(size);
    const std::string data = Pattern(size);
    ASSERT_TRUE(uploader.Upload("photos", key, "image/png", data));
    peer_.ClearRequests();
    Result<std::string> got = downloader.Download("photos", key);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_TRUE(*got == data);
    EXPECT_EQ(peer_.Requests().size(), 1u);
  }
}

TEST_F(TransferPeerTest, MissingObjectAndRefusedNames) {
  Downloader downloader(client_);
  Uploader uploader(client_);
  EXPECT_FALSE(downloader.Download("photos", "no/such.png").ok());
  EXPECT_FALSE(downloader.Download("no-such-bucket", "a.png").ok());
  peer_.ClearRequests();
  EXPECT_FALSE(uploader.Upload("", "a.png", "image/png", "abc"));
  EXPECT_FALSE(uploader.Upload("photos", "", "image/png", "abc"));
  EXPECT_FALSE(downloader.Download("", "a.png").ok());
  EXPECT_FALSE(downloader.Download("photos", "").ok());
  EXPECT_TRUE(peer_.Requests().empty());

  ClientConfig no_region = client_->config();
  no_region.region.clear();
  auto regionless = std::make_shared<Client>(no_region);
  EXPECT_FALSE(Uploader(regionless).Upload("photos", "a.png", "image/png", "abc"));
  Result<std::string> got = Downloader(regionless).Download("photos", "a.png");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message.find("missing region"), std::string::npos);
  EXPECT_TRUE(peer_.Requests().empty());
}

// S3 goes away as soon as a multipart upload is created (its parts fail), or
// once every part is in, just before the upload is completed (the complete
// fails); either way its abort fails too, so the upload stays open, its id
// recorded. While the id is recorded and S3 is away, nothing else is sent;
// once S3 is back the next attempt aborts the open upload first, then
// stores the object.
TEST_F(TransferPeerTest, AnUploadLeftOpenIsAbortedBeforeTheNextAttempt) {
  using qel::testing::TcpGate;
  enum class Cut { kOnceCreated, kBeforeComplete };
  struct Case {
    Cut cut;
    std::string key;
    std::string failed_step;  // the step the first attempt reports
  };
  const std::vector<Case> cases = {
      {Cut::kOnceCreated, "left-open.bin", "UploadPart"},
      {Cut::kBeforeComplete, "complete-refused.bin", "CompleteMultipartUpload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    TcpGate gate(peer_.port());
    ASSERT_TRUE(gate.ok());
    ClientConfig config =
        testing::LoopbackConfig(gate.port(), S3Peer::kAccessKey, S3Peer::kSecretKey);
    config.region = S3Peer::kRegion;
    config.max_retries = 0;
    Uploader uploader(std::make_shared<Client>(config));
    const std::string data = Pattern(2 * kMiB5 + 10);

    std::mutex mutex;
    std::string recorded;
    bool cutting = true;
    UploadExtras extras;
    extras.recorded_upload = [&] {
      std::lock_guard lock(mutex);
      return recorded;
    };
    extras.record_upload = [&](std::string_view id) {
      std::lock_guard lock(mutex);
      recorded = id;
      if (!id.empty() && cutting && c.cut == Cut::kOnceCreated) gate.Set(TcpGate::Mode::kRefuse);
      return Status::Ok();
    };
    extras.before_final = [&] {
      std::lock_guard lock(mutex);
      if (cutting && c.cut == Cut::kBeforeComplete) gate.Set(TcpGate::Mode::kRefuse);
      return Status::Ok();
    };
    Status first = uploader.Upload("photos", c.key, "", data, extras);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().IsUnavailable()) << first.error().message;
    EXPECT_EQ(first.error().message.rfind(c.failed_step, 0), 0u) << first.error().message;
    const std::string left_open = extras.recorded_upload();
    ASSERT_FALSE(left_open.empty());

    Status blocked = uploader.Upload("photos", c.key, "", data, extras);
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().message.find("an earlier upload left open"), std::string::npos)
        << blocked.error().message;
    EXPECT_EQ(extras.recorded_upload(), left_open);

    gate.Set(TcpGate::Mode::kOpen);
    {
      std::lock_guard lock(mutex);
      cutting = false;
    }
    peer_.ClearRequests();
    ASSERT_TRUE(uploader.Upload("photos", c.key, "", data, extras));
    EXPECT_TRUE(extras.recorded_upload().empty());
    const auto requests = peer_.Requests();
    ASSERT_FALSE(requests.empty());
    // The abort of the open upload went first, and S3 took it.
    EXPECT_EQ(requests.front().method, "DELETE");
    EXPECT_NE(requests.front().query.find("uploadId=" + left_open), std::string::npos)
        << requests.front().query;
    EXPECT_EQ(requests.front().status, 204);
    EXPECT_TRUE(peer_.GetObject("photos", c.key) == data);
  }
}

}  // namespace
}  // namespace qel::s3
