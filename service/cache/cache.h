// The read-through caches of platform records that the flow triggers read: a memory level
// shared by the whole process (entries live 60 seconds), a Redis hash per project and record
// kind, and the platform data access behind both. What this header holds is shared by the
// caches of every kind: the keys, the memory level and the write-back into Redis.
//
// Values handed out are shared, never copied: a caller gets a pointer to the same immutable
// value that later callers get for as long as the entry lives.
//
// Key parts that name a Redis hash (project, table, department and role ids) are refused when
// they hold ":" or are one of the names the hashes themselves use ("table", "user", "dept",
// "role", "system_variable", "lock"): such an id would read or write another hash than its
// own (a table id "x:dept" would land in the users of department x).
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "errors/error.h"
#include "errors/format.h"
#include "json/json.h"
#include "service/redisdb/redisdb.h"

namespace velqor::service::cache {

inline constexpr std::chrono::seconds kEntryLifetime{60};
inline constexpr std::chrono::seconds kDefaultLifetime{300};
inline constexpr std::chrono::seconds kSweepInterval{600};
// Entries one memory cache holds at most; callers choose the keys, so the count needs a bound.
inline constexpr size_t kMaxEntries = 10000;

inline constexpr std::string_view kErrRedisRead = "查询内存数据库错误,%s";
inline constexpr std::string_view kErrPlatformRead = "查询接口错误,%s";
inline constexpr std::string_view kErrWriteBack = "更新内存数据库错误,%s";
inline constexpr std::string_view kErrUpdate = "更新缓存数据错误, %v";
inline constexpr std::string_view kErrNotSaved = "保存数据未成功";
// Our own: an id that would change the name of the hash it is part of.
inline constexpr std::string_view kErrKeyPart = "缓存键名非法: %s";

// The parts joined with ":".
std::string GetKey(std::initializer_list<std::string_view> parts);

// No error when the id may stand as a part of a Redis hash name (see the header).
Error CheckHashPart(std::string_view id);

// An in-process store with a lifetime per entry. An expired entry is never returned: one that
// a Get finds is freed at once, the others at most once per sweep interval, by the call that
// finds the interval passed. At most max_entries are held: a Set beyond that frees the entries
// stored longest ago first (storing a key again counts as storing it anew). Safe for
// concurrent use.
class MemoryCache {
 public:
  explicit MemoryCache(std::shared_ptr<Clock> clock, Clock::Duration default_lifetime = kDefaultLifetime,
                       Clock::Duration sweep = kSweepInterval, size_t max_entries = kMaxEntries);
  // A lifetime of zero means the default one.
  void Set(const std::string& key, std::any value, Clock::Duration lifetime = Clock::Duration::zero());
  std::optional<std::any> Get(const std::string& key);
  size_t Size() const;

 private:
  struct Item {
    std::any value;
    Clock::TimePoint expires;
    std::list<std::string>::iterator stored;  // the key's place in order_
  };
  void SweepLocked(Clock::TimePoint now);
  void EraseLocked(std::map<std::string, Item>::iterator it);

  std::shared_ptr<Clock> clock_;
  Clock::Duration default_lifetime_;
  Clock::Duration sweep_;
  size_t max_entries_;
  mutable std::mutex mu_;
  Clock::TimePoint next_sweep_;
  std::map<std::string, Item> entries_;
  std::list<std::string> order_;  // keys, stored longest ago first
};

// A decoded record beside the bytes it was decoded from (the record and table caches).
struct Entry {
  std::shared_ptr<const void> Data;
  std::type_index Type = typeid(void);
  std::shared_ptr<const std::string> Bs;
};

// The memory level of every cache, made once per process by the injector. Every entry lives
// kEntryLifetime, so each cache is swept at that interval: nothing expired outlives a sweep.
struct Caches {
  explicit Caches(std::shared_ptr<Clock> clock = Clock::Real())
      : clock(clock),
        flowTypeCache(clock, kEntryLifetime, kEntryLifetime),
        tableCache(clock, kEntryLifetime, kEntryLifetime),
        tableDataCache(clock, kEntryLifetime, kEntryLifetime),
        userCache(clock, kEntryLifetime, kEntryLifetime),
        deptCache(clock, kEntryLifetime, kEntryLifetime),
        systemVariableCache(clock, kEntryLifetime, kEntryLifetime) {}

  std::shared_ptr<Clock> clock;
  MemoryCache flowTypeCache;
  MemoryCache tableCache;
  MemoryCache tableDataCache;
  MemoryCache userCache;
  MemoryCache deptCache;
  MemoryCache systemVariableCache;
};

// Writes one record's JSON under field `id` of the hash (project, tableName). The reply's
// success flag is not examined.
Error Update(const Context& ctx, redisdb::Client& redis, const std::string& project,
             const std::string& tableName, const std::string& id, const std::string& bytes);

namespace detail {

// How one read-through read of a record went: the memory entry that answered it, or the bytes
// read from Redis or fetched from the platform (and already written back).
struct Lookup {
  std::optional<Entry> memory;
  std::shared_ptr<const std::string> bytes;
};

struct Source {
  MemoryCache* memory;
  std::string key;     // the memory key
  std::string hash;    // the Redis hash
  std::string field;   // its field
  bool nullIsAbsent;   // a stored "null" counts as a missing field
  std::function<Result<std::string>()> fetch;       // the platform's bytes
  std::function<Error(const std::string&)> store;   // the write-back into Redis
  // Applied to the bytes from Redis or the platform before they are kept or written back
  // (the users' secrets); none when null.
  void (*scrub)(std::string& bytes) = nullptr;
};

Result<Lookup> Read(const Context& ctx, redisdb::Client& redis, const Source& src);

// Decodes bytes into a new T shared from then on.
template <class T>
Result<std::shared_ptr<const T>> Decode(const std::string& bytes, std::string_view message) {
  auto v = std::make_shared<T>();
  if (Error e = json::Unmarshal(bytes, *v)) return errors::Errorf(message, e);
  return std::shared_ptr<const T>(std::move(v));
}

// The answer from a read: a memory entry of type T as it is, one of another type decoded
// anew (memoryMessage on failure); fresh bytes decoded (freshMessage) and kept in memory.
template <class T>
Result<std::pair<std::shared_ptr<const T>, std::shared_ptr<const std::string>>> Answer(
    const Source& src, Lookup l, std::string_view freshMessage, std::string_view memoryMessage) {
  if (l.memory) {
    if (l.memory->Type == std::type_index(typeid(T))) {
      return std::make_pair(std::static_pointer_cast<const T>(l.memory->Data), l.memory->Bs);
    }
    auto v = Decode<T>(*l.memory->Bs, memoryMessage);
    VELQOR_RETURN_IF_ERROR(v);
    return std::make_pair(*v, l.memory->Bs);
  }
  auto v = Decode<T>(*l.bytes, freshMessage);
  VELQOR_RETURN_IF_ERROR(v);
  src.memory->Set(src.key, Entry{*v, typeid(T), l.bytes}, kEntryLifetime);
  return std::make_pair(*v, l.bytes);
}

}  // namespace detail

}  // namespace velqor::service::cache
