/*
 * Turns a GET's conditional and range headers into a decision (whole file, part of it, not
 * modified or unsatisfiable) and writes that decision into a response as a status and headers.
 * EvaluateGet weighs the request against a file's size and validators, and ApplyGetDecision then
 * needs the same size and validators to fill in the headers. ReadPreconditions reads the same
 * headers without a file at hand, keeping just what parses cleanly. Both rest on the small parsers
 * here, which work on views into the header text and answer bad input with nullopt, so a malformed
 * header is mostly ignored rather than refused. The one state kept between calls is a per-thread
 * copy of the last formatted date.
 */
#include "http/conditional.h"

#include <time.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

namespace qel::http {
namespace {

// The order matters: FormatHttpDate indexes these tables with tm_wday (Sunday is 0) and tm_mon
// (January is 0), and parsing turns a month name back into the same zero-based number.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void AppendHex(std::string& out, std::uint64_t v) {
  // 64 bits need at most 16 hex digits, so to_chars cannot run out of room and its error code is
  // left unread. It writes no terminator, hence the append up to end.
  char buf[17];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, end);
}

// etagc: "!" / %x23-7E / obs-text, i.e. visible characters but '"'.
bool IsEtagChar(char c) {
  // Where char is signed, bytes from 0x80 up would be negative and fail the range test below. The
  // cast keeps them valid; space and control characters are still refused.
  const auto u = static_cast<unsigned char>(c);
  return u == 0x21 || (u >= 0x23 && u != 0x7F);
}

// One entity tag at the front of `s`: its opaque part (quotes included) and
// whether it is weak; advances `s` past it. nullopt when malformed.
struct EntityTag {
  // Points into the parsed header, so it must not outlive that text.
  std::string_view opaque;
  bool weak = false;
};
std::optional<EntityTag> TakeEntityTag(std::string_view& s) {
  EntityTag tag;
  if (s.starts_with("W/")) {
    tag.weak = true;
    // This prefix is gone from `s` even if the rest turns out malformed, so a caller must not go
    // on with `s` after nullopt.
    s.remove_prefix(2);
  }
  if (s.empty() || s.front() != '"') return std::nullopt;
  // Starts behind the opening quote. For "ab", "c" the scan stops at index 3, the tag is the four
  // characters "ab" with its quotes, and `s` is left at the comma.
  std::size_t end = 1;
  while (end < s.size() && s[end] != '"') {
    if (!IsEtagChar(s[end])) return std::nullopt;
    ++end;
  }
  if (end == s.size()) return std::nullopt;
  tag.opaque = s.substr(0, end + 1);
  s.remove_prefix(end + 1);
  return tag;
}

// If-None-Match against the current tag, weak comparison (section 13.1.2).
bool NoneMatchHits(std::string_view header, std::string_view current) {
  header = Trim(header);
  if (header == "*") return true;
  EntityTag mine;
  std::string_view current_rest = current;
  auto parsed_current = TakeEntityTag(current_rest);
  if (!parsed_current) return false;
  mine = *parsed_current;
  while (!header.empty()) {
    auto tag = TakeEntityTag(header);
    if (!tag) return false;  // a malformed list matches nothing
    // The weak flags are not looked at, so W/"a" matches "a". The first hit ends the scan, and
    // whatever follows it in the list is not checked.
    if (tag->opaque == mine.opaque) return true;
    header = Trim(header);
    if (header.empty()) break;
    if (header.front() != ',') return false;
    header = Trim(header.substr(1));
  }
  return false;
}

std::optional<std::uint64_t> Number(std::string_view s) {
  // The largest 19-digit number is below 2^64, so the sum cannot overflow. Leading zeros count
  // towards the limit, and signs or spaces fail the digit test.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Case-sensitive position of `name` in the table, or -1.
int Index(std::string_view name, const char* const* names, int count) {
  for (int i = 0; i < count; ++i)
    if (name == names[i]) return i;
  return -1;
}

// The instant of a date's fields, counted in plain seconds so that every
// year the formats can write (up to 9999) works; the clock's own time points
// hold nanoseconds and end in 2262, so a later date is the clock's last
// instant: after every file time, and equal to no date a file can have. A
// day past the month's end rolls over into the next month, as timegm's do.
std::optional<std::chrono::system_clock::time_point> FromFields(int year, int month, int day,
                                                                int hour, int minute, int second) {
  // `month` is zero-based. Second 60 is let through for leap seconds and lands on the first second
  // of the next minute.
  if (month < 0 || month > 11 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60 || year < 1900 || year > 9999)
    return std::nullopt;
  // Built from the first of the month, which exists in every month, and then moved on by days: 31
  // February 1994 is 1 February plus 30 days, giving 3 March.
  const std::chrono::sys_days date =
      std::chrono::sys_days(std::chrono::year(year) / std::chrono::month(month + 1) / 1) +
      std::chrono::days(day - 1);
  const std::chrono::seconds since_epoch = date.time_since_epoch() + std::chrono::hours(hour) +
                                           std::chrono::minutes(minute) +
                                           std::chrono::seconds(second);
  constexpr auto kLast =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::duration::max());
  // Compared in whole seconds, before the conversion to the clock's finer unit could overflow.
  if (since_epoch > kLast) return std::chrono::system_clock::time_point::max();
  return std::chrono::system_clock::time_point(since_epoch);
}

// Checks the shape HH:MM:SS only; 99:99:99 passes here and is turned down by FromFields. The
// outputs are written only on success.
bool ParseClock(std::string_view s, int& h, int& m, int& sec) {
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
  auto a = Number(s.substr(0, 2)), b = Number(s.substr(3, 2)), c = Number(s.substr(6, 2));
  if (!a || !b || !c) return false;
  h = static_cast<int>(*a);
  m = static_cast<int>(*b);
  sec = static_cast<int>(*c);
  return true;
}

// Keeps empty parts, so text that begins with the separator yields an empty first part.
// ParseHttpDate relies on this to check for the space after the comma.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    // With no separator left, `at` is npos and the count is larger than what remains; substr cuts
    // it to the end.
    parts.push_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

// Changes when either the size or the time does: size 255 and time 16 give "ff-10", quotes
// included. A negative time wraps to a large unsigned value.
std::string LocalFileEtag(std::uint64_t size, std::int64_t mtime_ns) {
  std::string tag = "\"";
  AppendHex(tag, size);
  tag.push_back('-');
  AppendHex(tag, static_cast<std::uint64_t>(mtime_ns));
  tag.push_back('"');
  return tag;
}

Validators LocalFileValidators(std::uint64_t size, std::int64_t mtime_ns) {
  Validators v;
  v.etag = LocalFileEtag(size, mtime_ns);
  // Whole seconds, as HTTP dates carry no more. With the fraction kept, a file would look newer
  // than the very date sent for it, and If-Modified-Since would not yield a 304. The etag still
  // has the nanoseconds.
  v.last_modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(mtime_ns / 1000000000)));
  return v;
}

std::string S3Etag(std::string_view s3_etag) {
  std::string_view rest = s3_etag;
  auto tag = TakeEntityTag(rest);
  // Only one complete strong tag is accepted. Anything else becomes an empty string, which
  // EvaluateGet and ApplyGetDecision take as having no tag.
  if (!tag || tag->weak || !rest.empty()) return "";
  return std::string(tag->opaque);
}

std::string FormatHttpDate(std::chrono::system_clock::time_point t) {
  const time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  // A file served again and again has the same date: formatted once per
  // thread until another one comes.
  thread_local time_t cached_secs = -1;
  thread_local std::string cached;
  if (secs == cached_secs) return cached;
  // gmtime_r fills this local struct instead of a buffer shared between threads.
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  cached_secs = secs;
  cached = buf;
  return cached;
}

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text) {
  static const char* const kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
  int h = 0, m = 0, s = 0;
  // The comma's place picks the format: at index 3 the short day name, elsewhere the long one, and
  // none at all means asctime. The day name must be a known one but is not compared with the date.
  const auto comma = text.find(',');
  if (comma == 3) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (Index(text.substr(0, 3), kDays.data(), 7) < 0) return std::nullopt;
    // The text after the comma starts with a space, so a good date gives six parts: an empty one,
    // day, month, year, clock and GMT.
    auto parts = Split(text.substr(4), ' ');
    if (text.size() != 29 || parts.size() != 6 || !parts[0].empty() || parts[5] != "GMT")
      return std::nullopt;
    auto day = Number(parts[1]), year = Number(parts[3]);
    const int month = Index(parts[2], kMonths.data(), 12);
    if (parts[1].size() != 2 || parts[3].size() != 4 || !day || !year || month < 0 ||
        !ParseClock(parts[4], h, m, s))
      return std::nullopt;
    return FromFields(static_cast<int>(*year), month, static_cast<int>(*day), h, m, s);
  }
  if (comma != std::string_view::npos) {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    if (Index(text.substr(0, comma), kLongDays, 7) < 0) return std::nullopt;
    auto parts = Split(text.substr(comma + 1), ' ');
    if (parts.size() != 4 || !parts[0].empty() || parts[3] != "GMT") return std::nullopt;
    auto date = Split(parts[1], '-');
    if (date.size() != 3 || date[0].size() != 2 || date[2].size() != 2) return std::nullopt;
    auto day = Number(date[0]), yy = Number(date[2]);
    const int month = Index(date[1], kMonths.data(), 12);
    if (!day || !yy || month < 0 || !ParseClock(parts[2], h, m, s)) return std::nullopt;
    // Two-digit years: the one within 50 years of now, as section 5.6.7 asks.
    time_t now = time(nullptr);
    struct tm now_tm {};
    gmtime_r(&now, &now_tm);
    const int this_year = now_tm.tm_year + 1900;
    // Starts in the current century: if this year is 2025, 94 becomes 2094, which is past 2075 and
    // so drops to 1994, while 30 stays 2030.
    int year = this_year / 100 * 100 + static_cast<int>(*yy);
    if (year > this_year + 50) year -= 100;
    return FromFields(year, month, static_cast<int>(*day), h, m, s);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (text.size() != 24 || Index(text.substr(0, 3), kDays.data(), 7) < 0 || text[3] != ' ' ||
      text[7] != ' ' || text[10] != ' ' || text[19] != ' ')
    return std::nullopt;
  const int month = Index(text.substr(4, 3), kMonths.data(), 12);
  std::string_view day_text = text.substr(8, 2);
  // asctime pads a one-digit day with a space, which Number would refuse.
  if (day_text.front() == ' ') day_text.remove_prefix(1);
  auto day = Number(day_text), year = Number(text.substr(20, 4));
  if (month < 0 || !day || !year || !ParseClock(text.substr(11, 8), h, m, s)) return std::nullopt;
  return FromFields(static_cast<int>(*year), month, static_cast<int>(*day), h, m, s);
}

// nullopt means the header is to be ignored and the whole file served, which differs from a range
// that is well formed but lies outside the file.
std::optional<RangeSpec> ParseRange(std::string_view header) {
  header = Trim(header);
  // The unit is case-insensitive.
  if (header.size() < 6 || !EqualsIgnoreCase(header.substr(0, 6), "bytes=")) return std::nullopt;
  std::string_view ranges = Trim(header.substr(6));
  // Several ranges: the whole file.
  if (ranges.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first_text = ranges.substr(0, dash), last_text = ranges.substr(dash + 1);
  if (first_text.empty()) {
    // "-N": the last N bytes.
    auto suffix = Number(last_text);
    // A lone "-" ends here, as its number is empty. "-0" does parse, and ResolveRange finds it
    // unsatisfiable.
    if (!suffix) return std::nullopt;
    return RangeSpec::Suffix(*suffix);
  }
  auto first = Number(first_text);
  if (!first) return std::nullopt;
  if (last_text.empty()) return RangeSpec::From(*first);
  auto last = Number(last_text);
  if (!last || *last < *first) return std::nullopt;  // invalid: ignored
  return RangeSpec::Span(*first, *last);
}

// Fits the range to the file's size; `first` and `last` are both inclusive. An empty file
// satisfies no range.
GetDecision ResolveRange(const RangeSpec& range, std::uint64_t size) {
  GetDecision out;
  if (range.kind == RangeSpec::kSuffix) {
    if (range.suffix == 0 || size == 0) return {GetDecision::kUnsatisfiable, {}};
    out.kind = GetDecision::kPartial;
    // For 1000 bytes, the last 300 are 700 to 999; asking for the last 5000 gives 0 to 999 rather
    // than wrapping below zero.
    out.range.first = range.suffix >= size ? 0 : size - range.suffix;
    out.range.last = size - 1;
    return out;
  }
  // Also catches size 0, so size - 1 below cannot wrap.
  if (range.first >= size) return {GetDecision::kUnsatisfiable, {}};
  out.kind = GetDecision::kPartial;
  out.range.first = range.first;
  // An end past the file is cut back: 900-5000 of 1000 bytes becomes 900 to 999. An open range
  // also runs to the last byte.
  out.range.last = range.kind == RangeSpec::kSpan && range.last < size - 1 ? range.last : size - 1;
  return out;
}

GetDecision EvaluateRange(std::string_view header, std::uint64_t size) {
  auto range = ParseRange(header);
  if (!range) return {};
  return ResolveRange(*range, size);
}

namespace {

// If-Modified-Since as EvaluateGet weighs it: ignored beside If-None-Match
// and when it is not a date.
std::optional<std::chrono::system_clock::time_point> ModifiedSince(const Request& request) {
  if (!request.HeaderValue("If-None-Match").empty()) return std::nullopt;
  const std::string_view since = request.HeaderValue("If-Modified-Since");
  if (since.empty()) return std::nullopt;
  return ParseHttpDate(Trim(since));
}

// "*" or a list of strong tags: what a peer that keeps strong tags only
// reads as this service does. Anything else it might refuse or read
// otherwise, so EvaluateGet alone weighs it.
bool IsStrongTagList(std::string_view header) {
  header = Trim(header);
  if (header == "*") return true;
  if (header.empty()) return false;
  for (;;) {
    auto tag = TakeEntityTag(header);
    if (!tag || tag->weak) return false;
    header = Trim(header);
    if (header.empty()) return true;
    if (header.front() != ',') return false;
    // A trailing comma leaves nothing for the next turn, so the list is turned down here, whereas
    // NoneMatchHits accepts it.
    header = Trim(header.substr(1));
  }
}

}  // namespace

// Fields stay unset for headers that are absent or unusable. An If-None-Match that is not a strong
// list leaves both conditions unset, since ModifiedSince yields to its mere presence. Dates are
// rewritten in the one format FormatHttpDate produces, whichever of the three came in.
GetPreconditions ReadPreconditions(const Request& request) {
  GetPreconditions out;
  const std::string_view range = request.HeaderValue("Range");
  if (!range.empty()) out.range = ParseRange(range);
  const std::string_view none_match = request.HeaderValue("If-None-Match");
  if (IsStrongTagList(none_match)) out.if_none_match = std::string(Trim(none_match));
  if (auto since = ModifiedSince(request)) out.if_modified_since = FormatHttpDate(*since);
  return out;
}

// The order counts: a 304 is settled before any range is looked at, so an unchanged file is not
// sent in part.
GetDecision EvaluateGet(const Request& request, std::uint64_t size, const Validators& validators) {
  const std::string_view none_match = request.HeaderValue("If-None-Match");
  // Once If-None-Match is present, a miss goes straight on to the range; the date gets no say.
  if (!none_match.empty()) {
    if (!validators.etag.empty() && NoneMatchHits(none_match, validators.etag))
      return {GetDecision::kNotModified, {}};
  } else if (validators.last_modified) {
    auto date = ModifiedSince(request);
    if (date && *validators.last_modified <= *date) return {GetDecision::kNotModified, {}};
  }

  const std::string_view range = request.HeaderValue("Range");
  if (range.empty()) return {};
  const std::string_view if_range = Trim(request.HeaderValue("If-Range"));
  // The range applies only if the client's copy is still the current one. Otherwise the whole file
  // goes out, so that pieces of two different versions are not joined.
  if (!if_range.empty()) {
    bool holds = false;
    if (if_range.front() == '"' || if_range.starts_with("W/")) {
      // Strong comparison: a weak tag never matches.
      std::string_view rest = if_range;
      auto tag = TakeEntityTag(rest);
      holds = tag && !tag->weak && rest.empty() && !validators.etag.empty() &&
              tag->opaque == validators.etag;
    } else if (auto date = ParseHttpDate(if_range); date && validators.last_modified) {
      // Equality, not "no later than": a different date in either direction means another version.
      // The floor drops a fraction the header could not express.
      holds = *date == std::chrono::floor<std::chrono::seconds>(*validators.last_modified);
    }
    if (!holds) return {};
  }
  return EvaluateRange(range, size);
}

// Sets the status and headers only; cutting the body down to the range is left to the caller.
void ApplyGetDecision(const GetDecision& decision, std::uint64_t size, const Validators& validators,
                      Response& response) {
  response.SetHeader("Accept-Ranges", "bytes");
  // A 416 describes the failed range and not the file's content, so it goes without validators.
  if (decision.kind != GetDecision::kUnsatisfiable) {
    if (!validators.etag.empty()) response.SetHeader("ETag", validators.etag);
    if (validators.last_modified)
      response.SetHeader("Last-Modified", FormatHttpDate(*validators.last_modified));
  }
  switch (decision.kind) {
    case GetDecision::kFull:
      response.status = 200;
      break;
    case GetDecision::kNotModified:
      response.status = 304;
      break;
    case GetDecision::kPartial:
      response.status = 206;
      // The first 500 of 1000 bytes read "bytes 0-499/1000".
      response.SetHeader("Content-Range", "bytes " + std::to_string(decision.range.first) + "-" +
                                              std::to_string(decision.range.last) + "/" +
                                              std::to_string(size));
      break;
    case GetDecision::kUnsatisfiable:
      response.status = 416;
      // The star stands in for a range; the size tells the client what it could ask for instead.
      response.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      break;
  }
}

}  // namespace qel::http
