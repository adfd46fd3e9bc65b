// The driver API served for tests: the real route table behind the framework's HTTP chain on a
// free loopback port, the record families on their real business objects over a fresh SQLite
// file (platform lookups and the operation service stood in), and the driver family on a
// recording DriverBll. Tokens are "tok:<project>:<user>" (a project token) and
// "spm:<user>" (a platform token); anything else is refused as the real auther refuses it.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "errors/format.h"
#include "internal/api/driver.h"
#include "internal/api/instruct_cycle.h"
#include "internal/bll/instruct_cycle.h"
#include "internal/api/records.h"
#include "internal/bll/records_test_support.h"
#include "internal/router/router.h"
#include "logger/logger.h"
#include "service/app/httpserver/http_server.h"
#include "service/cron/cron.h"
#include "service/middleware/http/token.h"
#include "service/reldb/client.h"
#include "service/reldb/test_targets.h"
#include "service/util/rsa/test_keys.h"
#include "service/web/http_client.h"
#include "tools/fakeoperation/fake_operation.h"

namespace velqor::router::testing {

// Hands the token string back unchanged through GetAccessToken. The expiry of 0 and the "{}"
// encoding are fixed values that carry nothing about the token.
class FakeToken final : public service::auth::TokenInfo {
 public:
  explicit FakeToken(std::string t) : t_(std::move(t)) {}
  Result<std::string> EncodeToJSON() const override { return "{}"; }
  std::string GetAccessToken() const override { return t_; }
  int64_t GetExpiresAt() const override { return 0; }
  std::string GetTokenType() const override { return "Bearer"; }

 private:
  std::string t_;
};

// Keeps no record of issued tokens: the string itself holds the project and the user, so a test
// can write "Bearer tok:p1:u1" in a header without calling GenerateToken first.
class FakeAuther final : public service::auth::Auther {
 public:
  Error DestroyToken(const Context&, const std::string&) override { return {}; }
  Result<std::shared_ptr<service::auth::TokenInfo>> GenerateToken(const Context&,
                                                                  const service::auth::Custom&,
                                                                  const std::string& project,
                                                                  const std::string& user) override {
    // ParseUserID reads this string back only while neither the project nor the user contains a
    // colon; an extra colon makes a fourth part, and the token is refused.
    return std::shared_ptr<service::auth::TokenInfo>(std::make_shared<FakeToken>("tok:" + project + ":" + user));
  }
  // The number of parts and the prefix decide together. "tok:p1:u1" splits into three and gives
  // project p1 and user u1; "spm:u1" splits into two and gives an empty project. "garbage" is one
  // part and falls through to the 401 parse error, while an empty token gets the separate
  // invalid-token error before any split.
  Result<service::auth::ParsedToken> ParseUserID(const Context&, const std::string& token) override {
    if (token.empty()) return service::auth::ErrInvalidToken();
    auto parts = Split(token);
    if (parts.size() == 3 && parts[0] == "tok") return service::auth::ParsedToken{{"project"}, parts[1], parts[2]};
    if (parts.size() == 2 && parts[0] == "spm") return service::auth::ParsedToken{{"spm"}, "", parts[1]};
    return errors::NewResponse(401, errors::kCodeTokenParse, nullptr, "令牌解析失败");
  }

 private:
  // Keeps empty pieces and returns at least one: "a::b" gives "a", "" and "b", and an empty string
  // gives one empty piece. The part counts in ParseUserID rely on this.
  static std::vector<std::string> Split(const std::string& s) {
    std::vector<std::string> out;
    size_t from = 0;
    // The loop stores the text before each colon and steps past it; what follows the last colon is
    // left for the push after the loop.
    for (size_t at; (at = s.find(':', from)) != std::string::npos; from = at + 1) out.push_back(s.substr(from, at - from));
    out.push_back(s.substr(from));
    return out;
  }
};

// One call the driver family made.
struct DriverCall {
  // Name of the DriverBll method that was called; the same string is the key into `answers` and
  // `failures`.
  std::string op;
  // Kept by value so it can be examined after the request has ended, for example with LogField.
  // FindDrivers, FindDriverService and FindDriverMapping receive no context, so their records hold
  // a default one.
  Context ctx;
  nlohmann::json args;  // the operation's arguments by name
};

// Records every call and answers from `answers` (by operation; a JSON value, or an error).
class RecordingDriverBll final : public api::DriverBll {
 public:
  // Read without mu_ while requests run, so fill it between requests. Only Run, WriteTag, Debug,
  // HttpProxy and Schema look here; the other operations return fixed results.
  std::map<std::string, nlohmann::json> answers;
  // An entry makes the operation return that error after the call was recorded. The three Find
  // methods, GetBatchRunLog and GetInstallInfo do not consult it.
  std::map<std::string, Error> failures;
  // Runs inside every call, after it was recorded (set between requests only).
  std::function<void(const std::string& op, const Context& ctx)> during;

  // Returns a copy taken under the lock, because server threads may append meanwhile. Keep the
  // copy in a variable before taking a reference to one of its elements.
  std::vector<DriverCall> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }

  Error Reload(const Context& ctx, std::string_view source, const std::string& project,
               const std::string& group) override {
    Note("Reload", ctx, {{"source", source}, {"project", project}, {"group", group}});
    return Failure("Reload");
  }
  // The return type has no room for an error, so this answer cannot be scripted; the same holds
  // for the two Find methods below.
  std::vector<entity::Driver> FindDrivers(const std::string& project) override {
    Note("FindDrivers", Context(), {{"project", project}});
    return {{"modbus", "串口"}};
  }
  std::vector<model::ServiceInfo> FindDriverService(const std::string& project) override {
    Note("FindDriverService", Context(), {{"project", project}});
    model::ServiceInfo s;
    s.Meta.ServiceId = "s1";
    return {s};
  }
  model::TableDevices FindDriverMapping(const std::string& project) override {
    Note("FindDriverMapping", Context(), {{"project", project}});
    return {{"t1", {{"d1", {"s1"}}}}};
  }
  Result<nlohmann::json> Run(const Context& ctx, const std::string& type, const std::string& addr,
                             const std::string& project, const std::string& user,
                             const entity::Command& cmd) override {
    // The decoded command is marshalled again and parsed, so "body" shows what the handler
    // understood and not the raw request text.
    Note("Run", ctx, {{"type", type}, {"addr", addr}, {"project", project}, {"user", user},
                      {"body", nlohmann::json::parse(*json::Marshal(cmd))}});
    return Answer("Run");
  }
  Result<std::string> BatchRun(const Context& ctx, const std::string& type, const std::string& addr,
                               const std::string& project, const std::string& user,
                               const api::BatchRunConfig& batch) override {
    Note("BatchRun", ctx, {{"type", type}, {"addr", addr}, {"project", project}, {"user", user},
                           {"body", nlohmann::json::parse(*json::Marshal(batch))}});
    // The result is a string and not JSON, so this checks Failure itself instead of going through
    // Answer.
    if (Error e = Failure("BatchRun")) return e;
    return std::string("batch-1");
  }
  // Gives an empty object for any id, since the signature can report no error.
  nlohmann::json GetBatchRunLog(const Context& ctx, const std::string& project,
                                const std::string& id) override {
    Note("GetBatchRunLog", ctx, {{"project", project}, {"id", id}});
    return nlohmann::json::object();
  }
  Result<nlohmann::json> WriteTag(const Context& ctx, const std::string& type, const std::string& addr,
                                  const std::string& project, const std::string& user,
                                  const std::string& table, const std::string& device,
                                  const std::string& tag, const nlohmann::json& value) override {
    Note("WriteTag", ctx, {{"type", type}, {"addr", addr}, {"project", project}, {"user", user},
                           {"table", table}, {"device", device}, {"tag", tag}, {"value", value}});
    return Answer("WriteTag");
  }
  Result<std::string> Schema(const Context& ctx, const std::string& project,
                             const std::string& driver_type) override {
    Note("Schema", ctx, {{"project", project}, {"driverType", driver_type}});
    if (Error e = Failure("Schema")) return e;
    // The scripted answer must be a JSON string; another type makes get throw. The count check
    // comes first because operator[] on a missing key would insert a null entry.
    return answers.count("Schema") ? answers["Schema"].get<std::string>() : std::string("schema");
  }
  Result<nlohmann::json> Debug(const Context& ctx, const std::string& project, const std::string& group,
                               const std::string& data) override {
    Note("Debug", ctx, {{"project", project}, {"group", group}, {"data", data}});
    return Answer("Debug");
  }
  Result<bll::DriverCatalogue> Query(const Context& ctx, const std::string& project) override {
    Note("Query", ctx, {{"project", project}});
    if (Error e = Failure("Query")) return e;
    bll::DriverCatalogue c;
    c.items.resize(2);
    c.items[0].Name = "a";
    c.items[1].Name = "b";
    c.count = 99;  // the handler counts the items itself
    return c;
  }
  // Echoes the requested task as the ID, which lets a test see that the path parameter arrived.
  Result<bll::InstallInfo> GetInstallInfo(const Context& ctx, const std::string& task) override {
    Note("GetInstallInfo", ctx, {{"task", task}});
    bll::InstallInfo info;
    info.ID = task;
    return info;
  }
  Result<std::string> Install(const Context& ctx, const bll::DriverInstallParam& param) override {
    // The parameter's own members become the top level of args, so a test reads args["instanceId"]
    // directly, unlike Run and BatchRun, which nest theirs under "body".
    Note("Install", ctx, nlohmann::json::parse(*json::Marshal(param)));
    if (Error e = Failure("Install")) return e;
    return std::string("task-1");
  }
  Result<nlohmann::json> HttpProxy(const Context& ctx, const std::string& project, const std::string& group,
                                   const std::string& type, const api::HeaderValues& headers,
                                   const std::string& body) override {
    Note("HttpProxy", ctx, {{"project", project}, {"group", group}, {"type", type}, {"headers", headers},
                            {"body", body}});
    return Answer("HttpProxy");
  }

 private:
  // The lock covers only the append and is released before `during` runs. A hook may therefore
  // call Calls() without deadlocking on the non-recursive mutex, and a hook that blocks keeps this
  // call open without stopping other requests from being recorded.
  void Note(std::string op, const Context& ctx, nlohmann::json args) {
    {
      std::lock_guard l(mu_);
      calls_.push_back({op, ctx, std::move(args)});
    }
    if (during) during(op, ctx);
  }
  // A default Error means success and tests as false, which is what `if (Error e = Failure(op))`
  // in the callers depends on.
  Error Failure(const std::string& op) {
    auto it = failures.find(op);
    return it == failures.end() ? Error() : it->second;
  }
  // A scripted failure wins over a scripted answer. With neither set, the result names the
  // operation: Run gives {"done":"Run"}.
  Result<nlohmann::json> Answer(const std::string& op) {
    if (Error e = Failure(op)) return e;
    auto it = answers.find(op);
    return it == answers.end() ? nlohmann::json({{"done", op}}) : it->second;
  }

  // Guards calls_ alone; mutable so that the const Calls() can lock it.
  mutable std::mutex mu_;
  std::vector<DriverCall> calls_;
};

// Listing finds nobody, yet GetUser succeeds for whatever id it is given and returns an object
// holding just that id.
class NoUsers final : public model::UserDirectory {
 public:
  Result<std::vector<json::Raw>> QueryUser(const Context&, const std::string&, const nlohmann::json&) override {
    return std::vector<json::Raw>{};
  }
  Result<json::Raw> GetUser(const Context&, const std::string&, const std::string& id) override {
    return json::Raw{nlohmann::json({{"id", id}}).dump()};
  }
};

// The operation log of the plans, recorded; no projects.
class RecordingPlanPlatform final : public model::PlanPlatform {
 public:
  // Keeps the entry alone; the context and the project argument are dropped, so a test cannot tell
  // from Entries() which project was passed.
  Error CreateLog(const Context&, const std::string&, const entity::OperationLog& entry) override {
    std::lock_guard l(mu_);
    entries_.push_back(entry);
    return {};
  }
  Result<std::vector<std::string>> ListProjects(const Context&) override { return std::vector<std::string>{}; }
  std::vector<entity::OperationLog> Entries() const {
    std::lock_guard l(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<entity::OperationLog> entries_;
};

// Percent-encodes a query parameter value.
inline std::string Escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte of 0x80 or more in a signed char would be negative, which is
  // undefined for isalnum and would index `hex` before its start.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      // High four bits first, then the low four: '{' is 0x7B and becomes "%7B"; a space becomes
      // "%20", not '+'.
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

// The 2048-bit pair is made on first use and shared by all tests in the process, as generating one
// is slow. The object is never deleted, so it outlives every fixture.
inline service::rsa::testing::KeyFiles& Keys() {
  static auto* k = new service::rsa::testing::KeyFiles(service::rsa::testing::MakePemKeys(2048));
  return *k;
}

// Each test gets its own store, business objects and server. A request sent with Do passes through
// HTTP, the token middleware and router_ before it reaches driver_ or a record family; the test
// then checks the response and what the recording objects noted.
class ApiServer : public ::testing::Test {
 protected:
  // Builds from the bottom up: store, operation service, business objects, router, server. A
  // failed ASSERT or a skip returns at once and leaves the later members empty; gtest still runs
  // TearDown, which is why that method checks them before use.
  void SetUp() override {
    // The fresh UUID keeps tests that run at the same time out of each other's database files.
    dir_ = std::filesystem::temp_directory_path() / ("httpapi-" + ids::NewUUID());
    std::filesystem::create_directories(dir_);
    service::reldb::DBConfig db;
    db.DBType = "sqlite3";
    db.Sqlite3.Path = (dir_ / "driver.db").string();
    if (dialect_ != "sqlite3") {
      auto target = service::reldb::testing::TargetFor(dialect_, dir_.string());
      // A database server that is not available fails the test in CI, so the gap is noticed there,
      // but merely skips it elsewhere. Both macros return from SetUp.
      if (!target.missing.empty()) {
        if (service::reldb::testing::InCI()) FAIL() << target.missing;
        GTEST_SKIP() << target.missing;
      }
      db = target.cfg;
    }
    auto store = service::reldb::NewDB(db);
    ASSERT_TRUE(store.ok()) << store.error().Text();
    store_ = *store;

    ASSERT_FALSE(Keys().private_pem.empty()) << "openssl could not make keys";
    tools::fakeoperation::Options oo;
    // The service gets the public half and the client below the private half, so both must come
    // from the same Keys() pair.
    oo.public_key = Keys().public_pem;
    operation_ = std::make_unique<tools::fakeoperation::FakeOperation>(oo);
    ASSERT_FALSE(operation_->Start());
    bll::OperationSettings os;
    os.address = operation_->BaseAddress();
    os.private_key = Keys().private_pem;
    auto op = bll::OperationClient::New(os);
    ASSERT_TRUE(op.ok()) << op.error().Text();

    auto instances = std::make_shared<bll::DriverInstance>(std::make_shared<bll::DriverInstanceBase>(
        std::make_shared<model::DriverInstance>(store_.value, std::make_shared<NoUsers>()), *op));
    instructs_model_ = std::make_shared<model::DriverInstruct>(store_.value, platform_);
    // One log model serves the instruct, instruct log and plan objects, so all three work on the
    // same records.
    logs_model_ = std::make_shared<model::DriverInstructLog>(store_.value);
    events_ = std::make_shared<bll::DriverEvent>(std::make_shared<model::DriverEvent>(store_.value, platform_),
                                                 nullptr);
    plan_tasks_ = std::make_shared<TaskGroup>(2);
    // The cron, the plan model and the detached calls share clock_, so they agree on the time.
    plan_cron_ = std::make_shared<service::cron::Cron>(clock_);
    plan_cron_->Start();
    cycle_ = std::make_shared<bll::InstructCycle>(
        std::make_shared<model::InstructCycle>(store_.value, plan_log_, logs_model_, plan_tasks_, clock_),
        plan_cron_, platform_);
    // Derived from Background and not from a request, so the end of a request does not cancel
    // detached work; stop_detached_ does that in TearDown.
    auto [root, stop] = WithCancel(Context::Background());
    stop_detached_ = stop;
    api::DetachedCalls detached{root, std::chrono::seconds(30), clock_};
    // The instruct, instruct log and event handlers are given no auther, unlike the other three.
    // driver_ takes the place of the real driver business object, so driver routes end in a
    // record.
    router_ = std::make_shared<Router>(
        std::make_shared<api::Driver>(auth_, driver_, detached),
        std::make_shared<api::DriverInstance>(auth_, instances),
        std::make_shared<api::DriverInstruct>(std::make_shared<bll::DriverInstruct>(instructs_model_, logs_model_)),
        std::make_shared<api::DriverInstructLog>(std::make_shared<bll::DriverInstructLog>(logs_model_)),
        std::make_shared<api::DriverEvent>(events_),
        std::make_shared<api::InstructCycleApi>(auth_, cycle_, TrustedProxies()));

    service::config::Config app;
    app.Server.HTTP.Host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so the real number can only be asked from the
    // server after Start, as base_ does below.
    app.Server.HTTP.Port = 0;
    auto server = app::InitHttpServer({router_, {middleware::http::TokenMiddleware(auth_, "root")}}, {}, app);
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
    ASSERT_FALSE(server_->Start());
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }

  // The order matters. The server stops first so that no request starts new work, then the
  // detached calls are cancelled and the events shut down. The store is closed only after the plan
  // tasks have drained, since they may still use it, and the directory goes last because it holds
  // the database file.
  void TearDown() override {
    if (server_) server_->Stop();
    if (stop_detached_) stop_detached_();
    if (events_) events_->Shutdown();
    if (plan_cron_) {
      // The cron ends before the group is drained, so that no plan fires a new task behind the
      // drain.
      plan_cron_->Stop();
      plan_cron_->Wait();
    }
    if (plan_tasks_) {
      // EXPECT and not ASSERT: a drain that takes over 60 seconds fails the test but still lets
      // the cleanup below run.
      EXPECT_TRUE(plan_tasks_->Drain(std::chrono::seconds(60)));
    }
    if (operation_) operation_->Stop();
    if (store_.clean) store_.clean();
    std::filesystem::remove_all(dir_);
  }

  // A request as project p1's user u1 unless the headers say otherwise.
  web::ClientResponse Do(const std::string& method, const std::string& target, const std::string& body = "",
                         std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer tok:p1:u1"},
                                                                                     {"x-request-project", "p1"}}) {
    // Headers passed by the caller replace the default pair as a whole, so a test that gives its
    // own must repeat the project header if it needs it.
    return web::Fetch(method, base_ + target, headers, body);
  }
  // Keeps the project header, so the missing token is the only difference from a default request.
  static std::vector<std::pair<std::string, std::string>> NoToken() { return {{"x-request-project", "p1"}}; }

  // Parses without exceptions: a body that is not JSON is reported as a test failure showing its
  // text, and a discarded value is returned.
  static nlohmann::json Body(const web::ClientResponse& r) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.body;
    return j;
  }
  // Gives 0 when the object has no "code". The int64_t default also sets the type that is read.
  // The body must be a JSON object, as value() throws on anything else.
  static int64_t Code(const web::ClientResponse& r) { return Body(r).value("code", int64_t{0}); }
  // A log field the context gives its records; null when none.
  static nlohmann::json LogField(const Context& ctx, const std::string& key) {
    // The first field with the key wins if the context carries it more than once.
    for (const auto& [k, v] : logger::GetFields(ctx)) {
      if (k == key) return v;
    }
    return nullptr;
  }

  // The operations the driver family called, in order.
  std::vector<std::string> DriverOps() const {
    std::vector<std::string> ops;
    for (const auto& c : driver_->Calls()) ops.push_back(c.op);
    return ops;
  }

  // The peers whose forwarding headers the plan routes believe.
  virtual std::vector<std::string> TrustedProxies() const { return {}; }

  // The store the records live in: an SQLite file of the test's own, or one of the test
  // servers (service/reldb/test_targets.h); set before SetUp.
  std::string dialect_ = "sqlite3";
  std::filesystem::path dir_;
  // Holds the client together with its clean function, which TearDown calls; clean is empty if the
  // store never opened.
  Started<std::shared_ptr<service::reldb::DBClient>> store_;
  std::unique_ptr<tools::fakeoperation::FakeOperation> operation_;
  // Created with the fixture and not in SetUp, like the auther, driver_, clock_ and plan_log_, so
  // a derived fixture can prepare them before it calls SetUp.
  std::shared_ptr<bll::testing::FakePlatform> platform_ = std::make_shared<bll::testing::FakePlatform>();
  std::shared_ptr<model::DriverInstruct> instructs_model_;
  std::shared_ptr<model::DriverInstructLog> logs_model_;
  std::shared_ptr<bll::DriverEvent> events_;
  std::shared_ptr<FakeAuther> auth_ = std::make_shared<FakeAuther>();
  std::shared_ptr<RecordingDriverBll> driver_ = std::make_shared<RecordingDriverBll>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingPlanPlatform> plan_log_ = std::make_shared<RecordingPlanPlatform>();
  std::shared_ptr<TaskGroup> plan_tasks_;
  std::shared_ptr<service::cron::Cron> plan_cron_;
  std::shared_ptr<bll::InstructCycle> cycle_;
  CancelFunc stop_detached_;
  std::shared_ptr<Router> router_;
  // Declared after router_ and the business objects, so it is destroyed before them.
  std::unique_ptr<web::Server> server_;
  // Has no trailing slash, so the targets given to Do begin with "/".
  std::string base_;
};

}  // namespace velqor::router::testing
