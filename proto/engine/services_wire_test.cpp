// Wire shape of the platform services' protocols that this service calls: every method's
// path, message types and streaming kind against the generated descriptors, and two golden
// encodings per protocol that declares messages of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "algorithm/algorithm.grpc.pb.h"
#include "dataService/ds.grpc.pb.h"
#include "engine/engine.grpc.pb.h"
#include "errors/text.h"
#include "flow/flow.grpc.pb.h"
#include "live/live.grpc.pb.h"
#include "report/report.grpc.pb.h"
#include "warning/warning.grpc.pb.h"

// Protocols without messages of their own are linked in only when something names them.
extern const void* const kLinked[];
// Taking the addresses of the generated tables forces their object files into the link, and with
// them the static registration that puts these files in the descriptor pool. Without it the
// lookups of flow, report and live methods below could return null. The extern declaration gives
// the const array external linkage, so the compiler cannot drop it as unused.
const void* const kLinked[] = {&descriptor_table_flow_2fflow_2eproto, &descriptor_table_report_2freport_2eproto,
                               &descriptor_table_live_2flive_2eproto};

namespace {

namespace pb = google::protobuf;
using velqor::text::EncodeHex;

// One value stands for both directions. A method that streams one way matches neither kind,
// because the client and server flags are each compared with it.
enum Kind { kUnary, kBidi };

// The type names are full protobuf names, with the package and without a leading dot.
struct Method {
  const char* path;  // "/package.Service/Method"
  const char* in;
  const char* out;
  Kind kind;
};

// Turns a gRPC path into the dotted name the pool uses: "/engine.EngineService/Run" loses its
// first slash and the next one becomes a dot, giving "engine.EngineService.Run". The path must
// therefore contain both slashes. The result is null when the pool has no such method.
const pb::MethodDescriptor* Find(const std::string& path) {
  std::string name = path.substr(1);
  name[name.find('/')] = '.';
  return pb::DescriptorPool::generated_pool()->FindMethodByName(name);
}

TEST(ServicesWire, MethodPathsTypesAndStreamingKinds) {
  // Rows are looked up by name, so their order is free, but each method must appear once because
  // the size of the table enters the sum at the end of the test. In most streaming rows, such as
  // Register, the caller sends responses or results and receives requests.
  const Method rows[] = {
      {"/engine.EngineService/Run", "engine.RunRequest", "engine.RunResponse", kUnary},
      {"/engine.EngineService/Resume", "engine.ResumeRequest", "google.protobuf.Empty", kUnary},
      {"/engine.EngineService/Fail", "engine.FailRequest", "google.protobuf.Empty", kUnary},
      {"/engine.PluginService/HealthCheck", "engine.HealthCheckRequest", "engine.HealthCheckResponse", kUnary},
      {"/engine.PluginService/Register", "engine.FlowResponse", "engine.FlowRequest", kBidi},
      {"/engine.PluginService/DebugStream", "engine.DebugResponse", "engine.DebugRequest", kBidi},
      {"/engine.ExtensionService/HealthCheck", "engine.ExtensionHealthCheckRequest", "engine.ExtensionHealthCheckResponse", kUnary},
      {"/engine.ExtensionService/SchemaStream", "engine.ExtensionResult", "engine.ExtensionSchemaRequest", kBidi},
      {"/engine.ExtensionService/RunStream", "engine.ExtensionResult", "engine.ExtensionRunRequest", kBidi},
      {"/flow.FlowTaskService/Create", "api.CreateRequest", "api.Response", kUnary},
      {"/flow.FlowTaskService/Get", "api.GetOrDeleteRequest", "api.Response", kUnary},
      {"/flow.FlowTaskService/Query", "api.QueryRequest", "api.Response", kUnary},
      {"/flow.FlowTaskService/BatchCreate", "api.CreateRequest", "api.Response", kUnary},
      {"/flow.FlowTaskService/Update", "api.UpdateRequest", "api.Response", kUnary},
      {"/flow.FlowTaskService/Delete", "api.GetOrDeleteRequest", "api.Response", kUnary},
      {"/flow.FlowTaskService/Replace", "api.UpdateRequest", "api.Response", kUnary},
      {"/flow.FlowTaskService/UpdateFilter", "api.UpdateFilter", "api.Response", kUnary},
      {"/flow.FlowService/Query", "api.QueryRequest", "api.Response", kUnary},
      {"/flow.FlowService/Get", "api.GetOrDeleteRequest", "api.Response", kUnary},
      {"/flow.FlowService/Update", "api.UpdateRequest", "api.Response", kUnary},
      {"/flow.FlowService/BatchCreate", "api.CreateRequest", "api.Response", kUnary},
      {"/flow.FlowService/Delete", "api.GetOrDeleteRequest", "api.Response", kUnary},
      {"/flow.FlowService/Replace", "api.UpdateRequest", "api.Response", kUnary},
      {"/flow.FlowTriggerRecordService/Create", "api.CreateRequest", "api.Response", kUnary},
      {"/report.ReportService/Query", "api.QueryRequest", "api.Response", kUnary},
      {"/report.ReportService/Get", "api.GetOrDeleteRequest", "api.Response", kUnary},
      {"/report.ReportService/Create", "api.CreateRequest", "api.Response", kUnary},
      {"/report.ReportService/BatchCreate", "api.CreateRequest", "api.Response", kUnary},
      {"/report.ReportService/Update", "api.UpdateRequest", "api.Response", kUnary},
      {"/report.ReportService/Delete", "api.GetOrDeleteRequest", "api.Response", kUnary},
      {"/report.ReportService/Replace", "api.UpdateRequest", "api.Response", kUnary},
      {"/report.ReportCopyService/Query", "api.QueryRequest", "api.Response", kUnary},
      {"/report.ReportCopyService/BatchCreate", "api.CreateRequest", "api.Response", kUnary},
      {"/report.ReportCopyService/Update", "api.UpdateRequest", "api.Response", kUnary},
      {"/report.ReportCopyService/Delete", "api.GetOrDeleteRequest", "api.Response", kUnary},
      {"/report.ReportCopyService/Replace", "api.UpdateRequest", "api.Response", kUnary},
      {"/warning.WarnService/Query", "warning.QueryWarningRequest", "api.Response", kUnary},
      {"/warning.WarnService/Get", "warning.GetOrDeleteWarningRequest", "api.Response", kUnary},
      {"/warning.WarnService/Create", "api.CreateRequest", "api.Response", kUnary},
      {"/warning.WarnService/BatchCreate", "api.CreateRequest", "api.Response", kUnary},
      {"/warning.RuleService/Query", "api.QueryRequest", "api.Response", kUnary},
      {"/warning.RuleService/BatchCreate", "api.CreateRequest", "api.Response", kUnary},
      {"/warning.RuleService/Update", "api.UpdateRequest", "api.Response", kUnary},
      {"/warning.RuleService/Delete", "api.GetOrDeleteRequest", "api.Response", kUnary},
      {"/warning.RuleService/Replace", "api.UpdateRequest", "api.Response", kUnary},
      {"/dataService.DataService/Proxy", "dataService.Request", "dataService.ProxyResponse", kUnary},
      {"/live.LiveService/Create", "api.CreateRequest", "api.Response", kUnary},
      {"/algorithm.AlgorithmService/HealthCheck", "algorithm.HealthCheckRequest", "algorithm.HealthCheckResponse", kUnary},
      {"/algorithm.AlgorithmService/SchemaStream", "algorithm.SchemaResult", "algorithm.SchemaRequest", kBidi},
      {"/algorithm.AlgorithmService/RunStream", "algorithm.RunResult", "algorithm.RunRequest", kBidi},
      {"/algorithm.AlgorithmService/Run", "algorithm.ClientRunByIdRequest", "api.Response", kUnary},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    const auto* m = Find(r.path);
    // A missing method ends the whole test here, since the checks below dereference m; the trace
    // names the path.
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->input_type()->full_name(), r.in);
    EXPECT_EQ(m->output_type()->full_name(), r.out);
    EXPECT_EQ(m->client_streaming(), r.kind == kBidi);
    EXPECT_EQ(m->server_streaming(), r.kind == kBidi);
  }
  // The data-service twins declare the same eight methods, in the same order.
  const char* eight[][2] = {{"Query", "api.QueryRequest"},     {"Get", "api.GetOrDeleteRequest"},
                            {"Delete", "api.GetOrDeleteRequest"}, {"Update", "api.UpdateRequest"},
                            {"Replace", "api.UpdateRequest"},  {"Create", "api.CreateRequest"},
                            {"CreateMany", "api.CreateRequest"}, {"DeleteMany", "api.QueryRequest"}};
  // Unlike the table above, these methods are compared by position, so reordering them in the
  // proto file fails. The count is asserted first to keep the index within both lists. DeleteMany
  // takes a query, not the request type that Delete uses.
  for (const char* svc : {"dataService.DataGroupService", "dataService.DataInterfaceService"}) {
    const auto* s = pb::DescriptorPool::generated_pool()->FindServiceByName(svc);
    ASSERT_NE(s, nullptr) << svc;
    ASSERT_EQ(s->method_count(), 8) << svc;
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(s->method(i)->name(), eight[i][0]) << svc;
      EXPECT_EQ(s->method(i)->input_type()->full_name(), eight[i][1]) << svc;
      EXPECT_EQ(s->method(i)->output_type()->full_name(), "api.Response") << svc;
    }
  }
  // Nothing beyond the table: the method counts per service add up to it.
  int declared = 0;
  for (const char* file : {"engine/engine.proto", "flow/flow.proto", "report/report.proto", "warning/warning.proto",
                           "dataService/ds.proto", "live/live.proto", "algorithm/algorithm.proto"}) {
    const auto* f = pb::DescriptorPool::generated_pool()->FindFileByName(file);
    ASSERT_NE(f, nullptr) << file;
    for (int i = 0; i < f->service_count(); ++i) declared += f->service(i)->method_count();
  }
  // The table has 51 rows and the two data services add eight methods each, so the files must
  // declare 67 methods together.
  EXPECT_EQ(declared, static_cast<int>(std::size(rows)) + 16);
}

TEST(ServicesWire, EngineFileShapeAndEnums) {
  const auto* f = pb::DescriptorPool::generated_pool()->FindFileByName("engine/engine.proto");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->message_type_count(), 17);
  // Adds up the enums declared directly inside top-level messages; enums at file level or nested
  // deeper are not counted.
  int enums = 0;
  for (int i = 0; i < f->message_type_count(); ++i) enums += f->message_type(i)->enum_type_count();
  EXPECT_EQ(enums, 4);
  // The wire carries field numbers, not names, so this fails if a later field takes up number 4.
  EXPECT_EQ(engine::DebugRequest::descriptor()->FindFieldByNumber(4), nullptr) << "number 4 is left out";
  EXPECT_EQ(engine::HealthCheckResponse::SERVICE_UNKNOWN, 3);
  // The same name has different numbers in the two protocols, 1 here and 2 in algorithm, so a code
  // must be mapped by meaning and not copied as a number.
  EXPECT_EQ(engine::ExtensionError::Run, 1);
  EXPECT_EQ(algorithm::Error::Run, 2);
  // The JSON form of this field differs from its proto name, so readers of the JSON must look for
  // httpCode.
  EXPECT_EQ(dataService::ProxyResponse::descriptor()->FindFieldByName("http_code")->json_name(), "httpCode");
}

// The golden bytes below were produced by `protoc --encode=<package>.<Message>` from the text
// form in the comment and checked by hand: tag 0a = field 1 bytes, 12 = 2, 1a = 3, 22 = 4,
// 2a = 5, 08 = field 1 varint, 38 = field 7 varint, 42 = field 8 bytes.
TEST(ServicesWire, GoldenBytes) {
  // Holds the serialized bytes beside the expected hex, so that one loop can compare messages of
  // different types.
  struct Case {
    const char* name;
    std::string bytes;
    const char* hex;
  };
  // The JSON texts are carried as they stand: {"id":"f1"} is 11 bytes, hence 120b, and {"a":1} is
  // 7, hence 2207.
  engine::RunRequest run;  // projectId "p1" config {"id":"f1"} element {} variables {"a":1}
  run.set_projectid("p1");
  run.set_config(R"({"id":"f1"})");
  run.set_element("{}");
  run.set_variables(R"({"a":1})");
  // With field 1 unset, the bytes begin at tag 12. The message has two characters but six UTF-8
  // bytes, hence 2206.
  engine::FailRequest fail;  // an empty project is not sent
  fail.set_jobid("j-1");
  fail.set_elementid("e2");
  fail.set_errormessage("超时");
  warning::QueryWarningRequest query;
  // This is the four-letter text, not an absent value, so it is sent as 0a04 followed by its
  // letters.
  query.set_query("null");
  query.set_archive("2024");
  warning::GetOrDeleteWarningRequest get;
  get.set_id("w1");  // an empty archive is not sent
  dataService::Request proxy;
  proxy.set_key("k1");
  proxy.set_data("{}");
  dataService::ProxyResponse answer;
  answer.set_status(true);
  answer.set_result("ok");
  // 503 needs two varint bytes, low seven bits first: 503 is 3 * 128 + 119, so 119 with the
  // continuation bit gives f7, then 03. After tag 38 that reads 38f703.
  answer.set_http_code(503);
  answer.set_headers("{}");
  algorithm::ClientRunByIdRequest byId;
  byId.set_id("a1");
  byId.set_data("[1]");
  algorithm::HealthCheckResponse health;
  health.set_status(algorithm::HealthCheckResponse::NOT_SERVING);
  // The new element belongs to health, so it is not deleted here, and it must be filled before
  // health is serialized below. It becomes a nested message of five bytes: 1205, then 0802 for the
  // code and 120178 for the text.
  auto* e = health.add_errors();
  e->set_code(algorithm::Error::Run);
  e->set_message("x");
  const Case cases[] = {
      {"engine.RunRequest", run.SerializeAsString(), "0a027031120b7b226964223a226631227d1a027b7d22077b2261223a317d"},
      {"engine.FailRequest", fail.SerializeAsString(), "12036a2d311a0265322206e8b685e697b6"},
      {"warning.QueryWarningRequest", query.SerializeAsString(), "0a046e756c6c120432303234"},
      {"warning.GetOrDeleteWarningRequest", get.SerializeAsString(), "0a027731"},
      {"dataService.Request", proxy.SerializeAsString(), "0a026b3112027b7d"},
      {"dataService.ProxyResponse", answer.SerializeAsString(), "08012a026f6b38f70342027b7d"},
      {"algorithm.ClientRunByIdRequest", byId.SerializeAsString(), "0a02613112035b315d"},
      {"algorithm.HealthCheckResponse", health.SerializeAsString(), "080212050802120178"},
  };
  // A non-fatal check, so one run reports every message whose bytes differ, by name.
  for (const auto& c : cases) EXPECT_EQ(EncodeHex(c.bytes), c.hex) << c.name;
}

}  // namespace
