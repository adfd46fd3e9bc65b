// What one caller can hold of the running service's HTTP side: bodies that stall after a fast
// start, idle connections, and a command whose rewrite holds far more than its body.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/driver/test_body_budget.h"
#include "testsupport/sockets.h"
#include "testsupport/timing.h"

namespace {

using namespace std::chrono_literals;
using namespace velqor::testsupport;
using velqor::driver_test::BudgetedService;
using velqor::testsupport::PollUntil;

// True when the loopback address can be bound (it can on Linux, all of 127/8).
bool CanBind(const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &a.sin_addr);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Bytes sent on fd that its peer has not acknowledged yet.
int Unacknowledged(int fd) {
  int n = -1;
  if (::ioctl(fd, SIOCOUTQ, &n) != 0) return -1;
  return n;
}

// Two addresses send most of large bodies at once (together the budget but for less than a
// small command's charge, each within its share) and then nothing. A small command from a
// third address is answered at once: large bodies cannot take the part of the budget kept
// for small ones, and a stalled body is closed after a few seconds of nothing, not after the
// time its bytes earned (here about 19 s).
TEST_F(BudgetedService, BodiesThatStallAfterAFastStartLeaveRoomForASmallCommand) {
  if (!CanBind("127.0.0.2")) GTEST_SKIP() << "no second loopback address";
  const size_t each = (kBudget / 2 - 64) / 7;  // a seventh of half the budget, charged 7 times
  std::vector<int> stalled;
  auto stall_from = [&](const char* from) {
    int fd = ConnectFrom(http_, from);
    stalled.push_back(fd);
    return fd >= 0 && SendAll(fd, PostHead("/driver/driver/command", each + 1) + std::string(each, '{'));
  };
  // One after the other: the first has reached the service before the second is sent.
  ASSERT_TRUE(stall_from("127.0.0.2"));
  ASSERT_TRUE(PollUntil([&] { return Unacknowledged(stalled[0]) == 0; }));
  ASSERT_TRUE(stall_from("127.0.0.3"));
  ASSERT_TRUE(PollUntil([&] { return Unacknowledged(stalled[1]) == 0; }));
  // Both are held (and a small command is refused), or one was refused for the large bodies'
  // part of the budget.
  ASSERT_TRUE(PollUntil(
      [&] { return Readable(stalled[0]) || Readable(stalled[1]) || Command(kSmallCommand).status == 503; }, 30s,
      20ms))
      << Log();
  const auto started = std::chrono::steady_clock::now();
  auto small = Command(kSmallCommand);
  EXPECT_EQ(small.status, 200) << small.body << small.error;
  EXPECT_EQ(nlohmann::json::parse(small.body, nullptr, false), nlohmann::json({{"done", 1}})) << small.body;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(ClosedByPeer(stalled[0], 10000)) << "a stalled body kept its share";
  for (int fd : stalled) ::close(fd);
}

// Two addresses keep 64 small bodies open (each charged just under a sixty-fourth of the
// budget, together all of it but 128 bytes), and open a new one at once for each that is
// refused or cut. A small command from a third address is still served every time: the part of
// the budget kept for small requests serves only clients that hold little.
TEST_F(BudgetedService, SmallBodiesOfTwoAddressesLeaveRoomForAThird) {
  if (!CanBind("127.0.0.3")) GTEST_SKIP() << "no second loopback address";
  const size_t each = kBudget / 64 / 7;  // charged 7 times
  std::vector<int> slots(64, -1);
  auto open_slot = [&](size_t i) {
    if (slots[i] >= 0) ::close(slots[i]);
    slots[i] = ConnectFrom(http_, i % 2 ? "127.0.0.3" : "127.0.0.2");
    if (slots[i] >= 0) SendAll(slots[i], PostHead("/driver/driver/command", each + 16) + std::string(each, '{'));
  };
  for (size_t i = 0; i < slots.size(); ++i) open_slot(i);
  ASSERT_TRUE(PollUntil([&] {
    for (int fd : slots) {
      if (fd < 0 || Unacknowledged(fd) != 0) return false;
    }
    return true;
  })) << Log();
  std::atomic<bool> stop{false};
  std::thread refill([&] {
    while (!stop.load()) {
      for (size_t i = 0; i < slots.size(); ++i) {
        if (slots[i] < 0 || Readable(slots[i])) open_slot(i);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  int served = 0;
  std::string failed;
  for (int i = 0; i < 10; ++i) {
    auto small = Command(kSmallCommand);
    if (small.status == 200) {
      ++served;
    } else if (failed.empty()) {
      failed = std::to_string(small.status) + " " + small.body + small.error;
    }
  }
  stop = true;
  refill.join();
  EXPECT_EQ(served, 10) << failed;
  for (int fd : slots) ::close(fd);
}

// A body that stops arriving is answered 408 before its connection closes, at the service's
// own 5 s without its bytes, so the client learns why.
TEST_F(BudgetedService, AStalledBodyIsAnswered408) {
  int fd = ConnectFrom(http_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, PostHead("/driver/driver/command", 20000) + std::string(100, '{')));
  const auto sent = std::chrono::steady_clock::now();
  std::string got = ReadUntil(fd, WholeAnswer, 60000);
  EXPECT_EQ(StatusOf(got), 408) << got.substr(0, 300) << Log();
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got.substr(0, 300);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 4s) << "cut before its window passed";
  EXPECT_TRUE(ClosedByPeer(fd, 10000));
  ::close(fd);
}

class ConnectionBoundService : public BudgetedService {
 protected:
  int64_t MaxConnections() const override { return 40; }
};

// One address opens more idle connections than the whole bound: it keeps a quarter of the
// bound, and a command from another address is answered at once rather than after the wait
// for a first request.
TEST_F(ConnectionBoundService, IdleConnectionsOfOneAddressLeaveRoomForOthers) {
  if (!CanBind("127.0.0.2")) GTEST_SKIP() << "no second loopback address";
  std::vector<int> idle;
  for (int i = 0; i < 60; ++i) {
    int fd = ConnectFrom(http_, "127.0.0.2");
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  auto answer = velqor::web::Fetch("POST", base_ + "/driver/driver/command", headers_, kSmallCommand, 3000);
  EXPECT_EQ(answer.status, 200) << answer.body << answer.error;
  int open = 0;
  for (int fd : idle) open += ClosedByPeer(fd, 100) ? 0 : 1;
  EXPECT_LE(open, 10);
  for (int fd : idle) ::close(fd);
}

// Four addresses hold their quarters of the bound with keep-alive connections, each asking
// for something small every few seconds and reconnecting when closed. A command from a fifth
// address is still answered at once: an idle keep-alive connection is closed to make room.
TEST_F(ConnectionBoundService, KeepAliveConnectionsOfFourAddressesMakeRoomForAFifth) {
  if (!CanBind("127.0.0.5")) GTEST_SKIP() << "no second loopback address";
  const char* from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  const std::string ask = "GET /driver/nothing HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> kept(40, -1);
  auto keep = [&](size_t i) {
    if (kept[i] >= 0 && SendAll(kept[i], ask) && StatusOf(ReadUntil(kept[i], WholeAnswer, 2000)) > 0) return true;
    if (kept[i] >= 0) ::close(kept[i]);
    kept[i] = ConnectFrom(http_, from[i % 4]);
    return kept[i] >= 0 && SendAll(kept[i], ask) && StatusOf(ReadUntil(kept[i], WholeAnswer, 2000)) > 0;
  };
  for (size_t i = 0; i < kept.size(); ++i) ASSERT_TRUE(keep(i)) << i << Log();
  std::atomic<bool> stop{false};
  std::thread keeper([&] {
    std::vector<std::chrono::steady_clock::time_point> asked(kept.size(), std::chrono::steady_clock::now());
    while (!stop.load()) {
      for (size_t i = 0; i < kept.size() && !stop.load(); ++i) {
        if (kept[i] < 0 || Readable(kept[i]) || std::chrono::steady_clock::now() - asked[i] > 3s) {
          keep(i);
          asked[i] = std::chrono::steady_clock::now();
        }
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  auto answer = velqor::web::Fetch("POST", base_ + "/driver/driver/command", headers_, kSmallCommand, 10000);
  stop = true;
  keeper.join();
  EXPECT_EQ(answer.status, 200) << answer.body << answer.error;
  for (int fd : kept) ::close(fd);
}

class LargeBudgetService : public BudgetedService {
 protected:
  static constexpr int64_t kLarge = 64 << 20;  // a client's share is 48 MiB
  int64_t Budget() const override { return kLarge; }
};

int64_t StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1);
  }
  return -1;
}

// A command of apostrophes near the largest body a client may send: each becomes six bytes in
// the text that is decoded again and kept by the command's forms, so the rewrite is charged
// before it is made. The command is refused, and the service's peak stays within the charge
// of its body.
TEST_F(LargeBudgetService, ACommandOfApostrophesIsChargedWhatItsRewriteHolds) {
  const size_t quotes = (kLarge / 4 * 3) / 7 - 4096;
  const std::string body = nlohmann::json({{"table", "tbl-pump"}, {"tableData", "dev-1"}, {"name", "open"},
                                           {"params", {{"blob", std::string(quotes, '\'')}}}})
                               .dump();
  // The peak from here on: "5" resets the process's high-water mark.
  { std::ofstream(std::string("/proc/") + std::to_string(pid_) + "/clear_refs") << "5"; }
  const int64_t before = StatusKiB(pid_, "VmRSS");
  ASSERT_GT(before, 0);
  auto refused = Command(body);
  EXPECT_EQ(refused.status, 413) << refused.body.substr(0, 300) << refused.error;
  const int64_t peak = StatusKiB(pid_, "VmHWM");
  const int64_t charge_kib = static_cast<int64_t>(body.size() * 7 / 1024);
  EXPECT_LT(peak - before, charge_kib) << "peak " << peak << " KiB over " << before << " KiB";

  // Apostrophes whose rewrite fits are still rewritten and sent on. The service sets this
  // request no deadline; the wait is roomy for a loaded machine under the sanitizers.
  auto fits = velqor::web::Fetch(
      "POST", base_ + "/driver/driver/command", headers_,
      nlohmann::json({{"table", "tbl-pump"}, {"tableData", "dev-1"}, {"name", "open"},
                      {"params", {{"blob", std::string(1 << 20, '\'')}}}})
          .dump(),
      velqor::testsupport::Scaled(std::chrono::seconds(60)).count());
  EXPECT_EQ(fits.status, 200) << fits.body.substr(0, 300) << fits.error;
}

}  // namespace
