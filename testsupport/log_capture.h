// A log sink that keeps every record, for tests that check what was logged and with which
// fields. Install it with logger::SetSink(capture, level); it is safe from any thread, and
// WaitFor lets a test wait for a record another thread writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "testsupport/poll.h"

namespace velqor::testsupport {

struct LogRecord {
  logger::Level level;
  std::string msg;
  std::vector<std::pair<std::string, nlohmann::json>> fields;

  // The field's value, a text as it is and any other value as JSON; "" when absent.
  std::string Field(std::string_view key) const;
  // The message, then " key=<JSON value>" for each field in order.
  std::string Line() const;
};

class LogCapture : public logger::Sink {
 public:
  // Keeps the record and wakes WaitFor. Subclasses that override it call it first.
  void Write(logger::Level level, std::string_view msg,
             const std::vector<std::pair<std::string, nlohmann::json>>& fields) override;

  std::vector<LogRecord> Records() const;
  // The records so far, which are then forgotten.
  std::vector<LogRecord> Take();
  std::vector<std::string> Messages() const;
  std::vector<std::string> Lines() const;
  // Records of this level whose message contains `part`.
  int Count(logger::Level level, std::string_view part) const;
  // The first record with exactly this message.
  std::optional<LogRecord> Find(std::string_view msg) const;
  // Blocks until a record with exactly this message has been written, or `bound` has passed.
  bool WaitFor(std::string_view msg, std::chrono::milliseconds bound = kPollBound) const;

 private:
  bool HasLocked(std::string_view msg) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<LogRecord> records_;
};

}  // namespace velqor::testsupport
