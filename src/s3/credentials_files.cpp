/*
 * Reads INI files into maps and looks up a profile in them. Load takes the profile name and paths
 * from the environment, LoadIniFile tells an absent file from an unreadable one, and ParseIni
 * fills the sections. Profile then works on the loaded maps alone, so later changes on disk or in
 * the environment do not reach it.
 */
#include "s3/credentials_files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qel::s3 {
namespace {

// The result is a view into `text` and must not outlive it. Text made only of blanks gives an
// empty view.
std::string_view Trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

Result<IniFile> ParseIni(const std::string& path, std::istream& in) {
  IniFile file;
  IniSection* section = nullptr;
  bool after_key = false;  // an indented line may continue the key above
  std::string raw;
  for (int number = 1; std::getline(in, raw); ++number) {
    auto fail = [&](std::string_view why) {
      return Error{path + " line " + std::to_string(number) + ": " + std::string(why)};
    };
    const std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // Indentation has to be read from `raw`, since `line` is already trimmed.
    const bool indented = raw.front() == ' ' || raw.front() == '\t';
    if (line.front() == '[') {
      if (line.back() != ']') return fail("a section header must end with \"]\"");
      const std::string_view name = Trim(line.substr(1, line.size() - 2));
      if (name.empty()) return fail("empty section name");
      // A repeated header finds the existing section, so its settings join the earlier ones and
      // replace those of the same name.
      section = &file[std::string(name)];
      after_key = false;
      continue;
    }
    // This comes before the check for "=", so nested lines need not have one. An indented line
    // right after a header is still parsed as a setting.
    if (indented && after_key) continue;
    // The first "=" splits the line, so "key = ab=cd=" has the value "ab=cd=".
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return fail("expected \"key = value\"");
    if (section == nullptr) return fail("a setting before the first section");
    const std::string_view key = Trim(line.substr(0, equals));
    if (key.empty()) return fail("a setting without a name");
    (*section)[std::string(key)] = std::string(Trim(line.substr(equals + 1)));
    after_key = true;
  }
  return file;
}

std::string PathFrom(const Environment& env, const char* variable, const char* home_relative) {
  std::string path = env.Get(variable);
  if (!path.empty()) {
    if (path.rfind("~/", 0) == 0 && !env.Get("HOME").empty()) {
      path = env.Get("HOME") + path.substr(1);
    }
    return path;
  }
  const std::string home = env.Get("HOME");
  // An empty path tells Load that there is no file to look for.
  return home.empty() ? std::string() : home + home_relative;
}

}  // namespace

Result<std::optional<IniFile>> LoadIniFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return std::optional<IniFile>();
    return Error{path + ": " + std::strerror(error)};
  }
  auto parsed = ParseIni(path, in);
  if (!parsed) return parsed.error();
  // std::getline stops in the same way at the end of the file and on a read error; bad() tells
  // them apart.
  if (in.bad()) return Error{path + ": read failed"};
  return std::optional<IniFile>(std::move(*parsed));
}

Result<SharedFiles> SharedFiles::Load(const Environment& env) {
  SharedFiles files;
  files.profile_ = env.Get("AWS_PROFILE");
  if (files.profile_.empty()) files.profile_ = "default";

  const std::string credentials_path =
      PathFrom(env, "AWS_SHARED_CREDENTIALS_FILE", "/.aws/credentials");
  if (!credentials_path.empty()) {
    auto loaded = LoadIniFile(credentials_path);
    if (!loaded) return loaded.error();
    files.credentials_ = std::move(*loaded);
  }
  files.config_loaded_ = env.IsTrue("AWS_SDK_LOAD_CONFIG");
  if (files.config_loaded_) {
    const std::string config_path = PathFrom(env, "AWS_CONFIG_FILE", "/.aws/config");
    if (!config_path.empty()) {
      auto loaded = LoadIniFile(config_path);
      if (!loaded) return loaded.error();
      files.config_ = std::move(*loaded);
    }
  }
  return files;
}

std::optional<IniSection> SharedFiles::Profile(std::string_view profile) const {
  std::optional<IniSection> merged;
  if (config_) {
    auto it = config_->find("profile " + std::string(profile));
    if (it == config_->end() && profile == "default") it = config_->find("default");
    if (it != config_->end()) merged = it->second;
  }
  if (credentials_) {
    auto it = credentials_->find(profile);
    if (it != credentials_->end()) {
      if (!merged) merged.emplace();
      // The overlay goes key by key: settings found only in the config file survive, and a key in
      // both takes the credentials file's value.
      for (const auto& [key, value] : it->second) (*merged)[key] = value;
    }
  }
  return merged;
}

}  // namespace qel::s3
