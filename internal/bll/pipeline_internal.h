// Small helpers shared by the files of the command pipeline (commands, tag writes, batches).
#pragma once

#include <cstdint>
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

// The debug lines of the parameter-script step, each with its request's own leading fields.
struct ScriptLines {
  std::string_view script;      // + the script text
  std::string_view params;      // + the parameters after the script
  std::string_view definition;  // + the definition after the script
  std::string_view not_map;     // + "params" when it is no map
  std::string_view none;        // no script
};

// Runs the definition's "paramsScript" on each of its "params" in place; a failing script
// fails with code (its text kept). scripts null: the process's runner, reached only when a
// script is there to run. say(format, extra...) writes one debug line.
template <class Say>
Error RunParamsScript(const Context& ctx, jsrun::Runner* scripts, nlohmann::json& def,
                      const ScriptLines& lines, int64_t code, Say&& say) {
  auto script = def.find("paramsScript");
  if (script == def.end() || !script->is_string() ||
      script->get_ref<const std::string&>().empty()) {
    say(lines.none);
    return {};
  }
  const std::string text = script->get<std::string>();
  say(lines.script, text);
  auto ps = def.find("params");
  if (ps == def.end() || !ps->is_object()) {
    say(lines.not_map, ps != def.end() ? *ps : nlohmann::json());
    return {};
  }
  jsrun::Runner& runner = scripts ? *scripts : jsrun::Default();
  for (auto& [name, value] : ps->items()) {
    Result<nlohmann::json> out = runner.Run(ctx, text, {value});
    if (!out.ok()) return errors::Wrap400Response(out.error(), code);
    value = std::move(*out);
  }
  say(lines.params, *ps);
  say(lines.definition, def);
  return {};
}

// Logs a failed outcome step at error level, with the error as the detail; no error, no line.
template <class... Args>
void LogFailed(const Context& ctx, const Error& err, std::string_view line, const Args&... args) {
  if (err) logger::WithContext(logger::NewErrorContext(ctx, err)).Errorf(line, args...);
}

}  // namespace velqor::bll::detail
