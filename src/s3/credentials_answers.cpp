/*
 * Turns what credential sources send back into Credentials and holds the small text checks around
 * that. CredentialsFromJson pulls string members out of a parsed answer and hands the expiry to
 * ParseIso8601, so an unreadable time rejects the whole answer. The other functions each work on
 * one string or path: they read a file, strip its end, look for line breaks, or filter a code
 * before it enters an error text. None of them keeps state between calls.
 */
#include "s3/credentials_answers.h"

#include <boost/json.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>

namespace qel::s3 {

using Clock = std::chrono::system_clock;

Result<Credentials> CredentialsFromJson(std::string_view text, std::string_view source,
                                        std::string_view token_field) {
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(text, ec);
  if (ec || !parsed.is_object()) return Error{std::string(source) + ": the answer is not JSON"};
  const boost::json::object& object = parsed.as_object();
  // A member that is absent or not a string reads as "", so both cases meet the same emptiness
  // checks below.
  auto text_of = [&](std::string_view field) -> std::string {
    const boost::json::value* member = object.if_contains(field);
    if (member == nullptr || !member->is_string()) return "";
    return std::string(member->as_string());
  };
  Credentials credentials;
  credentials.access_key_id = text_of("AccessKeyId");
  credentials.secret_access_key = text_of("SecretAccessKey");
  credentials.session_token = text_of(token_field);
  if (credentials.access_key_id.empty() || credentials.secret_access_key.empty()) {
    return Error{std::string(source) + ": the answer lacks AccessKeyId or SecretAccessKey"};
  }
  const std::string expiration = text_of("Expiration");
  // Without an Expiration the field stays nullopt, meaning the credentials do not expire. A
  // malformed one is therefore an error, or it would pass for unlimited.
  if (!expiration.empty()) {
    credentials.expiration = ParseIso8601(expiration);
    if (!credentials.expiration) return Error{std::string(source) + ": unreadable Expiration"};
  }
  return credentials;
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != text.npos;
}

std::string TrimLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

Result<std::string> ReadSmallFile(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{std::string(what) + " " + path + ": " + std::strerror(errno)};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return Error{std::string(what) + " " + path + ": read failed"};
  return bytes.str();
}

std::string SafeCode(std::string_view code) {
  if (code.empty() || code.size() > 64) return "";
  for (char c : code) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_') return "";
  }
  return " " + std::string(code);
}

std::optional<Clock::time_point> ParseIso8601(std::string_view text) {
  std::tm parts{};
  int consumed = 0;
  const std::string copy(text);
  // %n stores how many characters were read. It must be 19, the length of "2024-01-31T12:00:00",
  // so "2024-1-31T12:00:00" with 18 fails, and the rest starts at index 19.
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6 ||
      consumed != 19) {
    return std::nullopt;
  }
  if (parts.tm_mon < 1 || parts.tm_mon > 12 || parts.tm_mday < 1 || parts.tm_mday > 31 ||
      parts.tm_hour > 23 || parts.tm_min > 59 || parts.tm_sec > 60) {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so 2024-01 becomes 124 and 0.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  std::string_view rest = text.substr(19);
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front()))) {
      rest.remove_prefix(1);
    }
  }
  long offset = 0;
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int hours = 0, minutes = 0;
    if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &hours, &minutes) != 2) {
      return std::nullopt;
    }
    // "+02:00" gives 7200, which is subtracted at the end: 12:00:00+02:00 becomes 10:00:00 UTC.
    offset = (rest[0] == '+' ? 1 : -1) * (hours * 3600L + minutes * 60L);
  } else {
    return std::nullopt;
  }
  const std::time_t seconds = timegm(&parts);
  if (seconds == -1) return std::nullopt;
  return Clock::from_time_t(seconds - offset);
}

}  // namespace qel::s3
