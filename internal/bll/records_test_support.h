// The platform's records as the core service would answer them, for the joins of the command
// records and driver events: tables, devices and users from fixtures, with a failure per kind
// of lookup. Every call is journalled.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/format.h"
#include "internal/model/model/platform_records.h"

namespace velqor::bll::testing {

// Answers lookups from public fixture maps that a test fills beforehand. mu_ guards the journal
// alone, so the maps and failure switches must not change while another thread is calling in. The
// overrides ignore the context and the string after it, so one set of fixtures answers whatever
// project is named.
class FakePlatform final : public model::PlatformRecords {
 public:
  std::map<std::string, std::string> tables;                          // id -> schema JSON
  std::map<std::string, std::map<std::string, nlohmann::json>> devices;  // table -> id -> record
  std::map<std::string, std::string> users;                           // id -> record JSON
  bool fail_users = false;
  // GetTableSchema does not consult this set; a schema failure is provoked by leaving the table
  // out of tables.
  std::set<std::string> fail_devices;  // tables whose device lookups fail

  // Returns a copy made under the lock, so a test can inspect the journal while calls still
  // arrive.
  std::vector<std::string> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }

  Result<std::vector<json::Raw>> QueryUser(const Context&, const std::string&,
                                           const nlohmann::json& query) override {
    // Noted before the failure check, so failed calls appear in Calls() too. For a single id the
    // entry reads QueryUser {"filter":{"id":["u1"]}}, as dump() writes compact JSON.
    Note("QueryUser " + query.dump());
    if (fail_users) return errors::New("user service down");
    std::vector<json::Raw> out;
    // The answer follows the order of the ids asked for and drops unknown ones without an error:
    // with u1 and u2 stored, asking for u2, x, u1 gives the records of u2 and u1. The const lookup
    // cannot add a missing key, so the query must hold filter.id.
    for (const auto& id : query["filter"]["id"]) {
      auto it = users.find(id.get<std::string>());
      if (it != users.end()) out.push_back(json::Raw{it->second});
    }
    return out;
  }
  Result<json::Raw> GetUser(const Context&, const std::string&, const std::string& id) override {
    Note("GetUser " + id);
    auto it = users.find(id);
    if (fail_users || it == users.end()) return errors::New("no user " + id);
    return json::Raw{it->second};
  }
  Result<json::Raw> GetTableSchema(const Context&, const std::string&,
                                   const std::string& table_id) override {
    Note("GetTableSchema " + table_id);
    if (table_id.empty()) return errors::New("id为空");
    auto it = tables.find(table_id);
    if (it == tables.end()) return errors::New("no table " + table_id);
    return json::Raw{it->second};
  }
  Result<nlohmann::json> GetTableData(const Context&, const std::string&,
                                      const std::string& table_id, const std::string& id) override {
    Note("GetTableData " + table_id + " " + id);
    auto t = devices.find(table_id);
    // The end check must come before t->second is touched. A failing table, an unknown table and
    // an unknown id all give the same error text.
    if (fail_devices.count(table_id) || t == devices.end() || !t->second.count(id)) {
      return errors::New("no device " + id);
    }
    return t->second.at(id);
  }
  Result<std::vector<nlohmann::json>> QueryTableData(const Context&, const std::string&,
                                                     const std::string& table_id,
                                                     const nlohmann::json& query) override {
    Note("QueryTableData " + table_id + " " + query.dump());
    return Select(table_id, query);
  }
  Result<std::vector<nlohmann::json>> QueryTableDataByTableId(
      const Context&, const std::string&, const std::string& table_id,
      const nlohmann::json& query) override {
    Note("QueryTableDataByTableId " + table_id + " " + query.dump());
    return Select(table_id, query);
  }

 private:
  void Note(std::string call) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(call));
  }
  Result<std::vector<nlohmann::json>> Select(const std::string& table_id,
                                             const nlohmann::json& query) {
    if (fail_devices.count(table_id)) return errors::New("device query failed");
    std::vector<nlohmann::json> out;
    auto t = devices.find(table_id);
    // An unknown table is an empty success here, whereas GetTableData reports an error for it.
    if (t == devices.end()) return out;
    for (const auto& id : query["filter"]["id"]) {
      auto d = t->second.find(id.get<std::string>());
      if (d != t->second.end()) out.push_back(d->second);
    }
    return out;
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace velqor::bll::testing
