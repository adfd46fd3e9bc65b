// Service tokens: the access-key pair of the settings exchanged for a token at the spm
// service ("tenant" pairs) or the core service ("project" pairs), cached until it expires,
// and put on every outgoing call by CustomCredential.
//
// A fetch runs on the client's own task with a bound of its own (kFetchBound); concurrent
// callers share the one fetch under way, and each waits for it only until its own deadline,
// so a frozen platform holds no caller past its time. No lock is held across the fetch. A token
// the platform refuses (it restarted and forgot it) is dropped by Refused, so the next caller
// fetches a new one; the calls refused with a token that had been taken before are made once
// more (conn::Invoke; HttpToken only for requests that change nothing), and while the
// platform refuses fresh tokens too each call goes out once. The token calls themselves are
// exempt from the credentials.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "apiclient/config/config.h"
#include "apiclient/conn/grpc_conn.h"
#include "apiclient/conn/rest.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/task_group.h"
#include "errors/error.h"
#include "json/record.h"

namespace velqor::apiclient::core {
class Client;
}
namespace velqor::apiclient::spm {
class Client;
}

namespace velqor::apiclient::auth {

struct Token {
  std::string TokenType;
  int64_t ExpiresAt = 0;  // Unix seconds
  std::string AccessToken;
  VELQOR_FIELDS(Token, VELQOR_F(TokenType, "tokenType"), VELQOR_F(ExpiresAt, "expiresAt"),
                VELQOR_F(AccessToken, "accessToken"))
};

inline constexpr char kErrUnknownKeyType[] = "未知ak、sk类型";
inline constexpr char kErrTokenClient[] = "获取token客户端错误,%s";
inline constexpr char kErrTokenCall[] = "请求token错误, %s";
inline constexpr char kErrTokenReply[] = "响应token不成功, %s %s";
inline constexpr char kErrTokenDecode[] = "解析 token 请求结果错误, %s";
inline constexpr char kErrNoCallInfo[] = "客户端上下文错误";

// The methods that never carry the service token.
inline constexpr const char* kExemptMethods[] = {"/spm.UserService/GetToken", "/core.AppService/GetToken",
                                                 "/grpc.health.v1.Health/Watch"};

class Client {
 public:
  // The bound of one token fetch, whoever waits for it.
  static constexpr std::chrono::seconds kFetchBound{10};

  explicit Client(config::Config cfg, std::shared_ptr<Clock> clock = Clock::Real())
      : cfg_(std::move(cfg)), clock_(std::move(clock)) {}
  // Ends a fetch under way and joins it.
  ~Client();

  void SetClient(spm::Client* spm, core::Client* core);

  // The cached token while the clock reads before its expiry, else the one a fetch brings;
  // waits for the fetch only until ctx ends (its error then).
  Result<std::string> Token(const Context& ctx = Context::Background());
  // The platform refused `token`: dropped when it is still the cached one (callers refused
  // with a token already replaced leave the new one alone). True when a call refused with it
  // is worth making once more: the platform had taken the token before (it forgot it).
  bool Refused(const std::string& token);
  // The platform took a call that carried `token`.
  void Accepted(const std::string& token);
  // How many fetches went out (for tests).
  int fetches() const { return fetches_.load(); }

 private:
  struct Fetch;
  void RunFetch(const Context& task, const std::shared_ptr<Fetch>& f);
  Result<auth::Token> getToken(const Context& ctx);

  std::mutex lock_;
  bool hasToken_ = false;
  bool taken_ = false;  // the cached token carried a call the platform took
  auth::Token authToken_;
  // The token dropped last, and whether it had been taken: the calls refused with it after the
  // first are told the same.
  std::string dropped_;
  bool droppedTaken_ = false;
  std::shared_ptr<Fetch> inflight_;
  config::Config cfg_;
  spm::Client* spmClient_ = nullptr;
  core::Client* coreClient_ = nullptr;
  std::shared_ptr<Clock> clock_;
  std::atomic<int> fetches_{0};
  // Declared last: destroyed first, ending and joining a fetch before what it uses goes.
  TaskGroup fetcher_{1};
};

using GetAuthClient = std::function<Client*()>;

// Puts the service token on the platform API client's calls: as gRPC call metadata
// "authorization" (bare), and as the HTTP header "Authorization: Bearer <token>" with
// "Request-Type: service".
class CustomCredential final : public conn::PerRPCCredentials {
 public:
  explicit CustomCredential(GetAuthClient f) : f_(std::move(f)) {}

  Result<std::map<std::string, std::string>> GetRequestMetadata(const Context& ctx,
                                                                const std::string& method) override;
  bool RequireTransportSecurity() const override { return false; }
  bool Refused(const std::map<std::string, std::string>& md) override;
  void Accepted(const std::map<std::string, std::string>& md) override;
  // Sets the token on a request that has no "Authorization"; a 401 answer to it drops the
  // token, and a request that changes nothing (GET, HEAD) refused with a token taken before
  // is sent once more with a new one: a 401 does not prove that a POST was not acted on.
  conn::HttpMiddleware HttpToken();

 private:
  GetAuthClient f_;
};

}  // namespace velqor::apiclient::auth
