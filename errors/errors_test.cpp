#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "errors/error.h"
#include "errors/format.h"

namespace velqor::errors {
namespace {

TEST(ResponseErrorTest, TextIsCauseTextWhenThereIsACause) {
  Error db = New("duplicate key");
  Error wrapped = WrapResponseWithField(db, 400, "name", 100030001, nullptr, "保存失败 %s", "x");
  const ResponseError* re = AsResponse(wrapped);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(wrapped.Text(), "duplicate key");
  EXPECT_EQ(re->Message, "保存失败 x");
  EXPECT_EQ(re->Field, "name");
  EXPECT_EQ(re->Code, 100030001);
  EXPECT_EQ(re->StatusCode, 400);
  EXPECT_TRUE(wrapped.Is(db)) << "cause stays reachable through the stack wrapper";
  EXPECT_FALSE(re->ERR.Stack().empty());

  Error plain = WrapResponse(Error(), 400, 7, nullptr, "only %d", 3);
  EXPECT_EQ(plain.Text(), "only 3");
  EXPECT_FALSE(AsResponse(plain)->ERR);
}

TEST(ResponseErrorTest, ConstructorsFillTheirFields) {
  Error e = New400Response(130010026, "未找到驱动 %s", "d1");
  const ResponseError* re = AsResponse(e);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->StatusCode, 400);
  EXPECT_EQ(re->Code, 130010026);
  EXPECT_EQ(re->Message, "未找到驱动 d1");
  EXPECT_EQ(re->ERR.Text(), "未找到驱动 d1");
  EXPECT_EQ(re->Data, nlohmann::json::object());
  EXPECT_TRUE(re->Field.empty());

  Error f = NewResponseWithField(422, "tags", 5, {{"n", 1}}, "bad");
  EXPECT_EQ(AsResponse(f)->Field, "tags");
  EXPECT_EQ(AsResponse(f)->Data["n"], 1);
  EXPECT_EQ(f.Text(), "bad");

  Error m = NewMessage("hello");
  EXPECT_EQ(AsResponse(m)->Code, 0);
  EXPECT_EQ(AsResponse(m)->StatusCode, 0);
  EXPECT_EQ(m.Text(), "hello");
}

TEST(ResponseErrorTest, PredefinedTable) {
  struct Case {
    const Error& e;
    int64_t status, code;
    const char* msg;
    bool data;
  } cases[] = {
      {ErrBadRequest(), 400, 400, "请求发生错误", true},
      {ErrUserDisable(), 400, 400, "用户被禁用，请联系管理员", true},
      {ErrNoPerm(), 401, 401, "无访问权限", false},
      {ErrNotFound(), 400, 100030002, "资源不存在", false},
      {ErrMethodNotAllow(), 405, 405, "方法不被允许", false},
      {ErrTooManyRequests(), 429, 429, "请求过于频繁", false},
      {ErrInternalServer(), 500, 500, "服务器发生错误", false},
  };
  for (const auto& c : cases) {
    const ResponseError* re = AsResponse(c.e);
    ASSERT_NE(re, nullptr) << c.msg;
    EXPECT_EQ(re->StatusCode, c.status) << c.msg;
    EXPECT_EQ(re->Code, c.code) << c.msg;
    EXPECT_EQ(re->Message, c.msg);
    EXPECT_EQ(c.e.Text(), c.msg);
    EXPECT_EQ(re->Data.is_object(), c.data) << c.msg;
  }
  EXPECT_TRUE(AsResponse(ErrNotFound())->ERR) << "not-found carries a plain cause";
}

TEST(ResponseErrorTest, CopiesNeverChangeTheSharedValue) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        Error copy = AsResponse(ErrInternalServer())->WithStatus(503 + t);
        ASSERT_EQ(AsResponse(copy)->StatusCode, 503 + t);
        ResponseError local = *AsResponse(ErrNotFound());
        local.Message = "changed";
        local.ERR = New("other");
        ASSERT_EQ(local.Text(), "other");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(AsResponse(ErrInternalServer())->StatusCode, 500);
  EXPECT_EQ(AsResponse(ErrNotFound())->Message, "资源不存在");
  EXPECT_EQ(ErrNotFound().Text(), "资源不存在");
}

TEST(ErrorTest, IsAndAsThroughWrapping) {
  Error sentinel = New("sentinel");
  Error chain = Wrap(WithStack(Wrap(sentinel, "inner")), "outer");
  EXPECT_EQ(chain.Text(), "outer: inner: sentinel");
  EXPECT_TRUE(chain.Is(sentinel));
  EXPECT_FALSE(chain.Is(New("sentinel"))) << "identity, not text";
  EXPECT_EQ(chain.As<ResponseError>(), nullptr);
  Error resp = WrapResponse(chain, 400, 1, nullptr, "m");
  EXPECT_TRUE(resp.Is(sentinel));
  EXPECT_FALSE(WithStack(Error()));
  EXPECT_TRUE(Error().ok());
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> a = 5;
  Result<int> b = New("nope");
  EXPECT_TRUE(a.ok());
  EXPECT_EQ(*a, 5);
  EXPECT_FALSE(b.ok());
  EXPECT_EQ(b.error().Text(), "nope");
  EXPECT_TRUE(a.error().ok());
  Result<std::string> s = "text";
  EXPECT_EQ(s.value(), "text");
}

}  // namespace
}  // namespace velqor::errors
