// printf-style formatting with the verbs our quoted messages use (%s %d %v %+v %w %f %g %e %x
// %X %q %t %c %%, with flags, width and precision). Values print in the platform's text forms:
// floats under %v in the shortest general form (1e+06, 1.234567e+06, 0.1), errors as their
// text (with the stack under %+v), missing arguments as "%!d(MISSING)". Remote texts must be
// passed as arguments, never as the format.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"

namespace velqor {

struct FormatArg {
  enum class Kind { kInt, kUint, kDouble, kString, kBool, kError, kJson, kNil, kChar };
  Kind kind = Kind::kNil;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::string_view s;
  const errors::Error* err = nullptr;
  const nlohmann::json* js = nullptr;

  FormatArg() = default;
  FormatArg(std::nullptr_t) {}
  FormatArg(bool v) : kind(Kind::kBool), b(v) {}
  FormatArg(char v) : kind(Kind::kChar), i(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> &&
                                          !std::is_same_v<T, bool> && !std::is_same_v<T, char>,
                                      int> = 0>
  FormatArg(T v) : kind(Kind::kInt), i(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> &&
                                          !std::is_same_v<T, bool>,
                                      int> = 0>
  FormatArg(T v) : kind(Kind::kUint), u(v) {}
  template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  FormatArg(T v) : kind(Kind::kInt), i(static_cast<int64_t>(v)) {}
  FormatArg(float v) : kind(Kind::kDouble), d(v) {}
  FormatArg(double v) : kind(Kind::kDouble), d(v) {}
  FormatArg(std::string_view v) : kind(Kind::kString), s(v) {}
  FormatArg(const std::string& v) : kind(Kind::kString), s(v) {}
  FormatArg(const char* v) : kind(v ? Kind::kString : Kind::kNil), s(v ? v : "") {}
  FormatArg(const errors::Error& v) : kind(v ? Kind::kError : Kind::kNil), err(&v) {}
  FormatArg(const nlohmann::json& v) : kind(Kind::kJson), js(&v) {}
};

std::string FormatV(std::string_view format, const FormatArg* args, size_t n);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatV(format, nullptr, 0);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return FormatV(format, list, sizeof...(Args));
  }
}

// Float texts in the platform's forms. fmt is 'g' (shortest general, %v), 'e' or 'f';
// precision -1 means the shortest text that reads back as the same value.
std::string FormatFloat(double v, char fmt, int precision);

}  // namespace velqor

namespace velqor::errors {

// The error constructors. `format` is a printf-style text (see Sprintf) filled with the args.
template <class... Args>
Error WrapResponseWithField(const Error& cause, int64_t status, std::string field, int64_t code,
                            nlohmann::json data, std::string_view format, const Args&... args);

Error MakeResponse(const Error& cause, int64_t status, std::string field, int64_t code,
                   nlohmann::json data, std::string message, bool wrap_cause);

template <class... Args>
Error WrapResponseWithField(const Error& cause, int64_t status, std::string field, int64_t code,
                            nlohmann::json data, std::string_view format, const Args&... args) {
  return MakeResponse(cause, status, std::move(field), code, std::move(data),
                      Sprintf(format, args...), true);
}

template <class... Args>
Error WrapResponse(const Error& cause, int64_t status, int64_t code, nlohmann::json data,
                   std::string_view format, const Args&... args) {
  return MakeResponse(cause, status, "", code, std::move(data), Sprintf(format, args...), true);
}

// A ResponseError whose cause is a new plain error with the same formatted text.
template <class... Args>
Error NewResponseWithField(int64_t status, std::string field, int64_t code, nlohmann::json data,
                           std::string_view format, const Args&... args) {
  std::string msg = Sprintf(format, args...);
  return MakeResponse(New(msg), status, std::move(field), code, std::move(data), msg, false);
}

template <class... Args>
Error NewResponse(int64_t status, int64_t code, nlohmann::json data, std::string_view format,
                  const Args&... args) {
  return NewResponseWithField(status, "", code, std::move(data), format, args...);
}

template <class... Args>
Error New400Response(int64_t code, std::string_view format, const Args&... args) {
  return NewResponseWithField(400, "", code, nlohmann::json::object(), format, args...);
}

template <class... Args>
Error New400ResponseWithField(std::string field, int64_t code, std::string_view format,
                              const Args&... args) {
  return NewResponseWithField(400, std::move(field), code, nlohmann::json::object(), format,
                              args...);
}

// The coded answer of a failed step: status 400, the given code (and field), no data of its
// own, and the cause's text and identity. This is the one way to give a cause a code.
Error Wrap400Response(const Error& cause, int64_t code, std::string field = "");

// fmt.Errorf with "%w": an error whose text is the format filled with args and whose cause
// (Unwrap, Is) is the one Error among the args, the value the "%w" prints.
template <class... Args>
Error Wrapf(std::string_view format, const Args&... args) {
  static_assert((std::is_same_v<Args, Error> + ... + 0) == 1,
                "Wrapf takes exactly one Error among its args: the cause");
  const Error* cause = nullptr;
  (
      [&](const auto& a) {
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Error>) cause = &a;
      }(args),
      ...);
  return WrapText(*cause, Sprintf(format, args...));
}

// A plain error from a format.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return New(Sprintf(format, args...));
}

// An error that carries only a message (code 0, status 0).
Error NewMessage(std::string message);

// The predefined errors. They are made once and never change; Is() recognises them.
const Error& ErrBadRequest();
const Error& ErrInvalidParent();
const Error& ErrNotAllowDeleteWithChild();
const Error& ErrNotAllowDelete();
const Error& ErrInvalidUserName();
const Error& ErrInvalidPassword();
const Error& ErrInvalidUser();
const Error& ErrUserDisable();
const Error& ErrNoPerm();
const Error& ErrInvalidToken();
const Error& ErrNotToken();
const Error& ErrNotFound();
const Error& ErrMethodNotAllow();
const Error& ErrTooManyRequests();
const Error& ErrInternalServer();

// Framework error codes.
inline constexpr int64_t kCodeTokenParse = 100010001;
inline constexpr int64_t kCodeTokenInvalid = 100010002;
inline constexpr int64_t kCodeTokenStore = 100010003;
inline constexpr int64_t kCodeTokenSign = 100010004;
inline constexpr int64_t kCodeTokenExpired = 100010005;
inline constexpr int64_t kCodeBadBody = 100020001;
inline constexpr int64_t kCodeDatabase = 100030001;
inline constexpr int64_t kCodeNotFound = 100030002;
inline constexpr int64_t kCodeNoRoute = 100030003;
inline constexpr int64_t kCodeTooManyRequests = 100030004;
inline constexpr int64_t kCodeRateLimitStore = 100030006;
inline constexpr int64_t kCodeUnknownColumn = 100030007;
inline constexpr int64_t kCodeNoTable = 100030008;
inline constexpr int64_t kCodeNoDatabase = 100030009;
inline constexpr int64_t kCodeBadCipherPadding = 100050041;

}  // namespace velqor::errors
