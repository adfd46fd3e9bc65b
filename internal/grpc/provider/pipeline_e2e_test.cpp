// One command through the whole relay: the pipeline, the service's real gRPC server with the
// driver provider, a fake driver process over loopback, and the command records in SQLite,
// read back from the store.
#include <gtest/gtest.h>

#include "internal/bll/command_records.h"
#include "internal/bll/driver_commands.h"
#include "internal/bll/test_pipeline.h"
#include "internal/grpc/provider/driver_provider.h"
#include "internal/grpc/provider/test_provider_server.h"
#include "internal/model/model/driver_instruct.h"
#include <grpcpp/create_channel.h>

#include "json/json.h"
#include "service/reldb/test_env.h"
#include "testsupport/poll.h"
#include "tools/fakedriver/fake_driver.h"

namespace velqor::provider {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Echoes the id it is asked for and places it in "g1", the one group OneGroup below knows. It has
// no failing path, so a test that fails to connect its driver has to look elsewhere for the cause.
class StoredInstance final : public bll::DriverInstanceReader {
 public:
  Result<bll::InstanceRef> Get(const Context&, const std::string&, const std::string& id) override {
    return bll::InstanceRef{id, "g1"};
  }
};

// Tokens "tok-<user>" belong to <user>.
class FakeAuth final : public service::auth::Auther {
 public:
  Error DestroyToken(const Context&, const std::string&) override { return {}; }
  Result<std::shared_ptr<service::auth::TokenInfo>> GenerateToken(const Context&,
                                                                  const service::auth::Custom&,
                                                                  const std::string&,
                                                                  const std::string&) override {
    return errors::New("not here");
  }
  // The token is the user id behind a fixed prefix: "tok-u1" gives "u1", and "bad" gives the error
  // that the batch test expects as the status message.
  Result<service::auth::ParsedToken> ParseUserID(const Context&, const std::string& token) override {
    if (token.rfind("tok-", 0) != 0) return errors::New("invalid token");
    service::auth::ParsedToken t;
    t.user_id = token.substr(4);
    return t;
  }
};

// Group "g1" is served by s1 alone.
class OneGroup final : public bll::GroupInstances {
 public:
  Result<std::vector<entity::DriverInstanceSchema>> QueryOneOrClusterInstance(
      const Context&, const std::string&, const std::string& group) override {
    if (group != "g1") return errors::New("未查到对应的驱动实例");
    entity::DriverInstanceSchema s1;
    s1.ID = "s1";
    return std::vector<entity::DriverInstanceSchema>{s1};
  }
};

class PipelineE2E : public service::reldb::testing::DialectTest {
 protected:
  // Builds from the store upwards: records, then the exchange, then the pipeline, then the
  // provider and its server. Each step takes what the earlier ones made, so the order matters.
  void SetUp() override {
    DialectTest::SetUp();
    // A skip or fatal failure in the base's SetUp only returns from that function, so it has to be
    // checked here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Client();
    project_ = NewProject();
    instructs_ = std::make_shared<model::DriverInstruct>(store_.value, nullptr);
    logs_ = std::make_shared<model::DriverInstructLog>(store_.value);

    // The pipeline and the provider must share this one exchange. A driver's streams are
    // registered through the provider and found by the pipeline; with two exchanges, commands
    // would look in a registry where no driver ever appears.
    exchange_ = std::make_shared<bll::Driver>(std::make_shared<model::ProjectService>(),
                                              std::make_shared<model::ProjectDriverError>());
    bll::DriverDeps deps;
    deps.exchange = exchange_;
    deps.platform = platform_;
    deps.records = bll::NewStoredRecords(instructs_, logs_);
    deps.flows = flows_;
    deps.instances = std::make_shared<OneGroup>();
    commands_ = bll::NewDriver(std::move(deps));

    DriverProviderOptions opts;
    // The same pipeline object serves the gRPC calls, which lets a test start a batch through the
    // stub and read its results directly from commands_.
    opts.commands = commands_;
    opts.auth = std::make_shared<FakeAuth>();
    provider_ = std::make_unique<DriverProvider>(exchange_, std::make_shared<StoredInstance>(),
                                                 nullptr, opts);
    // The server gets a bare pointer, so provider_ has to outlive it; TearDown stops the server
    // before it resets the provider.
    auto server = StartProviderServer(provider_.get());
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
  }

  // A fake driver s1 of the project over loopback, answering every request with `result`.
  void ConnectDriver(json result) {
    fakedriver::Options o;
    o.address = "127.0.0.1:" + std::to_string(server_->Port());
    // The project and the id "s1" have to agree with what the pipeline resolves: OneGroup answers
    // s1 for its group, and the tests map their devices to s1.
    o.identity = {project_, "modbus", "串口", "s1"};
    o.script.fallback.action = "answer";
    o.script.fallback.result = std::move(result);
    driver_ = std::make_unique<fakedriver::FakeDriver>(o);
    ASSERT_FALSE(driver_->Start());
    // Start succeeding does not show that the server has registered the streams. Until then the
    // lookup may fail or the run stream may be null, so both are polled before a command is sent.
    ASSERT_TRUE(testsupport::PollUntil([&] {
      auto r = exchange_->Registry().Get(project_)->GetServiceById("s1");
      return r.ok() && (*r)->GetRunStreamServer() != nullptr;
    }));
  }

  // Runs after an early return from SetUp too, hence the null check on the server. The driver goes
  // first, while the server still runs, and the base last, after everything that uses its store.
  void TearDown() override {
    driver_.reset();
    if (server_) server_->Stop(1s);
    provider_.reset();
    DialectTest::TearDown();
  }

  std::string project_;
  std::shared_ptr<model::DriverInstruct> instructs_;
  std::shared_ptr<model::DriverInstructLog> logs_;
  std::shared_ptr<bll::testing::MemoryPlatform> platform_ =
      std::make_shared<bll::testing::MemoryPlatform>();
  std::shared_ptr<bll::testing::MemoryFlows> flows_ = std::make_shared<bll::testing::MemoryFlows>();
  std::shared_ptr<bll::Driver> exchange_;
  std::shared_ptr<bll::DriverCommands> commands_;
  std::unique_ptr<DriverProvider> provider_;
  std::unique_ptr<app::GrpcServer> server_;
  std::unique_ptr<fakedriver::FakeDriver> driver_;
};

TEST_P(PipelineE2E, CommandThroughAFakeDriverIsRecordedInTheStore) {
  fakedriver::Options o;
  o.address = "127.0.0.1:" + std::to_string(server_->Port());
  o.identity = {project_, "modbus", "串口", "s1"};
  o.script.fallback.action = "answer";
  o.script.fallback.result = {{"written", true}};
  driver_ = std::make_unique<fakedriver::FakeDriver>(o);
  ASSERT_FALSE(driver_->Start());
  ASSERT_TRUE(testsupport::PollUntil([&] {
    auto r = exchange_->Registry().Get(project_)->GetServiceById("s1");
    return r.ok() && (*r)->GetRunStreamServer() != nullptr;
  }));

  // The form asks for a number with one decimal. The caller's 2.25 is therefore sent to the driver
  // as 2.3, while the store keeps 2.25, and the test checks both ends. 2.25 is exact in binary, so
  // this is a true tie, and rounding half to even would give 2.2 instead.
  platform_->definitions[{"t1", "d1"}] = {
      {{"name", "open"}, {"form", json::array({{{"type", "number"}, {"fixed", 1}}})}}};
  // Maps device d1 of table t1 to instance s1, the id the fake driver connected with. An Error
  // tests true when something failed, so ASSERT_FALSE means success.
  ASSERT_FALSE(commands_->Cache().Get(project_).Get("t1").Set("d1", "s1"));
  entity::Command cmd;
  cmd.Table = "t1";
  cmd.TableData = "d1";
  cmd.Name = "open";
  cmd.Params = std::map<std::string, json>{{"v", 2.25}};

  Result<json> got = commands_->Run(Context(), "user", "127.0.0.1", project_, "u1", cmd);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, json({{"written", true}}));

  // What the driver process received.
  ASSERT_TRUE(driver_->WaitRequests(1, 10s));
  // Keep this copy for the whole test: run points into it, and its serial number is compared with
  // the stored rows further down.
  auto received = driver_->Requests();
  ASSERT_EQ(received.size(), 1u);
  // The cast gives null for any other message type, so the check below also proves that the
  // command travelled as a run request.
  auto* run = dynamic_cast<const ::driver::RunRequest*>(received[0].message.get());
  ASSERT_NE(run, nullptr);
  json sent;
  ASSERT_FALSE(velqor::json::Unmarshal(run->command(), sent));
  EXPECT_EQ(sent["params"]["v"].get<double>(), 2.3);

  // What the store holds: the record, its relation to the serial number, and the status log.
  service::reldb::QueryOption all;
  // Only a projection and no filter, so the size check counts every relation in this test's own
  // project.
  ASSERT_FALSE(velqor::json::Unmarshal(R"({"project":{"instructid":1,"serialNo":1}})", all));
  auto relations = logs_->QueryRelations(Context(), project_, all);
  ASSERT_TRUE(relations.ok()) << relations.error().Text();
  ASSERT_EQ(relations->items.size(), 1u);
  EXPECT_EQ(relations->items[0].SerialNo, run->serialno());

  auto record = instructs_->Get(Context(), project_, relations->items[0].InstructID);
  ASSERT_TRUE(record.ok()) << record.error().Text();
  EXPECT_EQ(record->User, "u1");
  EXPECT_EQ(record->Table, "t1");
  ASSERT_TRUE(record->Command.has_value());
  json stored;
  ASSERT_FALSE(velqor::json::Unmarshal(*record->Command, stored));
  EXPECT_EQ(stored["params"]["v"], 2.25);  // as the caller gave it

  service::reldb::QueryOption logs;
  ASSERT_FALSE(velqor::json::Unmarshal(
      R"({"project":{"type":1,"serialNo":1,"status":1,"desc":1,"time":1}})", logs));
  // Nothing is polled here: the status row is expected to be stored by the time Run has returned.
  auto statuses = logs_->Query(Context(), project_, logs);
  ASSERT_TRUE(statuses.ok()) << statuses.error().Text();
  ASSERT_EQ(statuses->items.size(), 1u);
  EXPECT_EQ(statuses->items[0].SerialNo, run->serialno());
  EXPECT_EQ(statuses->items[0].Status, "成功");
  EXPECT_EQ(statuses->items[0].Desc, "指令执行成功");
  EXPECT_EQ(statuses->items[0].Type, "驱动管理");
}

// Another service starts a batch over gRPC and reads its results as the tries go on.
TEST_P(PipelineE2E, BatchCommandGivesAnIdWhoseResultsFillIn) {
  ConnectDriver({{"written", true}});
  // All three devices lead to the same instance, so one driver receives the whole batch. Their
  // definitions have no form, as the command carries no parameters.
  for (const char* d : {"d1", "d2", "d3"}) {
    platform_->definitions[{"t1", d}] = {{{"name", "open"}}};
    ASSERT_FALSE(commands_->Cache().Get(project_).Get("t1").Set(d, "s1"));
  }
  auto stub = ::driver::DriverService::NewStub(::grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(server_->Port()), ::grpc::InsecureChannelCredentials()));
  // Makes a new ClientContext per call, because gRPC does not allow one to be reused. A null token
  // or an empty project leaves its header out altogether, which is how the missing cases below are
  // made.
  auto call = [&](const char* token, const std::string& project, const std::string& data,
                  ::api::Response& resp) {
    ::grpc::ClientContext c;
    if (token) c.AddMetadata("authorization", token);
    if (!project.empty()) c.AddMetadata("x-request-project", project);
    ::api::CreateRequest req;
    req.set_data(data);
    return stub->BatchCommand(&c, req, &resp);
  };
  const std::string body =
      R"({"tableId":"t1","tableDataIds":["d1","d2","d3"],"type":"async","command":{"name":"open"}})";

  // The caller's checks, in their order.
  struct Refusal {
    const char* token;
    std::string project, data, text;
  };
  // Each row breaks one thing and keeps the rest valid, so the message shows which check refused
  // it.
  for (const Refusal& r : std::vector<Refusal>{{nullptr, project_, body, "无Token认证信息"},
                                              {"bad", project_, body, "invalid token"},
                                              {"tok-u1", "", body, "无项目信息"},
                                              {"tok-u1", project_, "{", "unmarshal req data err,"}}) {
    ::api::Response resp;
    ::grpc::Status st = call(r.token, r.project, r.data, resp);
    EXPECT_FALSE(st.ok());
    // Compares the start of the message only, since the last case goes on with the parser's own
    // details.
    EXPECT_EQ(st.error_message().rfind(r.text, 0), 0u) << st.error_message();
  }

  ::api::Response resp;
  ::grpc::Status st = call("tok-u1", project_, body, resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(resp.status());
  EXPECT_EQ(resp.code(), 200);
  std::string id;
  // The result is JSON text, so the id arrives as a quoted string and has to be parsed before it
  // is used for the lookup.
  ASSERT_FALSE(velqor::json::Unmarshal(resp.result(), id)) << resp.result();
  std::map<std::string, std::string> results;
  // The call returns before the tries are finished, so the log is read again until it has an entry
  // for each device. The map is declared outside the lambda to keep the last reading for the
  // checks.
  ASSERT_TRUE(testsupport::PollUntil([&] {
    results = commands_->GetBatchRunLog(Context(), project_, id);
    return results.size() == 3;
  }, 20s));
  for (const auto& [device, text] : results) EXPECT_EQ(text, "指令执行成功！") << device;
  // One request per device. This count has to come before ChangeCommand, which sends the driver
  // another one.
  EXPECT_EQ(driver_->RequestCount(), 3u);

  // The command a service sends answers with the driver's result.
  ::grpc::ClientContext c;
  c.AddMetadata("authorization", "tok-u2");
  c.AddMetadata("x-request-project", project_);
  ::api::UpdateRequest change;
  change.set_data(R"({"table":"t1","tableData":"d2","name":"open"})");
  st = stub->ChangeCommand(&c, change, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(json::parse(resp.result()), json({{"written", true}}));
}

// Another service's HTTP request reaches the group's driver, without the caller's credentials;
// the project is the caller's, whatever the request names.
TEST_P(PipelineE2E, HttpProxyReachesTheGroupsDriverWithoutCredentials) {
  ConnectDriver({{"status", 204}});
  auto stub = ::driver::DriverService::NewStub(::grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(server_->Port()), ::grpc::InsecureChannelCredentials()));
  auto call = [&](const std::string& headers, ::api::Response& resp) {
    ::grpc::ClientContext c;
    c.AddMetadata("authorization", "tok-u1");
    c.AddMetadata("x-request-project", project_);
    ::driver::ClientHttpProxyRequest req;
    // The driver is connected under project_ alone, so the request can reach it only if this name
    // is ignored in favour of the metadata.
    req.set_projectid("another-project");
    req.set_groupid("g1");
    req.set_type("get");
    req.set_headers(headers);
    req.set_data("body");
    return stub->HttpProxy(&c, req, &resp);
  };
  ::api::Response resp;
  ::grpc::Status st = call("[1", resp);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error_message().rfind("不能解析请求头,", 0), 0u) << st.error_message();

  // One credential header is capitalised and the other is in lower case; both must be gone at the
  // driver, and only Accept is left.
  st = call(R"({"Authorization":["Bearer t"],"cookie":["a=1"],"Accept":["*/*"]})", resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // The driver's 204 is plain data inside the result and does not become the status of the gRPC
  // call.
  EXPECT_EQ(json::parse(resp.result()), json({{"status", 204}}));
  // Besides giving the request time to arrive, this ensures that the list is not empty when back()
  // is called on it.
  ASSERT_TRUE(driver_->WaitRequests(1, 10s));
  auto* sent = dynamic_cast<const ::driver::HttpProxyRequest*>(driver_->Requests().back().message.get());
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(json::parse(sent->headers()), json::parse(R"({"Accept":["*/*"]})"));
  EXPECT_EQ(sent->type(), "get");
  EXPECT_EQ(sent->data(), "body");
}

// A TEST_P suite runs only when instantiated; the value is the dialect handed to DialectTest, and
// DialectName forms the suffix of the test names.
INSTANTIATE_TEST_SUITE_P(Sqlite, PipelineE2E, ::testing::Values("sqlite3"),
                         service::reldb::testing::DialectName);

}  // namespace
}  // namespace velqor::provider
