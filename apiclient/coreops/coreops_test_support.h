// The fixture of the core-operation tests: a fake platform (core and spm) registered in the
// test etcd under a run mark of its own, and platform API clients that find only it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/test_support.h"

namespace velqor::apiclient::coreops {

using tools::fakeplatform::Fault;
using tools::fakeplatform::FakePlatform;
using tools::fakeplatform::InstanceSpec;
using tools::fakeplatform::Reply;
using M = std::map<std::string, std::string>;

class CoreOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELQOR_REQUIRE_ETCD();
    etcd_ = testing::EtcdClient();
    ASSERT_TRUE(etcd_);
    run_ = testing::RunMetadata();
    tools::fakeplatform::Options o;
    o.etcd = {testing::EtcdAddr()};
    o.instances = {InstanceSpec{"core", run_}, InstanceSpec{"spm", run_}};
    o.ak = "AK-1";
    o.sk = "SK-1";
    fake_ = std::make_unique<FakePlatform>(o);
    ASSERT_FALSE(fake_->Start());
  }
  void TearDown() override {
    for (auto& c : clients_) {
      if (c.clean) c.clean();
    }
  }

  // A new platform API client (nothing dialled yet) that finds the instances marked md.
  Client& NewApi(const M& md) {
    config::Config c;
    c.EtcdConfig = service::etcd::testing::UniquePrefix("centre") + "pro.json";
    c.Metadata = md;
    c.Type = "tenant";
    c.AK = "AK-1";
    c.SK = "SK-1";
    NewClientOptions o;
    o.store = store_.Hooks();
    char* none[] = {nullptr};
    o.envp = none;
    auto made = NewClient(etcd_, c, o);
    EXPECT_TRUE(made.ok()) << made.error().Text();
    clients_.push_back(*made);
    return *clients_.back().value;
  }
  Client& NewApi() { return NewApi(run_); }

  // The core calls of the journal (token fetches left out).
  std::vector<tools::fakeplatform::JournalEntry> CoreCalls() {
    std::vector<tools::fakeplatform::JournalEntry> out;
    for (auto& e : fake_->Journal()) {
      if (e.method.rfind("/core.", 0) == 0 && e.method != "/core.AppService/GetToken") out.push_back(e);
    }
    return out;
  }

  template <class Ops>
  void ReplyAll(const Ops& ops, Reply r) {
    for (const auto& o : ops) fake_->SetReply(o.method, r);
  }
  template <class Ops>
  void FaultAll(const Ops& ops, Fault f) {
    for (const auto& o : ops) fake_->SetFault(o.method, f);
  }

  std::shared_ptr<service::etcd::Client> etcd_;
  M run_;
  std::unique_ptr<FakePlatform> fake_;
  testing::MapStore store_;
  std::vector<Started<std::shared_ptr<Client>>> clients_;
};

}  // namespace velqor::apiclient::coreops
