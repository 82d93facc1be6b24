// The README's settings table and the service's own table of settings (what
// the loader reads and `qel --help` lists) name the same variables, each
// once, with the same defaults.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "config/config.h"

namespace qel::config {
namespace {

struct Row {
  int rows = 0;              // rows that name the variable
  std::string default_text;  // the second cell, without its backticks
};

std::string WithoutBackticks(std::string text) {
  std::erase(text, '`');
  return text;
}

// The rows of the "## Settings" table whose first cell is names only
// (`NAME`, or several: `A`, `B`), by name.
std::map<std::string, Row> ReadmeSettings() {
  std::ifstream in(std::string(QEL_SOURCE_DIR) + "/README.md");
  EXPECT_TRUE(in) << "README.md not found";
  std::map<std::string, Row> names;
  const std::regex row(R"(^\| ((`[A-Z][A-Z0-9_]*`(, )?)+) \| ([^|]*) \|)");
  const std::regex name(R"(`([A-Z][A-Z0-9_]*)`)");
  bool in_settings = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) in_settings = line == "## Settings";
    std::smatch cells;
    if (!in_settings || !std::regex_search(line, cells, row)) continue;
    const std::string names_text = cells[1];
    for (std::sregex_iterator it(names_text.begin(), names_text.end(), name), end; it != end;
         ++it) {
      Row& entry = names[(*it)[1]];
      ++entry.rows;
      entry.default_text = WithoutBackticks(cells[4]);
    }
  }
  return names;
}

TEST(SettingsTable, TheReadmeDocumentsEverySettingOnceWithItsDefault) {
  const std::map<std::string, Row> documented = ReadmeSettings();
  ASSERT_FALSE(documented.empty());
  std::map<std::string, const SettingInfo*> table;
  for (const SettingInfo& setting : AllSettings()) {
    EXPECT_TRUE(table.emplace(setting.name, &setting).second)
        << setting.name << " is in the table twice";
  }
  for (const auto& [name, row] : documented) {
    EXPECT_EQ(row.rows, 1) << name << " has " << row.rows << " rows in the README's settings table";
    const auto it = table.find(name);
    if (it == table.end()) {
      ADD_FAILURE() << name << " is in the README's settings table, not in the service's";
      continue;
    }
    EXPECT_EQ(row.default_text, it->second->default_text)
        << name << ": the README's default differs from the one --help shows";
  }
  for (const auto& [name, setting] : table)
    EXPECT_TRUE(documented.count(name) > 0)
        << name << " is missing from the README's settings table";
}

}  // namespace
}  // namespace qel::config
