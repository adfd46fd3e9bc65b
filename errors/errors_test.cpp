/*
 * Exercises the error values, Result and the propagation macros. The first tests build errors
 * through the public functions and check text, fields, identity along the cause chain and that
 * shared values survive changes to their copies. The macro tests go through small helper functions
 * that return early on failure; a Calls object counts evaluations and a reached counter shows how
 * far control got. Building a Result from no error is tested differently in debug and release
 * builds, because one aborts and the other returns an error.
 */
#include <gtest/gtest.h>

#include <memory>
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
  // The formatted text goes to Message only, since Text prefers the cause.
  EXPECT_EQ(wrapped.Text(), "duplicate key");
  EXPECT_EQ(re->Message, "保存失败 x");
  EXPECT_EQ(re->Field, "name");
  EXPECT_EQ(re->Code, 100030001);
  EXPECT_EQ(re->StatusCode, 400);
  EXPECT_TRUE(wrapped.Is(db)) << "cause stays reachable through the stack wrapper";
  // db was made without a stack, so a non-empty one shows that ERR is a wrapper around db and not
  // db itself.
  EXPECT_FALSE(re->ERR.Stack().empty());

  // With no cause there is nothing to attach a stack to: ERR stays empty and the text is Message.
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
  // This constructor is given no cause, yet ERR holds one with the formatted text, so Text and
  // Message agree.
  EXPECT_EQ(re->ERR.Text(), "未找到驱动 d1");
  EXPECT_EQ(re->Data, nlohmann::json::object());
  EXPECT_TRUE(re->Field.empty());

  // The nested braces make the JSON object {"n": 1}, not an array.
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
    // A reference is enough because the accessors return function-local statics, which outlive the
    // table.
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
    // Where no data is expected Data is null, which is not an object; an empty object would fail
    // this check.
    EXPECT_EQ(re->Data.is_object(), c.data) << c.msg;
  }
  EXPECT_TRUE(AsResponse(ErrNotFound())->ERR) << "not-found carries a plain cause";
}

// All 16 threads read the same two shared errors and change only copies of them. Each thread uses
// its own status, 503 to 518, so a write that reached the shared value could show up as another
// thread's number or in the checks after the join.
TEST(ResponseErrorTest, CopiesNeverChangeTheSharedValue) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        Error copy = AsResponse(ErrInternalServer())->WithStatus(503 + t);
        ASSERT_EQ(AsResponse(copy)->StatusCode, 503 + t);
        ResponseError local = *AsResponse(ErrNotFound());
        local.Message = "changed";
        // Replaces the copy's handle only. ErrNotFound has a cause that outranks Message, so the
        // text follows the new ERR and not "changed".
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
  // The stack wrapper in the middle adds no text of its own, so only the two messages and the
  // sentinel appear.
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
  // error() on a Result with a value returns a static empty Error, so it can be called without
  // checking ok() first.
  EXPECT_TRUE(a.error().ok());
  // A string literal is neither a std::string nor an Error, so this goes through the converting
  // constructor template.
  Result<std::string> s = "text";
  EXPECT_EQ(s.value(), "text");
}

// A Result that failed with no error would pass every ok() check as a failure with nothing to
// report; debug builds stop where it is made.
TEST(ResultDeathTest, BuiltFromNoErrorFailsLoudly) {
#ifndef NDEBUG
  // The statement runs in a child process, so the abort ends that child and not the test run; the
  // expected text is matched against its standard error.
  EXPECT_DEATH(
      {
        Result<int> r = Error();
        IgnoreError(r);
      },
      "result built from no error");
#else
  Result<int> r = Error();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "result built from no error");
#endif
}

// Propagation macros. Each helper counts its calls so a test sees the expression run once.
struct Calls {
  int n = 0;
  Error Fail(const char* text) {
    ++n;
    return New(text);
  }
  Error Pass() {
    ++n;
    return Error();
  }
  // The payload is move-only, so the assigning macro compiles only if it moves the value out of
  // the Result.
  Result<std::unique_ptr<int>> Make(int v) {
    ++n;
    return std::make_unique<int>(v);
  }
  Result<std::unique_ptr<int>> MakeFails() {
    ++n;
    return New("make failed");
  }
};

// Returns "after" on success instead of no error, so the caller can tell running past the macro
// from an early return.
Error ReturnIfError(Calls& c, bool fail, bool viaResult, int* reached) {
  if (viaResult) {
    // ErrorOf returns a reference into the temporary Result; the macro copies it into its own
    // Error within the same expression, before the temporary is gone.
    VELQOR_RETURN_IF_ERROR(fail ? c.MakeFails() : c.Make(1));
  } else {
    VELQOR_RETURN_IF_ERROR(fail ? c.Fail("first failed") : c.Pass());
  }
  ++*reached;
  return New("after");
}

// The macro returns an Error, which converts implicitly to the Result this function declares.
Result<std::string> ReturnIfErrorInResult(Calls& c, bool fail) {
  VELQOR_RETURN_IF_ERROR(fail ? c.Fail("first failed") : c.Pass());
  return std::string("done");
}

TEST(MacroTest, ReturnIfErrorReturnsTheFailureAndOnlyThat) {
  struct Case {
    bool fail, viaResult;
    const char* want;
  } cases[] = {
      {true, false, "first failed"},
      {false, false, "after"},
      {true, true, "make failed"},
      {false, true, "after"},
  };
  for (const auto& c : cases) {
    Calls calls;
    int reached = 0;
    Error e = ReturnIfError(calls, c.fail, c.viaResult, &reached);
    EXPECT_EQ(e.Text(), c.want) << c.fail << c.viaResult;
    EXPECT_EQ(reached, c.fail ? 0 : 1) << c.fail << c.viaResult;
    // Would be 2 if the macro evaluated its argument once for the test and again for the return.
    EXPECT_EQ(calls.n, 1) << "the expression runs once";
  }

  Calls calls;
  Result<std::string> r = ReturnIfErrorInResult(calls, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "first failed");
  r = ReturnIfErrorInResult(calls, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "done");
  // One failing and one passing call through the same counter.
  EXPECT_EQ(calls.n, 2);
}

TEST(MacroTest, ReturnIfErrorKeepsTheErrorIdentity) {
  Error sentinel = New("sentinel");
  auto f = [&]() -> Error {
    VELQOR_RETURN_IF_ERROR(Wrap(sentinel, "ctx"));
    return Error();
  };
  Error e = f();
  EXPECT_TRUE(e.Is(sentinel));
  EXPECT_EQ(e.Text(), "ctx: sentinel");
}

// Declares its target, moves a move-only value out, and assigns to an existing variable.
Result<int> AssignOrReturn(Calls& c, bool fail, int* reached) {
  // Three expansions share this function's scope, which works because __COUNTER__ gives each
  // temporary its own name. The values build on each other: 20, then 21, then 22, so the sum is
  // 63.
  VELQOR_ASSIGN_OR_RETURN(std::unique_ptr<int> p, fail ? c.MakeFails() : c.Make(20));
  ++*reached;
  std::unique_ptr<int> q;
  VELQOR_ASSIGN_OR_RETURN(q, c.Make(*p + 1));
  VELQOR_ASSIGN_OR_RETURN(auto r, c.Make(*q + 1));
  return *p + *q + *r;
}

// out is written only after the macro has passed, so a failure leaves the caller's value as it
// was.
Error AssignOrReturnInError(Calls& c, bool fail, int* out) {
  VELQOR_ASSIGN_OR_RETURN(auto p, fail ? c.MakeFails() : c.Make(7));
  *out = *p;
  return Error();
}

TEST(MacroTest, AssignOrReturnAssignsOrReturns) {
  {
    Calls calls;
    int reached = 0;
    Result<int> r = AssignOrReturn(calls, false, &reached);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, 20 + 21 + 22);
    EXPECT_EQ(reached, 1);
    EXPECT_EQ(calls.n, 3) << "each expression runs once";
  }
  {
    Calls calls;
    int reached = 0;
    Result<int> r = AssignOrReturn(calls, true, &reached);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "make failed");
    EXPECT_EQ(reached, 0);
    // The first expression fails, so neither of the later Make calls runs.
    EXPECT_EQ(calls.n, 1);
  }
  Calls calls;
  int out = 0;
  EXPECT_TRUE(AssignOrReturnInError(calls, false, &out).ok());
  EXPECT_EQ(out, 7);
  out = 0;
  EXPECT_EQ(AssignOrReturnInError(calls, true, &out).Text(), "make failed");
  EXPECT_EQ(out, 0);
  EXPECT_EQ(calls.n, 2);
}

}  // namespace
}  // namespace velqor::errors
