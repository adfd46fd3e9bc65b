// A small tracer after OpenTelemetry's model: spans with 16-byte trace ids and 8-byte span
// ids, a parent, a kind, attributes, events and a status, handed when they end to the
// process-wide provider, which batches them to an exporter on a task of its own.
//
// The one tracer of the process: both servers' chains start a server span per request or unary
// call here (when Trace.Enable is set), and the platform client a client span per call.
//
// Without an installed provider, Start makes no span: the returned context keeps the
// parent's ids (so a trace that came in from another service still shows in the logs) and
// the span does nothing. A started span's ids are put into the context with
// Context::WithTrace, which is where the logger reads "traceId" and "spanId".
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "errors/error.h"

namespace velqor::service::trace {

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

struct SpanContext {
  TraceID trace_id{};
  SpanID span_id{};
  uint8_t flags = 0;  // bit 0: sampled
  bool remote = false;

  bool valid() const;
  std::string TraceIDHex() const;
  std::string SpanIDHex() const;
};

enum class SpanKind { kUnspecified = 0, kInternal = 1, kServer = 2, kClient = 3, kProducer = 4, kConsumer = 5 };
enum class StatusCode { kUnset = 0, kError = 1, kOk = 2 };

using Value = std::variant<bool, int64_t, double, std::string>;
struct Attribute {
  std::string key;
  Value value;
};

struct SpanEvent {
  std::string name;
  std::chrono::system_clock::time_point time;
  std::vector<Attribute> attributes;
};

// Everything a finished span hands to the exporter.
struct SpanData {
  std::string name;
  SpanContext context;
  SpanContext parent;
  SpanKind kind = SpanKind::kInternal;
  std::chrono::system_clock::time_point start, end;
  std::vector<Attribute> attributes;
  std::vector<SpanEvent> events;
  StatusCode status = StatusCode::kUnset;
  std::string status_description;
  std::string scope;  // the tracer's name
  std::vector<Attribute> resource;
};

class Exporter {
 public:
  virtual ~Exporter() = default;
  virtual Error Export(const std::vector<SpanData>& spans) = 0;
  virtual Error Shutdown() { return {}; }
};

// Writes each span as one JSON document (one line) to a stream.
class StdoutExporter final : public Exporter {
 public:
  explicit StdoutExporter(std::FILE* out = stdout) : out_(out) {}
  Error Export(const std::vector<SpanData>& spans) override;

 private:
  std::mutex mu_;
  std::FILE* out_;
};

// One span document, as StdoutExporter writes it.
std::string SpanToJSON(const SpanData& s);

struct ProviderOptions {
  std::vector<Attribute> resource;
  size_t max_queue = 2048;
  size_t max_batch = 512;
  std::chrono::milliseconds export_interval{5000};
};

// Hands finished spans to the exporter in batches, on a task of its own.
class TracerProvider {
 public:
  TracerProvider(std::shared_ptr<Exporter> exporter, ProviderOptions opts);
  ~TracerProvider();
  TracerProvider(const TracerProvider&) = delete;
  TracerProvider& operator=(const TracerProvider&) = delete;

  // Exports what is queued and stops; later spans are dropped. Waits until done or ctx ends.
  Error Shutdown(const Context& ctx);
  // Exports what is queued now.
  Error ForceFlush(const Context& ctx);

  void OnEnd(SpanData s);
  const std::vector<Attribute>& resource() const { return opts_.resource; }

 private:
  void Run();

  std::shared_ptr<Exporter> exporter_;
  ProviderOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_, flushed_cv_;
  std::deque<SpanData> queue_;
  uint64_t flush_requested_ = 0, flush_done_ = 0;
  bool stop_ = false;
  bool stopped_ = false;
  Error last_err_;
  std::thread thread_;
};

// Installs the process-wide provider (null uninstalls it).
void SetTracerProvider(std::shared_ptr<TracerProvider> p);
std::shared_ptr<TracerProvider> GetTracerProvider();

class Span {
 public:
  // Non-recording spans ignore every call.
  bool recording() const { return provider_ != nullptr; }
  const SpanContext& context() const { return data_.context; }

  void SetAttribute(std::string key, Value v);
  void AddEvent(std::string name, std::vector<Attribute> attrs = {});
  // Records the error as an "exception" event and sets the status to error.
  void RecordError(const Error& err);
  void SetStatus(StatusCode code, std::string description = {});
  void SetName(std::string name);
  // Ends the span once; later calls do nothing.
  void End();

  Span(std::shared_ptr<TracerProvider> provider, SpanData data)
      : provider_(std::move(provider)), data_(std::move(data)) {}

 private:
  std::shared_ptr<TracerProvider> provider_;
  std::mutex mu_;
  bool ended_ = false;
  SpanData data_;
};

class Tracer {
 public:
  explicit Tracer(std::string name = {}) : name_(std::move(name)) {}
  // Starts a span under the context's span (or remote parent); returns the context that
  // carries it.
  std::pair<Context, std::shared_ptr<Span>> Start(const Context& parent, std::string name,
                                                  SpanKind kind = SpanKind::kInternal,
                                                  std::vector<Attribute> attrs = {}) const;

 private:
  std::string name_;
};

// The span the context carries, or a non-recording one.
std::shared_ptr<Span> SpanFromContext(const Context& ctx);
// The span context the context carries (a local span or a remote parent), invalid when none.
SpanContext SpanContextFromContext(const Context& ctx);

// W3C trace context: "traceparent" = "00-<32 hex>-<16 hex>-<2 hex>".
inline constexpr char kTraceParent[] = "traceparent";
std::string FormatTraceParent(const SpanContext& sc);
bool ParseTraceParent(std::string_view text, SpanContext& out);
// A context whose parent is the remote span named by the text; unchanged when it is invalid.
Context WithRemoteParent(const Context& ctx, std::string_view traceparent);

// Sets up tracing to standard output: the resource of the environment's
// OTEL_RESOURCE_ATTRIBUTES and OTEL_SERVICE_NAME merged with service.name = server_name and
// service.version = "4.0.0", a batching provider over a StdoutExporter, installed
// process-wide. Returns the provider's shutdown function. `out` is for tests.
using ShutdownFunc = std::function<Error(const Context&)>;
Result<ShutdownFunc> InitStdoutExporter(const std::string& server_name, std::FILE* out = stdout);

inline constexpr char kServiceVersion[] = "4.0.0";
inline constexpr char kSchemaURL[] = "https://opentelemetry.io/schemas/1.21.0";

}  // namespace velqor::service::trace
