// The process's levelled, structured logger.
//
// Fields come from the call's context: code that knows a project, module, table, device, flow
// or error puts it into the context with one of the New*Context functions, and whoever logs
// later through WithContext gets those fields in a fixed order. A record below the level costs
// one atomic load and a branch; its message is never formatted.
//
// Before InitLogger the default logger writes "date time LEVEL msg k=v" lines of info and
// above to standard error. InitLogger swaps in the configured writer (logger/writer.h): JSON or
// key=value lines on standard output, standard error or a size-rotated file. Logging never
// reports a failure to its caller; a line that cannot be written is lost, and standard error
// says so once when the losses begin and once when they end (logger/writer.h, LossReport).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "errors/format.h"
#include "json/record.h"

namespace velqor::logger {

using LogLevel = uint32_t;
inline constexpr LogLevel PanicLevel = 0;
inline constexpr LogLevel FatalLevel = 1;
inline constexpr LogLevel ErrorLevel = 2;
inline constexpr LogLevel WarnLevel = 3;
inline constexpr LogLevel InfoLevel = 4;
inline constexpr LogLevel DebugLevel = 5;

// The four record levels.
enum class Level : int { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3 };

// The configured level mapped to the highest record level written.
Level Threshold(LogLevel configured);

struct Syslog {
  std::string ServiceName;
  std::string ProjectId;
  VELQOR_FIELDS(Syslog, VELQOR_F(ServiceName, "ServiceName"), VELQOR_F(ProjectId, "ProjectId"))
};

// The Log settings section. MaxAge in days, RotationSize in megabytes (0: 100), RotationCount
// old files kept (0: all); RotationTime has no effect.
struct Config {
  LogLevel Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  int64_t MaxAge = 0;
  int64_t RotationTime = 0;
  int64_t RotationSize = 0;
  uint64_t RotationCount = 0;
  logger::Syslog Syslog;
  VELQOR_FIELDS(Config, VELQOR_F(Level, "Level"), VELQOR_F(Format, "Format"),
                VELQOR_F(Output, "Output"), VELQOR_F(OutputFile, "OutputFile"),
                VELQOR_F(MaxAge, "MaxAge"), VELQOR_F(RotationTime, "RotationTime"),
                VELQOR_F(RotationSize, "RotationSize"), VELQOR_F(RotationCount, "RotationCount"),
                VELQOR_F(Syslog, "Syslog"))
};

// Where finished lines go. Implementations write each line whole.
class Sink {
 public:
  virtual ~Sink() = default;
  // One record: the bound fields in order. The sink formats and writes it.
  virtual void Write(Level level, std::string_view msg,
                     const std::vector<std::pair<std::string, nlohmann::json>>& fields) = 0;
};

// The logger's own error kind: besides its text it carries a suggestion and a focus, which
// NewErrorContext puts on the record as "suggest" and "focus".
class LogError final : public errors::ErrorImpl {
 public:
  std::string Message;
  std::string Suggest;
  std::string Focus;
  std::string Text() const override { return Message; }
};
Error NewLogError(std::string message, std::string suggest, std::string focus);

namespace detail {
// The default logger's threshold, mirrored so that the module functions can drop a record
// before touching the default logger at all.
extern std::atomic<int> g_default_threshold;
inline bool DefaultEnabled(Level l) {
  return static_cast<int>(l) <= g_default_threshold.load(std::memory_order_relaxed);
}

struct Core {
  std::shared_ptr<Sink> sink;
  std::shared_ptr<std::atomic<int>> threshold;  // shared by every logger derived from one default
  Syslog syslog;
};
}  // namespace detail

class Logger {
 public:
  Logger() = default;
  Logger(std::shared_ptr<const detail::Core> core,
         std::vector<std::pair<std::string, nlohmann::json>> fields)
      : core_(std::move(core)), fields_(std::move(fields)) {}

  bool Enabled(Level l) const {
    return core_ && static_cast<int>(l) <= core_->threshold->load(std::memory_order_relaxed);
  }
  bool IsLevelEnabled(LogLevel l) const { return Enabled(Threshold(l)); }

  // A logger with the context's fields bound after this logger's own.
  Logger WithContext(const Context& ctx) const;
  Logger WithField(std::string key, nlohmann::json value) const;

  template <class... A>
  void Debugf(std::string_view f, const A&... a) const { Logf(Level::kDebug, f, a...); }
  template <class... A>
  void Infof(std::string_view f, const A&... a) const { Logf(Level::kInfo, f, a...); }
  template <class... A>
  void Printf(std::string_view f, const A&... a) const { Logf(Level::kInfo, f, a...); }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) const { Logf(Level::kWarn, f, a...); }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) const { Logf(Level::kError, f, a...); }

  template <class... A>
  void Debugln(const A&... a) const { Logln(Level::kDebug, a...); }
  template <class... A>
  void Infoln(const A&... a) const { Logln(Level::kInfo, a...); }
  template <class... A>
  void Warnln(const A&... a) const { Logln(Level::kWarn, a...); }
  template <class... A>
  void Errorln(const A&... a) const { Logln(Level::kError, a...); }

  // Writes one record with an already formatted message.
  void Write(Level l, std::string_view msg) const;

  const std::vector<std::pair<std::string, nlohmann::json>>& fields() const { return fields_; }

 private:
  template <class... A>
  void Logf(Level l, std::string_view f, const A&... a) const {
    if (!Enabled(l)) return;
    Write(l, Sprintf(f, a...));
  }
  template <class... A>
  void Logln(Level l, const A&... a) const {
    if (!Enabled(l)) return;
    std::string msg;
    ((msg += (msg.empty() ? "" : " "), msg += Sprintf("%v", a)), ...);
    Write(l, msg);
  }

  std::shared_ptr<const detail::Core> core_;
  std::vector<std::pair<std::string, nlohmann::json>> fields_;
};

// The default logger (read and replaced atomically).
Logger Default();
// Replaces the default logger by one built from the settings: level, line form, output.
void InitLogger(const Config& c);
// Replaces the default logger's sink (tests capture records this way).
void SetSink(std::shared_ptr<Sink> sink, LogLevel level, Syslog syslog = {});

Logger WithContext(const Context& ctx);
Logger WithField(std::string key, nlohmann::json value);
Logger NewDataContext(const Context& ctx, nlohmann::json data);
bool IsLevelEnabled(LogLevel l);

// The ordered field list of a context.
std::vector<std::pair<std::string, nlohmann::json>> GetFields(const Context& ctx);

Context NewTagContext(const Context& ctx, std::string tag);
Context NewProjectContext(const Context& ctx, std::string project_id);
Context NewModuleContext(const Context& ctx, std::string module);
Context NewPMContext(const Context& ctx, std::string project_id, std::string module);
Context NewTableContext(const Context& ctx, std::string table_id);
Context NewTDContext(const Context& ctx, std::string table_id, std::string data_id);
Context NewGroupContext(const Context& ctx, std::string group);
Context NewFlowContext(const Context& ctx, std::string flow_id);
Context NewErrorContext(const Context& ctx, const Error& err);

template <class... A>
void Debugf(std::string_view f, const A&... a) {
  if (detail::DefaultEnabled(Level::kDebug)) Default().Debugf(f, a...);
}
template <class... A>
void Infof(std::string_view f, const A&... a) {
  if (detail::DefaultEnabled(Level::kInfo)) Default().Infof(f, a...);
}
template <class... A>
void Infoln(const A&... a) {
  if (detail::DefaultEnabled(Level::kInfo)) Default().Infoln(a...);
}
template <class... A>
void Warnf(std::string_view f, const A&... a) {
  if (detail::DefaultEnabled(Level::kWarn)) Default().Warnf(f, a...);
}
template <class... A>
void Errorf(std::string_view f, const A&... a) {
  if (detail::DefaultEnabled(Level::kError)) Default().Errorf(f, a...);
}

}  // namespace velqor::logger
