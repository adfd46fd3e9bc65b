// The fixture of the service-operation tests: a fake platform serving every service the API
// client reaches, registered in the test etcd under a run mark of its own, and one platform
// API client that finds only it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/test_support.h"

namespace velqor::apiclient::svcops {

using tools::fakeplatform::Fault;
using tools::fakeplatform::FakePlatform;
using tools::fakeplatform::InstanceSpec;
using tools::fakeplatform::JournalEntry;
using tools::fakeplatform::Reply;
using M = std::map<std::string, std::string>;

inline constexpr char kSecret[] = "SK-svc-secret";

class SvcOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELQOR_REQUIRE_ETCD();
    etcd_ = testing::EtcdClient();
    ASSERT_TRUE(etcd_);
    run_ = testing::RunMetadata();
    tools::fakeplatform::Options o;
    o.etcd = {testing::EtcdAddr()};
    for (const char* s : {"core", "spm", "flow-engine", "flow", "report", "warning", "data-service", "live",
                          "algorithm", "driver"}) {
      o.instances.push_back(InstanceSpec{s, run_});
    }
    o.ak = "AK-1";
    o.sk = kSecret;
    fake_ = std::make_unique<FakePlatform>(o);
    ASSERT_FALSE(fake_->Start());
  }
  void TearDown() override {
    if (made_.clean) made_.clean();
  }

  config::Config Settings() {
    config::Config c;
    c.EtcdConfig = service::etcd::testing::UniquePrefix("centre") + "pro.json";
    c.Metadata = run_;
    c.Type = "tenant";
    c.AK = "AK-1";
    c.SK = kSecret;
    return c;
  }

  Client& Api() {
    if (!made_.value) {
      NewClientOptions o;
      o.store = store_.Hooks();
      char* none[] = {nullptr};
      o.envp = none;
      auto made = NewClient(etcd_, Settings(), o);
      EXPECT_TRUE(made.ok()) << made.error().Text();
      if (made.ok()) made_ = *made;
    }
    return *made_.value;
  }

  // The calls of the journal but the token fetches.
  std::vector<JournalEntry> Calls() {
    std::vector<JournalEntry> out;
    for (auto& e : fake_->Journal()) {
      if (e.method != "/spm.UserService/GetToken" && e.method != "/core.AppService/GetToken") out.push_back(e);
    }
    return out;
  }

  std::shared_ptr<service::etcd::Client> etcd_;
  M run_;
  std::unique_ptr<FakePlatform> fake_;
  testing::MapStore store_;
  Started<std::shared_ptr<Client>> made_;
};

}  // namespace velqor::apiclient::svcops
