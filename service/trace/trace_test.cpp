/*
 * Exercises span recording, export and propagation through the tracer's public calls. The span
 * tests start spans from a Context and then look at one of three things: the JSON the exporter
 * wrote to a temporary stream, the log fields, or the IDs in the returned context. The provider
 * they install is shared by the whole process, so the fixture clears it after each test. The last
 * test uses no spans and feeds header texts straight to the parser, then formats accepted ones
 * back.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "service/trace/trace.h"

namespace velqor::service::trace {
namespace {

using nlohmann::json;

// Reads back everything written to a temporary stream, one JSON document per line.
std::vector<json> Lines(std::FILE* f) {
  // A stream that was just written has to be flushed or repositioned before it may be read; the
  // rewind also moves reading back to the first document.
  std::fflush(f);
  std::rewind(f);
  std::vector<json> out;
  // A line of 65536 bytes or more would reach the parser in pieces, and json::parse throws on a
  // cut document.
  char buf[65536];
  while (std::fgets(buf, sizeof buf, f)) out.push_back(json::parse(buf));
  return out;
}

class TraceTest : public ::testing::Test {
 protected:
  // GoogleTest runs this even when an ASSERT ends the test body early, so the next test starts
  // without a provider.
  void TearDown() override { SetTracerProvider(nullptr); }
};

TEST_F(TraceTest, StdoutExporterWritesOneDocumentPerFinishedSpan) {
  ::setenv("OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=test,service.name=from-env,team=a%20b", 1);
  std::FILE* out = std::tmpfile();
  // The resource variable is removed right after this call, so the resource check further down
  // holds only if the attributes are read during it.
  auto shutdown = InitStdoutExporter("driver", out);
  ::unsetenv("OTEL_RESOURCE_ATTRIBUTES");
  ASSERT_TRUE(shutdown.ok());

  Tracer tracer("velqor/test");
  auto [root_ctx, root] = tracer.Start(Context(), "GET /drivers", SpanKind::kServer,
                                       {{"http.method", std::string("GET")}});
  ASSERT_TRUE(root->recording());
  auto [child_ctx, child] = tracer.Start(root_ctx, "load");
  child->SetAttribute("rows", int64_t{3});
  child->SetAttribute("ratio", 0.5);
  child->SetAttribute("cached", false);
  // The child gets no SetStatus call: recording the error has to produce both the "exception"
  // event and the Error status checked below.
  child->RecordError(errors::New("boom"));
  child->End();
  root->SetStatus(StatusCode::kOk);
  root->End();
  root->End();  // a second end is ignored
  ASSERT_FALSE((*shutdown)(Context()));

  // The stream is still open after the shutdown, and the test reads and closes it itself.
  auto docs = Lines(out);
  std::fclose(out);
  ASSERT_EQ(docs.size(), 2u) << "spans are exported at shutdown, once each";
  // Documents follow the order in which spans ended, so the child comes before the root that
  // started earlier.
  const json& c = docs[0];
  const json& r = docs[1];
  EXPECT_EQ(c["Name"], "load");
  EXPECT_EQ(r["Name"], "GET /drivers");
  EXPECT_EQ(r["SpanKind"], 2);
  EXPECT_EQ(c["SpanContext"]["TraceID"], r["SpanContext"]["TraceID"]);
  EXPECT_EQ(c["Parent"]["SpanID"], r["SpanContext"]["SpanID"]);
  // A root span still has a parent entry, with a trace ID of 32 zeros.
  EXPECT_EQ(r["Parent"]["TraceID"], std::string(32, '0'));
  EXPECT_EQ(r["SpanContext"]["TraceID"].get<std::string>().size(), 32u);
  EXPECT_EQ(r["SpanContext"]["SpanID"].get<std::string>().size(), 16u);
  EXPECT_EQ(r["SpanContext"]["TraceFlags"], "01");
  // JSON arrays compare in order, so the attributes must come out in the order they were set, each
  // with its own type name.
  EXPECT_EQ(c["Attributes"], json::parse(R"([
      {"Key":"rows","Value":{"Type":"INT64","Value":3}},
      {"Key":"ratio","Value":{"Type":"FLOAT64","Value":0.5}},
      {"Key":"cached","Value":{"Type":"BOOL","Value":false}}])"));
  EXPECT_EQ(c["Status"], json::parse(R"({"Code":"Error","Description":"boom"})"));
  EXPECT_EQ(c["Events"][0]["Name"], "exception");
  EXPECT_EQ(r["Status"]["Code"], "Ok");
  EXPECT_EQ(r["InstrumentationLibrary"]["Name"], "velqor/test");
  // The name passed to InitStdoutExporter wins over "from-env", and "a%20b" arrives
  // percent-decoded as "a b".
  EXPECT_EQ(r["Resource"], json::parse(R"([
      {"Key":"deployment.environment","Value":{"Type":"STRING","Value":"test"}},
      {"Key":"service.name","Value":{"Type":"STRING","Value":"driver"}},
      {"Key":"service.version","Value":{"Type":"STRING","Value":"4.0.0"}},
      {"Key":"team","Value":{"Type":"STRING","Value":"a b"}}])"));
  // The times are compared as texts, which matches time order only while both share one layout and
  // zone.
  EXPECT_LE(r["StartTime"].get<std::string>(), c["StartTime"].get<std::string>());

  // After shutdown nothing is exported any more, and nothing breaks.
  auto [late_ctx, late] = tracer.Start(Context(), "late");
  // The stream was closed above, so exporting this span would write to a closed FILE.
  late->End();
}

TEST_F(TraceTest, SpanIdsReachTheLogFields) {
  SetTracerProvider(std::make_shared<TracerProvider>(std::make_shared<StdoutExporter>(std::tmpfile()),
                                                     ProviderOptions{}));
  auto [ctx, span] = Tracer().Start(Context(), "op");
  auto fields = logger::GetFields(ctx);
  // Stops the test when there are fewer than two fields, because the indexing below would run past
  // the end.
  ASSERT_GE(fields.size(), 2u);
  EXPECT_EQ(fields[0].first, "traceId");
  EXPECT_EQ(fields[0].second, span->context().TraceIDHex());
  EXPECT_EQ(fields[1].first, "spanId");
  EXPECT_EQ(fields[1].second, span->context().SpanIDHex());
  // The context holds the very span that Start returned, not a copy of it.
  EXPECT_EQ(SpanFromContext(ctx).get(), span.get());
  span->End();
}

TEST_F(TraceTest, WithoutAProviderSpansRecordNothingButKeepTheRemoteParent) {
  const std::string tp = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  // The same incoming context is used twice, first without and then with a provider, so the two
  // results can be compared.
  Context in = WithRemoteParent(Context(), tp);
  auto [ctx, span] = Tracer().Start(in, "op");
  EXPECT_FALSE(span->recording());
  EXPECT_EQ(ctx.TraceID(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(ctx.SpanID(), "00f067aa0ba902b7");
  // Calls on a span that records nothing must be accepted without effect.
  span->SetAttribute("k", int64_t{1});
  span->End();

  // With a provider, the child continues the remote trace.
  SetTracerProvider(std::make_shared<TracerProvider>(std::make_shared<StdoutExporter>(std::tmpfile()),
                                                     ProviderOptions{}));
  auto [ctx2, child] = Tracer().Start(in, "op");
  EXPECT_EQ(child->context().TraceIDHex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  // The trace ID is inherited, but the child needs a span ID of its own.
  EXPECT_NE(child->context().SpanIDHex(), "00f067aa0ba902b7");
  // 36 characters cover "00-" (3), the trace ID (32) and the next dash (1); what follows starts
  // with the new span ID, which can't be predicted.
  EXPECT_EQ(FormatTraceParent(child->context()).substr(0, 36),
            "00-4bf92f3577b34da6a3ce929d0e0e4736-");
  child->End();
}

TEST_F(TraceTest, TraceParentTexts) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Extra text after the flags is accepted for version 01 but not for 00. The other refused rows
  // have an all-zero ID, upper-case hex, version ff, a trace ID of 31 digits, or no text.
  std::vector<Case> cases = {
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", true},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", true},
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", true},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", false},
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", false},
      {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SpanContext sc;
    EXPECT_EQ(ParseTraceParent(c.text, sc), c.ok) << c.text;
    // 55 is the plain length: 2 + 1 + 32 + 1 + 16 + 1 + 2. The longer version 01 text is checked
    // for acceptance only.
    if (c.ok && c.text.size() == 55) {
      EXPECT_EQ(FormatTraceParent(sc), c.text);
    }
  }
}

}  // namespace
}  // namespace velqor::service::trace
