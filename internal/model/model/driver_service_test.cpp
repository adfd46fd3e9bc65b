/*
 * Tests the registry that gathers a driver service's seven kinds of stream into one shared record,
 * grouped by project. Senders are registered through a DriverService or, one level up, a
 * ProjectService, and the returned records are compared as pointers, so joining a record means
 * getting the very same object. Removal names the sender that ended, which lets the tests tell a
 * current stream from a replaced one. Two tests race threads against the registry over many
 * rounds. The last tests compare the JSON listings character by character, with the process time
 * zone pinned.
 */
#include "internal/model/model/driver_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdlib>
#include <ctime>
#include <random>
#include <set>
#include <thread>

#include "internal/model/model/test_sender.h"

namespace velqor::model {
namespace {

using testing::Sender;

// Takes the service before the driver, while MetaData is filled as project, driver, name, service.
// All four are strings, so a swapped argument still compiles.
MetaData Meta(std::string project, std::string service, std::string driver = "modbus",
              std::string name = "串口") {
  return MetaData{std::move(project), std::move(driver), std::move(name), std::move(service)};
}

// One sender of each kind, so a test can register kinds chosen at run time.
struct SevenSenders {
  // Each position must equal the numeric value of its StreamKind, because Register and HeldBy
  // index the tuple with size_t(K).
  std::tuple<std::shared_ptr<Sender<StreamKind::kSchema>>, std::shared_ptr<Sender<StreamKind::kStart>>,
             std::shared_ptr<Sender<StreamKind::kRun>>, std::shared_ptr<Sender<StreamKind::kWriteTag>>,
             std::shared_ptr<Sender<StreamKind::kBatchRun>>, std::shared_ptr<Sender<StreamKind::kDebug>>,
             std::shared_ptr<Sender<StreamKind::kHttpProxy>>>
      s;
  // Fills every slot with its own new sender. decltype(p) is a reference here, so decay_t strips
  // it before element_type can be named.
  SevenSenders() {
    std::apply([](auto&... p) { ((p = std::make_shared<typename std::decay_t<decltype(p)>::element_type>()), ...); }, s);
  }

  // Into a DriverService or the ProjectService.
  template <class Registry>
  std::shared_ptr<Service> Register(Registry& r, StreamKind k, const MetaData& m) {
    std::shared_ptr<Service> out;
    // ForKind calls the lambda before it returns, so writing to the local by reference is fine and
    // the record is set by the next line.
    ForKind(k, [&]<StreamKind K>() { out = r.template AddStreamServer<K>(m, std::get<size_t(K)>(s)); });
    return out;
  }
  // True when the record holds exactly these seven senders.
  bool HeldBy(const Service& svc) const {
    // Compares pointers, slot by slot. The tuple has no null entries, so a kind that was never
    // registered also makes this false.
    bool all = true;
    for (size_t i = 0; i < kStreamKinds; ++i) {
      ForKind(StreamKind(i), [&]<StreamKind K>() {
        all = all && svc.GetStreamServer<K>() == std::get<size_t(K)>(s);
      });
    }
    return all;
  }

  // Turns a kind known only at run time into a template argument by calling f once with the
  // matching constant. A value outside the seven cases calls nothing, which would leave Register
  // returning null.
  template <class F>
  static void ForKind(StreamKind k, F&& f) {
    switch (k) {
      case StreamKind::kSchema: return f.template operator()<StreamKind::kSchema>();
      case StreamKind::kStart: return f.template operator()<StreamKind::kStart>();
      case StreamKind::kRun: return f.template operator()<StreamKind::kRun>();
      case StreamKind::kWriteTag: return f.template operator()<StreamKind::kWriteTag>();
      case StreamKind::kBatchRun: return f.template operator()<StreamKind::kBatchRun>();
      case StreamKind::kDebug: return f.template operator()<StreamKind::kDebug>();
      case StreamKind::kHttpProxy: return f.template operator()<StreamKind::kHttpProxy>();
    }
  }
};

TEST(Registry, SevenStreamsInAnyOrderMakeOneRecordWithTheFirstMeta) {
  // The fixed seed makes a failing order repeatable with the same standard library. The engine
  // lives outside the loop, so the rounds go on drawing from one sequence instead of repeating a
  // single order.
  std::mt19937 rng(20240501);
  for (int round = 0; round < 20; ++round) {
    DriverService ds;
    SevenSenders senders;
    std::array<StreamKind, kStreamKinds> order;
    for (size_t i = 0; i < kStreamKinds; ++i) order[i] = StreamKind(i);
    std::shuffle(order.begin(), order.end(), rng);

    std::shared_ptr<Service> first;
    for (size_t i = 0; i < order.size(); ++i) {
      // Each stream says a different name; only the first one's identity is kept.
      auto rec = senders.Register(ds, order[i], Meta("p", "svc", "modbus", "name" + std::to_string(i)));
      // The first pass compares the record with itself; the six later passes are the real check.
      if (!first) first = rec;
      EXPECT_EQ(rec, first) << "every stream of one service joins one record";
    }
    auto map = ds.ServiceMap();
    ASSERT_EQ(map.size(), 1u);
    // The number in the name is the position in the shuffled order, not the kind, so name0 belongs
    // to whichever kind came first.
    EXPECT_EQ(map.at("svc")->Meta(), Meta("p", "svc", "modbus", "name0"));
    EXPECT_TRUE(senders.HeldBy(*first));
  }
}

TEST(Registry, ConcurrentRegistrationsMakeOneRecord) {
  for (int round = 0; round < 20; ++round) {
    ProjectService root;
    SevenSenders senders;
    std::vector<std::thread> threads;
    std::array<std::shared_ptr<Service>, kStreamKinds> got;
    for (size_t i = 0; i < kStreamKinds; ++i) {
      // The index is captured by value because the loop goes on changing it. Each thread writes
      // only its own slot of got, so the array needs no lock.
      threads.emplace_back([&, i] {
        got[i] = senders.Register(root, StreamKind(i), Meta("p", "svc", "modbus", std::to_string(i)));
      });
    }
    // Joining comes before the first read of got and before the vector destroys its threads.
    for (auto& t : threads) t.join();
    // Any of the seven may have created the record, so the test asks only that all got the same
    // one and leaves open whose name was kept.
    for (const auto& g : got) EXPECT_EQ(g, got[0]);
    EXPECT_EQ(root.Get("p")->ServiceMap().size(), 1u);
    EXPECT_TRUE(senders.HeldBy(*got[0]));
  }
}

// A project's entry goes with its last record while other streams of the project register:
// no registration may land in an entry that is being removed (it would be lost).
TEST(Registry, RegistrationsRacingTheRemovalOfTheirProjectAreKept) {
  for (int round = 0; round < 50; ++round) {
    ProjectService root;
    std::atomic<bool> stop{false};
    // Adds and removes one record under the same project as the main thread. While it is the
    // project's only record, each removal takes the project's entry with it. Once s0 is registered
    // the project is no longer emptied, so the contested moment lies near the start of a round,
    // and the many rounds repeat it.
    std::thread churn([&] {
      while (!stop.load()) {
        auto s = std::make_shared<Sender<StreamKind::kRun>>();
        root.AddStreamServer<StreamKind::kRun>(Meta("p", "churn"), s);
        root.DeleteService<StreamKind::kRun>("p", "churn", s.get());
      }
    });
    std::vector<std::shared_ptr<Sender<StreamKind::kDebug>>> kept;
    for (int i = 0; i < 20; ++i) {
      kept.push_back(std::make_shared<Sender<StreamKind::kDebug>>());
      root.AddStreamServer<StreamKind::kDebug>(Meta("p", "s" + std::to_string(i)), kept.back());
    }
    // The flag must be set before the join, or the loop would never end. Each pass deletes what it
    // added, so only the s records remain.
    stop = true;
    churn.join();
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(root.Get("p")->GetServiceById("s" + std::to_string(i)).ok()) << round << " s" << i;
    }
  }
}

TEST(Registry, ReconnectReplacesOnlyThatSender) {
  DriverService ds;
  auto run1 = std::make_shared<Sender<StreamKind::kRun>>();
  auto debug = std::make_shared<Sender<StreamKind::kDebug>>();
  auto rec = ds.AddRunStreamServer(Meta("p", "svc", "modbus", "old"), run1);
  ds.AddDebugStreamServer(Meta("p", "svc"), debug);
  // Health time and the pending request are set before the reconnect, to show that they belong to
  // the record and not to the sender.
  rec->SetHealthTime(json::TimePoint(std::chrono::seconds(100)));
  auto waiting = rec->GetRunRequest().Add("req-1");

  auto run2 = std::make_shared<Sender<StreamKind::kRun>>();
  auto again = ds.AddRunStreamServer(Meta("p", "svc", "modbus", "new"), run2);
  EXPECT_EQ(again, rec);
  EXPECT_EQ(rec->GetRunStreamServer(), run2);
  EXPECT_EQ(rec->GetDebugStreamServer(), debug);
  EXPECT_EQ(rec->Meta().DriverName, "old");
  EXPECT_EQ(rec->HealthTime(), json::TimePoint(std::chrono::seconds(100)));
  // A count of one is the local variable run1 itself.
  EXPECT_EQ(run1.use_count(), 1) << "the registry let go of the replaced sender";

  // The old stream's handler still feeds the same table: its answer reaches the waiter.
  ::driver::RunResult answer;
  answer.set_request("req-1");
  answer.set_message(R"({"code":200})");
  EXPECT_TRUE(rec->GetRunRequest().Result(answer));
  ::driver::RunResult got;
  // The answer was delivered above, so the waiter already has it; kAnswer tells this apart from
  // other reasons for waking.
  EXPECT_EQ(waiting->Wait(Context::Background(), Context::Background(), &got), Wake::kAnswer);
  EXPECT_EQ(got.message(), R"({"code":200})");
}

TEST(Registry, EndOfOneStreamRemovesTheWholeRecord) {
  ProjectService root;
  auto run = std::make_shared<Sender<StreamKind::kRun>>();
  auto debug = std::make_shared<Sender<StreamKind::kDebug>>();
  auto rec = root.AddStreamServer<StreamKind::kRun>(Meta("p", "svc"), run);
  root.AddStreamServer<StreamKind::kDebug>(Meta("p", "svc"), debug);
  auto waiting = rec->GetRunRequest().Add("req-1");
  std::shared_ptr<const DriverService> held = root.Get("p");

  // The debug stream ended.
  EXPECT_TRUE(root.DeleteService<StreamKind::kDebug>("p", "svc", debug.get()));
  EXPECT_EQ(root.Size(), 0u) << "the project's entry goes with its last record";
  // Looking up a project with no entry still gives a usable, empty registry, which is why it can
  // be dereferenced below.
  std::shared_ptr<const DriverService> now = root.Get("p");
  EXPECT_NE(now, held);
  EXPECT_TRUE(held->ServiceMap().empty()) << "a registry held by a look-up stays readable";
  const DriverService& ds = *now;

  // Look-up by service id and look-up by project and driver must fail with the same response
  // error.
  for (auto r : {ds.GetServiceById("svc"), ds.GetService("p", "modbus")}) {
    ASSERT_FALSE(r.ok());
    const auto* re = errors::AsResponse(r.error());
    // Stops the test before a null pointer is dereferenced in the checks that follow.
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->Code, 130010012);
    EXPECT_EQ(re->StatusCode, 400);
    EXPECT_EQ(re->Message, "未找到运行的驱动服务");
    EXPECT_EQ(r.error().Text(), "未找到运行的驱动服务");
  }
  EXPECT_TRUE(root.GetService("svc").empty());
  EXPECT_TRUE(ds.Drivers("p").empty());

  // The run stream's handler keeps the removed record: a waiting request still gets its answer.
  ::driver::RunResult answer;
  answer.set_request("req-1");
  EXPECT_TRUE(rec->GetRunRequest().Result(answer));
  EXPECT_TRUE(waiting->Ready());

  // The next stream to register builds a fresh record holding only itself.
  auto write = std::make_shared<Sender<StreamKind::kWriteTag>>();
  auto fresh = root.AddStreamServer<StreamKind::kWriteTag>(Meta("p", "svc", "modbus", "again"), write);
  EXPECT_NE(fresh, rec);
  EXPECT_EQ(fresh->Meta().DriverName, "again");
  EXPECT_EQ(fresh->GetRunStreamServer(), nullptr);
  EXPECT_EQ(fresh->GetWriteTagStreamServer(), write);
  // The fresh record has its own request table; req-1 stayed with the removed one.
  EXPECT_EQ(fresh->GetRunRequest().Size(), 0u);
  ASSERT_TRUE(root.Get("p")->GetServiceById("svc").ok());
  EXPECT_EQ(*root.Get("p")->GetServiceById("svc"), fresh);
  // The fresh record has no run sender, so the old run stream's late end matches nothing and the
  // write-tag record stays.
  EXPECT_FALSE(root.DeleteService<StreamKind::kRun>("p", "svc", run.get())) << "not its sender";
  EXPECT_FALSE(root.DeleteService<StreamKind::kRun>("nowhere", "svc", run.get()));
  EXPECT_EQ(root.Size(), 1u);
}

// A reconnect puts new senders into the record; the old streams end only afterwards.
TEST(Registry, LateEndOfAReplacedStreamLeavesItsSuccessor) {
  DriverService ds;
  auto old_run = std::make_shared<Sender<StreamKind::kRun>>();
  auto old_debug = std::make_shared<Sender<StreamKind::kDebug>>();
  auto rec = ds.AddRunStreamServer(Meta("p", "svc"), old_run);
  ds.AddDebugStreamServer(Meta("p", "svc"), old_debug);
  auto new_run = std::make_shared<Sender<StreamKind::kRun>>();
  auto new_debug = std::make_shared<Sender<StreamKind::kDebug>>();
  ds.AddRunStreamServer(Meta("p", "svc"), new_run);
  ds.AddDebugStreamServer(Meta("p", "svc"), new_debug);

  EXPECT_FALSE(ds.DeleteService<StreamKind::kRun>("svc", old_run.get()));
  EXPECT_FALSE(ds.DeleteService<StreamKind::kDebug>("svc", old_debug.get()));
  // Same address, other kind: the write-tag stream shares the request type of the run stream.
  EXPECT_FALSE(ds.DeleteService<StreamKind::kWriteTag>("svc", new_run.get()));
  ASSERT_TRUE(ds.GetServiceById("svc").ok());
  EXPECT_EQ(*ds.GetServiceById("svc"), rec);
  EXPECT_EQ(ds.Drivers("p").size(), 1u);

  // The current run sender ends the record even though new_debug is still in it, so the later
  // debug removal finds nothing.
  EXPECT_TRUE(ds.DeleteService<StreamKind::kRun>("svc", new_run.get()));
  EXPECT_FALSE(ds.GetServiceById("svc").ok());
  EXPECT_FALSE(ds.DeleteService<StreamKind::kDebug>("svc", new_debug.get())) << "already gone";
  EXPECT_FALSE(ds.DeleteService<StreamKind::kRun>("never", new_run.get()));
}

TEST(Registry, LookupsByDriverTypeAndAcrossProjects) {
  ProjectService root;
  auto run = [] { return std::make_shared<Sender<StreamKind::kRun>>(); };
  auto a = root.AddStreamServer<StreamKind::kRun>(Meta("p1", "a"), run());
  auto b = root.AddStreamServer<StreamKind::kRun>(Meta("p1", "b"), run());
  root.AddStreamServer<StreamKind::kRun>(Meta("p1", "c", "opcua", "OPC"), run());
  auto a2 = root.AddStreamServer<StreamKind::kRun>(Meta("p2", "a"), run());
  EXPECT_EQ(root.Size(), 2u) << "project levels are made once";
  EXPECT_TRUE(root.Get("p3")->ServiceMap().empty());
  EXPECT_EQ(root.Size(), 2u) << "a look-up makes no level";
  // These references outlive the pointers returned by Get. They stay valid because this test
  // removes no record, so root keeps both projects.
  const DriverService& p1 = *root.Get("p1");
  const DriverService& p2 = *root.Get("p2");

  // Records a and b both match modbus and either may be returned, so repeated calls must stay
  // within the pair and never give c.
  for (int i = 0; i < 10; ++i) {
    auto got = p1.GetService("p1", "modbus");
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(*got == a || *got == b);
  }
  EXPECT_FALSE(p1.GetService("p1", "bacnet").ok());
  EXPECT_FALSE(p1.GetService("p2", "modbus").ok()) << "Meta must name the project too";
  EXPECT_FALSE(p2.GetServiceById("b").ok());

  // Collected into a set because the order across projects is not part of the check.
  auto both = root.GetService("a");
  std::set<std::shared_ptr<Service>> got(both.begin(), both.end());
  EXPECT_EQ(got, (std::set<std::shared_ptr<Service>>{a, a2}));
  EXPECT_TRUE(root.GetService("zz").empty());

  auto drivers = p1.Drivers("p1");
  // A multiset keeps the repeat: a and b share driver and name, and Drivers lists one entry per
  // record, giving three in all.
  std::multiset<std::string> names;
  for (const auto& d : drivers) names.insert(d.Id + "/" + d.Name);
  EXPECT_EQ(names, (std::multiset<std::string>{"modbus/串口", "modbus/串口", "opcua/OPC"}));
}

// Pins the process time zone for the listing tests, since the expected timestamps carry a +08:00
// offset, and puts the earlier setting back afterwards.
class ListingJson : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copies the text before setenv, which may invalidate the pointer from getenv. An empty
    // optional records that TZ was not set, which differs from set but empty.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  void TearDown() override {
    // A variable that was absent is removed again, not left as an empty string.
    if (saved_) setenv("TZ", saved_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(ListingJson, EmptyProjectListsAreArrays) {
  ProjectService root;
  // An empty list must be written as [] and not as null, also for a project that was never
  // registered.
  EXPECT_EQ(*json::Marshal(root.Get("none")->DriverServices("none")), "[]");
  EXPECT_EQ(*json::Marshal(root.Get("none")->Drivers("none")), "[]");
}

TEST_F(ListingJson, ServicesShowHealthTimeAndMeta) {
  DriverService ds;
  auto rec = ds.AddDebugStreamServer(Meta("p", "svc", "modbus", "串口<1>"),
                                     std::make_shared<Sender<StreamKind::kDebug>>());
  EXPECT_EQ(*json::Marshal(ds.DriverServices("p")),
            R"([{"HealthTime":null,"Meta":{"projectId":"p","driverId":"modbus",)"
            R"("driverName":"串口\u003c1\u003e","serviceId":"svc"}}])");

  // Second 1700000000 is 22:13:20 UTC on 14 November 2023, so eight hours later it is 06:13:20 on
  // the 15th. Fractions lose their trailing zeros: 120 ms gives .12, no fraction gives no point,
  // and 1 ns needs all nine digits.
  struct {
    json::TimePoint at;
    std::string text;
  } times[] = {
      {json::TimePoint(std::chrono::seconds(1700000000)), "2023-11-15T06:13:20+08:00"},
      {json::TimePoint(std::chrono::seconds(1700000000) + std::chrono::milliseconds(120)),
       "2023-11-15T06:13:20.12+08:00"},
      {json::TimePoint(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(1)),
       "2023-11-15T06:13:20.000000001+08:00"},
  };
  for (const auto& t : times) {
    // The listing reads the same record that rec points to, so the new time shows without
    // registering again.
    rec->SetHealthTime(t.at);
    EXPECT_EQ(*json::Marshal(ds.DriverServices("p")),
              R"([{"HealthTime":")" + t.text +
                  R"(","Meta":{"projectId":"p","driverId":"modbus","driverName":"串口\u003c1\u003e","serviceId":"svc"}}])");
  }
  EXPECT_EQ(*json::Marshal(ds.Drivers("p")), R"([{"id":"modbus","name":"串口\u003c1\u003e"}])");
}

}  // namespace
}  // namespace velqor::model
