/*
 * Checks how call metadata becomes a driver identity, how hexadecimal text decodes, and how errors
 * turn into gRPC statuses. The table sends one metadata set per row through GetMetaData and
 * compares either the whole record or the status code and text. Rows are built by altering one
 * complete set, so a row differs from a good call only in what it names. Further tests cover
 * repeated keys, the Context overload, DecodeHex by itself and errors that did not start as a
 * status.
 */
#include "internal/grpc/metadata/metadata.h"

#include <gtest/gtest.h>

#include <optional>

namespace velqor::metadata {
namespace {

using ::grpc::StatusCode;

// Puts a value in the form a driver sends: H("p1") is "7031", since 'p' is 0x70 and '1' is 0x31.
std::string H(std::string_view s) { return EncodeHex(s); }

// `text` is compared only when `code` is a failure and `want` only when it is OK, so a row leaves
// the other one empty.
struct Case {
  const char* name;
  std::optional<Metadata> md;  // nullopt: the call carries no metadata at all
  StatusCode code;
  std::string text;  // status text on failure
  MetaData want;     // on success
};

TEST(GetMetaData, Table) {
  const Metadata full = {{"projectid", H("p1")},
                         {"driverid", H("modbus")},
                         {"drivername", H("串口驱动")},
                         {"serviceid", H("svc-1")}};
  // Works on a copy, so `full` stays complete for the rows that follow.
  auto without = [&](std::string_view key) {
    Metadata m = full;
    m.erase(std::string(key));
    return m;
  };
  // The old entry has to go first. Equal keys keep insertion order and GetMetaData reads the
  // first, so adding alone would leave the original value in effect.
  auto with = [&](std::string_view key, std::string value) {
    Metadata m = without(key);
    m.emplace(std::string(key), std::move(value));
    return m;
  };
  // Takes the set by value so that it can be laid over the result of `with` or `without`, giving a
  // row two deviations at once. The rows about order need this: with service "1" and driver "x1"
  // both bad, only the service fault may be reported.
  auto with2 = [&](Metadata m, std::string_view key, std::string value) {
    m.erase(std::string(key));
    m.emplace(std::string(key), std::move(value));
    return m;
  };

  // Rows with two faults fix the order of checks: presence, then decoding of project, service,
  // driver and name, then the project rule. In "e4b8adq" three pairs decode and the leftover 'q'
  // is reported ahead of the odd length. "4A4b" is 0x4A 0x4B, hence "JK".
  const std::vector<Case> cases = {
      {"no metadata", std::nullopt, StatusCode::DATA_LOSS, "无法获取元数据", {}},
      {"empty metadata", Metadata{}, StatusCode::NOT_FOUND, "项目id为空", {}},
      {"no project", without("projectid"), StatusCode::NOT_FOUND, "项目id为空", {}},
      {"no driver", without("driverid"), StatusCode::NOT_FOUND, "驱动id为空", {}},
      {"no service", without("serviceid"), StatusCode::NOT_FOUND, "服务id为空", {}},
      {"presence before decoding", with2(without("serviceid"), "projectid", "zz"),
       StatusCode::NOT_FOUND, "服务id为空", {}},
      {"bad project digit", with("projectid", "7g"), StatusCode::UNAVAILABLE,
       "项目id,encoding/hex: invalid byte: U+0067 'g'", {}},
      {"odd project", with("projectid", "abc"), StatusCode::UNAVAILABLE,
       "项目id,encoding/hex: odd length hex string", {}},
      {"service decoded before driver", with2(with("serviceid", "1"), "driverid", "x1"),
       StatusCode::UNAVAILABLE, "服务id,encoding/hex: odd length hex string", {}},
      {"driver decoded before name", with2(with("driverid", "0"), "drivername", "zz"),
       StatusCode::UNAVAILABLE, "驱动id,encoding/hex: odd length hex string", {}},
      {"bad name", with("drivername", "e4b8adq"), StatusCode::UNAVAILABLE,
       "驱动name,encoding/hex: invalid byte: U+0071 'q'", {}},
      {"all present", full, StatusCode::OK, "", {"p1", "modbus", "串口驱动", "svc-1"}},
      {"either letter case", with("projectid", "4A4b"), StatusCode::OK, "",
       {"JK", "modbus", "串口驱动", "svc-1"}},
      {"no driver name", without("drivername"), StatusCode::OK, "", {"p1", "modbus", "", "svc-1"}},
      {"empty driver and service", with2(with("driverid", ""), "serviceid", ""), StatusCode::OK,
       "", {"p1", "", "串口驱动", ""}},
      {"63-character project", with("projectid", H(std::string(63, 'p'))), StatusCode::OK, "",
       {std::string(63, 'p'), "modbus", "串口驱动", "svc-1"}},
      // Project ids follow the HTTP side's rule once decoded.
      {"empty project", with("projectid", ""), StatusCode::INVALID_ARGUMENT, "项目标识无效", {}},
      {"64-character project", with("projectid", H(std::string(64, 'p'))),
       StatusCode::INVALID_ARGUMENT, "项目标识无效", {}},
      {"project with a key separator", with("projectid", H("p1:rate")),
       StatusCode::INVALID_ARGUMENT, "项目标识无效", {}},
      {"project with a path", with("projectid", H("../p1")), StatusCode::INVALID_ARGUMENT,
       "项目标识无效", {}},
      {"non-ASCII project", with("projectid", H("项目")), StatusCode::INVALID_ARGUMENT,
       "项目标识无效", {}},
      {"decoding faults come first", with2(with("projectid", H("p 1")), "drivername", "zz"),
       StatusCode::UNAVAILABLE, "驱动name,encoding/hex: invalid byte: U+007A 'z'", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A row without metadata goes in as a null pointer and ends in DATA_LOSS, while an empty set
    // is a real object and gets as far as the missing project.
    Result<MetaData> got = c.md ? GetMetaData(&*c.md) : GetMetaData(static_cast<const Metadata*>(nullptr));
    if (c.code == StatusCode::OK) {
      // ASSERT leaves the test function on failure, so `*got` is not reached without a value; the
      // rows after it are then not run.
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got.ok());
    ::grpc::Status st = ToGrpcStatus(got.error());
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.text);
    // The error's own text must equal the status message, so the conversion may add no prefix.
    EXPECT_EQ(got.error().Text(), c.text);
  }
}

// The second service value is not hexadecimal, so success shows that later values are not even
// decoded.
TEST(GetMetaData, FirstValueOfAKeyWins) {
  Metadata md = {{"projectid", H("first")}, {"projectid", H("second")},
                 {"driverid", H("d")},      {"serviceid", H("s")},
                 {"serviceid", "not hex"}};
  auto got = GetMetaData(&md);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->ProjectId, "first");
  EXPECT_EQ(got->ServiceId, "s");
}

TEST(GetMetaData, FromContext) {
  // A context without incoming metadata differs from one with empty metadata.
  auto none = GetMetaData(Context::Background());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(ToGrpcStatus(none.error()).error_code(), StatusCode::DATA_LOSS);

  auto empty = GetMetaData(Context::Background().WithIncomingMetadata({}));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "项目id为空");

  // The field is added after the metadata and must not hide it; HasIncoming follows the parent
  // links to find it.
  Context ctx = Context::Background()
                    .WithIncomingMetadata({{"projectid", H("p")},
                                           {"driverid", H("d")},
                                           {"serviceid", H("s")}})
                    .WithField("module", "x");
  auto got = GetMetaData(ctx);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, (MetaData{"p", "d", "", "s"}));
}

// Byte 0xC3 is quoted as the code point U+00C3, whose UTF-8 form is 0xC0|3 and 0x80|3, that is
// "\xc3\x83". 0xAD counts as not printable and gets no quote.
TEST(DecodeHex, Faults) {
  struct {
    std::string in;
    std::string text;  // empty: decodes
    std::string out;
  } cases[] = {
      {"", "", ""},
      {"00ff7F", "", std::string("\x00\xff\x7f", 3)},
      {"e4b8ade69687", "", "中文"},
      {"abc", "encoding/hex: odd length hex string", ""},
      {"0g1", "encoding/hex: invalid byte: U+0067 'g'", ""},  // bad digit before odd length
      {"ab ", "encoding/hex: invalid byte: U+0020 ' '", ""},
      {"a\x01", "encoding/hex: invalid byte: U+0001", ""},    // not printable: no quote
      {"\xc3\xa9", "encoding/hex: invalid byte: U+00C3 '\xc3\x83'", ""},
      {"0\xad", "encoding/hex: invalid byte: U+00AD", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = DecodeHex(c.in);
    if (c.text.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.text);
    }
  }
  // The round trip mixes multi-byte UTF-8 with ASCII, so bytes above 0x7F must survive both
  // directions.
  EXPECT_EQ(*DecodeHex(EncodeHex("驱动-1")), "驱动-1");
}

// An empty Error means success and maps to OK. A wrapped status error keeps its code, and an error
// with no status inside becomes UNKNOWN with its own text.
TEST(ToGrpcStatus, OtherErrors) {
  EXPECT_TRUE(ToGrpcStatus(Error()).ok());
  auto st = ToGrpcStatus(errors::Wrap(NewStatusError(StatusCode::NOT_FOUND, "x"), "ctx"));
  EXPECT_EQ(st.error_code(), StatusCode::NOT_FOUND);
  auto plain = ToGrpcStatus(errors::New("boom"));
  EXPECT_EQ(plain.error_code(), StatusCode::UNKNOWN);
  EXPECT_EQ(plain.error_message(), "boom");
}

}  // namespace
}  // namespace velqor::metadata
