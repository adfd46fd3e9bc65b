// What incoming gRPC messages and connections may make the running service binary hold: a
// compressed call is refused before anything is inflated, so a burst of small messages that
// would inflate to 150 MiB each leaves the process's memory where it was; calls whose messages
// are records or reports take far less than a command's limit; large messages arriving at once
// hold no more than the transport's quota, and what the allocator kept of them goes back to the
// system once they are gone; and one address, silent connections or peers that
// stopped answering keep no room from others; commands of other services held by a driver that
// does not answer leave room for the drivers' heartbeats and reports.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include "base/ids.h"
#include "cmd/driver/test_drivers.h"
#include "cmd/driver/test_platform.h"
#include "cmd/driver/test_service.h"
#include "cmd/driver/test_spawn.h"
#include "driver/driver.grpc.pb.h"
#include "service/etcd/test_env.h"
#include "testsupport/poll.h"
#include "testsupport/tcp_proxy.h"
#include "testsupport/sockets.h"
#include "tools/fakeplatform/fake_platform.h"

namespace velqor::driver_test {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kMiB = 1 << 20;

// A field of /proc/<pid>/status in bytes ("VmRSS", "VmHWM"); -1 when unreadable.
int64_t StatusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

class GrpcBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string redis = EnvOr("VELQOR_TEST_REDIS"), etcd = EnvOr("VELQOR_TEST_ETCD");
    if (redis.empty() || etcd.empty()) {
      if (service::etcd::testing::InCI()) FAIL() << "VELQOR_TEST_REDIS and VELQOR_TEST_ETCD must be set under CI";
      GTEST_SKIP() << "no test Redis or etcd";
    }
    dir_ = std::filesystem::temp_directory_path() / ("grpc_bounds_" + ids::NewUUID());
    std::filesystem::create_directories(dir_);
    const std::string run = ids::NewUUID();
    platform_ = StartPumpPlatform(etcd, run);
    ASSERT_TRUE(platform_) << "the fake platform did not start";
    ServiceConfig sc;
    sc.name = "grpc-bounds-" + ids::NewUUID().substr(0, 8);
    sc.etcd = etcd;
    sc.redis = redis;
    sc.signingKey = "grpc-bounds-test-key";
    sc.run = run;
    out_ = dir_ / "out.txt";
    err_ = dir_ / "err.txt";
    auto started = StartService(dir_, sc, Settings(), out_, err_);
    ASSERT_TRUE(started.ok()) << started.error().Text();
    pid_ = started->pid;
    grpc_port_ = started->grpc;
    address_ = "127.0.0.1:" + std::to_string(started->grpc);
  }

  void TearDown() override {
    if (pid_ > 0) {
      EXPECT_EQ(StopDriver(pid_, std::chrono::seconds(30)), 0) << Log();
    }
    if (platform_) platform_->Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Settings of the service's environment ("App.Server.GRPC.X=v").
  virtual std::vector<std::string> Settings() const { return {}; }

  std::string Log() const { return Slurp(out_) + Slurp(err_); }

  // A channel of its own (a connection of its own), compressing what it sends when asked.
  std::shared_ptr<::grpc::Channel> Channel(bool gzip) const {
    ::grpc::ChannelArguments args;
    if (gzip) args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
    args.SetMaxSendMessageSize(-1);
    // Channels of equal arguments would otherwise share one connection: the calls of the
    // other threads then queue on it, and a connection whose client compresses many large
    // messages in turn may send its settings too late for the service.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return ::grpc::CreateCustomChannel(address_, ::grpc::InsecureChannelCredentials(), args);
  }

  // One unary call of `method` with the serialized request; its status.
  ::grpc::Status Call(const std::shared_ptr<::grpc::Channel>& channel, const std::string& method,
                      const ::grpc::ByteBuffer& request) const {
    return Call(channel, method, request, 120s);
  }
  ::grpc::Status Call(const std::shared_ptr<::grpc::Channel>& channel, const std::string& method,
                      const ::grpc::ByteBuffer& request, std::chrono::seconds within) const {
    ::grpc::GenericStub stub(channel);
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + within);
    ::grpc::ByteBuffer response;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<::grpc::Status> done;
    stub.UnaryCall(&ctx, method, ::grpc::StubOptions(), &request, &response, [&](::grpc::Status st) {
      std::lock_guard l(mu);
      done = std::move(st);
      cv.notify_all();
    });
    std::unique_lock l(mu);
    cv.wait(l, [&] { return done.has_value(); });
    return *done;
  }

  static ::grpc::ByteBuffer Serialized(const google::protobuf::Message& m) {
    ::grpc::Slice slice(m.SerializeAsString());
    return ::grpc::ByteBuffer(&slice, 1);
  }

  // A token-free report of 99 MiB, serialized; only the bytes are kept.
  static ::grpc::ByteBuffer LargeEvent() {
    ::driver::Request event;
    event.set_project("p1");
    event.mutable_data()->assign(99 * kMiB, 'x');
    return Serialized(event);
  }

  // A small token-free report: it reaches its handler, which finds no driver of that project.
  ::grpc::Status SmallEvent(const std::shared_ptr<::grpc::Channel>& channel, std::chrono::seconds within) const {
    ::driver::Request small;
    small.set_project("p1");
    small.set_data(R"({"table":"tbl-pump","id":"dev-1","eventId":"e","data":1})");
    return Call(channel, "/driver.DriverService/Event", Serialized(small), within);
  }
  static bool Handled(const ::grpc::Status& st) {
    return st.error_message().find("未找到运行的驱动服务") != std::string::npos;
  }

  std::filesystem::path dir_, out_, err_;
  pid_t pid_ = 0;
  int grpc_port_ = 0;
  std::string address_;
  std::unique_ptr<tools::fakeplatform::FakePlatform> platform_;
};

TEST_F(GrpcBounds, CompressedCallsAreRefusedWithoutInflatingThem) {
  // Zeros: gzip makes 150 MiB into about 149 KiB.
  ::driver::Request event;
  event.set_project("p1");
  event.mutable_data()->assign(150 * kMiB, '\0');
  ::api::CreateRequest create;
  create.mutable_data()->assign(150 * kMiB, '\0');
  const ::grpc::ByteBuffer event_bytes = Serialized(event);
  event.Clear();
  const ::grpc::ByteBuffer create_bytes = Serialized(create);
  create.Clear();

  const int64_t before = StatusBytes(pid_, "VmRSS");
  ASSERT_GT(before, 0);
  {  // the peak from here on
    std::ofstream reset("/proc/" + std::to_string(pid_) + "/clear_refs");
    reset << "5";
  }
  constexpr int kCalls = 16;
  std::vector<::grpc::Status> got(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      const bool is_event = i % 2 == 0;
      // Connected before the call compresses its message, which may take seconds here.
      auto channel = Channel(true);
      channel->WaitForConnected(std::chrono::system_clock::now() + 30s);
      got[i] = Call(channel, is_event ? "/driver.DriverService/Event" : "/driver.DriverInstanceService/Create",
                    is_event ? event_bytes : create_bytes);
    });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(got[i].ok());
    EXPECT_EQ(got[i].error_code(), ::grpc::StatusCode::UNIMPLEMENTED) << got[i].error_message();
  }
  const int64_t peak = StatusBytes(pid_, "VmHWM");
  // One message inflated would be 150 MiB; the sixteen together stay far below it.
  EXPECT_LT(peak - before, 48 * kMiB) << "RSS " << before / kMiB << " MiB, peak " << peak / kMiB << " MiB";
  int64_t now = 0;
  EXPECT_TRUE(testsupport::PollUntil(
      [&] { return (now = StatusBytes(pid_, "VmRSS")) - before < 32 * kMiB; }, 20s, 100ms))
      << "RSS " << before / kMiB << " MiB before, " << now / kMiB << " MiB after";

  // The same calls uncompressed still reach their handlers (which refuse them for who sends them).
  ::driver::Request small;
  small.set_project("p1");
  small.set_data(R"({"table":"tbl-pump","id":"dev-1","eventId":"e","data":1})");
  ::grpc::Status st = Call(Channel(false), "/driver.DriverService/Event", Serialized(small));
  EXPECT_NE(st.error_message().find("未找到运行的驱动服务"), std::string::npos) << st.error_message();
}

TEST_F(GrpcBounds, RecordAndReportCallsTakeFarLessThanACommand) {
  const std::string big(4 * kMiB + 1, 'x');
  ::driver::Request report;
  report.set_project("p1");
  report.set_data(big);
  ::api::CreateRequest create;
  create.set_data(big);
  ::api::UpdateRequest change;
  change.set_data(big);
  const struct {
    const char* method;
    ::grpc::ByteBuffer request;
    bool refused_for_size;
  } cases[] = {
      {"/driver.DriverService/Event", Serialized(report), true},
      {"/driver.DriverService/CommandLog", Serialized(report), true},
      {"/driver.DriverService/UpdateTableData", Serialized(report), true},
      {"/driver.DriverInstanceService/Create", Serialized(create), true},
      {"/driver.DriverInstanceService/Update", Serialized(change), true},
      // A command may be as large as the driver's message limit.
      {"/driver.DriverService/BatchCommand", Serialized(create), false},
      {"/driver.DriverService/ChangeCommand", Serialized(change), false},
  };
  auto channel = Channel(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ::grpc::Status st = Call(channel, c.method, c.request);
    EXPECT_FALSE(st.ok());  // none carries a token or comes from a driver
    EXPECT_EQ(st.error_code() == ::grpc::StatusCode::RESOURCE_EXHAUSTED, c.refused_for_size)
        << st.error_code() << " " << st.error_message();
  }
}

// Large messages refused round after round, reports over their 4 MiB and commands without a
// token: what the allocator kept of them goes back to the system once each round is over, so
// the resident memory comes back near where it began instead of growing round over round.
TEST_F(GrpcBounds, MemoryOfLargeRefusedMessagesIsHandedBackAfterEachRound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in its own pools: handing it back "
                  "shows only on a build without one";
#endif
  const ::grpc::ByteBuffer event_bytes = LargeEvent();
  ::api::UpdateRequest change;
  change.mutable_data()->assign(90 * kMiB, 'x');
  const ::grpc::ByteBuffer change_bytes = Serialized(change);
  change.Clear();
  ASSERT_TRUE(Handled(SmallEvent(Channel(false), 20s)));
  const int64_t before = StatusBytes(pid_, "VmRSS");
  ASSERT_GT(before, 0);
  constexpr int kCalls = 8;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }
    for (const auto& [method, bytes] : {std::pair{"/driver.DriverService/Event", &event_bytes},
                                        std::pair{"/driver.DriverService/ChangeCommand", &change_bytes}}) {
      std::vector<::grpc::Status> got(kCalls);
      std::vector<std::thread> callers;
      for (int i = 0; i < kCalls; ++i) {
        callers.emplace_back([&, i, method = method, bytes = bytes] { got[i] = Call(Channel(false), method, *bytes); });
      }
      for (auto& t : callers) t.join();
      for (const auto& st : got) EXPECT_FALSE(st.ok()) << method;
    }
    const int64_t peak = StatusBytes(pid_, "VmHWM");
    int64_t now = 0;
    EXPECT_TRUE(testsupport::PollUntil([&] { return (now = StatusBytes(pid_, "VmRSS")) - before < 64 * kMiB; },
                                       20s, 100ms))
        << "RSS " << before / kMiB << " MiB before, peak " << peak / kMiB << " MiB, " << now / kMiB
        << " MiB after";
  }
  EXPECT_TRUE(Handled(SmallEvent(Channel(false), 20s)));
}

}  // namespace
}  // namespace velqor::driver_test

namespace velqor::driver_test {
namespace {

using velqor::testsupport::ClosedByPeer;
using velqor::testsupport::ConnectFrom;
using velqor::testsupport::SendAll;

// What an HTTP/2 client sends first: the preface and an empty SETTINGS frame.
const std::string kPreface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);

// Milliseconds until the service closed fd (what it sends meanwhile is read and skipped); -1
// when it is still open after wait_ms.
int64_t MillisToClose(int fd, int wait_ms) {
  const auto start = std::chrono::steady_clock::now();
  if (!ClosedByPeer(fd, wait_ms)) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

bool CanBind(const char* from) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &a.sin_addr);
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

class GrpcConnectionShare : public GrpcBounds {
 protected:
  std::vector<std::string> Settings() const override { return {"App.Server.GRPC.MaxConnections=40"}; }
};

// One address opens more HTTP/2 connections than the whole bound and leaves them idle: it keeps
// its share (a quarter of the bound), and a call from another address is answered at once
// rather than waiting in the backlog.
TEST_F(GrpcConnectionShare, IdleConnectionsOfOneAddressLeaveRoomForOthers) {
  if (!CanBind("127.0.0.2")) GTEST_SKIP() << "no second loopback address";
  std::vector<int> idle;
  for (int i = 0; i < 60; ++i) {
    int fd = ConnectFrom(grpc_port_, "127.0.0.2");
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
    ASSERT_TRUE(SendAll(fd, kPreface));
  }
  ::grpc::Status st = SmallEvent(Channel(false), 20s);
  EXPECT_TRUE(Handled(st)) << st.error_code() << " " << st.error_message();
  int open = 0;
  for (int fd : idle) open += ClosedByPeer(fd, 100) ? 0 : 1;
  EXPECT_LE(open, 10) << "of 60 connections from one address";
  EXPECT_GE(open, 5) << "an address's share was not kept";
  for (int fd : idle) ::close(fd);
}

// Idle HTTP/2 connections (the preface and settings sent, then nothing) from `from`.
std::vector<int> IdleConnections(int port, const char* from, int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) {
    int fd = ConnectFrom(port, from);
    if (fd < 0 || !SendAll(fd, kPreface)) {
      if (fd >= 0) ::close(fd);
      break;
    }
    out.push_back(fd);
  }
  return out;
}

int OpenOf(const std::vector<int>& fds) {
  int open = 0;
  for (int fd : fds) open += ClosedByPeer(fd, 100) ? 0 : 1;
  return open;
}

void CloseAll(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}

class GrpcGatewayShare : public GrpcBounds {
 protected:
  std::vector<std::string> Settings() const override {
    return {"App.Server.GRPC.MaxConnections=40", "App.Server.GRPC.ExemptClients=127.0.0.2"};
  }
};

// Many drivers behind one gateway: the address listed as exempt keeps more connections than
// a share (a quarter of the bound, 10), while another address is still held to its share, and
// the connections closed over it are logged once for the burst, with the address, its count
// and the setting.
TEST_F(GrpcGatewayShare, ListedAddressesKeepMoreThanAShareAndClosesAreLogged) {
  if (!CanBind("127.0.0.2") || !CanBind("127.0.0.3")) GTEST_SKIP() << "no further loopback addresses";
  const std::vector<int> gateway = IdleConnections(grpc_port_, "127.0.0.2", 25);
  const std::vector<int> other = IdleConnections(grpc_port_, "127.0.0.3", 14);
  ASSERT_EQ(gateway.size(), 25u);
  ASSERT_EQ(other.size(), 14u);
  // Answered once every connection before it was accepted or closed.
  ::grpc::Status st = SmallEvent(Channel(false), 20s);
  EXPECT_TRUE(Handled(st)) << st.error_code() << " " << st.error_message();
  EXPECT_EQ(OpenOf(gateway), 25) << "of the exempt gateway's connections";
  EXPECT_EQ(OpenOf(other), 10) << "of an address held to its share";
  const std::string log = Log();
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("gRPC连接来自127.0.0.3", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << log;
  const size_t line = log.find("gRPC连接来自127.0.0.3");
  ASSERT_NE(line, std::string::npos);
  const std::string text = log.substr(line, log.find('\n', line) - line);
  EXPECT_NE(text.find("已有10个"), std::string::npos) << text;
  EXPECT_NE(text.find("Server.GRPC.MaxConnectionsPerClient"), std::string::npos) << text;
  EXPECT_EQ(log.find("gRPC连接来自127.0.0.2"), std::string::npos) << "the exempt address was refused";
  CloseAll(gateway);
  CloseAll(other);
}

class GrpcFullPort : public GrpcBounds {
 protected:
  std::vector<std::string> Settings() const override { return {"App.Server.GRPC.MaxConnections=32"}; }
};

// Four addresses each keep their share of idle connections (8 of 32) and fill the bound: a
// caller from a fifth address is still answered, for the longest idle connection of an address
// holding most is closed for it, and only that one.
TEST_F(GrpcFullPort, ANewcomerAtTheBoundHasAnIdleConnectionClosedForIt) {
  const char* hosts[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  for (const char* h : hosts) {
    if (!CanBind(h)) GTEST_SKIP() << "no loopback address " << h;
  }
  std::vector<int> idle;
  for (const char* h : hosts) {
    std::vector<int> some = IdleConnections(grpc_port_, h, 8);
    ASSERT_EQ(some.size(), 8u) << h;
    idle.insert(idle.end(), some.begin(), some.end());
  }
  // Every one of them handed over (not waiting in the backlog): each got the server's settings.
  for (int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "a connection within the bound was not served";
  }
  ::grpc::Status st = SmallEvent(Channel(false), 20s);
  EXPECT_TRUE(Handled(st)) << st.error_code() << " " << st.error_message();
  EXPECT_EQ(OpenOf(idle), 31) << "of 32 idle connections filling the bound";
  CloseAll(idle);
}

class GrpcIdleRules : public GrpcBounds {
 protected:
  std::vector<std::string> Settings() const override {
    return {"App.Server.GRPC.FirstFrameTimeout=1", "App.Server.GRPC.KeepaliveTime=1",
            "App.Server.GRPC.KeepaliveTimeout=1"};
  }
};

// A connection that sends nothing is closed after the time to the first frame; one whose peer
// sent its settings and then stopped answering (no ping is acknowledged) after the keep-alive
// time and the ping's timeout. A real client, idle as long, answers the pings and keeps its
// connection.
TEST_F(GrpcIdleRules, SilentAndDeadPeersAreClosed) {
  auto channel = Channel(false);
  ASSERT_TRUE(Handled(SmallEvent(channel, 20s)));
  const int silent = ConnectFrom(grpc_port_);
  const int dead = ConnectFrom(grpc_port_);
  ASSERT_GE(silent, 0);
  ASSERT_GE(dead, 0);
  ASSERT_TRUE(SendAll(dead, kPreface));
  const auto start = std::chrono::steady_clock::now();
  const int64_t silent_ms = MillisToClose(silent, 20000);
  // The settings took at least the first second; the timer that closed it, about that.
  EXPECT_GE(silent_ms, 900);
  EXPECT_NE(silent_ms, -1) << "a connection that sent nothing was kept 20 s";
  // The dead one is pinged after a second without traffic and closed a second later.
  const int64_t dead_ms = MillisToClose(dead, 25000);
  EXPECT_NE(dead_ms, -1) << "a peer that answers no ping was kept 25 s";
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 1900ms);
  ::close(silent);
  ::close(dead);
  // The channel was idle all that time and still serves without reconnecting.
  EXPECT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);
  EXPECT_TRUE(Handled(SmallEvent(channel, 20s)));
}

class GrpcReceiveQuota : public GrpcBounds {
 protected:
  // The sanitizer's quarantine keeps freed memory in the process for a while; a small one lets
  // the peak show what the service held.
  std::vector<std::string> Settings() const override {
    return {"App.Server.GRPC.MaxReceiveMemory=128", "ASAN_OPTIONS=quarantine_size_mb=16"};
  }
};

// Large token-free reports sent at once are refused, and while they arrive the service holds
// about what messages arriving may hold, not the messages' sum; afterwards small calls are
// served.
TEST_F(GrpcReceiveQuota, LargeMessagesArrivingAtOnceHoldTheQuota) {
  const ::grpc::ByteBuffer event_bytes = LargeEvent();
  const int64_t before = StatusBytes(pid_, "VmRSS");
  ASSERT_GT(before, 0);
  { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }
  constexpr int kCalls = 8;
  std::vector<::grpc::Status> got(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] { got[i] = Call(Channel(false), "/driver.DriverService/Event", event_bytes); });
  }
  for (auto& t : callers) t.join();
  // Those let in are read whole and refused for their size; the rest have their connections
  // closed as their first bytes arrive.
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(got[i].error_code() == ::grpc::StatusCode::RESOURCE_EXHAUSTED ||
                got[i].error_code() == ::grpc::StatusCode::UNAVAILABLE)
        << got[i].error_code() << " " << got[i].error_message();
  }
  const int64_t peak = StatusBytes(pid_, "VmHWM");
  // The quota, a message that was read whole (held twice once parsed), and room for the
  // sanitizer's own; the eight messages are 792 MiB, and held twice once whole.
  EXPECT_LT(peak - before, 640 * kMiB) << "RSS " << before / kMiB << " MiB, peak " << peak / kMiB << " MiB";
  ::grpc::Status st = SmallEvent(Channel(false), 20s);
  EXPECT_TRUE(Handled(st)) << st.error_code() << " " << st.error_message();
}

// Room for four 99 MiB messages arriving at once from one address (three quarters of the
// receive memory).
constexpr char kRoomForFour[] = "App.Server.GRPC.MaxReceiveMemory=1024";

class GrpcMessageTime : public GrpcBounds {
 protected:
  std::vector<std::string> Settings() const override { return {"App.Server.GRPC.MessageTimeout=2", kRoomForFour}; }
};

// Token-free reports whose messages stop arriving: a proxy passes on each connection's first
// 90 MiB of a 99 MiB message and drops the rest. Each call is ended once its message time has
// passed, saying why, rather than held until its caller gives up; a whole call is served
// beside them; and what the stalled ones had brought goes back to the system (on a build whose
// allocator hands memory back).
TEST_F(GrpcMessageTime, CallsWhoseMessagesStopArrivingAreEndedAndLetGo) {
  std::string why;
  auto proxy = testsupport::TcpProxy::Start(grpc_port_, &why);
  ASSERT_TRUE(proxy) << why;
  proxy->CutClientsAfter(90 * kMiB);
  const ::grpc::ByteBuffer event_bytes = LargeEvent();
  ASSERT_TRUE(Handled(SmallEvent(Channel(false), 20s)));
  const int64_t before = StatusBytes(pid_, "VmRSS");
  ASSERT_GT(before, 0);
  constexpr int kCalls = 4;
  std::vector<::grpc::Status> got(kCalls);
  std::vector<std::chrono::steady_clock::duration> took(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      ::grpc::ChannelArguments args;
      args.SetMaxSendMessageSize(-1);
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
      auto channel = ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(proxy->port()),
                                                 ::grpc::InsecureChannelCredentials(), args);
      const auto start = std::chrono::steady_clock::now();
      got[i] = Call(channel, "/driver.DriverService/Event", event_bytes, 40s);
      took[i] = std::chrono::steady_clock::now() - start;
    });
  }
  EXPECT_TRUE(Handled(SmallEvent(Channel(false), 20s)));
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_EQ(got[i].error_message(), "the request's message did not arrive within 2 s");
    EXPECT_LT(took[i], 30s);
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  int64_t now = 0;
  EXPECT_TRUE(testsupport::PollUntil([&] { return (now = StatusBytes(pid_, "VmRSS")) - before < 32 * kMiB; },
                                     20s, 100ms))
      << "RSS " << before / kMiB << " MiB before, " << now / kMiB << " MiB after";
#endif
  EXPECT_TRUE(Handled(SmallEvent(Channel(false), 20s)));
}

class GrpcRoomyReceive : public GrpcBounds {
 protected:
  std::vector<std::string> Settings() const override { return {kRoomForFour}; }
};

// The same stalled reports, whose senders give up and close their connections long before the
// message time: what they brought goes back to the system as for a call ended by its time.
TEST_F(GrpcRoomyReceive, CallsWhosePeersCloseMidMessageAreLetGo) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in its own pools: handing it back "
                  "shows only on a build without one";
#endif
  std::string why;
  auto proxy = testsupport::TcpProxy::Start(grpc_port_, &why);
  ASSERT_TRUE(proxy) << why;
  proxy->CutClientsAfter(90 * kMiB);
  const ::grpc::ByteBuffer event_bytes = LargeEvent();
  ASSERT_TRUE(Handled(SmallEvent(Channel(false), 20s)));
  const int64_t before = StatusBytes(pid_, "VmRSS");
  ASSERT_GT(before, 0);
  { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }
  constexpr int kCalls = 4;
  std::vector<::grpc::Status> got(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      ::grpc::ChannelArguments args;
      args.SetMaxSendMessageSize(-1);
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own, closed with it
      auto channel = ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(proxy->port()),
                                                 ::grpc::InsecureChannelCredentials(), args);
      got[i] = Call(channel, "/driver.DriverService/Event", event_bytes, 15s);
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& st : got) EXPECT_EQ(st.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED) << st.error_message();
  const int64_t peak = StatusBytes(pid_, "VmHWM");
  ASSERT_GT(peak - before, 128 * kMiB) << "the stalled messages never arrived";
  int64_t now = 0;
  EXPECT_TRUE(testsupport::PollUntil([&] { return (now = StatusBytes(pid_, "VmRSS")) - before < 32 * kMiB; },
                                     20s, 100ms))
      << "RSS " << before / kMiB << " MiB before, peak " << peak / kMiB << " MiB, " << now / kMiB << " MiB after";
  EXPECT_TRUE(Handled(SmallEvent(Channel(false), 20s)));
}

}  // namespace
}  // namespace velqor::driver_test


namespace velqor::driver_test {
namespace {

using namespace std::chrono_literals;
using testsupport::PollUntil;
using velqor::testsupport::ConnectFrom;

// The unary requests being handled may hold 64 MiB: one address 48, the large ones (over 4 MiB)
// 56 together, the last 8 kept for small requests of addresses that hold little.
constexpr int64_t kRequestMiB = 64;
constexpr size_t kCommandBytes = size_t{8} << 20;

class HeldCommands : public DriverHostTest {
 protected:
  void Configure(ServiceConfig&, std::vector<std::string>& env) override {
    env.push_back("App.Server.GRPC.MaxRequestMemory=" + std::to_string(kRequestMiB));
  }

  // A connection of its own from the loopback address `from`.
  std::shared_ptr<::grpc::Channel> ChannelFrom(const char* from) const {
    int fd = ConnectFrom(grpc_, from);
    EXPECT_GE(fd, 0) << from;
    ::grpc::ChannelArguments args;
    args.SetMaxSendMessageSize(-1);
    return ::grpc::CreateCustomInsecureChannelFromFd(Address(), fd, args);
  }

  // ChangeCommands of another service, each waiting for its answer; those still waiting are
  // cancelled and awaited when dropped.
  class Calls {
   public:
    ~Calls() {
      for (auto& c : calls_) c->ctx.TryCancel();
      for (auto& c : calls_) c->status.wait();
    }
    void Send(::driver::DriverService::Stub& stub, const std::string& token, const ::api::UpdateRequest& q) {
      auto h = std::make_unique<Held>();
      h->ctx.AddMetadata("authorization", token);
      h->ctx.AddMetadata("x-request-project", "p1");
      h->ctx.set_deadline(std::chrono::system_clock::now() + 240s);
      Held* raw = h.get();
      stub.async()->ChangeCommand(&raw->ctx, &q, &raw->answer,
                                  [raw](::grpc::Status st) { raw->done.set_value(std::move(st)); });
      calls_.push_back(std::move(h));
    }
    // The statuses of the calls that have ended.
    std::vector<::grpc::Status> Ended() const {
      std::vector<::grpc::Status> out;
      for (const auto& c : calls_) {
        if (c->status.wait_for(0s) == std::future_status::ready) out.push_back(c->status.get());
      }
      return out;
    }

   private:
    struct Held {
      ::grpc::ClientContext ctx;
      ::api::Response answer;
      std::promise<::grpc::Status> done;
      std::shared_future<::grpc::Status> status = done.get_future().share();
    };
    std::vector<std::unique_ptr<Held>> calls_;
  };

  // Instance s1's driver, answering everything but its run stream, once it has its start
  // configuration; null (with the failure reported) when it did not get that far.
  std::unique_ptr<fakedriver::FakeDriver> SilentDriver() {
    fakedriver::Options o;
    o.address = Address();
    o.identity = {"p1", "modbus", "quiet", "s1"};
    o.script.fallback.action = "answer";
    o.script.fallback.result = nlohmann::json::object();
    fakedriver::Reply never;
    never.action = "silence";
    o.script.streams["run"] = never;
    auto d = std::make_unique<fakedriver::FakeDriver>(o);
    if (d->Start()) {
      ADD_FAILURE() << "the driver did not start";
      return nullptr;
    }
    if (!PollUntil([&] { return StartRequests(*d) > 0; }, 60s, 20ms)) {
      ADD_FAILURE() << "no start configuration\n" << Log();
      return nullptr;
    }
    return d;
  }

  // The driver's heartbeat and a report are answered within `bound` each.
  static void ExpectDriverAnswers(fakedriver::FakeDriver& d, std::chrono::seconds bound) {
    auto health = d.HealthCheck(true, bound);
    ASSERT_TRUE(health.ok()) << health.error().Text();
    EXPECT_EQ(health->status(), ::driver::HealthCheckResponse::SERVING);
    auto event = d.Report("Event", R"({"table":"tbl-pump","id":"dev-1","eventId":"e-held","data":1})", bound);
    EXPECT_TRUE(event.ok()) << event.error().Text();
  }

  static size_t Runs(const fakedriver::FakeDriver& d) {
    size_t n = 0;
    for (const auto& r : d.Requests()) n += r.kind == model::StreamKind::kRun;
    return n;
  }
};

// Commands of other services from two addresses, 8 MiB each (blanks before the command, which
// the decoder skips), wait on a driver that never answers: one address keeps to its share, the
// large calls together leave the reserve, and the driver's heartbeat and report are answered.
TEST_F(HeldCommands, LargeCommandsWaitingOnADriverLeaveRoomForItsHeartbeat) {
  if (!CanBind("127.0.0.2") || !CanBind("127.0.0.3")) GTEST_SKIP() << "no further loopback addresses";
  ServiceTokens tokens;
  ASSERT_FALSE(tokens.Open(EnvOr("VELQOR_TEST_REDIS"), "driver-hosts-test-key", ""));
  auto token = tokens.Token("p1");
  ASSERT_TRUE(token.ok()) << token.error().Text();
  auto silent = SilentDriver();
  ASSERT_TRUE(silent);
  auto& driver = *silent;

  const std::string command = R"({"table":"tbl-pump","tableData":"dev-1","name":"open"})";
  ::api::UpdateRequest q;
  for (size_t blanks = kCommandBytes - command.size(); q.ByteSizeLong() != kCommandBytes;) {
    q.set_data(std::string(blanks, ' ') + command);
    blanks -= q.ByteSizeLong() - kCommandBytes;  // the length's own bytes
  }

  auto first = ::driver::DriverService::NewStub(ChannelFrom("127.0.0.2"));
  auto second = ::driver::DriverService::NewStub(ChannelFrom("127.0.0.3"));
  Calls ones, twos;
  // Seven from one address: six fill its share, the seventh is refused.
  for (int i = 0; i < 7; ++i) ones.Send(*first, *token, q);
  ASSERT_TRUE(PollUntil([&] { return Runs(driver) + ones.Ended().size() >= 7; }, 120s, 50ms))
      << Runs(driver) << " held, " << ones.Ended().size() << " ended\n" << Log();
  // Two from another: the first fills what large calls may hold, the second would take the
  // reserve.
  for (int i = 0; i < 2; ++i) twos.Send(*second, *token, q);
  ASSERT_TRUE(PollUntil([&] { return Runs(driver) + ones.Ended().size() + twos.Ended().size() >= 9; }, 120s, 50ms))
      << Runs(driver) << " held, " << ones.Ended().size() + twos.Ended().size() << " ended\n" << Log();
  const struct {
    const char* name;
    std::vector<::grpc::Status> ended;
    const char* limit;
  } refused[] = {{"one address", ones.Ended(), "share"}, {"the other", twos.Ended(), "reserve"}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.ended.size(), 1u);
    for (const auto& st : r.ended) {
      EXPECT_EQ(st.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
      EXPECT_NE(st.error_message().find(r.limit), std::string::npos) << st.error_message();
    }
  }
  EXPECT_EQ(Runs(driver), 7u);

  ExpectDriverAnswers(driver, 20s);

  EXPECT_TRUE(driver.Close(5s));
}

// Small commands of other services wait on a driver that never answers, 80 of them from two
// addresses: the server handles 64 at once and one address three quarters of those, the rest
// are refused at once naming the limit they met (one log line per address's burst), and the
// driver's heartbeat and report, which run on workers of their own, are answered within their
// deadline.
TEST_F(HeldCommands, HeldCommandsOfOtherServicesLeaveWorkersForTheDrivers) {
  if (!CanBind("127.0.0.2") || !CanBind("127.0.0.3")) GTEST_SKIP() << "no further loopback addresses";
  ServiceTokens tokens;
  ASSERT_FALSE(tokens.Open(EnvOr("VELQOR_TEST_REDIS"), "driver-hosts-test-key", ""));
  auto token = tokens.Token("p1");
  ASSERT_TRUE(token.ok()) << token.error().Text();
  auto silent = SilentDriver();
  ASSERT_TRUE(silent);
  auto& driver = *silent;

  ::api::UpdateRequest q;
  q.set_data(R"({"table":"tbl-pump","tableData":"dev-1","name":"open"})");
  auto first = ::driver::DriverService::NewStub(ChannelFrom("127.0.0.2"));
  auto second = ::driver::DriverService::NewStub(ChannelFrom("127.0.0.3"));
  Calls ones, twos;
  // 60 from one address: 48 are its share, 12 are refused.
  for (int i = 0; i < 60; ++i) ones.Send(*first, *token, q);
  ASSERT_TRUE(PollUntil([&] { return Runs(driver) + ones.Ended().size() >= 60; }, 120s, 50ms))
      << Runs(driver) << " held, " << ones.Ended().size() << " ended\n" << Log();
  // 20 from another: 16 fill the 64, 4 are refused.
  for (int i = 0; i < 20; ++i) twos.Send(*second, *token, q);
  ASSERT_TRUE(PollUntil([&] { return Runs(driver) + ones.Ended().size() + twos.Ended().size() >= 80; }, 120s, 50ms))
      << Runs(driver) << " held, " << ones.Ended().size() + twos.Ended().size() << " ended\n" << Log();
  const struct {
    const char* from;
    std::vector<::grpc::Status> ended;
    size_t refused;
    const char* limit;
  } cases[] = {{"127.0.0.2", ones.Ended(), 12, "share"}, {"127.0.0.3", twos.Ended(), 4, "total"}};
  const std::string log = Log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(c.ended.size(), c.refused);
    for (const auto& st : c.ended) {
      EXPECT_EQ(st.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
      EXPECT_NE(st.error_message().find("64 calls of other services"), std::string::npos) << st.error_message();
      EXPECT_NE(st.error_message().find(c.limit), std::string::npos) << st.error_message();
    }
    const std::string line = std::string("calls of other services from ") + c.from + " refused";
    size_t lines = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << log;
  }
  EXPECT_EQ(Runs(driver), 64u);

  ExpectDriverAnswers(driver, 5s);

  EXPECT_TRUE(driver.Close(5s));
}

// Messages arriving may hold 64 MiB (one address 48, the last 8 kept for small messages of
// addresses holding little); a message is at most 16 MiB.
class NeighbourMessages : public HeldCommands {
 protected:
  void Configure(ServiceConfig& sc, std::vector<std::string>& env) override {
    HeldCommands::Configure(sc, env);
    env.push_back("App.Server.GRPC.MaxReceiveMemory=64");
    env.push_back("App.Server.GRPC.Limit=16");
  }
  void TearDown() override {
    for (auto& c : stalled_) c->ctx.TryCancel();
    for (auto& c : stalled_) c->status.wait();
    stalled_.clear();
    proxies_.clear();
    HeldCommands::TearDown();
  }

  // A token of another service for project p1.
  std::string Token() {
    ServiceTokens tokens;
    EXPECT_FALSE(tokens.Open(EnvOr("VELQOR_TEST_REDIS"), "driver-hosts-test-key", ""));
    auto token = tokens.Token("p1");
    EXPECT_TRUE(token.ok()) << token.error().Text();
    return token.ok() ? *token : std::string();
  }

  // Four token-free reports of `bytes` from the loopback address `from`, each on a connection of
  // its own through a proxy that passes on its first 12 MiB and then nothing; returns once the
  // service has logged a refusal of that address.
  void StallFrom(const char* from, size_t bytes) {
    ::driver::Request report;
    report.set_project("p1");
    report.mutable_data()->assign(bytes, 'x');
    ::grpc::Slice slice(report.SerializeAsString());
    large_ = ::grpc::ByteBuffer(&slice, 1);
    std::string why;
    auto proxy = testsupport::TcpProxy::Start(grpc_, &why);
    ASSERT_TRUE(proxy) << why;
    proxy->ConnectFrom(from);
    proxy->CutClientsAfter(12 * kMiB);
    for (int i = 0; i < 4; ++i) {
      ::grpc::ChannelArguments args;
      args.SetMaxSendMessageSize(-1);
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
      auto c = std::make_unique<Stalled>();
      c->channel = ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(proxy->port()),
                                               ::grpc::InsecureChannelCredentials(), args);
      c->ctx.set_deadline(std::chrono::system_clock::now() + 60s);
      ::grpc::GenericStub stub(c->channel);
      Stalled* raw = c.get();
      stub.UnaryCall(&raw->ctx, "/driver.DriverService/Event", ::grpc::StubOptions(), &large_, &raw->answer,
                     [raw](::grpc::Status st) { raw->done.set_value(std::move(st)); });
      stalled_.push_back(std::move(c));
    }
    proxies_.push_back(std::move(proxy));
    ASSERT_TRUE(PollUntil([&] { return Log().find(std::string("gRPC连接来自") + from) != std::string::npos; },
                          60s, 50ms))
        << Log();
  }
  // The statuses of the stalled calls that have ended.
  std::vector<::grpc::Status> EndedStalls() const {
    std::vector<::grpc::Status> out;
    for (const auto& c : stalled_) {
      if (c->status.wait_for(0s) == std::future_status::ready) out.push_back(c->status.get());
    }
    return out;
  }
  // The stalled senders' connections close; waits for all their calls.
  void EndStalls() {
    proxies_.clear();
    for (auto& c : stalled_) c->status.wait();
  }

  // A command of another service to instance s1; its status, the answer in *answer.
  ::grpc::Status Command(const std::string& token, ::api::Response* answer) {
    ::grpc::ChannelArguments receive_all;
    receive_all.SetMaxReceiveMessageSize(-1);
    auto stub = ::driver::DriverService::NewStub(
        ::grpc::CreateCustomChannel(Address(), ::grpc::InsecureChannelCredentials(), receive_all));
    ::api::UpdateRequest q;
    q.set_data(R"({"table":"tbl-pump","tableData":"dev-1","name":"open"})");
    ::grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", token);
    ctx.AddMetadata("x-request-project", "p1");
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    return stub->ChangeCommand(&ctx, q, answer);
  }

  // Instance s1's driver answering every request with 8 MiB, once it has its seven streams;
  // null (with the failure reported) when it did not get that far.
  std::unique_ptr<fakedriver::FakeDriver> LargeAnswers() {
    fakedriver::Options o;
    o.address = Address();
    o.identity = {"p1", "modbus", "large", "s1"};
    o.script.fallback.action = "answer";
    o.script.fallback.result = std::string(8 << 20, 'a');
    auto d = std::make_unique<fakedriver::FakeDriver>(o);
    if (d->Start() || !PollUntil([&] { return StartRequests(*d) > 0 && d->OpenStreams() == 7; }, 60s, 20ms)) {
      ADD_FAILURE() << "the driver did not get its seven streams\n" << Log();
      return nullptr;
    }
    return d;
  }
  // A command reaches that driver and its 8 MiB answer comes back; the driver keeps its streams.
  void ExpectLargeAnswer(fakedriver::FakeDriver& d, const std::string& token) {
    ::api::Response answer;
    ::grpc::Status st = Command(token, &answer);
    EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message() << "\n" << Log();
    EXPECT_GE(answer.ByteSizeLong(), size_t{8} << 20);
    EXPECT_EQ(d.OpenStreams(), 7);
  }

  ::grpc::ByteBuffer large_;

 private:
  struct Stalled {
    std::shared_ptr<::grpc::Channel> channel;
    ::grpc::ClientContext ctx;
    ::grpc::ByteBuffer answer;
    std::promise<::grpc::Status> done;
    std::shared_future<::grpc::Status> status = done.get_future().share();
  };
  std::vector<std::unique_ptr<testsupport::TcpProxy>> proxies_;
  std::vector<std::unique_ptr<Stalled>> stalled_;
};

// Two other addresses each send four 15 MiB reports that stop after 12 MiB and stay so: 96 MiB
// would arrive, past what messages arriving may hold. The senders of those that do not fit
// have their connections closed (UNAVAILABLE), logged with the address; a connected driver
// keeps its seven streams all the while, and its commands, heartbeat and report are answered.
TEST_F(NeighbourMessages, StalledMessagesOfOthersLeaveADriversStreamsAlone) {
  if (!CanBind("127.0.0.2") || !CanBind("127.0.0.3")) GTEST_SKIP() << "no further loopback addresses";
  const std::string token = Token();
  ASSERT_FALSE(token.empty());
  auto d = Driver("s1");
  ASSERT_TRUE(PollUntil([&] { return StartRequests(*d) > 0 && d->OpenStreams() == 7; }, 60s, 20ms)) << Log();

  // Both addresses are refused some: what they sent has arrived.
  ASSERT_NO_FATAL_FAILURE(StallFrom("127.0.0.2", 15 * kMiB));
  ASSERT_NO_FATAL_FAILURE(StallFrom("127.0.0.3", 15 * kMiB));
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ::api::Response answer;
    ::grpc::Status st = Command(token, &answer);
    EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
  }
  ExpectDriverAnswers(*d, 20s);
  EXPECT_EQ(d->OpenStreams(), 7);
  for (model::StreamKind k : fakedriver::AllKinds()) {
    auto ended = d->StreamStatus(k);
    EXPECT_FALSE(ended.has_value()) << fakedriver::KindName(k) << " ended: " << ended->error_message();
  }
  // Those refused ended at once, their connections closed; those let in still wait.
  const std::vector<::grpc::Status> refused = EndedStalls();
  EXPECT_GE(refused.size(), 2u);
  EXPECT_LT(refused.size(), 8u);
  for (const auto& st : refused) EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNAVAILABLE) << st.error_message();

  // Their connections closed, what they held is free again: a whole report of the same size
  // from one of them is read whole (and refused for its size).
  EndStalls();
  ::grpc::GenericStub again(ChannelFrom("127.0.0.2"));
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 40s);
  ::grpc::ByteBuffer answer;
  std::promise<::grpc::Status> whole;
  again.UnaryCall(&ctx, "/driver.DriverService/Event", ::grpc::StubOptions(), &large_, &answer,
                  [&](::grpc::Status st) { whole.set_value(std::move(st)); });
  const ::grpc::Status st = whole.get_future().get();
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  EXPECT_TRUE(d->Close(5s));
}

}  // namespace
}  // namespace velqor::driver_test

namespace velqor::driver_test {
namespace {

using namespace std::chrono_literals;
using testsupport::PollUntil;
using velqor::testsupport::ConnectFrom;
using velqor::testsupport::SendAll;

// A call of a unary method that sends its headers and never its message; its status once it
// ended. Cancelled, and awaited, when dropped.
class HeadersOnly final : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer> {
 public:
  HeadersOnly(::grpc::GenericStub& stub, const std::string& method) {
    ctx_.set_deadline(std::chrono::system_clock::now() + 240s);
    stub.PrepareBidiStreamingCall(&ctx_, method, ::grpc::StubOptions(), this);
    StartCall();
  }
  ~HeadersOnly() override {
    ctx_.TryCancel();
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return status_.has_value(); });
  }
  void OnDone(const ::grpc::Status& st) override {
    std::lock_guard l(mu_);
    status_ = st;
    cv_.notify_all();
  }
  std::optional<::grpc::Status> Ended() const {
    std::lock_guard l(mu_);
    return status_;
  }

 private:
  ::grpc::ClientContext ctx_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<::grpc::Status> status_;
};

// An HTTP/2 frame.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(payload.size() >> 16));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size()));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>((stream >> shift) & 0xff));
  return f + payload;
}

// The header block of a gRPC call of `path` with `metadata`, in HPACK literals without indexing
// (short names and values: one-byte lengths).
std::string CallHeaders(const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& metadata = {}) {
  auto text = [](const std::string& s) { return std::string(1, static_cast<char>(s.size())) + s; };
  std::string b;
  b += '\x83';                  // :method POST
  b += '\x86';                  // :scheme http
  b += '\x04' + text(path);     // :path
  b += '\x01' + text("x");      // :authority
  b += std::string("\x0f\x10") + text("application/grpc");  // content-type (static index 31)
  b += '\x00' + text("te") + text("trailers");
  for (const auto& [name, value] : metadata) b += '\x00' + text(name) + text(value);
  return b;
}

// The five bytes before a gRPC message: not compressed, `size` bytes follow.
std::string MessagePrefix(uint32_t size) {
  std::string prefix(5, '\0');
  for (int i = 0; i < 4; ++i) prefix[1 + i] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
  return prefix;
}

// What the service sends on a raw connection, read as it comes without waiting.
struct RawFrames {
  int fd = -1;
  bool ended = false;  // the service closed the connection
  std::string got;     // the start of a frame still arriving

  // Reads what has arrived and hands each whole frame's type, flags and stream to on_frame.
  template <class OnFrame>
  void Read(OnFrame&& on_frame) {
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    while (got.size() >= 9) {
      const size_t len = (uint8_t(got[0]) << 16) | (uint8_t(got[1]) << 8) | uint8_t(got[2]);
      if (got.size() < 9 + len) break;
      const uint32_t stream = (uint32_t(uint8_t(got[5])) << 24 | uint32_t(uint8_t(got[6])) << 16 |
                               uint32_t(uint8_t(got[7])) << 8 | uint8_t(got[8])) & 0x7fffffff;
      on_frame(uint8_t(got[3]), uint8_t(got[4]), stream);
      got.erase(0, 9 + len);
    }
  }
};

// Two other addresses fill the open part of what messages arriving may hold (four 13 MiB reports
// each, stalled after 12 MiB: three of one and one of the other are let in, 52 of 56 MiB). A connected
// driver's 8 MiB answer to a command, which no address of others' could bring in now, is a
// driver's and is let in: the command is answered and the driver keeps its streams.
TEST_F(NeighbourMessages, ADriversLargeAnswerIsLetInWhileOthersHoldTheRest) {
  if (!CanBind("127.0.0.2") || !CanBind("127.0.0.3")) GTEST_SKIP() << "no further loopback addresses";
  const std::string token = Token();
  ASSERT_FALSE(token.empty());
  auto d = LargeAnswers();
  ASSERT_TRUE(d);

  // One address after the other, so that the first takes its share.
  ASSERT_NO_FATAL_FAILURE(StallFrom("127.0.0.2", 13 * kMiB));
  ASSERT_NO_FATAL_FAILURE(StallFrom("127.0.0.3", 13 * kMiB));
  ExpectLargeAnswer(*d, token);
  EXPECT_TRUE(d->Close(5s));
}

// A second stored instance, s2 of project p2, for a driver of another host: the pump's
// commands still go to s1.
class TwoDriverHosts : public NeighbourMessages {
 protected:
  void Configure(ServiceConfig& sc, std::vector<std::string>& env) override {
    NeighbourMessages::Configure(sc, env);
    ASSERT_FALSE(SaveInstance(dir_ / "driver.db", "p2", InstanceRow("s2")));
  }
};

// Instance s2's driver, spoken raw from 127.0.0.2 so that its messages can stall, registers its
// start stream and then sends four 15 MiB messages that stop after their first bytes: 60 of
// the 64 MiB that messages arriving may hold. It is that host that brings the load, and it is
// that host that is refused (past its share of the drivers' budget its connection is closed):
// the driver of another host still gets its 8 MiB answer to a command in and keeps its streams.
TEST_F(TwoDriverHosts, ADriverHostHoldingMessagesLeavesRoomForTheOtherDrivers) {
  if (!CanBind("127.0.0.2")) GTEST_SKIP() << "no further loopback addresses";
  const std::string token = Token();
  ASSERT_FALSE(token.empty());
  auto d = LargeAnswers();
  ASSERT_TRUE(d);

  const int fd = ConnectFrom(grpc_, "127.0.0.2");
  ASSERT_GE(fd, 0);
  const std::vector<std::pair<std::string, std::string>> driver = {
      {"projectid", metadata::EncodeHex("p2")}, {"driverid", metadata::EncodeHex("modbus")},
      {"drivername", metadata::EncodeHex("raw")}, {"serviceid", metadata::EncodeHex("s2")}};
  ASSERT_TRUE(SendAll(fd, kPreface + Frame(4, 1, 0, "") +
                              Frame(1, 0x4, 1, CallHeaders("/driver.DriverService/StartStream", driver))));
  // Registered once the service sends the stream its start configuration (a DATA frame).
  RawFrames in{.fd = fd};
  bool registered = false;
  auto read = [&] {
    in.Read([&](uint8_t type, uint8_t, uint32_t stream) { registered |= type == 0 && stream == 1; });
  };
  ASSERT_TRUE(PollUntil([&] { read(); return registered || in.ended; }, 30s, 5ms)) << Log();
  ASSERT_TRUE(registered) << "the raw driver's stream ended\n" << Log();

  std::string calls;
  for (uint32_t id : {3u, 5u, 7u, 9u}) {
    calls += Frame(1, 0x4, id, CallHeaders("/driver.DriverService/Event", driver)) +
             Frame(0, 0, id, MessagePrefix(15u << 20) + "\x0a\x02p1");
  }
  ASSERT_TRUE(SendAll(fd, calls));
  EXPECT_TRUE(PollUntil([&] { read(); return in.ended; }, 20s, 5ms))
      << "the host holding 60 MiB was not refused\n" << Log();
  EXPECT_NE(Log().find("gRPC连接来自127.0.0.2"), std::string::npos) << Log();

  ExpectLargeAnswer(*d, token);
  ::close(fd);
  EXPECT_TRUE(d->Close(5s));
}

// A raw call whose message announces `size` in a prefix split over two DATA frames, the second
// padded: the announced size is what is charged, however the frames cut it. Past the share
// (48 MiB here) the connection is closed at once; within it the call waits for the rest, and a
// ping sent behind it is answered.
TEST_F(NeighbourMessages, TheSizeAMessageAnnouncesIsChargedHoweverItsFramesCutIt) {
  const struct {
    const char* name;
    uint32_t size;
    bool closed;
  } cases[] = {{"within the share", 1u << 20, false}, {"past the share", 60u << 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ConnectFrom(grpc_, "127.0.0.1");
    ASSERT_GE(fd, 0);
    const std::string prefix = MessagePrefix(c.size);
    // Sixteen bytes of padding: read as a byte of the prefix, its length would announce 256 MiB.
    const std::string padding(16, '\0');
    ASSERT_TRUE(SendAll(fd, kPreface + Frame(4, 1, 0, "") +
                                Frame(1, 0x4, 1, CallHeaders("/driver.DriverService/Event")) +
                                Frame(0, 0, 1, prefix.substr(0, 1)) +
                                Frame(0, 0x8, 1, std::string(1, '\x10') + prefix.substr(1) + "\x0a\x02p1" + padding) +
                                Frame(6, 0, 0, std::string(8, 'p'))));
    // The server's frames until its answer to the ping, or the end of the connection.
    RawFrames in{.fd = fd};
    bool answered = false;
    ASSERT_TRUE(PollUntil(
        [&] {
          in.Read([&](uint8_t type, uint8_t flags, uint32_t) { answered |= type == 6 && (flags & 1); });
          return answered || in.ended;
        },
        20s, 5ms))
        << "neither a ping's answer nor the end of the connection";
    EXPECT_EQ(in.ended, c.closed);
    EXPECT_EQ(answered, !c.closed);
    ::close(fd);
  }
}

class OpenCalls : public HeldCommands {
 protected:
  void Configure(ServiceConfig&, std::vector<std::string>& env) override {
    // The sanitizer's quarantine keeps freed memory in the process for a while; a small one
    // lets the peak show what the service held.
    env.push_back("ASAN_OPTIONS=quarantine_size_mb=16");
  }
};

// A peer opens 100,000 token-free calls on one connection, headers only, ignoring the
// concurrent-streams setting the server advertises: the server keeps no more of them open
// than that setting, its memory stays where it was, and a connected driver's report is
// answered meanwhile.
TEST_F(OpenCalls, HeadersOnlyCallsOnOneConnectionAreBounded) {
  const char* from = CanBind("127.0.0.2") ? "127.0.0.2" : "127.0.0.1";
  auto driver = Driver("flooded");
  ASSERT_TRUE(PollUntil([&] { return StartRequests(*driver) > 0; }, 60s, 20ms)) << Log();
  auto warm = driver->Report("Event", R"({"table":"tbl-pump","id":"dev-1","eventId":"e-0","data":1})", 20s);
  ASSERT_TRUE(warm.ok()) << warm.error().Text();

  const int64_t before = StatusBytes(pid_, "VmRSS");
  ASSERT_GT(before, 0);
  { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }
  const int fd = ConnectFrom(grpc_, from);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, kPreface));
  // The server's settings come first; they are acknowledged, so that they hold.
  std::string got;
  int64_t advertised = -1;
  ASSERT_TRUE(PollUntil(
      [&] {
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        if (got.size() < 9) return false;
        const size_t len = (uint8_t(got[0]) << 16) | (uint8_t(got[1]) << 8) | uint8_t(got[2]);
        if (got.size() < 9 + len) return false;
        for (size_t at = 9; at + 6 <= 9 + len; at += 6) {
          const int id = (uint8_t(got[at]) << 8) | uint8_t(got[at + 1]);
          const int64_t v = (int64_t(uint8_t(got[at + 2])) << 24) | (uint8_t(got[at + 3]) << 16) |
                            (uint8_t(got[at + 4]) << 8) | uint8_t(got[at + 5]);
          if (id == 3) advertised = v;  // SETTINGS_MAX_CONCURRENT_STREAMS
        }
        return true;
      },
      20s, 10ms))
      << "no settings from the server";
  ASSERT_EQ(got[3], '\x04') << "the first frame is no SETTINGS";
  EXPECT_EQ(advertised, 100);
  ASSERT_TRUE(SendAll(fd, Frame(4, 1, 0, "")));
  // What the server sends back is read and dropped, so that its writes never wait on us.
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    char buf[65536];
    while (reading) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  });
  const std::string block = CallHeaders("/driver.DriverService/Event");
  std::string burst;
  constexpr uint32_t kCalls = 100000;
  bool sent = true;
  for (uint32_t i = 0; i < kCalls && sent; ++i) {
    burst += Frame(1, 4, 2 * i + 1, block);  // HEADERS, END_HEADERS, no END_STREAM
    if (burst.size() > (1 << 20) || i + 1 == kCalls) {
      sent = SendAll(fd, burst);
      burst.clear();
    }
  }
  // The server may close the connection of a peer that breaks the setting.
  auto event = driver->Report("Event", R"({"table":"tbl-pump","id":"dev-1","eventId":"e-1","data":1})", 5s);
  EXPECT_TRUE(event.ok()) << event.error().Text();
  const int64_t peak = StatusBytes(pid_, "VmHWM");
  reading = false;
  reader.join();
  ::close(fd);
  EXPECT_LT(peak - before, 64 * kMiB) << "RSS " << before / kMiB << " MiB, peak " << peak / kMiB << " MiB";
  EXPECT_TRUE(driver->Close(5s));
}

class OpenCallShare : public HeldCommands {
 protected:
  // One address may have 50 calls open.
  void Configure(ServiceConfig&, std::vector<std::string>& env) override {
    env.push_back("App.Server.GRPC.MaxOpenCalls=200");
  }
};

// One address opens 120 token-free calls on two connections and sends no message: 50 stay open
// (its share), the rest are refused at their headers saying so, and a driver from another
// address is answered.
TEST_F(OpenCallShare, OneAddressKeepsToItsShareOfOpenCalls) {
  if (!CanBind("127.0.0.2")) GTEST_SKIP() << "no second loopback address";
  auto driver = Driver("beside");
  ASSERT_TRUE(PollUntil([&] { return StartRequests(*driver) > 0; }, 60s, 20ms)) << Log();
  std::vector<std::unique_ptr<::grpc::GenericStub>> stubs;
  for (int i = 0; i < 2; ++i) stubs.push_back(std::make_unique<::grpc::GenericStub>(ChannelFrom("127.0.0.2")));
  std::vector<std::unique_ptr<HeadersOnly>> calls;
  for (int i = 0; i < 120; ++i) calls.push_back(std::make_unique<HeadersOnly>(*stubs[i % 2], "/driver.DriverService/Event"));
  auto ended = [&] {
    std::vector<::grpc::Status> out;
    for (const auto& c : calls) {
      if (auto st = c->Ended()) out.push_back(*st);
    }
    return out;
  };
  ASSERT_TRUE(PollUntil([&] { return ended().size() >= 70; }, 60s, 20ms)) << ended().size() << " ended\n" << Log();
  auto event = driver->Report("Event", R"({"table":"tbl-pump","id":"dev-1","eventId":"e-1","data":1})", 5s);
  EXPECT_TRUE(event.ok()) << event.error().Text();
  const std::vector<::grpc::Status> refused = ended();
  EXPECT_EQ(refused.size(), 70u);
  for (const auto& st : refused) {
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
    EXPECT_EQ(st.error_message(), "server is busy: too many calls are open (share)");
  }
  EXPECT_NE(Log().find("calls from 127.0.0.2 refused when their headers arrived"), std::string::npos) << Log();
  calls.clear();
  EXPECT_TRUE(driver->Close(5s));
}

}  // namespace
}  // namespace velqor::driver_test
