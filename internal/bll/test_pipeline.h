// Test-only stand-ins for the pipeline's ports: an in-memory core service, record store and
// flow trigger that keep what they were given, and a run-stream end that answers through the
// registry's pending table as the stream handler would.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/bll/driver_commands.h"

namespace velqor::bll::testing {

// Every stored thing remembers whether the context it came with had ended (the outcome steps
// must run on contexts the caller's end does not reach).
class MemoryPlatform final : public CommandPlatform {
 public:
  std::map<std::pair<std::string, std::string>, std::vector<nlohmann::json>> definitions;
  std::map<std::string, entity::TableStruct> tables;
  std::map<std::string, std::vector<entity::TableDataSchema>> devices;
  Error find_error, log_error, device_error;

  Result<std::vector<nlohmann::json>> FindTableDataCommandById(const Context&, const std::string&,
                                                               const std::string& table,
                                                               const std::string& device) override {
    if (find_error) return find_error;
    auto it = definitions.find({table, device});
    return it == definitions.end() ? std::vector<nlohmann::json>{} : it->second;
  }
  Error CreateLog(const Context& ctx, const std::string& project, const nlohmann::json& entry) override {
    std::lock_guard l(mu);
    logs.push_back({project, entry, ctx.Done()});
    return log_error;
  }
  Result<entity::TableStruct> GetTableSchema(const Context&, const std::string&,
                                             const std::string& id) override {
    if (id.empty()) return errors::New("id为空");
    auto it = tables.find(id);
    if (it == tables.end()) return errors::New("表不存在");
    return it->second;
  }
  Result<std::vector<entity::TableDataSchema>> QueryTableDataByTableId(
      const Context&, const std::string&, const std::string& table, const nlohmann::json& query) override {
    if (device_error) return device_error;
    std::lock_guard l(mu);
    queries.push_back(query);
    // A query naming one id selects that record; any other query selects them all.
    const nlohmann::json* id = nullptr;
    if (query.contains("filter") && query.at("filter").is_object() && query.at("filter").contains("id")) {
      id = &query.at("filter").at("id");
    }
    std::vector<entity::TableDataSchema> out;
    for (const auto& d : devices[table]) {
      if (!id || d.ID == *id) out.push_back(d);
    }
    return out;
  }

  struct Log {
    std::string project;
    nlohmann::json entry;
    bool ctx_done;
  };
  std::vector<Log> Logs() {
    std::lock_guard l(mu);
    return logs;
  }

  std::mutex mu;
  std::vector<Log> logs;
  std::vector<nlohmann::json> queries;
};

class MemoryRecords final : public CommandRecords {
 public:
  Error instruct_error, relation_error, status_error;

  Error CreateInstruct(const Context&, const std::string&, const InstructRecord& r) override {
    std::lock_guard l(mu);
    if (instruct_error) return instruct_error;
    records.push_back(r);
    return {};
  }
  Error CreateRelation(const Context&, const std::string&, const std::string& id,
                       const std::string& serial) override {
    std::lock_guard l(mu);
    if (relation_error) return relation_error;
    relations.emplace_back(id, serial);
    return {};
  }
  Error CreateStatus(const Context& ctx, const std::string&, const InstructStatus& s) override {
    std::lock_guard l(mu);
    statuses.push_back({s, ctx.Done()});
    if (!status_error) stored_statuses.insert(s.Id);
    return status_error;
  }
  Result<bool> StatusStored(const Context& ctx, const std::string&, const std::string& id) override {
    if (freeze_status_checks.load() > 0) {
      // A store that does not answer: until the caller's context ends (or the test lets go).
      --freeze_status_checks;
      ++frozen;
      while (!ctx.Done() && !thaw.load()) (void)ctx.WaitFor(std::chrono::milliseconds(5));
      --frozen;
      if (ctx.Done()) return ctx.Err();
    }
    std::lock_guard l(mu);
    return stored_statuses.count(id) > 0;
  }
  // So many of the next StatusStored calls wait as on a frozen store; `frozen` counts those
  // waiting, `thaw` ends their wait.
  std::atomic<int> freeze_status_checks{0}, frozen{0};
  std::atomic<bool> thaw{false};

  struct Status {
    InstructStatus s;
    bool ctx_done;
  };
  std::mutex mu;
  std::vector<InstructRecord> records;
  std::vector<std::pair<std::string, std::string>> relations;
  std::vector<Status> statuses;
  std::set<std::string> stored_statuses;
};

class MemoryFlows final : public CommandFlowTrigger {
 public:
  struct Call {
    std::string project, type, user;
    nlohmann::json data;
    bool ctx_done;
  };
  Error fail;

  Error TriggerExecCmdFlow(const Context& ctx, const std::string& project, const std::string& type,
                           const std::string& user, const nlohmann::json& data) override {
    std::lock_guard l(mu);
    calls.push_back({project, type, user, data, ctx.Done()});
    return fail;
  }
  std::vector<std::string> Statuses() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.data["cmdStatus"]);
    return out;
  }
  std::mutex mu;
  std::vector<Call> calls;
};

// A stream end of kind K registered for one service id; `answer` gives the document for a
// request (none: silence). The registry holds it (and its pending table) while registered.
template <model::StreamKind K>
class AnsweringStream final : public model::StreamServer<K> {
 public:
  using Req = typename model::StreamTraits<K>::Request;
  using Res = typename model::StreamTraits<K>::Result;

  static std::shared_ptr<AnsweringStream> Connect(model::ProjectService& registry,
                                                  const entity::MetaData& meta) {
    auto s = std::make_shared<AnsweringStream>();
    auto rec = registry.template AddStreamServer<K>(meta, s);
    s->table_ = &rec->template GetRequest<K>();
    return s;
  }
  AnsweringStream() {
    auto [ctx, end] = WithCancel(Context::Background());
    ended_ = ctx;
    end_ = end;
  }

  Error Send(const Context&, const Req& msg) override {
    std::optional<std::string> doc;
    {
      std::lock_guard<std::mutex> l(mu_);
      sent_.push_back(msg);
      if (answer) doc = answer(msg);
    }
    if (doc) {
      Res r;
      r.set_request(msg.request());
      if constexpr (K == model::StreamKind::kDebug || K == model::StreamKind::kHttpProxy) {
        r.set_data(*doc);
      } else {
        r.set_message(*doc);
      }
      table_->Result(std::move(r));
    }
    return {};
  }
  Context Ended() const override { return ended_; }
  void End() { end_(); }
  std::vector<Req> Sent() const {
    std::lock_guard<std::mutex> l(mu_);
    return sent_;
  }

  std::function<std::optional<std::string>(const Req&)> answer = [](const Req&) {
    return std::optional<std::string>(R"({"code":200,"result":"ok"})");
  };

 private:
  mutable std::mutex mu_;
  std::vector<Req> sent_;
  model::PendingRequests<K>* table_ = nullptr;
  Context ended_;
  CancelFunc end_;
};

}  // namespace velqor::bll::testing
