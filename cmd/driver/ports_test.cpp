// The helper that starts the service binary for the tests, on a busy machine: the ports a test
// would pick can be taken by another process before the service binds them. Here they are
// taken for certain, and the service still comes up, on the ports it reports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include "base/ids.h"
#include "cmd/driver/test_platform.h"
#include "cmd/driver/test_service.h"
#include "cmd/driver/test_spawn.h"
#include "service/etcd/test_env.h"
#include "service/web/http_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velqor::driver_test::EnvOr;
using velqor::service::etcd::testing::InCI;

// A port on loopback that another process holds (listening) while the object lives.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0) {
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
    }
  }
  ~HeldPort() { ::close(fd_); }
  int port = 0;

 private:
  int fd_ = -1;
};

TEST(ServicePorts, TheServiceComesUpWhenThePortsOfItsSettingsAreTaken) {
  std::string redis = EnvOr("VELQOR_TEST_REDIS"), etcd = EnvOr("VELQOR_TEST_ETCD");
  if (redis.empty() || etcd.empty()) {
    if (InCI()) FAIL() << "VELQOR_TEST_REDIS and VELQOR_TEST_ETCD must be set under CI";
    GTEST_SKIP() << "no test Redis or etcd";
  }
  fs::path dir = fs::temp_directory_path() / ("driver_ports_" + velqor::ids::NewUUID());
  fs::create_directories(dir);
  std::string run = velqor::ids::NewUUID();
  auto platform = velqor::driver_test::StartPumpPlatform(etcd, run);
  ASSERT_TRUE(platform) << "the fake platform did not start";

  HeldPort http, grpc;
  ASSERT_GT(http.port, 0);
  ASSERT_GT(grpc.port, 0);
  velqor::driver_test::ServiceConfig sc;
  sc.name = "driver-ports-" + velqor::ids::NewUUID().substr(0, 8);
  sc.etcd = etcd;
  sc.redis = redis;
  sc.signingKey = "ports-test-key";
  sc.run = run;
  sc.http = http.port;  // as a test picked them, and another process took them since
  sc.grpc = grpc.port;
  fs::path out = dir / "out.txt", err = dir / "err.txt";
  auto started = velqor::driver_test::StartService(dir, sc, {}, out, err);
  ASSERT_TRUE(started.ok()) << started.error().Text();
  auto log = [&] { return velqor::driver_test::Slurp(out) + velqor::driver_test::Slurp(err); };
  EXPECT_NE(started->http, http.port);
  EXPECT_NE(started->grpc, grpc.port);

  // The reported ports are the service's own: HTTP answers there, and the gRPC server.
  auto answer = velqor::web::Fetch("GET", "http://127.0.0.1:" + std::to_string(started->http) + "/driver/driver/list",
                                   {{"x-request-project", "p1"}}, "", 10000);
  EXPECT_EQ(answer.status, 401) << answer.body << "\n" << log();
  auto channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(started->grpc),
                                       ::grpc::InsecureChannelCredentials());
  EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 30s)) << log();

  EXPECT_EQ(velqor::driver_test::StopDriver(started->pid, 30s), 0) << log();
  platform->Stop();
  fs::remove_all(dir);
}

}  // namespace
