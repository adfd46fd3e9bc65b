// Request helpers of the HTTP handlers: the token and project of a request, JSON bodies in,
// JSON answers and error answers out.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "errors/format.h"
#include "json/json.h"
#include "service/web/web.h"

namespace velqor::httpx {

// Set on a request by the language middleware: the message with this id for the request's
// language, filled from data; nullopt when the lookup fails.
using Localizer = std::function<std::optional<std::string>(const std::string& id, const nlohmann::json& data)>;
inline constexpr const char* kLocalizerKey = "service/localizer";
// The final answer text, kept on the request for later middlewares.
inline constexpr const char* kResBodyKey = "service/res-body";

std::string GetToken(const web::Ctx& c);
std::string GetProjectID(const web::Ctx& c);
inline std::string GetProjectName(const web::Ctx& c) { return GetProjectID(c); }

// Writes the value's JSON as the answer and ends the chain.
void ResJSONText(web::Ctx& c, int status, std::string text);
template <class T>
void ResJSON(web::Ctx& c, int status, const T& v) {
  auto r = json::Marshal(v);
  if (!r.ok()) throw std::runtime_error(r.error().Text());  // the recovery middleware answers 500
  ResJSONText(c, status, std::move(*r));
}

// Writes the error answer for err; status, when given, overrides the error's HTTP status.
void ResError(web::Ctx& c, const Error& err, std::optional<int64_t> status = std::nullopt);

namespace detail {
// `changed` is set when a rewrite applied. What the rewrites add to the text is charged to the
// request's body budget before they are made; `err` is set, and the text left as it was, when
// the charge is refused.
std::string RewriteBody(const web::Ctx& c, std::string encoded, bool& stop, bool& changed, Error& err);
Error BadBody(const Error& cause, const char* format);
template <class T>
Error ValidateRequired(const T& v, std::string_view record) {
  Error err;
  json::VisitFields<T>([&](const auto& fd) {
    if (err || !fd.Has(json::kRequired)) return;
    if (json::IsEmptyValue(fd.Get(v))) {
      err = errors::New(Sprintf("Key: '%s.%s' Error:Field validation for '%s' failed on the 'required' tag",
                                record, fd.name, fd.name));
    }
  });
  return err;
}
}  // namespace detail

inline constexpr const char* kParseFailed = "解析请求参数发生错误 - %v";
inline constexpr const char* kReencodeFailed = "替换图片项目标识时序列化请求参数发生错误 - %v";
inline constexpr const char* kRedecodeFailed = "替换特殊符号时解序列化请求参数发生错误 - %v";

// Applies the platform's rewrites of a request's JSON body (apostrophes become "u+0027";
// project path segments on some platform paths) to a value decoded already: the body's own
// members, or what the request names elsewhere (an id in its path, a query document), so that
// a caller names a stored record by the texts it was stored with.
template <class T>
Error Rewrite(const web::Ctx& c, T& target) {
  auto enc = json::Marshal(target);
  if (!enc.ok()) return detail::BadBody(enc.error(), kReencodeFailed);
  bool stop = false, changed = false;
  Error err;
  std::string text = detail::RewriteBody(c, std::move(*enc), stop, changed, err);
  if (err) return err;
  // Decoding the text unchanged would give the value again: a large body is not decoded twice.
  if (stop || !changed) return Error();
  err = json::Unmarshal(text, target);
  if (err) return detail::BadBody(err, kRedecodeFailed);
  return Error();
}

// Fills target from the JSON body, validates required members, and applies Rewrite.
template <class T>
Error ParseJSON(const web::Ctx& c, T& target) {
  Error err = json::Unmarshal(c.request().body, target);
  if (!err) {
    if constexpr (json::kIsRecord<T>) err = detail::ValidateRequired(target, json::RecordName<T>());
  }
  if (err) return detail::BadBody(err, kParseFailed);
  return Rewrite(c, target);
}

}  // namespace velqor::httpx
