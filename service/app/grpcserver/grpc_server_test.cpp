/*
 * Runs a real server on a loopback port and checks it through a client channel: the middleware
 * chain, health, reflection, size and memory limits, deadlines and stopping. A test fills a
 * ServerSetup, and Harness passes it with a Router to InitGrpcServer, starts the server and opens
 * the channel. The request's text picks what Behave does in the handler, and Behave notes what it
 * saw in Seen, which handler threads and the test share under its mutex. Objects that the limiter,
 * middlewares or trim callback refer to must be declared before the Harness, since its destructor
 * stops the server and may still run them.
 */
#include "service/app/grpcserver/grpc_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <grpcpp/generic/generic_stub.h>
#include <hiredis/hiredis.h>
#include <gtest/gtest.h>

#include "api/api.pb.h"
#include "base/client_key.h"
#include "base/clock.h"
#include "health/health.grpc.pb.h"
#include "logger/logger.h"
#include "service/middleware/grpc/test_support.h"
#include "service/pkg/auth/jwtauth/jwtauth.h"
#include "service/pkg/auth/redisx/store.h"
#include "service/pkg/auth/redisx/test_counting_store.h"
#include "service/redisdb/redisdb.h"
#include "service/middleware/grpc/token.h"
#include "service/middleware/grpc/transport.h"
#include "service/trace/test_support.h"
#include "velqortest/probe.grpc.pb.h"
#include "testsupport/log_capture.h"
#include "testsupport/poll.h"
#include "testsupport/tcp_proxy.h"

namespace velqor::app {
namespace {

using grpcmw::testing::MemoryAuther;
using grpcmw::testing::MemoryRateStore;
using velqortest::Ping;
using velqortest::Pong;

// The log records written while it lives, text fields by name.
struct CapturedLogs {
  std::shared_ptr<testsupport::LogCapture> sink = std::make_shared<testsupport::LogCapture>();
  // Takes every level from debug up, so that the chain's own lines reach the sink whatever the
  // level was before.
  CapturedLogs() { logger::SetSink(sink, logger::DebugLevel); }
  // Puts a fresh capture at info level in place rather than the sink that was set before, so later
  // lines no longer reach the records a finished test looked at.
  ~CapturedLogs() { logger::SetSink(std::make_shared<testsupport::LogCapture>(), logger::InfoLevel); }
};

// What the methods saw of their last call.
struct Seen {
  // Guards every field below. Handlers write on server threads while the test polls, so the test
  // takes it for reads too, even after a call has returned.
  std::mutex mu;
  std::condition_variable cv;
  Metadata md;
  std::string peer, method, project_field;
  std::optional<std::chrono::milliseconds> deadline_left;
  // Set by the first handler that waits and never cleared, so WaitUntilWaiting answers at once
  // from then on. in_wait is the one that goes down again as handlers leave.
  bool waiting = false;
  int in_wait = 0;  // handlers waiting now
  // The context's error as a waiting handler saw it on its way out; empty until one has ended,
  // which lets a test poll it to learn that the handler returned.
  Error ended;
  int calls = 0;

  // Overwrites what the previous call left and only adds to `calls`, so a test that looks at the
  // fields must have no other call running.
  void Record(const Context& ctx) {
    std::lock_guard<std::mutex> l(mu);
    ++calls;
    md = ctx.IncomingMetadata();
    peer = grpcmw::GetPeerAddr(ctx);
    method = grpcmw::GetMethod(ctx);
    // Cleared first because the loop below sets it only when the log fields hold a project;
    // otherwise a call without one would show the last call's.
    project_field.clear();
    for (auto& [k, v] : logger::GetFields(ctx)) {
      if (k == "projectId") project_field = v.get<std::string>();
    }
    deadline_left.reset();
    if (auto d = ctx.Deadline()) {
      // Stores the time left rather than the deadline itself, measured when the handler starts, so
      // a test can compare it with the time-out it asked for.
      deadline_left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now());
    }
  }
  bool WaitUntilWaiting() {
    std::unique_lock<std::mutex> l(mu);
    // The predicate makes it right in either order: if the handler was waiting before the test got
    // here, there is no notification to come and the call returns true at once. False means ten
    // seconds passed without one.
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return waiting; });
  }
};

// One behaviour for every unary method, chosen by the request's text.
Error Behave(Seen& seen, const Context& ctx, const Ping& req, std::string* result) {
  // Recorded before anything else, so `calls` also counts handlers that fail or throw. A call
  // refused by the chain or a memory limit never gets here, which is how tests tell a refusal from
  // a failure in the handler.
  seen.Record(ctx);
  const std::string& t = req.text();
  if (t == "fail:notfound") return errors::ErrNotFound();
  if (t == "fail:plain") return errors::New("plain failure");
  // Leaves the handler as an exception rather than an Error, to be turned into a status by the
  // recovery step of the chain.
  if (t == "throw") throw std::runtime_error("handler blew up");
  if (t == "wait") {
    {
      // The lock is given up before ctx.Wait(); held across it, the test could not read in_wait
      // and a second waiting handler could not get in.
      std::lock_guard<std::mutex> l(seen.mu);
      seen.waiting = true;
      ++seen.in_wait;
    }
    seen.cv.notify_all();
    // Blocks the thread until the context ends, by the caller's cancel, a deadline or the server's
    // stop. With none of them it would wait forever, so a test that sends "wait" must provide one.
    ctx.Wait();
    std::lock_guard<std::mutex> l(seen.mu);
    // Written before in_wait goes down and under the same lock, so whoever sees the count fall
    // also sees why the handler ended.
    seen.ended = ctx.Err();
    --seen.in_wait;
    return ctx.Err();
  }
  *result = t == "size" ? std::to_string(req.blob().size()) : t;
  return {};
}

// Echoes each Ping as a Pong naming the stream's method; holds no thread between messages.
class ChatReactor final : public ::grpc::ServerBidiReactor<Ping, Pong> {
 public:
  // Starts the first read at once; gRPC keeps operations started before the reactor is bound to
  // its call and runs them afterwards. Reads and writes then take turns, one in flight at a time,
  // which is why a single in_ and a single out_ are enough.
  ChatReactor(Context ctx, CancelFunc end) : ctx_(std::move(ctx)), end_(std::move(end)) {
    StartRead(&in_);
  }
  void OnReadDone(bool ok) override {
    // A failed read means the client has finished writing or the call is over. Finish is called
    // here and not in OnDone, because OnDone comes only after it.
    if (!ok) {
      Finish(::grpc::Status::OK);
      return;
    }
    out_.set_text(in_.text() + "|" + grpcmw::GetMethod(ctx_));
    // No read is started until this write is done: out_ must stay untouched while gRPC sends it,
    // and the next OnReadDone would overwrite it.
    StartWrite(&out_);
  }
  void OnWriteDone(bool ok) override {
    if (ok) {
      StartRead(&in_);
    } else {
      Finish(::grpc::Status::OK);
    }
  }
  // The last callback gRPC makes on a reactor, so it is the one place where the object, made with
  // a bare new in Chat, may delete itself. The context's cancel function runs first, as it is a
  // member.
  void OnDone() override {
    end_();
    delete this;
  }

 private:
  Context ctx_;
  CancelFunc end_;
  Ping in_;
  Pong out_;
};

// Other's requests are records: at most this many bytes.
constexpr size_t kOtherLimit = size_t{1} << 20;

// Serves the same behaviour in both ways a callback method can be taken. The WithGenericMethod_
// bases make gRPC leave Open and Other to the server's generic service, which finds them in the
// table that TakeOnHeaders fills; Guarded is in neither and is handed over whole. A method must be
// moved in both places together. Everything goes through Unary, so the chain runs in front of each
// of the three.
class ProbeService final
    : public velqortest::Probe::WithGenericMethod_Open<velqortest::Probe::WithGenericMethod_Other<velqortest::Probe::CallbackService>>,
      public GrpcMethods {
 public:
  explicit ProbeService(Seen& seen) : seen_(seen) {
    // Guarded stays taken whole, as gRPC hands over a method not listed, so that both ways of
    // taking a call stay under test.
    TakeOnHeaders(this, "/velqortest.Probe/Open", &ProbeService::Open);
    // Must match the name of the WithGenericMethod_Other base and the full method path on the
    // wire.
    TakeOnHeaders(this, "/velqortest.Probe/Other", &ProbeService::Other);
  }
  // Gives Other a limit of its own, 1 MiB, far under the server's message limit: a 2 MiB request
  // to it is refused while Open would take the same one.
  ReceiveLimits MessageLimits() const override { return Each("velqortest.Probe", {"Other"}, kOtherLimit); }
  ::grpc::ServerUnaryReactor* Open(::grpc::CallbackServerContext* c, const Ping* q,
                                 api::Response* r) override {
    // The lambda holds `this`, and the service holds a reference to Seen, so both must live until
    // the last call has ended. It runs behind the chain, not in this function.
    return Unary(c, q, r, [this](const Context& ctx, const Ping& q, api::Response& r) {
      return Reply(ctx, q, r);
    });
  }
  ::grpc::ServerUnaryReactor* Guarded(::grpc::CallbackServerContext* c, const Ping* q,
                                    api::Response* r) override {
    return Unary(c, q, r, [this](const Context& ctx, const Ping& q, api::Response& r) {
      return Reply(ctx, q, r);
    });
  }
  ::grpc::ServerUnaryReactor* Other(::grpc::CallbackServerContext* c, const Ping* q,
                                  Pong* r) override {
    return Unary(c, q, r, [this](const Context& ctx, const Ping& q, Pong& r) {
      return Behave(seen_, ctx, q, r.mutable_text());
    });
  }
  ::grpc::ServerBidiReactor<Ping, Pong>* Chat(::grpc::CallbackServerContext* c) override {
    auto [ctx, end] = StreamContext(c);
    // Ownership passes to gRPC's callbacks: the reactor deletes itself in OnDone, and takes the
    // cancel function along so that the stream's context ends with it.
    return new ChatReactor(std::move(ctx), std::move(end));
  }

 private:
  // Marks the response as a success only when the handler succeeded. On failure the response is
  // left without status and code and the error goes back up the chain, where UnaryError, if there,
  // turns it into a reply.
  Error Reply(const Context& ctx, const Ping& q, api::Response& r) {
    Error err = Behave(seen_, ctx, q, r.mutable_result());
    if (!err) {
      r.set_status(true);
      r.set_code(200);
    }
    return err;
  }
  Seen& seen_;
};

// The same Guarded behaviour on grpc++'s synchronous API. The handler's own thread runs the chain
// and the method, and the status is the return value of UnarySync rather than something finished
// later on a reactor.
class SyncProbeService final : public velqortest::SyncProbe::Service, public GrpcMethods {
 public:
  explicit SyncProbeService(Seen& seen) : seen_(seen) {}
  ::grpc::Status Guarded(::grpc::ServerContext* c, const Ping* q, api::Response* r) override {
    return UnarySync(c, q, r, [this](const Context& ctx, const Ping& q, api::Response& r) {
      return Behave(seen_, ctx, q, r.mutable_result());
    });
  }

 private:
  Seen& seen_;
};

// Owns both services as members and gives the server plain pointers to them, so it has to outlive
// the server. Harness keeps a shared_ptr to it for that reason.
class Router final : public GrpcIRouter {
 public:
  explicit Router(Seen& seen) : probe(seen), sync(seen) {}
  // Called by InitGrpcServer after the server object is made and before Start, the only time
  // services may be registered.
  Error Register(GrpcServer& server) override {
    server.RegisterService(&probe);
    server.RegisterService(&sync);
    return {};
  }
  ProbeService probe;
  SyncProbeService sync;
};

class LocaleDir {
 public:
  LocaleDir() {
    // Named after the process id, so test processes running side by side do not share a directory.
    // Two LocaleDir objects in one process would, so only one may live at a time.
    path_ = std::filesystem::temp_directory_path() /
            ("velqor-grpc-locale-" + std::to_string(::getpid()));
    // An earlier process with the same id may have left files here, and a stray bundle would
    // change what the server loads.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~LocaleDir() { std::filesystem::remove_all(path_); }
  void Write(const std::string& name, const std::string& text) const {
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the server reads the directory.
    std::ofstream(path_ / name) << text;
  }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// What a Harness is built from. Left as it is, it means no service middlewares, no rate limiter,
// no error bundles and the default options; Harness overwrites the host and port in `settings`.
struct ServerSetup {
  std::vector<grpcmw::UnaryMiddleware> middlewares;
  grpcmw::ScriptRunner limiter;
  GrpcSettings settings;
  ServerOptions options;
  grpcmw::RevocationStore marks;
};

// A started server on a free loopback port with a client channel to it.
class Harness {
 public:
  explicit Harness(ServerSetup s) : router_(std::make_shared<Router>(seen)) {
    s.settings.Grpc.Host = "127.0.0.1";
    // Port 0 lets the system choose a free one, so tests can run side by side; the channel below
    // asks the started server which it got.
    s.settings.Grpc.Port = 0;
    Result<std::unique_ptr<GrpcServer>> server =
        InitGrpcServer(Grpc{router_, s.middlewares}, s.limiter, s.settings, s.options, s.marks);
    if (!server.ok()) {
      // A constructor cannot use the ASSERT macros, which return a value-less result, so the
      // failure is recorded and the object left half made. Its destructor allows for a null
      // server_, but the stubs are null too.
      ADD_FAILURE() << server.error().Text();
      return;
    }
    server_ = std::move(*server);
    Error err = server_->Start();
    if (err) {
      ADD_FAILURE() << err.Text();
      return;
    }
    ::grpc::ChannelArguments args;
    // Lifts the client's own bound on what it sends, so that a request over the limit is refused
    // by the server and not by the channel.
    args.SetMaxSendMessageSize(-1);
    channel_ = ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server_->Port()),
                                         ::grpc::InsecureChannelCredentials(), args);
    // Both stubs share one channel, so their calls reach the server from the same address and
    // count against the same per-address shares.
    probe = velqortest::Probe::NewStub(channel_);
    sync = velqortest::SyncProbe::NewStub(channel_);
  }
  ~Harness() {
    // Half a second for calls still open, then they are cancelled. A test may have called Stop
    // itself: the server is gone by then and the shutdown steps are skipped the second time.
    if (server_) server_->Stop(std::chrono::milliseconds(500));
  }

  struct Reply {
    ::grpc::Status status;
    api::Response resp;
  };
  Reply Call(const std::string& method, const std::string& text, Metadata md = {}) {
    Ping q;
    q.set_text(text);
    return Call(method, q, md);
  }
  // Blocks until the call ends. The deadline, 30 seconds unless given, keeps a hung server from
  // hanging the test, and it also means the handler always sees a caller's deadline; a test about
  // having none must use the stub directly.
  Reply Call(const std::string& method, const Ping& q, const Metadata& md,
             std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    ::grpc::ClientContext c;
    for (auto& [k, v] : md) c.AddMetadata(k, v);
    c.set_deadline(std::chrono::system_clock::now() + timeout);
    Reply r;
    // The method must be one of these three names. With another nothing is sent, and the status
    // keeps its default value, which is OK.
    if (method == "Open") r.status = probe->Open(&c, q, &r.resp);
    if (method == "Guarded") r.status = probe->Guarded(&c, q, &r.resp);
    if (method == "SyncGuarded") r.status = sync->Guarded(&c, q, &r.resp);
    return r;
  }

  // The standard health check, spoken with wire-shaped stand-in messages.
  ::grpc::Status Health(int32_t* serving) {
    ::grpc::GenericStub stub(channel_);
    ::grpc::ClientContext c;
    ::grpc::ByteBuffer q = Bytes(velqortest::HealthRequest()), raw;
    // The callback writes to locals of this function through references, so the wait on the future
    // below must come before any return.
    std::promise<::grpc::Status> done;
    stub.UnaryCall(&c, "/grpc.health.v1.Health/Check", ::grpc::StubOptions(), &q, &raw,
                   [&](::grpc::Status st) { done.set_value(std::move(st)); });
    ::grpc::Status st = done.get_future().get();
    velqortest::HealthReply r;
    // The reply is parsed only for a call that succeeded; otherwise *serving gets the default of
    // an untouched message and the status tells the story.
    if (st.ok()) {
      EXPECT_TRUE(r.ParseFromString(Text(raw)));
    }
    *serving = r.status();
    return st;
  }

  std::vector<std::string> ReflectedServices() {
    // One request, then every reply until the server ends the stream.
    class Listing final : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer> {
     public:
      Listing(::grpc::GenericStub& stub, const ::grpc::ByteBuffer& q) : q_(q) {
        stub.PrepareBidiStreamingCall(&c_, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                      ::grpc::StubOptions(), this);
        // The only request is also the last, so the client's side is closed with it and the server
        // ends the stream once it has answered. Operations started here go out when StartCall
        // runs.
        StartWriteLast(&q_, ::grpc::WriteOptions());
        StartRead(&in_);
        StartCall();
      }
      void OnReadDone(bool ok) override {
        // A failed read is the normal end of the stream. No new read is started, which lets OnDone
        // come.
        if (!ok) return;
        velqortest::ReflectionReply r;
        EXPECT_TRUE(r.ParseFromString(Text(in_)));
        // Written on gRPC's threads without a lock; the caller reads `names` only after the
        // promise is set in OnDone, when no read callback can follow.
        for (const auto& s : r.list_services_response().service()) names.push_back(s.name());
        StartRead(&in_);
      }
      void OnDone(const ::grpc::Status& st) override { done.set_value(st); }
      std::vector<std::string> names;
      std::promise<::grpc::Status> done;

     private:
      ::grpc::ClientContext c_;
      ::grpc::ByteBuffer q_, in_;
    };
    velqortest::ReflectionRequest q;
    q.set_list_services("");
    ::grpc::GenericStub stub(channel_);
    // Lives on this function's stack, so the wait below is what keeps the reactor alive until its
    // last callback.
    Listing listing(stub, Bytes(q));
    EXPECT_TRUE(listing.done.get_future().get().ok());
    return listing.names;
  }

  static ::grpc::ByteBuffer Bytes(const google::protobuf::Message& m) {
    ::grpc::Slice slice(m.SerializeAsString());
    return ::grpc::ByteBuffer(&slice, 1);
  }
  static std::string Text(const ::grpc::ByteBuffer& b) {
    std::vector<::grpc::Slice> slices;
    std::string out;
    // A received buffer may be split over several slices, so they are joined before parsing. One
    // that cannot be read gives an empty string.
    if (!b.Dump(&slices).ok()) return out;
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return out;
  }

  GrpcServer& server() { return *server_; }
  std::shared_ptr<::grpc::Channel> channel() { return channel_; }
  // Declared before router_ because the constructor passes it to the Router, whose services keep a
  // reference. Being first, it is also destroyed last, after the server whose handlers write to
  // it.
  Seen seen;
  std::unique_ptr<velqortest::Probe::Stub> probe;
  std::unique_ptr<velqortest::SyncProbe::Stub> sync;

 private:
  // Before server_ on purpose: members are destroyed in reverse, so the server goes first and the
  // services it points to are still there while it stops.
  std::shared_ptr<Router> router_;
  std::unique_ptr<GrpcServer> server_;
  std::shared_ptr<::grpc::Channel> channel_;
};

// gRPC's peer texts come to the same share keys as the listener's and the HTTP server's.
TEST(GrpcServer, PeersAreKeyedAsTheirAddresses) {
  const struct {
    const char* peer;
    std::string key;
  } cases[] = {
      {"ipv4:10.0.0.5:41234", ClientKey(std::string_view("10.0.0.5"))},
      {"ipv6:[2001:db8:1:2:3:4:5:6]:80", ClientKey(std::string_view("2001:db8:1:2::9"))},
      {"ipv6:[::ffff:10.0.0.5]:80", ClientKey(std::string_view("10.0.0.5"))},
      {"ipv6:[fe80::1%eth0]:80", ClientKey(std::string_view("fe80::2"))},
      {"unix:/run/driver.sock", "unix:/run/driver.sock"},
      {"ipv4:not-an-address:1", "ipv4:not-an-address:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    // Two empty keys would compare equal below and prove nothing.
    EXPECT_FALSE(c.key.empty());
    EXPECT_EQ(detail::PeerKey(c.peer), c.key);
  }
  // The counterpart of the shared key: the fourth group differs, 2 against 3, so these are two
  // networks and two shares.
  EXPECT_NE(detail::PeerKey("ipv6:[2001:db8:1:2::1]:80"), detail::PeerKey("ipv6:[2001:db8:1:3::1]:80"));
}

TEST(GrpcServer, ServesMethodsHealthAndReflection) {
  // Made before the Harness, like the log capture, so both are in place when the server starts and
  // remain until it has stopped.
  service::trace::testing::SpanRecorder recorder;
  CapturedLogs logs;
  ServerSetup s;
  s.settings.TraceEnable = true;
  Harness h(std::move(s));

  // The traceparent header below is version, trace id, parent span id and flags, joined by dashes.
  // The trace id has to come back in the server's span and the span id as its parent.
  const std::string caller_trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  Harness::Reply r = h.Call("Open", "hello",
                            {{"x-request-project", "p1"},
                             {"x-custom", "v"},
                             {"traceparent", "00-" + caller_trace + "-00f067aa0ba902b7-01"}});
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_TRUE(r.resp.status());
  EXPECT_EQ(r.resp.result(), "hello");
  {
    std::lock_guard<std::mutex> l(h.seen.mu);
    EXPECT_EQ(h.seen.peer, "127.0.0.1");
    EXPECT_EQ(h.seen.method, "/velqortest.Probe/Open");
    EXPECT_EQ(h.seen.project_field, "p1");
    EXPECT_EQ(h.seen.md.count("x-custom"), 1u);
    // Of the HTTP/2 pseudo-headers the handler's metadata shows the authority but not the path;
    // the method is read from the context instead.
    EXPECT_EQ(h.seen.md.count(":authority"), 1u);
    EXPECT_EQ(h.seen.md.count(":path"), 0u);
  }
  // The call's server span continues the caller's trace; the chain's log line carries its ids.
  std::vector<service::trace::SpanData> spans = recorder.Spans();
  // Exactly one call has been made so far. Asking for health earlier would add a span, as that is
  // a unary call behind the same chain.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "velqortest.Probe/Open");
  EXPECT_EQ(spans[0].kind, service::trace::SpanKind::kServer);
  EXPECT_EQ(spans[0].context.TraceIDHex(), caller_trace);
  EXPECT_EQ(spans[0].parent.SpanIDHex(), "00f067aa0ba902b7");
  std::vector<testsupport::LogRecord> lines = logs.sink->Records();
  auto info = std::find_if(lines.begin(), lines.end(), [](const testsupport::LogRecord& l) {
    // rfind with position 0 can match only at the start, so it is a prefix test.
    return l.msg.rfind("客户端请求信息", 0) == 0;
  });
  ASSERT_NE(info, lines.end());
  EXPECT_EQ(info->Field("traceId"), caller_trace);
  EXPECT_EQ(info->Field("spanId"), spans[0].context.SpanIDHex());

  int32_t serving = 0;
  ASSERT_TRUE(h.Health(&serving).ok());
  // In the standard health protocol 1 is SERVING and 2 is NOT_SERVING. The second check shows that
  // the call itself still succeeds when the answer is no.
  EXPECT_EQ(serving, 1);
  h.server().SetServing(false);
  ASSERT_TRUE(h.Health(&serving).ok());
  EXPECT_EQ(serving, 2);

  std::vector<std::string> names = h.ReflectedServices();
  for (const char* want : {"velqortest.Probe", "velqortest.SyncProbe", "grpc.health.v1.Health",
                           "grpc.reflection.v1alpha.ServerReflection"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
}

// The health check is one more unary call: the chain's refusals reach it as they reach every
// other; its own answers are the status of the whole server, or NOT_FOUND for another name.
TEST(GrpcServer, HealthCheckRunsBehindTheChain) {
  auto auther = std::make_shared<MemoryAuther>();
  std::string p1 = auther->Issue({"project", "P1", "u1"});
  std::string p2 = auther->Issue({"project", "P2", "u1"});
  ServerSetup s;
  s.middlewares = {grpcmw::TokenMiddleware(auther, "root", {})};
  // The clock is never moved, so a project's budget of one request does not come back during the
  // test.
  s.limiter = std::make_shared<MemoryRateStore>(std::make_shared<ManualClock>())->Runner();
  s.settings.RateLimiterEnable = true;
  s.settings.RateLimiterCount = 1;
  Harness h(std::move(s));
  auto stub = ::grpc::health::v1::Health::NewStub(h.channel());
  using Health = ::grpc::health::v1::HealthCheckResponse;
  // The order of the cases matters. The first spends P1's single request, so the second is refused
  // by the rate limit. The next two for P2 fail at the token check and at the project id guard,
  // both ahead of the limiter, so P2's request is still unspent when the last case needs it to
  // reach the health service.
  struct Case {
    const char* name;
    Metadata md;
    std::string service;
    ::grpc::StatusCode code;
    std::string text;
  } cases[] = {
      {"token of the project", {{"authorization", p1}, {"x-request-project", "P1"}}, "", ::grpc::StatusCode::OK, ""},
      {"past the rate limit", {{"authorization", p1}, {"x-request-project", "P1"}}, "",
       ::grpc::StatusCode::UNKNOWN, "请求过于频繁"},
      {"no token", {{"x-request-project", "P2"}}, "", ::grpc::StatusCode::UNAUTHENTICATED, "元数据中无Token认证信息"},
      {"malformed project id", {{"authorization", p2}, {"x-request-project", "P/2"}}, "",
       ::grpc::StatusCode::INVALID_ARGUMENT, "项目标识无效"},
      {"unknown service", {{"authorization", p2}, {"x-request-project", "P2"}}, "velqortest.Probe",
       ::grpc::StatusCode::NOT_FOUND, "unknown service"},
  };
  for (const auto& c : cases) {
    ::grpc::ClientContext ctx;
    for (const auto& [k, v] : c.md) ctx.AddMetadata(k, v);
    ::grpc::health::v1::HealthCheckRequest q;
    q.set_service(c.service);
    Health r;
    ::grpc::Status st = stub->Check(&ctx, q, &r);
    EXPECT_EQ(st.error_code(), c.code) << c.name << ": " << st.error_message();
    EXPECT_EQ(st.error_message(), c.text) << c.name;
    if (st.ok()) {
      EXPECT_EQ(r.status(), Health::SERVING) << c.name;
    }
  }
}

// Watch is a stream: no middleware, every change of status sent, and the stop tells it
// NOT_SERVING and ends it instead of waiting out the grace.
TEST(GrpcServer, HealthWatchFollowsTheStatusAndEndsAtStop) {
  ServerSetup s;
  // An auther that issued no token would refuse any unary call, so the streams opening at all
  // shows that they pass no middleware.
  s.middlewares = {grpcmw::TokenMiddleware(std::make_shared<MemoryAuther>(), "root", {})};
  Harness h(std::move(s));
  using Health = ::grpc::health::v1::HealthCheckResponse;
  auto stub = ::grpc::health::v1::Health::NewStub(h.channel());
  ::grpc::ClientContext known_ctx, unknown_ctx;
  ::grpc::health::v1::HealthCheckRequest q;
  auto known = stub->Watch(&known_ctx, q);
  q.set_service("nothing.Here");
  auto unknown = stub->Watch(&unknown_ctx, q);
  Health r;
  ASSERT_TRUE(known->Read(&r));
  EXPECT_EQ(r.status(), Health::SERVING);
  ASSERT_TRUE(unknown->Read(&r));
  EXPECT_EQ(r.status(), Health::SERVICE_UNKNOWN);
  // The watchers are told of changes only; each SetServing here flips the value, so each brings
  // exactly one message to read.
  h.server().SetServing(false);
  ASSERT_TRUE(known->Read(&r));
  EXPECT_EQ(r.status(), Health::NOT_SERVING);
  h.server().SetServing(true);
  ASSERT_TRUE(known->Read(&r));
  EXPECT_EQ(r.status(), Health::SERVING);

  auto started = std::chrono::steady_clock::now();
  // Stop blocks until the streams have ended, so it runs on a thread of its own while this one
  // reads their last messages. Its grace of 60 seconds against the 30 allowed below tells an ended
  // stream from one that was waited out.
  std::thread stop([&] { h.server().Stop(std::chrono::seconds(60)); });
  ASSERT_TRUE(known->Read(&r));
  EXPECT_EQ(r.status(), Health::NOT_SERVING);
  EXPECT_FALSE(known->Read(&r));
  EXPECT_TRUE(known->Finish().ok());
  // The unknown name has no status to change; it is ended all the same.
  while (unknown->Read(&r)) {
    // How many messages are still queued for the unknown name is left open; whatever comes must be
    // the same answer.
    EXPECT_EQ(r.status(), Health::SERVICE_UNKNOWN);
  }
  EXPECT_TRUE(unknown->Finish().ok());
  stop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(GrpcServer, HealthServiceCanBeSwitchedOff) {
  ServerSetup s;
  s.options.health = false;
  Harness h(std::move(s));
  int32_t serving = 0;
  // Start refuses grpc++'s own health service too, so with ours switched off no service has the
  // name.
  EXPECT_EQ(h.Health(&serving).error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_TRUE(h.Call("Open", "still serving").status.ok());
}

TEST(GrpcServer, TokenCheckSkipsListedMethodsAndNeverStreams) {
  auto auther = std::make_shared<MemoryAuther>();
  // p1 is tied to project P1. The other token is a platform token with no project, which the
  // middleware exchanges further down.
  std::string p1 = auther->Issue({"project", "P1", "u1"});
  std::string spm = auther->Issue({"spm", "", "admin"});
  ServerSetup s;
  // The skip list names Open alone; Guarded must be refused without a token on both the callback
  // and the synchronous service.
  s.middlewares = {grpcmw::TokenMiddleware(
      auther, "root", {grpcmw::AllowOperationSkipper({"/velqortest.Probe/Open"})})};
  Harness h(std::move(s));

  struct Case {
    const char* name;
    const char* method;
    Metadata md;
    const char* want_err;  // nullptr: success
  } cases[] = {
      {"skipped, no token", "Open", {}, nullptr},
      {"guarded, no token", "Guarded", {}, "元数据中无Token认证信息"},
      {"guarded sync method, no token", "SyncGuarded", {}, "元数据中无Token认证信息"},
      {"token of P1, metadata P2", "Guarded",
       {{"authorization", p1}, {"x-request-project", "P2"}},
       "元数据中项目id与认证中项目id不一致"},
      {"token of P1, metadata P1", "Guarded",
       {{"authorization", p1}, {"x-request-project", "P1"}}, nullptr},
      {"sync, token of P1, metadata P1", "SyncGuarded",
       {{"authorization", p1}, {"x-request-project", "P1"}}, nullptr},
  };
  for (Case& c : cases) {
    Harness::Reply r = h.Call(c.method, "x", c.md);
    if (c.want_err) {
      // The text says which check refused: the first two failures lack a token, the third has a
      // valid one whose project differs from the metadata's.
      EXPECT_FALSE(r.status.ok()) << c.name;
      EXPECT_EQ(r.status.error_message(), c.want_err) << c.name;
    } else {
      EXPECT_TRUE(r.status.ok()) << c.name << ": " << r.status.error_message();
    }
  }

  // A platform token reaches the method as a project token, with nothing else in the metadata.
  Harness::Reply ex = h.Call(
      "Guarded", "x", {{"authorization", spm}, {"x-request-project", "P3"}, {"x-extra", "1"}});
  ASSERT_TRUE(ex.status.ok()) << ex.status.error_message();
  Metadata md;
  {
    std::lock_guard<std::mutex> l(h.seen.mu);
    // Copied under the lock so that the checks below, some of which return early, do not hold it
    // while calling the auther.
    md = h.seen.md;
  }
  // Two entries and no more: x-extra and the authority are gone, leaving the project and a token.
  ASSERT_EQ(md.size(), 2u);
  ASSERT_EQ(md.count("x-request-project"), 1u);
  EXPECT_EQ(md.find("x-request-project")->second, "P3");
  ASSERT_EQ(md.count("authorization"), 1u);
  // The token that arrived is parsed again, as it is not the one sent: it is a project token for
  // P3, issued to "root", the user given to TokenMiddleware.
  Result<grpcmw::TokenClaims> claims =
      auther->ParseUserID(Context::Background(), md.find("authorization")->second);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->TokenType, "project");
  EXPECT_EQ(claims->ProjectId, "P3");
  EXPECT_EQ(claims->UserId, "root");

  // The stream is not in the skip list and opens without a token.
  ::grpc::ClientContext c;
  auto stream = h.probe->Chat(&c);
  Ping q;
  q.set_text("hi");
  ASSERT_TRUE(stream->Write(q));
  Pong p;
  ASSERT_TRUE(stream->Read(&p));
  // Only unary calls are tagged with their method: a stream's context names no operation.
  EXPECT_EQ(p.text(), "hi|");
  // Closing the client's side makes the reactor's pending read fail, and it then finishes the
  // stream with OK.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

TEST(GrpcServer, UnaryErrorAnswersFailuresAsReplies) {
  LocaleDir dir;
  // The file is named for its language and maps an error's code to the text shown in that
  // language.
  dir.Write("zh.yaml", "100030002: 记录不存在\n");
  ServerSetup s;
  s.settings.LocaleDir = dir.path();
  Harness h(std::move(s));

  Harness::Reply zh = h.Call("Open", "fail:notfound");
  // With bundles loaded a failure is a successful call: the status is OK and the response itself
  // carries status false, the code, the translated text as info and the error's own text as
  // detail.
  ASSERT_TRUE(zh.status.ok()) << zh.status.error_message();
  EXPECT_FALSE(zh.resp.status());
  EXPECT_EQ(zh.resp.code(), 100030002);
  EXPECT_EQ(zh.resp.info(), "记录不存在");
  EXPECT_EQ(zh.resp.detail(), "资源不存在");

  Harness::Reply en = h.Call("Open", "fail:plain", {{"lang", "en"}});
  ASSERT_TRUE(en.status.ok()) << en.status.error_message();
  // A plain error has no code, so the reply gets 400, and with nothing to translate, info and
  // detail are both its text.
  EXPECT_EQ(en.resp.code(), 400);
  EXPECT_EQ(en.resp.info(), "plain failure");
  EXPECT_EQ(en.resp.detail(), "plain failure");

  // A method whose reply type is no Response still answers the Response's bytes.
  ::grpc::ClientContext c;
  Ping q;
  q.set_text("fail:notfound");
  Pong pong;
  ASSERT_TRUE(h.probe->Other(&c, q, &pong).ok());
  api::Response back;
  // Works because protobuf keeps fields a message type does not know and writes them out again, so
  // a Response read as a Pong survives the round trip.
  ASSERT_TRUE(back.ParseFromString(pong.SerializeAsString()));
  EXPECT_EQ(back.code(), 100030002);
  EXPECT_EQ(back.info(), "记录不存在");
}

TEST(GrpcServer, WithoutLocaleDirFailuresAreGrpcErrors) {
  ServerSetup s;
  // The directory does not exist, so InitGrpcServer leaves UnaryError out of the chain and errors
  // become statuses through StatusFromError's mapping.
  s.settings.LocaleDir = "/nonexistent/velqor/locales";
  Harness h(std::move(s));
  Harness::Reply plain = h.Call("Open", "fail:plain");
  EXPECT_EQ(plain.status.error_code(), ::grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(plain.status.error_message(), "plain failure");
  Harness::Reply nf = h.Call("Open", "fail:notfound");
  EXPECT_EQ(nf.status.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(nf.status.error_message(), "资源不存在");
}

TEST(GrpcServer, UnloadableBundlesStopTheStart) {
  LocaleDir dir;
  dir.Write("not a tag.yaml", "1: x\n");
  ServerSetup s;
  s.settings.LocaleDir = dir.path();
  Seen seen;
  // Calls InitGrpcServer directly, since a Harness would report the expected error as a failure.
  // The name of the file is no language tag, so loading fails and no server is made.
  EXPECT_FALSE(InitGrpcServer(Grpc{std::make_shared<Router>(seen), {}}, {}, s.settings).ok());
}

TEST(GrpcServer, RateOfOneRefusesTheSecondCall) {
  auto clock = std::make_shared<ManualClock>();
  ServerSetup s;
  s.limiter = std::make_shared<MemoryRateStore>(clock)->Runner();
  s.settings.RateLimiterEnable = true;
  s.settings.RateLimiterCount = 1;
  Harness h(std::move(s));
  EXPECT_TRUE(h.Call("Open", "first").status.ok());
  Harness::Reply second = h.Call("Open", "second");
  EXPECT_FALSE(second.status.ok());
  EXPECT_EQ(second.status.error_message(), "请求过于频繁");
  // The budget is kept per project: the call without one has used its own up, while p2 still has
  // its request.
  EXPECT_TRUE(h.Call("Open", "other project", {{"x-request-project", "p2"}}).status.ok());
  // At one request per second, a full second on the manual clock gives exactly one back, without
  // the test having to sleep.
  clock->Advance(std::chrono::seconds(1));
  EXPECT_TRUE(h.Call("Open", "next second").status.ok());
}

TEST(GrpcServer, AMalformedProjectIdIsRefusedBeforeAnyMiddlewareReadsIt) {
  auto store = std::make_shared<MemoryRateStore>(std::make_shared<ManualClock>());
  std::atomic<int> service_middleware{0};
  ServerSetup s;
  s.middlewares = {[&](grpcmw::UnaryHandler next) -> grpcmw::UnaryHandler {
    // `next` is captured by value because it is a parameter of a function that will have returned
    // when the call comes; the counter is a local of the test and outlives the server.
    return [&, next](const Context& ctx, grpcmw::UnaryCall& call) {
      ++service_middleware;
      return next(ctx, call);
    };
  }};
  s.limiter = store->Runner();
  s.settings.RateLimiterEnable = true;
  s.settings.RateLimiterCount = 100;
  Harness h(std::move(s));
  Harness::Reply bad = h.Call("Open", "x", {{"x-request-project", "p1:other"}});
  EXPECT_EQ(bad.status.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(bad.status.error_message(), "项目标识无效");
  // ProjectIDGuard is the first in the chain, so neither the service's middlewares nor the limiter
  // ran. The id has a colon in it, which must not get as far as a Redis key.
  EXPECT_EQ(service_middleware, 0);
  EXPECT_TRUE(store->Keys().empty()) << "the project reached a rate-limit key";
  EXPECT_TRUE(h.Call("Open", "x", {{"x-request-project", "p1"}}).status.ok());
  EXPECT_EQ(service_middleware, 1);
}

// Runs scripts on a real Redis with the plain client library, as the ring will.
class RedisScripts {
 public:
  // Opens the connection for an address of the form host:port. Returns null after recording the
  // failure, so the caller has to check before it asks for a Runner.
  static std::shared_ptr<RedisScripts> Connect(const std::string& addr) {
    size_t colon = addr.rfind(':');
    redisContext* c = redisConnect(addr.substr(0, colon).c_str(), std::stoi(addr.substr(colon + 1)));
    // hiredis reports a failure in two ways: no context at all, or a context with err set, which
    // still has to be freed.
    if (!c || c->err) {
      ADD_FAILURE() << "redis " << addr << ": " << (c ? c->errstr : "no context");
      if (c) redisFree(c);
      return nullptr;
    }
    // The constructor is private, so make_shared could not call it.
    return std::shared_ptr<RedisScripts>(new RedisScripts(c));
  }
  ~RedisScripts() { redisFree(c_); }

  grpcmw::ScriptRunner Runner() {
    // Holds a plain `this`: the object must outlive every server given the runner, so tests
    // declare it before their Harness.
    return [this](const Context&, const std::string& script, const std::vector<std::string>& keys,
                  const std::vector<std::string>& args) -> Result<std::vector<std::string>> {
      // EVAL takes the script, the number of keys, the keys and then the arguments; the count is
      // how Redis tells the last two apart.
      std::vector<std::string> argv{"EVAL", script, std::to_string(keys.size())};
      argv.insert(argv.end(), keys.begin(), keys.end());
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<const char*> ptrs;
      std::vector<size_t> lens;
      // The pointers refer into argv's strings, so argv must not grow after this loop. Lengths go
      // along so that a script or argument may hold any bytes.
      for (const std::string& a : argv) {
        ptrs.push_back(a.data());
        lens.push_back(a.size());
      }
      // A hiredis context serves one thread at a time, and handlers call the runner from several
      // workers.
      std::lock_guard<std::mutex> l(mu_);
      auto* r = static_cast<redisReply*>(
          redisCommandArgv(c_, static_cast<int>(argv.size()), ptrs.data(), lens.data()));
      // A null reply is a failure of the connection, described on the context. An error raised by
      // the script is a reply of its own type and is handled after it.
      if (!r) return errors::New(c_->errstr);
      std::unique_ptr<redisReply, void (*)(void*)> hold(r, freeReplyObject);
      if (r->type == REDIS_REPLY_ERROR) return errors::New(std::string(r->str, r->len));
      std::vector<std::string> out;
      // A reply that is not an array gives an empty list; integers are turned into decimal text so
      // the caller gets strings throughout.
      for (size_t i = 0; r->type == REDIS_REPLY_ARRAY && i < r->elements; ++i) {
        const redisReply* e = r->element[i];
        out.push_back(e->type == REDIS_REPLY_INTEGER ? std::to_string(e->integer)
                                                     : std::string(e->str, e->len));
      }
      return out;
    };
  }

 private:
  explicit RedisScripts(redisContext* c) : c_(c) {}
  std::mutex mu_;
  redisContext* c_;
};

TEST(GrpcServer, RateOfOneOverRedis) {
  const char* addr = std::getenv("VELQOR_TEST_REDIS");
  if (!addr || !*addr) {
    const char* ci = std::getenv("CI");
    // Without a Redis address the test is skipped on a developer's machine but fails where CI is
    // "true", so a broken setup there cannot pass unnoticed.
    if (ci && std::string(ci) == "true") FAIL() << "VELQOR_TEST_REDIS is not set";
    GTEST_SKIP() << "VELQOR_TEST_REDIS is not set";
  }
  std::shared_ptr<RedisScripts> redis = RedisScripts::Connect(addr);
  ASSERT_TRUE(redis);
  ServerSetup s;
  s.limiter = redis->Runner();
  s.settings.RateLimiterEnable = true;
  s.settings.RateLimiterCount = 1;
  Harness h(std::move(s));
  // A project of its own, so that earlier runs leave no budget behind.
  std::string project = "grpc-rate-" + std::to_string(::getpid()) + "-" +
                        std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  Metadata md{{"x-request-project", project}};
  Harness::Reply first = h.Call("Open", "first", md);
  ASSERT_TRUE(first.status.ok()) << first.status.error_message();
  Harness::Reply second = h.Call("Open", "second", md);
  EXPECT_EQ(second.status.error_message(), "请求过于频繁");
}

TEST(GrpcServer, RateLimiterNeedsEnable) {
  auto store = std::make_shared<MemoryRateStore>(std::make_shared<ManualClock>());
  ServerSetup s;
  s.limiter = store->Runner();
  // A limiter and a count are given, but RateLimiterEnable stays false, and InitGrpcServer needs
  // both the limiter and the switch. The store having no keys shows the script never ran, not just
  // that two calls fitted.
  s.settings.RateLimiterCount = 1;
  Harness h(std::move(s));
  EXPECT_TRUE(h.Call("Open", "a").status.ok());
  EXPECT_TRUE(h.Call("Open", "b").status.ok());
  EXPECT_TRUE(store->Keys().empty());
}

TEST(GrpcServer, LimitZeroMeansOneHundredMiB) {
  Harness h(ServerSetup{});
  constexpr size_t kLimit = 100u * 1024 * 1024;
  Ping at_limit;
  at_limit.set_text("size");
  // The text field takes 6 bytes, the blob's tag and length 5.
  at_limit.mutable_blob()->assign(kLimit - 11, 'x');
  // Traced: "size" is 4 bytes plus a tag and a length byte, 6 in all; the blob's tag is 1 byte and
  // its length, 104857589, takes 4, so 5 more. With the blob that is 104857600, exactly 100 MiB.
  ASSERT_EQ(at_limit.ByteSizeLong(), kLimit);
  // Moving 100 MiB takes the best part of a minute under ThreadSanitizer on a loaded machine.
  constexpr auto kRoomy = std::chrono::minutes(5);
  // The default memory bounds leave room for this one: of 256 MiB for requests being handled an
  // address may hold three quarters, 192 MiB.
  Harness::Reply ok = h.Call("Open", at_limit, {}, kRoomy);
  ASSERT_TRUE(ok.status.ok()) << ok.status.error_message();
  EXPECT_EQ(ok.resp.result(), std::to_string(kLimit - 11));

  // The length still fits in 4 bytes, so one more byte of blob makes the message exactly one byte
  // longer, the smallest that must be refused.
  at_limit.mutable_blob()->push_back('x');
  ASSERT_EQ(at_limit.ByteSizeLong(), kLimit + 1);
  Harness::Reply refused = h.Call("Open", at_limit, {}, kRoomy);
  EXPECT_EQ(refused.status.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
}

// The unary requests being handled hold at most the server's message memory together: one
// that would go over is refused before its handler runs, and the room comes back as calls end.
TEST(GrpcServer, RequestsBeingHandledHoldAtMostTheMessageMemory) {
  ServerSetup s;
  // One address may hold three quarters, 6 MiB. Each held request has a blob of 2.9375 MiB, so two
  // come to 5.875 MiB and fit, while a third would bring 8.8125 MiB, over the whole.
  s.options.message_memory = size_t{8} << 20;
  Harness h(std::move(s));
  Ping held;
  held.set_text("wait");
  // Two fit within one peer's share (three quarters), a third in nothing.
  held.mutable_blob()->assign((size_t{3} << 20) - (size_t{64} << 10), 'x');
  std::vector<Harness::Reply> waited(2);
  std::vector<std::thread> callers;
  // Roomy: under ThreadSanitizer on a loaded machine sending 3 MiB can take seconds, and a held
  // call must still be running when the third one comes.
  constexpr auto kHold = std::chrono::seconds(12);
  for (size_t i = 0; i < waited.size(); ++i) {
    // `i` is copied into the thread, since the loop changes it. Each thread writes its own element
    // of a vector that is not resized, so no lock is needed.
    callers.emplace_back([&, i] { waited[i] = h.Call("Open", held, {}, kHold); });
  }
  const bool both_held = testsupport::PollUntil([&] {
    std::lock_guard<std::mutex> l(h.seen.mu);
    return h.seen.calls == 2;
  }, kHold);
  if (!both_held) {
    // FAIL returns from the test, and destroying a thread that was not joined would end the
    // process.
    for (auto& t : callers) t.join();
    FAIL() << "the two calls never both reached their handler";
  }
  Harness::Reply over = h.Call("Open", held, {});
  EXPECT_EQ(over.status.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED)
      << over.status.error_message();
  for (auto& t : callers) t.join();
  // Nobody cancels the held calls; they end at the 12-second deadline their client set.
  for (const auto& w : waited) EXPECT_EQ(w.status.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  {
    std::lock_guard<std::mutex> l(h.seen.mu);
    EXPECT_EQ(h.seen.calls, 2) << "the refused call reached its handler";
  }
  // Once the held calls have ended, the same request is taken again.
  held.set_text("size");
  Harness::Reply again;
  // Polled because a client learns of its deadline by itself, perhaps before the server's handler
  // has ended and given its memory back.
  EXPECT_TRUE(testsupport::PollUntil([&] { return (again = h.Call("Open", held, {})).status.ok(); }))
      << again.status.error_message();
}

// Large held calls that together would fill the message memory but for a few bytes: one peer
// is held to its share, and a small call (a driver's heartbeat) is still taken.
TEST(GrpcServer, LargeHeldCallsLeaveRoomForASmallOne) {
  ServerSetup s;
  s.options.message_memory = size_t{8} << 20;
  Harness h(std::move(s));
  Ping held;
  held.set_text("wait");
  // A third of 8 MiB less 16 is 2796186 bytes, and 11 bytes of text and framing make each message
  // 2796197. Three come to 8388591, just 17 bytes under the 8388608 allowed, so only the
  // per-address share of 6291456 can refuse the third; two take 5592394 of it.
  held.mutable_blob()->assign((size_t{8} << 20) / 3 - 16, 'x');
  ASSERT_LE(3 * held.ByteSizeLong(), size_t{8} << 20);
  ASSERT_GT(3 * held.ByteSizeLong(), (size_t{8} << 20) - 64);
  std::vector<Harness::Reply> waited(3);
  std::vector<std::thread> callers;
  constexpr auto kHold = std::chrono::seconds(20);
  std::atomic<int> ended{0};
  for (size_t i = 0; i < waited.size(); ++i) {
    callers.emplace_back([&, i] {
      waited[i] = h.Call("Open", held, {}, kHold);
      ++ended;
    });
  }
  // Every large call is held by its handler or refused.
  auto settled = [&] {
    std::lock_guard<std::mutex> l(h.seen.mu);
    // A held call shows up in `calls`, a refused one in `ended`, so the sum reaches 3 once each
    // has gone one way or the other. It would count a held call twice after its deadline, but that
    // is 20 seconds off.
    return h.seen.calls + ended.load();
  };
  ASSERT_TRUE(testsupport::PollUntil([&] { return settled() >= 3; }, kHold)) << settled();
  Ping small;
  small.set_text("size");
  small.set_blob(std::string(64, 'y'));
  Harness::Reply beat = h.Call("Open", small, {});
  EXPECT_TRUE(beat.status.ok()) << beat.status.error_code() << " " << beat.status.error_message();
  for (auto& t : callers) t.join();
  int refused = 0;
  for (const auto& w : waited) {
    if (w.status.error_code() == ::grpc::StatusCode::RESOURCE_EXHAUSTED) {
      ++refused;
      // The text has to speak of the share: a refusal for the whole memory has the same code and
      // would not show that the address was held to its part.
      EXPECT_NE(w.status.error_message().find("share"), std::string::npos) << w.status.error_message();
    } else {
      EXPECT_EQ(w.status.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED) << w.status.error_message();
    }
  }
  EXPECT_EQ(refused, 1) << "one peer took the whole message memory";
}

// Requests that held much memory together have it handed back to the system once, after the
// last of them ended, and a request refused for its size (which gRPC had read whole) once it
// was refused; small calls hand nothing back, however many.
TEST(GrpcServer, MemoryOfLargeRequestsIsHandedBackOnceTheyEnd) {
  struct Trims {
    std::mutex mu;
    int runs = 0;
    int while_held = 0;  // runs that came while a large call was still being handled
  } trims;
  // The trim callback is set in the options before the Harness and its Seen exist, and runs on a
  // worker thread, so the pointer is atomic and null until the server is up.
  std::atomic<Seen*> seen{nullptr};
  ServerSetup s;
  // 1 MiB, in place of the default 32, so that two requests of 768 KiB cross it together and
  // neither does alone.
  s.options.trim_after = size_t{1} << 20;
  s.options.trim_memory = [&] {
    bool held = false;
    if (Seen* w = seen.load()) {
      // Released before trims.mu is taken, so the two locks are never held together and no order
      // between them has to be kept.
      std::lock_guard<std::mutex> l(w->mu);
      held = w->in_wait > 0;
    }
    std::lock_guard<std::mutex> l(trims.mu);
    ++trims.runs;
    trims.while_held += held ? 1 : 0;
  };
  auto runs = [&] {
    std::lock_guard<std::mutex> l(trims.mu);
    return trims.runs;
  };
  // Declared after the counters and the pointer, so the server stops, and with it the workers that
  // trim, before they are destroyed.
  Harness h(std::move(s));
  seen = &h.seen;
  Ping small;
  small.set_text("size");
  small.set_blob(std::string(1024, 's'));
  auto small_calls = [&](int n) {
    // ASSERT returns from the lambda only: the test goes on after a failure here, with the failure
    // recorded.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(h.Call("Open", small, {}).status.ok());
  };
  small_calls(20);
  EXPECT_EQ(runs(), 0) << "small calls handed memory back";

  // Two held calls, each under the threshold, over it together.
  Ping large;
  large.set_text("wait");
  large.mutable_blob()->assign(size_t{768} << 10, 'x');
  // What an asynchronous call needs until its callback has run. The promise is waited on below
  // before these locals go away.
  struct Held {
    ::grpc::ClientContext ctx;
    api::Response resp;
    std::promise<::grpc::Status> done;
  };
  Held first, second;
  for (Held* c : {&first, &second}) {
    // Long enough that the calls end by the test's cancel and not by themselves, in an order the
    // test chooses.
    c->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(2));
    h.probe->async()->Open(&c->ctx, &large, &c->resp, [c](::grpc::Status st) { c->done.set_value(st); });
  }
  auto in_wait = [&] {
    std::lock_guard<std::mutex> l(h.seen.mu);
    return h.seen.in_wait;
  };
  ASSERT_TRUE(testsupport::PollUntil([&] { return in_wait() == 2; }, std::chrono::seconds(60))) << in_wait();
  small_calls(5);
  // Frees 768 KiB while the second call still holds as much. The threshold was reached, but
  // handing back waits until no request memory is held.
  first.ctx.TryCancel();
  ASSERT_TRUE(testsupport::PollUntil([&] { return in_wait() == 1; }, std::chrono::seconds(30)));
  // One is still held: what was freed stays until it ends, while small calls come and go.
  small_calls(5);
  EXPECT_EQ(runs(), 0) << "handed back while a large call was still held";
  second.ctx.TryCancel();
  for (Held* c : {&first, &second}) {
    EXPECT_EQ(c->done.get_future().get().error_code(), ::grpc::StatusCode::CANCELLED);
  }
  // The trim runs on a worker after the last call has ended, so the client may hear of its
  // cancellation first.
  EXPECT_TRUE(testsupport::PollUntil([&] { return runs() >= 1; })) << "nothing handed back after the spike";
  small_calls(20);
  // Still one after 20 more calls: the tally starts over with a trim, and small requests do not
  // bring it back to the threshold.
  EXPECT_EQ(runs(), 1);

  // Refused for its size: handed back once it is refused.
  Ping record;
  record.set_text("size");
  // Twice the 1 MiB that Other allows, and over the trim threshold by itself. A refused request is
  // counted as well, as it was read whole before its size was refused.
  record.mutable_blob()->assign(2 * kOtherLimit, 'r');
  ::grpc::ClientContext c;
  Pong pong;
  ::grpc::Status st = h.probe->Other(&c, record, &pong);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  EXPECT_NE(st.error_message().find("larger than max"), std::string::npos) << st.error_message();
  EXPECT_TRUE(testsupport::PollUntil([&] { return runs() >= 2; })) << "nothing handed back after a refusal";
  small_calls(20);
  std::lock_guard<std::mutex> l(trims.mu);
  EXPECT_EQ(trims.runs, 2);
  EXPECT_EQ(trims.while_held, 0);
}

TEST(GrpcServer, CallsCarryTheServerTimeoutAndTheCallersDeadline) {
  ServerSetup s;
  s.settings.Grpc.Timeout = 1;
  Harness h(std::move(s));
  ASSERT_TRUE(h.Call("Open", "x").status.ok());
  {
    std::lock_guard<std::mutex> l(h.seen.mu);
    ASSERT_TRUE(h.seen.deadline_left.has_value());
    // The caller allowed 30 seconds, so a value of at most one second can only come from the
    // server's time-out: the earlier of the two holds.
    EXPECT_LE(*h.seen.deadline_left, std::chrono::milliseconds(1000));
    EXPECT_GT(*h.seen.deadline_left, std::chrono::milliseconds(0));
  }
  Ping q;
  q.set_text("x");
  ASSERT_TRUE(h.Call("Open", q, {}, std::chrono::milliseconds(400)).status.ok());
  {
    std::lock_guard<std::mutex> l(h.seen.mu);
    ASSERT_TRUE(h.seen.deadline_left.has_value());
    // The caller's 400 ms, not the server's 1 s: the wire carries the time-out rounded up and the
    // clocks are read at different moments, so a few milliseconds over are no fault.
    EXPECT_LT(*h.seen.deadline_left, std::chrono::milliseconds(600));
  }
  // A method that waits for its context ends at the server's deadline.
  auto started = std::chrono::steady_clock::now();
  Harness::Reply waited = h.Call("Open", "wait");
  EXPECT_EQ(waited.status.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  // Well below the caller's 30 seconds, so it was the server's deadline that ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  std::lock_guard<std::mutex> l(h.seen.mu);
  EXPECT_TRUE(h.seen.ended.Is(errors::DeadlineExceeded()));
}

TEST(GrpcServer, NoDeadlineWithoutTimeoutOrCallerDeadline) {
  Harness h(ServerSetup{});
  ::grpc::ClientContext c;
  Ping q;
  q.set_text("x");
  api::Response r;
  // Goes through the stub and not through Harness::Call, which sets a deadline on every call. The
  // server's time-out is 0 by default, meaning none.
  ASSERT_TRUE(h.probe->Open(&c, q, &r).ok());
  std::lock_guard<std::mutex> l(h.seen.mu);
  EXPECT_FALSE(h.seen.deadline_left.has_value());
}

TEST(GrpcServer, CancelledCallEndsTheMethodsContext) {
  Harness h(ServerSetup{});
  ::grpc::ClientContext c;
  Ping q;
  q.set_text("wait");
  api::Response r;
  std::promise<::grpc::Status> done;
  h.probe->async()->Open(&c, &q, &r, [&](::grpc::Status st) { done.set_value(st); });
  // The cancel must come when the handler is already inside ctx.Wait(); sent sooner, the call
  // could end without reaching it.
  ASSERT_TRUE(h.seen.WaitUntilWaiting());
  c.TryCancel();
  std::future<::grpc::Status> f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get().error_code(), ::grpc::StatusCode::CANCELLED);
  // The method itself returns after the client has gone.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard<std::mutex> l(h.seen.mu);
      // Polls for up to two seconds, 100 rounds of 20 ms. The client's status comes from its own
      // cancel and says nothing about the handler.
      if (h.seen.ended) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard<std::mutex> l(h.seen.mu);
  EXPECT_TRUE(h.seen.ended.Is(errors::Canceled()));
}

TEST(GrpcServer, AnAbortingMethodAnswersInternalAndTheServerGoesOn) {
  Harness h(ServerSetup{});
  Harness::Reply r = h.Call("Open", "throw");
  EXPECT_EQ(r.status.error_code(), ::grpc::StatusCode::INTERNAL);
  // The client gets the recovery step's general text; the exception's own words stay on the
  // server.
  EXPECT_EQ(r.status.error_message(), "服务器发生错误");
  Harness::Reply sync = h.Call("SyncGuarded", "throw");
  EXPECT_EQ(sync.status.error_code(), ::grpc::StatusCode::INTERNAL);
  // The exception ended two calls and nothing else: the same server still answers.
  EXPECT_TRUE(h.Call("Open", "after").status.ok());
}

TEST(GrpcServer, StopEndsCallsStillRunningAfterTheGrace) {
  Harness h(ServerSetup{});
  std::promise<::grpc::Status> done;
  ::grpc::ClientContext c;
  Ping q;
  q.set_text("wait");
  api::Response r;
  h.probe->async()->Open(&c, &q, &r, [&](::grpc::Status st) { done.set_value(st); });
  ASSERT_TRUE(h.seen.WaitUntilWaiting());
  auto started = std::chrono::steady_clock::now();
  // The call has no deadline and nobody cancels it, so only the end of the 200 ms grace can finish
  // it.
  h.server().Stop(std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  std::future<::grpc::Status> f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(f.get().ok());
  std::lock_guard<std::mutex> l(h.seen.mu);
  // Read without polling, since Stop returns only after every call has ended.
  EXPECT_TRUE(h.seen.ended);
}

// A call whose message stops arriving: a proxy passes on the first 64 KiB its client sends of
// a 512 KiB request and drops the rest.
struct StalledCall {
  explicit StalledCall(int port) {
    std::string why;
    proxy = testsupport::TcpProxy::Start(port, &why);
    if (!proxy) {
      ADD_FAILURE() << why;
      // Leaves stub null, which the test checks and the destructor takes to mean that no call was
      // started.
      return;
    }
    // Enough for the call's headers and the start of its message, so the server takes the call and
    // then waits for the rest of the 512 KiB.
    proxy->CutClientsAfter(size_t{64} << 10);
    stub = velqortest::Probe::NewStub(::grpc::CreateChannel("127.0.0.1:" + std::to_string(proxy->port()),
                                                            ::grpc::InsecureChannelCredentials()));
    q.set_text("stalled");
    q.mutable_blob()->assign(size_t{512} << 10, 'x');
    // gRPC writes to c and r and runs the callback on its own threads, so the object must stay
    // where it is until the result is there.
    stub->async()->Other(&c, &q, &r, [this](::grpc::Status st) { done.set_value(std::move(st)); });
  }
  ~StalledCall() {
    // Without a stub the promise is never set, and waiting for it would hang.
    if (!stub) return;
    c.TryCancel();
    // Cancelling does not end the call at once; the callback still uses the members, so the
    // destructor waits for it.
    result.wait();
  }

  std::unique_ptr<testsupport::TcpProxy> proxy;
  std::unique_ptr<velqortest::Probe::Stub> stub;
  ::grpc::ClientContext c;
  Ping q;
  Pong r;
  std::promise<::grpc::Status> done;
  // Shared because it is waited on many times: in the test's loop, for its answer and again in the
  // destructor. It is made from `done`, so it has to be declared after it.
  std::shared_future<::grpc::Status> result = done.get_future().share();
};

// The call is taken when its headers arrive and ended when the message time has passed on the
// server's clock, saying why, before any handler saw it; what the transport had read of it is
// handed back once it is done. A call whose message came whole is served meanwhile.
TEST(GrpcServer, ACallWhoseMessageStopsArrivingEndsAtTheMessageTime) {
  auto clock = std::make_shared<ManualClock>();
  auto trims = std::make_shared<std::atomic<int>>(0);
  ServerSetup s;
  s.options.clock = clock;
  s.options.message_timeout = std::chrono::seconds(5);
  s.options.trim_memory = [trims] { ++*trims; };
  Harness h(std::move(s));
  // Declared after the Harness and so destroyed before it: the call is over before its server
  // stops.
  StalledCall stalled(h.server().Port());
  ASSERT_TRUE(stalled.stub);
  EXPECT_TRUE(h.Call("Open", "whole").status.ok());
  // Until the server has the call, moving its clock starts nothing.
  for (int i = 0; i < 400 && stalled.result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i) {
    // Each step is a whole message time, so the first one after the server has taken the call ends
    // it. Up to 400 waits of 50 ms give it 20 seconds of real time to do so.
    clock->Advance(std::chrono::seconds(5));
  }
  ASSERT_EQ(stalled.result.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "still waiting";
  const ::grpc::Status& st = stalled.result.get();
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  // The 5 s is the message_timeout set above, so the text follows the option and not the default
  // of 60.
  EXPECT_EQ(st.error_message(), "the request's message did not arrive within 5 s");
  {
    std::lock_guard<std::mutex> l(h.seen.mu);
    // The stalled call was taken on its headers but never reached Behave.
    EXPECT_EQ(h.seen.calls, 1);  // the whole call only
  }
  EXPECT_TRUE(testsupport::PollUntil([&] { return trims->load() == 1; }, std::chrono::seconds(10),
                                     std::chrono::milliseconds(10)));
  EXPECT_TRUE(h.Call("Open", "after").status.ok());
}

TEST(ListenAddress, BracketsHostsWithAColon) {
  EXPECT_EQ(ListenAddress("127.0.0.1", 9000), "127.0.0.1:9000");
  EXPECT_EQ(ListenAddress("::1", 9000), "[::1]:9000");
  // An empty host is kept empty, a form the server's own splitting of the address accepts.
  EXPECT_EQ(ListenAddress("", 9000), ":9000");
}

TEST(StatusFromError, KeepsTheTextAndMapsTheKind) {
  struct Case {
    Error err;
    ::grpc::StatusCode code;
  } cases[] = {
      {errors::New("请求过于频繁"), ::grpc::StatusCode::UNKNOWN},
      {errors::ErrNotFound(), ::grpc::StatusCode::INVALID_ARGUMENT},
      {errors::NewResponse(401, 100010002, nullptr, "无效令牌或者签名方法"),
       ::grpc::StatusCode::UNAUTHENTICATED},
      {errors::ErrInternalServer(), ::grpc::StatusCode::INTERNAL},
      {errors::Canceled(), ::grpc::StatusCode::CANCELLED},
      {errors::DeadlineExceeded(), ::grpc::StatusCode::DEADLINE_EXCEEDED},
      {errors::NewMessage("无法获取元数据"), ::grpc::StatusCode::UNKNOWN},
  };
  for (Case& c : cases) {
    ::grpc::Status st = StatusFromError(c.err);
    EXPECT_EQ(st.error_code(), c.code) << c.err.Text();
    // Whatever the code, the client sees the error's text unchanged.
    EXPECT_EQ(st.error_message(), c.err.Text());
  }
}

}  // namespace
}  // namespace velqor::app

namespace velqor::app {
namespace {

using CountingMarks = service::auth::redisx::CountingStore;

// Where the rate keys live on the server of the revocation marks, a unary call's token check
// and rate check are one script: one round trip, with the answers of the two checks made one
// after the other (a revoked token refused as invalid and charged nothing, also once the
// budget is spent); without the shared store the two checks stay two round trips.
TEST(GrpcServer, TokenAndRateChecksShareOneRoundTripOverRedis) {
  const char* addr = std::getenv("VELQOR_TEST_REDIS");
  if (!addr || !*addr) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "VELQOR_TEST_REDIS is not set";
    GTEST_SKIP() << "VELQOR_TEST_REDIS is not set";
  }
  service::redisdb::Redis rc;
  rc.Addrs = {addr};
  auto cli = service::redisdb::NewRedisDB(rc);
  ASSERT_TRUE(cli.ok()) << cli.error().Text();
  const std::string run = std::to_string(::getpid()) + "-" +
                          std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  // The prefix holds the process id and the time, so marks left on the shared Redis by another run
  // are not seen. The wrapper counts the lookups that reach the store.
  auto marks = std::make_shared<CountingMarks>(
      std::make_shared<service::auth::redisx::Store>(cli->value, "grpc-rt-" + run + ":"));
  auto jwt = service::auth::jwtauth::JWTAuth::New(marks, {service::auth::jwtauth::SetSigningKey("grpc-rt")});
  ASSERT_TRUE(jwt.ok());
  std::shared_ptr<service::auth::Auther> auth = *jwt;
  std::shared_ptr<RedisScripts> redis = RedisScripts::Connect(addr);
  ASSERT_TRUE(redis);
  std::atomic<int> scripts{0};
  auto runner = redis->Runner();
  // The budget comes back at one request per period / count; a slow run (sanitizers, a loaded
  // machine) would regain it between the steps, so the period the scripts get is stretched.
  auto counted = [&](const Context& ctx, const std::string& s, const std::vector<std::string>& k,
                     std::vector<std::string> a) {
    ++scripts;
    // `a` is a copy, so the change stays here. The size check leaves alone scripts with fewer
    // arguments.
    if (a.size() >= 4) a[2] = std::to_string(std::stod(a[2]) * 600);
    return runner(ctx, s, k, a);
  };
  // Both servers get the same middlewares, limiter and budget of three; the revocation store alone
  // differs, so any difference in the counts comes from it.
  auto setup = [&](grpcmw::RevocationStore store) {
    ServerSetup s;
    s.middlewares = {grpcmw::TokenMiddleware(grpcmw::FromAuther(auth), "root")};
    s.limiter = counted;
    s.settings.RateLimiterEnable = true;
    s.settings.RateLimiterCount = 3;
    s.marks = std::move(store);
    return s;
  };
  // Both live on the one test server, in database 0.
  Harness one(setup({[](const std::string&) { return true; }, 0, 0}));
  // With an empty store InitGrpcServer adds no OfferRevocationCheck, so the token check looks the
  // token up itself.
  Harness two(setup({}));
  auto token = [&](const std::string& project, const std::string& user) {
    return (*auth->GenerateToken(Context(), {"project"}, project, user))->GetAccessToken();
  };
  const std::string p1 = "grpc-rt-a-" + run, p2 = "grpc-rt-b-" + run;
  const std::string good = token(p1, "u1"), revoked = token(p1, "u2");
  // The returned Error is empty on success, so false is the good case. The token stays well formed
  // and unexpired; only its mark makes it invalid.
  ASSERT_FALSE(auth->DestroyToken(Context(), revoked));

  // Three requests are allowed and the steps count them: valid, revoked, valid, valid, then
  // refused. Had the revoked token been charged, the fourth step would already be over the budget.
  // The last step shows that the token's answer wins even when the budget is gone.
  struct Step {
    const char* name;
    std::string token;
    const char* want_err;  // nullptr: reaches the method
  } steps[] = {
      {"valid token", good, nullptr},
      {"revoked token: refused, not charged", revoked, "无效令牌或者签名方法"},
      {"valid token", good, nullptr},
      {"valid token", good, nullptr},
      {"budget spent", good, "请求过于频繁"},
      {"revoked token after the budget: still the token's answer", revoked, "无效令牌或者签名方法"},
  };
  for (const auto& st : steps) {
    // Both counters start over, so each step is judged by its own round trips.
    scripts = 0;
    marks->checks = 0;
    Harness::Reply r = one.Call("Guarded", "x", {{"authorization", st.token}, {"x-request-project", p1}});
    if (st.want_err) {
      EXPECT_EQ(r.status.error_message(), st.want_err) << st.name;
    } else {
      EXPECT_TRUE(r.status.ok()) << st.name << ": " << r.status.error_message();
    }
    EXPECT_EQ(scripts.load(), 1) << st.name << ": one round trip";
    EXPECT_EQ(marks->checks.load(), 0) << st.name << ": no lookup of its own";
  }
  // The same through the two checks one after the other.
  const std::string good2 = token(p2, "u1");
  scripts = 0;
  marks->checks = 0;
  Harness::Reply r = two.Call("Guarded", "x", {{"authorization", good2}, {"x-request-project", p2}});
  EXPECT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(scripts.load(), 1);
  // One script for the rate and one lookup for the token: the two round trips that the shared
  // store saves.
  EXPECT_EQ(marks->checks.load(), 1);
  r = two.Call("Guarded", "x", {{"authorization", revoked}, {"x-request-project", p1}});
  // p1 is over its budget here as well, so this answer shows the token being checked before the
  // rate, the order the single script has to keep.
  EXPECT_EQ(r.status.error_message(), "无效令牌或者签名方法");
  cli->clean();
}

}  // namespace
}  // namespace velqor::app
