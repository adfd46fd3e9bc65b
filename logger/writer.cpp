/*
 * Turns log records into one-line text or JSON and writes them to file descriptors. A sink formats
 * into a per-thread buffer through AppendRecord, then passes the finished line to a shared
 * LineWriter, whose mutex spans the write. A failed write goes to the writer's LossReport, which
 * speaks through the standard error writer; that writer has no LossReport of its own, so the chain
 * ends there. NewSink maps the settings to a destination and a line form.
 */
#include "logger/writer.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <optional>
#include <system_error>

#include "errors/text.h"
#include "json/json.h"

namespace velqor::logger {

namespace {

// Writes all of data to fd, retrying short writes; gives up on a hard error and returns its
// errno (0 on success).
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes accepted by earlier rounds are already out, so a line reported as failed may be
      // partly written.
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

class FdWriter final : public LineWriter {
 public:
  // name: how a loss report names the stream; none for standard error, which has nowhere
  // else to report to.
  FdWriter(int fd, std::optional<std::string> name) : fd_(fd) {
    if (name) loss_.emplace(std::move(*name));
  }
  // The mutex also guards loss_, which has no lock of its own. Lost and Written then take the
  // standard error writer's mutex while this one is held; the reverse order cannot occur, because
  // that writer returns before using a LossReport.
  void WriteLine(std::string_view line) override {
    std::lock_guard lk(mu_);
    int err = WriteAll(fd_, line);
    if (!loss_) return;
    if (err) {
      loss_->Lost(err);
    } else {
      loss_->Written();
    }
  }

 private:
  const int fd_;
  std::mutex mu_;
  std::optional<LossReport> loss_;
};

const char* LevelName(Level l) {
  switch (l) {
    case Level::kError: return "ERROR";
    case Level::kWarn: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBUG";
  }
  return "INFO";
}

// localtime_r takes a process-wide lock, so each thread converts a second once and reuses it.
struct SecondCache {
  int64_t sec = INT64_MIN;
  char rfc[20];    // 2006-01-02T15:04:05
  char plain[20];  // 2006/01/02 15:04:05
  char zone[8];    // Z or +08:00
};

// The reference points at per-thread storage that the next call with a different second
// overwrites, so use it before calling again.
const SecondCache& Second(int64_t sec) {
  thread_local SecondCache c;
  if (c.sec != sec) {
    time_t tt = static_cast<time_t>(sec);
    struct tm tm;
    localtime_r(&tt, &tm);
    strftime(c.rfc, sizeof c.rfc, "%Y-%m-%dT%H:%M:%S", &tm);
    strftime(c.plain, sizeof c.plain, "%Y/%m/%d %H:%M:%S", &tm);
    long off = tm.tm_gmtoff;
    if (off == 0) {
      std::snprintf(c.zone, sizeof c.zone, "Z");
    } else {
      // The sign is taken from off because the hours can be zero: -1800 gives "-00:30". The % 100
      // holds the hours to two digits, which keeps the text within zone.
      long a = off < 0 ? -off : off;
      std::snprintf(c.zone, sizeof c.zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', (a / 3600) % 100,
                    (a % 3600) / 60);
    }
    c.sec = sec;
  }
  return c;
}

// Rounds down, also before the epoch, so ms stays within 0..999. duration_cast truncates toward
// zero: for -0.5 ms total is 0, the comparison lowers it to -1, and the result is sec -1, ms 999.
void SplitTime(Clock::TimePoint t, int64_t& sec, int& ms) {
  using namespace std::chrono;
  auto total = duration_cast<milliseconds>(t.time_since_epoch()).count();
  if (t.time_since_epoch() < duration_cast<Clock::Duration>(milliseconds(total))) --total;
  sec = total / 1000;
  ms = static_cast<int>(total % 1000);
  if (ms < 0) {
    ms += 1000;
    --sec;
  }
}

void AppendMillis(std::string& out, int ms) {
  out += '.';
  out += static_cast<char>('0' + ms / 100);
  out += static_cast<char>('0' + ms / 10 % 10);
  out += static_cast<char>('0' + ms % 10);
}

// An empty value is quoted so that it shows after the equals sign. A backslash alone does not
// force quotes; it is escaped once something else does.
bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
      ++i;
      continue;
    }
    size_t len = text::RuneLen(s, i);
    if (len == 0) return true;
    i += len;
  }
  return false;
}

// Quoted text for the key=value form: escapes quotes, backslashes and control characters and
// keeps valid UTF-8 as it is; bytes that are not UTF-8 are written as \xNN.
void AppendTextValue(std::string& out, std::string_view s) {
  if (!NeedsQuote(s)) {
    out += s;
    return;
  }
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t len = text::RuneLen(s, i);
    if (len == 1) {
      text::AppendQuotedByte(out, static_cast<unsigned char>(s[i]));
    } else if (len > 1) {
      out.append(s.data() + i, len);
    } else {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      text::AppendHexByte(out, c);
      // Steps over the one bad byte; with len left at 0 the loop would not advance.
      len = 1;
    }
    i += len;
  }
  out += '"';
}

void AppendJSONValue(std::string& out, const nlohmann::json& v) {
  if (v.is_string()) {
    json::AppendQuoted(out, v.get_ref<const std::string&>());
    return;
  }
  json::Encoder e;
  // Lends the caller's text to the encoder so that the value is appended in place, without a
  // temporary copy; the second swap hands it back.
  e.out.swap(out);
  e.Dynamic(v);  // NaN and infinities come out as null
  out.swap(e.out);
}

// Strings bypass JSON so that a plain word stays bare. Other values are rendered as JSON first, so
// an object, which contains quotation marks, ends up quoted with those escaped.
void AppendFieldText(std::string& out, const nlohmann::json& v) {
  if (v.is_string()) {
    AppendTextValue(out, v.get_ref<const std::string&>());
    return;
  }
  std::string text;
  AppendJSONValue(text, v);
  AppendTextValue(out, text);
}

class LineSink final : public Sink {
 public:
  LineSink(Format f, std::shared_ptr<LineWriter> out, std::shared_ptr<Clock> clock)
      : format_(f), out_(std::move(out)), clock_(std::move(clock)) {}

  void Write(Level level, std::string_view msg,
             const std::vector<std::pair<std::string, nlohmann::json>>& fields) override {
    thread_local std::string line;
    line.clear();
    AppendRecord(line, format_, clock_ ? clock_->Now() : std::chrono::system_clock::now(), level,
                 msg, fields);
    out_->WriteLine(line);
    // clear() keeps the capacity, so one record over 65536 bytes would otherwise pin that memory
    // for the life of the thread.
    if (line.capacity() > (64 << 10)) std::string().swap(line);  // do not keep a huge buffer
  }

 private:
  const Format format_;
  const std::shared_ptr<LineWriter> out_;
  const std::shared_ptr<Clock> clock_;
};

}  // namespace

std::shared_ptr<LineWriter> StdoutWriter() {
  static const auto w = std::make_shared<FdWriter>(STDOUT_FILENO, "standard output");
  return w;
}

std::shared_ptr<LineWriter> StderrWriter() {
  static const auto w = std::make_shared<FdWriter>(STDERR_FILENO, std::nullopt);
  return w;
}

void LossReport::Lost(int err) {
  // Counted before the early return, so the total covers the whole burst: three failures and then
  // a success give one loss message and a recovery message saying 3.
  ++lost_;
  if (failing_) return;
  failing_ = true;
  StderrWriter()->WriteLine(Sprintf(kLossText, dest_, std::error_code(err, std::generic_category()).message()));
}

void LossReport::Written() {
  if (!failing_) return;
  failing_ = false;
  StderrWriter()->WriteLine(Sprintf(kRecoveredText, dest_, lost_));
  lost_ = 0;
}

void AppendRFC3339Millis(std::string& out, Clock::TimePoint t) {
  int64_t sec;
  int ms;
  SplitTime(t, sec, ms);
  const SecondCache& c = Second(sec);
  out += c.rfc;
  AppendMillis(out, ms);
  out += c.zone;
}

// Appends without clearing out. Fields keep their given order and duplicates are not merged, so a
// field named "level" appears beside the built-in one. JSON returns early; the other two forms
// share the field loop at the end.
void AppendRecord(std::string& out, Format format, Clock::TimePoint t, Level level,
                  std::string_view msg,
                  const std::vector<std::pair<std::string, nlohmann::json>>& fields) {
  switch (format) {
    case Format::kJSON:
      out += "{\"time\":\"";
      AppendRFC3339Millis(out, t);
      out += "\",\"level\":\"";
      out += LevelName(level);
      out += "\",\"msg\":";
      json::AppendQuoted(out, msg);
      for (const auto& [k, v] : fields) {
        out += ',';
        json::AppendQuoted(out, k);
        out += ':';
        AppendJSONValue(out, v);
      }
      out += "}\n";
      return;
    case Format::kText:
      out += "time=";
      AppendRFC3339Millis(out, t);
      out += " level=";
      out += LevelName(level);
      out += " msg=";
      AppendTextValue(out, msg);
      break;
    case Format::kPlain: {
      int64_t sec;
      int ms;
      SplitTime(t, sec, ms);
      out += Second(sec).plain;
      out += ' ';
      out += LevelName(level);
      out += ' ';
      // The message stands bare in this form; a line break inside it must not split the line.
      for (char ch : msg) {
        if (ch == '\n') out += "\\n";
        else if (ch == '\r') out += "\\r";
        else out += ch;
      }
      break;
    }
  }
  for (const auto& [k, v] : fields) {
    out += ' ';
    AppendTextValue(out, k);
    out += '=';
    AppendFieldText(out, v);
  }
  out += '\n';
}

std::shared_ptr<Sink> NewLineSink(Format format, std::shared_ptr<LineWriter> out,
                                  std::shared_ptr<Clock> clock) {
  return std::make_shared<LineSink>(format, std::move(out), std::move(clock));
}

std::shared_ptr<Sink> NewSink(const Config& c) {
  std::shared_ptr<LineWriter> out;
  // "file" without a path falls through to standard output, as does an unknown Output value.
  if (c.Output == "file" && !c.OutputFile.empty()) {
    RotateOptions o;
    o.path = c.OutputFile;
    // The setting counts units of 2^20 bytes: 5 becomes 5242880, and zero or less becomes 100
    // units.
    o.max_bytes = (c.RotationSize > 0 ? c.RotationSize : 100) << 20;
    o.max_backups = c.RotationCount;
    // MaxAge is in days, so 7 becomes 168 hours; zero or less becomes 0, which turns removal by
    // age off.
    o.max_age = std::chrono::hours(24 * (c.MaxAge > 0 ? c.MaxAge : 0));
    out = std::make_shared<RotatingFile>(std::move(o));
  } else if (c.Output == "stderr") {
    out = StderrWriter();
  } else {
    out = StdoutWriter();
  }
  return NewLineSink(c.Format == "json" ? Format::kJSON : Format::kText, std::move(out));
}

}  // namespace velqor::logger
