// Error values shared by the whole system.
//
// An `Error` is an immutable, cheaply copied handle to an error (or to nothing: the default
// value means "no error"). Errors form a cause chain through `Unwrap`; `Is` compares identity
// along that chain, so sentinels made once (the predefined errors) can be recognised after
// wrapping. Nothing here throws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace velqor::errors {

class Error;

// One kind of error. Kinds are immutable once built and are shared between copies of Error.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  virtual std::string Text() const = 0;
  // The wrapped cause, or no error.
  virtual Error Unwrap() const;
  // The call stack captured where the error was wrapped, empty when none was.
  virtual std::string Stack() const { return {}; }
};

// [[nodiscard]]: a dropped error is a lost failure. Where ignoring one is right, say why and
// call IgnoreError.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  // True when this holds an error.
  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The error's text; empty for no error.
  std::string Text() const { return impl_ ? impl_->Text() : std::string(); }
  Error Unwrap() const;
  // The first stack captured along the chain, for "%+v".
  std::string Stack() const;

  // Identity through wrapping: true when this error or any cause is `target` itself.
  bool Is(const Error& target) const;

  // The first error along the chain that is of kind T, or nullptr.
  template <class T>
  const T* As() const {
    // Causes are owned by the errors that wrap them, so pointers into the chain stay valid
    // for as long as this handle lives.
    Error cur = *this;
    for (int depth = 0; cur.impl_ && depth < 64; ++depth) {
      if (auto* t = dynamic_cast<const T*>(cur.impl_.get())) return t;
      cur = cur.impl_->Unwrap();
    }
    return nullptr;
  }

  const ErrorImpl* impl() const { return impl_.get(); }
  const std::shared_ptr<const ErrorImpl>& shared() const { return impl_; }

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// A plain error from a text.
Error New(std::string text);

// The given error together with the call stack of the point of the call; its text is the
// given error's text. For no error it gives no error.
Error WithStack(const Error& err);

// Wraps err with a message: text is "msg: <err text>".
Error Wrap(const Error& err, std::string msg);

// An error whose text is `text` as given and whose cause is `cause` (Unwrap gives it, so Is
// still finds it). The formatting form is Wrapf (errors/format.h).
Error WrapText(const Error& cause, std::string text);

// The cancellation and deadline errors of Context.
const Error& Canceled();
const Error& DeadlineExceeded();

// The error value of the whole system. Its text is the cause's text when there is a cause,
// else `Message`. Build variants with a copy (see WithStatus); never change a shared one.
class ResponseError final : public ErrorImpl {
 public:
  int64_t Code = 0;
  std::string Message;
  int64_t StatusCode = 0;
  Error ERR;
  std::string Field;
  nlohmann::json Data;  // null when absent

  std::string Text() const override { return ERR ? ERR.Text() : Message; }
  Error Unwrap() const override { return ERR; }

  // A new error value holding a copy of this one.
  Error ToError() const { return Error(std::make_shared<ResponseError>(*this)); }
  // A copy with another HTTP status.
  Error WithStatus(int64_t status) const {
    auto copy = std::make_shared<ResponseError>(*this);
    copy->StatusCode = status;
    return Error(std::move(copy));
  }
};

// The ResponseError of err's chain, or nullptr.
inline const ResponseError* AsResponse(const Error& err) { return err.As<ResponseError>(); }

namespace detail {
// What a Result built from no error holds instead: such a Result would claim to have failed
// while carrying nothing, so debug builds stop at the call; release builds get an internal
// error "result built from no error" rather than a Result that is neither value nor error.
Error ResultFromNoError();
}  // namespace detail

// Discards an error that is meant to be ignored; the call site says why.
inline void IgnoreError(const Error&) {}

// A value that may be absent with an error instead. Building one from no error is a bug (see
// detail::ResultFromNoError).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err)  // NOLINT
      : v_(err ? std::move(err) : detail::ResultFromNoError()) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& v) : v_(T(std::forward<U>(v))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<1>(v_);
  }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

template <class T>
void IgnoreError(const Result<T>&) {}

namespace detail {
inline const Error& ErrorOf(const Error& e) { return e; }
template <class T>
const Error& ErrorOf(const Result<T>& r) {
  return r.error();
}
}  // namespace detail

}  // namespace velqor::errors

namespace velqor {
using errors::Error;
using errors::Result;
}  // namespace velqor

#define VELQOR_ERR_CONCAT_INNER_(a, b) a##b
#define VELQOR_ERR_CONCAT_(a, b) VELQOR_ERR_CONCAT_INNER_(a, b)

// Returns the error of `expr` (an Error or a Result) from the enclosing function when it failed.
#define VELQOR_RETURN_IF_ERROR(expr)                                                   \
  do {                                                                                 \
    if (::velqor::errors::Error velqor_err_ = ::velqor::errors::detail::ErrorOf(expr)) { \
      return velqor_err_;                                                              \
    }                                                                                  \
  } while (0)

// `lhs = value of rexpr` (a Result), or returns its error from the enclosing function. lhs may
// declare a variable: VELQOR_ASSIGN_OR_RETURN(auto rows, db->Query(...)).
#define VELQOR_ASSIGN_OR_RETURN(lhs, rexpr) \
  VELQOR_ASSIGN_OR_RETURN_IMPL_(VELQOR_ERR_CONCAT_(velqor_result_, __COUNTER__), lhs, rexpr)
#define VELQOR_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, rexpr) \
  auto tmp = (rexpr);                                 \
  if (!tmp.ok()) return tmp.error();                  \
  lhs = std::move(tmp).value()
