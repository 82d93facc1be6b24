// Store paths against a real folder tree full of links: inside the root,
// out of it (absolute and relative), into the service's settings, loops and
// magic links. The first byte picks a read, a whole save or a streamed save;
// the rest is the store path. Whatever the path, a read never returns bytes
// from outside the root or from the settings file, and a save never creates,
// replaces or changes anything outside the root nor the settings file.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cache/impl/in_mem_cache.h"
#include "log/service_log.h"
#include "resource/impl/file_manager.h"

namespace {

const char kOutsideSecret[] = "OUTSIDE-SECRET";
const char kSettings[] = "AWS_SECRET_ACCESS_KEY=never-served";

std::string base, root, outside;
std::unique_ptr<qel::resource::fileManager> store;
int runs_since_tree = 0;

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

std::string Slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Names below `dir`, links not followed, with their sizes.
void List(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const std::string path = dir + "/" + name;
    if (::lstat(path.c_str(), &st) != 0) continue;
    out.push_back(path + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size));
    if (S_ISDIR(st.st_mode) && path != root) List(path, out);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
}

std::vector<std::string> outside_listing;

void BuildTree() {
  Run("rm -rf '" + base + "' && mkdir -p '" + root + "/in/a' '" + root + "/x' '" + root + "/up' '" +
      outside + "/sub'");
  std::ofstream(outside + "/secret") << kOutsideSecret;
  std::ofstream(root + "/.env") << kSettings;
  std::ofstream(root + "/in/file") << "inside";
  std::ofstream(root + "/in/a/file") << "inside too";
  auto link = [](const std::string& target, const std::string& name) {
    if (::symlink(target.c_str(), (root + "/" + name).c_str()) != 0) std::abort();
  };
  link(outside, "out");
  link(outside + "/secret", "leak");
  link("../outside", "leak-dir");
  link("../outside/secret", "leak-relative");
  link("..", "parent");
  link("/", "slash");
  link(root + "/in", "abs-in");
  link(root, "abs-root");
  link(root + "/.env", "env-alias");
  link("in", "x/in-wrong");  // dangling: relative to x
  link("../in", "x/to-in");
  link("../../outside", "x/out");
  link("loop", "loop");
  link("/proc/self/cwd", "magic");
  link("/proc/self/root" + outside, "magic-out");
  link(".", "up/self");
  outside_listing.clear();
  List(base, outside_listing);
  runs_since_tree = 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/qel-fuzz-store-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  base = tmpl;
  // The tree goes at a normal exit; a crash leaves it for a look.
  std::atexit([] { (void)std::system(("rm -rf '" + base + "'").c_str()); });
  root = base + "/root";
  outside = base + "/outside";
  // The service log goes nowhere: refusals are expected here.
  qel::log::SetOutputFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  BuildTree();
  store = std::make_unique<qel::resource::fileManager>(
      std::make_shared<qel::cache::inMemCache>(), root, /*service_dir=*/root,
      qel::resource::SmallFileCache::Limits{64 * 1024, 1 << 20, std::chrono::nanoseconds(0)});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  // Saves change the tree (a link replaced by a file, folders made): start
  // from the original one every so often.
  if (++runs_since_tree > 500) BuildTree();
  const char op = static_cast<char>(data[0]);
  const std::string path(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (auto resolved = qel::resource::ResolveStorePath(root, path)) {
    if (resolved->compare(0, root.size(), root) != 0 ||
        (resolved->size() > root.size() && (*resolved)[root.size()] != '/'))
      std::abort();
  }

  if (op == 'w' || op == 's') {
    auto bytes = std::make_shared<const std::string>("saved by the fuzzer");
    if (op == 'w') {
      (void)store->Upload({bytes, path, "application/octet-stream"});
    } else {
      auto stream = store->BeginUpload();
      if (stream->Append(*bytes)) (void)stream->Commit(path);
    }
    std::vector<std::string> now;
    List(base, now);
    // Every entry outside the root is as it was.
    std::vector<std::string> outside_now, outside_before;
    for (auto& e : now)
      if (e.compare(0, root.size() + 1, root + "/") != 0) outside_now.push_back(e);
    for (auto& e : outside_listing)
      if (e.compare(0, root.size() + 1, root + "/") != 0) outside_before.push_back(e);
    if (outside_now != outside_before) std::abort();
    if (Slurp(outside + "/secret") != kOutsideSecret) std::abort();
    if (Slurp(root + "/.env") != kSettings) std::abort();
  } else {
    for (int pass = 0; pass < 2; ++pass) {  // the second may come from memory
      auto got = store->Download({}, path);
      if (got.ok() && (got->find(kOutsideSecret) != std::string::npos ||
                       got->find(kSettings) != std::string::npos))
        std::abort();
      auto fetched = store->Fetch({}, path);
      if (fetched.ok() && (fetched->bytes.find(kOutsideSecret) != std::string::npos ||
                           fetched->bytes.find(kSettings) != std::string::npos))
        std::abort();
    }
  }
  return 0;
}
