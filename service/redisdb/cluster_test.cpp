// Slot routing against a real three-node cluster, including a slot moved during the test.
#include <gtest/gtest.h>

#include "base/ids.h"
#include "service/redisdb/executor.h"
#include "service/redisdb/redisdb.h"
#include "service/redisdb/test_env.h"

namespace velqor::service::redisdb {
namespace {

using namespace std::chrono_literals;
using testing::SplitAddrs;

// A hash tag is the text between the first "{" and the first "}" after it. When a tag is present
// and not empty, only the tag is hashed, which is how related keys are made to share a slot.
TEST(KeySlot, KnownSlotsAndHashTags) {
  EXPECT_EQ(KeySlot("123456789"), 0x31C3);  // the CRC16/XMODEM check value
  EXPECT_EQ(KeySlot("foo"), 12182);
  EXPECT_EQ(KeySlot("{user1000}.following"), KeySlot("{user1000}.followers"));
  EXPECT_EQ(KeySlot("{user1000}.following"), KeySlot("user1000"));
  EXPECT_EQ(KeySlot("foo{}{bar}"), KeySlot("foo{}{bar}"));
  EXPECT_NE(KeySlot("foo{}{bar}"), KeySlot("bar"));  // an empty tag does not count
  // The tag runs from the first "{" to the first "}" behind it, so it is "{bar" with the inner
  // brace included.
  EXPECT_EQ(KeySlot("foo{{bar}}zap"), KeySlot("{bar"));
  EXPECT_EQ(KeySlot("foo{bar}{zap}"), KeySlot("bar"));
}

// The server's own CLUSTER KEYSLOT is the reference here. It only computes, so one node can answer
// for slots it does not own.
TEST(KeySlot, AgreesWithTheServer) {
  VELQOR_REQUIRE_ENV(cluster, "VELQOR_TEST_REDIS_CLUSTER");
  auto conn = Conn::Dial(Context::Background(), SplitAddrs(cluster).front(), Options{});
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  for (std::string key : {"", "a", "foo", "{tag}x", "x{tag}", "{}x", "x{", "x}{y}", "\xff\x00z",
                          "driver:project:table", "日本語{键}"}) {
    auto r = (*conn)->Do(Context::Background(), {"CLUSTER", "KEYSLOT", key});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(KeySlot(key), r->integer) << key;
  }
}

// Holds the routing client under test next to one direct connection per node. ids_ and admin_ are
// both keyed by the address as written in the environment variable, so a node found through
// OwnerOf must have the same spelling there.
class Migration : public ::testing::Test {
 protected:
  void SetUp() override {
    VELQOR_REQUIRE_ENV(cluster, "VELQOR_TEST_REDIS_CLUSTER");
    addrs_ = SplitAddrs(cluster);
    // The move needs a source, a target and a bystander node.
    ASSERT_EQ(addrs_.size(), 3u);
    for (const std::string& a : addrs_) {
      auto c = Conn::Dial(ctx_, a, Options{});
      ASSERT_TRUE(c.ok()) << c.error().Text();
      auto id = (*c)->Do(ctx_, {"CLUSTER", "MYID"});
      ASSERT_TRUE(id.ok());
      ids_[a] = id->str;
      admin_[a] = std::move(c.value());
    }
    Options opts;
    auto made = NewClient(Redis{"CLUSTER", addrs_, "", 0}, opts);
    ASSERT_TRUE(made.ok());
    client_ = *made;
  }

  // Talks to one node without any routing, so ASK and MOVED come back as plain error replies that
  // a test can inspect. A failed call marks the test as failed and yields an empty Reply.
  Reply Admin(const std::string& addr, const Args& args) {
    auto r = admin_.at(addr)->Do(ctx_, args);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : Reply{};
  }

  // Each CLUSTER SLOTS entry is first slot, last slot, then the master as host and port. Both ends
  // are inclusive: an entry 0 to 5460 covers slot 5460. Returns an empty string when no entry
  // covers the slot.
  std::string OwnerOf(uint16_t slot) {
    Reply slots = Admin(addrs_.front(), {"CLUSTER", "SLOTS"});
    for (const Reply& e : slots.elements) {
      if (e.elements[0].integer <= slot && slot <= e.elements[1].integer) {
        return e.elements[2].elements[0].str + ":" + std::to_string(e.elements[2].elements[1].integer);
      }
    }
    return "";
  }

  Context ctx_;
  std::vector<std::string> addrs_;
  std::map<std::string, std::string> ids_;
  std::map<std::string, std::unique_ptr<Conn>> admin_;
  std::shared_ptr<Client> client_;
};

TEST_F(Migration, KeysStayReachableWhileASlotMoves) {
  const std::string tag = "{mig-" + ids::NewUUID() + "}";
  const uint16_t slot = KeySlot(tag);
  const std::string s = std::to_string(slot);
  // STABLE clears an importing or migrating mark that may still be set on this slot.
  for (const std::string& a : addrs_) Admin(a, {"CLUSTER", "SETSLOT", s, "STABLE"});

  const std::string source = OwnerOf(slot);
  ASSERT_TRUE(ids_.count(source)) << source;
  std::string target, third;
  for (const std::string& a : addrs_) {
    if (a == source) continue;
    (target.empty() ? target : third) = a;
  }
  const std::string old_key = tag + "old";
  const std::string new_key = tag + "new";
  const std::string tx_key = tag + "tx";
  // Written before the move starts, so the source holds old_key but has no new_key.
  ASSERT_TRUE(client_->Set(ctx_, old_key, "1", 0ms).ok());

  // Half-way: the source still serves the keys it holds and sends the others on with ASK.
  ASSERT_EQ(Admin(target, {"CLUSTER", "SETSLOT", s, "IMPORTING", ids_[source]}).str, "OK");
  // The target is marked as importing first. In the other order the source could send a client on
  // with ASK to a node not yet ready to take the slot.
  ASSERT_EQ(Admin(source, {"CLUSTER", "SETSLOT", s, "MIGRATING", ids_[target]}).str, "OK");
  ASSERT_TRUE(Admin(source, {"GET", new_key}).ErrorIs("ASK"));

  auto set = client_->Set(ctx_, new_key, "2", 0ms);
  ASSERT_TRUE(set.ok()) << set.error().Text();
  // ASKING covers only the next command on its connection, so both go out in one round trip.
  // Without it the importing node would answer GET with MOVED.
  const Args asking{"ASKING"}, get_new{"GET", new_key};
  auto on_target = admin_.at(target)->Roundtrip(ctx_, {&asking, &get_new});
  ASSERT_TRUE(on_target.ok());
  EXPECT_EQ((*on_target)[1].str, "2");  // it was written where the slot is going
  EXPECT_EQ(*client_->Get(ctx_, new_key), "2");
  EXPECT_EQ(*client_->Get(ctx_, old_key), "1");

  auto p = client_->Pipeline();
  p->Get(old_key);
  p->Get(new_key);
  p->Exists({tag + "none"});
  auto piped = p->Exec(ctx_);
  ASSERT_TRUE(piped.ok()) << piped.error().Text();
  EXPECT_EQ((*piped)[0].str, "1");
  EXPECT_EQ((*piped)[1].str, "2");
  EXPECT_EQ((*piped)[2].integer, 0);

  // A transaction over a key the source does not hold is sent whole to the target.
  auto tx = client_->TxPipeline();
  tx->Set(tx_key, "t", 0ms);
  tx->Get(tx_key);
  auto txr = tx->Exec(ctx_);
  ASSERT_TRUE(txr.ok()) << txr.error().Text();
  EXPECT_EQ((*txr)[0].str, "OK");
  EXPECT_EQ((*txr)[1].str, "t");

  // The held key moves too; now the source answers ASK for it as well.
  auto colon = target.rfind(':');
  Reply migrated = Admin(source, {"MIGRATE", target.substr(0, colon), target.substr(colon + 1), "", "0",
                                  "5000", "KEYS", old_key});
  ASSERT_EQ(migrated.str, "OK") << migrated.str;
  ASSERT_TRUE(Admin(source, {"GET", old_key}).ErrorIs("ASK"));
  EXPECT_EQ(*client_->Get(ctx_, old_key), "1");

  // A router that learnt the map before the move ends, to see it follow MOVED.
  detail::ClusterExecutor router(addrs_, Options{});
  ASSERT_TRUE(router.Process(ctx_, {Cmd{{"GET", old_key}}}).ok());
  // This GET was answered by way of ASK, which redirects a single request. The router's map must
  // therefore still name the source.
  EXPECT_EQ(router.AddrOfSlot(slot), source);

  // The target learns of its ownership first. Were the source told first, it would answer MOVED to
  // a node that still considers the slot foreign and would send the caller back.
  for (const std::string& a : {target, source, third}) {
    ASSERT_EQ(Admin(a, {"CLUSTER", "SETSLOT", s, "NODE", ids_[target]}).str, "OK");
  }
  ASSERT_TRUE(Admin(source, {"GET", old_key}).ErrorIs("MOVED"));

  EXPECT_EQ(*client_->Get(ctx_, old_key), "1");
  EXPECT_EQ(*client_->Get(ctx_, new_key), "2");
  EXPECT_EQ(*client_->Get(ctx_, tx_key), "t");
  // The router still maps the slot to the source, gets MOVED from it, and must both fetch the
  // value from the target and correct its map.
  auto moved = router.Process(ctx_, {Cmd{{"GET", old_key}}});
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ((*moved)[0].str, "1");
  EXPECT_EQ(router.AddrOfSlot(slot), target);
  // A count of 3 shows that none of the keys was lost on the way.
  EXPECT_EQ(*client_->Del(ctx_, {old_key, new_key, tx_key}), 3);
}

TEST_F(Migration, TransactionAcrossSlotsIsRefused) {
  const std::string a = "{a-" + ids::NewUUID() + "}k";
  std::string b;
  // Different tags can still hash to the same slot, so b is drawn again until the slots differ.
  do {
    b = "{b-" + ids::NewUUID() + "}k";
  } while (KeySlot(b) == KeySlot(a));
  auto tx = client_->TxPipeline();
  tx->Set(a, "1", 0ms);
  tx->Set(b, "1", 0ms);
  auto r = tx->Exec(ctx_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("one hash slot"), std::string::npos) << r.error().Text();
  EXPECT_EQ(*client_->Exists(ctx_, {a, b}), 0);  // nothing was sent
}

}  // namespace
}  // namespace velqor::service::redisdb
