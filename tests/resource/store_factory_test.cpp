// The store factory picks its branch from the profile, case-sensitively; the
// S3 branch sets up from the environment and refuses a broken set-up.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "cache/impl/in_mem_cache.h"
#include "resource/impl/aws_manager.h"
#include "resource/impl/file_manager.h"
#include "resource/manager.h"

namespace qel::resource {
namespace {

// Sets variables for one test and puts the old values back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        ::setenv(name, value, 1);
      else
        ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(StoreFactory, PicksTheStoreByTheCaseSensitiveS3Flag) {
  // Keys and a loopback endpoint: the S3 branch can set up without any lookup.
  ScopedEnv env({{"AWS_ACCESS_KEY_ID", "AKIDFACTORY"},
                 {"AWS_SECRET_ACCESS_KEY", "factory-secret"},
                 {"AWS_REGION_NAME", "us-east-1"},
                 {"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9"},
                 {"AWS_EC2_METADATA_DISABLED", "true"},
                 {"UPLOAD_PATH", "/tmp"}});
  auto cache = std::make_shared<cache::inMemCache>();
  struct Case {
    const char* profile;
    bool s3;
  };
  for (const Case& c : {Case{"", false}, Case{"legacy", false}, Case{"S3,legacy", false},
                        Case{"legacy,s3", true}, Case{"redis+s3", true}, Case{"xs3x", true}}) {
    auto store = NewManager(cache, std::chrono::hours(1), c.profile);
    ASSERT_TRUE(store) << c.profile << ": " << store.error().message;
    EXPECT_EQ(dynamic_cast<awsManager*>(store->get()) != nullptr, c.s3) << c.profile;
    EXPECT_EQ(dynamic_cast<fileManager*>(store->get()) != nullptr, !c.s3) << c.profile;
  }
}

TEST(StoreFactory, AnUnreadableCredentialsFileIsASetUpError) {
  const std::string file = ::testing::TempDir() + "/qel-broken-credentials";
  std::ofstream(file) << "[default\naws_access_key_id = AKIDSECRET\n";
  ScopedEnv env({{"AWS_ACCESS_KEY_ID", nullptr},
                 {"AWS_ACCESS_KEY", nullptr},
                 {"AWS_SECRET_ACCESS_KEY", nullptr},
                 {"AWS_SECRET_KEY", nullptr},
                 {"AWS_SHARED_CREDENTIALS_FILE", file.c_str()},
                 {"AWS_REGION_NAME", "us-east-1"},
                 {"AWS_EC2_METADATA_DISABLED", "true"}});
  auto store = NewManager(std::make_shared<cache::inMemCache>(), std::chrono::hours(1), "s3");
  ASSERT_FALSE(store);
  EXPECT_FALSE(store.error().message.empty());
  EXPECT_EQ(store.error().message.find("AKIDSECRET"), std::string::npos);
  // The folder store has no set-up to fail.
  EXPECT_TRUE(NewManager(std::make_shared<cache::inMemCache>(), std::chrono::hours(1), "legacy"));
}

}  // namespace
}  // namespace qel::resource
