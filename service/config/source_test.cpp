/*
 * Checks which settings source wins over which, the texts of load failures and the resolving of
 * encoded values, using small files in a scratch directory. A Fixture test writes files and sets
 * variables, loads them into a Rec with ScanFile or Scan, and compares the record or the error
 * text. The key store, the added source factories and the environment belong to the whole process,
 * so Fixture clears what the tests use before and after each of them, and the table tests empty
 * the store again for each row. TreeSource stands in for the configuration centre, so no server is
 * needed.
 */
#include "service/config/source.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/util/aaes/aaes.h"

namespace velqor::service::config {
namespace {

namespace fs = std::filesystem;

// A record shaped like a service's: the framework section and one of its own.
struct Own {
  int64_t Timeout = 0;
  bool Flag = false;
  // The quoted names are the keys looked up while decoding. Letter case does not matter, because
  // the store holds its keys in lower case: the variable "service.timeout" fills Timeout.
  VELQOR_FIELDS(Own, VELQOR_F(Timeout, "Timeout"), VELQOR_F(Flag, "Flag"))
};
// One decode of the store fills both sections, so a test can see that a source touching App leaves
// Service alone and the other way round.
struct Rec {
  Config App;
  Own Service;
  VELQOR_FIELDS(Rec, VELQOR_F(App, "App"), VELQOR_F(Service, "Service"))
};

// Cipher texts of `openssl enc -aes-256-cbc -K <hex of kKey> -iv <hex of its first 16 bytes>`.
constexpr char kKey[] = "tEst-K3y_0nly.for/unit+tests!!32";
// The text has 14 bytes, so two bytes of padding fill a single 16-byte block, which Base64 writes
// as 24 characters.
constexpr char kAesGood[] = "AES(0L90NwcRoF5Bs06IBAjjew==)";      // redis-pa$$word
constexpr char kAesWrongKey[] = "AES(EiBCu+9AO2O3G0T27WmXpg==)";  // same text, another key
// A last byte of 5 claims five padding bytes of value 5. Looking at the last byte alone would
// accept this text, so it tests that the other padding bytes are compared too.
constexpr char kAesBadPad[] = "AES(umQUSevBZRRKQ8ptWVlVjg==)";    // last byte 5, others not

// A scratch directory, a clean key store and the environment put back afterwards.
class Fixture : public testing::Test {
 protected:
  // Also clears what an earlier test in the same process, or the shell that started it, may have
  // left: a configured cipher key would turn the row that expects a missing key into a success.
  void SetUp() override {
    // The process id keeps test processes running side by side apart, and the test name does the
    // same for the tests within one process.
    dir_ = fs::temp_directory_path() /
           ("config_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Store().Reset();
    ClearSources();
    ::unsetenv(aaes::kKeyEnv);
    ::unsetenv(aaes::kKeyFileEnv);
  }
  void TearDown() override {
    // Variables are removed, not put back to an earlier value, so a test should use names that the
    // surrounding environment does not need.
    for (const auto& n : env_) ::unsetenv(n.c_str());
    ::unsetenv(aaes::kKeyEnv);
    fs::remove_all(dir_);
    Store().Reset();
    // Factories may hold references to locals of the test that added them. Those locals are gone
    // by now, so the factories must be dropped before another test calls Scan.
    ClearSources();
  }
  // Returns the full path. The name may contain a sub-directory, which is created first.
  std::string Write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a load can open it.
    std::ofstream(p) << text;
    return p.string();
  }
  void Env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    // A variable set without being recorded here would outlive its row and take part in the loads
    // that follow.
    env_.push_back(name);
  }
  void ClearEnv() {
    for (const auto& n : env_) ::unsetenv(n.c_str());
    env_.clear();
  }
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Starts a table row afresh: only its files in the directory, only its variables set.
  void Prepare(const Pairs& files, const Pairs& env) {
    // Removes the files of the row before as well, since a directory load would otherwise merge
    // them in. Added source factories and the cipher key are left as they are.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Store().Reset();
    ClearEnv();
    for (const auto& [n, t] : files) Write(n, t);
    for (const auto& [n, v] : env) Env(n, v);
  }
  fs::path dir_;
  // Names set through Env and not yet removed. A name may appear twice, which is harmless because
  // unsetting a missing variable does nothing.
  std::vector<std::string> env_;
};

using Precedence = Fixture;

// Each row is one ScanFile over the whole scratch directory: the files are merged in name order,
// then the environment goes over them.
TEST_F(Precedence, FileAgainstEnvironmentMergeAndCase) {
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // loaded as the directory
    std::vector<std::pair<std::string, std::string>> env;
    std::function<void(const Rec&)> check;
  };
  const std::vector<Row> rows = {
      {"the environment wins over the file; keys in any case",
       {{"c.yaml", "app:\n  servername: from-file\n  REDIS: {password: p1, PoolSize: 3}\n"}},
       {{"APP.Redis.PASSWORD", "p2"}},
       [](const Rec& r) {
         EXPECT_EQ(r.App.ServerName, "from-file");
         // "REDIS", "Redis" and "password", "PASSWORD" meet at the one lower-case path
         // app.redis.password, where the environment's p2 replaces p1. PoolSize sits beside it and
         // keeps the file's 3.
         EXPECT_EQ(r.App.Redis.Password, "p2");
         EXPECT_EQ(r.App.Redis.PoolSize, 3);
       }},
      {"a list given later replaces the list whole",
       {{"c.yaml", "App:\n  Redis:\n    Addrs: [a:1, b:2, c:3]\n"}},
       {{"App.Redis.Addrs", "z:9"}},
       [](const Rec& r) { EXPECT_THAT(r.App.Redis.Addrs, testing::ElementsAre("z:9")); }},
      {"maps are merged key by key",
       {{"c.yaml", "App:\n  Server:\n    Metadata: {zone: a, rack: '1'}\n    HTTP: {Port: 80}\n"}},
       {{"App.Server.Metadata.rack", "2"}, {"App.Server.HTTP.Host", "127.0.0.1"}},
       [](const Rec& r) {
         // Only rack was given again, so zone survives from the file. The pairs are expected in
         // key order.
         EXPECT_THAT(r.App.Server.Metadata,
                     testing::ElementsAre(testing::Pair("rack", "2"), testing::Pair("zone", "a")));
         EXPECT_EQ(r.App.Server.HTTP.Port, 80);
         EXPECT_EQ(r.App.Server.HTTP.Host, "127.0.0.1");
       }},
      {"files of a directory in name order; dot-files and sub-directories skipped",
       {{"10-base.json", R"({"App":{"ServerName":"base","Redis":{"Addrs":["a:1"],"Type":"x"}}})"},
        {"20-over.yaml", "app:\n  servername: over\n  redis: {type: CLUSTER}\n"},
        {".hidden.yml", "not: [valid"},
        {"sub/30-deeper.yaml", "App: {ServerName: deeper}\n"}},
       {},
       [](const Rec& r) {
         EXPECT_EQ(r.App.ServerName, "over");
         EXPECT_EQ(r.App.Redis.Type, "CLUSTER");
         // The second file names only ServerName and Type inside its maps, so the list of the
         // first file stays.
         EXPECT_THAT(r.App.Redis.Addrs, testing::ElementsAre("a:1"));
       }},
      {"environment texts are weakly typed and taken as they stand",
       {{"c.yaml", "App: {ServerName: x}\n"}},
       {{"App.Redis.PoolSize", "12"},
        {"App.PrintConfig", "true"},
        {"App.Etcd.AutoSyncInterval", "1m30s"},
        {"App.CORS.AllowOrigins", "http://a,http://b"},
        {"App.Log.Level", "5"},
        {"App.Platform", "ENC(eA==)"},
        {"service.timeout", "30"}},
       [](const Rec& r) {
         EXPECT_EQ(r.App.Redis.PoolSize, 12);
         EXPECT_TRUE(r.App.PrintConfig);
         // The duration text "1m30s" is 60 + 30 seconds.
         EXPECT_EQ(r.App.Etcd.AutoSyncInterval, std::chrono::seconds(90));
         EXPECT_THAT(r.App.CORS.AllowOrigins, testing::ElementsAre("http://a", "http://b"));
         EXPECT_EQ(r.App.Log.Level, 5u);
         // In a file the same text would be resolved to "x". From the environment it must arrive
         // unchanged.
         EXPECT_EQ(r.App.Platform, "ENC(eA==)");
         EXPECT_EQ(r.Service.Timeout, 30);
       }},
      {"a variable cannot wipe a section; names without a dot are not settings",
       {{"c.yaml", "App: {Redis: {Password: kept}}\nService: {Flag: true}\n"}},
       {{"App.Redis", "oops"}, {"SERVICE", "driver"}, {"APP", "x"}},
       [](const Rec& r) {
         // "App.Redis" has a dot and reaches the merge, but the store keeps its map and drops the
         // text "oops". "SERVICE" and "APP" have no dot and are left out while the environment is
         // read.
         EXPECT_EQ(r.App.Redis.Password, "kept");
         EXPECT_TRUE(r.Service.Flag);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Prepare(row.files, row.env);
    // A new record for each row, so that a value decoded for an earlier row cannot satisfy this
    // row's checks.
    Rec r;
    Error e = ScanFile(dir_.string(), r);
    // A failed assertion ends the whole test, not just the row; the trace above tells which row it
    // was.
    ASSERT_FALSE(e) << e.Text();
    row.check(r);
  }
}

// The prefix of the text tells which step failed: reading, turning the source into a map, or
// decoding. An error of the environment step inside ScanFile has one more prefix in front.
TEST_F(Precedence, LoadFailuresCarryTheStepMessages) {
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::pair<std::string, std::string>> env;
    std::string path;  // relative to the scratch directory; empty: the directory
    std::string want;  // the error text starts with this
  };
  const std::vector<Row> rows = {
      {"yml is not read", {{"a.yaml", "App: {}\n"}, {"b.yml", "App: {}\n"}}, {}, "",
       "load本地配置错误: 不支持的配置文件扩展名 \"yml\" (只读json和yaml): "},
      {"toml neither", {{"c.toml", "x = 1\n"}}, {}, "c.toml",
       "load本地配置错误: 不支持的配置文件扩展名 \"toml\""},
      {"missing file", {}, {}, "none.yaml", "load本地配置错误: open "},
      {"broken JSON", {{"c.json", "{\"App\": "}}, {}, "c.json", "load本地配置错误: "},
      {"broken YAML", {{"c.yaml", "App: [a, b\n"}}, {}, "c.yaml", "load本地配置错误: "},
      {"a list at the top", {{"c.json", "[1, 2]"}}, {}, "c.json",
       "解析本地配置到map错误: the settings are a list, not a map"},
      {"a file value of the wrong kind", {{"c.yaml", "App: {Redis: text}\n"}}, {}, "c.yaml",
       "配置存储解析本地配置到结构体错误: cannot decode 'App.Redis' as map from \"text\": expected a map"},
      {"an environment value of the wrong kind", {{"c.yaml", "App: {}\n"}},
       {{"App.Redis.PoolSize", "abc"}}, "c.yaml",
       "读文件配置，合并环境变量到结构体错误: 配置存储解析环境变量到结构体错误: cannot decode "
       "'App.Redis.PoolSize' as int from \"abc\": invalid syntax"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Prepare(row.files, row.env);
    Rec r;
    // In the "yml" row the whole directory is loaded, so one file with a refused extension fails
    // the load although a.yaml before it is good.
    Error e = ScanFile(row.path.empty() ? dir_.string() : (dir_ / row.path).string(), r);
    ASSERT_TRUE(e);
    // Only the beginning is compared; what follows it, such as the words after "open ", is left
    // open.
    EXPECT_THAT(e.Text(), testing::StartsWith(row.want));
  }
}

using Encoded = Fixture;

TEST_F(Encoded, EncAndAesFormsInFiles) {
  struct Row {
    std::string name;
    // The single quotes around it make YAML take brackets, "*" and "$" literally, so the value
    // itself must not contain a single quote.
    std::string value;  // written as a YAML text
    bool key = true;    // the cipher key is set
    bool ok = true;
    std::string want;  // the password read, or the error text
  };
  const std::vector<Row> rows = {
      {"ENC is Base64", "ENC(cmVkaXM=)", true, true, "redis"},
      {"ENC() is empty", "ENC()", true, true, ""},
      {"ENC without the closing bracket stays", "ENC(cmVkaXM=", true, true, "ENC(cmVkaXM="},
      {"only a prefix counts", "xENC(cmVkaXM=)", true, true, "xENC(cmVkaXM=)"},
      {"ENC with bad Base64 fails", "ENC(cmVk*XM=)", true, false,
       "load本地配置错误: 解析密码错误: illegal base64 data at input byte 4"},
      {"AES deciphers", kAesGood, true, true, "redis-pa$$word"},
      {"AES under the wrong key", kAesWrongKey, true, false,
       "load本地配置错误: 解析密码错误: 加密字符串错误！"},
      {"AES with bad padding", kAesBadPad, true, false, "load本地配置错误: 解析密码错误: 加密字符串错误！"},
      {"AES with bad Base64", "AES(0L90Nw==cRoF)", true, false,
       "load本地配置错误: 解析密码错误: illegal base64 data at input byte 8"},
      {"AES without a key", kAesGood, false, false,
       "load本地配置错误: 解析密码错误: 未设置配置值密钥: 环境变量 VELQOR_CONFIG_KEY 或 VELQOR_CONFIG_KEY_FILE"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The store outlives a load, so without this a row would be decoded together with what the row
    // before had merged.
    Store().Reset();
    // The key is set or removed for every row, so the rows do not depend on their order. The last
    // one follows rows that had a key and still expects the error for a missing one, so the key
    // must not be remembered between loads.
    if (row.key) ::setenv(aaes::kKeyEnv, kKey, 1);
    else ::unsetenv(aaes::kKeyEnv);
    std::string path = Write("c.yaml", "App:\n  Redis:\n    Password: '" + row.value +
                                           "'\n    Addrs: ['" + row.value + "', plain]\n");
    Rec r;
    Error e = ScanFile(path, r);
    if (!row.ok) {
      ASSERT_TRUE(e);
      // Byte positions count from the first character inside the brackets: in "cmVk*XM=" four good
      // characters precede the star, giving 4, and in "0L90Nw==cRoF" the text goes on after its
      // padding at position 8.
      EXPECT_EQ(e.Text(), row.want);
      continue;
    }
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(r.App.Redis.Password, row.want);
    EXPECT_THAT(r.App.Redis.Addrs, testing::ElementsAre(row.want, "plain"));  // inside lists too
  }
}

TEST_F(Encoded, BadCipherTextKeepsItsResponseErrorInTheChain) {
  ::setenv(aaes::kKeyEnv, kKey, 1);
  Rec r;
  Error e = ScanFile(Write("c.json", std::string(R"({"App":{"JWTAuth":{"SigningKey":")") + kAesBadPad + "\"}}}"), r);
  ASSERT_TRUE(e);
  // The decrypt and load steps each put their own text in front of the cipher error. The response
  // error has to stay reachable beneath both, since its code would otherwise be lost to callers.
  const auto* re = errors::AsResponse(e);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Code, 100050041);
}

TEST(DecodeDocument, FormatFollowsTheExtensionAndYAMLScalarsAreTyped) {
  auto y = DecodeDocument("/velqor/config/pro.yaml",
                          "a: 12\nb: '12'\nc: true\nd: ~\ne: 1.5\nf: 0x10\ng: text\nh: \"ENC(eA==)\"\n"
                          "i: 0123\nj: 1.50\nk: -4\n");
  ASSERT_TRUE(y.ok()) << y.error().Text();
  // "0x10", "0123" and "1.50" stay texts because as numbers they would be written back as 16, 123
  // and 1.5, while 12, 1.5 and -4 come back unchanged. Quoting keeps '12' a text but does not stop
  // the ENC form from being resolved to "x".
  EXPECT_EQ(y->dump(), R"({"a":12,"b":"12","c":true,"d":null,"e":1.5,"f":"0x10","g":"text","h":"x","i":"0123","j":"1.50","k":-4})");
  auto raw = DecodeDocument("/velqor/config/plain", "anything: here");
  ASSERT_TRUE(raw.ok());
  // The whole name, slashes included, is a single key, and the text is not parsed although it
  // looks like YAML.
  EXPECT_EQ(raw->dump(), R"({"/velqor/config/plain":"anything: here"})");
  auto j = DecodeDocument("/velqor/config/pro.json", R"({"App":{"ServerName":"x"}})");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["App"]["ServerName"], "x");
  EXPECT_FALSE(DecodeDocument("/velqor/config/pro.yml", "a: 1").ok());
}

// A source standing for the configuration centre.
class TreeSource final : public Source {
 public:
  explicit TreeSource(nlohmann::json t) : t_(std::move(t)) {}
  // Hands out a copy, so the source can be read more than once.
  Result<nlohmann::json> Read() override { return t_; }
  // With the centre's messages, a failure of this source can be told apart from one of the file or
  // environment steps.
  const SourceMessages& Messages() const override { return kEtcdMessages; }

 private:
  nlohmann::json t_;
};

using Sources = Fixture;

TEST_F(Sources, CentreBeforeFileAndEnvironmentAfterSourcesLast) {
  std::string path = Write("c.yaml",
                           "App:\n  ServerName: file\n  EtcdConfig: /velqor/config/pro.json\n"
                           "  Etcd: {Endpoints: ['127.0.0.1:1']}\n");
  Env("App.RunMode", "release");
  std::vector<std::string> seen;
  // The factory refers to seen, which must therefore live until Scan has returned.
  AddSourceBeforeFile([&](const std::string& prefix, const Etcd& etcd) -> Result<std::unique_ptr<Source>> {
    seen.push_back(prefix + " " + etcd.Endpoints.at(0));
    return std::unique_ptr<Source>(std::make_unique<TreeSource>(nlohmann::json::parse(
        R"({"App":{"ServerName":"centre","RunMode":"centre","LocaleDir":"only-centre"}})")));
  });
  AddSourceAfterEnv([&](const std::string&, const Etcd&) -> Result<std::unique_ptr<Source>> {
    return std::unique_ptr<Source>(
        std::make_unique<TreeSource>(nlohmann::json::parse(R"({"Service":{"Timeout":7}})")));
  });
  Rec r;
  // The first load finds out from the file where the centre is; its result supplies the prefix and
  // the etcd section for Scan below.
  ASSERT_FALSE(ScanFile(path, r));
  Error e = Scan(path, r.App.EtcdConfig, r.App.Etcd, r);
  ASSERT_FALSE(e) << e.Text();
  // Exactly one entry: ScanFile did not ask the factory, and Scan asked it once, with the values
  // read from the file.
  EXPECT_THAT(seen, testing::ElementsAre("/velqor/config/pro.json 127.0.0.1:1"));
  // The centre's tree goes over what the first load had stored, so this holds only because Scan
  // merges the file a second time afterwards.
  EXPECT_EQ(r.App.ServerName, "file");       // the file over the centre
  EXPECT_EQ(r.App.RunMode, "release");       // the environment over both
  EXPECT_EQ(r.App.LocaleDir, "only-centre");  // what only the centre has stays
  EXPECT_EQ(r.Service.Timeout, 7);
  // The store keeps what was merged, for readers of raw sections, under any letter case.
  EXPECT_EQ(Store().Get("APP.localeDir"), nlohmann::json("only-centre"));
  EXPECT_EQ(Store().Get("app.servername"), nlohmann::json("file"));
  // A path that leaves the tree gives no value, which differs from a stored null.
  EXPECT_EQ(Store().Get("App.NoSuch.Key"), std::nullopt);
}

TEST_F(Sources, EndpointsWithoutAPrefixOrWithAFailingCentreEndTheLoad) {
  std::string path = Write("c.yaml", "App: {Etcd: {Endpoints: ['127.0.0.1:1']}}\n");
  Rec r;
  ASSERT_FALSE(ScanFile(path, r));
  // The empty prefix is refused before any factory is asked, so none has to be added yet.
  EXPECT_EQ(Scan(path, "", r.App.Etcd, r).Text(), "读etcd配置错误: 配置中心的键前缀为空");

  AddSourceBeforeFile([](const std::string&, const Etcd&) -> Result<std::unique_ptr<Source>> {
    return errors::Wrapf(kErrEtcdConn, errors::New("context deadline exceeded"));
  });
  // The factory's own error ends the load with no further text in front.
  EXPECT_EQ(Scan(path, "/p", r.App.Etcd, r).Text(), "读配置,etcd连接创建错误: context deadline exceeded");

  // Factories add up, so the failing one would otherwise still run first and hide the case below.
  ClearSources();
  AddSourceBeforeFile([](const std::string&, const Etcd&) -> Result<std::unique_ptr<Source>> {
    return std::unique_ptr<Source>(std::make_unique<TreeSource>(nlohmann::json::parse(R"({"App":{"Redis":7}})")));
  });
  // The merge accepts the number and the decode then refuses it. The load ends there, before the
  // file step.
  EXPECT_EQ(Scan(path, "/p", r.App.Etcd, r).Text(),
            "配置存储解析etcd配置到结构体错误: cannot decode 'App.Redis' as map from number: expected a map");

  // Without endpoints the centre is not asked and the file's failure is wrapped as the
  // second file step.
  Store().Reset();
  // A new record names no endpoints, so Scan skips the centre although the factory above is still
  // installed. Were it asked, the error would be that of the etcd decode.
  Rec none;
  Write("bad.yaml", "App: {Redis: x}\n");
  EXPECT_THAT(Scan((dir_ / "bad.yaml").string(), "/p", none.App.Etcd, none).Text(),
              testing::StartsWith("合并配置文件到结构体错误: 配置存储解析本地配置到结构体错误: "));
}

}  // namespace
}  // namespace velqor::service::config
