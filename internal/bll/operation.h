// Requests to the platform's operation service, which installs and runs driver packages and
// reports the state of the running services.
//
// Every request goes to Address + "/api/backend/" + path, signed: the query carries
// "plainText"="plainText" and "signature" = the RSA PKCS#1 v1.5 / SHA-512 signature of that
// text with the service's key. HTTP status 200 to 204 is success and its body is the answer;
// any other status is a refusal whose body should be {"error":{"code","message"}}. Each
// request has its own client and is bounded by its own limit (60 s) alone: the caller's
// Context does not cut it short (a deletion has already removed the row when it asks for the
// driver's removal), only the service's stop does. No headers of the service's own are sent;
// a body goes as it is, without a content type. Nothing is retried.
//
// Secrets: the key is never logged, and neither are request addresses (they carry the
// signature). Path segments built from caller text go through PathSegment.
//
// One OperationClient per process, shared by any number of tasks; it holds no state beyond its
// settings and the parsed key.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "errors/error.h"
#include "json/record.h"
#include "service/util/rsa/rsa.h"

namespace velqor::bll {

inline constexpr std::string_view kDefaultOperationAddress = "http://operation:10088";
inline constexpr std::string_view kPlainText = "plainText";
inline constexpr std::chrono::seconds kOperationLimit{60};
inline constexpr int kMinOperationKeyBits = 2048;

inline constexpr std::string_view kOperationKeyShort =
    "运维服务签名私钥长度为%d位,至少需要%d位";
inline constexpr std::string_view kOperationKeyInvalid = "运维服务签名私钥无效: %s";
inline constexpr std::string_view kOperationNoKey = "未配置运维服务签名私钥";
inline constexpr std::string_view kOperationCAUnreadable = "运维服务证书文件无法读取: %s";
inline constexpr std::string_view kOperationBadAddress = "运维服务地址无效: %s";

// The body of the operation service's refusals.
struct ErrorItem {
  int64_t Code = 0;
  std::string Message;
  VELQOR_FIELDS(ErrorItem, VELQOR_F(Code, "code"), VELQOR_F(Message, "message"))
};
struct ErrorResult {
  ErrorItem Error;
  VELQOR_FIELDS(ErrorResult, VELQOR_F(Error, "error"))
};

// The error codes of one operation. transport 0 passes a transport failure on unchanged.
struct OperationCodes {
  int64_t signing = 0;
  int64_t transport = 0;
  int64_t bad_error_body = 0;
  int64_t refused = 0;
};

struct OperationSettings {
  std::string address;      // empty: kDefaultOperationAddress
  std::string private_key;  // PEM text of a PKCS#1 RSA key; empty: every request fails to sign
  std::chrono::milliseconds limit = kOperationLimit;
  std::string ca_file;  // PEM authorities for an https address; empty: the system's
  // Ends every request still running; the service cancels it when it stops.
  Context stop = Context::Background();
};

class OperationClient {
 public:
  // Refuses a key that is given but cannot be read or is shorter than 2048 bits.
  static Result<std::shared_ptr<OperationClient>> New(OperationSettings settings);

  struct Request {
    std::string method;  // "GET", "POST", "DELETE"
    std::string path;    // after "/api/backend/", segments already encoded
    std::vector<std::pair<std::string, std::string>> query;  // extra parameters
    std::optional<std::string> body;                          // JSON
  };

  // What any request needs before it can be sent: a key to sign with and an http(s) address
  // with a host. The error is the one Send would fail with (signing code; a bad address as a
  // transport failure); nothing is sent. A step that must not be undone by a refusal (a
  // deletion) asks first.
  Error Ready(const OperationCodes& codes) const;

  // The success body, or the error of the operation's codes.
  Result<std::string> Send(const Context& ctx, const Request& req, const OperationCodes& codes) const;

  // Send, then the success body decoded into a record; a body that does not decode fails like
  // a transport failure.
  template <class T>
  Result<T> Call(const Context& ctx, const Request& req, const OperationCodes& codes) const;

  const std::string& address() const { return address_; }

 private:
  OperationClient() = default;
  Error Transport(const Error& cause, const OperationCodes& codes) const;

  std::string address_;
  std::optional<service::rsa::PrivateKey> key_;
  Error key_error_;
  Error address_error_;
  std::chrono::milliseconds limit_{kOperationLimit};
  std::string ca_file_;
  Context stop_;
};

// A path segment with every byte outside letters, digits and "-", "_", ".", "~" as %XX.
std::string PathSegment(std::string_view s);
// A query value: a blank as "+", every byte outside letters, digits and "-", "_", ".", "~"
// as %XX.
std::string QueryEscape(std::string_view s);

}  // namespace velqor::bll

#include "json/json.h"

namespace velqor::bll {

template <class T>
Result<T> OperationClient::Call(const Context& ctx, const Request& req,
                                const OperationCodes& codes) const {
  VELQOR_ASSIGN_OR_RETURN(std::string body, Send(ctx, req, codes));
  T out{};
  if (Error e = json::Unmarshal(body, out)) return Transport(e, codes);
  return out;
}

}  // namespace velqor::bll
