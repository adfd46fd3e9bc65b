// The one call engine of every core-service operation of the platform API client.
//
// An operation is a row: which argument checks it makes (each a fixed text), whether and when
// it encodes a query and its data, which stub it takes, the request it fills and the reply
// kind it gives back. The engine runs the first four steps in the row's order (the order
// decides which error a caller sees when two things are wrong), then always: call metadata,
// the call, the reply check. The result steps (plain, count, raw, text) come after.
//
// Errors, all ResponseError values without code or HTTP status:
//   message error  only Message, the step's fixed text (remote texts go in as arguments);
//   reply error    Message = the reply's info unchanged, cause = "响应不成功, %s" of its detail,
//                  so its text is the cause's;
//   traced error   no Message, the call's error with the call stack (the device look-ups).
// Nothing is logged and nothing is retried here; the caller's deadline bounds the call.
//
// In and Out refer to the caller's values for the length of one call only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "api/api.pb.h"
#include "apiclient/api/api.h"
#include "apiclient/conn/grpc_conn.h"
#include "apiclient/core/core.h"
#include "base/context.h"
#include "errors/error.h"
#include "json/json.h"
#include "service/entitys/catalog/secrets.h"

namespace velqor::apiclient::coreops {

inline constexpr char kErrIdEmpty[] = "id为空";
inline constexpr char kErrUpdateEmpty[] = "更新数据为空";
inline constexpr char kErrCreateEmpty[] = "插入数据为空";
inline constexpr char kErrTokenEmpty[] = "token is empty";
inline constexpr char kErrNoToken[] = "无Token认证信息";
inline constexpr char kErrGroupEmpty[] = "实例组ID为空";
inline constexpr char kErrDeviceEmpty[] = "设备ID为空";
inline constexpr char kErrTableOrIdEmpty[] = "表或记录id为空";
inline constexpr char kErrTableEmpty[] = "表为空";
inline constexpr char kErrRecordIdEmpty[] = "记录id为空";
inline constexpr char kErrTagDeviceEmpty[] = "设备id为空";
inline constexpr char kErrQueryEncode[] = "序列化查询参数为空, %s";
inline constexpr char kErrQueryEncodeV[] = "序列化查询参数为空, %v";
inline constexpr char kErrStub[] = "获取客户端错误,%s";
inline constexpr char kErrStubV[] = "获取客户端错误,%v";
inline constexpr char kErrMarshalUpdate[] = "marshal 更新数据为空";
inline constexpr char kErrMarshalCreate[] = "marshal 插入数据为空";
inline constexpr char kErrCall[] = "请求错误, %s";
inline constexpr char kErrReply[] = "响应不成功, %s";
inline constexpr char kErrReplyA[] = "响应不成功,%s";
inline constexpr char kErrDecode[] = "解析请求结果错误, %s";
inline constexpr char kErrDecodeV[] = "解析请求结果错误,%v";
inline constexpr char kDefaultProject[] = "default";
// What decoding into no holder reports.
inline constexpr char kErrNoHolder[] = "json: Unmarshal(nil)";

// A value the caller sends: anything json::Marshal encodes, or absent (no value at all).
class In {
 public:
  In() = default;
  In(std::nullptr_t) {}  // NOLINT: absent
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, In> &&
                                              !std::is_same_v<std::decay_t<T>, std::nullptr_t>>>
  In(const T& v)  // NOLINT: implicit by design
      : p_(&v), enc_([](const void* p) { return json::Marshal(*static_cast<const T*>(p)); }) {}

  bool present() const { return enc_ != nullptr; }
  // The JSON text; an absent value is the literal null.
  Result<std::string> Encode() const { return enc_ ? enc_(p_) : Result<std::string>(std::string("null")); }

 private:
  const void* p_ = nullptr;
  Result<std::string> (*enc_)(const void*) = nullptr;
};

// The caller's result holder: a pointer to anything json::Unmarshal fills, or absent.
class Out {
 public:
  Out() = default;
  Out(std::nullptr_t) {}  // NOLINT: absent
  template <class T>
  Out(T* p)  // NOLINT: implicit by design
      : p_(p) {
    if (p) dec_ = [](void* q, std::string_view text) { return json::Unmarshal(text, *static_cast<T*>(q)); };
  }

  bool present() const { return dec_ != nullptr; }
  // Decodes text into the holder; without one it fails as decoding into nothing does.
  Error Decode(std::string_view text) const;

 private:
  void* p_ = nullptr;
  Error (*dec_)(void*, std::string_view) = nullptr;
};

// A count operation's answer: the reply's count, and the error (count 0 with it unless the
// operation says otherwise).
struct [[nodiscard]] Counted {
  int64_t count = 0;
  Error err;
};

// The first four steps, in the order a row runs them; kEnd closes a shorter order.
enum class Step : uint8_t { kEnd = 0, kChecks, kQuery, kStub, kData };

// One argument check: fails with its text when `failed`.
struct Check {
  bool failed = false;
  const char* text = nullptr;  // null closes the list
};
inline Check Empty(std::string_view v, const char* text) { return {v.empty(), text}; }
inline Check Absent(const In& v, const char* text) { return {!v.present(), text}; }

// The two device look-ups word some steps differently (see the texts above).
enum class Shape : uint8_t {
  kCommon,
  kDevicesA,  // "获取客户端错误,%v", traced call error, "响应不成功,%s", "解析请求结果错误,%v"
  kDevicesB,  // as A but the reply cause is the common "响应不成功, %s"
};

struct Plan {
  Step order[4] = {};
  Check checks[3] = {};
  const In* query = nullptr;          // encoded by kQuery
  const In* data = nullptr;           // encoded by kData
  const char* data_error = nullptr;   // its failure text
  Shape shape = Shape::kCommon;
  const std::string* token = nullptr;  // a user's token, sent as "Authorization" in place of the service's
};

// The JSON texts of steps 2 and 4, for filling the request.
struct Encoded {
  std::string query;
  std::string data;
};

// The argument checks and encodings, shared with the call engine of svcops.
// The text of the first check that fails, in list order.
Error RunChecks(std::span<const Check> checks);
// The query's JSON (absent: null); a failure keeps the encoder's text in "序列化查询参数为空, %s".
Result<std::string> EncodeQuery(const In* query);
// The data's JSON (absent: null); a failure gives the fixed text `error`, or with `with_cause`
// that format filled with the encoder's text.
Result<std::string> EncodeData(const In* data, const char* error, bool with_cause = false);

// The other non-template steps.
Error StubError(const Plan& p, const Error& cause);
// The caller's context carrying exactly "x-request-project" (and the user token when the row
// sends one) as its outgoing metadata.
Context CallContext(const Context& ctx, const std::string& projectId, const std::string* token = nullptr);
std::map<std::string, std::string> CallMetadata(const std::string& projectId);
Error CallError(const Plan& p, const Error& cause);
// The reply error of a reply with status false.
Error ReplyError(const ::api::Response& r, Shape shape = Shape::kCommon);

// Steps 1 to 7 of one row: the checked reply, or the first step's error.
template <class S, class Req, class Fill>
Result<::api::Response> Exchange(const Context& ctx, const std::string& projectId, core::Client& holder,
                                 Result<S*> (core::Client::*getter)(const Context&),
                                 grpc::Status (S::*method)(grpc::ClientContext*, const Req&, ::api::Response*),
                                 const Plan& plan, Fill&& fill) {
  Encoded enc;
  S* stub = nullptr;
  for (Step s : plan.order) {
    if (s == Step::kEnd) break;
    switch (s) {
      case Step::kChecks:
        VELQOR_RETURN_IF_ERROR(RunChecks(plan.checks));
        break;
      case Step::kQuery: {
        VELQOR_ASSIGN_OR_RETURN(enc.query, EncodeQuery(plan.query));
        break;
      }
      case Step::kStub: {
        auto got = (holder.*getter)(ctx);
        if (!got.ok()) return StubError(plan, got.error());
        stub = *got;
        break;
      }
      case Step::kData: {
        // The encoder's own text is not kept.
        VELQOR_ASSIGN_OR_RETURN(enc.data, EncodeData(plan.data, plan.data_error ? plan.data_error : kErrMarshalUpdate));
        break;
      }
      case Step::kEnd:
        break;
    }
  }
  if (!stub) return api::NewMsg(kErrStub, "no stub step");  // a row without step 3 is a coding fault
  Req req;
  fill(req, enc);
  auto resp = conn::Invoke(CallContext(ctx, projectId, plan.token), stub, method, req);
  if (!resp.ok()) return CallError(plan, resp.error());
  if (!resp->status()) return ReplyError(*resp, plan.shape);
  return resp;
}

// The result steps, by kind.
// plain: the result decoded into the holder.
Error Plain(const Result<::api::Response>& r, const Out& out, Shape shape = Shape::kCommon);
// count: the count on success, 0 with every error.
Counted Count(const Result<::api::Response>& r, const Out& out);
// count, lenient: no result bytes decode nothing; a failed decoding keeps the count.
Counted CountKeep(const Result<::api::Response>& r, const Out& out);
// raw: the result bytes, decoded only when a holder is given; no bytes with an error.
Result<std::string> Raw(const Result<::api::Response>& r, const Out& out);
// text: the result bytes as text, undecoded.
Result<std::string> Text(const Result<::api::Response>& r);

// A user record must not leave the client with its secrets: "password" and "passwordSum" are
// removed from the reply's result, from a user at every depth and from the users that a
// department, role, table schema or catalogue holds (service/entitys/catalog/secrets.h). Text
// that is not JSON is left as it is (it decodes to nothing).
void StripUserSecrets(Result<::api::Response>& r,
                      service::entitys::UserHolder holder = service::entitys::UserHolder::kUser);

// A URL query value in form encoding: letters, digits and "-_.~" as they are, a blank as "+",
// every other byte as %XX.
std::string QueryEscape(std::string_view s);

}  // namespace velqor::apiclient::coreops
