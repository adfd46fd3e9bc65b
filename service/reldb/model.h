// Model: what the store's operations take as a result holder or an item, type-erased so that
// the operations can be virtual. It refers to (never owns) one of
//   - a record (a type declaring VELQOR_FIELDS): one row;
//   - a std::vector of records: many rows;
//   - a map row: std::map<std::string, nlohmann::json>, or an nlohmann::json object;
//   - a list of map rows: std::vector of those, or an nlohmann::json array (a null
//     nlohmann::json receives rows as an array);
//   - anything else (for example a list of pointers to records), which the table steps ignore
//     and the record operations refuse.
// A pointer is looked through once. A Model made from a const value is read-only.
#pragma once

#include <concepts>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.h"
#include "service/reldb/record_meta.h"

namespace velqor::service::reldb {

using MapRow = std::map<std::string, nlohmann::json>;

class Model {
 public:
  enum class Kind { kNone, kRecord, kRecordList, kMap, kMapList, kOther };

  Model() = default;

  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Model> && !std::is_pointer_v<std::remove_cvref_t<T>>)
  Model(T& v) {  // NOLINT: implicit by design
    Bind<std::remove_const_t<T>>(const_cast<std::remove_const_t<T>*>(&v), !std::is_const_v<T>);
  }
  // Temporaries (and other const values) are read-only items.
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Model> && !std::is_pointer_v<std::remove_cvref_t<T>>)
  Model(const T& v) {  // NOLINT
    Bind<T>(const_cast<T*>(&v), false);
  }
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Model>)
  Model(T* p) {  // NOLINT
    if (p) Bind<std::remove_const_t<T>>(const_cast<std::remove_const_t<T>*>(p), !std::is_const_v<T>);
  }

  Kind kind() const { return kind_; }
  bool writable() const { return writable_; }
  // The record type of a record or a list of records; null for every other kind.
  const RecordMeta* meta() const { return meta_; }

  // Rows held: 1 for a record or a map, the length for a list.
  size_t size() const { return ops_ ? ops_->size(p_) : 0; }
  // A record row (kRecord: i must be 0).
  const void* record(size_t i) const { return ops_->record(p_, i); }
  void* mutable_record(size_t i) { return ops_->record(p_, i); }
  // A map row.
  nlohmann::json map_row(size_t i) const { return ops_->map_row(p_, i); }

  // Filling a result: lists are cleared first; a single record or map is filled in place.
  void Clear() {
    if (ops_ && ops_->clear) ops_->clear(p_);
  }
  // Row i of a list of records as a record of its own, sharing the list's storage.
  Model Element(size_t i) const {
    static const Ops kOne{[](const void*) -> size_t { return 1; },
                          [](const void* p, size_t) { return const_cast<void*>(p); },
                          nullptr, nullptr, [](void* p) { return p; }, nullptr, nullptr};
    Model m;
    m.kind_ = Kind::kRecord;
    m.meta_ = meta_;
    m.ops_ = &kOne;
    m.p_ = ops_->record(p_, i);
    m.writable_ = writable_;
    return m;
  }
  // A new record row appended (lists) or the record itself (kRecord).
  void* NewRecord() { return ops_->new_record(p_); }
  // A map row appended (lists) or stored (kMap).
  void PutMapRow(nlohmann::json row) { ops_->put_map(p_, std::move(row)); }

  // The table that the record type names through its TableName() member, if it has one.
  bool TableName(std::string* out) const { return ops_ && ops_->table_name && ops_->table_name(p_, out); }

 private:
  struct Ops {
    size_t (*size)(const void*);
    void* (*record)(const void*, size_t);
    nlohmann::json (*map_row)(const void*, size_t);
    void (*clear)(void*);
    void* (*new_record)(void*);
    void (*put_map)(void*, nlohmann::json);
    bool (*table_name)(const void*, std::string*);
  };

  template <class T, class = void>
  struct HasTableName : std::false_type {};
  template <class T>
  struct HasTableName<T, std::void_t<decltype(std::string(std::declval<const T&>().TableName()))>>
      : std::true_type {};

  template <class T>
  static const Ops* OpsFor();

  template <class T>
  static constexpr Kind KindOf() {
    if constexpr (json::kIsRecord<T>) {
      return Kind::kRecord;
    } else if constexpr (IsVector<T>::value) {
      using E = typename T::value_type;
      if constexpr (json::kIsRecord<E>) return Kind::kRecordList;
      else if constexpr (std::is_same_v<E, MapRow> || std::is_same_v<E, nlohmann::json>) return Kind::kMapList;
      else return Kind::kOther;
    } else if constexpr (std::is_same_v<T, MapRow>) {
      return Kind::kMap;
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
      return Kind::kMap;  // object or list, decided by the value
    } else {
      return Kind::kOther;
    }
  }

  template <class T>
  void Bind(T* p, bool writable) {
    p_ = p;
    writable_ = writable;
    constexpr Kind k = KindOf<T>();
    kind_ = k;
    if constexpr (k == Kind::kOther) {
      return;
    } else {
      if constexpr (std::is_same_v<T, nlohmann::json>) {
        kind_ = p->is_object() ? Kind::kMap : Kind::kMapList;
      }
      if constexpr (k == Kind::kRecord) meta_ = &MetaOf<T>();
      if constexpr (k == Kind::kRecordList) meta_ = &MetaOf<typename T::value_type>();
      ops_ = OpsFor<T>();
    }
  }

  template <class T>
  struct IsVector : std::false_type {};
  template <class E, class A>
  struct IsVector<std::vector<E, A>> : std::true_type {};

  Kind kind_ = Kind::kNone;
  const RecordMeta* meta_ = nullptr;
  const Ops* ops_ = nullptr;
  void* p_ = nullptr;
  bool writable_ = false;
};

namespace detail {
inline nlohmann::json AsObject(const MapRow& m) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}
inline MapRow AsMapRow(const nlohmann::json& j) {
  MapRow m;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) m[it.key()] = it.value();
  }
  return m;
}
}  // namespace detail

template <class T>
const Model::Ops* Model::OpsFor() {
  static const Ops ops = [] {
    Ops o{};
    if constexpr (json::kIsRecord<T>) {
      o.size = [](const void*) -> size_t { return 1; };
      o.record = [](const void* p, size_t) -> void* { return const_cast<void*>(p); };
      o.map_row = [](const void*, size_t) { return nlohmann::json(); };
      o.clear = nullptr;
      o.new_record = [](void* p) -> void* { return p; };
      o.put_map = [](void*, nlohmann::json) {};
      if constexpr (HasTableName<T>::value) {
        o.table_name = [](const void* p, std::string* out) {
          *out = std::string(static_cast<const T*>(p)->TableName());
          return true;
        };
      }
    } else if constexpr (IsVector<T>::value && json::kIsRecord<typename T::value_type>) {
      o.size = [](const void* p) { return static_cast<const T*>(p)->size(); };
      o.record = [](const void* p, size_t i) -> void* {
        return const_cast<typename T::value_type*>(&(*static_cast<const T*>(p))[i]);
      };
      o.map_row = [](const void*, size_t) { return nlohmann::json(); };
      o.clear = [](void* p) { static_cast<T*>(p)->clear(); };
      o.new_record = [](void* p) -> void* { return &static_cast<T*>(p)->emplace_back(); };
      o.put_map = [](void*, nlohmann::json) {};
      using E = typename T::value_type;
      if constexpr (HasTableName<E>::value) {
        o.table_name = [](const void*, std::string* out) {
          *out = std::string(E().TableName());
          return true;
        };
      }
    } else if constexpr (IsVector<T>::value) {
      using E = typename T::value_type;
      o.size = [](const void* p) { return static_cast<const T*>(p)->size(); };
      o.record = [](const void*, size_t) -> void* { return nullptr; };
      o.map_row = [](const void* p, size_t i) {
        const E& e = (*static_cast<const T*>(p))[i];
        if constexpr (std::is_same_v<E, MapRow>) return detail::AsObject(e);
        else return e;
      };
      o.clear = [](void* p) { static_cast<T*>(p)->clear(); };
      o.new_record = [](void*) -> void* { return nullptr; };
      o.put_map = [](void* p, nlohmann::json row) {
        if constexpr (std::is_same_v<E, MapRow>) static_cast<T*>(p)->push_back(detail::AsMapRow(row));
        else static_cast<T*>(p)->push_back(std::move(row));
      };
    } else if constexpr (std::is_same_v<T, MapRow>) {
      o.size = [](const void*) -> size_t { return 1; };
      o.record = [](const void*, size_t) -> void* { return nullptr; };
      o.map_row = [](const void* p, size_t) { return detail::AsObject(*static_cast<const MapRow*>(p)); };
      o.clear = nullptr;
      o.new_record = [](void*) -> void* { return nullptr; };
      o.put_map = [](void* p, nlohmann::json row) {
        auto* m = static_cast<MapRow*>(p);
        for (auto& [k, v] : detail::AsMapRow(row)) (*m)[k] = std::move(v);
      };
    } else {  // nlohmann::json
      o.size = [](const void* p) -> size_t {
        const auto* j = static_cast<const nlohmann::json*>(p);
        if (j->is_object()) return 1;
        return j->is_array() ? j->size() : 0;
      };
      o.record = [](const void*, size_t) -> void* { return nullptr; };
      o.map_row = [](const void* p, size_t i) {
        const auto* j = static_cast<const nlohmann::json*>(p);
        return j->is_object() ? *j : (*j)[i];
      };
      o.clear = [](void* p) {
        auto* j = static_cast<nlohmann::json*>(p);
        if (!j->is_object()) *j = nlohmann::json::array();
      };
      o.new_record = [](void*) -> void* { return nullptr; };
      o.put_map = [](void* p, nlohmann::json row) {
        auto* j = static_cast<nlohmann::json*>(p);
        if (j->is_object()) {
          for (auto it = row.begin(); it != row.end(); ++it) (*j)[it.key()] = it.value();
        } else {
          if (!j->is_array()) *j = nlohmann::json::array();
          j->push_back(std::move(row));
        }
      };
    }
    return o;
  }();
  return &ops;
}

}  // namespace velqor::service::reldb
