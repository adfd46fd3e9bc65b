// Many commands trigger the same cached flows at once: each call works on its own copy of a
// flow's settings, so the cached flows never change and no rewritten filter leaks into a call.
#include <thread>

#include "service/cache/flow/flow.h"
#include "service/flow/test_flow_fixture.h"

namespace velqor::service::flow {
namespace {

using testing::Json;
using FlowConcurrency = testing::FlowFixture;

TEST_F(FlowConcurrency, CachedFlowsStayUnchangedUnderConcurrentTriggers) {
  Json filter = {{"@#$or", Json::array({{{"name", "Pump"}}})}};
  data_->flows["指令事件"] = Json::array({
      PublishedFlow("f-filter", "指令事件", CommandSettings({{"selectType", "范围定义"}, {"query", filter}})),
      PublishedFlow("f-plain", "指令事件", CommandSettings()),
  });
  // Each rewriting adds one clause; a filter shared between calls would collect several.
  deps_.rewrite = [](const Context&, Json& f, const ExcelColNameTypeExtMap&, const std::string&) {
    f["$or"].push_back({{"rewritten", true}});
  };
  data_->select = [](const std::string&, const Json& f) -> Result<Json> {
    if (f["$or"].size() != 2) return errors::New("filter leaked between calls: " + f.dump());
    return Json::parse(R"([{"id":"dev"}])");
  };
  auto cached = cache::flow::GetByType(ctx_, *deps_.caches, *data_, project_, "指令事件");
  ASSERT_TRUE(cached.ok());
  auto before = json::Marshal(**cached);
  ASSERT_TRUE(before.ok());

  constexpr int kCalls = 100;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      Json message = Message(i % 2 ? "send" : "success");
      if (TriggerExecCmdFlow(ctx_, deps_, project_, "user", "u1", message)) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(engine_->Runs().size(), static_cast<size_t>(kCalls));  // the "send" half, two flows each
  EXPECT_EQ(logs_->Count(logger::Level::kError, "获取流程执行数据错误"), 0);
  auto after = cache::flow::GetByType(ctx_, *deps_.caches, *data_, project_, "指令事件");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->get(), cached->get());
  EXPECT_EQ(*json::Marshal(**after), *before);
  EXPECT_EQ(data_->queries, 1);
}

}  // namespace
}  // namespace velqor::service::flow
