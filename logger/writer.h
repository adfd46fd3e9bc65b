// The line writers behind the default logger.
//
// A Sink formats a record into one line and hands it to a LineWriter, which writes it whole.
// Formatting happens on the caller's thread, outside any lock; a writer holds its lock only
// for the write itself (and, for the rotated file, for the rename that starts a new file).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "logger/logger.h"

namespace velqor::logger {

// Says on standard error when a destination starts losing lines (unwritable file, full
// disk, closed pipe) and when it takes lines again, once each per failure burst, so that a
// lost log is never silent. Not locked: it is used under its writer's lock.
class LossReport {
 public:
  explicit LossReport(std::string destination) : dest_(std::move(destination)) {}
  // A line was lost; err is the errno of the failure.
  void Lost(int err);
  // A line was written.
  void Written();

 private:
  std::string dest_;
  bool failing_ = false;
  uint64_t lost_ = 0;
};

inline constexpr char kLossText[] = "logger: cannot write to %s (%s); log lines are lost until it works again\n";
inline constexpr char kRecoveredText[] = "logger: writing to %s again; %d lines were lost\n";
inline constexpr char kRotateFailedText[] =
    "logger: cannot rotate %s (%s); writing on into it and trying again every %d s\n";
inline constexpr char kRotateRecoveredText[] = "logger: rotating %s again\n";

// Writes finished lines (each ending in '\n') whole; safe from any thread.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

// The process's standard output and standard error. One writer per stream is shared by every
// sink, so that lines of different loggers never interleave.
std::shared_ptr<LineWriter> StdoutWriter();
std::shared_ptr<LineWriter> StderrWriter();

// The line forms.
enum class Format {
  kJSON,   // {"time":"...","level":"INFO","msg":"...","k":"v"}
  kText,   // time=... level=INFO msg="..." k=v
  kPlain,  // 2006/01/02 15:04:05 INFO msg k=v   (the form used before InitLogger)
};

// A sink that formats records in `format` and writes them to `out`. The time of a record is
// read from `clock` (the real clock when null).
std::shared_ptr<Sink> NewLineSink(Format format, std::shared_ptr<LineWriter> out,
                                  std::shared_ptr<Clock> clock = nullptr);

// The sink InitLogger builds from the settings.
std::shared_ptr<Sink> NewSink(const Config& c);

// Formats one record; exposed for the sink's tests and benchmarks.
void AppendRecord(std::string& out, Format format, Clock::TimePoint t, Level level,
                  std::string_view msg,
                  const std::vector<std::pair<std::string, nlohmann::json>>& fields);

// "2006-01-02T15:04:05.000-07:00" in the local zone ("Z" for offset 0).
void AppendRFC3339Millis(std::string& out, Clock::TimePoint t);

struct RotateOptions {
  std::string path;                     // the live file
  int64_t max_bytes = 100 << 20;        // a write that would pass this starts a new file
  uint64_t max_backups = 0;             // old files kept; 0 keeps all
  std::chrono::hours max_age{0};        // old files older than this are removed; 0 keeps all
  std::shared_ptr<Clock> clock;         // names and ages; the real clock when null
};

// A file that is renamed aside when it would grow past max_bytes. A renamed file is named
// <stem>-<UTC 2006-01-02T15-04-05.000><ext> and is then gzip-compressed to that name plus ".gz"
// by a worker thread of its own, so that writers never wait for compression. The worker also
// removes old files beyond max_backups or max_age. Failures to open, rename, compress or
// remove lose lines or leave files behind but never stop logging; lost lines are reported
// through a LossReport, and a file that cannot be opened is tried again at the next line. A
// rename that fails (the directory made read-only) is said once on standard error, and the
// rotation is tried again every kRotateRetry on the clock, not at every line; the file grows
// past max_bytes meanwhile.
inline constexpr std::chrono::seconds kRotateRetry{10};

class RotatingFile final : public LineWriter {
 public:
  explicit RotatingFile(RotateOptions opts);
  // Finishes pending compression and removal, then closes the file.
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  void WriteLine(std::string_view line) override;

  // Blocks until every file rotated so far is compressed and old files are removed.
  void WaitIdle();

  // The backup name for a rotation at t (exposed for tests).
  std::string BackupName(Clock::TimePoint t) const;

 private:
  bool OpenLocked(bool truncate);
  void RotateLocked();
  void RequestMill();
  void MillLoop();
  void MillOnce();

  const RotateOptions opts_;
  std::string dir_, stem_, ext_;

  std::mutex mu_;  // the writers' lock
  LossReport loss_;
  int fd_ = -1;
  bool opened_once_ = false;
  int64_t size_ = 0;
  Clock::TimePoint last_rotation_{};
  bool rotate_failing_ = false;       // the last rename failed
  Clock::TimePoint rotate_retry_at_{};  // and is not tried again before this

  std::mutex mill_mu_;
  std::condition_variable mill_cv_;
  uint64_t mill_requested_ = 0;
  uint64_t mill_done_ = 0;
  bool stop_ = false;
  std::thread mill_;
};

}  // namespace velqor::logger
