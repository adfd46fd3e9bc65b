// Small helpers shared by the files of the command pipeline (commands, tag writes, batches).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "errors/format.h"
#include "json/json.h"
#include "jsrun/jsrun.h"
#include "logger/logger.h"

namespace velqor::bll::detail {

// A context for the outcome steps: the caller's log fields, no deadline, no cancellation.
inline Context FieldsOnly(const Context& ctx) {
  Context out;
  for (auto& [k, v] : ctx.Fields()) out = out.WithField(k, v);
  return out;
}

// The record as a trigger and a log see it: encoded once per try.
template <class T>
std::string Encoded(const T& v) {
  Result<std::string> text = json::Marshal(v);
  return text.ok() ? *text : std::string();
}

// A value in a log line: whole when its text fits kMaxLoggedBytes, else its first bytes and its
// length, so that a huge parameter or result never becomes a huge line.
inline constexpr size_t kMaxLoggedBytes = 4096;

// Keeps the first `max` bytes written and counts the rest.
class PrefixOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit PrefixOutput(size_t max) : max_(max) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t n) override {
    if (kept_.size() < max_) kept_.append(s, std::min(n, max_ - kept_.size()));
    total_ += n;
  }
  const std::string& kept() const { return kept_; }
  size_t total() const { return total_; }

 private:
  size_t max_;
  std::string kept_;
  size_t total_ = 0;
};

// Bytes of the value's strings and keys, with a few per node: a lower bound of its text's length
// taken without writing it.
inline size_t RoughSize(const nlohmann::json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().size() + 2;
  size_t n = 4;
  if (v.is_object()) {
    for (const auto& [k, e] : v.items()) n += k.size() + 3 + RoughSize(e);
  } else if (v.is_array()) {
    for (const auto& e : v) n += 1 + RoughSize(e);
  }
  return n;
}

// Calls say(line, v) with the value itself when it is short, else with its clipped text.
template <class Say>
void SayValue(Say& say, std::string_view line, const nlohmann::json& v) {
  if (RoughSize(v) <= kMaxLoggedBytes / 2) {
    say(line, v);
    return;
  }
  auto out = std::make_shared<PrefixOutput>(kMaxLoggedBytes + 1);
  nlohmann::detail::serializer<nlohmann::json> writer(out, ' ', nlohmann::json::error_handler_t::replace);
  writer.dump(v, false, false, 0);
  if (out->total() <= kMaxLoggedBytes) {
    say(line, v);
    return;
  }
  say(line, jsrun::Clipped(out->kept(), kMaxLoggedBytes, out->total()));
}

// The debug lines of the parameter-script step, each with its request's own leading fields.
struct ScriptLines {
  std::string_view script;      // + the script text
  std::string_view params;      // + the parameters after the script
  std::string_view definition;  // + the definition after the script
  std::string_view not_map;     // + "params" when it is no map
  std::string_view none;        // no script
};

// Runs the definition's "paramsScript" on each of its "params" in place, in the project's own
// engine instance (one project's `_state` never reaches another's); a failing script fails
// with code (its text kept). scripts null: the process's runner, reached only when a script is
// there to run. say(format, extra...) writes one debug line.
template <class Say>
Error RunParamsScript(const Context& ctx, jsrun::Runner* scripts, std::string_view project,
                      nlohmann::json& def,
                      const ScriptLines& lines, int64_t code, Say&& say) {
  auto script = def.find("paramsScript");
  if (script == def.end() || !script->is_string() ||
      script->get_ref<const std::string&>().empty()) {
    say(lines.none);
    return {};
  }
  const std::string text = script->get<std::string>();
  say(lines.script, jsrun::Clipped(text, kMaxLoggedBytes));
  auto ps = def.find("params");
  if (ps == def.end() || !ps->is_object()) {
    SayValue(say, lines.not_map, ps != def.end() ? *ps : nlohmann::json());
    return {};
  }
  jsrun::Runner& runner = scripts ? *scripts : jsrun::Default();
  for (auto& [name, value] : ps->items()) {
    Result<nlohmann::json> out = runner.RunIn(ctx, project, text, {value});
    if (!out.ok()) return errors::Wrap400Response(out.error(), code);
    value = std::move(*out);
  }
  SayValue(say, lines.params, *ps);
  SayValue(say, lines.definition, def);
  return {};
}

// Logs a failed outcome step at error level, with the error as the detail; no error, no line.
template <class... Args>
void LogFailed(const Context& ctx, const Error& err, std::string_view line, const Args&... args) {
  if (err) logger::WithContext(logger::NewErrorContext(ctx, err)).Errorf(line, args...);
}

}  // namespace velqor::bll::detail
