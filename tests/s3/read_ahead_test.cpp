// What a read of a large object holds ahead of its reader: ranges fetched
// ahead only once the reader has waited for one, never more than the bound,
// within the memory budget, and the exact bytes whatever the budget allows.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mem/budget.h"
#include "s3/client_fixture.h"
#include "s3/transfer.h"
#include "support/s3_peer.h"

namespace qel::s3 {
namespace {

using qel::testing::S3Peer;

constexpr std::uint64_t kFirst = 16 << 10;
constexpr std::uint64_t kRange = 64 << 10;
constexpr int kAhead = 2;

// Bytes that differ from one offset to the next, so a range misplaced shows.
std::string Pattern(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Through the real S3-compatible peer: an object of many ranges, a small
// first one, as the store reads.
class ReadAheadPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.ok()) << "the S3 test peer did not start";
    ASSERT_TRUE(peer_.CreateBucket("reads"));
    ASSERT_TRUE(peer_.PutObject("reads", "big", object_));
  }

  std::unique_ptr<Downloader> MakeDownloader(std::shared_ptr<mem::Budget> memory) {
    ClientConfig config =
        testing::LoopbackConfig(peer_.port(), S3Peer::kAccessKey, S3Peer::kSecretKey);
    config.region = S3Peer::kRegion;
    TransferOptions options;
    options.first_read_size = kFirst;
    options.read_size = kRange;
    options.concurrency = kAhead;
    options.read_ahead_on_demand = true;
    options.memory = std::move(memory);
    return std::make_unique<Downloader>(std::make_shared<Client>(config), options);
  }

  static Result<std::string> ReadAll(BodyStream& stream) {
    std::string got;
    for (;;) {
      auto piece = stream.Next();
      if (!piece) return piece.error();
      if (piece->empty()) return got;
      got += *piece;
    }
  }

  S3Peer peer_;
  const std::string object_ = Pattern(3 * (1 << 20) + 4321);
};

TEST_F(ReadAheadPeerTest, AFastReaderReadsAheadWithinTheBound) {
  auto memory = std::make_shared<mem::Budget>(std::uint64_t{64} << 20);
  auto downloader = MakeDownloader(memory);
  {
    auto stream = downloader->Open("reads", "big");
    ASSERT_TRUE(stream) << stream.error().message;
    auto got = ReadAll(**stream);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(*got == object_);
  }
  const ReadAheadCounters& counters = downloader->read_ahead();
  EXPECT_GT(counters.most_held_by_one_stream.load(), 0u) << "a reader that waits gets read-ahead";
  EXPECT_LE(counters.most_held_by_one_stream.load(), kAhead * kRange);
  EXPECT_EQ(counters.held.load(), 0u);
  EXPECT_EQ(memory->held(), 0u);
}

TEST_F(ReadAheadPeerTest, WithNoRoomInTheBudgetReadsStillGiveEveryByte) {
  struct Case {
    const char* name;
    std::optional<RangeSpec> range;
  };
  const Case cases[] = {
      {"all", std::nullopt},
      {"a span across ranges", RangeSpec::Span(1000, 700000)},
      {"from an offset", RangeSpec::From(100000)},
      // Starts with the object's tail, of the first range's size, then lays
      // the ranges before it back from there.
      {"a suffix of many ranges", RangeSpec::Suffix(500000)},
      {"a suffix of the first range's size and one byte", RangeSpec::Suffix(kFirst + 1)},
  };
  // Smaller than any range: nothing is ever read ahead.
  auto memory = std::make_shared<mem::Budget>(1024);
  auto downloader = MakeDownloader(memory);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectRead read;
    read.range = c.range;
    auto opened = downloader->Open("reads", "big", read);
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_EQ(opened->kind, OpenedObject::kContent);
    auto got = ReadAll(*opened->stream);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(*got == object_.substr(opened->first, opened->stream->length()));
    EXPECT_EQ(got->size(), opened->stream->length());
  }
  EXPECT_EQ(downloader->read_ahead().most_held_by_one_stream.load(), 0u);
  EXPECT_EQ(memory->held(), 0u);
}

TEST_F(ReadAheadPeerTest, AReaderThatStopsHoldsOnlyWhatItWasGiven) {
  auto memory = std::make_shared<mem::Budget>(std::uint64_t{64} << 20);
  auto downloader = MakeDownloader(memory);
  auto stream = downloader->Open("reads", "big");
  ASSERT_TRUE(stream) << stream.error().message;
  auto first = (*stream)->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), kFirst);
  // Room for a wrong fetch ahead to start and be counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(downloader->read_ahead().held.load(), 0u);
  EXPECT_EQ(memory->held(), 0u);

  // Once it has waited (its second range was not fetched ahead), it reads
  // ahead; leaving in the middle gives every byte back, those of ranges
  // still being fetched included.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE((*stream)->Next());
  EXPECT_GT(downloader->read_ahead().held.load(), 0u);
  stream->reset();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (memory->held() != 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(memory->held(), 0u);
  EXPECT_EQ(downloader->read_ahead().held.load(), 0u);
}

}  // namespace
}  // namespace qel::s3
