/*
 * Appends log lines to a file and, when the next line would take it past the size limit, renames
 * it to a backup stamped with the UTC time and starts afresh. WriteLine does this under mu_, then
 * asks a background thread to compress and prune. That thread learns its work from the directory
 * listing alone, so it also picks up what an earlier run left, and it does the slow part without a
 * lock. The two sides share request counters and a stop flag, guarded by mill_mu_.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "errors/format.h"
#include "logger/writer.h"

namespace velqor::logger {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::string_view kGz = ".gz";
constexpr size_t kStampLen = 23;  // 2006-01-02T15-04-05.000

// 0, or the errno of the failure.
int WriteAllFd(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// Reads back the stamp that BackupName writes: 2023-11-14T22-13-20.045 becomes 1700000000 s plus
// 45 ms. A wrong length or shape returns false and leaves out untouched.
bool ParseStamp(std::string_view s, Clock::TimePoint& out) {
  if (s.size() != kStampLen) return false;
  static const char kShape[] = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kStampLen; ++i) {
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  struct tm tm = {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // timegm takes the fields as UTC, matching gmtime_r in BackupName; mktime would shift the ages
  // by the local offset.
  out = std::chrono::system_clock::from_time_t(timegm(&tm)) + milliseconds(num(20, 3));
  return true;
}

// gzip-compresses src into dst; on failure dst is removed and src kept.
bool Compress(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int outfd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (outfd < 0) {
    ::close(in);
    return false;
  }
  gzFile gz = gzdopen(outfd, "wb");
  if (!gz) {
    ::close(outfd);
    ::close(in);
    ::unlink(dst.c_str());
    return false;
  }
  bool ok = true;
  std::vector<char> buf(64 << 10);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  // The last compressed data and the trailer are written here, so a full disk may show up only
  // now, and MillOnce deletes the source on the strength of this result.
  if (gzclose(gz) != Z_OK) ok = false;  // closes outfd
  ::close(in);
  if (!ok) ::unlink(dst.c_str());
  return ok;
}

}  // namespace

// Splits the path for naming backups: logs/app.log gives logs, app and .log, while a bare driver
// gives the directory "." and no extension. The thread starts last because MillOnce reads these
// parts without a lock.
RotatingFile::RotatingFile(RotateOptions opts) : opts_(std::move(opts)), loss_(opts_.path) {
  fs::path p(opts_.path);
  dir_ = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  std::string base = p.filename().string();
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) {
    stem_ = base;
  } else {
    stem_ = base.substr(0, dot);
    ext_ = base.substr(dot);
  }
  mill_ = std::thread([this] { MillLoop(); });
}

// Requested compression is finished, not dropped: MillLoop looks at pending requests before stop_,
// so the join can take as long as a whole pass.
RotatingFile::~RotatingFile() {
  {
    std::lock_guard lk(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  {
    std::lock_guard lk(mill_mu_);
    stop_ = true;
  }
  mill_cv_.notify_all();
  mill_.join();
}

std::string RotatingFile::BackupName(Clock::TimePoint t) const {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return (fs::path(dir_) / (stem_ + "-" + stamp + ext_)).string();
}

bool RotatingFile::OpenLocked(bool truncate) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  fd_ = ::open(opts_.path.c_str(), flags, 0640);
  if (fd_ < 0) return false;
  struct stat st;
  // Starts from the file's real length, so lines kept from an earlier run count towards the limit.
  size_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  return true;
}

void RotatingFile::RotateLocked() {
  auto now = opts_.clock ? opts_.clock->Now() : std::chrono::system_clock::now();
  // After a failed rename the old descriptor stays in use until the retry time, and lines go on
  // into the oversized file.
  if (rotate_failing_ && now < rotate_retry_at_) return;
  ::close(fd_);
  fd_ = -1;
  // Names must be unique and ordered even when several rotations fall into one millisecond.
  auto t = std::chrono::time_point_cast<milliseconds>(now);
  // If the last backup was .045 and the clock still says .045, or has gone back, this one becomes
  // .046.
  if (t <= last_rotation_) t = std::chrono::time_point_cast<milliseconds>(last_rotation_) + milliseconds(1);
  std::string name = BackupName(t);
  // Both forms are checked because a compressed backup exists only as .gz, and rename would
  // silently replace a plain file of the same name.
  while (::access(name.c_str(), F_OK) == 0 || ::access((name + std::string(kGz)).c_str(), F_OK) == 0) {
    t += milliseconds(1);
    name = BackupName(t);
  }
  last_rotation_ = t;
  if (::rename(opts_.path.c_str(), name.c_str()) != 0) {
    int err = errno;
    if (!rotate_failing_) {
      StderrWriter()->WriteLine(Sprintf(kRotateFailedText, opts_.path,
                                        std::error_code(err, std::generic_category()).message(),
                                        static_cast<int64_t>(kRotateRetry.count())));
    }
    rotate_failing_ = true;
    rotate_retry_at_ = now + kRotateRetry;
    OpenLocked(false);  // keep logging into the oversized file
    return;
  }
  if (rotate_failing_) {
    rotate_failing_ = false;
    StderrWriter()->WriteLine(Sprintf(kRotateRecoveredText, opts_.path));
  }
  OpenLocked(true);
  RequestMill();
}

void RotatingFile::WriteLine(std::string_view line) {
  std::lock_guard lk(mu_);
  if (fd_ < 0) {
    bool first = !opened_once_;
    opened_once_ = true;
    if (!OpenLocked(false)) return loss_.Lost(errno);
    if (first) RequestMill();  // compress what an earlier run left uncompressed
  }
  // An empty file is not rotated, so a line longer than the limit still gets written: with a limit
  // of 10, an 11-byte line goes into an empty file and the next one rotates it. A file may reach
  // max_bytes exactly.
  if (size_ > 0 && size_ + static_cast<int64_t>(line.size()) > opts_.max_bytes) RotateLocked();
  if (fd_ < 0) return loss_.Lost(errno);  // the rotation could not open a new file
  if (int err = WriteAllFd(fd_, line.data(), line.size())) return loss_.Lost(err);
  size_ += static_cast<int64_t>(line.size());
  loss_.Written();
}

void RotatingFile::RequestMill() {
  {
    std::lock_guard lk(mill_mu_);
    ++mill_requested_;
  }
  mill_cv_.notify_all();
}

// Waits for the requests made so far, not for later ones: with three requested it returns once
// mill_done_ reaches 3, even if a fourth is pending.
void RotatingFile::WaitIdle() {
  std::unique_lock lk(mill_mu_);
  uint64_t target = mill_requested_;
  mill_cv_.wait(lk, [&] { return mill_done_ >= target; });
}

void RotatingFile::MillLoop() {
  std::unique_lock lk(mill_mu_);
  for (;;) {
    mill_cv_.wait(lk, [&] { return stop_ || mill_done_ < mill_requested_; });
    if (mill_done_ < mill_requested_) {
      // Read before unlocking, so a request that arrives during the pass stays open: if 5 was read
      // and a sixth comes in, mill_done_ becomes 5 and the loop runs again.
      uint64_t target = mill_requested_;
      lk.unlock();
      MillOnce();
      lk.lock();
      mill_done_ = target;
      mill_cv_.notify_all();
      continue;
    }
    if (stop_) return;
  }
}

void RotatingFile::MillOnce() {
  struct Backup {
    Clock::TimePoint t;
    std::string plain;  // path without ".gz"
    bool has_plain = false;
    bool has_gz = false;
  };
  std::vector<Backup> list;
  std::error_code ec;
  const std::string prefix = stem_ + "-";
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    std::string name = it->path().filename().string();
    // app-2023-11-14T22-13-20.045.log.gz loses app-, then .gz, then .log, and what is left must
    // parse as a stamp. A file that fails a step is not listed, so the pruning below leaves it
    // alone.
    std::string_view rest = name;
    if (rest.size() <= prefix.size() || rest.substr(0, prefix.size()) != prefix) continue;
    rest.remove_prefix(prefix.size());
    bool gz = rest.size() > kGz.size() && rest.substr(rest.size() - kGz.size()) == kGz;
    if (gz) rest.remove_suffix(kGz.size());
    if (rest.size() < ext_.size() || rest.substr(rest.size() - ext_.size()) != ext_) continue;
    rest.remove_suffix(ext_.size());
    Clock::TimePoint t;
    if (!ParseStamp(rest, t)) continue;
    std::string plain = (fs::path(dir_) / (prefix + std::string(rest) + ext_)).string();
    // A plain file and its .gz share one entry, so the pair counts once against max_backups.
    auto found = std::find_if(list.begin(), list.end(), [&](const Backup& b) { return b.plain == plain; });
    if (found == list.end()) {
      list.push_back({t, plain});
      found = list.end() - 1;
    }
    (gz ? found->has_gz : found->has_plain) = true;
  }
  std::sort(list.begin(), list.end(), [](const Backup& a, const Backup& b) { return a.t > b.t; });

  auto now = opts_.clock ? opts_.clock->Now() : std::chrono::system_clock::now();
  for (size_t i = 0; i < list.size(); ++i) {
    const Backup& b = list[i];
    // The list runs newest first, so with max_backups 3 the indexes 0 to 2 stay. A limit of 0
    // turns its rule off. Age comes from the stamp in the name, not from the file's own times.
    bool too_many = opts_.max_backups > 0 && i >= opts_.max_backups;
    bool too_old = opts_.max_age.count() > 0 && b.t < now - opts_.max_age;
    if (too_many || too_old) {
      if (b.has_plain) ::unlink(b.plain.c_str());
      if (b.has_gz) ::unlink((b.plain + std::string(kGz)).c_str());
      continue;
    }
    // A file that still has its plain form was never compressed, or its compression was cut
    // short (a ".gz" beside it is then incomplete and is written again).
    if (b.has_plain && Compress(b.plain, b.plain + std::string(kGz))) ::unlink(b.plain.c_str());
  }
}

}  // namespace velqor::logger
