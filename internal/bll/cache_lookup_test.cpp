// Requests name projects, tables and devices freely (a platform token may carry any
// x-request-project): looking them up in the device-to-instance cache creates nothing.
#include <gtest/gtest.h>

#include "internal/bll/driver_commands.h"
#include "internal/bll/test_pipeline.h"
#include "json/json.h"

namespace velqor::bll {
namespace {

int64_t CodeOf(const Error& err) {
  const errors::ResponseError* re = errors::AsResponse(err);
  return re ? re->Code : 0;
}

TEST(CacheLookups, RequestsNamingProjectsAndTablesCreateNoLevel) {
  auto cache = std::make_shared<model::DriverCache>();
  auto platform = std::make_shared<testing::MemoryPlatform>();
  platform->definitions[{"t9", "d9"}] = {{{"name", "open"}}};
  DriverDeps deps;
  deps.cache = cache;
  deps.platform = platform;
  deps.records = std::make_shared<testing::MemoryRecords>();
  deps.flows = std::make_shared<testing::MemoryFlows>();
  auto commands = NewDriver(std::move(deps));
  // What a reload of p1 gave its device.
  ASSERT_FALSE(cache->Get("p1").Get("t1").Set("d1", "s1"));

  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(commands->FindDriverMapping("ghost-" + std::to_string(i)).empty());
  }
  // Commands to a table of p1 and to a project that no reload has filled.
  for (const char* project : {"p1", "ghost"}) {
    SCOPED_TRACE(project);
    entity::Command cmd;
    cmd.Table = "t9";
    cmd.TableData = "d9";
    cmd.Name = "open";
    Result<nlohmann::json> r = commands->Run(Context(), "user", "", project, "u1", cmd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(CodeOf(r.error()), kCodeNoDriverService) << r.error().Text();
  }

  EXPECT_EQ(cache->Size(), 1u) << "look-ups made project levels";
  EXPECT_EQ(*json::Marshal(commands->FindDriverMapping("p1")), R"({"t1":{"d1":["s1"]}})")
      << "look-ups made table levels";
  EXPECT_EQ(cache->Instances("p1", "t1", "d1"), std::vector<std::string>{"s1"});
}

}  // namespace
}  // namespace velqor::bll
