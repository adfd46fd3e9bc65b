/*
 * Reads go down three levels: Read asks the memory cache, then a Redis hash, then the fetch
 * callback of its Source, whose bytes it writes back to Redis before returning them. Read itself
 * does not fill memory; Answer in the header does that once the bytes have decoded. MemoryCache
 * pairs a map of entries with a list of keys in storing order, and both change together under one
 * mutex. Each entry keeps its own list position, so dropping it needs no search of the list.
 */
#include "service/cache/cache.h"

#include <algorithm>
#include <array>

#include "errors/format.h"

namespace velqor::service::cache {

std::string GetKey(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out += ':';
    out += p;
    first = false;
  }
  return out;
}

Error CheckHashPart(std::string_view id) {
  static constexpr std::array<std::string_view, 6> kReserved = {
      "table", "user", "dept", "role", "system_variable", "lock"};
  bool bad = id.find(':') != std::string_view::npos;
  for (std::string_view r : kReserved) bad = bad || id == r;
  if (bad) return errors::Errorf(kErrKeyPart, id);
  return {};
}

// A bound of zero is raised to 1; otherwise the eviction loop in Set would drop the very entry it
// has just stored.
MemoryCache::MemoryCache(std::shared_ptr<Clock> clock, Clock::Duration default_lifetime,
                         Clock::Duration sweep, size_t max_entries)
    : clock_(std::move(clock)),
      default_lifetime_(default_lifetime),
      sweep_(sweep),
      max_entries_(std::max<size_t>(max_entries, 1)) {
  next_sweep_ = clock_->Now() + sweep_;
}

void MemoryCache::Set(const std::string& key, std::any value, Clock::Duration lifetime) {
  Clock::TimePoint now = clock_->Now();
  if (lifetime <= Clock::Duration::zero()) lifetime = default_lifetime_;
  std::lock_guard<std::mutex> lk(mu_);
  SweepLocked(now);
  auto [it, fresh] = entries_.try_emplace(key);
  // A key stored again leaves its old place first, so order_ holds it once. With room for two,
  // storing a, b, a, c evicts b.
  if (!fresh) order_.erase(it->second.stored);
  it->second.value = std::move(value);
  it->second.expires = now + lifetime;
  it->second.stored = order_.insert(order_.end(), key);
  while (entries_.size() > max_entries_) EraseLocked(entries_.find(order_.front()));
}

std::optional<std::any> MemoryCache::Get(const std::string& key) {
  Clock::TimePoint now = clock_->Now();
  std::lock_guard<std::mutex> lk(mu_);
  SweepLocked(now);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // The expiry instant itself counts as expired: stored at 0 s for 60 s, an entry is gone at 60 s.
  if (now >= it->second.expires) {
    EraseLocked(it);
    return std::nullopt;
  }
  return it->second.value;
}

size_t MemoryCache::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return entries_.size();
}

void MemoryCache::EraseLocked(std::map<std::string, Item>::iterator it) {
  order_.erase(it->second.stored);
  entries_.erase(it);
}

void MemoryCache::SweepLocked(Clock::TimePoint now) {
  if (now < next_sweep_) return;
  next_sweep_ = now + sweep_;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (now >= it->second.expires) EraseLocked(it);
    it = next;
  }
}

Error Update(const Context& ctx, redisdb::Client& redis, const std::string& project,
             const std::string& tableName, const std::string& id, const std::string& bytes) {
  auto r = redis.HMSet(ctx, GetKey({project, tableName}), redisdb::FieldValues{{id, bytes}});
  if (!r.ok()) return errors::Errorf(kErrUpdate, r.error());
  return {};
}

namespace detail {

Result<Lookup> Read(const Context& ctx, redisdb::Client& redis, const Source& src) {
  if (auto hit = src.memory->Get(src.key)) {
    // A value of another type than Entry counts as a miss, and the read goes on to Redis.
    if (auto* e = std::any_cast<Entry>(&*hit)) return Lookup{*e, nullptr};
  }
  auto stored = redis.HGet(ctx, src.hash, src.field);
  bool absent = !stored.ok() && stored.error().Is(redisdb::Nil());
  // An absent field leads on to the platform; any other Redis failure ends the read here.
  if (!stored.ok() && !absent) return errors::Errorf(kErrRedisRead, stored.error());
  if (stored.ok() && src.nullIsAbsent && *stored == "null") absent = true;
  if (!absent) {
    if (src.scrub) src.scrub(*stored);
    return Lookup{std::nullopt, std::make_shared<const std::string>(std::move(*stored))};
  }
  auto fetched = src.fetch();
  if (!fetched.ok()) return errors::Errorf(kErrPlatformRead, fetched.error());
  if (src.scrub) src.scrub(*fetched);
  // A failed write-back fails the whole read, although the platform did answer.
  if (Error e = src.store(*fetched)) return errors::Errorf(kErrWriteBack, e);
  return Lookup{std::nullopt, std::make_shared<const std::string>(std::move(*fetched))};
}

}  // namespace detail

}  // namespace velqor::service::cache
