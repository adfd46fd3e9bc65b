// Wire shape of the driver protocol: field numbers as peers encode them, unknown fields, and
// the methods with their streaming kinds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "driver/driver.grpc.pb.h"
#include "driver/driver.pb.h"
#include "errors/text.h"

namespace {

using velqor::text::EncodeHex;

// The expected bytes below were produced by `protoc --encode=driver.<Message>` from the
// equivalent text form, and checked by hand against the field numbers: tag 0a = field 1,
// 12 = 2, 1a = 3, 22 = 4, 2a = 5, each followed by its length.
TEST(DriverWire, RunRequestGoldenBytes) {
  // The JSON command is carried as plain field content. Its length byte is 0c, or 12, although the
  // text has 10 characters, because the Chinese character takes three UTF-8 bytes (e5bc80). The
  // first field's length 24 is hexadecimal for the 36 characters of the id.
  driver::RunRequest m;
  m.set_request("0f8fad5b-d9cb-469f-a165-70867728950e");
  m.set_tableid("t1");
  m.set_id("dev-1");
  m.set_serialno("sn-9");
  m.set_command(R"({"on":"开"})");
  const std::string golden =
      "0a2430663866616435622d643963622d343639662d613136352d373038363737323839353065"
      "120274311a056465762d312204736e2d392a0c7b226f6e223a22e5bc80227d";
  EXPECT_EQ(EncodeHex(m.SerializeAsString()), golden);

  // Parsing the message's own output back checks that the non-ASCII text survives both directions,
  // which the hex comparison alone does not show for the parser.
  driver::RunRequest back;
  ASSERT_TRUE(back.ParseFromString(m.SerializeAsString()));
  EXPECT_EQ(back.command(), R"({"on":"开"})");
}

TEST(DriverWire, BatchRunRequestGoldenBytes) {
  driver::BatchRunRequest m;
  m.set_request("r-2");
  m.set_tableid("t1");
  // Each element of a repeated string has its own 1a tag: 1a0161, then 1a00 for the empty one,
  // then 1a06 with six bytes for two characters. Unlike a singular string, an empty element is not
  // dropped.
  m.add_id("a");
  m.add_id("");  // an empty id still travels, keeping the list's length and order
  m.add_id("设备");
  m.set_serialno("sn");
  m.set_command("[1]");
  EXPECT_EQ(EncodeHex(m.SerializeAsString()),
            "0a03722d32120274311a01611a001a06e8aebee5a4872202736e2a035b315d");
}

// A tag is the field number shifted left by three plus the wire type: 10 is field 2 as a varint,
// 1a is field 3 with a length, and 22 is field 4 with a length, which is data. Parsing must
// succeed although the schema declares neither 2 nor 3.
TEST(DriverWire, RequestSkipsUndeclaredFieldsTwoAndThree) {
  // project "p"; field 2 as a varint 7; field 3 as bytes "xyz"; data "{}".
  const std::string wire("\x0a\x01p\x10\x07\x1a\x03xyz\x22\x02{}", 14);
  driver::Request m;
  ASSERT_TRUE(m.ParseFromString(wire));
  EXPECT_EQ(m.project(), "p");
  EXPECT_EQ(m.data(), "{}");
  // Kept as unknown fields, so a relay passes them on unchanged.
  const auto& unknown = m.GetReflection()->GetUnknownFields(m);
  // Fatal on a mismatch, because the indexed reads below need both entries to exist. They are
  // expected in the order they had on the wire.
  ASSERT_EQ(unknown.field_count(), 2);
  EXPECT_EQ(unknown.field(0).number(), 2);
  EXPECT_EQ(unknown.field(0).varint(), 7u);
  EXPECT_EQ(unknown.field(1).number(), 3);
  EXPECT_EQ(unknown.field(1).length_delimited(), "xyz");
}

TEST(DriverWire, MethodsPathsAndStreamingKinds) {
  struct Row {
    const char* name;
    const char* in;
    const char* out;
    bool stream;  // both client- and server-streaming
  };
  // Rows follow the declaration order in the proto file, since they are compared by index. In
  // streaming rows such as RunStream the input is the result and the output is the request: the
  // caller opens the stream, receives requests on it and sends results back.
  const Row driver_service[] = {
      {"HealthCheck", "driver.HealthCheckRequest", "driver.HealthCheckResponse", false},
      {"Event", "driver.Request", "driver.Response", false},
      {"CommandLog", "driver.Request", "driver.Response", false},
      {"UpdateTableData", "driver.Request", "driver.Response", false},
      {"FindTableData", "driver.TableDataRequest", "driver.Response", false},
      {"SchemaStream", "driver.SchemaResult", "driver.SchemaRequest", true},
      {"StartStream", "driver.StartResult", "driver.StartRequest", true},
      {"RunStream", "driver.RunResult", "driver.RunRequest", true},
      {"WriteTagStream", "driver.RunResult", "driver.RunRequest", true},
      {"BatchRunStream", "driver.BatchRunResult", "driver.BatchRunRequest", true},
      {"DebugStream", "driver.Debug", "driver.Debug", true},
      {"HttpProxyStream", "driver.HttpProxyResult", "driver.HttpProxyRequest", true},
      {"BatchCommand", "api.CreateRequest", "api.Response", false},
      {"ChangeCommand", "api.UpdateRequest", "api.Response", false},
      {"HttpProxy", "driver.ClientHttpProxyRequest", "api.Response", false},
  };
  const Row instance_service[] = {
      {"Query", "api.QueryRequest", "api.Response", false},
      {"Get", "api.GetOrDeleteRequest", "api.Response", false},
      {"Delete", "api.GetOrDeleteRequest", "api.Response", false},
      {"Update", "api.UpdateRequest", "api.Response", false},
      {"Replace", "api.UpdateRequest", "api.Response", false},
      {"Create", "api.CreateRequest", "api.Response", false},
  };
  // The array arrives as a pointer, so its length is lost and n must equal the number of rows. A
  // count mismatch leaves this lambda before an index can run past either list, but the rest of
  // the test still runs.
  auto check = [](const google::protobuf::ServiceDescriptor* svc, const Row* rows, int n) {
    ASSERT_EQ(svc->method_count(), n);
    for (int i = 0; i < n; ++i) {
      const auto* m = svc->method(i);
      SCOPED_TRACE(rows[i].name);
      EXPECT_EQ(m->name(), rows[i].name);
      EXPECT_EQ(m->input_type()->full_name(), rows[i].in);
      EXPECT_EQ(m->output_type()->full_name(), rows[i].out);
      EXPECT_EQ(m->client_streaming(), rows[i].stream);
      EXPECT_EQ(m->server_streaming(), rows[i].stream);
    }
  };
  EXPECT_STREQ(driver::DriverService::service_full_name(), "driver.DriverService");
  const auto* file = driver::RunRequest::descriptor()->file();
  EXPECT_EQ(file->name(), "driver/driver.proto");
  // Counts top-level messages; nested ones are not included.
  EXPECT_EQ(file->message_type_count(), 21);
  // Requires values numbered from 0 without gaps, in declaration order, so in the second list
  // below Run must be 2. Inserting a name in the middle would change the numbers peers already
  // send.
  auto enum_is = [](const google::protobuf::EnumDescriptor* e, std::vector<std::string> names) {
    ASSERT_EQ(e->value_count(), static_cast<int>(names.size()));
    for (int i = 0; i < e->value_count(); ++i) {
      EXPECT_EQ(e->value(i)->name(), names[i]);
      EXPECT_EQ(e->value(i)->number(), i);
    }
  };
  enum_is(driver::HealthCheckResponse::ServingStatus_descriptor(),
          {"UNKNOWN", "SERVING", "NOT_SERVING", "SERVICE_UNKNOWN"});
  enum_is(driver::Error::ErrorCode_descriptor(),
          {"Schema", "Start", "Run", "Write", "BatchRun", "Debug", "Health"});
  check(file->FindServiceByName("DriverService"), driver_service, 15);
  check(file->FindServiceByName("DriverInstanceService"), instance_service, 6);
  // gRPC addresses a method by a slash, the full service name, a slash and the method name; a
  // renamed package, service or method would make existing callers miss it.
  const auto* run = file->FindServiceByName("DriverService")->FindMethodByName("RunStream");
  EXPECT_EQ("/" + run->service()->full_name() + "/" + run->name(), "/driver.DriverService/RunStream");
}

}  // namespace

namespace {

// By default protobuf derives the JSON name by turning snake case into lower camel case, so a
// field table_id would get tableId and fail here. The test thus holds fields of top-level messages
// in both files to names that JSON leaves unchanged.
TEST(DriverWire, JsonNamesEqualFieldNames) {
  for (const auto* file : {driver::RunRequest::descriptor()->file(),
                           api::Response::descriptor()->file()}) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      const auto* msg = file->message_type(i);
      for (int f = 0; f < msg->field_count(); ++f) {
        EXPECT_EQ(msg->field(f)->json_name(), msg->field(f)->name()) << msg->full_name();
      }
    }
  }
  // The loop accepts a new field whose names agree, so these counts are what catches a field added
  // to or removed from the two response messages.
  EXPECT_EQ(api::Response::descriptor()->field_count(), 6);
  EXPECT_EQ(driver::Response::descriptor()->field_count(), 5);
}

}  // namespace
