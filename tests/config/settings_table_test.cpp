// The README's settings table and the settings the service reads (what
// `qel --help` lists) name the same variables, each once.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "config/config.h"

namespace qel::config {
namespace {

// The names in the first column of every row of the "## Settings" table
// (`NAME`, or several: `A`, `B`), with the rows each stands in.
std::map<std::string, int> ReadmeSettings() {
  std::ifstream in(std::string(QEL_SOURCE_DIR) + "/README.md");
  EXPECT_TRUE(in) << "README.md not found";
  std::map<std::string, int> names;
  const std::regex first_cell(R"(^\| ((`[A-Z][A-Z0-9_]*`(, )?)+) \|)");
  const std::regex name(R"(`([A-Z][A-Z0-9_]*)`)");
  bool in_settings = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) in_settings = line == "## Settings";
    std::smatch cell;
    if (!in_settings || !std::regex_search(line, cell, first_cell)) continue;
    const std::string names_text = cell[1];
    for (std::sregex_iterator it(names_text.begin(), names_text.end(), name), end; it != end; ++it)
      ++names[(*it)[1]];
  }
  return names;
}

// Variables the table documents that are the terminal's, not settings:
// the request log reads TERM to decide its colours.
const std::set<std::string> kNotSettings = {"TERM"};

TEST(SettingsTable, TheReadmeDocumentsEverySettingOnceAndNoOther) {
  const std::map<std::string, int> documented = ReadmeSettings();
  ASSERT_FALSE(documented.empty());
  std::set<std::string> read;
  for (const SettingInfo& setting : AllSettings()) read.insert(setting.name);
  for (const auto& [name, rows] : documented) {
    EXPECT_EQ(rows, 1) << name << " has " << rows << " rows in the README's settings table";
    EXPECT_TRUE(read.count(name) > 0 || kNotSettings.count(name) > 0)
        << name << " is in the README's settings table, not in --help";
  }
  for (const std::string& name : read)
    EXPECT_TRUE(documented.count(name) > 0)
        << name << " is missing from the README's settings table";
}

}  // namespace
}  // namespace qel::config
