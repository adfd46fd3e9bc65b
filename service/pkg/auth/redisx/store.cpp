/*
 * Keeps each mark as a plain Redis key built by Key(), so the operations agree on its name; a
 * failed Redis call comes back as an error, never as "not revoked".
 */
#include "service/pkg/auth/redisx/store.h"

namespace velqor::service::auth::redisx {

Result<bool> Store::Check(const Context& ctx, const std::string& token) {
  auto n = Cli->Exists(ctx, {Key(token)});
  VELQOR_RETURN_IF_ERROR(n);
  return *n > 0;
}

Error Store::Set(const Context& ctx, const std::string& token,
                 std::chrono::milliseconds expiration) {
  return Cli->Set(ctx, Key(token), "1", expiration).error();
}

Result<bool> Store::Delete(const Context& ctx, const std::string& token) {
  auto n = Cli->Del(ctx, {Key(token)});
  VELQOR_RETURN_IF_ERROR(n);
  return *n > 0;
}

}  // namespace velqor::service::auth::redisx
