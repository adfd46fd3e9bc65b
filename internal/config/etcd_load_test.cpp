// The settings load with documents in etcd beneath the file and the environment.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "service/config/store.h"
#include "service/etcd/test_env.h"

namespace velqor::internal::config {
namespace {

namespace fs = std::filesystem;
namespace et = service::etcd::testing;
using testing::HasSubstr;
using testing::StartsWith;

// Gives each test its own key prefix in a real etcd server, a temporary directory for the settings
// file and an empty settings store. The tests write documents with Put, point a file at them with
// File, and then call Load.
class EtcdLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELQOR_REQUIRE_ETCD();
    service::etcd::Config cfg;
    cfg.Endpoints = {et::EtcdAddr()};
    cfg.DialTimeout = 3;
    auto c = service::etcd::NewConn(cfg);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    client_ = *c;
    prefix_ = et::UniquePrefix("settings");
    dir_ = fs::temp_directory_path() / ("etcd_load_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    service::config::Store().Reset();
  }
  void TearDown() override {
    ::unsetenv("App.RunMode");
    // TearDown also runs when SetUp stopped at a failed assertion, so the client may still be
    // null. The true argument makes the delete cover the documents under the prefix, not just one
    // key.
    if (client_) (void)client_->Delete(Context(), prefix_, true);
    // The error_code overload reports a failed removal without throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
    service::config::Store().Reset();
  }
  void Put(const std::string& name, const std::string& value) {
    // A failed assertion returns from this helper only; the calling test goes on.
    ASSERT_TRUE(client_->Put(Context(), prefix_ + name, value).ok());
  }
  // A settings file naming the etcd server (or the given endpoint) and the prefix.
  std::string File(const std::string& extra, const std::string& endpoint = "",
                   const std::string* prefix = nullptr) {
    // The prefix is a pointer so that a caller can pass an empty one, which stays distinct from
    // passing none and getting prefix_.
    std::string ep = endpoint.empty() ? et::EtcdAddr() : endpoint;
    // The extra text lands right after the App block, so lines indented by two spaces continue
    // App, while unindented ones start a new section.
    std::ofstream(dir_ / "c.yaml") << "App:\n  EtcdConfig: \"" << (prefix ? *prefix : prefix_)
                                   << "\"\n  Etcd: {Endpoints: [\"" << ep
                                   << "\"], DialTimeout: 1}\n" << extra;
    return (dir_ / "c.yaml").string();
  }

  std::shared_ptr<service::etcd::Client> client_;
  std::string prefix_;
  fs::path dir_;
};

// Each setting shows which layer wins: RunMode is in all three and ends as env, ServerName is in
// the file and etcd and ends as file-name, and Platform is in etcd alone and stays etcd-platform.
// The lower-case keys of b.yaml still reach ShowAllCommand.
TEST_F(EtcdLoadTest, EnvironmentOverFileOverEtcd) {
  // "cHc=" is "pw": etcd documents resolve the encoded forms like the file does.
  Put("a.json",
      R"j({"App":{"RunMode":"etcd","ServerName":"etcd-name","Platform":"etcd-platform",)j"
      R"j("Redis":{"Password":"ENC(cHc=)"}},"Service":{"Timeout":7}})j");
  // Documents merge in key order; a key without an extension is a raw value and sets nothing.
  Put("b.yaml", "service:\n  showallcommand: true\n");
  Put("plain", "App.ServerName=ignored");
  std::string path = File("  RunMode: file\n  ServerName: file-name\n");
  ASSERT_EQ(::setenv("App.RunMode", "env", 1), 0);

  Config c;
  Error e = Load(path, c);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(c.App.RunMode, "env");
  EXPECT_EQ(c.App.ServerName, "file-name");
  EXPECT_EQ(c.App.Platform, "etcd-platform");
  EXPECT_EQ(c.App.Redis.Password, "pw");
  EXPECT_EQ(c.Service.Timeout, 7);
  EXPECT_TRUE(c.Service.ShowAllCommand);
}

TEST_F(EtcdLoadTest, FailuresEndTheLoadWithTheirMessages) {
  // The first case's lambda captures this by reference and File takes its address, so it must
  // outlive the loop below.
  const std::string empty;
  struct Case {
    std::string name;
    std::function<std::string()> setup;  // returns the settings path
    std::string prefix;                  // of the error text
    std::string contains;
  };
  std::vector<Case> cases = {
      {"empty prefix", [&] { return File("", "", &empty); }, "读etcd配置错误: ", ""},
      {"unknown extension",
       [&] {
         Put("a.toml", "x = 1");
         return File("");
       },
       "load etcd配置错误: ", "format: toml"},
      {"undecipherable value",
       [&] {
         Put("a.json", R"j({"App":{"Redis":{"Password":"AES(AAAA)"}}})j");
         return File("");
       },
       "load etcd配置错误: 解析密码错误: ", ""},
      {"broken document",
       [&] {
         Put("a.json", "{");
         return File("");
       },
       "load etcd配置错误: ", "invalid JSON"},
  };
  for (const auto& c : cases) {
    // Cleared before setup, since a document left by the previous case, such as a.toml, would be
    // read again and could fail the load with the wrong message.
    SCOPED_TRACE(c.name);
    (void)client_->Delete(Context(), prefix_, true);
    service::config::Store().Reset();
    std::string path = c.setup();
    Config cfg;
    Error e = Load(path, cfg);
    ASSERT_TRUE(e);
    EXPECT_THAT(e.Text(), StartsWith(c.prefix));
    // Cases with an empty contains are checked by their prefix alone, because every text contains
    // the empty string.
    EXPECT_THAT(e.Text(), HasSubstr(c.contains));
  }
}

TEST_F(EtcdLoadTest, ADeadServerFailsWithinTheDialTimeout) {
  // File writes a DialTimeout of 1 second, so the limit of 4 seconds below leaves slack for a slow
  // machine while still catching a load that hangs.
  std::string path = File("", "127.0.0.1:" + std::to_string(et::DeadPort()));
  auto start = std::chrono::steady_clock::now();
  Config c;
  Error e = Load(path, c);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Text(), StartsWith("读配置,etcd连接创建错误: 创建etcd客户端错误: "));
  EXPECT_LT(took, std::chrono::seconds(4));
}

}  // namespace
}  // namespace velqor::internal::config
