#include "service/ratelimit/ratelimit.h"

#include <cmath>
#include <cstdlib>

#include "errors/format.h"

namespace velqor::service::ratelimit {

// KEYS[1]: the state key. ARGV: burst, rate, period (seconds), cost.
// Times count from 2017-01-01 00:00:00 UTC on the Redis server's clock.
const char* const kGcraScript = R"lua(
local key = KEYS[1]
local burst = tonumber(ARGV[1])
local rate = tonumber(ARGV[2])
local period = tonumber(ARGV[3])
local cost = tonumber(ARGV[4])
local interval = period / rate
local increment = interval * cost
local burst_offset = interval * burst
local t = redis.call("TIME")
local now = (tonumber(t[1]) - 1483228800) + (tonumber(t[2]) / 1000000)
local tat = redis.call("GET", key)
if not tat then tat = now else tat = tonumber(tat) end
tat = math.max(tat, now)
local new_tat = tat + increment
local diff = now - (new_tat - burst_offset)
local remaining = diff / interval
if remaining < 0 then
  return {0, 0, tostring(-diff), tostring(tat - now)}
end
local reset_after = new_tat - now
if reset_after > 0 then
  redis.call("SET", key, string.format("%.6f", new_tat), "EX", math.ceil(reset_after))
end
return {cost, math.floor(remaining), "-1", tostring(reset_after)}
)lua";

// KEYS[1]: the state key, KEYS[2]: the revocation mark. ARGV[1..4] as above (cost 0: the
// revocation alone), ARGV[5]: the mark's database, ARGV[6]: the connection's database. The
// reply is the rate script's, after a first member that is 1 for a revoked token (then
// nothing is charged). A script's SELECT lasts for the script only; it is put back at once so
// the rate part works on the connection's database.
const std::string& GcraWithRevocationScript() {
  static const std::string kScript = std::string(R"lua(
local other_db = ARGV[5] ~= ARGV[6]
if other_db then redis.call("SELECT", ARGV[5]) end
local revoked = redis.call("EXISTS", KEYS[2])
if other_db then redis.call("SELECT", ARGV[6]) end
if revoked > 0 then return {1, 0, 0, "-1", "0"} end
if tonumber(ARGV[4]) == 0 then return {0, 0, 0, "-1", "0"} end
local function gcra()
)lua") + kGcraScript + R"lua(
end
local r = gcra()
table.insert(r, 1, 0)
return r
)lua";
  return kScript;
}

namespace {

std::chrono::milliseconds Seconds(const std::string& s) {
  double d = std::strtod(s.c_str(), nullptr);
  if (d < 0) return std::chrono::milliseconds(-1);
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(d * 1000)));
}

// The four members of the rate reply, from `first` on.
LimitResult FromReply(int64_t limit, const std::vector<std::string>& v, size_t first) {
  LimitResult r;
  r.Limit = limit;
  r.Allowed = std::strtoll(v[first].c_str(), nullptr, 10);
  r.Remaining = std::strtoll(v[first + 1].c_str(), nullptr, 10);
  r.RetryAfter = Seconds(v[first + 2]);
  r.ResetAfter = Seconds(v[first + 3]);
  return r;
}

}  // namespace

std::string RateKey(const std::string& project) { return "rate:" + Sprintf("%s:rate", project); }

Result<LimitResult> NewLimiter(const Context& ctx, const ScriptRunner& limiter, int64_t limit,
                               const std::string& project) {
  // Made once: every checked call passes it, and the text is a kilobyte.
  static const std::string kScript(kGcraScript);
  std::string n = std::to_string(limit);
  auto reply = limiter(ctx, kScript, {RateKey(project)}, {n, n, "1", "1"});
  VELQOR_RETURN_IF_ERROR(reply);
  if (reply->size() != 4) return errors::New("rate limit script: unexpected reply");
  return FromReply(limit, *reply, 0);
}

Result<LimitResult> NewLimiterWithRevocation(const Context& ctx, const ScriptRunner& limiter,
                                             int64_t limit, const std::string& project,
                                             const Revocation& revocation, int64_t rate_db,
                                             bool charge) {
  std::string n = std::to_string(limit);
  auto reply = limiter(ctx, GcraWithRevocationScript(), {RateKey(project), revocation.key},
                       {n, n, "1", charge ? "1" : "0", std::to_string(revocation.db),
                        std::to_string(rate_db)});
  VELQOR_RETURN_IF_ERROR(reply);
  if (reply->size() != 5) return errors::New("rate limit script: unexpected reply");
  LimitResult r = FromReply(limit, *reply, 1);
  r.Revoked = (*reply)[0] == "1";
  return r;
}

}  // namespace velqor::service::ratelimit
