// Driver instances on real stores, with the operation service's stand-in on a free port: the
// creation checks, changes, listing with states and users, deletion and driver installation,
// and the operation service's status rules.
#include "internal/bll/driver_instance.h"

#include <gmock/gmock.h>

#include <future>
#include <mutex>

#include "base/clock.h"
#include "base/ids.h"
#include "errors/format.h"
#include "internal/bll/driver_install.h"
#include "service/reldb/test_env.h"
#include "service/util/rsa/test_keys.h"
#include "testsupport/poll.h"
#include "tools/fakeoperation/fake_operation.h"

namespace velqor::bll {
namespace {

namespace rsakeys = service::rsa::testing;
using tools::fakeoperation::FakeOperation;

// Users as the core service would answer them; records every query document.
class FakeUsers final : public model::UserDirectory {
 public:
  std::map<std::string, std::string> users;  // id -> record JSON
  std::vector<nlohmann::json> queries;
  // Answers like a projecting query: ids without a record are skipped, not reported, and members
  // the record lacks are left out. The document must hold filter.id and project, as reading a
  // missing key of a const json is undefined. Example: {"id":"u1","name":"Ann","phone":"1"}
  // projected on id and name gives {"id":"u1","name":"Ann"}.
  Result<std::vector<json::Raw>> QueryUser(const Context&, const std::string&,
                                           const nlohmann::json& query) override {
    std::lock_guard lk(mu_);
    queries.push_back(query);
    std::vector<json::Raw> out;
    for (const auto& id : query["filter"]["id"]) {
      auto it = users.find(id.get<std::string>());
      if (it == users.end()) continue;
      auto full = nlohmann::json::parse(it->second);
      nlohmann::json picked = nlohmann::json::object();
      for (auto& [k, v] : query["project"].items()) {
        if (full.contains(k)) picked[k] = full[k];
      }
      out.push_back(json::Raw{picked.dump()});
    }
    return out;
  }
  // Returns the record as stored, without projection. The error text matters: a test expects to
  // find it again in the error of the instance's Get.
  Result<json::Raw> GetUser(const Context&, const std::string&, const std::string& id) override {
    auto it = users.find(id);
    if (it == users.end()) return errors::New("no such user");
    return json::Raw{it->second};
  }

 private:
  // Held for the whole of QueryUser but not in GetUser, so users may change only while no call is
  // running.
  std::mutex mu_;
};

// Made once per process, since generating RSA keys is slow, and not freed, so that it stays usable
// until exit. 2048 bits is the shortest length the operation client accepts.
rsakeys::KeyFiles& Keys() {
  static rsakeys::KeyFiles* k = new rsakeys::KeyFiles(rsakeys::MakePemKeys(2048));
  return *k;
}

// Zero stands for an error that carries no response, which is how the tests recognise a failure
// passed on without a code.
int64_t CodeOf(const Error& e) {
  const auto* r = errors::AsResponse(e);
  return r ? r->Code : 0;
}
std::string FieldOf(const Error& e) {
  const auto* r = errors::AsResponse(e);
  return r ? r->Field : "";
}

// Parsing JSON, instead of setting members, keeps an absent member distinct from one that is false
// or empty. A text that does not parse fails the test but still returns, since ASSERT cannot be
// used in a function with a result.
entity::DriverInstanceSchema Doc(const std::string& text) {
  entity::DriverInstanceSchema s;
  EXPECT_FALSE(json::Unmarshal(text, s)) << text;
  return s;
}

class InstanceTest : public service::reldb::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A return inside the base class's SetUp does not end this one, so a skipped dialect or a
    // failed store has to be noticed here.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(Keys().private_pem.empty()) << "openssl could not make keys";
    tools::fakeoperation::Options o;
    o.public_key = Keys().public_pem;
    op_ = std::make_unique<FakeOperation>(o);
    ASSERT_FALSE(op_->Start());
    OperationSettings s;
    s.address = op_->BaseAddress();
    s.private_key = Keys().private_pem;
    auto client = OperationClient::New(s);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    operation_ = *client;
    users_ = std::make_shared<FakeUsers>();
    model_ = std::make_shared<model::DriverInstance>(store(), users_);
    bll_ = std::make_shared<DriverInstanceBase>(model_, operation_);
    project_ = NewProject();
  }
  void TearDown() override {
    if (op_) op_->Stop();
    DialectTest::TearDown();
  }
  // Client() has to run before store_.value is read.
  std::shared_ptr<service::reldb::Client> store() {
    Client();
    return store_.value;
  }

  // Returns the instance as Create completed it, so callers can use the generated id and group id.
  // A failure is recorded but does not stop the test.
  entity::DriverInstanceSchema MustCreate(const std::string& doc, const std::string& user = "u1") {
    auto s = Doc(doc);
    Error e = bll_->Create(Context::Background(), project_, user, s);
    EXPECT_FALSE(e) << doc << ": " << e.Text();
    return s;
  }
  // Reads the project's rows straight from the store, past the model, so a test sees what was
  // stored and not what a listing makes of it.
  std::vector<entity::DriverInstance> Rows() {
    std::vector<entity::DriverInstance> rows;
    auto n = store()->FindFilter(Context::Background(), project_, entity::kDriverInstanceTable,
                                 service::reldb::QueryOption{}, rows);
    EXPECT_TRUE(n.ok()) << n.error().Text();
    return rows;
  }

  std::unique_ptr<FakeOperation> op_;
  std::shared_ptr<OperationClient> operation_;
  std::shared_ptr<FakeUsers> users_;
  // Kept beside bll_ so that a test can read or delete a row without the user lookup and the
  // driver removal of the business object.
  std::shared_ptr<model::DriverInstance> model_;
  std::shared_ptr<DriverInstanceBase> bll_;
  std::string project_;
};

using InstanceSqliteTest = InstanceTest;

// The order under test is driver type, run mode, distribution, id, name. Each refused document
// passes the checks before its own; the one with driver type "a/b" lacks both run mode and
// distribution and must hear about the run mode.
TEST_P(InstanceSqliteTest, CreateChecksInOrderWithExactTexts) {
  // Holds the id and the name that the two "taken" cases run into.
  MustCreate(R"({"id":"taken","name":"first","driverType":"modbus","runMode":"one","distributed":"all"})");
  struct Case {
    std::string doc;
    int64_t code;  // 0: created
    std::string field;
    std::string text;
  };
  // Run modes are compared with their case: "one" passes and "One" is refused, although the
  // message spells it that way. Mode "node" skips the distribution check, so node1 without a
  // distribution and node2 with "lazy" are both stored.
  const Case cases[] = {
      {R"({"name":"a","runMode":"one","distributed":"all"})", 130030008, "driverType", "驱动类型不能为空"},
      {R"({"name":"a","driverType":"m","runMode":"One","distributed":"all"})", 130030009, "runMode",
       "运行模式不是[One,Cluster,node]之一"},
      {R"({"name":"a","driverType":"m","runMode":"","distributed":"all"})", 130030009, "runMode",
       "运行模式不是[One,Cluster,node]之一"},
      {R"({"name":"a","driverType":"m","runMode":"cluster","distributed":"lazy"})", 130030010,
       "distributed", "分配方式不是[all,average,customized]之一"},
      {R"({"name":"a","driverType":"m","runMode":"one"})", 130030010, "distributed",
       "分配方式不是[all,average,customized]之一"},
      {R"({"id":"   ","name":"a","driverType":"m","runMode":"one","distributed":"all"})", 130030011,
       "id", "驱动实例编号为空"},
      {R"({"id":"taken","name":"a","driverType":"m","runMode":"one","distributed":"all"})", 130030012,
       "id", "驱动实例编号已被占用"},
      {R"({"name":"  ","driverType":"m","runMode":"one","distributed":"all"})", 130030013, "name",
       "驱动实例名称为空"},
      {R"({"name":"first","driverType":"m","runMode":"one","distributed":"all"})", 130030016, "name",
       "驱动实例名称已被占用"},
      // Ids and driver types need no shape of their own: the next check answers.
      {R"({"name":"a","driverType":"a/b"})", 130030009, "runMode", "运行模式不是[One,Cluster,node]之一"},
      {R"({"id":"\t","name":"a","driverType":"m","runMode":"one","distributed":"all"})", 130030011,
       "id", "驱动实例编号为空"},
      {R"({"id":"a/b","name":"slash","driverType":"../x","runMode":"one","distributed":"all"})", 0, "", ""},
      {R"({"name":"node1","driverType":"m","runMode":"node"})", 0, "", ""},
      {R"({"name":"node2","driverType":"m","runMode":"node","distributed":"lazy"})", 0, "", ""},
  };
  for (const auto& c : cases) {
    // Counted anew for each case, because the accepted documents add rows as the loop goes on.
    size_t before = Rows().size();
    auto s = Doc(c.doc);
    Error e = bll_->Create(Context::Background(), project_, "u1", s);
    if (c.code == 0) {
      EXPECT_FALSE(e) << c.doc << ": " << e.Text();
      EXPECT_EQ(Rows().size(), before + 1) << c.doc;
      continue;
    }
    ASSERT_TRUE(e) << c.doc;
    EXPECT_EQ(CodeOf(e), c.code) << c.doc;
    EXPECT_EQ(FieldOf(e), c.field) << c.doc;
    EXPECT_EQ(e.Text(), c.text) << c.doc;
    EXPECT_EQ(errors::AsResponse(e)->StatusCode, 400) << c.doc;
    EXPECT_EQ(Rows().size(), before) << c.doc << ": stored although refused";
  }
}

TEST_P(InstanceSqliteTest, CreateCompletesTheInstanceAndStoresTheRow) {
  auto s = MustCreate(R"({"name":"n1","driverType":"modbus","runMode":"one","distributed":"all"})");
  // Id and group id are generated separately when the document has none, hence the check that they
  // differ.
  EXPECT_TRUE(ids::IsObjectIDHex(s.ID)) << s.ID;
  EXPECT_TRUE(ids::IsObjectIDHex(s.GroupId)) << s.GroupId;
  EXPECT_NE(s.ID, s.GroupId);
  // The completed instance names its creator by id alone; the whole record is read by Get.
  EXPECT_EQ(s.User.text, R"({"id":"u1"})");
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  EXPECT_EQ(r.ID, s.ID);
  EXPECT_EQ(r.GroupId, s.GroupId);
  EXPECT_EQ(r.UserId, std::optional<std::string>("u1"));
  // An absent disable or isDriverTemplate is stored as false, while an absent debug stays null in
  // the row.
  EXPECT_EQ(r.Disable, std::optional<bool>(false));
  EXPECT_EQ(r.IsDriverTemplate, std::optional<bool>(false));
  EXPECT_FALSE(r.Debug.has_value()) << "absent debug stays absent";
  EXPECT_TRUE(r.CreateTime.has_value());
}

// Sets the two writes side by side on one row: an update leaves absent members alone, apart from
// the flags disable and isDriverTemplate, while a replace clears what its document does not hold.
TEST_P(InstanceSqliteTest, UpdateAndReplaceWriteWhatTheyShould) {
  auto a = MustCreate(
      R"({"name":"a","driverType":"m","runMode":"one","distributed":"all","disable":true,"isDriverTemplate":true,"device":{"k":1}})");
  MustCreate(R"({"name":"b","driverType":"m","runMode":"one","distributed":"all"})");
  Context ctx = Context::Background();

  // Its own name is no clash; another's is.
  EXPECT_FALSE(bll_->Update(ctx, project_, a.ID, Doc(R"({"name":"a"})")));
  Error clash = bll_->Update(ctx, project_, a.ID, Doc(R"({"name":"b"})"));
  EXPECT_EQ(CodeOf(clash), 130030016);

  // The row was created with both flags true. This update names neither, and both must come back
  // false, so a caller who wants to keep them has to send them.
  ASSERT_FALSE(bll_->Update(ctx, project_, a.ID, Doc(R"({"debug":true})")));
  auto row = model_->Get(ctx, project_, a.ID);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Debug, std::optional<bool>(true));
  EXPECT_EQ(row->Disable, std::optional<bool>(false)) << "an update always writes disable";
  EXPECT_EQ(row->IsDriverTemplate, std::optional<bool>(false));
  EXPECT_EQ(row->Name, "a") << "unset members are left as they are";
  EXPECT_EQ(row->UserId, std::optional<std::string>("u1"));
  // The device column holds the JSON as text, so the comparison is with the exact string.
  EXPECT_EQ(row->Device, std::optional<std::string>(R"({"k":1})"));

  // The document names no distribution for mode "one", which Create would refuse with 130030010;
  // Replace takes it.
  ASSERT_FALSE(bll_->Replace(ctx, project_, a.ID,
                             Doc(R"({"name":"a2","groupId":"g","driverType":"m","runMode":"one"})")));
  row = model_->Get(ctx, project_, a.ID);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Name, "a2");
  EXPECT_FALSE(row->UserId.has_value()) << "replace clears the user";
  EXPECT_FALSE(row->Device.has_value());
  EXPECT_FALSE(row->Debug.has_value());

  // A listing that projects the user leaves that instance without one.
  users_->users["u1"] = R"({"id":"u1","name":"Ann","phone":"1"})";
  service::reldb::QueryOption q;
  q.Project["user.name"] = 1;
  auto list = bll_->Query(ctx, project_, q);
  ASSERT_TRUE(list.ok()) << list.error().Text();
  ASSERT_EQ(list->items.size(), 2u);
  for (const auto& item : list->items) {
    auto text = json::Marshal(item);
    ASSERT_TRUE(text.ok());
    if (item.ID == a.ID) {
      // The user member is missing altogether, not null or empty, since the replaced row has no
      // user id to look up. The member tables is written as null even though nobody projected it.
      EXPECT_EQ(*text, R"({"id":")" + a.ID + R"(","name":"a2","tables":null})");
    } else {
      EXPECT_EQ(item.User.text, R"({"id":"u1","name":"Ann"})") << *text;
    }
  }
  ASSERT_EQ(users_->queries.size(), 1u);
  // The listing's "user.name" reaches the directory as plain "name", and id is added to it
  // although the caller did not ask for it.
  EXPECT_EQ(users_->queries[0]["project"], (nlohmann::json{{"id", 1}, {"name", 1}}));
}

// The two calls treat an unknown id differently: Get succeeds with an empty instance, Delete
// fails. Another instance is stored first, so it is the id that is missing and not every row.
TEST_P(InstanceSqliteTest, GetAndDeleteOfAnUnknownIdSendNothing) {
  Context ctx = Context::Background();
  MustCreate(R"({"name":"a","driverType":"m","runMode":"one","distributed":"all"})");
  auto got = bll_->Get(ctx, project_, "nope");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*json::Marshal(*got), R"({"tables":null})");
  Error e = bll_->Delete(ctx, project_, "nope");
  EXPECT_EQ(CodeOf(e), 100030002);
  EXPECT_EQ(e.Text(), "资源不存在");
  // Deletion has to find the row before it asks for a removal, as the driver type in the removal's
  // path comes from the row.
  EXPECT_TRUE(op_->Journal().empty());
}

TEST_P(InstanceSqliteTest, GetReadsTheWholeUserRecord) {
  users_->users["u1"] = R"({"id":"u1","name":"Ann","phone":"1"})";
  auto a = MustCreate(R"({"name":"a","driverType":"m","runMode":"one","distributed":"all"})");
  auto got = bll_->Get(Context::Background(), project_, a.ID);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->User.text, R"({"id":"u1","name":"Ann","phone":"1"})");
  // Creating for "u9" succeeds although no such user exists, because Create does not look its
  // creator up; the gap shows only when Get reads the record.
  auto orphan = MustCreate(R"({"name":"b","driverType":"m","runMode":"one","distributed":"all"})", "u9");
  auto failed = bll_->Get(Context::Background(), project_, orphan.ID);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(CodeOf(failed.error()), 130030020);
  // The directory's own text is kept under the code 130030020.
  EXPECT_EQ(failed.error().Text(), "no such user");
}

TEST_P(InstanceSqliteTest, DeleteRemovesTheRowAndTheDriver) {
  Context ctx = Context::Background();
  auto a = MustCreate(R"({"name":"a","driverType":"modbus","runMode":"one","distributed":"all"})");
  ASSERT_FALSE(bll_->Delete(ctx, project_, a.ID));
  EXPECT_TRUE(Rows().empty());
  auto calls = op_->Journal();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "DELETE");
  // The driver is addressed as project id, instance id and driver type joined by "-".
  EXPECT_EQ(calls[0].path, "driver/" + project_ + "-" + a.ID + "-modbus");
  EXPECT_TRUE(calls[0].signed_ok);
  EXPECT_EQ(calls[0].query.at("plainText"), "plainText");

  // An id and a driver type with "/" stay one path segment.
  auto odd = MustCreate(R"({"id":"x/1","name":"odd","driverType":"../t","runMode":"one","distributed":"all"})");
  ASSERT_FALSE(bll_->Delete(ctx, project_, odd.ID));
  // The raw target is compared here, since the decoded path would hide the escaping. "x/1" becomes
  // "x%2F1" and "../t" becomes "..%2Ft"; unescaped, the slashes would split the segment and ".."
  // could climb out of it.
  EXPECT_EQ(op_->Journal().back().target, "/api/backend/driver/" + project_ + "-x%2F1-..%2Ft");

  // With the operation service gone the row is deleted all the same.
  auto b = MustCreate(R"({"name":"b","driverType":"modbus","runMode":"one","distributed":"all"})");
  // Stopped after the create and before the delete, so the removal can be signed and attempted but
  // finds nobody listening.
  op_->Stop();
  Error e = bll_->Delete(ctx, project_, b.ID);
  ASSERT_TRUE(e);
  EXPECT_EQ(CodeOf(e), 0) << "a transport failure passes on unchanged: " << e.Text();
  EXPECT_TRUE(Rows().empty());
}

// The removal is asked for after the row is gone: the caller's deadline must not cut it short,
// or an installed driver would be left with no row to remove it through. A deadline that has
// passed before the call stops it at the store, before anything is removed.
TEST_P(InstanceSqliteTest, DeleteAsksForTheRemovalWhateverTheCallersDeadline) {
  tools::fakeoperation::Fault slow;
  // Long enough for the test to see the request arrive and move the clock while the answer is
  // still pending.
  slow.delay = std::chrono::milliseconds(300);
  op_->SetFault("DELETE driver", slow);
  struct Case {
    const char* name;
    bool passed_before;  // else it passes while the removal waits
  };
  for (const Case c : {Case{"deadline passes while the removal waits", false},
                       Case{"deadline passed before the call", true}}) {
    SCOPED_TRACE(c.name);
    // Both the wait for one entry and the look at entry 0 below count from an empty journal.
    op_->ClearJournal();
    auto a = MustCreate(R"({"name":"a","driverType":"modbus","runMode":"one","distributed":"all"})");
    auto clock = std::make_shared<ManualClock>();
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5), clock);
    if (c.passed_before) {
      // Advancing by exactly the timeout is enough: a deadline that has been reached counts as
      // passed.
      clock->Advance(std::chrono::seconds(5));
      Error e = bll_->Delete(ctx, project_, a.ID);
      EXPECT_TRUE(e.Is(errors::DeadlineExceeded())) << e.Text();
      EXPECT_EQ(Rows().size(), 1u) << "the row stays with its driver";
      EXPECT_TRUE(op_->Journal().empty());
      // The row that was kept can still be deleted under a live context, and the removal goes out
      // then.
      ASSERT_FALSE(bll_->Delete(Context::Background(), project_, a.ID));
      cancel();
      continue;
    }
    // The launch policy is explicit because a deferred call would not start until get(), and the
    // poll below would wait in vain. The context is copied into the lambda as c, which hides the
    // loop's c there.
    auto done = std::async(std::launch::async, [&, c = ctx] { return bll_->Delete(c, project_, a.ID); });
    ASSERT_TRUE(testsupport::PollUntil([&] { return op_->Journal().size() == 1; }));
    EXPECT_TRUE(Rows().empty());
    // The caller's deadline passes here with the removal in flight; if Delete had handed its
    // context on, the call would end with an error.
    clock->Advance(std::chrono::seconds(5));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Error e = done.get();
    EXPECT_FALSE(e) << "the removal was cut short: " << e.Text();
    EXPECT_EQ(op_->Journal()[0].path, "driver/" + project_ + "-" + a.ID + "-modbus");
    cancel();
  }
}

TEST_P(InstanceSqliteTest, StateListingAsksTheOperationServiceOnlyForStateOne) {
  Context ctx = Context::Background();
  auto a = MustCreate(R"({"name":"a","driverType":"modbus","runMode":"one","distributed":"all"})");
  auto b = MustCreate(R"({"name":"b","driverType":"opc","runMode":"one","distributed":"all"})");
  // The first two entries share the container name of instance a, so the second must win. The
  // third bears the plain name of instance b, which counts for nothing while runEnv is "docker".
  op_->SetFixture({{"runEnv", "docker"},
                   {"services",
                    {{{"name", project_ + "-" + a.ID + "-modbus"}, {"state", "exited"}, {"version", "v1"}},
                     {{"name", project_ + "-" + a.ID + "-modbus"}, {"state", "running"}, {"version", "v2"}},
                     {{"name", "b"}, {"state", "running"}, {"version", "v3"}}}}});
  service::reldb::QueryOption q;
  q.Project["state"] = 1;
  // Under docker the container name ends in the driver type, so it is projected along with the
  // state.
  q.Project["driverType"] = 1;
  auto list = bll_->Query(ctx, project_, q);
  ASSERT_TRUE(list.ok()) << list.error().Text();
  ASSERT_EQ(list->items.size(), 2u);
  for (const auto& item : list->items) {
    if (item.ID == a.ID) {
      EXPECT_EQ(item.State, "running") << "the last listed of one name counts";
      EXPECT_EQ(item.Version, "v2");
    } else {
      EXPECT_EQ(item.ID, b.ID);
      EXPECT_EQ(item.State, "none") << "under docker the instance's name is no container name";
      EXPECT_EQ(item.Version, "v4.0.0");
    }
  }
  // One request serves the whole listing, not one for each instance.
  ASSERT_EQ(op_->Journal().size(), 1u);
  EXPECT_EQ(op_->Journal()[0].path, "service");

  // Another environment names containers by instance name.
  op_->SetFixture({{"runEnv", "host"}, {"services", {{{"name", "b"}, {"state", "up"}, {"version", "v3"}}}}});
  list = bll_->Query(ctx, project_, q);
  ASSERT_TRUE(list.ok());
  // With runEnv "host" the service named "b" now belongs to instance b, and a, which had a
  // container under docker, falls back to "none".
  for (const auto& item : list->items) EXPECT_EQ(item.State, item.ID == b.ID ? "up" : "none");

  op_->ClearJournal();
  // A projection of 0 counts as not asked. The state then stays empty, which differs from "none",
  // the answer when the service was asked and knew no such container.
  q.Project["state"] = 0;
  list = bll_->Query(ctx, project_, q);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(op_->Journal().empty());
  for (const auto& item : list->items) EXPECT_EQ(item.State, "");

  tools::fakeoperation::Fault refused;
  refused.status = 500;
  refused.code = 9;
  refused.message = "busy";
  op_->SetFault("GET service", refused);
  q.Project["state"] = 1;
  list = bll_->Query(ctx, project_, q);
  // A refusal fails the listing as a whole instead of returning the rows without states. The
  // service's message is passed on, but its code 9 is replaced by 130030023.
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(CodeOf(list.error()), 130030023);
  EXPECT_EQ(list.error().Text(), "busy");
}

TEST_P(InstanceSqliteTest, GroupLookups) {
  Context ctx = Context::Background();
  // One instance that is a cluster and one that is a node share the group, so the two lookups must
  // give different counts.
  auto a = MustCreate(R"({"name":"a","groupId":"g1","driverType":"m","runMode":"cluster","distributed":"all"})");
  auto n = MustCreate(R"({"name":"n","groupId":"g1","driverType":"m","runMode":"node"})");
  auto all = bll_->QueryInstance(ctx, project_, "g1");
  ASSERT_TRUE(all.ok()) << all.error().Text();
  EXPECT_EQ(all->size(), 2u);
  auto heads = bll_->QueryOneOrClusterInstance(ctx, project_, "g1");
  ASSERT_TRUE(heads.ok()) << heads.error().Text();
  ASSERT_EQ(heads->size(), 1u);
  EXPECT_EQ((*heads)[0].ID, a.ID);
  // The stored mode is "cluster"; this lookup leaves it out, so callers cannot read the mode from
  // its result.
  EXPECT_EQ((*heads)[0].RunMode, "") << "not projected";
  // Created after the counts above, which it would change. The disabled instance in g2 shows that
  // the lookup goes by group as well as by the flag.
  auto off = MustCreate(R"({"name":"off","groupId":"g1","driverType":"m","runMode":"node","disable":true})");
  MustCreate(R"({"name":"off2","groupId":"g2","driverType":"m","runMode":"node","disable":true})");
  auto disabled = bll_->QueryDisabledInstance(ctx, project_, "g1");
  ASSERT_TRUE(disabled.ok()) << disabled.error().Text();
  EXPECT_EQ(*disabled, std::vector<std::string>{off.ID});
  // A group without instances is an error here, not an empty list.
  auto none = bll_->QueryInstance(ctx, project_, "g3");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(CodeOf(none.error()), 130030027);
  EXPECT_EQ(none.error().Text(), "未查到对应的驱动实例");
}

TEST_P(InstanceSqliteTest, InstallTakesTheGroupOfTheStoredInstance) {
  Context ctx = Context::Background();
  DriverInstall install(bll_, operation_);
  auto a = MustCreate(R"({"name":"a","groupId":"g1","driverType":"m","runMode":"one","distributed":"all"})");
  op_->SetFixture({{"taskId", "t-7"}});

  DriverInstallParam p;
  p.Id = "pkg";
  p.ProjectId = project_;
  // Refused for the empty instance id, before the store could be asked about it.
  auto none = install.Install(ctx, p);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(CodeOf(none.error()), 130010049);
  EXPECT_EQ(none.error().Text(), "实例id为空");
  p.InstanceId = "unknown";
  auto unknown = install.Install(ctx, p);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(CodeOf(unknown.error()), 130010056);
  EXPECT_TRUE(op_->Journal().empty()) << "nothing sent for a refused install";

  p.InstanceId = a.ID;
  // The caller names a group that is not the instance's. The body sent must carry the stored "g1",
  // so a driver cannot land in a group its instance does not belong to.
  p.GroupId = "other";
  auto task = install.Install(ctx, p);
  ASSERT_TRUE(task.ok()) << task.error().Text();
  EXPECT_EQ(*task, "t-7");
  auto calls = op_->Journal();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "driver/install");
  auto body = nlohmann::json::parse(calls[0].body);
  EXPECT_EQ(body["groupId"], "g1");
  EXPECT_EQ(body["instanceId"], a.ID);
  // The JSON body goes without a content type of the service's own (none of a form).
  EXPECT_EQ(calls[0].headers.count("content-type"), 0u);
  // An Expect header would have the client hold the body back until the server gave an interim
  // answer.
  EXPECT_EQ(calls[0].headers.count("expect"), 0u);
}

TEST_P(InstanceSqliteTest, StreamsSeeStoredInstancesOnly) {
  Context ctx = Context::Background();
  auto clock = std::make_shared<ManualClock>();
  // The clock is set by hand, so the memory's five seconds pass without waiting.
  StoredInstances reader(model_, clock, std::chrono::seconds(5));
  // The random suffix makes it a project that no test has written to, hence one without tables.
  auto missing = reader.Get(ctx, "p_never_" + ids::RandomHex(4), "x");
  ASSERT_TRUE(missing.ok()) << "a project without tables has no instances: " << missing.error().Text();
  EXPECT_EQ(missing->ID, "");
  auto a = MustCreate(R"({"name":"a","groupId":"g1","driverType":"m","runMode":"one","distributed":"all"})");
  // Unknown ids succeed with an empty reference, so a caller must look at ID and not just at ok().
  auto unknown = reader.Get(ctx, project_, "nope");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->ID, "");
  auto found = reader.Get(ctx, project_, a.ID);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->ID, a.ID);
  EXPECT_EQ(found->GroupId, "g1");
  // Remembered briefly, then read again.
  ASSERT_FALSE(model_->Delete(ctx, project_, a.ID));
  // The row was deleted through the model, which the reader does not hear of, so the remembered
  // instance is still returned.
  EXPECT_EQ(reader.Get(ctx, project_, a.ID)->ID, a.ID);
  // Exactly the ttl is enough for the entry to lapse; the next call reads the store and finds
  // nothing.
  clock->Advance(std::chrono::seconds(5));
  EXPECT_EQ(reader.Get(ctx, project_, a.ID)->ID, "");
}

// The alias gives the shared fixture a suite name of its own, so these tests run on SQLite and the
// short suite below on the servers.
INSTANTIATE_TEST_SUITE_P(Sqlite, InstanceSqliteTest, ::testing::Values("sqlite3"),
                         service::reldb::testing::DialectName);

// The same create and listing on the server dialects.
using InstanceServersTest = InstanceTest;

// Picks what can differ between servers: a name outside ASCII, JSON columns, and a filter combined
// with a count.
TEST_P(InstanceServersTest, CreateAndQuery) {
  Context ctx = Context::Background();
  auto a = MustCreate(
      R"({"name":"名字","driverType":"modbus","runMode":"one","distributed":"all","device":{"k":"v"},"autoReload":{"enable":true}})");
  MustCreate(R"({"name":"n2","driverType":"modbus","runMode":"node"})");
  auto dup = Doc(R"({"name":"名字","driverType":"m","runMode":"one","distributed":"all"})");
  // The name alone clashes; the driver type differs and the id is left to be generated.
  EXPECT_EQ(CodeOf(bll_->Create(ctx, project_, "u1", dup)), 130030016);
  service::reldb::QueryOption q;
  q.Project["device"] = 1;
  q.Project["autoReload"] = 1;
  // Filtering by a member does not project it: runMode is missing from the expected text below.
  q.Filter["runMode"] = "one";
  q.WithCount = true;
  auto list = bll_->Query(ctx, project_, q);
  ASSERT_TRUE(list.ok()) << list.error().Text();
  // Two instances are stored and one matches, so the count is taken after the filter.
  EXPECT_EQ(list->count, 1);
  ASSERT_EQ(list->items.size(), 1u);
  // Id and name are returned without being projected, and the two JSON columns come back as
  // objects, not as quoted text.
  EXPECT_EQ(*json::Marshal(list->items[0]),
            R"({"id":")" + a.ID + R"(","name":"名字","device":{"k":"v"},"autoReload":{"enable":true},"tables":null})");
}

INSTANTIATE_TEST_SUITE_P(Servers, InstanceServersTest, ::testing::Values("postgres", "mysql"),
                         service::reldb::testing::DialectName);

// ------------------------------------------------------------------ the operation service

class OperationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Keys().private_pem.empty());
    tools::fakeoperation::Options o;
    o.public_key = Keys().public_pem;
    o.fixture = {{"drivers", {{{"name", "Modbus"}, {"driverId", "modbus"}, {"version", "v2"}}}},
                 {"installInfo", {{"t1", {{"id", "t1"}, {"download", {{"progress", 0.5}, {"url", "u"}}}}}}}};
    op_ = std::make_unique<FakeOperation>(o);
    ASSERT_FALSE(op_->Start());
  }
  // Builds a client that differs in address, key or time limit. It returns null after recording a
  // failure, since ASSERT cannot be used in a function with a result.
  std::shared_ptr<OperationClient> ClientFor(std::string address, std::string key,
                                             std::chrono::milliseconds limit = kOperationLimit) {
    OperationSettings s;
    s.address = std::move(address);
    s.private_key = std::move(key);
    s.limit = limit;
    auto c = OperationClient::New(s);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : nullptr;
  }
  std::unique_ptr<FakeOperation> op_;
};

TEST_F(OperationTest, CatalogueIsASignedRequestToTheBaseAddress) {
  // The address gets an extra "/" at its end, which must not show up doubled in the request's
  // path. The installer works without instance logic because the catalogue and the task lookup do
  // not read stored instances.
  DriverInstall install(nullptr, ClientFor(op_->BaseAddress() + "/", Keys().private_pem));
  auto list = install.Query(Context::Background(), "p 1/x");
  ASSERT_TRUE(list.ok()) << list.error().Text();
  EXPECT_EQ(list->count, 1);
  EXPECT_EQ(list->items[0].DriverId, "modbus");
  auto calls = op_->Journal();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].path, "driver");
  EXPECT_TRUE(calls[0].signed_ok) << "the stand-in verified the signature";
  EXPECT_EQ(calls[0].query, (std::map<std::string, std::string>{{"plainText", "plainText"},
                                                                {"projectId", "p 1/x"}}));
  auto info = install.GetInstallInfo(Context::Background(), "t1");
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(*json::Marshal(*info), R"({"id":"t1","download":{"progress":0.5,"url":"u"}})");

  // A task id is one path segment, whatever it holds.
  auto odd = install.GetInstallInfo(Context::Background(), "../a b?c");
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(CodeOf(odd.error()), 130010047);
  // Slash, space and question mark are escaped, "../a b?c" becoming "..%2Fa%20b%3Fc". A bare "?"
  // would end the path and start the query.
  EXPECT_EQ(op_->Journal().back().target, "/api/backend/installInfo/..%2Fa%20b%3Fc");
}

// Runs each fault through two requests, the catalogue, which needs a body, and the driver removal,
// which does not. One answer can thus succeed for one and fail for the other.
TEST_F(OperationTest, StatusRules) {
  auto client = ClientFor(op_->BaseAddress(), Keys().private_pem);
  DriverInstall install(nullptr, client);
  struct Case {
    std::string name;
    tools::fakeoperation::Fault fault;
    bool stop = false;
    int64_t catalogue_code;  // 0: success
    int64_t removal_code;    // of the driver removal; -1: failure without code
    std::string text;
  };
  using F = tools::fakeoperation::Fault;
  const Case cases[] = {
      {"204 is success", F{204, 0, "", false, {}}, false, 130010048, 0, ""},
      {"205 is a refusal", F{205, 1, "x", false, {}}, false, 130010047, 130030026, "x"},
      {"404 with the error body", F{404, 1, "x", false, {}}, false, 130010047, 130030026, "x"},
      {"HTML body", F{502, 0, "", true, {}}, false, 130010046, 130030025, ""},
      {"refused connection", F{}, true, 130010048, -1, ""},
  };
  for (const auto& c : cases) {
    op_->ClearFaults();
    op_->SetFault("*", c.fault);
    if (c.stop) op_->Stop();
    auto list = install.Query(Context::Background(), "p1");
    if (c.catalogue_code == 0) {
      EXPECT_TRUE(list.ok()) << c.name;
    } else {
      ASSERT_FALSE(list.ok()) << c.name;
      EXPECT_EQ(CodeOf(list.error()), c.catalogue_code) << c.name << ": " << list.error().Text();
      // An empty text means that the wording is not checked, as with a refused connection, whose
      // text comes from below the client.
      if (!c.text.empty()) {
        EXPECT_EQ(list.error().Text(), c.text) << c.name;
      }
    }
    // The codes stand in the order signing, no answer, unreadable body, refusal. The 0 in second
    // place lets a transport failure pass on without a code, while the catalogue query reports
    // 130010048 for it.
    auto removal = client->Send(Context::Background(), {"DELETE", "driver/x", {}, std::nullopt},
                                {kCodeRemoveSigning, 0, kCodeRemoveBadBody, kCodeRemoveRefused});
    if (c.removal_code == 0) {
      EXPECT_TRUE(removal.ok()) << c.name << ": " << removal.error().Text();
    } else {
      ASSERT_FALSE(removal.ok()) << c.name;
      // The marker -1 turns into 0 here, which is what CodeOf returns for an error without a code.
      EXPECT_EQ(CodeOf(removal.error()), c.removal_code < 0 ? 0 : c.removal_code) << c.name;
      if (!c.text.empty()) {
        EXPECT_EQ(removal.error().Text(), c.text) << c.name;
      }
    }
  }
}

TEST_F(OperationTest, KeysThatAreRefused) {
  OperationSettings s;
  s.address = op_->BaseAddress();
  // The same kind of key in the PKCS#8 wrapping. It is refused when the client is built, not at
  // the first request.
  s.private_key = Keys().pkcs8_pem;
  auto pkcs8 = OperationClient::New(s);
  ASSERT_FALSE(pkcs8.ok());
  EXPECT_EQ(pkcs8.error().Text(), "运维服务签名私钥无效: rsa: 私钥不是PKCS#1格式的RSA私钥(PRIVATE KEY)");

  auto small = rsakeys::MakeKeys(1024);
  ASSERT_FALSE(small.private_pem.empty());
  s.private_key = small.private_pem;
  auto short_key = OperationClient::New(s);
  // The files go before the assertions, which may leave the test early.
  rsakeys::RemoveKeys(small);
  ASSERT_FALSE(short_key.ok());
  EXPECT_EQ(short_key.error().Text(), "运维服务签名私钥长度为1024位,至少需要2048位");

  // Without a key every request fails to sign and nothing is sent.
  DriverInstall install(nullptr, ClientFor(op_->BaseAddress(), ""));
  // An empty key, unlike a bad one, still lets the client be built, and the failure comes with
  // each request. A service without a key can therefore start and run whatever needs no signature.
  auto list = install.Query(Context::Background(), "p1");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(CodeOf(list.error()), 130010045);
  EXPECT_TRUE(op_->Journal().empty());
}

// A request ends at its own limit or at the service's stop, never at the caller's deadline.
TEST_F(OperationTest, SlowAnswersEndAtTheOwnLimitOrTheStopNotTheCallersDeadline) {
  tools::fakeoperation::Fault slow;
  slow.delay = std::chrono::milliseconds(300);
  op_->SetFault("*", slow);
  DriverInstall install(nullptr, ClientFor(op_->BaseAddress(), Keys().private_pem));
  // Unlike a deletion, which the store stops when the deadline has passed, the catalogue query has
  // no step before the request, so even the first round must send it and succeed.
  for (bool passed_before : {true, false}) {
    SCOPED_TRACE(passed_before ? "deadline passed before the call" : "deadline passes during it");
    op_->ClearJournal();
    auto clock = std::make_shared<ManualClock>();
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30), clock);
    if (passed_before) clock->Advance(std::chrono::seconds(30));
    auto call = std::async(std::launch::async, [&, c = ctx] { return install.Query(c, "p1"); });
    // The request has arrived and its answer is held back, so moving the clock next places the
    // deadline inside the call.
    ASSERT_TRUE(testsupport::PollUntil([&] { return op_->Journal().size() == 1; }));
    if (!passed_before) clock->Advance(std::chrono::seconds(30));
    ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = call.get();
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->count, 1);
    cancel();
  }

  // Far longer than the client's limit of 300 milliseconds, so an answer cannot arrive in time and
  // the limit has to end the call.
  slow.delay = std::chrono::seconds(120);
  op_->SetFault("*", slow);
  DriverInstall limited(nullptr, ClientFor(op_->BaseAddress(), Keys().private_pem,
                                           std::chrono::milliseconds(300)));
  auto own = limited.Query(Context::Background(), "p1");
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(CodeOf(own.error()), 130010048);
  // The error says which request failed by method and path, but leaves out the query's signature,
  // as such texts end up in logs and answers.
  EXPECT_THAT(own.error().Text(), ::testing::HasSubstr("GET /api/backend/driver"));
  EXPECT_THAT(own.error().Text(), ::testing::Not(::testing::HasSubstr("signature")));

  // The service's stop ends a request still waiting.
  auto [stop, stop_now] = WithCancel(Context::Background());
  OperationSettings s;
  s.address = op_->BaseAddress();
  s.private_key = Keys().private_pem;
  // This context belongs to the client and not to a call: cancelling it ends requests whose own
  // caller would still wait.
  s.stop = stop;
  auto stoppable = OperationClient::New(s);
  ASSERT_TRUE(stoppable.ok()) << stoppable.error().Text();
  // The request that ran into its limit was recorded as well; without clearing, the poll below
  // would not see exactly one entry.
  op_->ClearJournal();
  DriverInstall stopping(nullptr, *stoppable);
  auto call = std::async(std::launch::async, [&] { return stopping.Query(Context::Background(), "p1"); });
  ASSERT_TRUE(testsupport::PollUntil([&] { return op_->Journal().size() == 1; }));
  stop_now();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto stopped = call.get();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(CodeOf(stopped.error()), 130010048);
  // The cause stays recognisable under the code, so a caller can tell a stop from a service that
  // is down.
  EXPECT_TRUE(stopped.error().Is(errors::Canceled())) << stopped.error().Text();
}

TEST(OperationHttpsTest, AnHttpsAddressIsCheckedAgainstTheConfiguredAuthorities) {
  rsakeys::TlsFiles tls = rsakeys::MakeCertificate();
  ASSERT_FALSE(tls.cert.empty()) << "openssl req failed";
  tools::fakeoperation::Options o;
  o.public_key = Keys().public_pem;
  o.fixture = {{"drivers", {{{"name", "Modbus"}, {"driverId", "modbus"}, {"version", "v2"}}}}};
  o.tls_cert_file = tls.cert;
  o.tls_key_file = tls.key;
  FakeOperation op(o);
  ASSERT_FALSE(op.Start());
  // Makes sure that TLS is really in use; over plain http the checks below would prove nothing.
  ASSERT_EQ(op.BaseAddress().rfind("https://", 0), 0u) << op.BaseAddress();

  OperationSettings s;
  s.address = op.BaseAddress();
  s.private_key = Keys().private_pem;
  // The server's own certificate doubles as the authority to check it against.
  s.ca_file = tls.cert;
  auto trusting = OperationClient::New(s);
  ASSERT_TRUE(trusting.ok()) << trusting.error().Text();
  auto list = DriverInstall(nullptr, *trusting).Query(Context::Background(), "p1");
  ASSERT_TRUE(list.ok()) << list.error().Text();
  EXPECT_EQ(list->count, 1);
  ASSERT_EQ(op.Journal().size(), 1u);
  EXPECT_TRUE(op.Journal()[0].signed_ok);

  // Without the authority the certificate is not trusted and nothing reaches the service.
  s.ca_file.clear();
  auto system = OperationClient::New(s);
  // Building the client succeeds, since the certificate is not seen until a connection is made.
  ASSERT_TRUE(system.ok());
  auto refused = DriverInstall(nullptr, *system).Query(Context::Background(), "p1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(CodeOf(refused.error()), 130010048);
  EXPECT_THAT(refused.error().Text(), ::testing::HasSubstr("certificate"));
  EXPECT_THAT(refused.error().Text(), ::testing::Not(::testing::HasSubstr("signature")));
  // Still the one request from before: the handshake failed, so the signed request was not sent.
  EXPECT_EQ(op.Journal().size(), 1u);

  // A configured file that cannot be read is refused when the client is built, instead of falling
  // back to the system's authorities.
  s.ca_file = tls.dir + "/missing.pem";
  auto missing = OperationClient::New(s);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "运维服务证书文件无法读取: " + s.ca_file);
  std::filesystem::remove_all(tls.dir);
}

}  // namespace
}  // namespace velqor::bll
