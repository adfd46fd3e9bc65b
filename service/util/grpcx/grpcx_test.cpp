/*
 * Checks both directions of the conversion between errors and gRPC statuses. The first test looks
 * at the text and the stored status of a wrapped error, and the second runs a table of error kinds
 * through ToStatus and compares code and message.
 */
#include "service/util/grpcx/grpcx.h"

#include <gtest/gtest.h>

#include "errors/format.h"

namespace velqor::service::util::grpcx {
namespace {

using grpc::StatusCode;

// A status made here shows its bare message, while one from a remote call shows the long form but
// still returns the original description from desc().
TEST(StatusError, TextDependsOnWhoMadeIt) {
  Error ours = NewStatusError(StatusCode::NOT_FOUND, "项目id为空");
  EXPECT_EQ(ours.Text(), "项目id为空");
  Error remote = FromStatus(grpc::Status(StatusCode::UNAVAILABLE, "no instance available"));
  EXPECT_EQ(remote.Text(), "rpc error: code = Unavailable desc = no instance available");
  ASSERT_NE(remote.As<StatusError>(), nullptr);
  EXPECT_EQ(remote.As<StatusError>()->code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(remote.As<StatusError>()->desc(), "no instance available");
  // An OK status must give an empty error, which converts to false.
  EXPECT_FALSE(FromStatus(grpc::Status::OK));
}

// The "wrapped status" row expects "x" without "ctx", whereas the "canceled" row keeps its "read:
// " prefix: only an embedded status replaces the chain's text. The "response 400" row shows that
// the HTTP status decides, not the error's name, so ErrNotFound becomes INVALID_ARGUMENT.
TEST(ToStatus, MapsEveryKindOfError) {
  struct Case {
    const char* name;
    Error err;
    StatusCode code;
    std::string message;
  } cases[] = {
      {"ours", NewStatusError(StatusCode::DATA_LOSS, "无法获取元数据"), StatusCode::DATA_LOSS,
       "无法获取元数据"},
      // A status from a remote call keeps its code and message wherever it ends a call.
      {"remote", FromStatus(grpc::Status(StatusCode::RESOURCE_EXHAUSTED, "slow down")),
       StatusCode::RESOURCE_EXHAUSTED, "slow down"},
      {"wrapped status", errors::Wrap(NewStatusError(StatusCode::NOT_FOUND, "x"), "ctx"),
       StatusCode::NOT_FOUND, "x"},
      {"canceled", errors::Wrap(errors::Canceled(), "read"), StatusCode::CANCELLED,
       "read: " + errors::Canceled().Text()},
      {"deadline", errors::DeadlineExceeded(), StatusCode::DEADLINE_EXCEEDED,
       errors::DeadlineExceeded().Text()},
      {"response 400", errors::ErrNotFound(), StatusCode::INVALID_ARGUMENT, "资源不存在"},
      {"response 429", errors::ErrTooManyRequests(), StatusCode::RESOURCE_EXHAUSTED, "请求过于频繁"},
      {"response 500", errors::ErrInternalServer(), StatusCode::INTERNAL, "服务器发生错误"},
      {"response other", errors::NewResponse(418, 1, nullptr, "teapot"), StatusCode::UNKNOWN,
       "teapot"},
      {"plain", errors::New("boom"), StatusCode::UNKNOWN, "boom"},
  };
  // The row name is printed on failure, and since EXPECT doesn't stop the loop, one run shows
  // every row that differs.
  for (const Case& c : cases) {
    grpc::Status st = ToStatus(c.err);
    EXPECT_EQ(st.error_code(), c.code) << c.name;
    EXPECT_EQ(st.error_message(), c.message) << c.name;
  }
  EXPECT_TRUE(ToStatus(Error()).ok());
}

}  // namespace
}  // namespace velqor::service::util::grpcx
