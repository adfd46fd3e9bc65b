// The catalogue's twins and converters: realistic documents decoded, written back and
// compared; the failure texts of the members, the earlier failing member winning; the
// secrets that never come back out of a stored record; and the value rules of toString,
// times, system variables, alarm kinds and the log's record lists.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "errors/error.h"
#include "service/entitys/catalog/catalog_records.h"
#include "service/util/timex/scoped_tz.h"

namespace velqor::service::entitys {
namespace {

using nlohmann::json;

// A failed read is recorded with EXPECT, not ASSERT, because ASSERT cannot be used in a function
// that returns a value. The test therefore goes on with whatever was read into the twin before the
// failure.
template <class T>
T Decoded(std::string_view text) {
  T v;
  Error e = velqor::json::Unmarshal(text, v);
  EXPECT_FALSE(e) << e.Text();
  return v;
}

// On a failed write the result is the empty text, so the error text is reported here and a
// caller's comparison then fails as well, without a failed result being dereferenced.
template <class T>
std::string Encoded(const T& v) {
  auto r = velqor::json::Marshal(v);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : std::string();
}

// ------------------------------------------------------------------ documents

// Each fixture is a document as the platform's services send it, with the keys that are
// always written present; reading and writing it gives the same document back.
struct Fixture {
  const char* name;
  // Hides the twin's type behind a text-to-text function, so that one table can hold fixtures of
  // different twins.
  std::function<std::string(std::string_view)> round;
  const char* text;
};

// Binds the twin's type at compile time. The closure captures nothing, so it can be called again
// for further texts.
template <class T>
std::function<std::string(std::string_view)> Round() {
  return [](std::string_view t) { return Encoded(Decoded<T>(t)); };
}

// A document here has to contain every key its twin writes even when empty, and must not contain
// an empty value for a key that is left out when empty; otherwise the round trip adds or loses a
// key. That is why the log entry spells out a whole dataSetting with null members, and its user
// carries the empty password and examine keys.
const Fixture kFixtures[] = {
    {"TableSchema", Round<TableSchema>(),
     R"({"id":"6501f2a0c4b3e10012a1b2c3","title":"水泵","schema":{"properties":{"flow":{"title":"流量","type":"number"},"site":{"relate":"site","type":"relate"}},"required":["flow"]},"permission":{"read":["admin"]},"createTime":"2024-03-05T10:20:30+08:00","creator":{"id":"u1","name":"alice","old_password":"","new_password":"","password2":"","sleepTimeouttime":"","examineType":"","examineStatus":"","examineObj":null,"examineFinal":""},"function":["create","update"],"catalog":{"id":"c1","name":"设备"},"defaultProperties":{"id":{"title":"编号"}},"order":1.5,"showField":"name","icon":"pump","draft":{"x":1},"i18nProp":{"en":"Pump"},"languageType":{"zh":true},"dataSource":{"create":"c","createMany":"","delete":"","deleteMany":"","update":"","updateMany":"","replace":"","get":"g","getMany":"","count":""},"activeview":{"v":"grid"}})"},
    {"UserSchema with departments and roles", Round<UserSchema>(),
     R"({"id":"u1","name":"alice","old_password":"","new_password":"","password2":"","isSuper":false,"rolesIds":["r1"],"roles":[{"id":"r1","name":"运维","permission":["table:read"],"disabled":false,"examineType":"","examineStatus":"","examineObj":null,"examineFinal":""}],"departmentIds":["d1","d2"],"department":[{"id":"d1","name":"一车间","dataSetting":[{"table":{"id":"t1","title":"水泵"},"selectType":"some","selectRecord":[{"id":"r9","name":"泵9"}],"query":null}]},{"id":"d2","name":"二车间","parentId":"d1","parent":{"id":"d1"}}],"tableSetting":[{"id":"t1","title":"水泵"}],"email":"a@example.com","phone":"13800000000","permission":["a","b"],"timeoutTimeUse":"2024-03-05T10:20:30Z","pageSetting":{"home":"/d"},"expireUse":3600,"pwdExpireConfig":{"hasPwdExpire":true,"pwdExpire":90},"settings":{"theme":"dark"},"tableFieldsSetting":{"t1":["a"]},"status":"ok","sleepTimeouttime":"","examineType":"t","examineStatus":"s","examineObj":{"k":"v"},"examineFinal":"f","oldPwdList":["x"],"identity":true})"},
    {"FlowSchema", Round<FlowSchema>(),
     R"({"id":"f1","name":"告警转发","flow":{"nodes":[{"id":"n1","type":"trigger"}]},"settings":{"trigger":"event","eventId":"e1"},"type":"event","disable":false,"isDelete":false,"invalid":true,"createTime":"2024-03-05 10:20:30","endTime":"2025-01-01T00:00:00+08:00","publishFlow":[{"v":1}],"status":"published","hasNoPublish":false})"},
    {"ProjectSchema", Round<ProjectSchema>(),
     R"({"id":"p1","name":"一厂","user":{"id":"u1"},"industry":"","status":true,"bgColor":"#fff","createTime":"2024-03-05T10:20:30+08:00","default":false,"url":"http://p1","collections":["a"],"hasSSO":true,"i18nProp":{"en":"Plant 1"}})"},
    {"LogSchema", Round<LogSchema>(),
     R"({"id":"l1","remoteAddr":"10.0.0.1:5000","message":"执行指令","data":{"command":"start","params":{"speed":12}},"table":{"id":"t1"},"user":{"id":"u1","old_password":"","new_password":"","password2":"","sleepTimeouttime":"","examineType":"","examineStatus":"","examineObj":null,"examineFinal":""},"tableData":{"id":"d7"},"tableDatas":[{"id":"d7"},{"id":"d8"}],"dataSetting":{"table":{"id":"","title":""},"selectType":"","selectRecord":null,"query":null},"type":"command","signatures":[{"user":"u2","time":1.7e12}],"authorizers":["u2"]})"},
};

TEST(CatalogDocumentTest, FixturesReadAndWriteBack) {
  for (const auto& f : kFixtures) {
    std::string out = f.round(f.text);
    // Both sides are parsed before comparing, so key order and the spelling of numbers do not
    // count: 12 read as a float equals the integer 12, and 1.7e12 may be written in another form.
    // The order of keys is checked as text in the next test.
    EXPECT_EQ(json::parse(out), json::parse(f.text)) << f.name << "\n" << out;
  }
}

// Keys are written in the twin's order, the always-written ones even when empty.
TEST(CatalogDocumentTest, KeyOrderAndAlwaysWrittenKeys) {
  // Of a default user, just these eight keys are written. The id, name and lists are left out,
  // while examineObj shows as null because it is absent but its key is always written.
  EXPECT_EQ(Encoded(UserSchema{}),
            R"({"old_password":"","new_password":"","password2":"","sleepTimeouttime":"",)"
            R"("examineType":"","examineStatus":"","examineObj":null,"examineFinal":""})");
  EXPECT_EQ(Encoded(RoleSchema{}),
            R"({"examineType":"","examineStatus":"","examineObj":null,"examineFinal":""})");
  // No field of DataSetting is marked OmitEmpty, so an absent list or object appears as null, and
  // the nested table is written with its two empty texts.
  EXPECT_EQ(Encoded(DataSetting{}), R"({"table":{"id":"","title":""},"selectType":"","selectRecord":null,"query":null})");
  EXPECT_EQ(Encoded(DriverEvent{}), R"({"table":"","id":"","eventId":"","time":null,"data":null})");
  // Empty objects and lists are left out, also when present.
  TableSchema t = Decoded<TableSchema>(R"({"title":"x","id":"t","schema":{},"function":[]})");
  // The codec creates the value before it reads the list, so [] counts as present. Converters rely
  // on this to tell an empty list from a missing key.
  EXPECT_TRUE(t.Function.has_value());
  // The writer asks the codec's Empty, which is true for absent and for present but empty, so both
  // members vanish. The input had title before id; the output follows the order of the twin's
  // fields.
  EXPECT_EQ(Encoded(t), R"({"id":"t","title":"x"})");
}

// A value of the wrong JSON type fails the reading; keys differing in letter case are taken.
TEST(CatalogDocumentTest, ReadingRules) {
  LogSchema l;
  // "ID" stands before the member that fails, so its value is already in the twin when the error
  // arises. This shows the matching regardless of letter case and that a failed read keeps what it
  // has read.
  Error e = velqor::json::Unmarshal(R"({"ID":"l1","user":"u1"})", l);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "json: cannot unmarshal string into Go struct field LogSchema.user of type UserSchema");
  EXPECT_EQ(l.Id, "l1");

  // A null time leaves the optional unset, which is not the same as a time of 0.
  DriverEvent a = Decoded<DriverEvent>(R"({"table":"t","id":"d","eventId":"e","time":null,"data":{"v":1}})");
  EXPECT_FALSE(a.UnixTime.has_value());
  DriverEvent b = Decoded<DriverEvent>(R"({"time":1700000000123,"data":[1]})");
  ASSERT_TRUE(b.UnixTime.has_value());
  // Milliseconds of this size do not fit 32 bits; the typed field keeps the integer exactly.
  EXPECT_EQ(*b.UnixTime, 1700000000123);
  // The text holds the integer 1, yet inside a JSON member of any kind it arrives as 1.0. Code
  // that tests such values for an integer type would miss it.
  EXPECT_TRUE(b.Data[0].is_number_float());  // numbers inside "any" values are floats
}

// ------------------------------------------------------------------ failure texts

struct FailureCase {
  const char* name;
  std::function<Error()> run;
  std::string want;  // the whole text, or its start when it ends in ", "
};

// Takes the prepared record by value and passes on just the error; the half-filled twin is
// dropped.
Error FromTable(Table t) {
  TableSchema s;
  return s.FromEntity(&t);
}

// Each entry builds its record inside the lambda, so no case can influence another. The first
// group passes a null record, which has to give a plain error naming the missing thing. The others
// spoil one member, or two to show the order, and expect the member's message followed by the
// cause.
const FailureCase kFailures[] = {
    {"missing event", [] { return EventSchema{}.FromEntity(nullptr); }, "event is nil"},
    {"missing handler", [] { return EventHandlerSchema{}.FromEntity(nullptr); }, "eventHandler is nil"},
    {"missing flow", [] { return FlowSchema{}.FromEntity(nullptr); }, "flow is nil"},
    {"missing theme", [] { return ThemeSchema{}.FromEntity(nullptr); }, "theme is nil"},
    {"missing user", [] { return UserSchema{}.FromEntity(nullptr); }, "user is nil"},
    {"missing dept", [] { return DeptSchema{}.FromEntity(nullptr); }, "dept is nil"},
    {"missing role", [] { return RoleSchema{}.FromEntity(nullptr); }, "role is nil"},
    {"missing catalog", [] { return CatalogSchema{}.FromEntity(nullptr); }, "catalog is nil"},
    {"missing dashboard", [] { return DashboardSchema{}.FromEntity(nullptr); }, "dashboard is nil"},
    {"missing table", [] { return TableSchema{}.FromEntity(nullptr); }, "table is nil"},
    {"missing report", [] { return ReportSchema{}.FromEntity(nullptr); }, "report is nil"},
    {"missing warning", [] { return WarningSchema{}.FromEntity(nullptr); }, "warning is nil"},
    {"missing log", [] { return LogSchema{}.FromEntity(nullptr); }, "log is nil"},
    {"schema not JSON",
     [] {
       Table t;
       t.Schema = "{oops";
       return FromTable(t);
     },
     "table field schema err, "},
    {"two bad members: the earlier wins",
     [] {
       Table t;
       // Neither text is valid JSON. The message must name schema, so the order in which a
       // converter treats its members is visible to callers and changing it changes the reported
       // failure.
       t.Schema = "[1";
       t.Permission = "nope";
       return FromTable(t);
     },
     "table field schema err, "},
    {"nested value of the wrong type",
     [] {
       Table t;
       // Valid JSON of the wrong shape: an object where a list of texts is expected. The decoder's
       // words are fixed in this case, so the whole message is compared.
       t.Function = R"({"a":1})";
       return FromTable(t);
     },
     "table field function err, json: cannot unmarshal object into Go value of type []string"},
    {"empty languageType",
     [] {
       Table t;
       // A column that is set to "" differs from one that is unset. Unset is skipped, as the other
       // table cases show by leaving this column alone, while "" is handed to the decoder and
       // fails as a JSON text that ends too early.
       t.LanguageType = "";
       return FromTable(t);
     },
     "table field LanguageType err, unexpected end of JSON input"},
    {"user settings empty text",
     [] {
       User u;
       u.Settings = "";
       return UserSchema{}.FromEntity(&u);
     },
     "user field settings err, unexpected end of JSON input"},
    {"second department does not convert",
     [] {
       User u;
       // The first department stays default and converts, so the failure belongs to the second
       // one. Positions count from zero, hence [1], and the department's own message follows
       // inside the user's.
       u.Department.resize(2);
       u.Department[1].DataSetting = "{";
       return UserSchema{}.FromEntity(&u);
     },
     "user field department index [1] err, dept field dataSetting err, "},
    {"second user of a dept does not convert",
     [] {
       Dept d;
       d.Users.resize(2);
       // An empty list is valid JSON but not an object. The expected text stops at "of type ",
       // which leaves the spelling of the target type open.
       d.Users[1].Extra = "[]";
       return DeptSchema{}.FromEntity(&d);
     },
     "dept field user index [1] err, user field extra err, json: cannot unmarshal array into Go value of type "},
    {"role submitTime fits no shape",
     [] {
       RoleSchema r;
       // This case goes the other way, from twin to record. Its message begins with roleSchema
       // instead of role, so the text tells which direction failed.
       r.SubmitTime = "soon";
       return r.ToEntity().error();
     },
     "roleSchema field SubmitTime err, "},
    {"flow createTime fits no shape",
     [] {
       FlowSchema f;
       f.CreateTime = "yesterday";
       return f.ToEntity().error();
     },
     "flowSchema field createTime err, "},
    {"catalog i18nProp not JSON",
     [] {
       Catalog c;
       // Bare letters are not a JSON text; a JSON string would need its own quotes.
       c.I18nProp = "zh";
       return CatalogSchema{}.FromEntity(&c);
     },
     "Catalog field I18nProp err, "},
    {"nested alarm of a log",
     [] {
       Log l;
       // The spoiled record is one level down, so the message must carry the log's member first
       // and the alarm's member after it. The text "1" parses as JSON, so it is its kind that does
       // not fit.
       l.WarningObj = std::make_shared<Warning>();
       l.WarningObj->Other = "1";
       return LogSchema{}.FromEntity(&l);
     },
     "log field warning err, warning field other err, "},
    {"alarm kind list does not decode",
     [] {
       Warning w;
       // A plain kind such as "high" is not JSON either and still reads back as it is, as the
       // AlarmKinds test shows. This text opens like a list, so it has to decode as one.
       w.Type = "[1";
       return WarningSchema{}.FromEntity(&w);
     },
     "解序列化报警类型失败:"},
};

TEST(CatalogFailureTest, MessagesOfTheFailingMember) {
  for (const auto& c : kFailures) {
    Error e = c.run();
    // Stops at the first case that reports no error, since there would be no text to compare.
    ASSERT_TRUE(e) << c.name;
    const std::string text = e.Text();
    // Three endings mark an expected text as a mere start: ", " before a cause, ":" after the
    // alarm message, and "of type " before a type name. A new case whose full text happens to end
    // this way would be compared loosely.
    bool prefix = c.want.size() >= 2 && (c.want.ends_with(", ") || c.want.ends_with(":") || c.want.ends_with("of type "));
    if (prefix) {
      // The text must be longer than the expected start, so a message that lost its cause fails
      // here: "table field schema err, " on its own is not enough.
      EXPECT_TRUE(text.starts_with(c.want) && text.size() > c.want.size()) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.want) << c.name;
    }
    // These converters give errors without a response code. The account and project twins, tested
    // below, differ in this.
    EXPECT_EQ(errors::AsResponse(e), nullptr) << c.name << ": a plain error";
  }
}

// The log's time carries the parser's error unwrapped.
TEST(CatalogFailureTest, LogTimeIsTheParsersOwnError) {
  LogSchema l;
  l.Time = "tomorrow";
  auto r = l.ToEntity();
  ASSERT_FALSE(r.ok());
  // The expected text is taken from the parser itself, so a change of its wording does not break
  // this test, while a prefix added by the log's converter does.
  EXPECT_EQ(r.error().Text(), conv::ParseTime("tomorrow").error().Text());
  EXPECT_FALSE(r.error().Text().starts_with("logSchema"));
}

// Accounts and projects fail with response errors of their own codes and fields.
TEST(CatalogFailureTest, AccountAndProjectResponses) {
  struct Case {
    const char* name;
    std::function<Error()> run;
    int64_t code;
    // An empty field means that the response names none, as for a missing record. An empty text
    // means that just the presence of some message is checked, used where the wording comes from
    // the JSON decoder.
    std::string field, text;
  } cases[] = {
      {"account createTime", [] { SpmUserSchema s; s.CreateTime = "word"; return s.ToEntity().error(); },
       110080020, "createTime", conv::ParseTime("word").error().Text()},
      {"account type above a small integer", [] { SpmUserSchema s; s.Type = 70000; return s.ToEntity().error(); },
       110080020, "type", "type 70000 out of range [-32768, 32767]"},
      {"account type below a small integer", [] { SpmUserSchema s; s.Type = -32769; return s.ToEntity().error(); },
       110080020, "type", "type -32769 out of range [-32768, 32767]"},
      {"account missing", [] { return SpmUserSchema{}.FromEntity(nullptr); }, 110080021, "", "用户对象为空"},
      {"account privileges", [] { SpmUser u; u.Privileges = "[\"a\"]"; return SpmUserSchema{}.FromEntity(&u); },
       110080020, "privileges", ""},
      {"project createTime", [] { ProjectSchema p; p.CreateTime = "word"; return p.ToEntity().error(); },
       110050025, "createTime", conv::ParseTime("word").error().Text()},
      {"project i18nProp", [] { Project p; p.I18nProp = "x"; return ProjectSchema{}.FromEntity(&p); },
       110050025, "i18nProp", ""},
      {"project missing", [] { return ProjectSchema{}.FromEntity(nullptr); }, 110050026, "", "项目对象为空"},
  };
  // Each kind has two codes: one for a member that does not convert, with its field named, and one
  // for a missing record. For accounts these are 110080020 and 110080021.
  for (const auto& c : cases) {
    Error e = c.run();
    const auto* r = errors::AsResponse(e);
    // The pointer is null for a plain error, so the case must stop before its members are read.
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(r->StatusCode, 400) << c.name;
    EXPECT_EQ(r->Code, c.code) << c.name;
    EXPECT_EQ(r->Field, c.field) << c.name;
    if (!c.text.empty()) EXPECT_EQ(e.Text(), c.text) << c.name;
    else EXPECT_FALSE(e.Text().empty()) << c.name;
  }
  // The limits themselves are accepted. Together with -32769 and 70000 above, this fixes the range
  // as inclusive at both ends.
  for (int64_t edge : {int64_t{-32768}, int64_t{32767}}) {
    SpmUserSchema s;
    s.Type = edge;
    auto u = s.ToEntity();
    ASSERT_TRUE(u.ok()) << edge;
    EXPECT_EQ(u->Type, edge);
  }
  // The error is kept in a variable so that it outlives the pointer taken from it on the next
  // line.
  Error missing_err = SpmUserSchema{}.FromEntity(nullptr);
  const auto* missing = errors::AsResponse(missing_err);
  ASSERT_NE(missing, nullptr);
  // The response carries an empty object as its data, not null.
  EXPECT_EQ(missing->Data, json::object());
}

// ------------------------------------------------------------------ secrets

TEST(CatalogSecretsTest, StoredButNeverFilledBack) {
  // The way in keeps both secrets, as the record needs them for storing; the way out must drop
  // them. Checking the record first proves that they were there to be dropped.
  UserSchema in = Decoded<UserSchema>(R"({"id":"u1","name":"a","password":"s3cr3t-pass","passwordSum":"s3cr3t-sum"})");
  auto rec = in.ToEntity();
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->Password, "s3cr3t-pass");
  EXPECT_EQ(rec->PasswordSum, "s3cr3t-sum");
  UserSchema out;
  ASSERT_FALSE(out.FromEntity(&*rec));
  std::string text = Encoded(out);
  // The quotes around the key matter: old_password and new_password are always written, so a
  // search for the bare word would find them.
  EXPECT_EQ(text.find("\"password\""), std::string::npos) << text;
  EXPECT_EQ(text.find("passwordSum"), std::string::npos) << text;
  // Searches for the start shared by both secret values, which catches them under whatever key
  // they might be written.
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;

  SpmUserSchema acc = Decoded<SpmUserSchema>(R"({"id":"a1","password":"pw","ak":"AK","sk":"SK"})");
  auto arec = acc.ToEntity();
  ASSERT_TRUE(arec.ok());
  EXPECT_EQ(arec->Sk, "SK");
  SpmUserSchema aout;
  ASSERT_FALSE(aout.FromEntity(&*arec));
  // Of the key pair, ak comes back while sk does not. The record is known to hold "SK", so the
  // empty member is the converter's doing.
  EXPECT_EQ(aout.Ak, "AK");
  EXPECT_TRUE(aout.Sk.empty());
  EXPECT_TRUE(aout.Password.empty());
}

// ------------------------------------------------------------------ value rules

TEST(CatalogValueTest, ToString) {
  // The edge cases are a whole float, which loses its ".0", and 1e21, which must be written out
  // with all its digits. Null, lists and objects give the empty text.
  const struct {
    json v;
    std::string want;
  } cases[] = {
      {nullptr, ""},      {"a1", "a1"},    {true, "true"},     {12.0, "12"},
      {1.5, "1.5"},       {1e21, "1000000000000000000000"}, {-3, "-3"},
      {json::array({1}), ""}, {json::object(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToString(c.v), c.want) << c.v.dump();
  // An 8-bit number goes through the integer branch and gives digits, not a character.
  EXPECT_EQ(ToString(uint8_t{200}), "200");
  // The float is widened to a double first, so the shortest text is that of the double and shows
  // the rounding of 0.1f.
  EXPECT_EQ(ToString(0.1f), "0.10000000149011612");
}

TEST(CatalogValueTest, TimesWholeSecondsWithTheirOffset) {
  using namespace std::chrono;
  // The moment is 2024-03-05 02:20:30 UTC and a half second more. The extra half shows that
  // writing drops the fraction instead of rounding up to 31.
  const auto t = system_clock::time_point(seconds(1709605230) + milliseconds(500));
  // A time is written with its own offset, whatever the process's zone: a local time with the
  // local offset, one read with a zone suffix with that suffix's.
  const struct {
    // In this notation the sign is reversed: CST-8 lies eight hours east of UTC, so its local
    // times are written with +08:00.
    const char* zone;
    // The time is made by a function and not stored in the table, because a local time depends on
    // the zone in force, which is set for each case in the loop.
    std::function<velqor::json::Time()> make;
    const char* want;
  } cases[] = {
      {"CST-8", [&] { return velqor::json::Time(t); }, "2024-03-05T10:20:30+08:00"},
      {"UTC0", [&] { return velqor::json::Time(t); }, "2024-03-05T02:20:30Z"},
      {"CST-8", [&] { return velqor::json::Time(t, 0); }, "2024-03-05T02:20:30Z"},
      {"UTC0", [&] { return velqor::json::Time(t, 8 * 3600); }, "2024-03-05T10:20:30+08:00"},
      // A blank between date and time, and a year and month alone, read as local time.
      {"CST-8", [] { return *conv::ParseTime("2024-03-05 10:20:30"); }, "2024-03-05T10:20:30+08:00"},
      {"CST-8", [] { return *conv::ParseTime("2024-03"); }, "2024-03-01T00:00:00+08:00"},
      {"CST-8", [] { return *conv::ParseTime("2024-03-05T02:20:30.5Z"); }, "2024-03-05T02:20:30Z"},
      {"UTC0", [] { return *conv::ParseTime("2024-03-05T10:20:30+08:00"); }, "2024-03-05T10:20:30+08:00"},
      {"UTC0", [] { return *conv::ParseTime("2024-03-05 10:20:30-05:00"); }, "2024-03-05T10:20:30-05:00"},
  };
  for (const auto& c : cases) {
    // Must stand before the call of make, so that both reading and writing happen in the case's
    // zone.
    util::timex::ScopedTZ tz(c.zone);
    EXPECT_EQ(conv::FormatTime(c.make()), c.want) << c.zone;
  }
  // Through a record and back: FromEntity writes each time with the offset ToEntity read.
  util::timex::ScopedTZ tz("CST-8");
  FlowSchema in;
  in.Id = "f1";
  // Three kinds of offset in one record: zero, +02:00, and none, which means the local one. The
  // zone is CST-8, so writing the first two with +08:00 would betray a lost offset.
  in.CreateTime = "2024-03-05T02:20:30Z";
  in.ModifyTime = "2024-03-05T12:20:30+02:00";
  in.StartTime = "2024-03-05 10:20:30";
  auto flow = in.ToEntity();
  ASSERT_TRUE(flow.ok()) << flow.error().Text();
  FlowSchema out;
  ASSERT_FALSE(out.FromEntity(&*flow));
  EXPECT_EQ(out.CreateTime, "2024-03-05T02:20:30Z");
  EXPECT_EQ(out.ModifyTime, "2024-03-05T12:20:30+02:00");
  EXPECT_EQ(out.StartTime, "2024-03-05T10:20:30+08:00");
}

TEST(CatalogValueTest, FlowExpiresAfterItsEndSecond) {
  using namespace std::chrono;
  // The clock stands 0.9 seconds into second 1700000000, so that an end time at the start of that
  // same second has passed by the exact clock but not by whole seconds.
  ManualClock clock(system_clock::time_point(seconds(1700000000) + milliseconds(900)));
  const struct {
    const char* name;
    seconds end;
    // Before expiry the column's value passes through unchanged, be it false or unset. Past the
    // end second the result is true, even over a stored false.
    std::optional<bool> column, want;
  } cases[] = {
      {"one second before now", seconds(1699999999), false, true},
      {"within the current second", seconds(1700000000), std::nullopt, std::nullopt},
      {"later than now", seconds(1700000001), false, false},
  };
  for (const auto& c : cases) {
    Flow f;
    f.EndTime = system_clock::time_point(c.end);
    f.Invalid = c.column;
    FlowSchema s;
    // The clock is handed in so that the outcome does not depend on when the test runs.
    ASSERT_FALSE(s.FromEntity(&f, clock)) << c.name;
    EXPECT_EQ(s.Invalid, c.want) << c.name;
  }
}

TEST(CatalogValueTest, ConversionMembers) {
  // "parent" gives its text id only when it is an object; a department keeps the object.
  DeptSchema d = Decoded<DeptSchema>(R"({"id":"d","parent":{"id":"p1","name":"x"}})");
  auto drec = d.ToEntity();
  ASSERT_TRUE(drec.ok());
  EXPECT_EQ(drec->Parent, "p1");
  EXPECT_EQ(drec->ParentObj["name"], "x");
  // A parent given as a bare text is not taken for an id; the column stays empty.
  EXPECT_EQ(Decoded<DeptSchema>(R"({"parent":"p1"})").ToEntity()->Parent, "");
  // Record data gives its "id" through toString.
  EXPECT_EQ(Decoded<DashboardSchema>(R"({"tableData":{"id":12}})").ToEntity().TableDataID, "12");
  // The null id goes through ToString and becomes the empty text, not the word null.
  EXPECT_EQ(Decoded<ReportSchema>(R"({"tableData":{"id":null}})").ToEntity()->TableDataID, "");
  // Encoded only when not empty, or whenever present.
  EXPECT_FALSE(Decoded<EventHandlerSchema>(R"({"settings":{}})").ToEntity()->Settings.has_value());
  // The event stores an empty object as "{}", while the handler above leaves the column unset for
  // the same input. The choice is made for each member, so it cannot be unified without changing
  // stored data.
  EXPECT_EQ(Decoded<EventSchema>(R"({"settings":{}})").ToEntity()->Settings, "{}");
  // One document shows three rules: the empty permission list leaves its column unset, the empty
  // mainmenu is stored as "[]", and the given createTime does not reach the record. The record is
  // used again further down.
  auto u = Decoded<UserSchema>(R"({"permission":[],"mainmenu":[],"createTime":"2024-01-01"})").ToEntity();
  ASSERT_TRUE(u.ok());
  EXPECT_FALSE(u->Permission.has_value());
  EXPECT_EQ(u->Mainmenu, "[]");
  EXPECT_FALSE(u->CreateTime.has_value());
  // A theme's config is not optional: an empty text without one, left out when empty.
  EXPECT_EQ(Decoded<ThemeSchema>(R"({"id":"t"})").ToEntity()->Config, "");
  Theme th;
  ThemeSchema ts;
  ASSERT_FALSE(ts.FromEntity(&th));
  EXPECT_FALSE(ts.Config.has_value());
  // A dashboard's "data" is stored only as a non-empty text and comes back as that text.
  EXPECT_EQ(Decoded<DashboardSchema>(R"({"data":"abc"})").ToEntity().Data, "abc");
  // An object under "data" is dropped without an error; the column is set from a text alone.
  EXPECT_FALSE(Decoded<DashboardSchema>(R"({"data":{"a":1}})").ToEntity().Data.has_value());
  Dashboard db;
  db.Data = "abc";
  DashboardSchema dbs;
  ASSERT_FALSE(dbs.FromEntity(&db));
  // The stored text is not valid JSON and still comes back, so it is not decoded on the way out.
  EXPECT_EQ(dbs.Data, "abc");
  // A user record without a password-expiry setting still writes it, zero.
  UserSchema us;
  // Uses the record built earlier, whose document had no expiry setting, so the zero values must
  // come from the converter.
  ASSERT_FALSE(us.FromEntity(&*u));
  EXPECT_NE(Encoded(us).find(R"("pwdExpireConfig":{"hasPwdExpire":false,"pwdExpire":0})"), std::string::npos);
  // A worksheet whose creator does not convert gets an empty creator.
  Table t;
  t.Creator = std::make_shared<User>();
  // The broken text makes the creator's own conversion fail. Unlike a user's department or a log's
  // alarm, this nested failure is not passed on: the worksheet converts and receives a default
  // creator.
  t.Creator->Extra = "[";
  TableSchema tsch;
  ASSERT_FALSE(tsch.FromEntity(&t));
  ASSERT_NE(tsch.Creator, nullptr);
  EXPECT_TRUE(tsch.Creator->Id.empty());
  // A project always names its user, by id alone.
  Project p;
  ProjectSchema ps;
  ASSERT_FALSE(ps.FromEntity(&p));
  // The user appears as {} and not with the password and examine keys that a UserSchema always
  // writes.
  EXPECT_NE(Encoded(ps).find(R"("user":{})"), std::string::npos);
}

TEST(CatalogValueTest, SystemVariableValues) {
  const struct {
    const char* type;
    json value;
    // Numbers are stored in a form of their own that may use an exponent: 1e6 gives "1e+06", where
    // ToString would write all digits. An unknown or empty type stores the empty text and does not
    // fail.
    std::string stored;  // or the failure's text
    bool fails;
    // The value expected after reading the stored text again. It can differ from the input: the
    // boolean 0 comes back as false. Failing cases stop before it is used.
    json back;
  } cases[] = {
      {"number", 2.5, "2.5", false, 2.5},
      {"number", 1e6, "1e+06", false, 1e6},
      {"number", 1.5e-5, "1.5e-05", false, 1.5e-5},
      {"number", "x", "传入值不是数字", true, nullptr},
      {"boolean", true, "true", false, true},
      {"boolean", 0, "false", false, false},
      {"boolean", "yes", "传入值不是布尔类型", true, nullptr},
      {"date", 3.0, "传入值不是时间字符串", true, nullptr},
      {"date", "2024-01-01", "2024-01-01", false, "2024-01-01"},
      {"array", json::array({1.0, "a"}), R"([1,"a"])", false, json::array({1.0, "a"})},
      {"array", "a", "传入值不是数组", true, nullptr},
      {"object", json::array(), "传入值不是对象", true, nullptr},
      {"string", 1.0, "传入值不是字符串", true, nullptr},
      {"color", "red", "", false, nullptr},
      {"", "ignored", "", false, nullptr},
  };
  for (const auto& c : cases) {
    SystemVariableSchema s;
    s.Type = c.type;
    s.Value = c.value;
    auto r = s.ToEntity();
    // A failing case has no record, so the rest of the loop body, which reads the result, must be
    // skipped.
    if (c.fails) {
      ASSERT_FALSE(r.ok()) << c.type << " " << c.value.dump();
      EXPECT_EQ(r.error().Text(), c.stored);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Value, c.stored) << c.type << " " << c.value.dump();
    SystemVariableSchema back;
    ASSERT_FALSE(back.FromEntity(&*r));
    EXPECT_EQ(back.Value, c.back) << c.type;
  }
  // A stored text that does not read as its type gives no value and no failure.
  SystemVariable v;
  v.Type = "boolean";
  // The two directions differ: "yes" given as a new boolean is refused, but the same text already
  // stored reads as null, so one bad row does not fail the conversion.
  v.Value = "yes";
  SystemVariableSchema s;
  ASSERT_FALSE(s.FromEntity(&v));
  EXPECT_TRUE(s.Value.is_null());
}

TEST(CatalogValueTest, AlarmKinds) {
  // A list is stored as JSON text and comes back as a list. A number is stored through its text,
  // so 3.0 becomes "3" and returns as a text, not as a number.
  const struct {
    json type;
    std::string stored;
    json back;
  } cases[] = {
      {"high", "high", "high"},
      {json::array({"a", "b"}), R"(["a","b"])", json::array({"a", "b"})},
      {3.0, "3", "3"},
  };
  for (const auto& c : cases) {
    WarningSchema w;
    w.Type = c.type;
    auto r = w.ToEntity();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Type, c.stored);
    WarningSchema back;
    ASSERT_FALSE(back.FromEntity(&*r));
    EXPECT_EQ(back.Type, c.back);
  }
  // Without a kind the column is unset, not the empty text or "null".
  EXPECT_FALSE(WarningSchema{}.ToEntity()->Type.has_value());
}

// "tableDatas" is written as id texts and read back from that form and from objects.
TEST(CatalogValueTest, LogTableDatasBothForms) {
  // Four elements give two ids. "a" is kept and 7 becomes "7", while the element without an id and
  // the one with a null id both give the empty text and are left out.
  auto rec = Decoded<LogSchema>(R"({"tableDatas":[{"id":"a"},{"name":"x"},{"id":7},{"id":null}]})").ToEntity();
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->TableDatas, R"(["a","7"])");
  const struct {
    const char* stored;
    std::string want;
  } cases[] = {
      {R"(["a","7"])", R"([{"id":"a"},{"id":"7"}])"},
      {R"([{"id":"a","n":1}])", R"([{"id":"a","n":1}])"},
  };
  // Stored id texts become objects holding just an id, and stored objects keep their other members
  // such as n. The comparison is by exact text here.
  for (const auto& c : cases) {
    Log l;
    l.TableDatas = c.stored;
    LogSchema s;
    ASSERT_FALSE(s.FromEntity(&l)) << c.stored;
    EXPECT_EQ(Encoded(s.TableDatas), c.want);
  }
  Log bad;
  // The element is neither a text nor an object, so the column is refused as a whole.
  bad.TableDatas = "[1]";
  EXPECT_TRUE(LogSchema{}.FromEntity(&bad).Text().starts_with("log field TableDatas err, "));
  // A log without a loaded user still names it by the column; "confirmUser" does not.
  Log l;
  l.UserID = "u1";
  l.ConfirmUserID = "u2";
  LogSchema s;
  ASSERT_FALSE(s.FromEntity(&l));
  // The user is built from the id column alone. The same is not done for confirmUser, which stays
  // absent although its column is set.
  ASSERT_NE(s.User, nullptr);
  EXPECT_EQ(s.User->Id, "u1");
  EXPECT_EQ(s.ConfirmUser, nullptr);
  EXPECT_NE(Encoded(s).find(R"("dataSetting":{"table":{"id":"","title":""},"selectType":"","selectRecord":null,"query":null})"),
            std::string::npos);
}

// Loaded records that point back at each other end in an error, not in endless recursion.
TEST(CatalogValueTest, CycleOfLoadedRecordsFails) {
  // The event owns a handler that owns the event, so following the records would go round without
  // end. The nesting limit has to turn this into an error.
  auto ev = std::make_shared<Event>();
  ev->Id = "e1";
  EventHandler h;
  h.EventObj = ev;
  ev->Handlers.push_back(h);
  ev->Handlers[0].EventObj = ev;  // the handler's event is the event again
  EventSchema s;
  Error e = s.FromEntity(ev.get());
  // Runs before the assertion, because a failing ASSERT leaves the test at once and the event
  // would then keep itself alive through its own handler.
  ev->Handlers.clear();  // break the cycle so the records are freed
  ASSERT_TRUE(e);
  // Each level puts its member's message in front of the nested one, so the text repeats this pair
  // many times. Checking the first round is enough and does not depend on the limit's value.
  EXPECT_TRUE(e.Text().starts_with("event field handlers index [0] err, eventHandler field event err, "));
}

}  // namespace
}  // namespace velqor::service::entitys
