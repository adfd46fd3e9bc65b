// The core calls of one command's path, as the fake platform answers them from its fixture
// file: the device's command definitions, then the operation log of the try.
#include <gtest/gtest.h>

#include "apiclient/coreops/coreops_test_support.h"
#include "core/core.pb.h"
#include "testsupport/poll.h"

#include <thread>

namespace velqor::apiclient::coreops {
namespace {

// The operation-log entry of a command, as the pipeline writes it.
struct LogEntry {
  std::string type;
  nlohmann::json table, tableData, user, data;
  std::string remoteAddr, message;
  VELQOR_FIELDS(LogEntry, VELQOR_F(type, "type"), VELQOR_F(table, "table"), VELQOR_F(tableData, "tableData"),
                VELQOR_F(user, "user"), VELQOR_F(remoteAddr, "remoteAddr"), VELQOR_F(data, "data"),
                VELQOR_F(message, "message"))
};

struct Inserted {
  std::string InsertedID;
  VELQOR_FIELDS(Inserted, VELQOR_F(InsertedID, "InsertedID"))
};

class CommandPathTest : public CoreOpsTest {
 protected:
  void SetUp() override {
    CoreOpsTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // A platform of its own, answering from the fixture file the demo uses too.
    fixture_run_ = testing::RunMetadata();
    tools::fakeplatform::Options o;
    o.etcd = {testing::EtcdAddr()};
    o.instances = {InstanceSpec{"core", fixture_run_}, InstanceSpec{"spm", fixture_run_}};
    o.ak = "AK-1";
    o.sk = "SK-1";
    o.fixtures = VELQOR_FAKEPLATFORM_FIXTURES;
    platform_ = std::make_unique<FakePlatform>(o);
    ASSERT_FALSE(platform_->Start());
  }
  M fixture_run_;
  std::unique_ptr<FakePlatform> platform_;
};

TEST_F(CommandPathTest, DefinitionsThenOperationLog) {
  Client& api = NewApi(fixture_run_);
  const std::string project = "proj-7";
  nlohmann::json commands;
  ASSERT_FALSE(api.FindTableDataCommandById(Context(), project, "tbl-pump", "dev-1", &commands));
  ASSERT_TRUE(commands.is_array());
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0]["name"], "start");

  LogEntry entry;
  entry.type = "发送指令";
  entry.table = {{"id", "tbl-pump"}};
  entry.tableData = {{"id", "dev-1"}};
  entry.user = {{"id", "user-1"}};
  entry.remoteAddr = "10.0.0.9";
  entry.data = {{"name", "start"}, {"params", {{"speed", 40}}}};
  entry.message = "<span style=\"color: green\">指令执行成功，下发指令前值为:map[]</span>";
  Inserted id;
  ASSERT_FALSE(api.CreateLog(Context(), project, entry, &id));
  EXPECT_EQ(id.InsertedID, "log-1");

  std::vector<tools::fakeplatform::JournalEntry> calls;
  for (const auto& e : platform_->Journal()) {
    if (e.method.rfind("/core.", 0) == 0) calls.push_back(e);
  }
  ASSERT_EQ(calls.size(), 2u);
  auto token = api.GetToken();
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(calls[0].method, "/core.TableDataService/FindCommandByID");
  ::core::GetOrDeleteDataRequest find;
  ASSERT_TRUE(find.ParseFromString(calls[0].raw));
  EXPECT_EQ(find.table(), "tbl-pump");
  EXPECT_EQ(find.id(), "dev-1");
  EXPECT_EQ(calls[1].method, "/core.LogService/Create");
  ::api::CreateRequest log;
  ASSERT_TRUE(log.ParseFromString(calls[1].raw));
  EXPECT_EQ(log.data(), *json::Marshal(entry)) << "the entry goes as the platform's JSON of the record";
  EXPECT_NE(log.data().find("\\u003cspan"), std::string::npos) << "markup escaped as the platform escapes it";
  for (const auto& c : calls) {
    EXPECT_EQ(c.metadata.at("x-request-project"), project);
    EXPECT_EQ(c.metadata.at("authorization"), *token);
  }
}

// The fixture answers what the driver paths read, and a failure injected on top of it wins.
TEST_F(CommandPathTest, FixtureRepliesAndInjectedFailures) {
  Client& api = NewApi(fixture_run_);
  nlohmann::json tables;
  ASSERT_FALSE(api.QueryTableSchemaDeviceByDriverAndGroup(Context(), "p", "drv", "grp", &tables));
  EXPECT_EQ(tables[0]["devices"][0]["id"], "dev-1");
  nlohmann::json devices;
  Counted n = api.QueryTableData(Context(), "p", "tbl-pump", nlohmann::json::object(), &devices);
  ASSERT_FALSE(n.err) << n.err.Text();
  EXPECT_EQ(n.count, 1);
  EXPECT_EQ(devices[0]["name"], "Pump 1");

  Fault slow;
  slow.delay_ms = 5000;
  platform_->SetFault("/core.TableSchemaService/Get", slow);
  // The caller's deadline (on the injected clock) bounds the call: the delayed answer is not
  // awaited once the deadline has passed.
  auto clock = std::make_shared<ManualClock>();
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(30), clock);
  Result<std::string> got = errors::New("not run");
  std::thread call([&] { got = api.GetTableSchema(ctx, "p", "tbl-pump", nullptr); });
  EXPECT_TRUE(testsupport::PollUntil([&] { return platform_->Count("/core.TableSchemaService/Get") == 1; }));
  clock->Advance(std::chrono::seconds(31));
  call.join();
  cancel();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "请求错误, rpc error: code = DeadlineExceeded desc = Deadline Exceeded");

  Fault refused;
  refused.status_false = true;
  refused.info = "设备不存在";
  refused.detail = "no device dev-9";
  platform_->SetFault("/core.TableSchemaService/FindDevice", refused);
  nlohmann::json device;
  Error e = api.FindDevice(Context(), "p", "drv", "grp", "tbl-pump", "dev-9", &device);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "响应不成功, no device dev-9");
  EXPECT_EQ(errors::AsResponse(e)->Message, "设备不存在");
}

}  // namespace
}  // namespace velqor::apiclient::coreops
