// Stand-ins for what the command pipeline writes to the platform, for the benchmarks that run
// whole commands: each does the work the real one does on this side (encoding what it would
// send) and counts it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "errors/error.h"
#include "internal/bll/driver_commands.h"
#include "json/json.h"

namespace velqor::bench {

inline std::atomic<uint64_t> g_writes{0};

template <class T>
Error Encode(const T& v) {
  Result<std::string> text = json::Marshal(v);
  VELQOR_RETURN_IF_ERROR(text);
  g_writes.fetch_add(1, std::memory_order_relaxed);
  return {};
}

class EncodingRecords final : public bll::CommandRecords {
 public:
  Error CreateInstruct(const Context&, const std::string&, const bll::InstructRecord& r) override {
    return r.Command ? Encode(*r.Command) : Error();
  }
  Error CreateRelation(const Context&, const std::string&, const std::string& id,
                       const std::string& serial) override {
    return Encode(nlohmann::json{{"instructid", id}, {"serialNo", serial}});
  }
  Error CreateStatus(const Context&, const std::string&, const bll::InstructStatus& s) override {
    return Encode(nlohmann::json{{"type", s.Type}, {"serialNo", s.SerialNo}, {"status", s.Status},
                                 {"desc", s.Desc}, {"time", s.Time}});
  }
  Result<bool> StatusStored(const Context&, const std::string&, const std::string&) override {
    return false;
  }
};

class EncodingFlows final : public bll::CommandFlowTrigger {
 public:
  Error TriggerExecCmdFlow(const Context&, const std::string&, const std::string&,
                           const std::string&, const nlohmann::json& data) override {
    return Encode(data);
  }
};

}  // namespace velqor::bench
