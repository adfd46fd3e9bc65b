/*
 * Checks the settings load from files alone: masked printing against a golden file, the defaults
 * for missing or out-of-range numbers, and the once-only global load. Tests reset the shared
 * settings store before loading, so values from an earlier load do not carry over. The testdata
 * paths are relative, so the working directory matters.
 */
#include "internal/config/config.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/config/source.h"

namespace velqor::internal::config {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PrintWithJSON, MaskedGoldenHoldsNoSecret) {
  service::config::Store().Reset();
  Config c;
  Error e = Load("testdata/full.yaml", c);
  ASSERT_FALSE(e) << e.Text();
  std::string printed = PrintedJSON(c);
  // With this variable set the golden file is rewritten first, so the comparison below then checks
  // the text against itself.
  if (getenv("VELQOR_UPDATE_GOLDEN")) std::ofstream("testdata/printed.golden.json") << printed;
  EXPECT_EQ(printed, Slurp("testdata/printed.golden.json"));
  for (int i = 1; i <= 15; ++i) {
    EXPECT_THAT(printed, testing::Not(testing::HasSubstr("secret-" + std::to_string(i))));
  }
  EXPECT_THAT(printed, testing::Not(testing::HasSubstr("token-14")));
  // What is printed is a copy: the loaded settings keep their secrets.
  EXPECT_EQ(c.App.Redis.Password, "redis-secret-5");
}

TEST(Load, ServiceTimeoutZeroBecomesSixtyAndOthersStay) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("internal_config_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Row {
    std::string text;
    // The default lets rows that do not concern retries omit the last value and still expect 10.
    int64_t timeout, queue_limit, max_retry = 10;
  };
  const std::vector<Row> rows = {
      {"Service: {Timeout: 0}\n", 60, 64},
      {"App: {}\n", 60, 64},
      {"Service: {Timeout: 5}\n", 5, 64},
      {"Service: {StreamQueueLimit: 8}\n", 60, 8},
      {"Service: {StreamQueueLimit: -1}\n", 60, 64},
      {"Service: {CommandMaxRetry: 0}\n", 60, 64, 0},
      {"Service: {CommandMaxRetry: 3}\n", 60, 64, 3},
      {"Service: {CommandMaxRetry: -1}\n", 60, 64, 10},
  };
  for (const auto& [text, timeout, queue_limit, max_retry] : rows) {
    SCOPED_TRACE(text);
    service::config::Store().Reset();
    std::ofstream(dir / "c.yaml") << text;
    Config c;
    ASSERT_FALSE(Load((dir / "c.yaml").string(), c));
    EXPECT_EQ(c.Service.Timeout, timeout);
    EXPECT_EQ(c.Service.StreamQueueLimit, queue_limit);
    EXPECT_EQ(c.Service.CommandMaxRetry, max_retry);
  }
  fs::remove_all(dir);
}

TEST(Load, DebugModeAndTheOnceGuard) {
  service::config::Store().Reset();
  // The once guard lasts for the whole process, so this must be the first MustLoad call in the
  // test binary; after an earlier one, C would not be filled from this file.
  MustLoad("testdata/full.yaml");
  EXPECT_EQ(C.App.ServerName, "driver");
  EXPECT_FALSE(C.IsDebugMode());  // RunMode release
  MustLoad("testdata/does-not-exist.yaml");  // a second call does nothing, so it cannot fail
  EXPECT_EQ(C.App.ServerName, "driver");
  Config d;
  d.App.RunMode = "debug";
  EXPECT_TRUE(d.IsDebugMode());
}

}  // namespace
}  // namespace velqor::internal::config
