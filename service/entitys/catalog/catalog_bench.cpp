// Reading the two largest catalogue documents the service handles: a user form of about 80
// keys and a worksheet whose column configuration has 200 properties, by the catalogue's
// twins through our codec beside nlohmann's parse of the same text into a dynamic value.
#include <benchmark/benchmark.h>

#include <string>

#include "service/entitys/catalog/users.h"
#include "service/entitys/catalog/worksheets.h"

namespace {

using velqor::service::entitys::TableSchema;
using velqor::service::entitys::UserSchema;

// The adjacent raw strings are joined into one literal by the compiler, so no single piece is
// valid JSON. An edit has to keep the commas and brackets matching across the ends of the pieces.
std::string UserText() {
  std::string s = R"({"id":"6501f2a0c4b3e10012a1b2c3","name":"alice","old_password":"","new_password":"",)"
                  R"("password2":"","isSuper":false,"isShare":false,"rolesIds":["r1","r2"],)"
                  R"("roles":[{"id":"r1","name":"运维","permission":["table:read","table:write"],)"
                  R"("examineType":"","examineStatus":"","examineObj":null,"examineFinal":""}],)"
                  R"("departmentIds":["d1"],"department":[{"id":"d1","name":"一车间","fullName":"一厂/一车间"}],)"
                  R"("tableSetting":[{"id":"t1","title":"水泵"},{"id":"t2","title":"风机"}],)"
                  R"("tableDataSetting":[{"table":{"id":"t1","title":"水泵"},"selectType":"all","selectRecord":null,"query":{"a":1}}],)"
                  R"("email":"alice@example.com","emailSum":"e1","type":"user","openid":"o1","openName":"al",)"
                  R"("nickName":"小爱","dduserid":"dd1","phone":"13800000000","phoneSum":"p1",)"
                  R"("identificationNumber":"110101199001011234","identificationNumberSum":"i1",)"
                  R"("permission":["a","b","c"],"timeoutTimeUse":"2024-03-05T10:20:30+08:00",)"
                  R"("createTime":"2024-03-05T10:20:30+08:00","adminAccess":true,"pageSetting":{"home":"/d1","size":20},)"
                  R"("extra":{"k":"v"},"industry":"水务","remark":"备注","onlyNode":false,"expireUse":3600,"expires":7200,)"
                  R"("dashboard":{"id":"db1"},"startTime":{"at":"08:00"},"noChildDept":false,"noChildDeptTableData":false,)"
                  R"("disabled":false,"binddingtalk":false,"mainmenu":[{"id":"m1","title":"首页"},{"id":"m2","title":"报警"}],)"
                  R"("shareUserType":"none","warningFilter":[{"level":"high"}],"noOpTimeouttime":"2024-03-05T10:20:30+08:00",)"
                  R"("noOpTimeouttimeAdmin":"2024-03-05T10:20:30+08:00","pwdTimeouttime":"2024-03-05T10:20:30+08:00",)"
                  R"("pwdExpireConfig":{"hasPwdExpire":true,"pwdExpire":90},"pwdExpireConfigSetting":{"unit":"day"},)"
                  R"("errorLoginTimeouttime":"2024-03-05T10:20:30+08:00","errorLoginTimeouttimeAdmin":"2024-03-05T10:20:30+08:00",)"
                  R"("custom":{"c":1},"settings":{"theme":"dark","lang":"zh"},"bindwechatee":false,"wechateeuserid":"w1",)"
                  R"("tableFieldsSetting":{"t1":["a","b"]},"tableSizeSetting":{"t1":20},"status":"ok","isFirstLogin":false,)"
                  R"("allPermission":["x","y"],"sleepTimeouttime":"","examineType":"t","examineStatus":"s",)"
                  R"("examineObj":{"k":"v"},"examineFinal":"f","highSetting":{"ip":["10.0.0.0/8"]},"oldPwdList":["h1","h2"],)"
                  R"("submitTime":"2024-03-05T10:20:30+08:00","modifyTime":"2024-03-05T10:20:30+08:00","diff":"d",)"
                  R"("applicant":"bob","reason":"r","identity":false,"showCloseStatus":"s"})";
  return s;
}

// Generates properties col0 to col199 with the same keys in each. For i = 4 the type is number, as
// 4 % 3 is 1, and the related table is t4; for i = 9 the type is string and the table is t2, as 9
// % 7 is 2.
std::string TableText() {
  std::string props;
  for (int i = 0; i < 200; ++i) {
    // Puts a comma between properties but none before the first, which JSON forbids.
    if (i) props += ",";
    props += "\"col" + std::to_string(i) + R"(":{"title":"列)" + std::to_string(i) +
             R"(","type":")" + (i % 3 ? "number" : "string") + R"(","format":"","relate":{"table":"t)" +
             std::to_string(i % 7) + R"("},"enum":["a","b"],"default":)" + std::to_string(i) + "}";
  }
  // "required" names col0, which the loop above creates in its first round.
  return R"({"id":"6501f2a0c4b3e10012a1b2c3","title":"水泵","schema":{"properties":{)" + props +
         R"(},"required":["col0"]},"permission":{"read":["admin"]},"createTime":"2024-03-05T10:20:30+08:00",)"
         R"("function":["create","update"],"order":1,"showField":"col0","icon":"pump"})";
}

// The caller builds the text before the loop starts, so the cost of making it stays out of the
// measured time.
template <class T>
void DecodeTwin(benchmark::State& st, const std::string& text) {
  for (auto _ : st) {
    // A new value each round means that its construction and destruction are timed too, and that
    // no round finds members filled by an earlier one.
    T v;
    velqor::Error e = velqor::json::Unmarshal(text, v);
    // Marks the run as failed, so the time of a broken decode doesn't pass for a result.
    if (e) st.SkipWithError(e.Text().c_str());
    // Keeps the optimizer from dropping a value that nothing reads.
    benchmark::DoNotOptimize(v);
  }
  // The total is rounds times text length, from which the library derives bytes per second.
  // ParseDynamic uses the same formula, so the two rates can be compared.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}

// Counterpart of DecodeTwin without an error test, because parse throws on malformed text by
// default.
void ParseDynamic(benchmark::State& st, const std::string& text) {
  for (auto _ : st) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}

// Both benchmarks of a pair call the same text function and so read identical bytes. The temporary
// string lives until the call returns, which keeps the reference valid through the loop.
void BM_UserSchemaCodec(benchmark::State& st) { DecodeTwin<UserSchema>(st, UserText()); }
void BM_UserSchemaNlohmann(benchmark::State& st) { ParseDynamic(st, UserText()); }
void BM_TableSchemaCodec(benchmark::State& st) { DecodeTwin<TableSchema>(st, TableText()); }
void BM_TableSchemaNlohmann(benchmark::State& st) { ParseDynamic(st, TableText()); }

// Registration happens during static initialization, before main runs the benchmarks.
BENCHMARK(BM_UserSchemaCodec);
BENCHMARK(BM_UserSchemaNlohmann);
BENCHMARK(BM_TableSchemaCodec);
BENCHMARK(BM_TableSchemaNlohmann);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
