/*
 * Builds the error values behind the Error handle and walks their cause chains. A wrapper holds
 * its cause as another handle, so a chain stays alive as long as its outermost error does, and
 * copies of a handle share one object. Is and Stack step inward with Unwrap until they find an
 * answer, reach an empty handle or hit the depth bound. The predefined errors are function-local
 * statics, built on first use and then shared, which is what lets Is recognise them by pointer.
 */
#include "errors/error.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

#include "errors/format.h"

namespace velqor::errors {

Error ErrorImpl::Unwrap() const { return Error(); }

namespace detail {

Error ResultFromNoError() {
  // The tests match this text in both builds, on standard error in debug and as the error's text
  // in release, so a new wording has to change there too.
  static const char kText[] = "result built from no error";
#ifndef NDEBUG
  std::fprintf(stderr, "%s\n", kText);
  std::abort();
#else
  return WithStack(New(kText));
#endif
}

}  // namespace detail

Error Error::Unwrap() const { return impl_ ? impl_->Unwrap() : Error(); }

std::string Error::Stack() const {
  Error cur = *this;
  // The outermost stack wins, and an empty string means the search goes on to the cause. At most
  // 64 errors are looked at, this one included; a longer chain ends as if no stack had been
  // captured.
  for (int depth = 0; cur && depth < 64; ++depth) {
    std::string s = cur.impl_->Stack();
    if (!s.empty()) return s;
    cur = cur.Unwrap();
  }
  return {};
}

bool Error::Is(const Error& target) const {
  // Two empty handles count as the same. Without this line the loop would not run for an empty
  // handle and the answer would be false.
  if (!target) return !impl_;
  Error cur = *this;
  for (int depth = 0; cur && depth < 64; ++depth) {
    if (cur.impl_ == target.impl_) return true;
    cur = cur.Unwrap();
  }
  return false;
}

namespace {

class PlainError final : public ErrorImpl {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// The text is put together on each call, so nested wraps read from the outside in, as in "outer:
// inner: sentinel".
class WrappedError final : public ErrorImpl {
 public:
  WrappedError(Error cause, std::string msg) : cause_(std::move(cause)), msg_(std::move(msg)) {}
  std::string Text() const override { return msg_ + ": " + cause_.Text(); }
  Error Unwrap() const override { return cause_; }

 private:
  Error cause_;
  std::string msg_;
};

// The given text replaces the cause's text instead of preceding it; the cause can be reached only
// through Unwrap.
class TextError final : public ErrorImpl {
 public:
  TextError(Error cause, std::string text) : cause_(std::move(cause)), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  Error Unwrap() const override { return cause_; }

 private:
  Error cause_;
  std::string text_;
};

// Keeps raw return addresses; they are turned into names only when the stack is printed.
class StackError final : public ErrorImpl {
 public:
  explicit StackError(Error cause) : cause_(std::move(cause)) {
    // backtrace fills at most kMaxFrames entries and returns how many it wrote, so a deeper stack
    // loses its outermost callers.
    n_ = backtrace(frames_, kMaxFrames);
  }
  std::string Text() const override { return cause_.Text(); }
  Error Unwrap() const override { return cause_; }
  std::string Stack() const override {
    std::string out;
    // The array and its strings are one malloc block, released by the single free below. On
    // failure the result is null and the stack reads as empty, so Error::Stack moves on to the
    // cause.
    char** names = backtrace_symbols(frames_, n_);
    if (!names) return out;
    // Skip this constructor and WithStack itself.
    for (int i = 2; i < n_; ++i) {
      out += "\n\t";
      out += names[i];
    }
    free(names);
    return out;
  }

 private:
  static constexpr int kMaxFrames = 32;
  Error cause_;
  void* frames_[kMaxFrames];
  int n_ = 0;
};

}  // namespace

Error New(std::string text) { return Error(std::make_shared<PlainError>(std::move(text))); }

Error WithStack(const Error& err) {
  if (!err) return Error();
  return Error(std::make_shared<StackError>(err));
}

Error Wrap(const Error& err, std::string msg) {
  if (!err) return Error();
  return Error(std::make_shared<WrappedError>(err, std::move(msg)));
}

// Unlike Wrap and WithStack, an empty cause still gives an error here, one whose chain ends at
// once.
Error WrapText(const Error& cause, std::string text) {
  return Error(std::make_shared<TextError>(cause, std::move(text)));
}

const Error& Canceled() {
  static const Error e = New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = New("context deadline exceeded");
  return e;
}

Error MakeResponse(const Error& cause, int64_t status, std::string field, int64_t code,
                   nlohmann::json data, std::string message, bool wrap_cause) {
  auto r = std::make_shared<ResponseError>();
  r->Code = code;
  r->Message = std::move(message);
  r->StatusCode = status;
  // WithStack gives no error for no error, so a response without a cause keeps ERR empty and its
  // text falls back to Message.
  r->ERR = wrap_cause ? WithStack(cause) : cause;
  r->Field = std::move(field);
  r->Data = std::move(data);
  return Error(std::move(r));
}

// Message is left empty, so the text comes from the cause alone; Data is an empty object, not
// null.
Error Wrap400Response(const Error& cause, int64_t code, std::string field) {
  return MakeResponse(cause, 400, std::move(field), code, nlohmann::json::object(), "", true);
}

Error NewMessage(std::string message) {
  auto r = std::make_shared<ResponseError>();
  r->Message = std::move(message);
  return Error(std::move(r));
}

namespace {

Error Predefined(int64_t status, int64_t code, const char* msg, bool with_data, bool with_cause) {
  auto r = std::make_shared<ResponseError>();
  r->Code = code;
  r->Message = msg;
  r->StatusCode = status;
  if (with_data) r->Data = nlohmann::json::object();
  // The cause repeats msg, so Text gives the same string with or without it.
  if (with_cause) r->ERR = New(msg);
  return Error(std::move(r));
}

}  // namespace

// Each use defines one accessor with its own static. Several share status and code (ErrBadRequest
// and ErrInvalidParent are both 400/400), so they are told apart with Is or by Message, not by
// Code.
#define VELQOR_PREDEFINED(name, status, code, msg, data, cause)        \
  const Error& name() {                                                \
    static const Error e = Predefined(status, code, msg, data, cause); \
    return e;                                                          \
  }

VELQOR_PREDEFINED(ErrBadRequest, 400, 400, "请求发生错误", true, false)
VELQOR_PREDEFINED(ErrInvalidParent, 400, 400, "无效的父级节点", true, false)
VELQOR_PREDEFINED(ErrNotAllowDeleteWithChild, 400, 400, "含有子级，不能删除", true, false)
VELQOR_PREDEFINED(ErrNotAllowDelete, 400, 400, "资源不允许删除", true, false)
VELQOR_PREDEFINED(ErrInvalidUserName, 400, 400, "无效的用户名", true, false)
VELQOR_PREDEFINED(ErrInvalidPassword, 400, 400, "无效的密码", true, false)
VELQOR_PREDEFINED(ErrInvalidUser, 400, 400, "无效的用户", true, false)
VELQOR_PREDEFINED(ErrUserDisable, 400, 400, "用户被禁用，请联系管理员", true, false)
VELQOR_PREDEFINED(ErrNoPerm, 401, 401, "无访问权限", false, false)
VELQOR_PREDEFINED(ErrInvalidToken, 401, 401, "令牌失效", false, false)
VELQOR_PREDEFINED(ErrNotToken, 401, 401, "未找到令牌", false, false)
VELQOR_PREDEFINED(ErrNotFound, 400, 100030002, "资源不存在", false, true)
VELQOR_PREDEFINED(ErrMethodNotAllow, 405, 405, "方法不被允许", false, false)
VELQOR_PREDEFINED(ErrTooManyRequests, 429, 429, "请求过于频繁", false, false)
VELQOR_PREDEFINED(ErrInternalServer, 500, 500, "服务器发生错误", false, false)

#undef VELQOR_PREDEFINED

}  // namespace velqor::errors
