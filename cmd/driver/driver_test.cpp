// The program as an operator runs it: options, settings from files and the environment,
// the masked print, and the exit statuses of a failed load.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/driver/test_spawn.h"
#include "service/etcd/test_env.h"
#include "service/pkg/auth/jwtauth/jwtauth.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using velqor::driver_test::Slurp;
using velqor::driver_test::SpawnDriver;

constexpr char kKey[] = "tEst-K3y_0nly.for/unit+tests!!32";
// openssl enc -aes-256-cbc -K <hex of kKey> -iv <hex of its first 16 bytes>: "redis-pa$$word",
// and a block whose padding is not whole.
constexpr char kAesGood[] = "AES(0L90NwcRoF5Bs06IBAjjew==)";
constexpr char kAesBadPad[] = "AES(umQUSevBZRRKQ8ptWVlVjg==)";

struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome Driver(const std::vector<std::string>& args, const std::vector<std::string>& env,
           const fs::path& cwd = fs::current_path()) {
  fs::path out = fs::temp_directory_path() / ("driver_out_" + std::to_string(::getpid()));
  fs::path err = fs::temp_directory_path() / ("driver_err_" + std::to_string(::getpid()));
  pid_t pid = SpawnDriver(args, env, cwd, out, err);
  Outcome r;
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = Slurp(out);
  r.err = Slurp(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

// Settings that load but cannot start: nothing listens on port 1.
constexpr char kNoRedis[] = "App.Redis.Addrs=127.0.0.1:1";
// Once configured, the logger writes to standard output; keep that for the print.
constexpr char kLogErr[] = "App.Log.Output=stderr";

// The settings were accepted and the start went on to the first connection, which failed.
void ExpectLoadedThenFailed(const Outcome& r) {
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("服务启动失败"));
  EXPECT_THAT(r.err, HasSubstr("服务启动: 运行模式="));
}

class DriverTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("driver_cli_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name) << text;
  }
  fs::path dir_;
};

TEST_F(DriverTest, EnvironmentTurnsOnTheMaskedPrintOfTheDirectory) {
  Write("app.yaml", std::string("App:\n  ServerName: from-dir\n  PrintConfig: false\n"
                                "  Redis: {Addrs: [127.0.0.1:6379], Password: 'ENC(cmVkaXMtc2VjcmV0)'}\n"
                                "  JWTAuth: {SigningKey: '") +
                        kAesGood + "'}\n");
  Write("service.json", R"({"Service": {"ShowAllCommand": true}})");
  Write(".editor.swp", "not settings");
  Outcome r = Driver({"-c", dir_.string()},
                     {"App.PrintConfig=true", std::string("VELQOR_CONFIG_KEY=") + kKey, kNoRedis, kLogErr});
  ExpectLoadedThenFailed(r);
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  EXPECT_EQ(r.out.substr(0, 10), "{\n \"App\": ");  // one blank per level
  EXPECT_EQ(j["App"]["ServerName"], "from-dir");
  EXPECT_EQ(j["App"]["PrintConfig"], true);
  EXPECT_EQ(j["App"]["Redis"]["Password"], "******");
  EXPECT_EQ(j["App"]["JWTAuth"]["SigningKey"], "******");
  EXPECT_EQ(j["App"]["API"]["sk"], "");
  EXPECT_EQ(j["Service"]["Timeout"], 60);
  EXPECT_EQ(j["Service"]["ShowAllCommand"], true);
  for (const std::string& s : {std::string("redis-secret"), std::string("redis-pa$$word"), std::string(kKey)}) {
    EXPECT_THAT(r.out, Not(HasSubstr(s)));
    EXPECT_THAT(r.err, Not(HasSubstr(s)));
  }

  Outcome quiet = Driver({"-c", dir_.string()}, {std::string("VELQOR_CONFIG_KEY=") + kKey, kNoRedis, kLogErr});
  ExpectLoadedThenFailed(quiet);
  EXPECT_EQ(quiet.out, "");
}

// A list given by the environment as the README writes it: a JSON list in the value, or the
// bare items separated by commas.
TEST_F(DriverTest, EnvironmentListsAreReadAsJsonOrCommaLists) {
  Write("c.yaml", "App: {ServerName: s, CORS: {Enable: false, AllowOrigins: ['*']}}\n");
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"(["http://localhost:5173"])", {"http://localhost:5173"}},
      {R"(["http://a:1", "https://b"])", {"http://a:1", "https://b"}},
      {"http://a:1,https://b", {"http://a:1", "https://b"}},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    Outcome r = Driver({"-c", (dir_ / "c.yaml").string()},
                       {"App.PrintConfig=true", "App.CORS.Enable=true", "App.CORS.AllowOrigins=" + value,
                        kNoRedis, kLogErr});
    ExpectLoadedThenFailed(r);
    EXPECT_THAT(r.err, Not(HasSubstr("bad origin")));
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["App"]["CORS"]["Enable"], true);
    EXPECT_EQ(j["App"]["CORS"]["AllowOrigins"], nlohmann::json(want));
  }
}

TEST_F(DriverTest, EveryFormOfTheConfOptionSelectsTheSettings) {
  Write("c.yaml", "App: {ServerName: chosen, PrintConfig: true}\n");
  const std::string path = (dir_ / "c.yaml").string();
  const std::vector<std::vector<std::string>> forms = {
      {"-conf", path}, {"--conf", path}, {"-c", path}, {"--conf=" + path}, {"-conf=" + path}, {"-c" + path}};
  for (const auto& args : forms) {
    SCOPED_TRACE(args[0]);
    Outcome r = Driver(args, {kNoRedis, kLogErr});
    ExpectLoadedThenFailed(r);
    EXPECT_THAT(r.out, HasSubstr("\"ServerName\": \"chosen\""));
  }
  // Without the option ./configs/config.yaml of the working directory is read.
  Write("configs/config.yaml", "App: {ServerName: default-path, PrintConfig: true}\n");
  Outcome d = Driver({}, {kNoRedis, kLogErr}, dir_);
  ExpectLoadedThenFailed(d);
  EXPECT_THAT(d.out, HasSubstr("\"ServerName\": \"default-path\""));
}

TEST_F(DriverTest, FailedLoadsEndWithStatusOneAndTheLoadMessage) {
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  Write("bad/c.yaml", std::string("App:\n  Redis: {Password: '") + kAesBadPad + "'}\n");
  Outcome aes = Driver({"-c", (dir_ / "bad").string()}, {std::string("VELQOR_CONFIG_KEY=") + kKey});
  EXPECT_EQ(aes.status, 1);
  EXPECT_EQ(aes.out, "");
  EXPECT_THAT(aes.err, testing::MatchesRegex(stamp + "load本地配置错误: 解析密码错误: 加密字符串错误！\n"));

  Write("yml/a.yaml", "App: {ServerName: a}\n");
  Write("yml/b.yml", "App: {ServerName: b}\n");
  Outcome yml = Driver({"-c", (dir_ / "yml").string()}, {});
  EXPECT_EQ(yml.status, 1);
  EXPECT_THAT(yml.err, testing::MatchesRegex(stamp + "load本地配置错误: 不支持的配置文件扩展名 \"yml\" "
                                                     "\\(只读json和yaml\\): .*/yml/b\\.yml\n"));

  Write("env/c.yaml", "App: {}\n");
  Outcome env = Driver({"-c", (dir_ / "env").string()}, {"App.Redis.PoolSize=many"});
  EXPECT_EQ(env.status, 1);
  EXPECT_THAT(env.err, HasSubstr("读文件配置，合并环境变量到结构体错误: "));

  Outcome missing = Driver({"-c", (dir_ / "none.yaml").string()}, {});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("load本地配置错误: open "));
}

TEST_F(DriverTest, HelpVersionAndUsageErrors) {
  for (const char* flag : {"--version", "-version", "-v"}) {
    Outcome v = Driver({flag}, {});
    EXPECT_EQ(v.status, 0);
    EXPECT_THAT(v.out, testing::MatchesRegex("driver version [^ ]+\n")) << flag;
  }
  for (const char* flag : {"--help", "-help", "-h"}) {
    Outcome h = Driver({flag}, {});
    EXPECT_EQ(h.status, 0);
    EXPECT_THAT(h.out, HasSubstr("Velqor平台驱动管理服务"));
    EXPECT_THAT(h.out, HasSubstr("-c,--conf"));
    // Only what the loader reads is offered: it refuses any other extension.
    EXPECT_THAT(h.out, HasSubstr("(.json,.yaml)"));
    EXPECT_THAT(h.out, Not(HasSubstr("toml")));
    EXPECT_THAT(h.out, HasSubstr("./configs/config.yaml"));
  }
}

// A typo is a failed start, not a success: the usage line, status 1, and no start attempted.
TEST_F(DriverTest, UnknownOptionsAndWordsPrintTheUsageAndExitOne) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"serve"}, {"-c", "configs/config.yaml", "serve"}, {"--conf"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    Outcome u = Driver(args, {kNoRedis, kLogErr});
    EXPECT_EQ(u.status, 1) << u.err;
    EXPECT_THAT(u.err, testing::ContainsRegex("\nusage: driver .*\n$"));
    EXPECT_THAT(u.err, HasSubstr(args.back()));
    EXPECT_THAT(u.err, Not(HasSubstr("服务启动")));
    EXPECT_EQ(u.out, "");
  }
}

// What an operator can act on: the missing setting by its key, before any server is reached
// (the Redis below is never tried), and the address of an etcd that does not answer.
TEST_F(DriverTest, SettingsFailuresNameTheirKeyOrAddress) {
  const std::string dead = "127.0.0.1:" + std::to_string(velqor::service::etcd::testing::DeadPort());
  Write("noname.yaml", "App: {JWTAuth: {SigningKey: k}}\n");
  Outcome noname = Driver({"-c", (dir_ / "noname.yaml").string()}, {kNoRedis, kLogErr});
  EXPECT_EQ(noname.status, 1) << noname.err;
  EXPECT_THAT(noname.err, HasSubstr("App.ServerName: 服务名为空"));
  EXPECT_THAT(noname.err, Not(HasSubstr("Redis")));

  Write("etcd.yaml", "App: {ServerName: s, EtcdConfig: /velqor-test/none/, Etcd: {Endpoints: ['" + dead +
                         "'], DialTimeout: 1}}\n");
  Outcome etcd = Driver({"-c", (dir_ / "etcd.yaml").string()}, {kNoRedis, kLogErr});
  EXPECT_EQ(etcd.status, 1) << etcd.err;
  EXPECT_THAT(etcd.err, HasSubstr(dead + ": context deadline exceeded"));
}

TEST_F(DriverTest, TheShippedSampleLoads) {
  // The sample reads its settings from a local etcd as well: the test server stands in, with
  // a prefix under which nothing is stored.
  const char* etcd = std::getenv("VELQOR_TEST_ETCD");
  if (!etcd || !*etcd) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "VELQOR_TEST_ETCD is not set";
    GTEST_SKIP() << "VELQOR_TEST_ETCD is not set";
  }
  std::string endpoints = std::string("App.Etcd.Endpoints=") + etcd;
  std::string prefix = "App.EtcdConfig=/velqor-test/nothing/" + std::to_string(::getpid()) + "/";
  Outcome r = Driver({"-c", fs::absolute("../../configs/config.yaml").string()},
                     {"App.PrintConfig=true", kNoRedis, endpoints, prefix, kLogErr});
  ExpectLoadedThenFailed(r);
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  const auto& app = j["App"];
  EXPECT_EQ(app["ServerName"], "driver");
  EXPECT_EQ(app["reldb"]["DBType"], "sqlite3");
  // The addresses are overridden above so that the sample never reaches a real server.
  EXPECT_EQ(app["Redis"]["Type"], "single");
  EXPECT_EQ(app["Etcd"]["DialTimeout"], 5);
  EXPECT_EQ(app["JWTAuth"]["SigningKey"], "******");
  EXPECT_EQ(j["Service"]["Timeout"], 60);
}

// The printed token is signed with the key as the service reads it: here an enciphered
// setting, so a signer that skipped the service's loading would sign with the wrong key.
TEST_F(DriverTest, TokenIsSignedWithTheServicesOwnKey) {
  Write("c.yaml", std::string("App:\n  ServerName: tok\n  Root: {UserName: admin}\n"
                              "  JWTAuth: {SigningMethod: HS512, Expired: 600, SigningKey: '") +
                      kAesGood + "'}\n");
  const std::string path = (dir_ / "c.yaml").string();
  const std::string key = std::string("VELQOR_CONFIG_KEY=") + kKey;
  struct Case {
    std::vector<std::string> args;
    std::string user;
  };
  const Case cases[] = {
      {{"token", "-c", path, "--project", "p9"}, "admin"},
      {{"-c", path, "token", "-p", "p9", "--user", "u7"}, "u7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.user);
    Outcome r = Driver(c.args, {key});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.back(), '\n');
    const std::string token = r.out.substr(0, r.out.size() - 1);
    ASSERT_EQ(token.find('\n'), std::string::npos) << r.out;
    const size_t dot1 = token.find('.'), dot2 = token.rfind('.');
    ASSERT_NE(dot1, dot2) << token;
    std::string payload, mac;
    ASSERT_TRUE(velqor::service::auth::jwtauth::DecodeSegment(token.substr(dot1 + 1, dot2 - dot1 - 1), payload));
    ASSERT_TRUE(velqor::service::auth::jwtauth::DecodeSegment(token.substr(dot2 + 1), mac));
    EXPECT_EQ(mac, velqor::service::auth::jwtauth::Sign(velqor::service::auth::jwtauth::SigningMethod::kHS512,
                                                       "redis-pa$$word", token.substr(0, dot2)));
    auto claims = nlohmann::json::parse(payload, nullptr, false);
    EXPECT_EQ(claims.value("projectId", ""), "p9") << payload;
    EXPECT_EQ(claims.value("sub", ""), c.user) << payload;
    EXPECT_EQ(claims.value("exp", int64_t{0}) - claims.value("iat", int64_t{0}), 600) << payload;
    EXPECT_EQ(claims["custom"].value("tokenType", ""), "project") << payload;
  }
}

TEST_F(DriverTest, TokenFailuresPrintNoToken) {
  Write("nokey.yaml", "App: {ServerName: tok, JWTAuth: {SigningKey: ''}}\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const Case cases[] = {
      // A token command line not understood is one as well: status 1 with the usage line.
      {{"token", "-c", (dir_ / "nokey.yaml").string()}, 1, "\nusage: driver "},
      {{"token", "-p", "p", "--bogus"}, 1, "--bogus"},
      {{"token", "-p", "p", "extra"}, 1, "\nusage: driver "},
      {{"token", "-c", (dir_ / "nokey.yaml").string(), "--project", "p"}, 1, "SigningKey"},
      {{"token", "-c", (dir_ / "missing.yaml").string(), "--project", "p"}, 1, "missing.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    Outcome r = Driver(c.args, {});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(c.says));
  }
}

}  // namespace
