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

namespace {

std::chrono::milliseconds Seconds(const std::string& s) {
  double d = std::strtod(s.c_str(), nullptr);
  if (d < 0) return std::chrono::milliseconds(-1);
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(d * 1000)));
}

}  // namespace

Result<LimitResult> NewLimiter(const Context& ctx, const ScriptRunner& limiter, int64_t limit,
                               const std::string& project) {
  std::string key = "rate:" + Sprintf("%s:rate", project);
  std::string n = std::to_string(limit);
  auto reply = limiter(ctx, kGcraScript, {key}, {n, n, "1", "1"});
  VELQOR_RETURN_IF_ERROR(reply);
  const auto& v = *reply;
  if (v.size() != 4) return errors::New("rate limit script: unexpected reply");
  LimitResult r;
  r.Limit = limit;
  r.Allowed = std::strtoll(v[0].c_str(), nullptr, 10);
  r.Remaining = std::strtoll(v[1].c_str(), nullptr, 10);
  r.RetryAfter = Seconds(v[2]);
  r.ResetAfter = Seconds(v[3]);
  return r;
}

}  // namespace velqor::service::ratelimit
