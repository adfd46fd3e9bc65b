// One prepared engine instance. A context of the engine belongs to one thread, so every
// instance owns a thread of its own: its operations are handed to that thread and answered,
// which also means one instance never runs two things at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "errors/error.h"

struct JSContext;

namespace velqor::jsrun {

class Vm {
 public:
  // Makes an instance with the libraries, "_state", "apilib", "logger", "crc", require() and
  // console (errors: 100040001, 100040002).
  static Result<std::unique_ptr<Vm>> Create();
  ~Vm();
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;

  // Runs a script text at the top level and takes its global `handler`; until both succeed the
  // previous handler stays (errors: 100040003, HandlerError). `limit` (0: none) and ctx, when
  // given, bound all of it, the look-up of `handler` included (a getter runs script).
  Error Load(std::string_view script, std::chrono::milliseconds limit,
             const Context* ctx = nullptr);

  // Calls the handler with `this` undefined and the arguments, and exports its value
  // (error: 100040005). The run ends at `limit` (0: none) or when ctx is done.
  Result<nlohmann::json> Call(const Context& ctx, const std::vector<nlohmann::json>& args,
                              std::chrono::milliseconds limit);

  // Sets a global of the instance (error: 100040001).
  Error SetObj(const std::string& name, const nlohmann::json& value);

  // Installs the global "crc" again.
  Error AttachCrc();

  // True once a run was ended by its time limit, its caller or an out-of-memory, or left
  // promise jobs past their bound: the instance then refuses to run anything and is to be
  // replaced by a new one.
  bool Spoiled() const;
  // What the instance held at the end of its last run by the count its cap uses: its heap, what
  // the engine allocated for it and has not freed, and its checksum tables.
  size_t HeapBytes() const;

  // Runs fn on the instance's thread, inside its global's realm, and waits for it.
  void Exec(const std::function<void(JSContext*)>& fn);

 private:
  struct Impl;
  explicit Vm(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velqor::jsrun
