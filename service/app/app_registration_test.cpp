// The application's registration in etcd: what the instance's entry holds and how long a
// start may wait for the registry.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "service/app/app.h"
#include "service/etcd/test_env.h"

namespace velqor::app {
namespace {

using namespace std::chrono_literals;
namespace etcd = service::etcd;

// A server that is up at once and reports a fixed URL.
class FixedTransport final : public Transport {
 public:
  explicit FixedTransport(std::string url) : url_(std::move(url)) {}
  Error Start() override { return {}; }
  void Stop() override {}
  std::string Endpoint() const override { return url_; }

 private:
  std::string url_;
};

std::vector<std::unique_ptr<Transport>> OneServer() {
  std::vector<std::unique_ptr<Transport>> v;
  v.push_back(std::make_unique<FixedTransport>("grpc://10.0.0.5:9899"));
  return v;
}

std::shared_ptr<etcd::Client> Connect(const std::string& addr) {
  etcd::Config cfg;
  cfg.Endpoints = {addr};
  cfg.DialTimeout = 3;
  auto c = etcd::NewConn(cfg);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

TEST(ApplicationTest, TheInstanceIsRegisteredWithATimeBasedIdAndAnEmptyVersion) {
  VELQOR_REQUIRE_ETCD();
  auto client = Connect(etcd::testing::EtcdAddr());
  ASSERT_TRUE(client);
  std::string name = "svc-" + ids::NewUUID();
  auto registrar = std::make_shared<etcd::Registrar>(std::make_shared<etcd::Registry>(client),
                                                     std::vector<etcd::Endpoint>{});
  ApplicationOptions opts;
  opts.name = name;
  opts.metadata = {{"zone", "a"}};
  Application app(opts, OneServer(), registrar);
  ASSERT_FALSE(app.Run());

  const std::string& id = app.instance().id;
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '1') << id << " is a version 1 UUID";
  auto got = client->Get(Context(), etcd::EntryKey(name, id));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->kvs.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(got->kvs[0].value),
            nlohmann::json::parse(R"({"id":")" + id + R"(","name":")" + name +
                                  R"(","version":"","metadata":{"zone":"a"},)"
                                  R"("endpoints":["grpc://10.0.0.5:9899"]})"));
  ASSERT_FALSE(app.Stop());
  EXPECT_TRUE(client->Get(Context(), etcd::EntryKey(name, id))->kvs.empty());
}

TEST(ApplicationTest, RegistrationGivesUpAtItsDeadlineWhenEtcdIsFrozen) {
  VELQOR_REQUIRE_ETCD();
  etcd::testing::Relay relay(etcd::testing::EtcdAddr());
  auto client = Connect(relay.addr());
  ASSERT_TRUE(client);
  auto registrar = std::make_shared<etcd::Registrar>(std::make_shared<etcd::Registry>(client),
                                                     std::vector<etcd::Endpoint>{});
  ApplicationOptions opts;
  opts.name = "svc-" + ids::NewUUID();
  opts.register_timeout = 300ms;
  Application app(opts, OneServer(), registrar);
  relay.SetStall(true);
  auto run = std::async(std::launch::async, [&] { return app.Run(); });
  bool ended = run.wait_for(20s) == std::future_status::ready;
  relay.SetStall(false);  // lets a hanging run finish, so the test ends either way
  ASSERT_TRUE(ended) << "the registration waited past its deadline";
  Error err = run.get();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(errors::DeadlineExceeded())) << err.Text();
}

}  // namespace
}  // namespace velqor::app
