// The fixture of the flow-trigger tests: a real Redis for the record caches, a counting
// stand-in for the platform's data access, a flow engine that keeps every run, a manual clock
// and a log capture. Each test uses a project of its own, so that Redis keys never meet.
#pragma once

#include <gtest/gtest.h>

#include "base/ids.h"
#include "logger/logger.h"
#include "service/flow/flow.h"
#include "service/interfaces/test_fake_data.h"
#include "service/redisdb/test_env.h"
#include "testsupport/log_capture.h"

namespace velqor::service::flow::testing {

using Json = nlohmann::json;
using interfaces::testing::FakeData;
using interfaces::testing::FakeEngine;

class FlowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    VELQOR_REQUIRE_ENV(addr, "VELQOR_TEST_REDIS");
    auto made = redisdb::NewClient(redisdb::Redis{"", {addr}, "", 0}, redisdb::Options{});
    ASSERT_TRUE(made.ok()) << made.error().Text();
    deps_.redis = *made;
    deps_.data = data_;
    deps_.engine = engine_;
    deps_.caches = std::make_shared<cache::Caches>(clock_);
    deps_.clock = clock_;
    project_ = "p" + ids::NewObjectID();
    logger::SetSink(logs_, logger::DebugLevel);
    // The record and its table, as the command and event messages below address them.
    data_->records["tbl:dev"] = R"({"id":"dev","name":"Pump"})";
    data_->gets["table:tbl"] = R"({"id":"tbl","schema":{"properties":{}}})";
  }
  void TearDown() override {
    logger::SetSink(std::make_shared<testsupport::LogCapture>(), logger::InfoLevel);
    if (deps_.redis) IgnoreError(deps_.redis->Close());
  }

  // A flow that passes CheckFlow, with these settings.
  static Json PublishedFlow(const std::string& id, const std::string& type, Json settings) {
    return {{"id", id}, {"type", type}, {"status", "published"}, {"settings", std::move(settings)},
            {"publishFlow", Json::array({{{"id", "node-1"}, {"type", "start"}}})}};
  }
  static Json CommandSettings(Json extra = Json::object()) {
    Json s = {{"table", {{"id", "tbl"}}}, {"cmdStatus", "send"},
              {"command", Json::array({{{"name", "open"}}})}};
    s.update(extra);
    return s;
  }
  static Json Message(const std::string& status = "send", const std::string& name = "open") {
    return {{"tableDataId", "dev"}, {"tableId", "tbl"}, {"command", {{"name", name}}},
            {"cmdStatus", status}};
  }
  // base with the patch's members put in place (not merged); a null member is removed.
  static Json Patched(Json base, const Json& patch) {
    for (const auto& [k, v] : patch.items()) {
      if (v.is_null()) {
        base.erase(k);
      } else {
        base[k] = v;
      }
    }
    return base;
  }
  static entitys::FlowSchema Schema(const Json& flow) {
    entitys::FlowSchema f;
    Error e = json::Unmarshal(flow.dump(), f);
    EXPECT_FALSE(e) << e.Text();
    return f;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<FakeData> data_ = std::make_shared<FakeData>();
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  std::shared_ptr<testsupport::LogCapture> logs_ = std::make_shared<testsupport::LogCapture>();
  Deps deps_;
  std::string project_;
};

}  // namespace velqor::service::flow::testing
