// Flow templates evaluated through the injector's script runner: each project's expressions run
// in instances of that project only, as parameter scripts do.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/injector/injector.h"
#include "service/flow/expr/expr.h"

namespace velqor::internal {
namespace {

TEST(FlowTemplateScripts, OneProjectsScriptStateIsNeverAnothers) {
  auto clean = InitJsRunner();
  ASSERT_TRUE(clean.ok()) << clean.error().Text();
  Injector inj;
  auto steps = InjectorSteps(inj);
  auto step = std::find_if(steps.begin(), steps.end(),
                           [](const Step& s) { return s.name == "flow templates"; });
  ASSERT_NE(step, steps.end());
  ASSERT_TRUE(step->make().ok());
  ASSERT_TRUE(inj.Templates);
  // The same expression, so the same script text: only the project tells the instances apart.
  auto count = [&](const std::string& project) -> int64_t {
    service::flow::expr::Context c = *inj.Templates;
    c.Variables = R"({"#project":")" + project + R"(","a":1})";
    Context ctx = service::flow::expr::WithContext(Context(), c);
    auto value = service::flow::expr::Evaluate(ctx, "{# (_state.n = (_state.n || 0) + {{a}}) #}");
    EXPECT_TRUE(value.ok()) << value.error().Text();
    return value.ok() && value->is_number_integer() ? value->get<int64_t>() : -1;
  };
  EXPECT_EQ(count("p1"), 1);
  EXPECT_EQ(count("p1"), 2);
  EXPECT_EQ(count("p2"), 1);
  EXPECT_EQ(count("p1"), 3);
  EXPECT_EQ(count("p2"), 2);
  clean->clean();
}

}  // namespace
}  // namespace velqor::internal
