/*
 * Checks how text settings become a Config. The parsers for sizes, durations, bucket names and
 * listen addresses are tried first, on tables of accepted and refused text; the tests after them
 * run Load as a whole. They pass a hand-made Variables map and a descriptor limit through
 * LoadFrom, so the result does not hang on the environment of the machine; one test alone compares
 * ProcessVariables with getenv. A good load is judged by the fields of the Config, a refused one
 * by its error message. Tests near the end hold AllSettings, SettingsHelp and Load against each
 * other, so that a default or a name cannot change in one of them unnoticed. The tests share no
 * state and need no order.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qel::config {
namespace {

// The default limit of 65536 descriptors fixes the derived connection limit, whatever the real
// limit of the test process is. Tests about that limit pass their own number.
Result<Config> LoadFrom(const Variables& vars, std::uint64_t open_files = 65536) {
  return Load(vars, open_files);
}

TEST(ParseSizeTest, AcceptsBinarySuffixesOnly) {
  struct Case {
    const char* text;
    // No value means that the text must be refused.
    std::optional<std::uint64_t> want;
  };
  // The last two rows overflow at different steps. 18446744073709551616 does not fit 64 bits as
  // digits. 17179869184 does fit, being 2^34, but times 2^30 for GiB it gives 2^64, which would
  // wrap to 0 if the multiplication went unchecked.
  const Case cases[] = {
      {"0", 0},
      {"1000", 1000},
      {"4KiB", 4096},
      {"512MiB", 536870912},
      {"10GiB", std::uint64_t{10} << 30},
      {"1TiB", std::uint64_t{1} << 40},
      {"1k", std::nullopt},
      {"1K", std::nullopt},
      {"1KB", std::nullopt},
      {"1kib", std::nullopt},
      {"1.5MiB", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 KiB", std::nullopt},
      {"KiB", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551616", std::nullopt},  // 2^64
      {"17179869184GiB", std::nullopt},        // 2^64 once multiplied
  };
  for (const Case& c : cases) {
    auto got = ParseSize(c.text);
    if (c.want) {
      // ASSERT rather than EXPECT, since the next line reads the value, which a refused text does
      // not have.
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      // The streamed value is evaluated only when the expectation fails, that is when there is a
      // value to read.
      EXPECT_FALSE(got) << c.text << " gave " << *got;
    }
  }
}

TEST(ParseDurationTest, SecondsWithOptionalUnit) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // A bare number counts as seconds, so "30" and "30s" agree, and 24h is 24 * 3600 = 86400. The
  // last row is about 3.6e17 seconds, which still fits a signed 64-bit count. A check of the
  // multiplication alone would let it pass; it is too long for a clock that counts nanoseconds in
  // 64 bits, which ends near 9.2e9 seconds.
  const Case cases[] = {
      {"30", 30},
      {"30s", 30},
      {"2m", 120},
      {"24h", 86400},
      {"0", 0},
      {"-5", std::nullopt},
      {"abc", std::nullopt},
      {"1.5", std::nullopt},
      {"5ms", std::nullopt},
      {"h", std::nullopt},
      {"1d", std::nullopt},
      {"99999999999999h", std::nullopt},  // would overflow a clock
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->count(), *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

// What may be a bucket at all: even legacy names keep to letters, digits,
// dots, hyphens and underscores, 1 to 255 of them.
TEST(IsBucketNameTest, LettersDigitsDotsHyphensUnderscores) {
  // The names are std::string and not C strings because of the last row: the length of 5 keeps the
  // NUL and the letter after it in the name, where a plain literal would end at "nul" and be
  // accepted. The rows of 255 and 256 letters sit on either side of the length limit.
  const std::pair<std::string, bool> cases[] = {
      {"photos", true},
      {"Legacy_Bucket.2-b", true},
      {"a", true},
      {std::string(255, 'b'), true},
      {"", false},
      {std::string(256, 'b'), false},
      {"qel:pending:photos", false},
      {"photos/cat", false},
      {"pho tos", false},
      {"caf\xc3\xa9", false},
      {std::string("nul\0l", 5), false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(IsBucketName(name), want) << name;
}

TEST(ParseListenAddressTest, NumericHostsAndPorts) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
    const char* client;
  };
  // Ports run from 1 to 65535, so 0 and 65536 are the nearest refused values. Brackets are for
  // IPv6 alone, and an IPv4 address needs all four parts.
  const Case cases[] = {
      {":5201", true, "", 5201, "127.0.0.1:5201"},
      {"127.0.0.1:9201", true, "127.0.0.1", 9201, "127.0.0.1:9201"},
      {"0.0.0.0:80", true, "0.0.0.0", 80, "127.0.0.1:80"},
      {"[::1]:8080", true, "::1", 8080, "[::1]:8080"},
      {"[::]:8080", true, "::", 8080, "[::1]:8080"},
      {"5201", false, "", 0, ""},
      {":0", false, "", 0, ""},
      {":65536", false, "", 0, ""},
      {":http", false, "", 0, ""},
      {"localhost:5201", false, "", 0, ""},  // names would need a look-up
      {"::1:8080", false, "", 0, ""},        // IPv6 needs brackets
      {"[127.0.0.1]:80", false, "", 0, ""},
      {"[::1:80", false, "", 0, ""},
      {"1.2.3:80", false, "", 0, ""},
      {"", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    auto got = ParseListenAddress(c.text);
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    // A refused address has no value to look into, and the host, port and client of its row are
    // only fillers.
    if (!c.ok) continue;
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
    EXPECT_EQ(got->ClientHostPort(), c.client) << c.text;
  }
}

TEST(ConfigTest, DefaultsWhenNothingIsSet) {
  auto config = LoadFrom({});
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->upload_path, ".");
  EXPECT_EQ(config->max_body_bytes, 536870912u);
  EXPECT_EQ(config->max_image_pixels, 50000000);
  // Twice the default of max_image_pixels, by the same rule that gives 2000 for a limit of 1000 in
  // ValidValuesAreTaken.
  EXPECT_EQ(config->image_pixel_budget, 100000000);
  EXPECT_EQ(config->shutdown_timeout.count(), 30);
  EXPECT_EQ(config->write_timeout.count(), 60);
  EXPECT_EQ(config->min_body_rate, 4096u);
  EXPECT_EQ(config->listen_addr.port, 5201);
  EXPECT_FALSE(config->admin_addr);
  EXPECT_FALSE(config->json_access_log);
  EXPECT_EQ(config->s3_spool_max_bytes, std::uint64_t{10} << 30);
  EXPECT_EQ(config->s3_retry_for.count(), 86400);
  EXPECT_EQ(config->url_cache_max_bytes, std::uint64_t{64} << 20);
  EXPECT_TRUE(config->jpeg_banded_decode);
  // LoadFrom passes 65536 descriptors, of which 256 are held back from connections.
  EXPECT_EQ(config->max_connections, 65536u - 256u);
  EXPECT_TRUE(config->s3_buckets.empty());  // any bucket
}

// The default is the descriptor limit less 256, held between 16 and 1000000: 1024 gives 768, 300
// gives 44, and 260 would give 4 and is raised to 16.
TEST(ConfigTest, MaxConnectionsFollowsTheDescriptorLimit) {
  EXPECT_EQ(DefaultMaxConnections(1024), 768u);
  EXPECT_EQ(DefaultMaxConnections(300), 44u);
  EXPECT_EQ(DefaultMaxConnections(260), 16u);  // never below 16
  // Here the limit is smaller than the 256 held back. An unguarded unsigned subtraction would wrap
  // to a huge number and end at the upper bound instead of at 16.
  EXPECT_EQ(DefaultMaxConnections(40), 16u);
  EXPECT_EQ(DefaultMaxConnections(std::uint64_t{1} << 40), 1000000u);
  // An explicit value wins over the limit.
  auto config = LoadFrom({{"MAX_CONNECTIONS", "5000"}}, 1024);
  ASSERT_TRUE(config);
  // The limit of 1024 passed in would have given 768, so 5000 can only come from the variable.
  EXPECT_EQ(config->max_connections, 5000u);
  EXPECT_EQ(config->max_connections_per_ip, 0u);  // no limit unless asked for
  config = LoadFrom({{"MAX_CONNECTIONS_PER_IP", "32"}}, 1024);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->max_connections_per_ip, 32u);
}

TEST(ConfigTest, ValidValuesAreTaken) {
  auto config = LoadFrom({{"MAX_BODY_BYTES", "1MiB"},
                          {"MAX_IMAGE_PIXELS", "1000"},
                          {"HTTP_MIN_BODY_RATE", "0"},
                          {"IMAGE_PIXEL_BUDGET", "0"},
                          {"SHUTDOWN_TIMEOUT", "2m"},
                          {"LISTEN_ADDR", "[::1]:6000"},
                          {"ADMIN_ADDR", "127.0.0.1:9201"},
                          {"ACCESS_LOG_FORMAT", "json"},
                          {"CORS_ALLOW_ORIGIN", "https://example.org:8443"},
                          {"SAVE_TOKEN", "s3cr3t-token_=="},
                          {"S3_CHECK_BUCKETS", "photos, docs"},
                          {"S3_BUCKETS", "photos, Legacy_Bucket.2-b"},
                          {"UPLOAD_FOLLOW_SYMLINKS", "true"},
                          {"JPEG_BANDED_DECODE", "false"},
                          {"PRESIGN_REQUIRES_MARKS", "true"},
                          {"PROFILE", "legacy,s3"}});
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->max_body_bytes, 1048576u);
  // An explicit 0 must survive: MAX_IMAGE_PIXELS is set to 1000 in the same load, so treating 0 as
  // unset would give the derived 2000.
  EXPECT_EQ(config->image_pixel_budget, 0);  // 0 turns it off
  EXPECT_EQ(config->min_body_rate, 0u);
  EXPECT_EQ(config->shutdown_timeout.count(), 120);
  EXPECT_EQ(config->listen_addr.host, "::1");
  ASSERT_TRUE(config->admin_addr);
  EXPECT_EQ(config->admin_addr->port, 9201);
  EXPECT_TRUE(config->json_access_log);
  // The blank after the comma in "photos, docs" is not part of the second name.
  EXPECT_EQ(config->s3_check_buckets, (std::vector<std::string>{"photos", "docs"}));
  EXPECT_EQ(config->s3_buckets, (std::vector<std::string>{"photos", "Legacy_Bucket.2-b"}));
  EXPECT_TRUE(config->upload_follow_symlinks);
  EXPECT_FALSE(config->jpeg_banded_decode);
  EXPECT_TRUE(config->presign_requires_marks);
  EXPECT_TRUE(config->UsesS3());
  EXPECT_FALSE(config->UsesRedis());
  // The pixel budget follows MAX_IMAGE_PIXELS when unset.
  auto derived = LoadFrom({{"MAX_IMAGE_PIXELS", "1000"}});
  ASSERT_TRUE(derived);
  EXPECT_EQ(derived->image_pixel_budget, 2000);
}

// Each invalid value is named in a line of its own; secrets never appear.
TEST(ConfigTest, EveryInvalidValueIsReportedAndSecretsAreNot) {
  struct Case {
    const char* name;
    const char* value;
    const char* reason;  // part of the report line
  };
  // Some of these values are well formed and fail only on their range: ParseDuration takes "0",
  // yet SHUTDOWN_TIMEOUT wants at least 1s. The ADMIN_ADDR row is a valid address too; it is
  // refused because LISTEN_ADDR is unset and so has port 5201 by default.
  const Case cases[] = {
      {"MAX_BODY_BYTES", "1k", "KiB"},
      {"MAX_BODY_BYTES", "0", "at least 1"},
      {"MAX_BODY_BYTES", "65GiB", "at most"},
      {"MAX_IMAGE_PIXELS", "4294967297", "at most"},
      {"IMAGE_PIXEL_BUDGET", "-1", "whole number"},
      {"SHUTDOWN_TIMEOUT", "abc", "seconds"},
      {"SHUTDOWN_TIMEOUT", "0", "at least 1s"},
      {"HTTP_IDLE_TIMEOUT", "-5", "seconds"},
      {"HTTP_READ_HEADER_TIMEOUT", "2d", "seconds"},
      {"HTTP_WRITE_TIMEOUT", "1e3", "seconds"},
      {"HTTP_MIN_BODY_RATE", "fast", "byte count"},
      {"HTTP_THREADS", "2000", "at most 1024"},
      {"MAX_CONNECTIONS", "0", "at least 1"},
      {"MAX_CONNECTIONS_PER_IP", "-1", "whole number"},
      {"LISTEN_ADDR", "localhost:80", "numeric"},
      {"ADMIN_ADDR", ":5201", "port of LISTEN_ADDR"},
      {"GET_CACHE_CONTROL", "max-age=60\r\nX-Evil: 1", "control characters"},
      {"CORS_ALLOW_ORIGIN", "example.org", "origin"},
      {"ACCESS_LOG_FORMAT", "xml", "text or json"},
      {"S3_SPOOL_MAX_BYTES", "10G", "KiB"},
      {"S3_RETRY_FOR", "1w", "seconds"},
      {"S3_RETRY_FOR", "0", "at least 1s"},
      {"PENDING_WAIT_TIMEOUT", "0", "at least 1s"},
      {"URL_CACHE_MAX_BYTES", "64MB", "KiB"},
      {"JPEG_MAX_SCANS", "0", "at least 1"},
      {"UPLOAD_FOLLOW_SYMLINKS", "yes", "true or false"},
      {"JPEG_BANDED_DECODE", "off", "true or false"},
      {"PRESIGN_REQUIRES_MARKS", "required", "true or false"},
      {"S3_CHECK_BUCKETS", "a,,b", "bucket names"},
      {"S3_BUCKETS", "photos,,docs", "bucket names"},
      {"S3_BUCKETS", "photos,", "bucket names"},
      {"S3_BUCKETS", "qel:pending:photos", "bucket names"},
      {"S3_BUCKETS", "photos/cats", "bucket names"},
      {"S3_BUCKETS", "pho tos", "bucket names"},
  };
  for (const Case& c : cases) {
    // One bad variable at a time, so that the report must be a single line about that variable.
    auto config = LoadFrom({{c.name, c.value}});
    ASSERT_FALSE(config) << c.name << "=" << c.value;
    const std::string& report = config.error().message;
    EXPECT_EQ(report.find('\n'), std::string::npos) << report;
    // A search backwards from position 0 can match only at the start, so this asks that the report
    // begins with the name.
    EXPECT_EQ(report.rfind(c.name, 0), 0u) << report;
    EXPECT_NE(report.find(c.reason), std::string::npos) << c.name << ": " << report;
    EXPECT_EQ(report.find('\r'), std::string::npos) << "a header value was echoed: " << report;
  }

  auto several = LoadFrom({{"MAX_BODY_BYTES", "1k"},
                           {"MAX_CONNECTIONS", "0"},
                           {"SAVE_TOKEN", "bad token with spaces"}});
  // Three bad values in one load: Load must go on after the first and gather them all.
  ASSERT_FALSE(several);
  const std::string& report = several.error().message;
  EXPECT_NE(report.find("MAX_BODY_BYTES=1k"), std::string::npos) << report;
  EXPECT_NE(report.find("MAX_CONNECTIONS=0"), std::string::npos) << report;
  // An ordinary setting is reported as NAME=value, a secret as its name and a colon without the
  // value.
  EXPECT_NE(report.find("SAVE_TOKEN:"), std::string::npos) << report;
  // "spaces" is a word of the token itself, so the reason given in the report must not use that
  // word either.
  EXPECT_EQ(report.find("spaces"), std::string::npos) << "the token was echoed: " << report;
}

// ParseSize refuses an empty text, so Load has to set empty values aside before it parses them.
TEST(ConfigTest, EmptyValuesCountAsUnset) {
  auto config = LoadFrom({{"MAX_BODY_BYTES", ""}, {"SAVE_TOKEN", ""}, {"ADMIN_ADDR", ""}});
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->max_body_bytes, 536870912u);
  EXPECT_TRUE(config->save_token.empty());
  EXPECT_FALSE(config->admin_addr);
}

// The store and the S3 client take their values from the Config alone, so
// what they used to work out for themselves is worked out here.
TEST(ConfigTest, DerivesWhatTheStoresNeed) {
  struct Case {
    Variables vars;
    const char* spool_dir;
    // Tells an UPLOAD_PATH that was set to "." from the default, which is "." as well; upload_path
    // alone cannot show the difference.
    bool root_given;
  };
  // S3_SPOOL_DIR wins and is used as it stands. Otherwise "s3-spool" goes under the first entry of
  // the colon-separated STATE_DIRECTORY, or stands as a relative path when that is unset or empty.
  const Case cases[] = {
      {{}, "s3-spool", false},
      {{{"STATE_DIRECTORY", "/var/lib/qel:/var/lib/other"}}, "/var/lib/qel/s3-spool", false},
      {{{"STATE_DIRECTORY", "/var/lib/qel"}, {"S3_SPOOL_DIR", "/spool"}}, "/spool", false},
      {{{"S3_SPOOL_DIR", ""}, {"STATE_DIRECTORY", ""}}, "s3-spool", false},
      {{{"UPLOAD_PATH", "."}}, "s3-spool", true},
      {{{"UPLOAD_PATH", ""}}, "s3-spool", false},
  };
  for (const Case& c : cases) {
    auto config = LoadFrom(c.vars);
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->s3_spool_dir, c.spool_dir);
    EXPECT_EQ(config->upload_path_given, c.root_given);
    EXPECT_EQ(config->upload_path, ".");
  }

  // The S3 client's view: every AWS_* and S3_* variable and HOME, empty ones
  // too (an empty variable is set, for the credential chain), nothing else.
  auto config = LoadFrom({{"AWS_ACCESS_KEY_ID", "AKID"},
                          {"AWS_SESSION_TOKEN", ""},
                          {"AWS_PROFILE", "work"},
                          {"HOME", "/home/q"},
                          {"S3_FORCE_PATH_STYLE", "true"},
                          {"AWS", "not one"},
                          {"XAWS_REGION", "not one"},
                          {"REDIS_PASSWORD", "pw"},
                          {"PATH", "/usr/bin"}});
  ASSERT_TRUE(config) << config.error().message;
  // Comparing whole maps makes an extra entry fail as well as a lost one. "AWS" and "XAWS_REGION"
  // show that the prefix must stand at the start of the name and include its underscore.
  EXPECT_EQ(config->s3_environment,
            (std::map<std::string, std::string>{{"AWS_ACCESS_KEY_ID", "AKID"},
                                                {"AWS_PROFILE", "work"},
                                                {"AWS_SESSION_TOKEN", ""},
                                                {"HOME", "/home/q"},
                                                {"S3_FORCE_PATH_STYLE", "true"}}));
}

TEST(ConfigTest, ProcessVariablesAreTheEnvironment) {
  const Variables vars = ProcessVariables();
  // The test runner always has a PATH; whatever getenv sees, the snapshot holds.
  ASSERT_NE(std::getenv("PATH"), nullptr);
  for (const char* name : {"PATH", "HOME", "PWD"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
      // HOME or PWD may be missing where the tests run; the snapshot must then lack the name, not
      // hold it with an empty value.
      EXPECT_EQ(vars.count(name), 0u) << name;
    } else {
      ASSERT_EQ(vars.count(name), 1u) << name;
      EXPECT_EQ(vars.at(name), value) << name;
    }
  }
}

// A default that --help shows as a value is that value: set to it, every
// setting gives the Config that nothing set gives. One shown in words
// ("no limit", "twice MAX_IMAGE_PIXELS") must not look like a value.
TEST(ConfigTest, EveryDefaultShownAsAValueIsTheDefault) {
  using Kind = SettingInfo::Kind;
  auto unset = LoadFrom({});
  ASSERT_TRUE(unset) << unset.error().message;
  int read_back = 0;
  for (const SettingInfo& s : AllSettings()) {
    // Kinds that take free text are left out: a default shown in words would be accepted as the
    // value itself, so neither being refused nor being equal would tell anything.
    if (s.kind == Kind::kText || s.kind == Kind::kList || s.kind == Kind::kPassed) continue;
    auto set = LoadFrom({{s.name, s.default_text}});
    if (!set) {
      // An empty default cannot get here, since an empty value counts as unset and loads, so the
      // first character exists. A text such as "twice MAX_IMAGE_PIXELS" may be refused; one that
      // starts with a digit, or is "true" or "false", claims to be a value and may not.
      const std::string_view shown = s.default_text;
      EXPECT_FALSE((shown[0] >= '0' && shown[0] <= '9') || shown == "true" || shown == "false")
          << s.name << "'s default " << shown << " is refused: " << set.error().message;
      continue;
    }
    ++read_back;
    // Without this the two Configs would differ for an S3_* setting even when its value is the
    // default, because the copy of the variable is there in one and not in the other.
    set->s3_environment.erase(s.name);  // the S3 client sees every S3_* variable as it is
    EXPECT_TRUE(*set == *unset) << s.name << "=" << s.default_text << " is not its default";
  }
  // Keeps the test from passing on nothing, as it would if every default were skipped or refused
  // above.
  EXPECT_GE(read_back, 15);  // the sizes, counts, durations, flags and addresses
}

// What the service manager, the terminal and the test harness set is read
// at start-up with the settings; only what an operator sets is listed.
TEST(ConfigTest, StartUpVariablesAreReadWithTheSettings) {
  auto config = LoadFrom({{"TERM", "dumb"},
                          {"NOTIFY_SOCKET", "/run/systemd/notify"},
                          {"QEL_TEST_LOG_DELAY_MS", "250"},
                          {"QEL_TEST_BODY_RATE_WINDOW_S", "2"}});
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->terminal, "dumb");
  EXPECT_EQ(config->notify_socket, "/run/systemd/notify");
  EXPECT_EQ(config->test_log_delay_ms, 250u);
  EXPECT_EQ(config->test_body_rate_window.count(), 2);
  const std::string help = SettingsHelp();
  // Two blanks, the name and " (" are how a listed setting begins, so the help may still mention
  // these variables within a description.
  for (const char* hidden :
       {"NOTIFY_SOCKET", "STATE_DIRECTORY", "QEL_TEST_LOG_DELAY_MS", "QEL_TEST_BODY_RATE_WINDOW_S"})
    EXPECT_EQ(help.find(std::string("  ") + hidden + " ("), std::string::npos) << hidden;
  EXPECT_NE(help.find("  TERM (default: none)\n"), std::string::npos);
}

TEST(ConfigTest, HelpListsEverySettingOnceWithItsDefault) {
  const std::string help = SettingsHelp();
  std::set<std::string> names;
  for (const SettingInfo& s : AllSettings()) {
    // insert reports false in second when the name is already there, which is how a duplicate
    // shows.
    EXPECT_TRUE(names.insert(s.name).second) << s.name << " listed twice";
    EXPECT_NE(help.find(std::string("  ") + s.name + " (default: " + s.default_text + ")\n"),
              std::string::npos)
        << s.name;
  }
  // Every setting Load reads is listed: one that is set to garbage and not
  // reported would be one that --help forgets too.
  for (const char* name : {"PROFILE",
                           "UPLOAD_PATH",
                           "MAX_BODY_BYTES",
                           "MAX_IMAGE_PIXELS",
                           "IMAGE_PIXEL_BUDGET",
                           "SHUTDOWN_TIMEOUT",
                           "HTTP_READ_HEADER_TIMEOUT",
                           "HTTP_IDLE_TIMEOUT",
                           "HTTP_WRITE_TIMEOUT",
                           "HTTP_MIN_BODY_RATE",
                           "HTTP_THREADS",
                           "IO_THREADS",
                           "IO_QUEUE",
                           "LISTEN_ADDR",
                           "MAX_CONNECTIONS",
                           "MAX_CONNECTIONS_PER_IP",
                           "ADMIN_ADDR",
                           "GET_CACHE_CONTROL",
                           "CORS_ALLOW_ORIGIN",
                           "SAVE_TOKEN",
                           "ACCESS_LOG_FORMAT",
                           "S3_SPOOL_DIR",
                           "S3_SPOOL_MAX_BYTES",
                           "S3_RETRY_FOR",
                           "S3_UNREADY_AFTER",
                           "S3_UPLOAD_CONCURRENCY",
                           "PENDING_WAIT_TIMEOUT",
                           "PRESIGN_REQUIRES_MARKS",
                           "URL_CACHE_MAX_BYTES",
                           "JPEG_MAX_SCANS",
                           "JPEG_BANDED_DECODE",
                           "UPLOAD_FOLLOW_SYMLINKS",
                           "AWS_REGION_NAME",
                           "AWS_ENDPOINT_URL_S3",
                           "S3_FORCE_PATH_STYLE",
                           "REDIS_URL",
                           "REDIS_USERNAME",
                           "REDIS_PASSWORD",
                           "S3_CHECK_BUCKETS",
                           "S3_BUCKETS"})
    EXPECT_TRUE(names.count(name)) << name;
  for (const std::string& line : {help}) {
    std::size_t start = 0;
    while (start < line.size()) {
      const std::size_t end = line.find('\n', start);
      // The length is counted in bytes without the newline, so a line of exactly 100 passes.
      EXPECT_LE(end - start, 100u) << line.substr(start, end - start);
      start = end + 1;
    }
  }
}

}  // namespace
}  // namespace qel::config
