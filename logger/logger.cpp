// Interim implementation: key=value lines on standard error. The full writer (JSON lines,
// rotated files) replaces the sink below.
#include "logger/logger.h"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace velqor::logger {

namespace {

const char* LevelName(Level l) {
  switch (l) {
    case Level::kError: return "ERROR";
    case Level::kWarn: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBUG";
  }
  return "INFO";
}

class StderrSink final : public Sink {
 public:
  void Write(Level level, std::string_view msg,
             const std::vector<std::pair<std::string, nlohmann::json>>& fields) override {
    std::string line = std::string(LevelName(level)) + " " + std::string(msg);
    for (const auto& [k, v] : fields) {
      line += " " + k + "=" + (v.is_string() ? v.get<std::string>() : v.dump());
    }
    line += '\n';
    std::lock_guard lk(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  std::mutex mu_;
};

std::shared_ptr<const detail::Core> MakeCore(std::shared_ptr<Sink> sink, LogLevel level, Syslog s) {
  auto c = std::make_shared<detail::Core>();
  c->sink = std::move(sink);
  c->threshold = std::make_shared<std::atomic<int>>(static_cast<int>(Threshold(level)));
  c->syslog = std::move(s);
  return c;
}

std::shared_ptr<const detail::Core>& CoreSlot() {
  static std::shared_ptr<const detail::Core> core =
      MakeCore(std::make_shared<StderrSink>(), InfoLevel, {});
  return core;
}
std::mutex& CoreMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const detail::Core> CurrentCore() {
  std::lock_guard lk(CoreMu());
  return CoreSlot();
}

const char kTag[] = "tag", kProject[] = "projectId", kModule[] = "module", kTable[] = "table",
           kGroup[] = "group", kTableData[] = "tableData", kFlow[] = "flow", kDetail[] = "detail";

// Private context keys: one per field.
struct Keys {
  int tag, project, module, table, group, table_data, flow, detail;
};
const Keys& K() {
  static const Keys k{};
  return k;
}

std::string Text(const Context& ctx, const int* key) {
  const std::string* s = ctx.ValueAs<std::string>(key);
  return s ? *s : std::string();
}

}  // namespace

Level Threshold(LogLevel configured) {
  switch (configured) {
    case 0:
    case 1:
    case 2: return Level::kError;
    case 3: return Level::kWarn;
    case 5: return Level::kDebug;
    default: return Level::kInfo;
  }
}

void Logger::Write(Level l, std::string_view msg) const {
  if (!core_) return;
  core_->sink->Write(l, msg, fields_);
}

Logger Logger::WithContext(const Context& ctx) const {
  auto f = fields_;
  for (auto& kv : GetFields(ctx)) f.push_back(std::move(kv));
  return Logger(core_, std::move(f));
}

Logger Logger::WithField(std::string key, nlohmann::json value) const {
  auto f = fields_;
  f.emplace_back(std::move(key), std::move(value));
  return Logger(core_, std::move(f));
}

Logger Default() { return Logger(CurrentCore(), {}); }

void SetSink(std::shared_ptr<Sink> sink, LogLevel level, Syslog syslog) {
  auto c = MakeCore(std::move(sink), level, std::move(syslog));
  std::lock_guard lk(CoreMu());
  CoreSlot() = std::move(c);
}

void InitLogger(const Config& c) { SetSink(std::make_shared<StderrSink>(), c.Level, c.Syslog); }

Logger WithContext(const Context& ctx) { return Default().WithContext(ctx); }
Logger WithField(std::string key, nlohmann::json value) {
  return Default().WithField(std::move(key), std::move(value));
}
Logger NewDataContext(const Context& ctx, nlohmann::json data) {
  return WithContext(ctx).WithField("data", std::move(data));
}
bool IsLevelEnabled(LogLevel l) { return Default().IsLevelEnabled(l); }

std::vector<std::pair<std::string, nlohmann::json>> GetFields(const Context& ctx) {
  std::vector<std::pair<std::string, nlohmann::json>> out;
  auto core = CurrentCore();
  auto add = [&](const char* name, const std::string& v) {
    if (!v.empty()) out.emplace_back(name, v);
  };
  add(kTag, Text(ctx, &K().tag));
  std::string trace = ctx.TraceID(), span = ctx.SpanID();
  if (!trace.empty() && trace.find_first_not_of('0') != std::string::npos) out.emplace_back("traceId", trace);
  if (!span.empty() && span.find_first_not_of('0') != std::string::npos) out.emplace_back("spanId", span);
  if (!core->syslog.ServiceName.empty()) {
    out.emplace_back("logType", "__syslog__");
    out.emplace_back("service", core->syslog.ServiceName);
  }
  add(kModule, Text(ctx, &K().module));
  std::string project = Text(ctx, &K().project);
  add(kProject, project.empty() ? core->syslog.ProjectId : project);
  add(kTable, Text(ctx, &K().table));
  add(kGroup, Text(ctx, &K().group));
  add(kTableData, Text(ctx, &K().table_data));
  add(kFlow, Text(ctx, &K().flow));
  add(kDetail, Text(ctx, &K().detail));
  return out;
}

Context NewTagContext(const Context& ctx, std::string v) { return ctx.WithValue(&K().tag, std::move(v)); }
Context NewProjectContext(const Context& ctx, std::string v) {
  return ctx.WithValue(&K().project, std::move(v));
}
Context NewModuleContext(const Context& ctx, std::string v) {
  return ctx.WithValue(&K().module, std::move(v));
}
Context NewPMContext(const Context& ctx, std::string p, std::string m) {
  return NewModuleContext(NewProjectContext(ctx, std::move(p)), std::move(m));
}
Context NewTableContext(const Context& ctx, std::string v) {
  return ctx.WithValue(&K().table, std::move(v));
}
Context NewTDContext(const Context& ctx, std::string t, std::string d) {
  return NewTableContext(ctx, std::move(t)).WithValue(&K().table_data, std::move(d));
}
Context NewGroupContext(const Context& ctx, std::string v) {
  return ctx.WithValue(&K().group, std::move(v));
}
Context NewFlowContext(const Context& ctx, std::string v) { return ctx.WithValue(&K().flow, std::move(v)); }
Context NewErrorContext(const Context& ctx, const Error& err) {
  if (!err) return ctx;
  return ctx.WithValue(&K().detail, err.Text());
}

}  // namespace velqor::logger
