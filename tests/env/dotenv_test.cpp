/*
 * Tests reading .env text in two layers. A table feeds the parser, which returns ordered pairs and
 * doesn't touch the process environment, and the fixture tests write real files and check what the
 * loader puts into that environment. The loader changes state shared by the whole process, so a
 * guard records the old values and restores them when each test's fixture is destroyed.
 */
#include "env/dotenv.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::env {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One row of the parser table; the name appears in the failure output, so it should tell which
// rule broke.
struct ParseCase {
  const char* name;
  std::string text;
  std::optional<Pairs> want;  // nullopt: the text must be rejected
};

std::vector<ParseCase> ParseCases() {
  // "A=" takes two bytes, so a line made with this value is exactly kMaxLineBytes long. One more
  // character makes it too long.
  const std::string longest(kMaxLineBytes - 2, 'x');
  // Each line doubles A: 40 lines would ask for terabytes.
  std::string doubling = "A=xxxxxxxxxxxxxxxx\n";
  // Starting from 16 bytes, 40 doublings would give 16 * 2^40 bytes, while each line stays short.
  // The line limit can't catch this, so the expanded size needs a bound of its own.
  for (int i = 0; i < 40; ++i) doubling += "A=$A${A}\n";
  // Ordinary expansions of long values still apply.
  std::string near_bound = "A=" + std::string(60000, 'y') + "\n";
  std::string near_bound_b = "B=";
  // Eight references turn a short line into 8 * 60000 = 480000 bytes, which must still be
  // accepted.
  for (int i = 0; i < 8; ++i) near_bound_b += "$A";
  // Some rows need a closer look. "$A_2" reads A_2 as the whole name, so it gives nothing even
  // though A is 1. In "it's" with double quotes, three quote characters come before '#', which
  // leaves the quoted state open and keeps "#c". Within double quotes \n and \r become control
  // characters, but \t just loses its backslash and leaves a t.
  return {
      // Lines, separators and keys.
      {"empty text", "", Pairs{}},
      {"blank and comment lines", "\n   \n\t \n# c\n   # c=1\nA=1\n", Pairs{{"A", "1"}}},
      {"colon separator", "A: 1\n", Pairs{{"A", "1"}}},
      {"first of '=' and ':' wins", "A:B=1\nC=D:2\n", Pairs{{"A", "B=1"}, {"C", "D:2"}}},
      {"key trimmed of white space", " \tA \t= 1\n", Pairs{{"A", "1"}}},
      {"export prefix", "export A=1\nexport\tB = 2\nexportC=3\nexport=4\nexport =5\n",
       Pairs{{"A", "1"}, {"B", "2"}, {"exportC", "3"}, {"export", "5"}}},
      {"empty key kept by the parser", "=1\n", Pairs{{"", "1"}}},
      {"value trimmed of spaces, not tabs", "A=  1  \nB=\t2\t\nC=   \n",
       Pairs{{"A", "1"}, {"B", "\t2\t"}, {"C", ""}}},
      {"CRLF line ends", "A=1\r\nB=\"2\"\r\n", Pairs{{"A", "1"}, {"B", "2"}}},
      {"CR not before LF stays", "A=a\rb\nB=2\r", Pairs{{"A", "a\rb"}, {"B", "2\r"}}},
      {"later line wins, first position kept", "A=1\nB=2\nA=3\n", Pairs{{"A", "3"}, {"B", "2"}}},

      // Comments.
      {"unquoted '#' ends the value", "A=1#c\nB=2 # c\n", Pairs{{"A", "1"}, {"B", "2"}}},
      {"'#' inside quotes belongs to the value", "A=\"x#y\"\nB='a # b' # c\nC=\"a#b#c\"#d\n",
       Pairs{{"A", "x#y"}, {"B", "a # b"}, {"C", "a#b#c"}}},
      {"one quote of any kind opens the quoted state", "A=\"it's\"#c\n",
       Pairs{{"A", "\"it's\"#c"}}},

      // Quoting.
      {"values shorter than two characters", "A='\nB=\"\nC=$\nD=\\\n",
       Pairs{{"A", "'"}, {"B", "\""}, {"C", "$"}, {"D", "\\"}}},
      {"quotes must match at both ends", "A='x\"\nB=\"x'\nC='x\nD=x'\n",
       Pairs{{"A", "'x\""}, {"B", "\"x'"}, {"C", "'x"}, {"D", "x'"}}},
      {"single quotes are literal", "X=1\nA='$X \\n \\\\ ${X}'\nB=''\n",
       Pairs{{"X", "1"}, {"A", "$X \\n \\\\ ${X}"}, {"B", ""}}},
      {"double-quote escapes", "A=\"a\\nb\\rc\\td\\\\e\\\"f\"\nB=\"  \"\nC=\"a\\\"\n",
       Pairs{{"A", "a\nb\rctd\\e\"f"}, {"B", "  "}, {"C", "a\\"}}},
      {"unquoted values keep backslashes and newline escapes", "A=a\\nb\\\\c\n",
       Pairs{{"A", "a\\nb\\\\c"}}},

      // Expansion.
      {"expansion from earlier lines", "A=1\nB=$A\nC=${A}x\nD=\"<$A>\"\n",
       Pairs{{"A", "1"}, {"B", "1"}, {"C", "1x"}, {"D", "<1>"}}},
      {"later or unknown names expand to nothing", "B=$A\nA=1\nC=$A_2${NOPE}.\n",
       Pairs{{"B", ""}, {"A", "1"}, {"C", "."}}},
      {"the process environment is not consulted", "P=$PATH\n", Pairs{{"P", ""}}},
      {"expansion sees the value as of its line", "A=1\nB=$A\nA=${A}2\nC=$A\n",
       Pairs{{"A", "12"}, {"B", "1"}, {"C", "12"}}},
      {"expanded text is not expanded again", "X=1\nA='$X'\nB=$A\n",
       Pairs{{"X", "1"}, {"A", "$X"}, {"B", "$X"}}},
      {"a '$' that starts no name stays", "B=2\nA=$x ${b} ${B ${} $ $$B end$\n",
       Pairs{{"B", "2"}, {"A", "$x ${b} ${B ${} $ $2 end$"}}},
      {"backslash before '$' makes it literal",
       "B=2\nA=\\$B \\${B} a\\b\nC=\"\\$B\"\nD=\"\\\\$B\"\nE=\\\\$B\n",
       Pairs{{"B", "2"}, {"A", "$B ${B} a\\b"}, {"C", "$B"}, {"D", "$B"}, {"E", "\\$B"}}},

      // Rejected texts.
      {"line without separator", "A=1\nnoseparator\nB=2\n", std::nullopt},
      {"separator only inside a comment", "A #=1\n", std::nullopt},
      {"tab before '#' is not a comment line", "\t# A=1\n", std::nullopt},
      {"longest line accepted, CR not counted", "A=" + longest + "\r\n", Pairs{{"A", longest}}},
      {"overlong line", "A=1\nB=" + longest + "y\n", std::nullopt},
      {"overlong last line without LF", "B=" + longest + "y", std::nullopt},
      {"expansions growing without bound", doubling, std::nullopt},
      {"expansions within the bound", near_bound + near_bound_b + "\n",
       Pairs{{"A", std::string(60000, 'y')}, {"B", std::string(8 * 60000, 'y')}}},
  };
}

TEST(ParseDotEnvTest, Table) {
  for (const ParseCase& c : ParseCases()) {
    SCOPED_TRACE(c.name);
    const auto got = ParseDotEnv(c.text);
    if (!c.want) {
      EXPECT_FALSE(got.ok());
      // A rejected text has no pairs to compare.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message;
    // Compares order as well as content, which is what proves that a repeated key keeps its first
    // position.
    EXPECT_EQ(*got, *c.want);
  }
}

// Sets or unsets variables for one test and puts the old values back after.
class EnvironmentGuard {
 public:
  // Needed because declaring the deleted copy constructor removes the implicit default one.
  EnvironmentGuard() = default;
  // A copy would restore the same variables a second time, perhaps after something else had
  // changed them.
  EnvironmentGuard(const EnvironmentGuard&) = delete;
  EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;
  ~EnvironmentGuard() {
    // Newest first, because a name can be saved twice. The fixture unsets QEL_DOTENV_SET and a
    // test then sets it, giving two entries: the original value, then "unset". Going backwards
    // applies the original last; going forwards would leave the variable unset.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

  void Set(const std::string& name, const std::string& value) {
    // The old value must be saved before it is overwritten.
    Save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    unsetenv(name.c_str());
  }

 private:
  void Save(const std::string& name) {
    const char* old = getenv(name.c_str());
    // Copies the text at once, since the pointer from getenv may not stay valid after setenv or
    // unsetenv. An unset variable is kept as nullopt, apart from an empty one.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Keeps unset and empty apart, which a plain string could not do.
std::optional<std::string> GetEnv(const char* name) {
  const char* value = getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

class LoadDotEnvTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel-dotenv-XXXXXX").string();
    // mkdtemp writes the unique name over the X characters, so it needs a writable buffer, and
    // tmpl holds the final path afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    for (const char* name :
         {"QEL_DOTENV_SET", "QEL_DOTENV_EMPTY", "QEL_DOTENV_NEW", "QEL_DOTENV_COPY"}) {
      // Clears values inherited from outside and also saves them. LoadDotEnv sets variables
      // without going through the guard, so a name used in a test file must be listed here to be
      // restored.
      env_.Unset(name);
    }
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code doesn't throw on a failed removal, so cleaning up can't fail
    // a test.
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string Write(const std::string& text) {
    const std::string path = (dir_ / ".env").string();
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the path is returned. Binary mode keeps line ends as written, and a second call
    // replaces the earlier text.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::filesystem::path dir_;
  EnvironmentGuard env_;
};

TEST_F(LoadDotEnvTest, EnvironmentWinsAndExpansionUsesFileValues) {
  env_.Set("QEL_DOTENV_SET", "outer");
  // An empty variable still counts as set, so the file must not fill it in.
  env_.Set("QEL_DOTENV_EMPTY", "");
  const std::string path = Write(
      "QEL_DOTENV_SET=file\n"
      "QEL_DOTENV_EMPTY=file\n"
      "export QEL_DOTENV_NEW: new # comment\n"
      "QEL_DOTENV_COPY=$QEL_DOTENV_SET\n"
      "=no key\n");

  const Status status = LoadDotEnv(path);
  // The line with an empty key is kept by the parser, yet it must not make loading fail.
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(GetEnv("QEL_DOTENV_SET"), "outer");
  EXPECT_EQ(GetEnv("QEL_DOTENV_EMPTY"), "");
  EXPECT_EQ(GetEnv("QEL_DOTENV_NEW"), "new");
  // The copy takes "file" from the earlier line, not the "outer" that the process holds for the
  // same name.
  EXPECT_EQ(GetEnv("QEL_DOTENV_COPY"), "file");
}

TEST_F(LoadDotEnvTest, BadFileAppliesNothing) {
  // The key and '=' come on top of these bytes, so the line is certain to be over the limit.
  const std::string longest(kMaxLineBytes, 'x');
  for (const std::string& text : {std::string("QEL_DOTENV_NEW=new\nbroken\n"),
                                  "QEL_DOTENV_NEW=new\nQEL_DOTENV_COPY=" + longest + "\n"}) {
    // Cut to 40 characters so that a failure doesn't print the overlong line.
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_FALSE(LoadDotEnv(Write(text)).ok());
    // The first line is valid in both texts, so this shows that nothing is set until the whole
    // file has been parsed.
    EXPECT_EQ(GetEnv("QEL_DOTENV_NEW"), std::nullopt);
    EXPECT_EQ(GetEnv("QEL_DOTENV_COPY"), std::nullopt);
  }
  // A missing file is reported as an error, not treated as an empty one.
  EXPECT_FALSE(LoadDotEnv((dir_ / "missing").string()).ok());
  EXPECT_FALSE(LoadDotEnv(dir_.string()).ok());  // a directory cannot be read
}

}  // namespace
}  // namespace qel::env
