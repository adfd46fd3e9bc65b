/*
 * Checks rotation on real files in throwaway directories. RunWriters pushes numbered records from
 * several threads through the default logger, then reads the backups and the live file back in
 * time order to look for lost, torn or reordered lines. The other tests fix the names, pruning,
 * retry after a failed rename and the configured path through InitLogger, with a manual clock
 * where time matters. Compression runs on another thread, so final backup checks come after
 * WaitIdle or after the file object is gone.
 */
#include <linux/capability.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger/logger.h"
#include "logger/writer.h"

namespace velqor::logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;

// The process id in the name keeps test processes that run side by side apart. What an earlier
// process with the same id left behind is cleared first.
class TempDir {
 public:
  explicit TempDir(const std::string& name)
      : path_(fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string ReadPlain(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads a gzip file with zlib; fails the test when it is not a whole gzip stream.
std::string ReadGz(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  EXPECT_NE(f, nullptr) << p;
  if (!f) return {};
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, n);
  // A stream that was cut short can also end with n at 0, so the zlib error state is needed to
  // tell it from a whole one.
  int err = 0;
  gzerror(f, &err);
  EXPECT_EQ(n, 0) << p;
  EXPECT_EQ(err, Z_OK) << p;
  gzclose(f);
  return out;
}

struct Listing {
  std::vector<fs::path> gz, plain_backups;
  fs::path live;
};

// Whatever is neither the live file nor a .gz counts as a plain backup, foreign files included.
// Directory order is unspecified, hence the sort, which puts the archives in time order because
// their stamps are zero-padded.
Listing List(const fs::path& dir, const std::string& live_name) {
  Listing l;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n == live_name) l.live = e.path();
    else if (n.ends_with(".gz")) l.gz.push_back(e.path());
    else l.plain_backups.push_back(e.path());
  }
  std::sort(l.gz.begin(), l.gz.end());
  return l;
}

// 8 writers log 10,000 numbered JSON records each through the default logger into a file that
// rotates every few KiB; returns the lines found afterwards, per thread in file order.
std::map<int, std::vector<int>> RunWriters(const fs::path& dir, uint64_t keep, int64_t max_bytes,
                                           size_t* files_seen, size_t* backup_count) {
  constexpr int kThreads = 8, kLines = 10000;
  auto rf = std::make_shared<RotatingFile>(
      RotateOptions{(dir / "app.log").string(), max_bytes, keep, hours(0), nullptr});
  SetSink(NewLineSink(Format::kJSON, rf), InfoLevel, {"driver", ""});
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop variable moves on while the thread runs.
    ts.emplace_back([t] {
      Logger l = WithContext(NewTagContext(Context(), "w" + std::to_string(t))).WithField("t", t);
      for (int i = 0; i < kLines; ++i) l.WithField("i", i).Infof("record %d of writer %d", i, t);
    });
  }
  for (auto& t : ts) t.join();
  // The sink is replaced after the writers have joined, so no more of their lines can reach rf and
  // WaitIdle covers the last rotation they caused.
  SetSink(NewLineSink(Format::kText, StderrWriter()), ErrorLevel);
  rf->WaitIdle();

  Listing l = List(dir, "app.log");
  // The message is evaluated only when the check fails, so element 0 exists whenever it is read.
  EXPECT_TRUE(l.plain_backups.empty()) << "uncompressed backup left: " << l.plain_backups[0];
  *backup_count = l.gz.size();
  std::map<int, std::vector<int>> seen;
  // Oldest first: backup names sort by their time stamps, the live file comes last.
  std::vector<std::string> texts;
  for (const auto& p : l.gz) {
    std::string s = ReadGz(p);
    // Holds because these records are far shorter than max_bytes; a single line longer than the
    // limit would make an oversized file.
    EXPECT_LE(s.size(), static_cast<size_t>(max_bytes)) << p;
    texts.push_back(std::move(s));
  }
  texts.push_back(ReadPlain(l.live));
  *files_seen = texts.size();
  for (const auto& text : texts) {
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) {
        ADD_FAILURE() << "torn line: " << line;
        continue;
      }
      int t = j["t"], i = j["i"];
      EXPECT_EQ(j["msg"], "record " + std::to_string(i) + " of writer " + std::to_string(t));
      EXPECT_EQ(j["tag"], "w" + std::to_string(t));
      seen[t].push_back(i);
    }
  }
  return seen;
}

TEST(RotatingFile, EightWritersLoseNoLineAcrossRotations) {
  TempDir dir("rotate_all");
  size_t files = 0, backups = 0;
  // With keep 0 and an age of 0 neither pruning rule applies, so the full 80,000 records must come
  // back.
  auto seen = RunWriters(dir.path(), 0, 32 << 10, &files, &backups);
  EXPECT_GT(backups, 100u);  // about 19 MB of lines in 32 KiB files
  ASSERT_EQ(seen.size(), 8u);
  for (const auto& [t, seq] : seen) {
    ASSERT_EQ(seq.size(), 10000u) << "writer " << t;
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(seq[i], i) << "writer " << t;  // in order, once each
  }
}

TEST(RotatingFile, KeepsOnlyTheNewestBackups) {
  TempDir dir("rotate_keep");
  size_t files = 0, backups = 0;
  auto seen = RunWriters(dir.path(), 3, 32 << 10, &files, &backups);
  EXPECT_EQ(backups, 3u);
  ASSERT_FALSE(seen.empty());
  // Goes over the writers that were found, not a fixed eight: one that finished early may have had
  // its records pruned entirely. An entry exists only once a record was added, so back() is valid.
  for (const auto& [t, seq] : seen) {
    // What survives of a writer is the end of its run, without gaps.
    EXPECT_EQ(seq.back(), 9999);
    for (size_t k = 1; k < seq.size(); ++k) ASSERT_EQ(seq[k], seq[k - 1] + 1) << "writer " << t;
  }
}

TEST(RotatingFile, BackupNamesCarryTheUtcTimeAndStayUniqueWithinOneMillisecond) {
  TempDir dir("rotate_names");
  auto clock = std::make_shared<ManualClock>(Clock::TimePoint(std::chrono::seconds(1700000000) +
                                                              milliseconds(45)));
  {
    RotatingFile rf({(dir.path() / "app.log").string(), 10, 0, hours(0), clock});
    EXPECT_EQ(fs::path(rf.BackupName(clock->Now())).filename(), "app-2023-11-14T22-13-20.045.log");
    // The lines are 11 bytes and the limit is 10. The first goes into the empty file and the other
    // three rotate before writing, which leaves three backups and one live line.
    for (int i = 0; i < 4; ++i) rf.WriteLine("0123456789\n");  // each line fills a file
    rf.WaitIdle();
  }
  Listing l = List(dir.path(), "app.log");
  std::vector<std::string> names;
  for (const auto& p : l.gz) names.push_back(p.filename().string());
  // The clock stands still at .045, so the second and third names come from adding a millisecond
  // to the previous rotation's time.
  EXPECT_THAT(names, testing::ElementsAre("app-2023-11-14T22-13-20.045.log.gz",
                                          "app-2023-11-14T22-13-20.046.log.gz",
                                          "app-2023-11-14T22-13-20.047.log.gz"));
  for (const auto& p : l.gz) EXPECT_EQ(ReadGz(p), "0123456789\n");
  EXPECT_EQ(ReadPlain(l.live), "0123456789\n");

  // A file name without a dot has no extension, so the stamp ends the backup name.
  RotatingFile bare({(dir.path() / "driver").string(), 10, 0, hours(0), clock});
  EXPECT_EQ(fs::path(bare.BackupName(clock->Now())).filename(), "driver-2023-11-14T22-13-20.045");
}

TEST(RotatingFile, RemovesOldBackupsAndFinishesCompressionLeftBehind) {
  TempDir dir("rotate_age");
  auto clock = std::make_shared<ManualClock>();
  const auto now = clock->Now();
  RotateOptions o{(dir.path() / "app.log").string(), 1 << 20, 0, hours(24 * 7), clock};
  auto touch = [](const std::string& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  };
  std::string old_gz, old_plain, recent, recent_partial, foreign1, foreign2;
  {
    // Used for its names only. Without a WriteLine no pass is requested, so nothing is pruned
    // while the files are being set up.
    RotatingFile namer(o);
    old_gz = namer.BackupName(now - hours(24 * 8)) + ".gz";
    old_plain = namer.BackupName(now - hours(24 * 10));
    recent = namer.BackupName(now - hours(24 * 6));
  }
  touch(old_gz, "old");
  touch(old_plain, "older");
  touch(recent, "recent line\n");
  touch(recent + ".gz", "cut sho");  // compression interrupted by an earlier stop
  foreign1 = (dir.path() / "app-notatime.log").string();
  foreign2 = (dir.path() / "other.log").string();
  touch(foreign1, "x");
  touch(foreign2, "y");
  {
    RotatingFile rf(o);
    // The first line opens the file and requests the pass that handles the leftovers; at five
    // bytes it is far from causing a rotation itself.
    rf.WriteLine("live\n");
    rf.WaitIdle();
  }
  EXPECT_FALSE(fs::exists(old_gz));
  EXPECT_FALSE(fs::exists(old_plain));
  EXPECT_FALSE(fs::exists(recent));
  ASSERT_TRUE(fs::exists(recent + ".gz"));
  // The full text shows that the archive was made again from the plain file, not kept as the cut
  // one.
  EXPECT_EQ(ReadGz(recent + ".gz"), "recent line\n");
  // This name has the app- prefix but no valid stamp, and the next lacks the prefix; either is
  // enough to be left alone.
  EXPECT_TRUE(fs::exists(foreign1));
  EXPECT_TRUE(fs::exists(foreign2));
  EXPECT_EQ(ReadPlain(dir.path() / "app.log"), "live\n");
}

// Takes from the calling thread (capabilities are per thread) the power to pass over file
// permissions, so that a directory without write permission refuses it as it would anyone
// but root. Only the effective set changes; the thread's end discards it.
bool DropPermissionOverride() {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &head, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    // The sets are split into 32-bit words, so capability 3 is bit 3 of data[0]. They were read
    // first so that the other bits go back unchanged.
    data[cap / 32].effective &= ~(1u << (cap % 32));
  }
  return ::syscall(SYS_capset, &head, data) == 0;
}

TEST(RotatingFile, ARenameThatFailsIsSaidOnceAndTriedAgainOnATimer) {
  TempDir dir("rotate_readonly");
  auto clock = std::make_shared<ManualClock>();
  const fs::path live = dir.path() / "app.log";
  const std::string line = std::string(99, 'x') + "\n";
  auto backups = [&] { return List(dir.path(), "app.log").gz.size() + List(dir.path(), "app.log").plain_backups.size(); };
  std::string err;
  size_t grown = 0, while_waiting = 0, after_retry = 0;
  // Runs in its own thread so that the lowered capabilities don't stay with the test's main
  // thread. The compression thread is started from here and inherits them.
  std::thread writer([&] {
    ASSERT_TRUE(DropPermissionOverride());
    RotatingFile rf({live.string(), 1000, 0, hours(0), clock});
    rf.WriteLine(line);
    testing::internal::CaptureStderr();
    // Renaming needs write permission on the directory, while reopening the existing file does
    // not. The first line was written earlier because creating the file would be refused now.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    for (int i = 0; i < 30; ++i) rf.WriteLine(line);  // three times the rotation size
    grown = fs::file_size(live);
    fs::permissions(dir.path(), fs::perms::owner_all);
    // The directory is writable again but the clock has not moved, so the retry time still holds
    // the rename back.
    rf.WriteLine(line);
    while_waiting = backups();
    // Moving by exactly kRotateRetry is enough, because the wait applies only while now is before
    // the retry time. The next line then rotates the 32 earlier ones away and is alone in the live
    // file.
    clock->Advance(kRotateRetry);
    rf.WriteLine(line);
    err = testing::internal::GetCapturedStderr();
    // Counted once the backup's compression is over: while it runs, the plain backup and its
    // archive are both there.
    rf.WaitIdle();
    after_retry = backups();
  });
  writer.join();
  // Repeated here in case the thread left early on a failed assertion; otherwise TempDir might be
  // unable to remove its contents.
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(grown, 31 * line.size()) << "no line is lost while the rename fails";
  size_t said = 0;
  for (size_t at = err.find("cannot rotate"); at != std::string::npos; at = err.find("cannot rotate", at + 1)) ++said;
  EXPECT_EQ(said, 1u) << err;
  EXPECT_THAT(err, testing::HasSubstr(live.string())) << err;
  EXPECT_EQ(while_waiting, 0u) << "the rename is not tried again at the next line";
  EXPECT_EQ(after_retry, 1u) << "but once the retry time has come";
  EXPECT_THAT(err, testing::HasSubstr("rotating " + live.string() + " again")) << err;
  EXPECT_EQ(ReadPlain(live), line);
}

TEST(RotatingFile, ZcatReadsRotatedFilesWrittenThroughInitLogger) {
  TempDir dir("rotate_zcat");
  Config c;
  c.Level = 4;
  c.Format = "json";
  c.Output = "file";
  c.OutputFile = (dir.path() / "svc.log").string();
  c.RotationSize = 1;  // megabytes
  c.RotationCount = 5;
  InitLogger(c);
  const std::string pad(200, 'x');
  for (int i = 0; i < 6000; ++i) Infof("%d %s", i, pad);  // about 1.6 MB
  // Replacing the default releases the file, which finishes its compression first.
  SetSink(NewLineSink(Format::kText, StderrWriter()), ErrorLevel);
  Listing l = List(dir.path(), "svc.log");
  ASSERT_EQ(l.gz.size(), 1u);
  EXPECT_TRUE(l.plain_backups.empty());
  FILE* p = ::popen(("zcat '" + l.gz[0].string() + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives zcat's exit status, so a damaged archive fails here even if some text came out.
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out, ReadGz(l.gz[0]));
  EXPECT_LE(out.size(), 1u << 20);
  // Rotation happens when the next record would not fit, so the backup ends within one record of
  // the limit. A record is about 270 bytes, hence the margin of 300.
  EXPECT_GT(out.size(), (1u << 20) - 300);
  auto first = nlohmann::json::parse(out.substr(0, out.find('\n')));
  EXPECT_EQ(first["msg"], "0 " + pad);
  std::string live = ReadPlain(l.live);
  EXPECT_THAT(live, testing::EndsWith("\"msg\":\"5999 " + pad + "\"}\n"));
}

}  // namespace
}  // namespace velqor::logger
