#include "metrics/service_metrics.h"
#include "s3/transfer.h"
#include "s3/transfer_internal.h"
#include "sys/mutex.h"

#include <algorithm>
#include <deque>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace qel::s3 {

using transfer_internal::ObjectLabel;
using transfer_internal::OrShared;

namespace {

// One GET of a part: its bytes and what S3 answered, asking again when the
// body breaks off after it began, up to `retries` more times. The body may
// hold at most `limit` bytes, except that a range from byte 0 may bring the
// whole object (a server that ignores ranges).
Result<std::pair<std::string, GetObjectAnswer>> FetchPart(Client& client, std::string_view bucket,
                                                          std::string_view key,
                                                          const GetObjectRequest& request,
                                                          std::uint64_t limit, int retries) {
  const bool from_zero =
      request.range && request.range->kind != RangeSpec::kSuffix && request.range->first == 0;
  for (int attempt = 0;; ++attempt) {
    std::string out;
    bool overflowed = false;
    const BodySink sink = [&](std::string_view piece) {
      if (!from_zero && out.size() + piece.size() > limit) {
        overflowed = true;
        return false;
      }
      out.append(piece);
      return true;
    };
    Result<GetObjectAnswer> answer = client.GetObject(bucket, key, request, sink);
    if (answer) return std::make_pair(std::move(out), std::move(*answer));
    // Only a body that broke off is asked again here (no one above can
    // resume it); a failure before the first byte is the caller's to judge.
    const bool broke_off = !out.empty() && !overflowed;
    if (!broke_off || attempt >= retries) return answer.error();
    metrics::S3Retried("broken_body");
  }
}

// Fetches bytes [first, last]: the bytes and the object's total size.
Result<std::pair<std::string, std::uint64_t>> FetchRange(Client& client, std::string_view bucket,
                                                         std::string_view key, std::uint64_t first,
                                                         std::uint64_t last, int retries,
                                                         const std::string& if_match = "") {
  GetObjectRequest request;
  request.range = RangeSpec::Span(first, last);
  request.if_match = if_match;
  auto got = FetchPart(client, bucket, key, request, last - first + 1, retries);
  if (!got) return got.error();
  if (got->second.kind != GetObjectAnswer::kContent) {
    return Error{"GetObject " + std::string(bucket) + "/" + std::string(key) +
                     ": no bytes where the object had them",
                 ErrorCode::kUnavailable};
  }
  return std::make_pair(std::move(got->first), got->second.total);
}

// The ranges of one stretch of an object, bytes [begin, end), fetched ahead
// on the pool: the first `head` bytes, then parts of part_size. One range
// came with the first answer (the first one, or for a suffix the last one).
// The state is shared with the range tasks, which may outlive the stream (a
// client that went away): they then drop what they fetched.
class ObjectStream final : public BodyStream {
 public:
  struct State {
    std::shared_ptr<Client> client;
    std::string bucket, key;
    TransferOptions options;
    work::Pool* pool = nullptr;
    std::uint64_t total = 0, part_size = 0;
    std::uint64_t begin = 0, end = 0, head = 0;
    std::size_t count = 0;        // ranges
    std::size_t fetch_limit = 0;  // ranges below this one are fetched here
    std::string etag;             // the version being read; empty: unknown
    std::shared_ptr<mem::Budget> memory;
    std::shared_ptr<ReadAheadCounters> counters;
    bool on_demand = false;
    std::size_t most_ahead = 1;  // ranges fetched ahead at most

    // The first `heads` ranges are of `head` bytes, the rest of part_size.
    std::size_t heads = 1;
    std::uint64_t First(std::size_t index) const {
      if (index < heads) return begin + index * head;
      return begin + heads * head + (index - heads) * part_size;
    }
    std::uint64_t Last(std::size_t index) const {
      return std::min(First(index) + (index < heads ? head : part_size), end) - 1;
    }

    // What is above is set before the state is shared, and read only.
    sys::Mutex mutex;
    sys::CondVar arrived;
    std::map<std::size_t, Result<std::string>> ready GUARDED_BY(mutex);
    std::set<std::size_t> begun GUARDED_BY(mutex);  // ranges being fetched, not yet handed out
    std::size_t next_to_give GUARDED_BY(mutex) = 0;
    std::size_t next_to_start GUARDED_BY(mutex) = 1;
    bool cancelled GUARDED_BY(mutex) = false;
    std::size_t ahead GUARDED_BY(mutex) = 0;  // ranges fetched ahead now allowed
    // The budget's bytes of the ranges fetched ahead, until the reader takes
    // them (or they are dropped); those fetched for a waiting reader hold none.
    struct Ahead {
      std::uint64_t bytes = 0;
      mem::Budget::Grant grant;  // empty without a budget
    };
    std::map<std::size_t, Ahead> fetched_ahead GUARDED_BY(mutex);
    std::uint64_t held_ahead GUARDED_BY(mutex) = 0;

    // Takes a range fetched ahead out of the count; the caller lets its
    // grant go once it holds the mutex no more, as giving bytes back may
    // grant others.
    mem::Budget::Grant Drop(std::size_t index) REQUIRES(mutex) {
      auto node = fetched_ahead.extract(index);
      if (node.empty()) return {};
      held_ahead -= node.mapped().bytes;
      counters->held.fetch_sub(node.mapped().bytes);
      return std::move(node.mapped().grant);
    }
  };

  explicit ObjectStream(std::shared_ptr<State> state) : state_(std::move(state)) {
    sys::MutexLock lock(state_->mutex);
    state_->ahead = state_->on_demand ? 0 : state_->most_ahead;
    StartMore(state_);
  }
  ~ObjectStream() override {
    std::vector<mem::Budget::Grant> dropped;
    sys::MutexLock lock(state_->mutex);
    state_->cancelled = true;
    // Ranges still being fetched give their bytes back when they end.
    for (const auto& [index, piece] : state_->ready) dropped.push_back(state_->Drop(index));
    state_->ready.clear();
  }

  std::uint64_t length() const override { return state_->end - state_->begin; }

  Result<std::string> Next() override {
    mem::Budget::Grant taken;  // given back once the mutex is let go
    sys::MutexLock lock(state_->mutex);
    if (state_->next_to_give >= state_->count) return std::string();
    const bool waited = state_->ready.count(state_->next_to_give) == 0;
    while (state_->ready.count(state_->next_to_give) == 0) {
      // A range no task has begun is fetched here: this thread may be the
      // pool's, and the task that would fetch it queued behind it; or none
      // was started (nothing is read ahead yet, or the budget was short).
      if (state_->begun.insert(state_->next_to_give).second) {
        if (state_->next_to_start == state_->next_to_give) ++state_->next_to_start;
        const std::size_t index = state_->next_to_give;
        lock.Unlock();
        Fetch(state_, index);
        lock.Lock();
        continue;
      }
      state_->arrived.Wait(state_->mutex);
    }
    state_->begun.erase(state_->next_to_give);
    auto node = state_->ready.extract(state_->next_to_give);
    taken = state_->Drop(state_->next_to_give);
    Result<std::string> piece = std::move(node.mapped());
    if (!piece) {
      state_->next_to_give = state_->count;  // nothing more after a failure
      state_->cancelled = true;
      return piece;
    }
    // A reader that had to wait reads faster than S3 answers: one more
    // range ahead hides the next wait.
    if (waited && state_->ahead < state_->most_ahead) ++state_->ahead;
    ++state_->next_to_give;
    StartMore(state_);
    return piece;
  }

 private:
  // Starts ranges while fewer than `ahead` are held or in flight, each with
  // the budget's bytes when there is a budget: one it refuses is left for
  // the reader to ask for.
  static void StartMore(const std::shared_ptr<State>& state) REQUIRES(state->mutex) {
    while (!state->cancelled && state->next_to_start < state->fetch_limit &&
           state->next_to_start - state->next_to_give < state->ahead) {
      const std::size_t index = state->next_to_start;
      State::Ahead ahead;
      ahead.bytes = state->Last(index) - state->First(index) + 1;
      if (state->memory) {
        std::optional<mem::Budget::Grant> grant = state->memory->TryReserve(ahead.bytes);
        if (!grant) break;
        ahead.grant = std::move(*grant);
      }
      state->held_ahead += ahead.bytes;
      state->counters->held.fetch_add(ahead.bytes);
      std::uint64_t most = state->counters->most_held_by_one_stream.load();
      while (state->held_ahead > most &&
             !state->counters->most_held_by_one_stream.compare_exchange_weak(most,
                                                                             state->held_ahead)) {
      }
      state->fetched_ahead.emplace(index, std::move(ahead));
      ++state->next_to_start;
      // Refused when the pool is full: the reader fetches it when it comes to it.
      (void)state->pool->TryPost([state, index] { FetchOne(state, index); });
    }
  }

  static void FetchOne(const std::shared_ptr<State>& state, std::size_t index) {
    {
      mem::Budget::Grant dropped;  // given back once the mutex is let go
      sys::MutexLock lock(state->mutex);
      if (state->cancelled) {
        dropped = state->Drop(index);
        return;
      }
      // Its reader fetches it, or fetched it and has handed it out already
      // (this task ran late): either way it is not asked for again.
      if (index < state->next_to_give || !state->begun.insert(index).second) return;
    }
    Fetch(state, index);
  }

  // Fetches range `index`, which the caller has marked begun.
  static void Fetch(const std::shared_ptr<State>& state, std::size_t index) {
    State& s = *state;
    auto got = FetchRange(*s.client, s.bucket, s.key, s.First(index), s.Last(index),
                          s.options.range_body_retries, s.etag);
    Result<std::string> piece = Error{};
    if (!got) {
      piece = got.error();
    } else if (got->second != s.total) {
      piece = Error{"GetObject " + ObjectLabel(s.bucket, s.key) +
                        ": the object changed size while being fetched",
                    ErrorCode::kUnavailable};
    } else {
      piece = std::move(got->first);
    }
    mem::Budget::Grant dropped;  // given back once the mutex is let go
    sys::MutexLock lock(s.mutex);
    if (s.cancelled) {
      dropped = s.Drop(index);
      return;
    }
    s.ready.emplace(index, std::move(piece));
    s.arrived.NotifyAll();
  }

  std::shared_ptr<State> state_;
};

}  // namespace

Downloader::Downloader(std::shared_ptr<Client> client, TransferOptions options, work::Pool* pool)
    : client_(std::move(client)), options_(options), pool_(pool) {}

namespace {

bool HasValidators(const ObjectRead& read) {
  return !read.if_none_match.empty() || !read.if_modified_since.empty();
}

// The first GET of a read: the range clipped to one part (a suffix longer
// than a part: the object's last part), with the reader's validators.
GetObjectRequest FirstAsk(const ObjectRead& read, std::uint64_t part_size, bool& tail_first) {
  GetObjectRequest ask;
  ask.if_none_match = read.if_none_match;
  ask.if_modified_since = read.if_modified_since;
  tail_first = false;
  if (!read.range) {
    ask.range = RangeSpec::Span(0, part_size - 1);
    return ask;
  }
  const RangeSpec& range = *read.range;
  switch (range.kind) {
    case RangeSpec::kSpan:
      ask.range = RangeSpec::Span(range.first, range.last - range.first >= part_size
                                                   ? range.first + part_size - 1
                                                   : range.last);
      break;
    case RangeSpec::kFrom:
      ask.range = RangeSpec::Span(range.first, range.first + part_size - 1);
      break;
    case RangeSpec::kSuffix:
      if (range.suffix == 0) {
        // No byte can be given; one tells the size and the validators.
        ask.range = RangeSpec::Span(0, 0);
      } else if (range.suffix <= part_size) {
        ask.range = range;
      } else {
        ask.range = RangeSpec::Suffix(part_size);
        tail_first = true;
      }
      break;
  }
  return ask;
}

OpenedObject Described(OpenedObject::Kind kind, const GetObjectAnswer& answer) {
  OpenedObject out;
  out.kind = kind;
  out.total = answer.total;
  out.etag = answer.etag;
  out.last_modified = answer.last_modified;
  return out;
}

// One piece that is the whole stretch read.
class OnePiece final : public BodyStream {
 public:
  explicit OnePiece(std::string bytes) : bytes_(std::move(bytes)), length_(bytes_.size()) {}
  std::uint64_t length() const override { return length_; }
  Result<std::string> Next() override { return std::exchange(bytes_, std::string()); }

 private:
  std::string bytes_;
  std::uint64_t length_;
};

}  // namespace

Result<OpenedObject> Downloader::Open(std::string_view bucket, std::string_view key,
                                      const ObjectRead& read) {
  return OpenRead(bucket, key, read, /*with_validators=*/true);
}

Result<std::unique_ptr<BodyStream>> Downloader::Open(std::string_view bucket,
                                                     std::string_view key) {
  auto opened = OpenRead(bucket, key, ObjectRead{}, /*with_validators=*/false);
  if (!opened) return opened.error();
  return std::move(opened->stream);
}

Result<OpenedObject> Downloader::OpenRead(std::string_view bucket, std::string_view key,
                                          const ObjectRead& read, bool with_validators) {
  const std::uint64_t part_size =
      std::max<std::uint64_t>(1, options_.read_size > 0 ? options_.read_size : options_.part_size);
  const std::uint64_t first_size = first_read_size();
  const int retries = options_.range_body_retries;
  bool tail_first = false;
  const GetObjectRequest ask = FirstAsk(read, first_size, tail_first);
  auto first = FetchPart(*client_, bucket, key, ask, first_size, retries);
  if (!first) return first.error();
  const GetObjectAnswer& answer = first->second;
  std::string& bytes = first->first;

  if (answer.kind == GetObjectAnswer::kNotModified)
    return Described(OpenedObject::kNotModified, answer);
  if (answer.kind == GetObjectAnswer::kUnsatisfiable) {
    if (!read.range && answer.total == 0) {
      // An empty object: a ranged GET has no byte to give, and says nothing
      // of the object's version. A GET of all of it does, when the version
      // matters (an object that grew meanwhile is taken when it fits a part,
      // and cut off past that).
      if (!with_validators) {
        OpenedObject empty = Described(OpenedObject::kContent, answer);
        empty.stream = std::make_unique<OnePiece>(std::string());
        return empty;
      }
      GetObjectRequest all = ask;
      all.range.reset();
      auto whole = FetchPart(*client_, bucket, key, all, first_size, retries);
      if (!whole) return whole.error();
      if (whole->second.kind == GetObjectAnswer::kNotModified)
        return Described(OpenedObject::kNotModified, whole->second);
      if (whole->second.kind != GetObjectAnswer::kContent || whole->first.size() > first_size) {
        return Error{"GetObject " + ObjectLabel(bucket, key) + ": the object changed while read",
                     ErrorCode::kUnavailable};
      }
      OpenedObject out = Described(OpenedObject::kContent, whole->second);
      out.stream = std::make_unique<OnePiece>(std::move(whole->first));
      return out;
    }
    if (with_validators && HasValidators(read)) {
      // S3 may weigh the range before the validators; a current copy is
      // still 304, and the validators of the answer decide it.
      GetObjectRequest probe = ask;
      probe.range = RangeSpec::Span(0, 0);
      auto probed = FetchPart(*client_, bucket, key, probe, 1, retries);
      if (!probed) return probed.error();
      if (probed->second.kind == GetObjectAnswer::kNotModified)
        return Described(OpenedObject::kNotModified, probed->second);
      return Described(OpenedObject::kUnsatisfiable, probed->second);
    }
    return Described(OpenedObject::kUnsatisfiable, answer);
  }

  // Bytes: the stretch the reader wants, [begin, end).
  const std::uint64_t total = answer.total;
  std::uint64_t begin = 0, end = total;
  if (read.range) {
    const RangeSpec& range = *read.range;
    if (total == 0 || (range.kind == RangeSpec::kSuffix && range.suffix == 0) ||
        (range.kind != RangeSpec::kSuffix && range.first >= total))
      return Described(OpenedObject::kUnsatisfiable, answer);
    if (range.kind == RangeSpec::kSuffix) {
      begin = total - std::min(range.suffix, total);
    } else {
      begin = range.first;
      if (range.kind == RangeSpec::kSpan) end = std::min(range.last + 1, total);
    }
  }
  OpenedObject out = Described(OpenedObject::kContent, answer);
  out.first = begin;
  const std::uint64_t length = end - begin;
  const std::uint64_t window_end = answer.first + bytes.size();
  if (answer.first <= begin && window_end >= end) {
    // One answer held all of it (it fits in one part, or the server sent more).
    bytes = bytes.substr(static_cast<std::size_t>(begin - answer.first),
                         static_cast<std::size_t>(length));
    out.stream = std::make_unique<OnePiece>(std::move(bytes));
    return out;
  }

  auto state = std::make_shared<ObjectStream::State>();
  state->total = total;
  state->begin = begin;
  state->end = end;
  state->part_size = part_size;
  if (tail_first) {
    // The object's last part came first: the parts before it are laid out
    // back from it, the first one short.
    const std::uint64_t before = length - bytes.size();
    state->head = before % part_size == 0 ? part_size : before % part_size;
    state->count = static_cast<std::size_t>(2 + (before - state->head) / part_size);
    const std::size_t last = state->count - 1;
    if (answer.first != state->First(last) || window_end != end) {
      return Error{"GetObject: last range of " + ObjectLabel(bucket, key) + " is misplaced",
                   ErrorCode::kUnavailable};
    }
    state->fetch_limit = last;
    sys::MutexLock lock(state->mutex);  // not shared yet: uncontended
    state->ready.emplace(last, std::move(bytes));
    state->next_to_start = 0;
  } else {
    if (answer.first != begin || bytes.size() != first_size) {
      return Error{"GetObject: first range of " + ObjectLabel(bucket, key) + " is short",
                   ErrorCode::kUnavailable};
    }
    state->head = first_size;
    // Small ranges while a slow reader's socket may still take them in, so
    // that one that stops there holds little.
    const std::uint64_t small =
        std::clamp<std::uint64_t>(options_.first_reads_bytes, first_size, length);
    state->heads = static_cast<std::size_t>((small + first_size - 1) / first_size);
    const std::uint64_t rest = length - std::min(length, state->heads * first_size);
    state->count = state->heads + static_cast<std::size_t>((rest + part_size - 1) / part_size);
    state->fetch_limit = state->count;
    sys::MutexLock lock(state->mutex);  // not shared yet: uncontended
    state->ready.emplace(0, std::move(bytes));
    state->next_to_start = 1;
  }
  state->client = client_;
  state->bucket = bucket;
  state->key = key;
  state->options = options_;
  state->pool = &OrShared(pool_);
  state->etag = answer.etag;
  state->memory = options_.memory;
  state->counters = read_ahead_;
  state->on_demand = options_.read_ahead_on_demand;
  state->most_ahead = static_cast<std::size_t>(std::max(1, options_.concurrency));
  out.stream = std::make_unique<ObjectStream>(std::move(state));
  return out;
}

std::uint64_t Downloader::first_read_size() const {
  const std::uint64_t later = options_.read_size > 0 ? options_.read_size : options_.part_size;
  const std::uint64_t first = options_.first_read_size > 0 ? options_.first_read_size : later;
  // Never more than the later ranges: the layout of a read that starts
  // with its tail relies on it.
  return std::max<std::uint64_t>(1, std::min(first, later));
}

Result<std::string> Downloader::Download(std::string_view bucket, std::string_view key) {
  try {
    auto stream = Open(bucket, key);
    if (!stream) return stream.error();
    std::string data;
    data.reserve((*stream)->length());
    for (;;) {
      Result<std::string> piece = (*stream)->Next();
      if (!piece) return piece.error();
      if (piece->empty()) break;
      data += *piece;
    }
    if (data.size() != (*stream)->length()) {
      return Error{"GetObject " + ObjectLabel(bucket, key) + ": a range failed",
                   ErrorCode::kUnavailable};
    }
    return data;
  } catch (const std::bad_alloc&) {
    return Error{"GetObject " + ObjectLabel(bucket, key) + ": not enough memory for the object"};
  }
}

}  // namespace qel::s3
