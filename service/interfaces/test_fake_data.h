// Test stand-ins for the platform as the flow triggers and their caches reach it: a data
// access that answers from maps and counts every call, a flow engine that keeps every run,
// and a Redis client that counts the calls it forwards to a real one.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"
#include "service/interfaces/data_aquisition.h"
#include "service/interfaces/flow_engine.h"
#include "service/redisdb/redisdb.h"

namespace velqor::service::interfaces::testing {

// Each used operation counts the call, waits out `delay` without the lock, then fails if told to
// or answers from the fields below. The test writes those public fields without the lock, so they
// must be set before other threads start calling.
class FakeData final : public DataAquisitionClient {
 public:
  // Answers, keyed by kind/id ("table", "user", ...), by "table:id" for records, and the flow
  // list by flow type (filter "type").
  std::map<std::string, std::string> gets;      // "kind:id" -> bytes
  // GetData for table "t1" and id "r7" reads the entry "t1:r7".
  std::map<std::string, std::string> records;   // "table:id" -> bytes
  // Query answers with the whole list and its length as the count; a type without an entry gives
  // an empty list and 0.
  std::map<std::string, nlohmann::json> flows;  // flow type -> list
  // The records a record filter selects; null: no records.
  std::function<Result<nlohmann::json>(const std::string& table, const nlohmann::json& filter)>
      select;
  // An Error left empty means no failure. fail_query ends Query, fail_get ends both Get and
  // GetData, and fail_update is what Update returns after logging the call. QueryData has no such
  // field: it fails through `select`.
  Error fail_query, fail_get, fail_update;
  // Query ends with its context's error once that context has ended, as the platform client
  // does.
  bool query_ends_with_context = false;
  // Every call waits this long first (a remote call's cost, for benchmarks).
  std::chrono::microseconds delay{0};

  // Raised before anything else in a call, so failed calls count too. Atomic, because calls may
  // come from several threads and the counters are touched without the lock.
  std::atomic<int> queries{0}, get_calls{0}, data_calls{0}, data_queries{0}, updates{0};

  // The queries QueryData received, oldest first, with a JSON null for a call that had none. It is
  // a copy, so the caller can go through it while calls go on.
  std::vector<nlohmann::json> Filters() const {
    std::lock_guard<std::mutex> lk(mu_);
    return filters_;
  }
  // One pair for each Update: "kind:id" and the data sent, in the order the calls took the lock.
  std::vector<std::pair<std::string, nlohmann::json>> Updates() const {
    std::lock_guard<std::mutex> lk(mu_);
    return update_log_;
  }
  // The whole query of the latest flow lookup, its "filter" included. Lookups that failed or asked
  // for another kind leave it as it was, and it is null before the first.
  nlohmann::json LastQuery() const {
    std::lock_guard<std::mutex> lk(mu_);
    return last_query_;
  }
  // Sums the four read counters; updates are left out. The counters are read one after another, so
  // the sum is exact only while no call is running.
  int Platform() const { return queries + get_calls + data_calls + data_queries; }

  Result<int64_t> Query(const Context& ctx, const std::string& kind, const std::string&,
                        const Json* query, Json* result) override {
    ++queries;
    // Looked at once, before the wait, so a context that ends during `delay` does not fail the
    // call.
    if (query_ends_with_context && ctx.Done()) return ctx.Err();
    Wait();
    if (fail_query) return fail_query;
    // Follows the interface's rule for kinds without an answer: count 0, no error and `result`
    // untouched.
    if (kind != "flow" || !query) return int64_t{0};
    // The query must carry a "filter" object, since operator[] on a const JSON value cannot add a
    // missing key. A filter without "type" looks up the empty type.
    std::string type = (*query)["filter"].value("type", "");
    std::lock_guard<std::mutex> lk(mu_);
    last_query_ = *query;
    auto it = flows.find(type);
    *result = it == flows.end() ? Json::array() : it->second;
    return static_cast<int64_t>(result->size());
  }
  Result<std::string> Get(const Context&, const std::string& kind, const std::string&,
                          const std::string& id, Json* result) override {
    ++get_calls;
    Wait();
    if (fail_get) return fail_get;
    std::lock_guard<std::mutex> lk(mu_);
    auto it = gets.find(kind + ":" + id);
    // An entry the test did not set is a failure, not an empty answer.
    if (it == gets.end()) return errors::New("not found");
    // Decoded only for a caller with a holder; the bytes are returned as stored either way. Bytes
    // that are not JSON make parse throw, so entries read with a holder must be valid JSON.
    if (result) *result = Json::parse(it->second);
    return it->second;
  }
  // Works as Get does and shares fail_get with it, but reads `records` and has its own counter.
  Result<std::string> GetData(const Context&, const std::string&, const std::string& table,
                              const std::string& id, Json* result) override {
    ++data_calls;
    Wait();
    if (fail_get) return fail_get;
    std::lock_guard<std::mutex> lk(mu_);
    auto it = records.find(table + ":" + id);
    if (it == records.end()) return errors::New("not found");
    if (result) *result = Json::parse(it->second);
    return it->second;
  }
  Error QueryData(const Context&, const std::string&, const std::string& table, const Json* query,
                  Json* result) override {
    ++data_queries;
    Wait();
    {
      // Held only for the log entry. `select` runs after the release, so it may call Filters() or
      // other operations of this object without locking the mutex twice.
      std::lock_guard<std::mutex> lk(mu_);
      filters_.push_back(query ? *query : Json());
    }
    // Without a selector every filter matches nothing, which is a success with an empty array.
    if (!select) {
      *result = Json::array();
      return {};
    }
    // May run on several threads at once, so a selector that keeps state must guard it itself.
    auto r = select(table, query ? *query : Json());
    if (!r.ok()) return r.error();
    *result = *r;
    return {};
  }
  Error Update(const Context&, const std::string& kind, const std::string&, const std::string& id,
               const Json* data, Json*) override {
    ++updates;
    Wait();
    std::lock_guard<std::mutex> lk(mu_);
    // Logged before fail_update is returned, so a test can see what a failed update tried to
    // write. An update of kind "flow" and id "f1" is logged under "flow:f1".
    update_log_.emplace_back(kind + ":" + id, data ? *data : Json());
    return fail_update;
  }

  // Not used by the triggers.
  Error BatchCommand(const Context&, const std::string&, const Json*, Json*) override { return Unused(); }
  Error ChangeCommand(const Context&, const std::string&, const std::string&, const Json*, Json*) override {
    return Unused();
  }
  Result<ProxyResult> DataSourceProxy(const Context&, const std::string&, const std::string&,
                                      const std::map<std::string, Json>*) override {
    return Unused();
  }
  Error Delete(const Context&, const std::string&, const std::string&, const std::string&, Json*) override {
    return Unused();
  }
  Error DeleteData(const Context&, const std::string&, const std::string&, const std::string&, Json*) override {
    return Unused();
  }
  Error DeleteManyData(const Context&, const std::string&, const std::string&, const Json*, Json*) override {
    return Unused();
  }
  Error GetPermissionFilter(const Context&, const std::string&, const std::string&, const std::string&,
                            Json*) override {
    return Unused();
  }
  Result<std::string> GetWarn(const Context&, const std::string&, const std::string&, const std::string&,
                              Json*) override {
    return Unused();
  }
  Error Post(const Context&, const std::string&, const std::string&, const Json*, Json*) override {
    return Unused();
  }
  Error PostData(const Context&, const std::string&, const std::string&, const Json*, Json*) override {
    return Unused();
  }
  Result<int64_t> QueryWarn(const Context&, const std::string&, const std::string&, const std::string&,
                            const Json*, Json*) override {
    return Unused();
  }
  Error Replace(const Context&, const std::string&, const std::string&, const std::string&, const Json*,
                Json*) override {
    return Unused();
  }
  Error ReplaceData(const Context&, const std::string&, const std::string&, const std::string&, const Json*,
                    Json*) override {
    return Unused();
  }
  Error SaveManyData(const Context&, const std::string&, const std::string&, const Json*, Json*) override {
    return Unused();
  }
  Error UpdateData(const Context&, const std::string&, const std::string&, const std::string&, const Json*,
                   Json*) override {
    return Unused();
  }
  Error UpdateManyData(const Context&, const std::string&, const std::string&, const Json*, const Json*,
                       Json*) override {
    return Unused();
  }

 private:
  // Called before the lock is taken, so delayed calls from several threads overlap as remote calls
  // would instead of queueing.
  void Wait() const {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
  }
  // An error instead of an empty answer, so that code which starts to use one of these operations
  // does not mistake it for "no data". These calls are not counted.
  static Error Unused() { return errors::New("not used by the flow triggers"); }

  // Guards the three logs below and is also held while the answer maps are read. Mutable because
  // the const getters lock it.
  mutable std::mutex mu_;
  std::vector<Json> filters_;
  Json last_query_;
  std::vector<std::pair<std::string, Json>> update_log_;
};

// The arguments of one Run call, kept as they came; `element` is still JSON text.
struct EngineRun {
  std::string project, config, element;
  std::map<std::string, nlohmann::json> variables;
};

// Keeps the arguments of each run and answers with a job id made from the run's number. Set
// `failing` and `delay` before calls start, as the test writes them without the lock.
class FakeEngine final : public FlowEngineClient {
 public:
  // Flow ids whose runs fail; every call also waits `delay` first (a remote call's cost).
  std::vector<std::string> failing;
  std::chrono::microseconds delay{0};

  Result<std::string> Run(const Context&, const std::string& projectId, const std::string& config,
                          const std::string& element,
                          const std::map<std::string, nlohmann::json>& variables) override {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    // `element` must be a JSON object, otherwise this throws and the run is not kept. An object
    // without "id" counts as the empty id.
    std::string id = nlohmann::json::parse(element).value("id", "");
    std::lock_guard<std::mutex> lk(mu_);
    // Kept before the refusal check, so refused runs are listed and numbered too: if "f1" fails
    // and "f2" follows, the second run gets "job-2".
    runs_.push_back({projectId, config, element, variables});
    for (const auto& f : failing) {
      if (f == id) return errors::New("engine refused " + id);
    }
    // The size is read under the same lock as the push, so concurrent runs never get the same
    // number.
    return std::string("job-") + std::to_string(runs_.size());
  }
  std::vector<EngineRun> Runs() const {
    std::lock_guard<std::mutex> lk(mu_);
    return runs_;
  }
  // The flow ids of the runs, in order.
  std::vector<std::string> Started() const {
    // Includes refused runs. It must not hold the lock itself, because Runs() takes it; the
    // parsing then works on a copy.
    std::vector<std::string> out;
    for (const auto& r : Runs()) out.push_back(nlohmann::json::parse(r.element).value("id", ""));
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<EngineRun> runs_;
};

// Forwards to a real client and counts the calls.
class CountingRedis final : public redisdb::Client {
 public:
  // Shares ownership of the real client, which must not be null because every method forwards to
  // it.
  explicit CountingRedis(std::shared_ptr<redisdb::Client> real) : real_(std::move(real)) {}
  // One for each operation, however many keys or fields it names; raised before forwarding, so
  // failed operations count.
  std::atomic<int> calls{0};

  Result<int64_t> Del(const Context& c, const std::vector<std::string>& k) override { ++calls; return real_->Del(c, k); }
  Result<int64_t> Exists(const Context& c, const std::vector<std::string>& k) override { ++calls; return real_->Exists(c, k); }
  Result<std::string> Get(const Context& c, const std::string& k) override { ++calls; return real_->Get(c, k); }
  Result<int64_t> HDel(const Context& c, const std::string& k, const std::vector<std::string>& f) override {
    ++calls;
    return real_->HDel(c, k, f);
  }
  Result<std::string> HGet(const Context& c, const std::string& k, const std::string& f) override {
    ++calls;
    return real_->HGet(c, k, f);
  }
  Result<std::map<std::string, std::string>> HGetAll(const Context& c, const std::string& k) override {
    ++calls;
    return real_->HGetAll(c, k);
  }
  Result<std::vector<std::optional<std::string>>> HMGet(const Context& c, const std::string& k,
                                                        const std::vector<std::string>& f) override {
    ++calls;
    return real_->HMGet(c, k, f);
  }
  Result<bool> HMSet(const Context& c, const std::string& k, const redisdb::FieldValues& v) override {
    ++calls;
    return real_->HMSet(c, k, v);
  }
  Result<int64_t> HSet(const Context& c, const std::string& k, const redisdb::FieldValues& v) override {
    ++calls;
    return real_->HSet(c, k, v);
  }
  Result<bool> HSetNX(const Context& c, const std::string& k, const std::string& f, const std::string& v) override {
    ++calls;
    return real_->HSetNX(c, k, f, v);
  }
  // Counts once, when the pipeline is made. The real pipeline is handed out, so the commands
  // queued on it and its Exec are not counted: three commands in one pipeline add 1.
  std::unique_ptr<redisdb::Pipeline> Pipeline() override { ++calls; return real_->Pipeline(); }
  Result<std::string> Set(const Context& c, const std::string& k, const std::string& v,
                          std::chrono::milliseconds e) override {
    ++calls;
    return real_->Set(c, k, v, e);
  }
  Result<bool> SetNX(const Context& c, const std::string& k, const std::string& v, std::chrono::milliseconds e) override {
    ++calls;
    return real_->SetNX(c, k, v, e);
  }
  // Counted as Pipeline is: once for the whole transaction.
  std::unique_ptr<redisdb::Pipeline> TxPipeline() override { ++calls; return real_->TxPipeline(); }
  Error Unlock(const Context& c, const std::string& k, const std::string& v) override {
    ++calls;
    return real_->Unlock(c, k, v);
  }
  // Ping, Close and Stats are forwarded uncounted, so `calls` shows only work on keys and
  // pipelines made.
  Error Ping(const Context& c) override { return real_->Ping(c); }
  // Closes the real client, also for others who hold it.
  Error Close() override { return real_->Close(); }
  redisdb::PoolStats Stats() const override { return real_->Stats(); }

 private:
  std::shared_ptr<redisdb::Client> real_;
};

}  // namespace velqor::service::interfaces::testing
