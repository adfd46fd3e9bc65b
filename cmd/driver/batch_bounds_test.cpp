// What one batch may hold in the running binary: a batch naming more devices than
// Service.BatchMaxDevices, in its list or through its query, is refused before anything runs.
#include <nlohmann/json.hpp>

#include "cmd/driver/test_batch_service.h"

namespace velqor::driver_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class BatchBounds : public BatchService {
 protected:
  void SetUp() override {
    env_ = {"Service.BatchMaxDevices=2"};
    BatchService::SetUp();
  }
};

TEST_F(BatchBounds, ABatchOverTheDeviceCapIsRefused) {
  const Headers p1 = HeadersOf("p1");
  const std::string head = R"({"tableId":"tbl-pump","command":{"name":"open"},"type":)";
  struct Case {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"three listed", head + R"("async","tableDataIds":["a","b","c"]})", 400},
      {"three listed, mode all", head + R"("all","tableDataIds":["a","b","c"]})", 400},
      {"three selected by the query", head + R"("sync","query":"{}"})", 400},
      {"two listed", head + R"("async","tableDataIds":["a","b"]})", 200},
  };
  tools::fakeplatform::Reply three;
  three.result = R"([{"id":"a"},{"id":"b"},{"id":"c"}])";
  platform_->SetReply("/core.TableDataService/QueryByTableId", three);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = PostBatch(p1, c.body);
    EXPECT_EQ(r.status, c.status) << r.body << Log();
    if (c.status != 400) continue;
    json body = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_EQ(body.value("code", int64_t{0}), 130010062) << r.body;
    EXPECT_EQ(body.value("message", ""), "批量指令的设备数不能大于2") << r.body;
  }
}

}  // namespace
}  // namespace velqor::driver_test
