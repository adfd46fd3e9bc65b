// A record holds the streams of one connection only. Two processes of one instance register
// their streams one by one, interleaved: whichever kinds come first, the claimant is never
// among the connections it displaces, and it ends up holding every kind it opens.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <tuple>
#include <type_traits>

#include "internal/model/model/driver_service.h"
#include "internal/model/model/test_sender.h"

namespace velqor::model {
namespace {

using testing::Sender;

const MetaData kA{"p1", "modbus", "a", "d1"};
const MetaData kB{"p1", "modbus", "b", "d1"};
const StreamPeer kX{"ipv4:10.0.0.5:40001", "10.0.0.5"};
const StreamPeer kY{"ipv4:10.0.0.6:40002", "10.0.0.6"};
const StreamPeer kZ{"ipv4:10.0.0.7:40003", "10.0.0.7"};

template <size_t I = 0, class F>
void ForEachKind(F&& f) {
  f(std::integral_constant<StreamKind, static_cast<StreamKind>(I)>{});
  if constexpr (I + 1 < kStreamKinds) ForEachKind<I + 1>(f);
}

// Ends every stream the record holds, as the registering side does after a takeover, and
// gives each end to the registry as the stream's own thread does.
void EndRecord(ProjectService& root, const Service& rec) {
  ForEachKind([&](auto kind) {
    constexpr StreamKind K = decltype(kind)::value;
    auto held = std::dynamic_pointer_cast<Sender<K>>(rec.GetStreamServer<K>());
    if (!held) return;
    held->End();
    root.DeleteService<K>(rec.Meta().ProjectId, rec.Meta().ServiceId, held.get());
  });
}

// One driver process on a connection of its own, with a stream of every kind.
struct Process {
  MetaData meta;
  StreamPeer peer;
  std::tuple<std::shared_ptr<Sender<StreamKind::kSchema>>, std::shared_ptr<Sender<StreamKind::kStart>>,
             std::shared_ptr<Sender<StreamKind::kRun>>, std::shared_ptr<Sender<StreamKind::kWriteTag>>,
             std::shared_ptr<Sender<StreamKind::kBatchRun>>, std::shared_ptr<Sender<StreamKind::kDebug>>,
             std::shared_ptr<Sender<StreamKind::kHttpProxy>>>
      senders;

  Process(MetaData m, StreamPeer p) : meta(std::move(m)), peer(std::move(p)) {
    ForEachKind([&](auto kind) {
      constexpr StreamKind K = decltype(kind)::value;
      std::get<static_cast<size_t>(K)>(senders) = std::make_shared<Sender<K>>();
    });
  }

  enum Outcome { kJoined, kTook, kRefused };
  // Registers its stream of kind k as the stream's thread does: a refused stream ends, and a
  // takeover ends every stream of the record it displaced.
  Outcome Open(ProjectService& root, StreamKind k) {
    Outcome out = kJoined;
    ForEachKind([&](auto kind) {
      constexpr StreamKind K = decltype(kind)::value;
      if (K != k) return;
      auto& sender = std::get<static_cast<size_t>(K)>(senders);
      Registration<K> reg = root.Register<K>(meta, sender, peer);
      if (!reg.record) {
        sender->End();
        root.DeleteService<K>(meta.ProjectId, meta.ServiceId, sender.get());
        out = kRefused;
      } else if (reg.taken_over) {
        EndRecord(root, *reg.taken_over);
        out = kTook;
      }
    });
    return out;
  }
  // Every stream ends at once, before any end reaches the registry (a dying process).
  void EndAll() {
    std::apply([](auto&... s) { (s->End(), ...); }, senders);
  }
  int OpenStreams() const {
    int n = 0;
    std::apply([&](const auto&... s) { ((n += s->Ended().Done() ? 0 : 1), ...); }, senders);
    return n;
  }
  // True when the record holds this process's seven senders.
  bool HeldBy(const Service& rec) const {
    bool all = true;
    ForEachKind([&](auto kind) {
      constexpr StreamKind K = decltype(kind)::value;
      all = all && rec.GetStreamServer<K>() == std::get<static_cast<size_t>(K)>(senders);
    });
    return all;
  }
};

// B's first stream is of a kind that X's record does not hold yet (the self-displacing order:
// it used to join X's record, and X's stream of that kind then displaced both).
TEST(RegistryOneConnection, TheClaimantIsNeverDisplacedWhateverKindComesFirst) {
  ProjectService root;
  auto x_run = std::make_shared<Sender<StreamKind::kRun>>();
  auto x_record = root.Register<StreamKind::kRun>(kA, x_run, kX).record;

  auto y_start = std::make_shared<Sender<StreamKind::kStart>>();
  Registration<StreamKind::kStart> took = root.Register<StreamKind::kStart>(kB, y_start, kY);
  ASSERT_NE(took.record, nullptr);
  EXPECT_EQ(took.taken_over, x_record) << "X's open stream is displaced, kind or not";
  EXPECT_EQ(took.record->Meta(), kB);
  EXPECT_EQ(took.record->GetRunStreamServer(), nullptr) << "nothing of X's joins Y's record";
  EXPECT_TRUE(took.record->Displaced(kX.connection));
  EXPECT_FALSE(took.record->Displaced(kY.connection)) << "the claimant displaced itself";

  // X's later stream of the same kind is refused; every further stream of Y joins.
  auto x_start = std::make_shared<Sender<StreamKind::kStart>>();
  EXPECT_EQ(root.Register<StreamKind::kStart>(kA, x_start, kX).record, nullptr);
  auto y_run = std::make_shared<Sender<StreamKind::kRun>>();
  Registration<StreamKind::kRun> joined = root.Register<StreamKind::kRun>(kB, y_run, kY);
  EXPECT_EQ(joined.record, took.record);
  EXPECT_EQ(joined.taken_over, nullptr);
  EXPECT_EQ(took.record->GetStartStreamServer(), y_start);
  EXPECT_EQ(took.record->GetRunStreamServer(), y_run);
  EXPECT_EQ(took.record->Connections(), std::vector<std::string>{kY.connection});

  // X's streams end late: Y's record stays.
  x_run->End();
  EXPECT_FALSE(root.DeleteService<StreamKind::kRun>("p1", "d1", x_run.get()));
  EXPECT_EQ(*root.Get("p1")->GetServiceById("d1"), took.record);
}

// Another connection arriving at a record of X: with one of X's streams still open it takes
// the instance over; with all of X's ended it starts a fresh record (no takeover), so that
// X's late ends do not remove the streams it registers.
TEST(RegistryOneConnection, AnotherConnectionNeverJoinsTheRecord) {
  const struct {
    const char* name;
    bool end_run, end_debug;
    bool takeover;
  } cases[] = {
      {"X's stream of the kind ended, another still open", true, false, true},
      {"every stream of X ended", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectService root;
    auto x_run = std::make_shared<Sender<StreamKind::kRun>>();
    auto x_debug = std::make_shared<Sender<StreamKind::kDebug>>();
    auto old = root.Register<StreamKind::kRun>(kA, x_run, kX).record;
    root.Register<StreamKind::kDebug>(kA, x_debug, kX);
    if (c.end_run) x_run->End();
    if (c.end_debug) x_debug->End();

    auto y_run = std::make_shared<Sender<StreamKind::kRun>>();
    Registration<StreamKind::kRun> reg = root.Register<StreamKind::kRun>(kB, y_run, kY);
    ASSERT_NE(reg.record, nullptr);
    EXPECT_NE(reg.record, old);
    EXPECT_EQ(reg.taken_over, c.takeover ? old : nullptr);
    EXPECT_EQ(reg.replaced, nullptr);
    EXPECT_EQ(reg.record->Meta(), kB);
    EXPECT_EQ(reg.record->GetDebugStreamServer(), nullptr);
    EXPECT_EQ(reg.record->Connections(), std::vector<std::string>{kY.connection});

    // X's ends, late, leave Y registered.
    x_run->End();
    x_debug->End();
    EXPECT_FALSE(root.DeleteService<StreamKind::kRun>("p1", "d1", x_run.get()));
    EXPECT_FALSE(root.DeleteService<StreamKind::kDebug>("p1", "d1", x_debug.get()));
    ASSERT_TRUE(root.Get("p1")->GetServiceById("d1").ok());
    EXPECT_EQ(*root.Get("p1")->GetServiceById("d1"), reg.record);
  }
}

// Three processes of one instance: whoever is displaced stays refused by every record that
// follows, also when a third displaced its displacer or when the displacer's streams all
// ended first; the last claimant keeps every stream it opens.
TEST(RegistryOneConnection, ADisplacedConnectionStaysRefusedByEveryLaterRecord) {
  enum Who { kPx, kPy, kPz };
  struct Step {
    Who who;
    StreamKind kind;  // ignored by an end
    bool end = false;  // every stream of who ends, before the registry hears of it
    Process::Outcome expect = Process::kJoined;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    Who owner;
  } cases[] = {
      {"a third takes the instance from the displacer",
       {{kPx, StreamKind::kRun},
        {kPy, StreamKind::kRun, false, Process::kTook},
        {kPz, StreamKind::kRun, false, Process::kTook},
        {kPx, StreamKind::kStart, false, Process::kRefused},
        {kPy, StreamKind::kStart, false, Process::kRefused},
        {kPz, StreamKind::kStart}},
       kPz},
      {"the displacer's streams all ended before a third came",
       {{kPx, StreamKind::kRun},
        {kPy, StreamKind::kRun, false, Process::kTook},
        {kPy, StreamKind::kRun, true},
        {kPz, StreamKind::kDebug},
        {kPx, StreamKind::kStart, false, Process::kRefused},
        {kPz, StreamKind::kStart}},
       kPz},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectService root;
    Process procs[] = {{kA, kX}, {kB, kY}, {kB, kZ}};
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& st = c.steps[i];
      if (st.end) {
        procs[st.who].EndAll();
        continue;
      }
      EXPECT_EQ(procs[st.who].Open(root, st.kind), st.expect);
    }
    auto rec = root.Get("p1")->GetServiceById("d1");
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ((*rec)->Connections(), std::vector<std::string>{procs[c.owner].peer.connection});
    EXPECT_EQ(procs[c.owner].OpenStreams(), 7);
  }
}

// Three processes open their seven streams each at once, on threads of their own, in an order
// of their own: one ends up holding all seven, and every stream of the other two has ended.
TEST(RegistryOneConnection, ThreeProcessesRacingSettleOnOneHoldingEveryStream) {
  std::mt19937 rng(66);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    ProjectService root;
    Process procs[] = {{kA, kX}, {kB, kY}, {kB, kZ}};
    std::vector<std::vector<StreamKind>> orders;
    for (size_t i = 0; i < 3; ++i) {
      std::vector<StreamKind> kinds;
      ForEachKind([&](auto kind) { kinds.push_back(decltype(kind)::value); });
      std::shuffle(kinds.begin(), kinds.end(), rng);
      orders.push_back(kinds);
    }
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < 3) std::this_thread::yield();
        for (StreamKind k : orders[i]) procs[i].Open(root, k);
      });
    }
    for (auto& t : threads) t.join();

    auto rec = root.Get("p1")->GetServiceById("d1");
    ASSERT_TRUE(rec.ok());
    std::vector<int> open;
    int holders = 0;
    for (const Process& p : procs) {
      open.push_back(p.OpenStreams());
      if (p.HeldBy(**rec)) ++holders;
    }
    std::vector<int> sorted = open;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int>{0, 0, 7}))
        << "open: " << open[0] << ", " << open[1] << ", " << open[2];
    EXPECT_EQ(holders, 1);
  }
}

// A stream whose end came before its registration (its connection dropped while the
// instance was read) registers nothing: it neither takes the instance from the process now
// holding it nor leaves an entry behind.
TEST(RegistryOneConnection, AStreamEndedBeforeItRegistersRegistersNothing) {
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "another process holds the instance" : "no record");
    ProjectService root;
    Process b{kB, kY};
    if (held) {
      ForEachKind([&](auto kind) { b.Open(root, decltype(kind)::value); });
    }
    auto late = std::make_shared<Sender<StreamKind::kRun>>();
    late->End();
    Registration<StreamKind::kRun> reg = root.Register<StreamKind::kRun>(kA, late, kX);
    EXPECT_EQ(reg.record, nullptr);
    EXPECT_EQ(reg.taken_over, nullptr);
    if (held) {
      auto rec = root.Get("p1")->GetServiceById("d1");
      ASSERT_TRUE(rec.ok());
      EXPECT_TRUE(b.HeldBy(**rec));
      EXPECT_EQ(b.OpenStreams(), 7);
    } else {
      EXPECT_EQ(root.Size(), 0u) << "a refused stream left a project entry";
    }
  }
}

}  // namespace
}  // namespace velqor::model
