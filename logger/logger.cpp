#include "logger/logger.h"

#include <mutex>

#include "errors/clip.h"
#include "logger/writer.h"

namespace velqor::logger {

namespace detail {
std::atomic<int> g_default_threshold{static_cast<int>(Level::kInfo)};
}  // namespace detail

namespace {

std::shared_ptr<const detail::Core> MakeCore(std::shared_ptr<Sink> sink, LogLevel level, Syslog s) {
  auto c = std::make_shared<detail::Core>();
  c->sink = std::move(sink);
  c->threshold = std::make_shared<std::atomic<int>>(static_cast<int>(Threshold(level)));
  c->syslog = std::move(s);
  return c;
}

// The default logger's core. Replacements are rare (once at start), reads are constant, so a
// reader keeps a per-thread copy and takes the lock only when the generation has moved on.
struct DefaultSlot {
  std::mutex mu;
  std::atomic<uint64_t> gen{1};
  std::shared_ptr<const detail::Core> core;  // guarded by mu
};

// Never destroyed, so that code logging from static destructors still finds a logger.
DefaultSlot& Slot() {
  static auto* slot = [] {
    auto* s = new DefaultSlot;
    s->core = MakeCore(NewLineSink(Format::kPlain, StderrWriter()), InfoLevel, {});
    return s;
  }();
  return *slot;
}

struct ThreadCopy {
  uint64_t gen = 0;
  std::shared_ptr<const detail::Core> core;
};
thread_local ThreadCopy t_copy;

const std::shared_ptr<const detail::Core>& CurrentCore() {
  DefaultSlot& s = Slot();
  if (t_copy.gen != s.gen.load(std::memory_order_acquire)) {
    std::lock_guard lk(s.mu);
    t_copy.core = s.core;
    t_copy.gen = s.gen.load(std::memory_order_relaxed);
  }
  return t_copy.core;
}

void Swap(std::shared_ptr<const detail::Core> core) {
  DefaultSlot& s = Slot();
  std::shared_ptr<const detail::Core> old, prev;
  {
    std::lock_guard lk(s.mu);
    detail::g_default_threshold.store(core->threshold->load(), std::memory_order_relaxed);
    old = std::exchange(s.core, core);
    s.gen.fetch_add(1, std::memory_order_release);
    prev = std::exchange(t_copy.core, std::move(core));
    t_copy.gen = s.gen.load(std::memory_order_relaxed);
  }
  // Other threads drop their copies of the old core when they next log. The last one to go
  // closes the old writer (a rotated file finishes its compression first), never under the lock.
}

// Private context keys: one per field. Their addresses are the keys.
struct Keys {
  char tag, project, module, table, group, table_data, flow, detail, suggest, focus;
};
const Keys kKeys{};

bool NonZeroHex(const std::string& s) {
  return !s.empty() && s.find_first_not_of('0') != std::string::npos;
}

}  // namespace

Error NewLogError(std::string message, std::string suggest, std::string focus) {
  auto e = std::make_shared<LogError>();
  e->Message = std::move(message);
  e->Suggest = std::move(suggest);
  e->Focus = std::move(focus);
  return Error(std::move(e));
}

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
  Swap(MakeCore(std::move(sink), level, std::move(syslog)));
}

void InitLogger(const Config& c) { SetSink(NewSink(c), c.Level, c.Syslog); }

Logger WithContext(const Context& ctx) { return Default().WithContext(ctx); }
Logger WithField(std::string key, nlohmann::json value) {
  return Default().WithField(std::move(key), std::move(value));
}
Logger NewDataContext(const Context& ctx, nlohmann::json data) {
  return WithContext(ctx).WithField("data", std::move(data));
}
bool IsLevelEnabled(LogLevel l) { return detail::DefaultEnabled(Threshold(l)); }

std::vector<std::pair<std::string, nlohmann::json>> GetFields(const Context& ctx) {
  // One walk up the chain; the nearest value of each key wins.
  const std::string* v[10] = {};
  const void* keys[10] = {&kKeys.tag,   &kKeys.project,    &kKeys.module, &kKeys.table,
                          &kKeys.group, &kKeys.table_data, &kKeys.flow,   &kKeys.detail,
                          &kKeys.suggest, &kKeys.focus};
  enum { kTag, kProject, kModule, kTable, kGroup, kTableData, kFlow, kDetail, kSuggest, kFocus };
  const velqor::detail::ContextNode* trace = nullptr;
  for (const velqor::detail::ContextNode* n = ctx.node().get(); n; n = n->parent.get()) {
    if (n->kind == velqor::detail::ContextNode::Kind::kTrace) {
      if (!trace) trace = n;
      continue;
    }
    if (n->kind != velqor::detail::ContextNode::Kind::kValue) continue;
    for (int i = 0; i < 10; ++i) {
      if (n->key == keys[i]) {
        if (!v[i]) v[i] = std::any_cast<std::string>(&n->value());
        break;
      }
    }
  }

  std::vector<std::pair<std::string, nlohmann::json>> out;
  const auto& core = CurrentCore();
  // Ids a caller may have named are clipped; an error's texts are bounded where they are made.
  auto add = [&](const char* name, const std::string* s) {
    if (s && !s->empty()) out.emplace_back(name, text::Clipped(*s, text::kMaxCallerText));
  };
  auto add_error = [&](const char* name, const std::string* s) {
    if (s && !s->empty()) out.emplace_back(name, *s);
  };
  add("tag", v[kTag]);
  if (trace && NonZeroHex(trace->trace().trace_id)) {
    out.emplace_back("traceId", trace->trace().trace_id);
  }
  if (trace && NonZeroHex(trace->trace().span_id)) out.emplace_back("spanId", trace->trace().span_id);
  if (!core->syslog.ServiceName.empty()) {
    out.emplace_back("logType", "__syslog__");
    out.emplace_back("service", core->syslog.ServiceName);
  }
  add("module", v[kModule]);
  add("projectId", v[kProject] && !v[kProject]->empty() ? v[kProject] : &core->syslog.ProjectId);
  add("table", v[kTable]);
  add("group", v[kGroup]);
  add_error("suggest", v[kSuggest]);
  add_error("focus", v[kFocus]);
  add("tableData", v[kTableData]);
  add("flow", v[kFlow]);
  add_error("detail", v[kDetail]);
  return out;
}

Context NewTagContext(const Context& ctx, std::string v) { return ctx.WithValue(&kKeys.tag, std::move(v)); }
Context NewProjectContext(const Context& ctx, std::string v) {
  return ctx.WithValue(&kKeys.project, std::move(v));
}
Context NewModuleContext(const Context& ctx, std::string v) {
  return ctx.WithValue(&kKeys.module, std::move(v));
}
Context NewPMContext(const Context& ctx, std::string p, std::string m) {
  return NewModuleContext(NewProjectContext(ctx, std::move(p)), std::move(m));
}
Context NewTableContext(const Context& ctx, std::string v) {
  return ctx.WithValue(&kKeys.table, std::move(v));
}
Context NewTDContext(const Context& ctx, std::string t, std::string d) {
  return NewTableContext(ctx, std::move(t)).WithValue(&kKeys.table_data, std::move(d));
}
Context NewGroupContext(const Context& ctx, std::string v) {
  return ctx.WithValue(&kKeys.group, std::move(v));
}
Context NewFlowContext(const Context& ctx, std::string v) {
  return ctx.WithValue(&kKeys.flow, std::move(v));
}
Context NewErrorContext(const Context& ctx, const Error& err) {
  if (!err) return ctx;
  Context out = ctx.WithValue(&kKeys.detail, err.Text());
  if (const auto* le = err.As<LogError>()) {
    out = out.WithValue(&kKeys.suggest, le->Suggest).WithValue(&kKeys.focus, le->Focus);
  } else if (ctx.Value(&kKeys.suggest)) {
    // A later plain error must not inherit an earlier error's suggestion.
    out = out.WithValue(&kKeys.suggest, std::string()).WithValue(&kKeys.focus, std::string());
  }
  return out;
}

}  // namespace velqor::logger
