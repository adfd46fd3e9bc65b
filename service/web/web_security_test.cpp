// What a caller can put into an answer's header: the trailing-slash redirect's Location is the
// target as sent (still encoded), and no header value holding CR, LF or NUL reaches the wire.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "logger/logger.h"
#include "service/web/web.h"
#include "testsupport/log_capture.h"

namespace velqor::web {
namespace {

// One request over a fresh connection; the raw answer, read until the peer closes it.
std::string Exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return "";
  }
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string got;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// The header block of a raw answer, one line each.
std::vector<std::string> HeaderLines(const std::string& answer) {
  std::vector<std::string> lines;
  size_t end = answer.find("\r\n\r\n");
  std::string head = answer.substr(0, end);
  for (size_t i = 0; i <= head.size();) {
    size_t j = head.find("\r\n", i);
    if (j == std::string::npos) j = head.size();
    lines.push_back(head.substr(i, j - i));
    i = j + 2;
  }
  return lines;
}

bool HasLineStarting(const std::string& answer, const std::string& prefix) {
  for (const auto& l : HeaderLines(answer)) {
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

class HeaderInjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_shared<Engine>();
    engine_->NoRoute({[](Ctx& c) { c.Data(404, "text/plain", "none"); }});
    ASSERT_FALSE(engine_->Handle("GET", "/driver/driverInstance/:id", {[](Ctx& c) { c.Data(200, "text/plain", "one"); }}));
    ASSERT_FALSE(engine_->Handle("GET", "/driver/list/", {[](Ctx& c) { c.Data(200, "text/plain", "list"); }}));
    // A handler that copies the query value "v" into a header of name "n" (a fault of its own).
    ASSERT_FALSE(engine_->Handle("GET", "/echo", {[](Ctx& c) {
                                  c.SetHeader(c.Query("n").empty() ? "X-Echo" : c.Query("n"), c.Query("v"));
                                  c.Data(200, "text/plain", "echo body");
                                }}));
    ServerOptions o;
    o.address = "127.0.0.1:0";
    server_ = std::make_unique<Server>(engine_, o);
    ASSERT_FALSE(server_->Start());
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  std::string Get(const std::string& target) {
    return Exchange(server_->port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }

  std::shared_ptr<Engine> engine_;
  std::unique_ptr<Server> server_;
};

// Encoded CR and LF in a path that only differs from a route by its trailing slash: the
// Location keeps them encoded, so no header or body of the caller's making follows it.
TEST_F(HeaderInjectionTest, TheTrailingSlashRedirectKeepsThePathEncoded) {
  struct Case {
    std::string target;
    std::string location;
  } cases[] = {
      {"/driver/driverInstance/abc%0d%0aSet-Cookie:%20session=attacker/",
       "/driver/driverInstance/abc%0d%0aSet-Cookie:%20session=attacker"},
      {"/driver/driverInstance/a%0D%0ASet-Cookie:%20s=1%0D%0A%0D%0A<html>/?q=1",
       "/driver/driverInstance/a%0D%0ASet-Cookie:%20s=1%0D%0A%0D%0A<html>?q=1"},
      // The slash itself sent encoded, and a slash added.
      {"/driver/driverInstance/x%0a%2F", "/driver/driverInstance/x%0a"},
      {"/driver/list", "/driver/list/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string answer = Get(c.target);
    ASSERT_EQ(answer.rfind("HTTP/1.1 301", 0), 0u) << answer;
    EXPECT_TRUE(HasLineStarting(answer, "Location: " + c.location)) << answer;
    EXPECT_FALSE(HasLineStarting(answer, "Set-Cookie")) << answer;
    EXPECT_EQ(answer.find("<html>", answer.find("\r\n\r\n")), std::string::npos) << "no body of the caller's";
  }
}

// A header value (or name) holding CR, LF or NUL never goes out: the answer is a plain 500,
// without the handler's headers and body, and the fault is logged.
TEST_F(HeaderInjectionTest, AHeaderWithLineBreaksOrNulBecomesA500) {
  auto log = std::make_shared<testsupport::LogCapture>();
  logger::SetSink(log, logger::InfoLevel);
  const char* bad[] = {
      "/echo?v=a%0d%0aSet-Cookie:%20session=attacker",
      "/echo?v=a%0aSet-Cookie:%20session=attacker",
      "/echo?v=a%0dSet-Cookie:%20session=attacker",
      "/echo?v=a%00b",
      "/echo?n=X%0d%0aSet-Cookie:%20session=attacker&v=1",
  };
  for (const char* target : bad) {
    SCOPED_TRACE(target);
    const std::string answer = Get(target);
    EXPECT_EQ(answer.rfind("HTTP/1.1 500", 0), 0u) << answer;
    EXPECT_FALSE(HasLineStarting(answer, "Set-Cookie")) << answer;
    EXPECT_FALSE(HasLineStarting(answer, "X-Echo")) << answer;
    EXPECT_EQ(answer.find("echo body"), std::string::npos) << answer;
    EXPECT_EQ(answer.find(std::string(1, '\0')), std::string::npos);
  }
  EXPECT_EQ(log->Count(logger::Level::kError, "HTTP应答头"), static_cast<int>(std::size(bad)));
  // A clean value goes out as it is.
  const std::string fine = Get("/echo?v=plain%20value");
  EXPECT_EQ(fine.rfind("HTTP/1.1 200", 0), 0u) << fine;
  EXPECT_TRUE(HasLineStarting(fine, "X-Echo: plain value")) << fine;
}

}  // namespace
}  // namespace velqor::web
