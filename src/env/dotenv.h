#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/result.h"

namespace qel::env {

// Longest line, in bytes without its line end, that an environment file may hold.
inline constexpr std::size_t kMaxLineBytes = 65535;

// Most bytes that $NAME expansions may add over a whole file. Each line can
// double what an earlier one holds, so a few dozen lines would otherwise ask
// for gigabytes.
inline constexpr std::size_t kMaxExpandedBytes = std::size_t{16} << 20;

// Parses the text of an environment file into key/value pairs, one per key in
// order of first appearance; a key given again takes the later value.
//
// Lines are split at LF (a CR before the LF is dropped). Blank lines and lines
// whose first non-space character is '#' are skipped; an unquoted '#' ends the
// line. Key and value are split at the first '=' or ':'. The key loses
// surrounding white space and a leading "export" followed by white space; the
// value loses leading and trailing spaces (tabs stay). '...' is literal;
// "..." resolves \n, \r and drops any other backslash. Unquoted and
// double-quoted values expand $NAME and ${NAME} (NAME made of A-Z, 0-9 and '_')
// from values given on earlier lines only; \$ is a literal '$'.
//
// A line without separator or longer than kMaxLineBytes, and expansions that
// add more than kMaxExpandedBytes in all, fail the whole text.
Result<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(std::string_view text);

// Reads and parses the file at `path`, then sets every key the process
// environment does not hold yet (an empty value counts as held). Keys the
// environment cannot hold (empty, containing '=' or NUL) and values containing
// NUL are passed over. On a read or parse error nothing is set; a file that
// does not exist is an Error with IsNotFound(). Errors name the file and, for
// a parse error, the line number, never the line's text (it may hold a
// secret).
//
// Not thread-safe: it modifies the environment, so call it before any thread
// that might read the environment starts.
Status LoadDotEnv(const std::string& path);

}  // namespace qel::env
