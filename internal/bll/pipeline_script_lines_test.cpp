// The debug lines of the parameter-script step carry bounded texts: a huge script, parameter or
// result is shown by its first bytes and its length.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/bll/pipeline_internal.h"

namespace velqor::bll {
namespace {

using ::testing::EndsWith;
using nlohmann::json;
using namespace std::chrono_literals;

class Engine : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_FALSE(jsrun::Init()); }
  void TearDown() override { jsrun::Shutdown(); }
};
const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new Engine);

constexpr detail::ScriptLines kLines{"script %s", "params %+v", "definition %+v", "not a map %+v", "none"};

// Each line as the logger would write it.
std::vector<std::string> Lines(json def) {
  jsrun::Runner runner(jsrun::Settings{std::make_shared<ManualClock>(), 10s});
  std::vector<std::string> lines;
  Error err = detail::RunParamsScript(Context(), &runner, "p1", def, kLines, 1, [&](std::string_view f, const auto&... a) {
    lines.push_back(Sprintf(f, a...));
  });
  EXPECT_FALSE(err) << err.Text();
  return lines;
}

TEST(ScriptLinesTest, HugeTextsAreClippedAndShortOnesShownWhole) {
  const std::string big_script = "function handler(v){ return 'r'.repeat(1 << 20) } // " + std::string(1 << 20, 'c');
  auto lines = Lines({{"paramsScript", big_script}, {"params", {{"a", 1}}}});
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_LE(line.size(), detail::kMaxLoggedBytes + 100) << line.substr(0, 200);
    EXPECT_THAT(line, EndsWith(" bytes)"));
  }
  EXPECT_THAT(lines[0], EndsWith(Sprintf("(%d bytes)", big_script.size())));
  EXPECT_EQ(lines[1].find("params {\"a\":\"rrr"), 0u) << lines[1].substr(0, 100);
  // The value's whole text: {"a":"<1 MiB>"}.
  EXPECT_THAT(lines[1], EndsWith(Sprintf("(%d bytes)", (1 << 20) + 8)));

  auto small = Lines({{"paramsScript", "function handler(v){ return v + 1 }"}, {"params", {{"a", 1}}}});
  ASSERT_EQ(small.size(), 3u);
  EXPECT_EQ(small[0], "script function handler(v){ return v + 1 }");
  EXPECT_EQ(small[1], "params {\"a\":2}");

  auto not_map = Lines({{"paramsScript", "function handler(v){ return v }"}, {"params", std::string(1 << 20, 'p')}});
  ASSERT_EQ(not_map.size(), 2u);
  EXPECT_LE(not_map[1].size(), detail::kMaxLoggedBytes + 100);
}

}  // namespace
// Two projects whose definitions carry the same script text run it in instances of their own:
// a value one keeps in `_state` never becomes another's parameter, and each keeps its own.
TEST(ScriptScopeTest, AProjectsStateNeverReachesAnother) {
  jsrun::Runner runner(jsrun::Settings{std::make_shared<ManualClock>(), 10s});
  const std::string script =
      "function handler(v){ var last = _state.last; _state.last = v; return last === undefined ? v : last }";
  auto run = [&](const char* project, const std::string& value) {
    json def = {{"paramsScript", script}, {"params", {{"a", value}}}};
    Error err = detail::RunParamsScript(Context(), &runner, project, def, kLines, 1,
                                        [](std::string_view, const auto&...) {});
    EXPECT_FALSE(err) << err.Text();
    return def["params"]["a"];
  };
  EXPECT_EQ(run("pa", "secret-of-pa-1"), "secret-of-pa-1");
  EXPECT_EQ(run("pb", "pb-1"), "pb-1");
  EXPECT_EQ(run("pa", "secret-of-pa-2"), "secret-of-pa-1");
  EXPECT_EQ(run("pb", "pb-2"), "pb-1");
}

}  // namespace velqor::bll
