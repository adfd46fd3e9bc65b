// The default logger as it is before InitLogger: its own process, so no other test has
// replaced it yet.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger/logger.h"

namespace velqor::logger {
namespace {

TEST(LoggerBeforeInit, WritesInfoAndAboveToStandardErrorWithoutSyslogFields) {
  EXPECT_FALSE(IsLevelEnabled(DebugLevel));
  EXPECT_TRUE(IsLevelEnabled(InfoLevel));
  std::string path = testing::TempDir() + "preinit_stderr";
  // The redirect works on the descriptor itself, so it catches the logger's output however it
  // writes to standard error. The saved duplicate puts the real stream back before the file is
  // checked.
  int saved = ::dup(STDERR_FILENO);
  int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(f, STDERR_FILENO);
  ::close(f);
  Infof("服务启动: 运行模式=%s,版本号=%s,进程号=%d", "debug", "v1", 42);
  // Below the info threshold, so it must leave no trace: MatchesRegex further down has to match
  // the whole captured text, and a third line would fail it.
  Debugf("dropped");
  WithContext(NewErrorContext(NewTagContext(Context(), "__main__"), errors::New("bad thing")))
      .Errorf("服务启动失败");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_THAT(ss.str(),
              testing::MatchesRegex(
                  "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} INFO "
                  "服务启动: 运行模式=debug,版本号=v1,进程号=42\n"
                  "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ERROR 服务启动失败 "
                  "tag=__main__ detail=\"bad thing\"\n"));
}

}  // namespace
}  // namespace velqor::logger
