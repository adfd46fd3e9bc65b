// Both gRPC services registered by GrpcRouter on the service's real gRPC server, and the
// driver-instance service's six methods called over loopback with a real store (SQLite) and
// the operation service's stand-in.
#include <gmock/gmock.h>

#include <grpcpp/create_channel.h>

#include <filesystem>

#include "base/ids.h"
#include "internal/injector/injector.h"
#include "service/app/grpcserver/grpc_server.h"
#include "service/util/rsa/test_keys.h"
#include "tools/fakeoperation/fake_operation.h"

namespace velqor::internal {
namespace {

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
  // Accepts a token by its prefix alone and takes the rest as the user id, so "tok-u1" gives "u1".
  // Other tokens, such as "bad", get a 401 whose text "invalid" is what the bad-token case of
  // ChecksOfEachMethod expects.
  Result<service::auth::ParsedToken> ParseUserID(const Context&, const std::string& token) override {
    if (token.rfind("tok-", 0) != 0) return errors::NewResponse(401, 100010002, nullptr, "invalid");
    service::auth::ParsedToken t;
    t.user_id = token.substr(4);
    return t;
  }
};

// Finds no user by query but answers a lookup by id with the name "Ann" for whatever id is asked.
// The round trip relies on that name to tell a looked-up user from a bare id.
class NoUsers final : public model::UserDirectory {
 public:
  Result<std::vector<json::Raw>> QueryUser(const Context&, const std::string&,
                                           const nlohmann::json&) override {
    return std::vector<json::Raw>{};
  }
  Result<json::Raw> GetUser(const Context&, const std::string&, const std::string& id) override {
    return json::Raw{R"({"id":")" + id + R"(","name":"Ann"})"};
  }
};

class GrpcRouterTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves this method at once and skips the test body, but TearDown still runs,
  // so it has to cope with members that were not yet made.
  void SetUp() override {
    keys_ = service::rsa::testing::MakeKeys(2048);
    ASSERT_FALSE(keys_.private_pem.empty());
    tools::fakeoperation::Options fo;
    // The public half of the pair whose private half goes to the operation client below; both must
    // come from the same MakeKeys call.
    fo.public_key = keys_.public_pem;
    op_ = std::make_unique<tools::fakeoperation::FakeOperation>(fo);
    // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the start
    // succeeded.
    ASSERT_FALSE(op_->Start());

    service::reldb::DBConfig db;
    db.DBType = "sqlite3";
    db.Sqlite3.Path = keys_.dir + "/store.db";
    auto store = service::reldb::NewDB(db);
    ASSERT_TRUE(store.ok()) << store.error().Text();
    store_ = *store;

    bll::OperationSettings os;
    os.address = op_->BaseAddress();
    os.private_key = keys_.private_pem;
    auto operation = bll::OperationClient::New(os);
    ASSERT_TRUE(operation.ok()) << operation.error().Text();
    // One model serves both the instance service's business object and the driver provider's
    // StoredInstances, so the two work on the same store.
    auto model = std::make_shared<model::DriverInstance>(store_.value, std::make_shared<NoUsers>());
    auto base = std::make_shared<bll::DriverInstanceBase>(model, *operation);
    auto registry = std::make_shared<model::ProjectService>();
    driver_ = std::make_shared<provider::DriverProvider>(
        std::make_shared<bll::Driver>(registry, std::make_shared<model::ProjectDriverError>()),
        std::make_shared<bll::StoredInstances>(model), nullptr);
    instances_ = std::make_shared<provider::DriverInstanceProvider>(
        std::make_shared<FakeAuth>(), std::make_shared<bll::DriverInstance>(base));

    app::GrpcSettings settings;
    settings.Grpc.Host = "127.0.0.1";
    settings.Grpc.Port = 0;
    // The middleware list is empty, so the project and token errors the tests expect come from the
    // provider's own methods and not from a token middleware in front of them.
    auto server = app::InitGrpcServer(
        app::Grpc{std::make_shared<GrpcRouter>(driver_, instances_), {}}, {}, settings);
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
    // Port 0 leaves the choice to the system, so the server must be started before Port() is read
    // for the channel.
    ASSERT_FALSE(server_->Start());
    channel_ = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()),
                                     ::grpc::InsecureChannelCredentials());
    stub_ = ::driver::DriverInstanceService::NewStub(channel_);
  }
  // The server stops first, with a grace of one second, because it was given raw pointers to the
  // two providers. They are released next, and only then the store and the fake operation service.
  // The checks skip what an aborted SetUp never made.
  void TearDown() override {
    if (server_) server_->Stop(std::chrono::seconds(1));
    instances_.reset();
    driver_.reset();
    if (store_.clean) store_.clean();
    if (op_) op_->Stop();
    service::rsa::testing::RemoveKeys(keys_);
  }

  // A context with the caller's project and token (empty: not sent).
  std::unique_ptr<::grpc::ClientContext> Call(const std::string& project = "p1",
                                              const std::string& token = "tok-u1") {
    // A ClientContext serves a single RPC, so each call needs a new one. In `Call().get()` the
    // temporary lives to the end of the full expression, which covers the blocking stub call.
    auto c = std::make_unique<::grpc::ClientContext>();
    if (!project.empty()) c->AddMetadata("x-request-project", project);
    if (!token.empty()) c->AddMetadata("authorization", token);
    // Turns a hung call into a failed status after a minute instead of blocking the test run.
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    return c;
  }
  // The response is taken by reference and the stub call is an argument, so the call has filled it
  // before these checks run. The result text is left to the caller.
  static void ExpectOk(const ::grpc::Status& st, const ::api::Response& r) {
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(r.status());
    EXPECT_EQ(r.code(), 200);
    EXPECT_EQ(r.info(), "ok");
    EXPECT_EQ(r.detail(), "");
    EXPECT_EQ(r.count(), 0);
  }

  service::rsa::testing::KeyFiles keys_;
  std::unique_ptr<tools::fakeoperation::FakeOperation> op_;
  Started<std::shared_ptr<service::reldb::DBClient>> store_;
  std::shared_ptr<provider::DriverProvider> driver_;
  std::shared_ptr<provider::DriverInstanceProvider> instances_;
  std::unique_ptr<app::GrpcServer> server_;
  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<::driver::DriverInstanceService::Stub> stub_;
};

TEST_F(GrpcRouterTest, CreateQueryGetUpdateDeleteRoundTrip) {
  ::api::Response r;
  ::api::CreateRequest create;
  create.set_data(
      R"({"name":"n1","driverType":"modbus","runMode":"one","distributed":"all","device":{},"autoReload":{}})");
  ExpectOk(stub_->Create(Call().get(), create, &r), r);
  auto made = nlohmann::json::parse(r.result());
  // Empty objects are left out like every empty key.
  EXPECT_FALSE(made.contains("device")) << r.result();
  EXPECT_FALSE(made.contains("autoReload")) << r.result();
  std::string id = made["id"];
  EXPECT_TRUE(ids::IsObjectIDHex(id)) << r.result();
  EXPECT_TRUE(ids::IsObjectIDHex(made["groupId"].get<std::string>())) << r.result();
  // Create stores just the id taken from the token; the name appears in the later Get.
  EXPECT_EQ(made["user"], (nlohmann::json{{"id", "u1"}}));

  ::api::QueryRequest query;
  ExpectOk(stub_->Query(Call().get(), query, &r), r);
  EXPECT_EQ(r.result(), R"([{"id":")" + id + R"(","name":"n1","tables":null}])");

  ::api::UpdateRequest update;
  update.set_id(id);
  update.set_data(R"({"name":"n2","debug":false})");
  // Sent with a project and no token: Update succeeds without one, and so does the Delete below.
  ExpectOk(stub_->Update(Call("p1", "").get(), update, &r), r);
  EXPECT_EQ(r.result(), R"({"status":"ok"})");

  ::api::GetOrDeleteRequest get;
  get.set_id(id);
  ExpectOk(stub_->Get(Call().get(), get, &r), r);
  auto got = nlohmann::json::parse(r.result());
  EXPECT_EQ(got["name"], "n2");
  EXPECT_EQ(got["debug"], false) << "a present false is kept";
  EXPECT_FALSE(got.contains("device")) << r.result();
  // The name was never sent by the client; it comes from NoUsers::GetUser, looked up for the
  // stored id "u1".
  EXPECT_EQ(got["user"], (nlohmann::json{{"id", "u1"}, {"name", "Ann"}}));

  ExpectOk(stub_->Delete(Call("p1", "").get(), get, &r), r);
  EXPECT_EQ(r.result(), R"({"status":"ok"})");
  // ASSERT, since the next line indexes the journal. A size of one also shows that the earlier
  // calls left no entry there. The path joins project, id and driver type, and "modbus" is still
  // there although the update did not send it.
  ASSERT_EQ(op_->Journal().size(), 1u);
  EXPECT_EQ(op_->Journal()[0].path, "driver/p1-" + id + "-modbus");

  ::grpc::Status gone = stub_->Delete(Call().get(), get, &r);
  EXPECT_FALSE(gone.ok());
  EXPECT_EQ(gone.error_message(), "资源不存在");
}

TEST_F(GrpcRouterTest, ChecksOfEachMethod) {
  ::api::Response r;
  // The call is kept as a lambda so that the RPC runs, and its deadline starts, inside the loop.
  // The lambdas capture the request messages by reference, so those must outlive the loop.
  struct Case {
    std::string name;
    std::function<::grpc::Status()> call;
    std::string message;
  };
  ::api::QueryRequest bad_query;
  bad_query.set_query("{");
  ::api::CreateRequest create;
  // The metadata cases send this same document and get the metadata error, which shows that
  // project and token are checked before the run mode. With both present, "One" is refused, while
  // the round trip's "one" passes.
  create.set_data(R"({"name":"n1","driverType":"m","runMode":"One","distributed":"all"})");
  ::api::GetOrDeleteRequest get;
  // No such instance is stored, yet the cases using it expect the token or project error, so those
  // checks come before the lookup.
  get.set_id("x");
  ::api::UpdateRequest bad_data;
  bad_data.set_id("x");
  // Valid JSON with a number where the name should be text, so it gets past parsing and fails in
  // decoding.
  bad_data.set_data(R"({"name":5})");
  const Case cases[] = {
      {"query: bad document before metadata",
       [&] { return stub_->Query(Call("", "").get(), bad_query, &r); },
       "unmarshal query err,unexpected end of JSON input"},
      {"query without token", [&] { return stub_->Query(Call("p1", "").get(), {}, &r); },
       "无Token认证信息"},
      {"query without project", [&] { return stub_->Query(Call("", "tok-u1").get(), {}, &r); },
       "无项目信息"},
      {"get without token", [&] { return stub_->Get(Call("p1", "").get(), get, &r); },
       "无Token认证信息"},
      {"delete without project", [&] { return stub_->Delete(Call("", "tok-u1").get(), get, &r); },
       "无项目信息"},
      {"create: project before token", [&] { return stub_->Create(Call("", "").get(), create, &r); },
       "无项目信息"},
      {"create without token", [&] { return stub_->Create(Call("p1", "").get(), create, &r); },
       "无Token认证信息"},
      {"create: bad token", [&] { return stub_->Create(Call("p1", "bad").get(), create, &r); },
       "invalid"},
      {"create: the business check", [&] { return stub_->Create(Call().get(), create, &r); },
       "运行模式不是[One,Cluster,node]之一"},
  };
  for (const auto& c : cases) {
    ::grpc::Status st = c.call();
    EXPECT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error_message(), c.message) << c.name;
  }
  ::grpc::Status st = stub_->Update(Call().get(), bad_data, &r);
  // Kept out of the table because the table compares whole messages, and here just the field's
  // name is expected somewhere in the text.
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(st.error_message(), ::testing::HasSubstr("name")) << "the decoder's own text";
}

}  // namespace
}  // namespace velqor::internal
