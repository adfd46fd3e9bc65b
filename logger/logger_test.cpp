#include "logger/logger.h"

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger/writer.h"

namespace velqor::logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Golden lines use a fixed zone (UTC+8, no daylight saving) and a fixed instant.
const bool kZone = [] {
  setenv("TZ", "CST-8", 1);
  tzset();
  return true;
}();
const Clock::TimePoint kT0 = Clock::TimePoint(seconds(1700000000) + milliseconds(7));
constexpr const char* kTime = "2023-11-15T06:13:20.007+08:00";

class MemoryWriter final : public LineWriter {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Installs a line sink over memory for the test's life and puts an inert one back after.
class Capture {
 public:
  Capture(Format f, LogLevel level, Syslog syslog = {})
      : mem_(std::make_shared<MemoryWriter>()), clock_(std::make_shared<ManualClock>(kT0)) {
    SetSink(NewLineSink(f, mem_, clock_), level, std::move(syslog));
  }
  ~Capture() { SetSink(NewLineSink(Format::kText, std::make_shared<MemoryWriter>()), InfoLevel); }
  std::vector<std::string> Lines() { return mem_->Lines(); }

 private:
  std::shared_ptr<MemoryWriter> mem_;
  std::shared_ptr<ManualClock> clock_;
};

const Syslog kSys{"driver", "p-default"};

struct GoldenCase {
  std::string name;
  std::function<void()> log;
  std::string json;  // expected line without the time prefix and the trailing newline
  std::string text;
};

TEST(LoggerGolden, ContextFieldsComeOutInFixedOrderWithQuoting) {
  const Context bg;
  std::vector<GoldenCase> cases = {
      {"module function carries no fields", [] { Infof("启动 %s,%d", "x", 3); },
       R"("level":"INFO","msg":"启动 x,3"})", R"(level=INFO msg="启动 x,3")"},
      {"empty context carries logType, service and the default project",
       [&] { WithContext(bg).Warnf("w"); },
       R"("level":"WARN","msg":"w","logType":"__syslog__","service":"driver","projectId":"p-default"})",
       R"(level=WARN msg=w logType=__syslog__ service=driver projectId=p-default)"},
      {"every context function, bound in scrambled order",
       [&] {
         Context c = NewFlowContext(bg, "f1");
         c = NewErrorContext(c, errors::New("boom: x=1"));
         c = NewTDContext(c, "t1", "d1");
         c = NewTagContext(c, "__main__");
         c = NewGroupContext(c, "g1");
         c = c.WithTrace("0af7651916cd43dd8448eb211c80319c", "b7ad6b7169203331");
         c = NewPMContext(c, "p1", "驱动");
         WithContext(c).Errorf("failed %d", 7);
       },
       R"("level":"ERROR","msg":"failed 7","tag":"__main__","traceId":"0af7651916cd43dd8448eb211c80319c","spanId":"b7ad6b7169203331","logType":"__syslog__","service":"driver","module":"驱动","projectId":"p1","table":"t1","group":"g1","tableData":"d1","flow":"f1","detail":"boom: x=1"})",
       R"(level=ERROR msg="failed 7" tag=__main__ traceId=0af7651916cd43dd8448eb211c80319c spanId=b7ad6b7169203331 logType=__syslog__ service=driver module=驱动 projectId=p1 table=t1 group=g1 tableData=d1 flow=f1 detail="boom: x=1")"},
      {"the nearest value of a key wins; zero trace ids are left out",
       [&] {
         Context c = NewProjectContext(bg, "old");
         c = c.WithTrace("00000000000000000000000000000000", "0000000000000000");
         c = NewModuleContext(NewTableContext(c, "tb"), "m");
         c = NewProjectContext(c, "new");
         WithContext(c).Infof("x");
       },
       R"("level":"INFO","msg":"x","logType":"__syslog__","service":"driver","module":"m","projectId":"new","table":"tb"})",
       R"(level=INFO msg=x logType=__syslog__ service=driver module=m projectId=new table=tb)"},
      {"the logger's own error adds suggest and focus; a later plain error drops them",
       [&] {
         Context c = NewErrorContext(NewTableContext(bg, "t"),
                                     NewLogError("no table", "create it", "t"));
         WithContext(c).Errorf("a");
         WithContext(NewErrorContext(c, errors::New("plain"))).Errorf("b");
         WithContext(NewErrorContext(c, Error())).Errorf("c");
       },
       R"("level":"ERROR","msg":"a","logType":"__syslog__","service":"driver","projectId":"p-default","table":"t","suggest":"create it","focus":"t","detail":"no table"})"
       "\n"
       R"("level":"ERROR","msg":"b","logType":"__syslog__","service":"driver","projectId":"p-default","table":"t","detail":"plain"})"
       "\n"
       R"("level":"ERROR","msg":"c","logType":"__syslog__","service":"driver","projectId":"p-default","table":"t","suggest":"create it","focus":"t","detail":"no table"})",
       R"(level=ERROR msg=a logType=__syslog__ service=driver projectId=p-default table=t suggest="create it" focus=t detail="no table")"
       "\n"
       R"(level=ERROR msg=b logType=__syslog__ service=driver projectId=p-default table=t detail=plain)"
       "\n"
       R"(level=ERROR msg=c logType=__syslog__ service=driver projectId=p-default table=t suggest="create it" focus=t detail="no table")"},
      {"data comes last, JSON-encoded; fields bound earlier stay first",
       [&] {
         NewDataContext(NewFlowContext(bg, "f"),
                        nlohmann::json{{"b", "<a&b>"}, {"a", 1.5}, {"n", nullptr}})
             .Infof("d");
         WithField("k", 3).WithContext(NewTagContext(bg, "t")).WithField("z", true).Infof("o");
       },
       R"("level":"INFO","msg":"d","logType":"__syslog__","service":"driver","projectId":"p-default","flow":"f","data":{"a":1.5,"b":"\u003ca\u0026b\u003e","n":null}})"
       "\n"
       R"("level":"INFO","msg":"o","k":3,"tag":"t","logType":"__syslog__","service":"driver","projectId":"p-default","z":true})",
       R"(level=INFO msg=d logType=__syslog__ service=driver projectId=p-default flow=f data="{\"a\":1.5,\"b\":\"\\u003ca\\u0026b\\u003e\",\"n\":null}")"
       "\n"
       R"(level=INFO msg=o k=3 tag=t logType=__syslog__ service=driver projectId=p-default z=true)"},
      {"quotes, line breaks, '=' and empty values are quoted; plain UTF-8 is not",
       [&] {
         WithField("q", "say \"hi\"")
             .WithField("e", "")
             .WithField("eq", "a=b")
             .WithField("ctl", std::string("a\tb\x01", 4))
             .WithField("bad", std::string("\xff", 1))
             .Infof("line1\nline2");
       },
       R"("level":"INFO","msg":"line1\nline2","q":"say \"hi\"","e":"","eq":"a=b","ctl":"a\tb\u0001","bad":"\ufffd"})",
       R"(level=INFO msg="line1\nline2" q="say \"hi\"" e="" eq="a=b" ctl="a\tb\x01" bad="\xff")"},
      {"ln forms join the operands with one blank",
       [&] {
         Infoln("a", 1);
         Default().Warnln("x", 2.5, true);
       },
       R"("level":"INFO","msg":"a 1"})"
       "\n"
       R"("level":"WARN","msg":"x 2.5 true"})",
       R"(level=INFO msg="a 1")"
       "\n"
       R"(level=WARN msg="x 2.5 true")"},
  };

  for (Format f : {Format::kJSON, Format::kText}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (f == Format::kJSON ? " (json)" : " (text)"));
      std::string got;
      {
        Capture cap(f, DebugLevel, kSys);
        c.log();
        for (const auto& l : cap.Lines()) {
          std::string prefix = f == Format::kJSON ? std::string("{\"time\":\"") + kTime + "\","
                                                  : std::string("time=") + kTime + " ";
          ASSERT_EQ(l.substr(0, prefix.size()), prefix) << l;
          ASSERT_EQ(l.back(), '\n');
          if (!got.empty()) got += '\n';
          got += l.substr(prefix.size(), l.size() - prefix.size() - 1);
        }
      }
      EXPECT_EQ(got, f == Format::kJSON ? c.json : c.text);
    }
  }
}

TEST(LoggerGolden, TimeIsLocalWithMillisecondsAndZuluAtOffsetZero) {
  std::string s;
  AppendRFC3339Millis(s, Clock::TimePoint(seconds(1700000000) + milliseconds(120)));
  EXPECT_EQ(s, "2023-11-15T06:13:20.120+08:00");
  setenv("TZ", "UTC0", 1);
  tzset();
  s.clear();
  // Another second, so that the per-second cache reads the new zone.
  AppendRFC3339Millis(s, Clock::TimePoint(seconds(1700000001)));
  setenv("TZ", "CST-8", 1);
  tzset();
  EXPECT_EQ(s, "2023-11-14T22:13:21.000Z");
}

TEST(LoggerGolden, PlainFormIsDateTimeLevelMessageFields) {
  std::string s;
  AppendRecord(s, Format::kPlain, kT0, Level::kWarn, "two\nlines",
               {{"tag", "__main__"}, {"detail", "x y"}});
  EXPECT_EQ(s, "2023/11/15 06:13:20 WARN two\\nlines tag=__main__ detail=\"x y\"\n");
}

TEST(LoggerThreshold, ConfiguredLevelSelectsRecordLevels) {
  // Written record levels per configured level, in the order debug, info, warn, error.
  const std::vector<std::pair<LogLevel, std::string>> table = {
      {0, "---E"}, {1, "---E"}, {2, "---E"}, {3, "--WE"},
      {4, "-IWE"}, {5, "DIWE"}, {6, "-IWE"}, {7, "-IWE"},
  };
  for (const auto& [level, want] : table) {
    SCOPED_TRACE("level " + std::to_string(level));
    Capture cap(Format::kText, level);
    Logger l = WithContext(Context());
    l.Debugf("D");
    l.Infof("I");
    l.Warnf("W");
    l.Errorf("E");
    Debugf("D");
    Infof("I");
    Warnf("W");
    Errorf("E");
    std::string got_logger, got_module;
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size() % 2, 0u);
    for (size_t i = 0; i < lines.size(); ++i) {
      // msg=X is the last pair of these records
      std::string& dst = i < lines.size() / 2 ? got_logger : got_module;
      dst += lines[i][lines[i].size() - 2];
    }
    std::string expect;
    for (char c : want) {
      if (c != '-') expect += c;
    }
    EXPECT_EQ(got_logger, expect);
    EXPECT_EQ(got_module, expect);
    std::string enabled;
    const std::pair<LogLevel, char> asked[] = {{DebugLevel, 'D'}, {InfoLevel, 'I'}, {WarnLevel, 'W'}, {ErrorLevel, 'E'}};
    for (const auto& [lv, letter] : asked) {
      EXPECT_EQ(IsLevelEnabled(lv), l.IsLevelEnabled(lv));
      enabled += IsLevelEnabled(lv) ? letter : '-';
    }
    EXPECT_EQ(enabled, want);
  }
}

TEST(LoggerThreshold, DerivedLoggersKeepTheWriterTheyWereMadeWith) {
  auto first = std::make_shared<MemoryWriter>();
  SetSink(NewLineSink(Format::kText, first), InfoLevel);
  Logger before = WithContext(NewTagContext(Context(), "t"));
  Capture cap(Format::kText, ErrorLevel);
  before.Infof("to the first");
  Infof("dropped by the new level");
  Errorf("to the second");
  ASSERT_EQ(first->Lines().size(), 1u);
  EXPECT_THAT(first->Lines()[0], testing::HasSubstr("msg=\"to the first\" tag=t"));
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_THAT(cap.Lines()[0], testing::HasSubstr("msg=\"to the second\""));
}

TEST(LoggerThreshold, ConcurrentRecordsAndSwapsKeepLinesWhole) {
  auto a = std::make_shared<MemoryWriter>();
  auto b = std::make_shared<MemoryWriter>();
  std::atomic<bool> stop{false};
  SetSink(NewLineSink(Format::kJSON, a), InfoLevel, kSys);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) WithContext(NewTagContext(Context(), "w")).Infof("%d-%d", t, i);
    });
  }
  std::thread swapper([&] {
    for (int i = 0; !stop.load(); ++i) {
      SetSink(NewLineSink(Format::kJSON, i % 2 ? a : b), InfoLevel, kSys);
    }
  });
  for (auto& t : ts) t.join();
  stop = true;
  swapper.join();
  auto lines = a->Lines();
  auto more = b->Lines();
  lines.insert(lines.end(), more.begin(), more.end());
  EXPECT_EQ(lines.size(), 8000u);
  for (const auto& l : lines) {
    ASSERT_TRUE(nlohmann::json::accept(l)) << l;
    ASSERT_EQ(std::count(l.begin(), l.end(), '\n'), 1);
  }
  SetSink(NewLineSink(Format::kText, std::make_shared<MemoryWriter>()), InfoLevel);
}

// Points fd at a fresh file for the life of the object and gives its contents back.
class FdCapture {
 public:
  FdCapture(int fd, const fs::path& file) : fd_(fd), file_(file) {
    saved_ = ::dup(fd);
    int f = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(f, fd);
    ::close(f);
  }
  ~FdCapture() { Restore(); }
  std::string Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
    std::ifstream in(file_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_;
  fs::path file_;
  int saved_ = -1;
};

// Points fd at a device (or file) for the life of the object, reading nothing back.
class FdRedirect {
 public:
  FdRedirect(int fd, const char* path) : fd_(fd), saved_(::dup(fd)) {
    int f = ::open(path, O_WRONLY);
    ::dup2(f, fd);
    ::close(f);
  }
  ~FdRedirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_, saved_;
};

TEST(LossReport, AFullStandardOutputIsReportedOnStandardErrorOncePerBurst) {
  fs::path dir = fs::temp_directory_path() / ("logger_loss_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto out = StdoutWriter();
  std::string err, written;
  {
    FdCapture ce(STDERR_FILENO, dir / "stderr");
    auto burst = [&](int lines) {
      FdRedirect full(STDOUT_FILENO, "/dev/full");
      for (int i = 0; i < lines; ++i) out->WriteLine("lost\n");
    };
    auto served = [&](const char* line) {
      FdCapture co(STDOUT_FILENO, dir / "stdout");
      out->WriteLine(line);
      written += co.Restore();
    };
    burst(3);
    served("back\n");
    served("still\n");
    burst(1);
    served("again\n");
    err = ce.Restore();
  }
  EXPECT_EQ(written, "back\nstill\nagain\n") << "logging goes on once the output takes lines";
  const std::string enospc = std::error_code(ENOSPC, std::generic_category()).message();
  EXPECT_EQ(err, Sprintf(kLossText, "standard output", enospc) +
                     Sprintf(kRecoveredText, "standard output", 3) +
                     Sprintf(kLossText, "standard output", enospc) +
                     Sprintf(kRecoveredText, "standard output", 1));
  fs::remove_all(dir);
}

TEST(LossReport, ARotatedFileThatCannotBeOpenedIsReportedAndOpenedOnceItCan) {
  fs::path dir = fs::temp_directory_path() / ("logger_loss_file_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // A plain file where the log's directory should be: the open fails as root too.
  fs::path blocker = dir / "logs";
  std::ofstream(blocker) << "x";
  std::string path = (blocker / "a.log").string();
  std::string err;
  {
    RotateOptions o;
    o.path = path;
    RotatingFile f(o);
    FdCapture ce(STDERR_FILENO, dir / "stderr");
    f.WriteLine("lost 1\n");
    f.WriteLine("lost 2\n");
    fs::remove(blocker);
    f.WriteLine("kept\n");
    err = ce.Restore();
  }
  const std::string enotdir = std::error_code(ENOTDIR, std::generic_category()).message();
  EXPECT_EQ(err, Sprintf(kLossText, path, enotdir) + Sprintf(kRecoveredText, path, 2));
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "kept\n");
  fs::remove_all(dir);
}

TEST(InitLogger, OutputAndFormatFollowTheSettings) {
  fs::path dir = fs::temp_directory_path() / ("logger_init_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct Row {
    std::string output, file, format;
    char where;  // o: stdout, e: stderr, f: the file
    bool json;
  };
  const std::vector<Row> rows = {
      {"file", (dir / "logs" / "a.log").string(), "json", 'f', true},
      {"file", "", "json", 'o', true},
      {"stderr", "", "JSON", 'e', false},
      {"STDERR", "", "", 'o', false},
      {"", "", "text", 'o', false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE("output=" + r.output + " file=" + r.file + " format=" + r.format);
    std::string out, err;
    {
      FdCapture co(STDOUT_FILENO, dir / "stdout");
      FdCapture ce(STDERR_FILENO, dir / "stderr");
      Config c;
      c.Level = 4;
      c.Output = r.output;
      c.OutputFile = r.file;
      c.Format = r.format;
      c.Syslog = {"svc", "proj"};
      InitLogger(c);
      WithContext(Context()).Infof("hello");
      Debugf("not written at level 4");
      SetSink(NewLineSink(Format::kText, std::make_shared<MemoryWriter>()), InfoLevel);
      out = co.Restore();
      err = ce.Restore();
    }
    std::string file;
    if (!r.file.empty()) {
      std::ifstream in(r.file);
      std::stringstream ss;
      ss << in.rdbuf();
      file = ss.str();
    }
    std::string& got = r.where == 'o' ? out : r.where == 'e' ? err : file;
    for (std::string* s : {&out, &err, &file}) {
      if (s != &got) {
        EXPECT_EQ(*s, "");
      }
    }
    ASSERT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
    if (r.json) {
      auto j = nlohmann::json::parse(got);
      EXPECT_EQ(j["msg"], "hello");
      EXPECT_EQ(j["logType"], "__syslog__");
      EXPECT_EQ(j["service"], "svc");
      EXPECT_EQ(j["projectId"], "proj");
    } else {
      EXPECT_THAT(got, testing::MatchesRegex(
                           "time=[-0-9T:.+]+ level=INFO msg=hello logType=__syslog__ service=svc "
                           "projectId=proj\n"));
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velqor::logger
