/*
 * Creates spans, batches the finished ones to an exporter on a background thread, and carries
 * trace ids between services. Tracer::Start takes its parent from the context and returns a new
 * context holding the span; Span::End passes a copy of the data to TracerProvider::OnEnd, and Run
 * drains that queue into the exporter. Each provider has one mutex for its queue and its stop and
 * flush counters, each span has its own, and a separate one guards the installed provider.
 * InitStdoutExporter ties these together, and the function it returns should run before exit so
 * that queued spans are written.
 */
#include "service/trace/trace.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "errors/format.h"
#include "errors/text.h"
#include "json/json.h"

namespace velqor::service::trace {

namespace {

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& a) {
  return text::EncodeHex(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}

std::string Hex(uint8_t b) {
  std::string s;
  text::AppendHexByte(s, b);
  return s;
}

// Upper case is not valid in a traceparent.
int HexDigit(char c) { return c >= 'A' && c <= 'F' ? -1 : text::HexDigit(c); }

template <size_t N>
bool FromHex(std::string_view s, std::array<uint8_t, N>& out) {
  // The length must be exactly two digits per byte. When a bad digit turns up later, `out` may
  // already be partly filled, so callers use it only on true. "4f" gives 4 * 16 + 15 = 79.
  if (s.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int hi = HexDigit(s[2 * i]), lo = HexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& a) {
  return std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
}

// Context keys: the local span, and a remote parent.
const char kSpanKey = 's';
// The context calls are given the addresses of these two constants, so it is the separate objects
// that tell the keys apart, not the letters in them.
const char kRemoteKey = 'r';

std::mutex& ProviderMu() {
  static std::mutex mu;
  return mu;
}
// Null until a provider is installed. Hold ProviderMu() while reading or replacing it.
std::shared_ptr<TracerProvider>& ProviderSlot() {
  static std::shared_ptr<TracerProvider> p;
  return p;
}

nlohmann::json ValueJSON(const Value& v) {
  nlohmann::json j;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Each value is written with a type tag, so the integer 3 becomes
        // {"Type":"INT64","Value":3}. The last branch takes the only alternative left, the string.
        if constexpr (std::is_same_v<T, bool>) j = {{"Type", "BOOL"}, {"Value", x}};
        else if constexpr (std::is_same_v<T, int64_t>) j = {{"Type", "INT64"}, {"Value", x}};
        else if constexpr (std::is_same_v<T, double>) j = {{"Type", "FLOAT64"}, {"Value", x}};
        else j = {{"Type", "STRING"}, {"Value", x}};
      },
      v);
  return j;
}

nlohmann::json AttrsJSON(const std::vector<Attribute>& attrs) {
  // An empty list is written as null, not as [].
  if (attrs.empty()) return nullptr;
  nlohmann::json a = nlohmann::json::array();
  for (const auto& at : attrs) {
    nlohmann::json item = nlohmann::json::object();
    item["Key"] = at.key;
    item["Value"] = ValueJSON(at.value);
    a.push_back(std::move(item));
  }
  return a;
}

nlohmann::json SpanContextJSON(const SpanContext& sc) {
  return {{"TraceID", sc.TraceIDHex()},
          {"SpanID", sc.SpanIDHex()},
          {"TraceFlags", Hex(sc.flags)},
          {"TraceState", ""},
          {"Remote", sc.remote}};
}

const char* StatusName(StatusCode c) {
  switch (c) {
    case StatusCode::kError: return "Error";
    case StatusCode::kOk: return "Ok";
    default: return "Unset";
  }
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

void Upsert(std::vector<Attribute>& attrs, Attribute a) {
  // Keeps keys unique: a repeated key takes the new value but holds its first position. The search
  // is linear.
  for (auto& x : attrs) {
    if (x.key == a.key) {
      x.value = std::move(a.value);
      return;
    }
  }
  attrs.push_back(std::move(a));
}

}  // namespace

bool SpanContext::valid() const { return !AllZero(trace_id) && !AllZero(span_id); }
std::string SpanContext::TraceIDHex() const { return Hex(trace_id); }
std::string SpanContext::SpanIDHex() const { return Hex(span_id); }

// --- export ----------------------------------------------------------------------------

std::string SpanToJSON(const SpanData& s) {
  // Keys in the order the span model lists them, so the documents read top-down.
  nlohmann::ordered_json j;
  j["Name"] = s.name;
  j["SpanContext"] = SpanContextJSON(s.context);
  j["Parent"] = SpanContextJSON(s.parent);
  j["SpanKind"] = static_cast<int>(s.kind);
  j["StartTime"] = json::FormatRFC3339Nano(s.start);
  j["EndTime"] = json::FormatRFC3339Nano(s.end);
  j["Attributes"] = AttrsJSON(s.attributes);
  if (s.events.empty()) {
    j["Events"] = nullptr;
  } else {
    nlohmann::json evs = nlohmann::json::array();
    for (const auto& e : s.events) {
      evs.push_back({{"Name", e.name},
                     {"Attributes", AttrsJSON(e.attributes)},
                     {"DroppedAttributeCount", 0},
                     {"Time", json::FormatRFC3339Nano(e.time)}});
    }
    j["Events"] = evs;
  }
  j["Links"] = nullptr;
  j["Status"] = {{"Code", StatusName(s.status)}, {"Description", s.status_description}};
  j["DroppedAttributes"] = 0;
  j["DroppedEvents"] = 0;
  j["DroppedLinks"] = 0;
  j["ChildSpanCount"] = 0;
  j["Resource"] = AttrsJSON(s.resource);
  j["InstrumentationLibrary"] = {{"Name", s.scope}, {"Version", ""}, {"SchemaURL", ""}};
  // With indent -1 the document has no line breaks, which keeps one span to a line. The replace
  // handler substitutes invalid UTF-8 in names or attributes, where the default handler would
  // throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Error StdoutExporter::Export(const std::vector<SpanData>& spans) {
  // The whole batch is formatted before the lock is taken and then written with one call, so
  // concurrent Export calls on this exporter don't mix their lines.
  std::string text;
  for (const auto& s : spans) {
    text += SpanToJSON(s);
    text += '\n';
  }
  std::lock_guard lk(mu_);
  if (std::fwrite(text.data(), 1, text.size(), out_) != text.size()) {
    return errors::New("trace export: write failed");
  }
  std::fflush(out_);
  return {};
}

// --- provider --------------------------------------------------------------------------

TracerProvider::TracerProvider(std::shared_ptr<Exporter> exporter, ProviderOptions opts)
    : exporter_(std::move(exporter)), opts_(std::move(opts)) {
  // Started in the body, once every member is initialised, because Run uses the mutex, the queue
  // and the options at once.
  thread_ = std::thread([this] { Run(); });
}

TracerProvider::~TracerProvider() { (void)Shutdown(Context::Background()); }

void TracerProvider::OnEnd(SpanData s) {
  std::lock_guard lk(mu_);
  if (stop_ || queue_.size() >= opts_.max_queue) return;  // full: drop rather than block
  queue_.push_back(std::move(s));
  // Smaller amounts don't wake the thread; they wait for the export interval, a flush or the
  // shutdown.
  if (queue_.size() >= opts_.max_batch) cv_.notify_all();
}

void TracerProvider::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    // The result of the wait is ignored on purpose of the loop: a timeout also goes on to drain
    // the queue, so a few spans don't sit there until a batch fills.
    cv_.wait_for(lk, opts_.export_interval, [&] {
      return stop_ || queue_.size() >= opts_.max_batch || flush_requested_ != flush_done_;
    });
    // Taken before draining, because requests can arrive while the lock is released. If this reads
    // 3 and a fourth request comes during an export, flush_done_ becomes 3 and the mismatch starts
    // another pass at once.
    uint64_t flush_target = flush_requested_;
    while (!queue_.empty()) {
      // With the default max_batch of 512, a queue of 1200 spans leaves as 512, 512 and 176. Spans
      // queued during an export are picked up by the same loop.
      size_t n = std::min(queue_.size(), opts_.max_batch);
      std::vector<SpanData> batch(std::make_move_iterator(queue_.begin()),
                                  std::make_move_iterator(queue_.begin() + n));
      queue_.erase(queue_.begin(), queue_.begin() + n);
      // The lock is released during the export, so a thread that ends a span doesn't wait for the
      // exporter's output.
      lk.unlock();
      Error err = exporter_->Export(batch);
      lk.lock();
      // Only the latest failure is kept, until ForceFlush or Shutdown collects it. The failed
      // batch isn't queued again.
      if (err) last_err_ = err;
    }
    flush_done_ = flush_target;
    flushed_cv_.notify_all();
    // Tested after the drain, so spans queued before the stop are still exported. OnEnd refuses
    // new ones once stop_ is set, which lets the drain come to an end.
    if (stop_) break;
  }
  stopped_ = true;
  flushed_cv_.notify_all();
}

Error TracerProvider::ForceFlush(const Context& ctx) {
  std::unique_lock lk(mu_);
  if (stopped_) return {};
  // Each call takes its own number and waits until flush_done_ reaches it, so several callers can
  // wait at the same time.
  uint64_t target = ++flush_requested_;
  cv_.notify_all();
  while (flush_done_ < target && !stopped_) {
    if (ctx.Done()) return ctx.Err();
    // The short wait bounds how long a finished context goes unnoticed, since nothing here signals
    // the condition variable when ctx ends.
    flushed_cv_.wait_for(lk, std::chrono::milliseconds(20));
  }
  // Hands over the stored error and clears it. It may come from an earlier timed export, not from
  // this flush.
  return std::exchange(last_err_, Error());
}

Error TracerProvider::Shutdown(const Context& ctx) {
  {
    std::unique_lock lk(mu_);
    if (!stop_) {
      stop_ = true;
      cv_.notify_all();
    }
    while (!stopped_) {
      // Returning early leaves stop_ set and the thread still draining. A later call, such as the
      // destructor's with a background context, resumes the wait and joins.
      if (ctx.Done()) return ctx.Err();
      flushed_cv_.wait_for(lk, std::chrono::milliseconds(20));
    }
  }
  // After an earlier join the thread is no longer joinable, so a repeated Shutdown skips this.
  // Joining first also ensures that no Export is running when the exporter is shut down.
  if (thread_.joinable()) thread_.join();
  Error err;
  {
    std::lock_guard lk(mu_);
    err = std::exchange(last_err_, Error());
  }
  if (exporter_) {
    // An export error collected above takes precedence over one from the exporter's own shutdown.
    if (Error e = exporter_->Shutdown(); e && !err) err = e;
  }
  return err;
}

void SetTracerProvider(std::shared_ptr<TracerProvider> p) {
  std::lock_guard lk(ProviderMu());
  ProviderSlot() = std::move(p);
}

std::shared_ptr<TracerProvider> GetTracerProvider() {
  std::lock_guard lk(ProviderMu());
  // Returns a shared copy, so the provider stays alive for the caller even if another one is
  // installed meanwhile.
  return ProviderSlot();
}

// --- spans -----------------------------------------------------------------------------

void Span::SetAttribute(std::string key, Value v) {
  // Needs no lock, as provider_ is set in the constructor and not changed afterwards; the same
  // holds in the other span methods.
  if (!recording()) return;
  std::lock_guard lk(mu_);
  if (!ended_) Upsert(data_.attributes, {std::move(key), std::move(v)});
}

void Span::AddEvent(std::string name, std::vector<Attribute> attrs) {
  if (!recording()) return;
  std::lock_guard lk(mu_);
  if (!ended_) data_.events.push_back({std::move(name), std::chrono::system_clock::now(), std::move(attrs)});
}

void Span::RecordError(const Error& err) {
  if (!recording() || !err) return;
  // Both calls lock mu_ themselves, so this method must not hold it: the mutex isn't recursive. On
  // a span already marked Ok the event is added but the status stays Ok.
  AddEvent("exception", {{"exception.message", err.Text()}});
  SetStatus(StatusCode::kError, err.Text());
}

void Span::SetStatus(StatusCode code, std::string description) {
  if (!recording()) return;
  std::lock_guard lk(mu_);
  if (ended_) return;
  // Ok is final; an error keeps its description only.
  if (data_.status == StatusCode::kOk) return;
  // Until Ok is set the last call wins, and a code other than error clears an earlier description.
  data_.status = code;
  data_.status_description = code == StatusCode::kError ? std::move(description) : std::string();
}

void Span::SetName(std::string name) {
  if (!recording()) return;
  std::lock_guard lk(mu_);
  if (!ended_) data_.name = std::move(name);
}

void Span::End() {
  if (!recording()) return;
  SpanData done;
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    ended_ = true;
    data_.end = std::chrono::system_clock::now();
    // Copied, not moved, so context() still returns the ids after the end. The hand-over happens
    // outside the span's lock, which is then never held together with the provider's.
    done = data_;
  }
  provider_->OnEnd(std::move(done));
}

SpanContext SpanContextFromContext(const Context& ctx) {
  // A local span wins over a remote parent, even when the remote one was added to the context
  // later.
  if (auto* s = ctx.ValueAs<std::shared_ptr<Span>>(&kSpanKey)) return (*s)->context();
  if (auto* r = ctx.ValueAs<SpanContext>(&kRemoteKey)) return *r;
  return {};
}

std::shared_ptr<Span> SpanFromContext(const Context& ctx) {
  if (auto* s = ctx.ValueAs<std::shared_ptr<Span>>(&kSpanKey)) return *s;
  SpanData d;
  d.context = SpanContextFromContext(ctx);
  return std::make_shared<Span>(nullptr, std::move(d));
}

std::pair<Context, std::shared_ptr<Span>> Tracer::Start(const Context& parent, std::string name,
                                                        SpanKind kind,
                                                        std::vector<Attribute> attrs) const {
  SpanContext psc = SpanContextFromContext(parent);
  auto provider = GetTracerProvider();
  if (!provider) {
    SpanData d;
    d.context = psc;
    return {parent, std::make_shared<Span>(nullptr, std::move(d))};
  }
  SpanData d;
  d.name = std::move(name);
  d.kind = kind;
  d.parent = psc;
  // A valid parent passes its trace id on; without one the span starts a new trace with random
  // bytes, and its parent field stays all zero. The span id is new in both cases.
  d.context.trace_id = psc.valid() ? psc.trace_id : TraceID{};
  if (!psc.valid()) ids::RandomBytes(d.context.trace_id.data(), d.context.trace_id.size());
  ids::RandomBytes(d.context.span_id.data(), d.context.span_id.size());
  // Marks the span as sampled whatever the parent's flags say.
  d.context.flags = 1;
  d.start = std::chrono::system_clock::now();
  d.attributes = std::move(attrs);
  d.scope = name_;
  d.resource = provider->resource();
  // The span shares ownership of the provider, so End can still reach it after another provider is
  // installed.
  auto span = std::make_shared<Span>(provider, std::move(d));
  const SpanContext& sc = span->context();
  Context ctx = parent.WithValue(&kSpanKey, span).WithTrace(sc.TraceIDHex(), sc.SpanIDHex());
  return {ctx, span};
}

// --- propagation -----------------------------------------------------------------------

std::string FormatTraceParent(const SpanContext& sc) {
  if (!sc.valid()) return {};
  return "00-" + sc.TraceIDHex() + "-" + sc.SpanIDHex() + "-" +
         Hex(sc.flags);
}

// The fixed layout is 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters, which puts the dashes at 2, 35
// and 52. Version ff is refused, and so are ids that are all zero. `out` is assigned only once
// everything has passed.
bool ParseTraceParent(std::string_view t, SpanContext& out) {
  // version "00": exactly 55 characters; later versions may append fields after a dash.
  if (t.size() < 55 || t[2] != '-' || t[35] != '-' || t[52] != '-') return false;
  std::array<uint8_t, 1> version{}, flags{};
  if (!FromHex(t.substr(0, 2), version) || version[0] == 0xff) return false;
  if (version[0] == 0 && t.size() != 55) return false;
  if (t.size() > 55 && t[55] != '-') return false;
  SpanContext sc;
  if (!FromHex(t.substr(3, 32), sc.trace_id) || !FromHex(t.substr(36, 16), sc.span_id) ||
      !FromHex(t.substr(53, 2), flags)) {
    return false;
  }
  if (!sc.valid()) return false;
  sc.flags = flags[0];
  sc.remote = true;
  out = sc;
  return true;
}

Context WithRemoteParent(const Context& ctx, std::string_view traceparent) {
  SpanContext sc;
  if (!ParseTraceParent(traceparent, sc)) return ctx;
  return ctx.WithValue(&kRemoteKey, sc).WithTrace(sc.TraceIDHex(), sc.SpanIDHex());
}

// --- set-up ----------------------------------------------------------------------------

Result<ShutdownFunc> InitStdoutExporter(const std::string& server_name, std::FILE* out) {
  if (!out) return errors::Wrap(errors::New("no output stream"), "failed to create tr stdout exporter");
  auto exporter = std::make_shared<StdoutExporter>(out);

  std::vector<Attribute> res;
  if (const char* env = std::getenv("OTEL_RESOURCE_ATTRIBUTES")) {
    std::string_view s(env);
    while (!s.empty()) {
      auto comma = s.find(',');
      // When no comma is left, find gives npos and substr takes the rest. " a = 1,b=x%20y" yields
      // a = "1" and b = "x y"; items without "=" or with an empty key are skipped.
      std::string_view item = s.substr(0, comma);
      auto eq = item.find('=');
      if (eq != std::string_view::npos) {
        std::string k = Trim(item.substr(0, eq));
        // Trimming comes before decoding, so encoded blanks at the edges of a value survive.
        std::string v = text::PercentDecode(Trim(item.substr(eq + 1)));
        if (!k.empty()) Upsert(res, {k, v});
      }
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
    }
  }
  if (const char* sn = std::getenv("OTEL_SERVICE_NAME"); sn && *sn) Upsert(res, {"service.name", std::string(sn)});
  // Later entries replace earlier ones, so service.name ends up as server_name whatever the
  // environment holds, and service.version is fixed the same way.
  Upsert(res, {"service.name", server_name});
  Upsert(res, {"service.version", std::string(kServiceVersion)});
  std::sort(res.begin(), res.end(), [](const Attribute& a, const Attribute& b) { return a.key < b.key; });

  ProviderOptions opts;
  opts.resource = std::move(res);
  auto provider = std::make_shared<TracerProvider>(exporter, std::move(opts));
  SetTracerProvider(provider);
  // The closure keeps the provider alive. Calling it stops the export but leaves the provider
  // installed, so spans can still be started and are dropped when they end.
  return ShutdownFunc([provider](const Context& ctx) { return provider->Shutdown(ctx); });
}

}  // namespace velqor::service::trace
