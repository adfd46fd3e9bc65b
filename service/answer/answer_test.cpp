/*
 * Checks with tables of inputs which code, status, message and cause Choose produces, and which
 * HTTP status is written. After its table the first test reads the predefined errors again, to see
 * that answering through them left them unchanged.
 */
#include "service/answer/answer.h"

#include <gtest/gtest.h>

#include "errors/format.h"

namespace velqor::service::answer {
namespace {

TEST(Choose, PicksTheAnswerErrorAndLeavesSharedValuesAlone) {
  errors::ResponseError no_message;
  no_message.Code = 7;
  no_message.StatusCode = 409;
  no_message.ERR = errors::New("the cause");
  // The text joins the wrap message and the inner error's text, hence the expected "lookup:
  // 资源不存在".
  Error wrapped = errors::Wrap(errors::ErrNotFound(), "lookup");

  struct Case {
    const char* name;
    Error err;
    std::optional<int64_t> status;
    int64_t code, want_status;
    std::string message;
    bool has_cause;
  } cases[] = {
      // A ResponseError inside another error does not count: the answer is a bad request.
      {"wrapped response error", wrapped, std::nullopt, 400, 400, "lookup: 资源不存在", true},
      {"status given", errors::ErrNotFound(), 503, 100030002, 503, "资源不存在", true},
      {"no error", Error(), std::nullopt, 500, 500, "服务器发生错误", false},
      {"empty message takes the cause's text", no_message.ToError(), std::nullopt, 7, 409,
       "the cause", true},
  };
  for (const Case& c : cases) {
    errors::ResponseError a = Choose(c.err, c.status);
    EXPECT_EQ(a.Code, c.code) << c.name;
    EXPECT_EQ(a.StatusCode, c.want_status) << c.name;
    EXPECT_EQ(a.Message, c.message) << c.name;
    EXPECT_EQ(static_cast<bool>(a.ERR), c.has_cause) << c.name;
  }
  EXPECT_EQ(Choose(wrapped).ERR, wrapped) << "the bad request carries the error itself";
  // The table answered ErrNotFound with 503; its own status still being 400 shows that the
  // override reached the copy alone.
  EXPECT_EQ(errors::AsResponse(errors::ErrNotFound())->StatusCode, 400);
  // The wrapped case put a cause and a text on a copy of ErrBadRequest; the shared value must
  // still have no cause and its own message.
  EXPECT_EQ(errors::AsResponse(errors::ErrBadRequest())->ERR, Error());
  EXPECT_EQ(errors::AsResponse(errors::ErrBadRequest())->Message, "请求发生错误");
}

TEST(HTTPStatus, AnErrorWithoutAStatusAnswers500) {
  struct Case {
    int64_t status;
    int want;
  } cases[] = {{0, 500}, {-1, 500}, {404, 404}, {503, 503}};
  for (const Case& c : cases) {
    errors::ResponseError a;
    a.StatusCode = c.status;
    EXPECT_EQ(HTTPStatus(a), c.want) << c.status;
  }
}

}  // namespace
}  // namespace velqor::service::answer
