// Record descriptors: a record declares its members once, and the JSON codec, the settings
// decoder and the relational mapper all read that one declaration.
//
//   struct Device {
//     std::string id;
//     std::string name;
//     std::vector<Tag> tags;
//     VELQOR_FIELDS(Device,
//       VELQOR_F(id, "id", json::OmitEmpty, json::Column("id"), json::PrimaryKey),
//       VELQOR_F(name, "name"),
//       VELQOR_F(tags, "tags", json::OmitEmpty))
//   };
//
// Options are small constexpr values; unknown readers ignore options they do not know.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace velqor::json {

enum FieldFlag : uint32_t {
  kOmitEmpty = 1u << 0,    // leave the member out of JSON when it is empty
  kAsString = 1u << 1,     // numbers and booleans travel as JSON text ("12")
  kSkipJSON = 1u << 2,     // never in JSON
  kInline = 1u << 3,       // a record member whose members stand in the parent's place
  kPrimaryKey = 1u << 4,   // relational: primary key
  kNotNull = 1u << 5,      // relational: NOT NULL
  kSkipColumn = 1u << 6,   // relational: not a column
  kAutoCreateTime = 1u << 7,  // relational: filled with the creation time
  kAutoUpdateTime = 1u << 8,  // relational: filled with the time of each update
  kSecret = 1u << 9,       // masked wherever settings are printed
  kRequired = 1u << 10,    // request validation: must be present and not empty
  kUnique = 1u << 11,      // relational: unique
  kBytes = 1u << 12,       // a std::string of bytes: JSON Base64 text, null when empty
  kDocument = 1u << 13,    // relational: a text column holding JSON documents, which dotted names read
};

struct FieldOptions {
  uint32_t flags = 0;
  std::string_view column;   // column name; empty: derived by the relational mapper
  std::string_view type;     // column type override
  std::string_view comment;  // column comment
  std::string_view index;    // index spec: "name" or "name,desc"; several separated by ';'
  std::string_view def;      // column default
  int size = 0;              // text length for varchar columns
  int priority = 0;          // position within a composite index
};

struct Flag {
  uint32_t v;
  constexpr void Apply(FieldOptions& o) const { o.flags |= v; }
};
inline constexpr Flag OmitEmpty{kOmitEmpty};
inline constexpr Flag AsString{kAsString};
inline constexpr Flag SkipJSON{kSkipJSON};
inline constexpr Flag Inline{kInline};
inline constexpr Flag PrimaryKey{kPrimaryKey};
inline constexpr Flag NotNull{kNotNull};
inline constexpr Flag SkipColumn{kSkipColumn};
inline constexpr Flag AutoCreateTime{kAutoCreateTime};
inline constexpr Flag AutoUpdateTime{kAutoUpdateTime};
inline constexpr Flag Secret{kSecret};
inline constexpr Flag Required{kRequired};
inline constexpr Flag Unique{kUnique};
inline constexpr Flag Bytes{kBytes};
inline constexpr Flag Document{kDocument};

struct Column {
  std::string_view v;
  constexpr void Apply(FieldOptions& o) const { o.column = v; }
};
struct Type {
  std::string_view v;
  constexpr void Apply(FieldOptions& o) const { o.type = v; }
};
struct Comment {
  std::string_view v;
  constexpr void Apply(FieldOptions& o) const { o.comment = v; }
};
struct Index {
  std::string_view v;
  int priority = 0;
  constexpr void Apply(FieldOptions& o) const {
    o.index = v;
    o.priority = priority;
  }
};
struct Default {
  std::string_view v;
  constexpr void Apply(FieldOptions& o) const { o.def = v; }
};
struct Size {
  int v;
  constexpr void Apply(FieldOptions& o) const { o.size = v; }
};

template <class Owner, class Member>
struct FieldDesc {
  using owner_type = Owner;
  using member_type = Member;
  Member Owner::*ptr;
  std::string_view key;   // JSON key
  std::string_view name;  // member name in code (the settings key)
  FieldOptions opts;

  constexpr bool Has(uint32_t f) const { return (opts.flags & f) != 0; }
  Member& Get(Owner& o) const { return o.*ptr; }
  const Member& Get(const Owner& o) const { return o.*ptr; }
};

template <class Owner, class Member, class... Opts>
constexpr FieldDesc<Owner, Member> MakeField(Member Owner::*ptr, std::string_view key,
                                             std::string_view name, Opts... opts) {
  FieldDesc<Owner, Member> d{ptr, key, name, {}};
  (opts.Apply(d.opts), ...);
  return d;
}

// True for types that declare VELQOR_FIELDS.
template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(T::VelqorFields())>> : std::true_type {};
template <class T>
inline constexpr bool kIsRecord = IsRecord<T>::value;

// The record's name as declared (used in messages).
template <class T>
constexpr std::string_view RecordName() {
  return T::VelqorRecordName();
}

// Calls f(field) for every declared member in declaration order.
template <class T, class F>
constexpr void VisitFields(F&& f) {
  std::apply([&](const auto&... fd) { (f(fd), ...); }, T::VelqorFields());
}

}  // namespace velqor::json

#define VELQOR_FIELDS(Type_, ...)                                                  \
  static constexpr std::string_view VelqorRecordName() { return #Type_; }          \
  static constexpr auto VelqorFields() {                                           \
    using VelqorSelf_ = Type_;                                                     \
    return std::make_tuple(__VA_ARGS__);                                           \
  }

#define VELQOR_F(member_, key_, ...) \
  ::velqor::json::MakeField(&VelqorSelf_::member_, key_, #member_ __VA_OPT__(, ) __VA_ARGS__)
