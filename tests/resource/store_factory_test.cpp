// The store factory picks its branch from the profile, case-sensitively; the
// S3 branch sets up from the settings' AWS variables and refuses a broken
// set-up.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cache/impl/in_mem_cache.h"
#include "resource/impl/aws_manager.h"
#include "resource/impl/file_manager.h"
#include "resource/manager.h"

namespace qel::resource {
namespace {

// A spool folder of this test process's own: test processes run at once,
// and an S3 store holds its spool for itself.
const std::string& OwnSpool() {
  static const struct Folder {
    std::string path = ::testing::TempDir() + "/qel-factory-spool-" + std::to_string(::getpid());
    ~Folder() { std::filesystem::remove_all(path); }
  } folder;
  return folder.path;
}

// The settings of a store: `vars` as the environment would give them.
config::Config Settings(config::Variables vars) {
  vars.emplace("S3_SPOOL_DIR", OwnSpool());
  auto config = config::Load(vars, 1024);
  EXPECT_TRUE(config) << config.error().message;
  return config ? *config : config::Config{};
}

TEST(StoreFactory, PicksTheStoreByTheCaseSensitiveS3Flag) {
  // Keys and a loopback endpoint: the S3 branch can set up without any lookup.
  config::Variables vars = {
      {"AWS_ACCESS_KEY_ID", "AKIDFACTORY"},  {"AWS_SECRET_ACCESS_KEY", "factory-secret"},
      {"AWS_REGION_NAME", "us-east-1"},      {"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9"},
      {"AWS_EC2_METADATA_DISABLED", "true"}, {"UPLOAD_PATH", "/tmp"}};
  auto cache = std::make_shared<cache::inMemCache>();
  struct Case {
    const char* profile;
    bool s3;
  };
  for (const Case& c : {Case{"", false}, Case{"legacy", false}, Case{"S3,legacy", false},
                        Case{"legacy,s3", true}, Case{"redis+s3", true}, Case{"xs3x", true}}) {
    vars["PROFILE"] = c.profile;
    auto store = NewManager(cache, std::chrono::hours(1), Settings(vars));
    ASSERT_TRUE(store) << c.profile << ": " << store.error().message;
    EXPECT_EQ(dynamic_cast<awsManager*>(store->get()) != nullptr, c.s3) << c.profile;
    EXPECT_EQ(dynamic_cast<fileManager*>(store->get()) != nullptr, !c.s3) << c.profile;
  }
}

// The S3 client is set up from the settings alone: their endpoint, region,
// keys and addressing show in a presigned URL (signed here, nothing sent).
TEST(StoreFactory, TheS3StoreSignsWithTheSettingsItWasGiven) {
  struct Case {
    const char* force_path_style;
    const char* url_begins;
  };
  for (const Case& c : {Case{"", "http://photos.s3.test:9/a.png?"},
                        Case{"true", "http://s3.test:9/photos/a.png?"}}) {
    auto store = NewManager(std::make_shared<cache::inMemCache>(), std::chrono::hours(1),
                            Settings({{"PROFILE", "s3"},
                                      {"AWS_ACCESS_KEY_ID", "AKIDSETTINGS"},
                                      {"AWS_SECRET_ACCESS_KEY", "settings-secret"},
                                      {"AWS_REGION_NAME", "eu-west-3"},
                                      {"AWS_ENDPOINT_URL_S3", "http://s3.test:9"},
                                      {"S3_FORCE_PATH_STYLE", c.force_path_style},
                                      {"AWS_EC2_METADATA_DISABLED", "true"}}));
    ASSERT_TRUE(store) << store.error().message;
    auto url = (*store)->Presign(Context{}, "photos/a.png");
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->rfind(c.url_begins, 0), 0u) << *url;
    EXPECT_NE(url->find("AKIDSETTINGS%2F"), std::string::npos) << *url;
    EXPECT_NE(url->find("%2Feu-west-3%2Fs3%2F"), std::string::npos) << *url;
  }
}

TEST(StoreFactory, AnUnreadableCredentialsFileIsASetUpError) {
  const std::string file = ::testing::TempDir() + "/qel-broken-credentials";
  std::ofstream(file) << "[default\naws_access_key_id = AKIDSECRET\n";
  const config::Config settings = Settings({{"PROFILE", "s3"},
                                            {"AWS_SHARED_CREDENTIALS_FILE", file},
                                            {"AWS_REGION_NAME", "us-east-1"},
                                            {"AWS_EC2_METADATA_DISABLED", "true"}});
  auto store = NewManager(std::make_shared<cache::inMemCache>(), std::chrono::hours(1), settings);
  ASSERT_FALSE(store);
  EXPECT_FALSE(store.error().message.empty());
  EXPECT_EQ(store.error().message.find("AKIDSECRET"), std::string::npos);
  // The folder store has no set-up to fail.
  EXPECT_TRUE(NewManager(std::make_shared<cache::inMemCache>(), std::chrono::hours(1),
                         Settings({{"PROFILE", "legacy"}})));
}

}  // namespace
}  // namespace qel::resource
