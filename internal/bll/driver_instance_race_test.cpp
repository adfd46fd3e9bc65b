// Creates of one driver instance id, or of one name, and replaces and renames to one name,
// racing each other on every store: one row, and every loser answered as the creation checks
// answer, never with the store's text.
#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "errors/format.h"
#include "internal/bll/driver_instance.h"
#include "service/reldb/test_env.h"

namespace velqor::bll {
namespace {

// Gives the model a directory without users: a lookup of many finds nobody and a lookup of one
// fails. A create that came to need its creator's record would fail for every racer, and the count
// of winners would show it.
class NoUsers final : public model::UserDirectory {
 public:
  Result<std::vector<json::Raw>> QueryUser(const Context&, const std::string&, const nlohmann::json&) override {
    return std::vector<json::Raw>{};
  }
  Result<json::Raw> GetUser(const Context&, const std::string&, const std::string&) override {
    return errors::New("no users here");
  }
};

class InstanceRaceTest : public service::reldb::testing::DialectTest {};

TEST_P(InstanceRaceTest, RacingCreatesOfOneIdOrNameStoreOneRowAndLosersHearTheCheck) {
  Client();
  auto model = std::make_shared<model::DriverInstance>(store_.value, std::make_shared<NoUsers>());
  // No operation client is needed, since creates do not talk to the operation service.
  DriverInstanceBase bll(model, nullptr);
  struct Case {
    const char* what;
    bool same_id;  // else the same name under distinct ids
    int64_t code;
    const char* field;
  };
  // Each case lets the racers clash in one member alone, so the expected code is certain. In the
  // first, racer 3 sends the id "<project>-inst" with the name "<project>-name-3"; in the second,
  // the id "<project>-inst-3" with the name "<project>-shared".
  const Case cases[] = {{"one id", true, model::kCodeInstanceIDTaken, "id"},
                        {"one name", false, model::kCodeInstanceNameTaken, "name"}};
  constexpr int kRacers = 20, kRounds = 5;
  for (const auto& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string project = NewProject();  // a new project: the first writes also race
      std::atomic<int> ready{0};
      // Sized before the threads start: each racer writes its own slot, so no lock is needed and
      // the vector never moves.
      std::vector<Error> errs(kRacers);
      std::vector<std::thread> racers;
      for (int i = 0; i < kRacers; ++i) {
        // The index is copied because the loop goes on changing it; what is captured by reference
        // outlives the threads, which are joined below.
        racers.emplace_back([&, i] {
          entity::DriverInstanceSchema s;
          // SQLite's projects share one table: the project's name keeps the rounds apart.
          s.ID = project + (c.same_id ? "-inst" : "-inst-" + std::to_string(i));
          s.Name = project + (c.same_id ? "-name-" + std::to_string(i) : "-shared");
          s.DriverType = "modbus";
          s.RunMode = "one";
          s.Distributed = "all";
          // A start line: each racer counts itself in and spins until all 20 have, so that the
          // creates overlap instead of following the order in which the threads were started.
          ready.fetch_add(1);
          while (ready.load() < kRacers) std::this_thread::yield();
          errs[i] = bll.Create(Context::Background(), project, "u1", s);
        });
      }
      // Joining comes before reading errs, and before any ASSERT that may leave the test:
      // destroying a thread that is still joinable ends the process.
      for (auto& t : racers) t.join();
      int won = 0;
      for (const Error& e : errs) {
        if (!e) {
          ++won;
          continue;
        }
        const auto* r = errors::AsResponse(e);
        ASSERT_NE(r, nullptr) << c.what << ": " << e.Text();
        EXPECT_EQ(r->Code, c.code) << c.what << " round " << round << ": " << e.Text();
        EXPECT_EQ(r->Field, c.field) << c.what;
        EXPECT_EQ(r->StatusCode, 400) << c.what;
      }
      // Zero winners would mean that the racers refused each other, two that a duplicate got
      // through.
      EXPECT_EQ(won, 1) << c.what << " round " << round;
      std::vector<entity::DriverInstance> rows;
      service::reldb::QueryOption mine;
      // The filter goes by id because the ids carry the project's name in both cases. The closing
      // "-" stops a project "p1" from also matching the rows of "p10".
      mine.Filter["id"] = nlohmann::json{{"$regex", "^" + project + "-"}};
      auto n = store_.value->FindFilter(Context::Background(), project, entity::kDriverInstanceTable, mine, rows);
      ASSERT_TRUE(n.ok()) << n.error().Text();
      EXPECT_EQ(rows.size(), 1u) << c.what << " round " << round;
    }
  }
}

// Replaces of new ids and renames of instances that exist, all to one name at once: one wins,
// the losers hear the name's check, and the row of the name holds the winner's own fields.
TEST_P(InstanceRaceTest, RacingReplacesAndRenamesToOneNameLeaveTheWinnersRow) {
  Client();
  auto model = std::make_shared<model::DriverInstance>(store_.value, std::make_shared<NoUsers>());
  DriverInstanceBase bll(model, nullptr);
  struct Case {
    const char* what;
    bool rename;
  };
  const Case cases[] = {{"replaces of new ids", false}, {"renames", true}};
  constexpr int kRacers = 16, kRounds = 5;
  for (const auto& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string project = NewProject();
      // Each racer's id, name and group carry its index, so a stored row tells which request wrote
      // it.
      auto form = [&](int i) {
        entity::DriverInstanceSchema s;
        s.ID = project + "-inst-" + std::to_string(i);
        s.Name = project + "-own-" + std::to_string(i);
        s.GroupId = "g-" + std::to_string(i);
        s.DriverType = "modbus";
        s.RunMode = "one";
        s.Distributed = "all";
        return s;
      };
      if (c.rename) {
        for (int i = 0; i < kRacers; ++i) {
          auto s = form(i);
          ASSERT_FALSE(bll.Create(Context::Background(), project, "u1", s)) << c.what;
        }
      } else {
        // A replace answers not found in a project without instances.
        auto other = form(kRacers);
        // The index kRacers is one past the last racer, so this row's name and group belong to
        // none of them; its id is set apart as well.
        other.ID = project + "-other";
        ASSERT_FALSE(bll.Create(Context::Background(), project, "u1", other));
      }
      std::atomic<int> ready{0};
      std::vector<Error> errs(kRacers);
      std::vector<std::thread> racers;
      for (int i = 0; i < kRacers; ++i) {
        racers.emplace_back([&, i] {
          entity::DriverInstanceSchema s = form(i);
          s.Name = project + "-shared";
          if (c.rename) {
            // The patch holds nothing but the name, so the row keeps the group its create stored,
            // and the group check below holds for renames too.
            entity::DriverInstanceSchema patch;
            patch.Name = s.Name;
            s = patch;
          }
          ready.fetch_add(1);
          while (ready.load() < kRacers) std::this_thread::yield();
          std::string id = project + "-inst-" + std::to_string(i);
          errs[i] = c.rename ? bll.Update(Context::Background(), project, id, s)
                             : bll.Replace(Context::Background(), project, id, s);
        });
      }
      for (auto& t : racers) t.join();
      std::vector<int> won;
      // The winner's index is kept, not just a count, because the row is compared with that
      // racer's fields.
      for (int i = 0; i < kRacers; ++i) {
        if (!errs[i]) {
          won.push_back(i);
          continue;
        }
        const auto* r = errors::AsResponse(errs[i]);
        ASSERT_NE(r, nullptr) << c.what << ": " << errs[i].Text();
        EXPECT_EQ(r->Code, model::kCodeInstanceNameTaken) << c.what << " round " << round << ": " << errs[i].Text();
      }
      ASSERT_EQ(won.size(), 1u) << c.what << " round " << round;
      std::vector<entity::DriverInstance> rows;
      service::reldb::QueryOption named;
      named.Filter["name"] = project + "-shared";
      auto n = store_.value->FindFilter(Context::Background(), project, entity::kDriverInstanceTable, named, rows);
      ASSERT_TRUE(n.ok()) << n.error().Text();
      ASSERT_EQ(rows.size(), 1u) << c.what << " round " << round;
      EXPECT_EQ(rows[0].ID, project + "-inst-" + std::to_string(won[0])) << c.what;
      // If racer 5 won, the row must be "-inst-5" with group "g-5"; another group would mean that
      // a loser's write reached the winner's row.
      EXPECT_EQ(rows[0].GroupId, "g-" + std::to_string(won[0])) << c.what << ": another request's fields";
      // Renames start from 16 rows and keep them, so the count of two applies to replaces: a loser
      // must not leave its new row behind.
      if (!c.rename) {
        service::reldb::QueryOption mine;
        mine.Filter["id"] = nlohmann::json{{"$regex", "^" + project + "-"}};
        std::vector<entity::DriverInstance> all;
        ASSERT_TRUE(store_.value->FindFilter(Context::Background(), project, entity::kDriverInstanceTable, mine, all).ok());
        EXPECT_EQ(all.size(), 2u) << c.what << " round " << round << ": the other and the winner's row";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, InstanceRaceTest, ::testing::ValuesIn(service::reldb::testing::AllDialects()),
                         service::reldb::testing::DialectName);

}  // namespace
}  // namespace velqor::bll
