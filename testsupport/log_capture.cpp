/*
 * Every record goes into one vector under a mutex, and the queries return copies or counts taken
 * under that lock, so a result stays valid while other threads keep logging. Write adds records
 * and signals the condition variable that WaitFor sleeps on. Take empties the vector, so later
 * queries and waits see only what was written after it.
 */
#include "testsupport/log_capture.h"

namespace velqor::testsupport {

std::string LogRecord::Field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    // With duplicate keys the first one wins; a text comes back without JSON quotes.
    if (k == key) return v.is_string() ? v.get<std::string>() : v.dump();
  }
  return "";
}

std::string LogRecord::Line() const {
  std::string line = msg;
  // dump keeps the quotes on texts: message "done" with id "a" gives done id="a".
  for (const auto& [k, v] : fields) line += " " + k + "=" + v.dump();
  return line;
}

void LogCapture::Write(logger::Level level, std::string_view msg,
                       const std::vector<std::pair<std::string, nlohmann::json>>& fields) {
  {
    std::lock_guard lk(mu_);
    records_.push_back({level, std::string(msg), fields});
  }
  // Signalled after the lock is released, so a woken waiter need not block on it again.
  cv_.notify_all();
}

std::vector<LogRecord> LogCapture::Records() const {
  std::lock_guard lk(mu_);
  return records_;
}

std::vector<LogRecord> LogCapture::Take() {
  std::lock_guard lk(mu_);
  // Copying and clearing under one lock means no record is lost or returned twice.
  return std::exchange(records_, {});
}

std::vector<std::string> LogCapture::Messages() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.msg);
  return out;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.Line());
  return out;
}

int LogCapture::Count(logger::Level level, std::string_view part) const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& r : records_) n += r.level == level && r.msg.find(part) != std::string::npos;
  return n;
}

std::optional<LogRecord> LogCapture::Find(std::string_view msg) const {
  std::lock_guard lk(mu_);
  for (const auto& r : records_) {
    if (r.msg == msg) return r;
  }
  return std::nullopt;
}

bool LogCapture::WaitFor(std::string_view msg, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  // The predicate runs before the first sleep, so an earlier record returns at once.
  return cv_.wait_for(lk, bound, [&] { return HasLocked(msg); });
}

// The caller must hold mu_; it is not recursive.
bool LogCapture::HasLocked(std::string_view msg) const {
  for (const auto& r : records_) {
    if (r.msg == msg) return true;
  }
  return false;
}

}  // namespace velqor::testsupport
