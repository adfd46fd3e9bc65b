// The read-through caches against a real Redis, with a counting stand-in for the platform.
#include <gtest/gtest.h>

#include <functional>

#include "base/ids.h"
#include "service/cache/flow/flow.h"
#include "service/cache/table/table.h"
#include "service/cache/table_data/table_data.h"
#include "service/cache/user/user.h"
#include "service/etcd/test_env.h"
#include "service/interfaces/test_fake_data.h"
#include "service/redisdb/test_env.h"

namespace velqor::service::cache {
namespace {

using interfaces::testing::CountingRedis;
using interfaces::testing::FakeData;
using Json = nlohmann::json;

// Each test gets its own caches, fake platform and project. Calls under test go through redis_,
// which counts them, while seeding and inspection go through real_ and leave that count alone.
// Time moves only when a test advances clock_, so an entry cannot expire in the middle of a test
// by itself.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELQOR_REQUIRE_ENV(addr, "VELQOR_TEST_REDIS");
    auto made = redisdb::NewClient(redisdb::Redis{"", {addr}, "", 0}, redisdb::Options{});
    ASSERT_TRUE(made.ok()) << made.error().Text();
    real_ = *made;
    redis_ = std::make_shared<CountingRedis>(real_);
    // A new project id per test keeps its hashes apart from those of other tests and earlier runs
    // in the same Redis, since TearDown closes the client without deleting keys.
    project_ = "p" + ids::NewObjectID();
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and then real_ is still null.
    if (real_) IgnoreError(real_->Close());
  }

  // A client whose server is not there.
  static std::shared_ptr<redisdb::Client> Stopped() {
    redisdb::Options o;
    // Bounds how long a test waits for the connection that cannot be made.
    o.dial_timeout = std::chrono::milliseconds(300);
    std::string dead = "127.0.0.1:" + std::to_string(etcd::testing::DeadPort());
    auto made = redisdb::NewClient(redisdb::Redis{"", {dead}, "", 0}, o);
    // A client that could not even be built comes back as null, so the caller has to check before
    // using it.
    return made.ok() ? *made : nullptr;
  }

  // Turns a failure into text instead of stopping the test, so a missing field can be compared
  // like a value: it reads as "<redis: nil>".
  std::string HGet(const std::string& hash, const std::string& field) {
    auto r = real_->HGet(ctx_, hash, field);
    return r.ok() ? *r : "<" + r.error().Text() + ">";
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // Has to stand after clock_: members are initialized in the order of their declaration, and the
  // caches take a copy of that pointer.
  Caches caches_{clock_};
  std::shared_ptr<redisdb::Client> real_;
  std::shared_ptr<CountingRedis> redis_;
  FakeData data_;
  std::string project_;
};

// Walks one record through the three levels by watching the call counts: the platform answers
// first, memory second, and Redis once the memory entry has expired.
TEST_F(CacheTest, RecordReadsMemoryThenRedisThenPlatform) {
  data_.records["t3:r7"] = R"({"id":"r7","dept":["d1"]})";

  auto first = table_data::Get<Json>(ctx_, caches_, *redis_, data_, project_, "t3", "r7");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ((*first->Data)["dept"][0], "d1");
  EXPECT_EQ(data_.data_calls, 1);
  // The write-back stores the platform's bytes as they came, not a re-encoding of the decoded
  // record.
  EXPECT_EQ(HGet(project_ + ":t3", "r7"), R"({"id":"r7","dept":["d1"]})");

  // Memory: the same shared value, and neither Redis nor the platform is asked.
  int redis_before = redis_->calls;
  auto again = table_data::Get<Json>(ctx_, caches_, *redis_, data_, project_, "t3", "r7");
  ASSERT_TRUE(again.ok());
  // Equal pointers prove that nothing was decoded again; equal content alone would not show it.
  EXPECT_EQ(again->Data.get(), first->Data.get());
  EXPECT_EQ(redis_->calls, redis_before);
  EXPECT_EQ(data_.data_calls, 1);

  // After 60 seconds: Redis answers, the platform is not asked.
  clock_->Advance(std::chrono::seconds(61));
  auto later = table_data::Get<Json>(ctx_, caches_, *redis_, data_, project_, "t3", "r7");
  ASSERT_TRUE(later.ok());
  // Compared by value this time: the expired entry is gone, so the bytes from Redis were decoded
  // into a new object.
  EXPECT_EQ(*later->Data, *first->Data);
  EXPECT_GT(redis_->calls, redis_before);
  EXPECT_EQ(data_.data_calls, 1);
}

// Record ids may be JSON values other than strings. Each is turned into plain text, which then
// serves both as the platform's record id and as the Redis field, so the number 12 is filed under
// "12".
TEST_F(CacheTest, RecordIdTextsAndStoredNull) {
  struct Case {
    Json id;
    std::string field;
  } cases[] = {{12, "12"}, {1.5, "1.5"}, {true, "true"}};
  for (const auto& c : cases) {
    data_.records["t:" + c.field] = R"({"n":1})";
    auto r = table_data::Get<Json>(ctx_, caches_, *redis_, data_, project_, "t", c.id);
    ASSERT_TRUE(r.ok()) << c.field << ": " << r.error().Text();
    EXPECT_EQ(HGet(project_ + ":t", c.field), R"({"n":1})") << c.field;
  }
  // A record stored as "null" is that, not a miss.
  ASSERT_TRUE(real_->HMSet(ctx_, project_ + ":t", redisdb::FieldValues{{"nil", "null"}}).ok());
  // The loop above has already asked the platform, so the check below compares against the count
  // so far rather than against zero.
  int platform = data_.Platform();
  auto r = table_data::Get<Json>(ctx_, caches_, *redis_, data_, project_, "t", "nil");
  ASSERT_TRUE(r.ok());
  // The bytes are handed out as stored, and decoding them gives a JSON null. The record source
  // therefore does not treat "null" as absent, unlike the table source in the next test.
  EXPECT_EQ(*r->Bs, "null");
  EXPECT_TRUE(r->Data->is_null());
  EXPECT_EQ(data_.Platform(), platform);
}

// For tables a stored "null" counts as a missing field: the platform is asked, and its answer
// replaces the "null" in the same field.
TEST_F(CacheTest, TableStoredAsNullIsFetchedAgain) {
  ASSERT_TRUE(real_->HMSet(ctx_, project_ + ":table", redisdb::FieldValues{{"t1", "null"}}).ok());
  data_.gets["table:t1"] = R"({"id":"t1","schema":{"properties":{}}})";
  auto r = table::Get<Json>(ctx_, caches_, *redis_, data_, project_, "t1");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((**r)["id"], "t1");
  EXPECT_EQ(data_.get_calls, 1);
  EXPECT_EQ(HGet(project_ + ":table", "t1"), R"({"id":"t1","schema":{"properties":{}}})");
}

// The first read leaves an entry decoded as Json in memory. The second wants another type, so
// Answer cannot share that object and decodes the kept bytes anew, which fails because "schema" is
// a string here.
TEST_F(CacheTest, SameRecordIntoAnotherTypeDecodesTheBytesAgain) {
  data_.records["t:r"] = R"({"id":"r","schema":"not an object"})";
  ASSERT_TRUE(table_data::Get<Json>(ctx_, caches_, *redis_, data_, project_, "t", "r").ok());
  auto typed = table_data::Get<entitys::TableSchema>(ctx_, caches_, *redis_, data_, project_, "t", "r");
  ASSERT_FALSE(typed.ok());
  // rfind with position 0 tests for a prefix. What follows it is the decoder's own text, which the
  // test leaves open.
  EXPECT_EQ(typed.error().Text().rfind("解序列化工作表详情错误,", 0), 0u) << typed.error().Text();
}

TEST_F(CacheTest, RedisStoppedFailsWithoutAskingThePlatform) {
  auto stopped = Stopped();
  ASSERT_NE(stopped, nullptr);
  // The platform has an answer ready for all three reads, so a read that wrongly fell through to
  // it would succeed and be noticed.
  data_.records["t:r"] = "{}";
  data_.gets["table:t"] = "{}";
  data_.gets["user:u"] = "{}";
  auto record = table_data::Get<Json>(ctx_, caches_, *stopped, data_, project_, "t", "r");
  auto table = table::Get<Json>(ctx_, caches_, *stopped, data_, project_, "t");
  auto user = user::Get(ctx_, caches_, *stopped, data_, project_, "u");
  for (const Error& e : {record.error(), table.error(), user.error()}) {
    EXPECT_EQ(e.Text().rfind("查询内存数据库错误,", 0), 0u) << e.Text();
  }
  // An unreachable Redis is an error and not a miss, so an outage there does not turn every read
  // into a platform request.
  EXPECT_EQ(data_.Platform(), 0);
}

TEST_F(CacheTest, PlatformFailureAndWriteBackFailure) {
  // One injected failure serves both reads below, as the record and the table fetch each report
  // it.
  data_.fail_get = errors::New("core down");
  auto r = table_data::Get<Json>(ctx_, caches_, *redis_, data_, project_, "t", "r");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "查询接口错误,core down");
  auto t = table::Get<Json>(ctx_, caches_, *redis_, data_, project_, "t");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Text(), "查询接口错误,core down");
  // A failure is not remembered: Answer stores an entry after a successful decode, and these reads
  // never got that far. The next caller would ask again.
  EXPECT_EQ(caches_.tableDataCache.Size() + caches_.tableCache.Size(), 0u);
}

TEST_F(CacheTest, IdsThatWouldNameAnotherHashAreRefused) {
  // Records exist under these ids, so the errors below come from the refusal of the name and not
  // from a missing record.
  data_.records["x:dept:r"] = "{}";
  data_.records["table:r"] = "{}";
  struct Case {
    std::string project, table;
  } cases[] = {{project_, "x:dept"}, {project_, "table"}, {project_, "lock"},
               {project_ + ":t", "t"}};
  // The last case has an ordinary table id but a colon in the project: "p1:t" and "t" would join
  // to "p1:t:t", a name that a different split of the parts could also give.
  for (const auto& c : cases) {
    auto r = table_data::Get<Json>(ctx_, caches_, *redis_, data_, c.project, c.table, "r");
    ASSERT_FALSE(r.ok()) << c.project << " " << c.table;
    EXPECT_EQ(r.error().Text().rfind("缓存键名非法", 0), 0u) << r.error().Text();
  }
  auto t = table::Get<Json>(ctx_, caches_, *redis_, data_, project_ + ":user", "t");
  EXPECT_FALSE(t.ok());
  // Zero on both counters shows that the names are checked before any request goes out, so a
  // refused id has neither read nor written a hash.
  EXPECT_EQ(redis_->calls, 0);
  EXPECT_EQ(data_.Platform(), 0);
}

// Flow lists have no Redis level: GetByType takes no client, so a miss in memory goes straight to
// the platform's query.
TEST_F(CacheTest, FlowsByTypeAreQueriedOncePerMinute) {
  data_.flows["指令事件"] = Json::parse(R"([{"id":"f1","type":"指令事件","settings":{"a":1}}])");
  auto first = flow::GetByType(ctx_, caches_, data_, project_, "指令事件");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ASSERT_EQ((*first)->size(), 1u);
  EXPECT_EQ((**first)[0].Id, "f1");
  auto empty = flow::GetByType(ctx_, caches_, data_, project_, "驱动事件");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE((*empty)->empty());
  // One query per type. The empty list counts as an answer and is kept like the other, or a type
  // without flows would be queried on every call.
  EXPECT_EQ(data_.queries, 2);

  auto again = flow::GetByType(ctx_, caches_, data_, project_, "指令事件");
  auto empty_again = flow::GetByType(ctx_, caches_, data_, project_, "驱动事件");
  ASSERT_TRUE(again.ok() && empty_again.ok());
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ(data_.queries, 2);

  // Exactly one lifetime, not a second more: an entry is already expired at the instant it reaches
  // its expiry time.
  clock_->Advance(std::chrono::seconds(60));
  ASSERT_TRUE(flow::GetByType(ctx_, caches_, data_, project_, "指令事件").ok());
  EXPECT_EQ(data_.queries, 3);

  data_.fail_query = errors::New("flow down");
  // A type not asked for before, so no kept entry can answer in place of the failing query.
  auto failed = flow::GetByType(ctx_, caches_, data_, project_, "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "按类型查询流程错误,查询接口错误,flow down");

  // An entry of another kind under the key.
  caches_.flowTypeCache.Set(GetKey({project_, "y"}), std::string("other"), kEntryLifetime);
  // The entry under the key is a plain string, not a flow list. fail_query is still set, so the
  // distinct error text also shows that the value was rejected without turning to the platform.
  auto odd = flow::GetByType(ctx_, caches_, data_, project_, "y");
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().Text(), "类型流程缓存值类型错误");
}

// The query of a miss runs under the caller's context: an ended caller ends it, and its failure
// is not kept for the next caller.
TEST_F(CacheTest, AnEndedCallerEndsTheFlowQuery) {
  data_.query_ends_with_context = true;
  data_.flows["指令事件"] = Json::parse(R"([{"id":"f1","type":"指令事件"}])");
  auto [ended, cancel] = WithCancel(ctx_);
  // Cancelled before the call starts, so the outcome does not depend on timing.
  cancel();
  auto got = flow::GetByType(ended, caches_, data_, project_, "指令事件");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "按类型查询流程错误,查询接口错误,context canceled");

  auto live = flow::GetByType(ctx_, caches_, data_, project_, "指令事件");
  ASSERT_TRUE(live.ok()) << live.error().Text();
  EXPECT_EQ((*live)->size(), 1u);
  // The failed query and the one after it. A count of 1 would mean that the second caller was
  // given something kept from the first.
  EXPECT_EQ(data_.queries, 2);
}

// Callers choose the keys (project, flow type, record id): what expires is freed within one
// lifetime, and the count stays bounded with the entries stored longest ago going first.
TEST(MemoryCaches, ExpiredEntriesGoWithinALifetimeAndTheCountIsBounded) {
  // These checks need no Redis, so the test stands outside the fixture and runs without its
  // environment variable.
  auto clock = std::make_shared<ManualClock>();
  Caches caches(clock);
  FakeData data;
  auto flows = [&](const std::string& type) {
    auto got = flow::GetByType(Context(), caches, data, "p1", type);
    EXPECT_TRUE(got.ok()) << got.error().Text();
  };
  // The fake has no flows for these types, yet each empty answer takes up an entry of its own.
  for (int i = 0; i < 10; ++i) flows("t" + std::to_string(i));
  ASSERT_EQ(caches.flowTypeCache.Size(), 10u);
  clock->Advance(kEntryLifetime);
  // The first sweep was scheduled one lifetime after construction, so it falls due at the same
  // instant as the ten entries expire. The call sweeps them out and then stores its own list,
  // which leaves one.
  flows("fresh");
  EXPECT_EQ(caches.flowTypeCache.Size(), 1u) << "the ten expired entries are freed by the next call";

  const size_t over = 25;
  // 10025 keys go into room for 10000, so the first 25 are pushed out: k0 to k24 go, k25 to k10024
  // stay. The clock stands still, so expiry plays no part.
  for (size_t i = 0; i < kMaxEntries + over; ++i) {
    caches.tableDataCache.Set("k" + std::to_string(i), i, kEntryLifetime);
  }
  EXPECT_EQ(caches.tableDataCache.Size(), kMaxEntries);
  EXPECT_FALSE(caches.tableDataCache.Get("k0"));
  // The checks sit on both sides of the edge: k24 is the last one evicted, k25 the oldest one
  // kept.
  EXPECT_FALSE(caches.tableDataCache.Get("k" + std::to_string(over - 1)));
  EXPECT_TRUE(caches.tableDataCache.Get("k" + std::to_string(over)));
  EXPECT_TRUE(caches.tableDataCache.Get("k" + std::to_string(kMaxEntries + over - 1)));

  // Storing a key again makes it the newest: the next one out is the oldest other entry.
  caches.tableDataCache.Set("k" + std::to_string(over), std::string("again"), kEntryLifetime);
  // Storing k25 again left the count at 10000 and moved k25 to the end of the order. This new key
  // exceeds the bound by one, and k26, now at the front, has to go.
  caches.tableDataCache.Set("one more", 0, kEntryLifetime);
  EXPECT_TRUE(caches.tableDataCache.Get("k" + std::to_string(over)));
  EXPECT_FALSE(caches.tableDataCache.Get("k" + std::to_string(over + 1)));
  EXPECT_EQ(caches.tableDataCache.Size(), kMaxEntries);
}

// Checks the query sent rather than its result: the filter names the type, and the projection
// lists the columns wanted, each with the value 1.
TEST_F(CacheTest, FlowQueryAsksForTheTypeAndTheFlowColumns) {
  ASSERT_TRUE(flow::GetByType(ctx_, caches_, data_, project_, "驱动事件").ok());
  Json columns = Json::object();
  for (const char* c : {"id", "name", "flow", "settings", "type", "disable", "isDelete", "invalid",
                        "notSaveLog", "createTime", "modifyTime", "startTime", "endTime", "extra",
                        "publishFlow", "status", "hasNoPublish", "i18nProp"}) {
    columns[c] = 1;
  }
  // JSON objects compare by content, so the order in which the columns were added does not matter.
  EXPECT_EQ(data_.LastQuery(), Json({{"filter", {{"type", "驱动事件"}}}, {"project", columns}}));
}

// A user is written to the user hash and to one hash per department and role. Each of these has a
// companion hash ending in ":lock", whose marker for the user stops a further write of the value.
// The marker set beforehand for d1 makes that one hash stand out.
TEST_F(CacheTest, UserIsFiledUnderItsDepartmentsAndRolesOnce) {
  data_.gets["user:u1"] =
      R"({"id":"u1","name":"Ann","unknown":"dropped","department":[{"id":"d1"},{"id":"d2"}],"roles":[{"id":"r1"}]})";
  // The first department already holds the user's marker.
  ASSERT_TRUE(real_->HSetNX(ctx_, project_ + ":d1:dept:lock", "u1", "0").ok());

  auto u = user::Get(ctx_, caches_, *redis_, data_, project_, "u1");
  ASSERT_TRUE(u.ok()) << u.error().Text();
  EXPECT_EQ((*u)->Name, "Ann");
  std::string stored = HGet(project_ + ":user", "u1");
  EXPECT_NE(stored.find("\"Ann\""), std::string::npos) << stored;
  // Users are stored re-encoded from the decoded record, so a platform field that the type does
  // not know is lost on the way to Redis.
  EXPECT_EQ(stored.find("unknown"), std::string::npos) << stored;
  EXPECT_EQ(HGet(project_ + ":user:lock", "u1"), "0");
  // The marker was there but no value, and the value is still missing: the marker alone decides
  // whether to write.
  EXPECT_EQ(HGet(project_ + ":d1:dept", "u1"), "<redis: nil>");
  EXPECT_EQ(HGet(project_ + ":d2:dept", "u1"), stored);
  EXPECT_EQ(HGet(project_ + ":r1:role", "u1"), stored);
  EXPECT_EQ(HGet(project_ + ":r1:role:lock", "u1"), "0");

  // Field removed, marker kept: fetched again, the user hash is not written again.
  ASSERT_TRUE(real_->HDel(ctx_, project_ + ":user", {"u1"}).ok());
  // Past the memory lifetime; otherwise the entry in memory would answer and the removed field
  // would go unnoticed.
  clock_->Advance(std::chrono::seconds(61));
  auto again = user::Get(ctx_, caches_, *redis_, data_, project_, "u1");
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(data_.get_calls, 2);
  // The caller did get the user, fetched a second time, but the surviving marker kept the value
  // from being filed again.
  EXPECT_EQ(HGet(project_ + ":user", "u1"), "<redis: nil>");
}

TEST_F(CacheTest, AFailedValueWriteLeavesNoMarker) {
  // The user hash cannot take the value: a text key stands under its name.
  ASSERT_TRUE(real_->Set(ctx_, project_ + ":user", "not a hash", std::chrono::milliseconds(0)).ok());
  entitys::UserSchema u;
  u.Id = "u1";
  // An Error is true when it holds a failure, so ASSERT_TRUE expects the write to fail here and
  // ASSERT_FALSE further down expects it to succeed.
  Error e = user::Set(ctx_, *redis_, project_, "user", "u1", u);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("增加缓存锁错误, ", 0), 0u) << e.Text();
  // A marker left behind without its value would make every later write skip this hash, and the
  // user would stay missing from it.
  EXPECT_EQ(HGet(project_ + ":user:lock", "u1"), "<redis: nil>");

  // Once the hash can take it, the next write files the user.
  ASSERT_TRUE(real_->Del(ctx_, {project_ + ":user"}).ok());
  ASSERT_FALSE(user::Set(ctx_, *redis_, project_, "user", "u1", u));
  EXPECT_EQ(HGet(project_ + ":user", "u1"), *json::Marshal(u));
  EXPECT_EQ(HGet(project_ + ":user:lock", "u1"), "0");
}

// On a cluster a hash and its ":lock" companion may lie in different slots, and Redis refuses a
// command or script that touches keys of several slots. Filing has to work there as well, with the
// same values and markers.
TEST_F(CacheTest, UserIsFiledOnAClusterToo) {
  VELQOR_REQUIRE_ENV(addrs, "VELQOR_TEST_REDIS_CLUSTER");
  auto made = redisdb::NewClient(redisdb::Redis{"CLUSTER", redisdb::testing::SplitAddrs(addrs), "", 0},
                                 redisdb::Options{});
  ASSERT_TRUE(made.ok()) << made.error().Text();
  auto cluster = *made;
  entitys::UserSchema u;
  u.Id = "u1";
  u.Department.emplace_back();
  u.Department.back().Id = "d1";
  // One call with the user hash as its target also files the user under the department listed in
  // the record.
  ASSERT_FALSE(user::Set(ctx_, *cluster, project_, "user", "u1", u));
  std::string stored = *json::Marshal(u);
  for (const char* hash : {":user", ":d1:dept"}) {
    auto v = cluster->HGet(ctx_, project_ + hash, "u1");
    ASSERT_TRUE(v.ok()) << hash << ": " << v.error().Text();
    EXPECT_EQ(*v, stored) << hash;
    auto marker = cluster->HGet(ctx_, project_ + hash + ":lock", "u1");
    ASSERT_TRUE(marker.ok()) << hash << ": " << marker.error().Text();
    EXPECT_EQ(*marker, "0");
  }
  // Marked: not written again.
  u.Name = "changed";
  ASSERT_FALSE(user::Set(ctx_, *cluster, project_, "user", "u1", u));
  // The second Set reported success, yet the old bytes remain: a write skipped because of its
  // marker is not an error.
  EXPECT_EQ(*cluster->HGet(ctx_, project_ + ":user", "u1"), stored);
  // TearDown closes real_ alone, so this client is closed here.
  IgnoreError(cluster->Close());
}

// Departments and system variables go to Redis as the platform sent them, so the unknown field
// "extra" survives, whereas users are re-encoded.
TEST_F(CacheTest, DepartmentsAndSystemVariablesWriteThePlatformBytes) {
  data_.gets["dept:d1"] = R"({"id":"d1","name":"Ops","extra":1})";
  data_.gets["systemVariable:v1"] = R"({"id":"v1","value":42})";
  auto d = department::Get(ctx_, caches_, *redis_, data_, project_, "d1");
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ((*d)->Name, "Ops");
  EXPECT_EQ(HGet(project_ + ":dept", "d1"), R"({"id":"d1","name":"Ops","extra":1})");
  auto v = system_variable::Get(ctx_, caches_, *redis_, data_, project_, "v1");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ((*v)->Value, 42);
  EXPECT_EQ(HGet(project_ + ":system_variable", "v1"), R"({"id":"v1","value":42})");

  // Memory hit: the same record, no Redis.
  int before = redis_->calls;
  auto d2 = department::Get(ctx_, caches_, *redis_, data_, project_, "d1");
  ASSERT_TRUE(d2.ok());
  // The same pointer, so the record was shared from memory and not decoded again.
  EXPECT_EQ(d2->get(), d->get());
  EXPECT_EQ(redis_->calls, before);

  // A stored "null" gives an empty record; an undecodable value the Part's error.
  ASSERT_TRUE(real_->HMSet(ctx_, project_ + ":dept", redisdb::FieldValues{{"dn", "null"}, {"dx", "{"}}).ok());
  auto dn = department::Get(ctx_, caches_, *redis_, data_, project_, "dn");
  ASSERT_TRUE(dn.ok());
  // "null" is a present value here, so the platform is not asked; decoding it leaves the new
  // record with its default fields.
  EXPECT_TRUE((*dn)->Id.empty());
  auto dx = department::Get(ctx_, caches_, *redis_, data_, project_, "dx");
  ASSERT_FALSE(dx.ok());
  EXPECT_EQ(dx.error().Text().rfind("解析内存数据库数据错误,", 0), 0u) << dx.error().Text();
}

// Records read back from Redis (whose hashes other services write too) or from the platform
// lose the users' secrets before they are kept or handed out; a table's own column named
// "password" stays.
TEST_F(CacheTest, UsersLeaveTheCacheWithoutTheirSecrets) {
  // This one user is embedded in the data of each case below, so the same two secrets are looked
  // for wherever a user can occur.
  const std::string user = R"({"id":"u1","name":"Ann","password":"p","passwordSum":"s"})";
  struct Case {
    std::string name;
    std::string hash;  // in Redis beforehand; empty: fetched from the platform
    std::string stored;
    // Encoding the record again exposes all that a caller could read from it, nested users
    // included.
    std::function<Result<std::string>()> read;  // the record handed out, encoded
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"user from Redis", "user", user,
       [&] {
         auto u = user::Get(ctx_, caches_, *redis_, data_, project_, "x1");
         return u.ok() ? json::Marshal(**u) : Result<std::string>(u.error());
       },
       {"\"Ann\""}},
      {"department from Redis", "dept",
       R"({"id":"x1","users":[)" + user + R"(],"parent":{"id":"d0","users":[)" + user + "]}}",
       [&] {
         // The user stands in the department's own list and again in its parent's, so the secrets
         // have to be removed at both depths.
         auto d = department::Get(ctx_, caches_, *redis_, data_, project_, "x1");
         return d.ok() ? json::Marshal(**d) : Result<std::string>(d.error());
       },
       {"\"Ann\"", "\"d0\""}},
      {"table from Redis", "table",
       R"({"id":"x1","creator":)" + user + R"(,"schema":{"properties":{"password":{"type":"string"}}}})",
       [&] {
         // The creator must lose the password value, while the column definition named "password"
         // in the schema must survive.
         auto t = table::Get<Json>(ctx_, caches_, *redis_, data_, project_, "x1");
         return t.ok() ? json::MarshalDynamic(**t) : Result<std::string>(t.error());
       },
       {"\"Ann\"", "\"properties\":{\"password\""}},
      {"department from the platform", "",
       R"({"id":"x1","users":[)" + user + "]}",
       [&] {
         data_.gets["dept:x1"] = R"({"id":"x1","users":[)" + user + "]}";
         auto d = department::Get(ctx_, caches_, *redis_, data_, project_, "x1");
         return d.ok() ? json::Marshal(**d) : Result<std::string>(d.error());
       },
       {"\"Ann\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share caches_ and the id "x1", so a new project gives each its own keys and none
    // is answered by what another left. The lambdas reach project_ through the fixture and
    // therefore see the value set here.
    project_ = "p" + ids::NewObjectID();
    if (!c.hash.empty()) {
      ASSERT_TRUE(real_->HMSet(ctx_, project_ + ":" + c.hash, redisdb::FieldValues{{"x1", c.stored}}).ok());
    }
    for (int round = 0; round < 2; ++round) {  // from Redis or the platform, then from memory
      auto got = c.read();
      ASSERT_TRUE(got.ok()) << got.error().Text();
      // Looks for the key together with its secret value, because the bare word also occurs as the
      // table's column name.
      EXPECT_EQ(got->find("\"password\":\"p\""), std::string::npos) << *got;
      EXPECT_EQ(got->find("passwordSum"), std::string::npos) << *got;
      for (const auto& k : c.kept) EXPECT_NE(got->find(k), std::string::npos) << k << ": " << *got;
    }
    if (c.hash.empty()) {
      std::string written = HGet(project_ + ":dept", "x1");
      // This department has no column of that name, so the bare word may be searched for; it
      // covers "passwordSum" too. The bytes written back must be as free of the secrets as those
      // handed out.
      EXPECT_EQ(written.find("password"), std::string::npos) << written;
    }
  }
}

}  // namespace
}  // namespace velqor::service::cache
