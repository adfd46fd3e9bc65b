// A batch's results are read only in the batch's project: the id alone, shown to a token of
// another project, reads nothing.
#include <nlohmann/json.hpp>

#include "cmd/driver/test_batch_service.h"

namespace velqor::driver_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST_F(BatchService, ABatchIsReadOnlyInItsOwnProject) {
  const Headers p1 = HeadersOf("p1"), p2 = HeadersOf("p2");
  for (const char* mode : {"all", "async"}) {
    SCOPED_TRACE(mode);
    auto r = PostBatch(p1, std::string(R"({"tableId":"tbl-pump","tableDataIds":["dev-1"],"type":")") +
                               mode + R"(","command":{"name":"open"}})");
    ASSERT_EQ(r.status, 200) << r.body << Log();
    const std::string id = json::parse(r.body).get<std::string>();
    json results;
    ASSERT_TRUE(testsupport::PollUntil([&] {
      results = json::parse(BatchLog(p1, id).body, nullptr, false);
      return results.is_object() && results.size() == 1;
    }, 10s, 20ms)) << results.dump() << Log();

    auto other = BatchLog(p2, id);
    EXPECT_EQ(other.status, 200) << other.body;
    EXPECT_EQ(other.body, "{}") << "another project's token read the batch";
    EXPECT_EQ(BatchLog(p2, "no-such-batch").body, other.body) << "told apart from an unknown id";
    // The owner still reads it.
    EXPECT_EQ(json::parse(BatchLog(p1, id).body), results);
  }
}

}  // namespace
}  // namespace velqor::driver_test
