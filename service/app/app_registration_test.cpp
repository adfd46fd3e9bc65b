// The application's registration in etcd: what the instance's entry holds and how long a
// start may wait for the registry.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "service/app/app.h"
#include "service/etcd/test_env.h"
#include "testsupport/log_capture.h"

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

// A server that says when the application has started it.
class SignallingTransport final : public Transport {
 public:
  explicit SignallingTransport(std::promise<void>* started) : started_(started) {}
  Error Start() override {
    started_->set_value();
    return {};
  }
  void Stop() override {}
  std::string Endpoint() const override { return "grpc://10.0.0.5:9899"; }

 private:
  std::promise<void>* started_;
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


// A stop that comes while the instance registers takes the entry back itself, after Stop has
// returned: a failure there can only be logged.
TEST(ApplicationTest, AFailedDeregistrationAfterALateStopIsLogged) {
  VELQOR_REQUIRE_ETCD();
  auto capture = std::make_shared<testsupport::LogCapture>();
  logger::SetSink(capture, logger::InfoLevel);
  etcd::testing::Relay relay(etcd::testing::EtcdAddr());
  auto client = Connect(relay.addr());
  ASSERT_TRUE(client);
  auto registrar = std::make_shared<etcd::Registrar>(std::make_shared<etcd::Registry>(client),
                                                     std::vector<etcd::Endpoint>{});
  ApplicationOptions opts;
  opts.name = "svc-" + ids::NewUUID();
  opts.deregister_timeout = 300ms;
  std::promise<void> started;
  std::vector<std::unique_ptr<Transport>> servers;
  servers.push_back(std::make_unique<SignallingTransport>(&started));
  Application app(opts, std::move(servers), registrar);
  relay.SetStall(true);  // the deregistration cannot reach etcd
  auto run = std::async(std::launch::async, [&] { return app.Run(); });
  ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready);
  // Past the point where Run looks for a stop, so it registers and then finds it.
  EXPECT_FALSE(app.Stop()) << "nothing was registered yet when Stop ran";
  bool ended = run.wait_for(20s) == std::future_status::ready;
  relay.SetStall(false);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(run.get()) << "a run that was stopped has not failed";
  std::optional<testsupport::LogRecord> rec = capture->Find(kErrStop);
  ASSERT_TRUE(rec) << "the deregistration error was dropped";
  EXPECT_EQ(rec->level, logger::Level::kError);
  EXPECT_FALSE(rec->Field("detail").empty()) << rec->Line();
  logger::SetSink(std::make_shared<testsupport::LogCapture>(), logger::InfoLevel);
}

}  // namespace
}  // namespace velqor::app
