// Archiving 100,000 command records with three status logs each: records per second of the
// whole transfer (count, batches of 1000, each in one transaction) and the peak resident
// memory it adds. SQLite always; PostgreSQL and MariaDB when scripts/test-services runs them.
//
//   instruct_cycle_bench [--records=N] [benchmark options]
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/ids.h"
#include "internal/model/model/instruct_cycle.h"
#include "logger/logger.h"
#include "service/reldb/test_targets.h"
#include "service/util/timex/timex.h"

namespace velqor::model {
namespace {

// Set by main before the benchmarks run; BM_Archive uses it both as the number of records to seed
// and as the count the transfer must answer.
int64_t g_records = 100000;

// Accepts each log entry and drops it, so the measured time holds no work for an operation log.
class NoLog final : public PlanPlatform {
 public:
  Error CreateLog(const Context&, const std::string&, const entity::OperationLog&) override { return {}; }
  Result<std::vector<std::string>> ListProjects(const Context&) override { return std::vector<std::string>{}; }
};

// Peak resident set (kB) since the last ResetPeak.
int64_t PeakKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The line reads like "VmHWM:   1234 kB": skipping the six characters of the label leaves
    // atoll to pass the blanks and stop at the unit. Without the file or the line the answer is 0.
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}
// The resident set right now, read the same way from VmRSS; it is the baseline the peak is
// compared with.
int64_t CurrentKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}
// On Linux, writing 5 to clear_refs lowers the recorded peak (VmHWM) to the current resident set.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Saves in slices of 500 and empties the vector, so Seed can go on filling it. For 1200 rows the
// slices are 500, 500 and 200. A failed save ends the process, since a partly seeded store would
// give a meaningless rate.
template <class Row>
void SaveAll(service::reldb::Client& db, const std::string& project, std::string_view table,
             std::vector<Row>& rows) {
  for (size_t at = 0; at < rows.size(); at += 500) {
    std::vector<Row> part(rows.begin() + at, rows.begin() + std::min(rows.size(), at + 500));
    auto n = db.Save(Context::Background(), project, table, part);
    if (!n.ok()) {
      fprintf(stderr, "seed: %s\n", n.error().Text().c_str());
      std::exit(2);
    }
  }
  rows.clear();
}

// Record r7 is tied to its logs through the serial number: relation rel7 joins r7 to s7, and logs
// l7_0 to l7_2 carry s7.
void Seed(service::reldb::Client& db, const std::string& project, int64_t n) {
  auto base = service::util::timex::Date(2024, 1, 1, 0, 0, 0);
  std::vector<entity::DriverInstruct> records;
  std::vector<entity::DriverInstructRelation> relations;
  std::vector<entity::DriverInstructLog> logs;
  for (int64_t i = 0; i < n; ++i) {
    std::string k = std::to_string(i);
    entity::DriverInstruct r;
    r.ID = "r" + k;
    r.User = "u1";
    r.Table = "t1";
    r.TableData = R"(["d1"])";
    r.Command = R"({"name":"open","params":{"v":1}})";
    r.Time = base + std::chrono::seconds(i);
    records.push_back(r);
    relations.push_back({"rel" + k, r.ID, "s" + k});
    for (int j = 0; j < 3; ++j) {
      entity::DriverInstructLog l;
      l.ID = "l" + k + "_" + std::to_string(j);
      l.Type = "command";
      l.SerialNo = "s" + k;
      l.Status = j == 2 ? "finished" : "running";
      l.Desc = "step " + std::to_string(j);
      l.Time = *r.Time + std::chrono::milliseconds(j);
      logs.push_back(l);
    }
    // Writing out every 5000 records bounds the memory seeding holds; the second test writes the
    // remainder. With n = 12000 the saves come at 5000, 10000 and 12000.
    if (records.size() == 5000 || i + 1 == n) {
      SaveAll(db, project, entity::kDriverInstructTable, records);
      SaveAll(db, project, entity::kDriverInstructRelationTable, relations);
      SaveAll(db, project, entity::kDriverInstructLogTable, logs);
    }
  }
}

void BM_Archive(benchmark::State& state, std::string dialect) {
  std::string dir = std::filesystem::temp_directory_path() / ("archive-bench-" + ids::RandomHex(4));
  std::filesystem::create_directories(dir);
  auto target = service::reldb::testing::TargetFor(dialect, dir);
  if (!target.missing.empty()) {
    state.SkipWithError(target.missing.c_str());
    return;
  }
  auto store = service::reldb::NewDB(target.cfg);
  if (!store.ok()) {
    state.SkipWithError(store.error().Text().c_str());
    return;
  }
  auto db = store->value;
  std::string project = "bench_" + ids::RandomHex(4);
  auto tasks = std::make_shared<TaskGroup>(1);
  InstructCycle cycle(db, std::make_shared<NoLog>(), std::make_shared<DriverInstructLog>(db), tasks);
  for (auto _ : state) {
    state.PauseTiming();
    Seed(*db, project, g_records);
    // Taken after seeding and followed by the reset, so the peak reached while seeding is not
    // charged to the transfer.
    int64_t before = CurrentKB();
    ResetPeak();
    state.ResumeTiming();
    // The answer is the number of records selected, not proof that they are moved: the batches go
    // on in tasks, so the clock must run until none is pending. The 2030 bound lies after the
    // seeded times, which start in 2024 and rise by one second a record.
    auto n = cycle.HandleLogs(Context::Background(), project, "archive",
                              service::util::timex::Date(2030, 1, 1, 0, 0, 0), {}, {});
    if (!n.ok() || *n != g_records) {
      state.SkipWithError(n.ok() ? "count differs" : n.error().Text().c_str());
      break;
    }
    while (tasks->Pending() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.PauseTiming();
    state.counters["peak_added_MB"] = static_cast<double>(PeakKB() - before) / 1024.0;
    auto left = db->FindCount(Context::Background(), project, entity::kDriverInstructTable, {});
    auto archived = db->FindCount(Context::Background(), project, kArchiveLogTable, {});
    // Checks the rows themselves: no live record may remain, and each record must have brought its
    // three logs, so 100,000 records need 300,000 archived logs.
    if (!left.ok() || *left != 0 || !archived.ok() || *archived != 3 * g_records) {
      state.SkipWithError("the transfer did not move everything");
    }
    state.ResumeTiming();
  }
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(g_records) * state.iterations(), benchmark::Counter::kIsRate);
  if (dialect != "sqlite3") errors::IgnoreError(db->DropDB(Context::Background(), project));
  store->clean();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velqor::model

int main(int argc, char** argv) {
  // This has to come before the benchmarks run, because they read g_records. If the option is
  // repeated, the last one wins.
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--records=", 10) == 0) velqor::model::g_records = std::atoll(argv[i] + 10);
  }
  velqor::logger::Config quiet;
  quiet.Level = velqor::logger::ErrorLevel;
  velqor::logger::InitLogger(quiet);
  for (const char* d : {"sqlite3", "postgres", "mysql"}) {
    // One iteration, because each one seeds the full record set again. Real time is needed because
    // the calling thread mostly sleeps while the tasks work, so its CPU time would say little.
    benchmark::RegisterBenchmark((std::string("Archive/") + d).c_str(), velqor::model::BM_Archive, d)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kSecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
