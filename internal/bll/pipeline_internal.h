// Small helpers shared by the files of the command pipeline (commands, tag writes, batches).
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "errors/format.h"
#include "json/json.h"

namespace velqor::bll::detail {

// A coded 400 answer that keeps the cause's text.
inline Error Wrap(const Error& cause, int64_t code) {
  return errors::WrapResponseWithField(cause, 400, "", code, nullptr, "");
}

// A context for the outcome steps: the caller's log fields, no deadline, no cancellation.
inline Context Detached(const Context& ctx) {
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

}  // namespace velqor::bll::detail
