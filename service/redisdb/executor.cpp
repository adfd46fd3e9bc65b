/*
 * Carries batches of commands to Redis and hands back one reply per command, in the order given. A
 * single node needs only its pool. A cluster call first refreshes a stale slot map, picks a node
 * by the hash slot of each key, makes round trips on that node's pool and follows the redirects
 * that come back. Redirects and failed round trips mark the map stale, so the next call reads it
 * again. The slot map and the node table share one reader-writer lock, which is held only for
 * lookups and updates, not during a round trip.
 */
#include "service/redisdb/executor.h"

#include <charconv>

#include "errors/format.h"

namespace velqor::service::redisdb {

namespace {

// CRC16-CCITT (XMODEM), the checksum of the cluster's key slots.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
  // Entry i is the checksum of the single byte i. For i = 1, c starts at 0x0100, seven plain
  // shifts bring it to 0x8000, and the eighth pushes the top bit out and leaves 0x1021.
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = MakeCrcTable();

uint16_t Crc16(std::string_view s) {
  uint16_t crc = 0;
  for (unsigned char ch : s) crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ ch) & 0xff]);
  return crc;
}

}  // namespace

// "{u1}:a" and "{u1}:b" both hash just "u1" and share a slot. "{}a" and "a{b" hash whole, since
// the braces are empty or never closed. The first '}' after the first '{' ends the part, so
// "x{{y}z" hashes "{y".
uint16_t KeySlot(std::string_view key) {
  // Only the part inside the first "{...}" counts when it is not empty, so related keys can
  // be kept in one slot.
  size_t open = key.find('{');
  if (open != std::string_view::npos) {
    size_t close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  // The mask keeps the low 14 bits, the same as modulo 16384, so the result is a valid index into
  // the slot map.
  return Crc16(key) & 16383;
}

namespace detail {

namespace {

// A wire list holds pointers to argument lists, so these fixed commands live at namespace scope
// and can be pointed to from every call.
const Args kMulti{"MULTI"};
const Args kExec{"EXEC"};
const Args kAsking{"ASKING"};

// The list borrows the arguments and copies nothing: cmds must stay alive and unchanged until the
// round trip has ended.
std::vector<const Args*> WireOf(const std::vector<Cmd>& cmds, bool tx) {
  std::vector<const Args*> wire;
  wire.reserve(cmds.size() + 2);
  if (tx) wire.push_back(&kMulti);
  for (const Cmd& c : cmds) wire.push_back(&c.args);
  if (tx) wire.push_back(&kExec);
  return wire;
}

std::string JoinHostPort(const std::string& host, int64_t port) {
  // A colon in the host means an IPv6 address, which needs brackets to keep the port apart: "::1"
  // and 6379 give "[::1]:6379". HostOf takes the brackets off again.
  if (host.find(':') != std::string::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

std::string HostOf(const std::string& addr) {
  size_t colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

// Expects MULTI's reply first, then one queuing reply per command, then EXEC's. A transaction that
// did not run becomes an Error, while Process leaves error replies in the list for its caller.
Result<std::vector<Reply>> TxResults(std::vector<Reply> replies, size_t n) {
  if (replies.size() != n + 2) return errors::New("redis: short transaction reply");
  if (replies.front().IsError()) return errors::New(replies.front().str);
  Reply& exec = replies.back();
  // An array means that EXEC ran the commands. Single elements may still be error replies, and
  // they are passed on as results.
  if (exec.kind == Reply::Kind::kArray) {
    if (exec.elements.size() != n) return errors::New("redis: transaction reply of the wrong length");
    return std::move(exec.elements);
  }
  // A command refused while queuing aborts the whole transaction; its own error says why.
  for (size_t i = 1; i <= n; ++i) {
    if (replies[i].IsError()) return errors::New(replies[i].str);
  }
  if (exec.IsError()) return errors::New(exec.str);
  // Reached when no command was refused and EXEC answered with neither an array nor an error.
  return errors::New("redis: transaction failed");
}

// ---- one node ----

SingleExecutor::SingleExecutor(std::string addr, Options opts)
    : pool_(Pool::Make(std::move(addr), std::move(opts))) {}

Result<std::vector<Reply>> SingleExecutor::Process(const Context& ctx, const std::vector<Cmd>& cmds) {
  if (cmds.empty()) return std::vector<Reply>{};
  return pool_->Roundtrip(ctx, WireOf(cmds, false));
}

Result<std::vector<Reply>> SingleExecutor::ProcessTx(const Context& ctx, const std::vector<Cmd>& cmds) {
  if (cmds.empty()) return std::vector<Reply>{};
  auto r = pool_->Roundtrip(ctx, WireOf(cmds, true));
  VELQOR_RETURN_IF_ERROR(r);
  return TxResults(std::move(r.value()), cmds.size());
}

Error SingleExecutor::Close() {
  // The exchange lets exactly one caller close the pool; later or concurrent callers get
  // ErrClosed.
  if (closed_.exchange(true)) return ErrClosed();
  pool_->Close();
  return {};
}

// ---- cluster ----

ClusterExecutor::ClusterExecutor(std::vector<std::string> seeds, Options opts)
    : seeds_(std::move(seeds)), opts_(std::move(opts)), slots_(kSlots) {}

// Gives the one Node for an address, making it on first use. It takes mu_ itself, so a caller must
// not hold that lock.
ClusterExecutor::NodePtr ClusterExecutor::NodeAt(const std::string& addr) {
  {
    std::shared_lock<std::shared_mutex> g(mu_);
    auto it = nodes_.find(addr);
    if (it != nodes_.end()) return it->second;
  }
  std::unique_lock<std::shared_mutex> g(mu_);
  NodePtr& n = nodes_[addr];
  // Another caller may have added the node between the two locks; the entry is then already filled
  // and is used as it is.
  if (!n) {
    n = std::make_shared<Node>();
    n->addr = addr;
    n->pool = Pool::Make(addr, opts_);
    // Close sets closed_ before it walks nodes_ under mu_. A node added before that walk is closed
    // by it, and one added after it sees the flag here, so no pool stays open.
    if (closed_.load()) n->pool->Close();
  }
  return n;
}

ClusterExecutor::NodePtr ClusterExecutor::NodeOf(const Cmd& cmd) const {
  // cmd.key is the index of the key in args. Index 0 is the command name, so 0 stands for a
  // command without a key, which may run on any master.
  if (cmd.key == 0 || cmd.key >= cmd.args.size()) return AnyNode();
  std::shared_lock<std::shared_mutex> g(mu_);
  return slots_[KeySlot(cmd.args[cmd.key])];
}

// Takes the master of the lowest slot that has one, so keyless commands keep going to the same
// node while the map is unchanged. Null means that the map is empty.
ClusterExecutor::NodePtr ClusterExecutor::AnyNode() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  for (const NodePtr& n : slots_) {
    if (n) return n;
  }
  return nullptr;
}

void ClusterExecutor::SetSlot(uint16_t slot, NodePtr node) {
  std::unique_lock<std::shared_mutex> g(mu_);
  slots_[slot] = std::move(node);
}

std::string ClusterExecutor::AddrOfSlot(uint16_t slot) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return slots_[slot] ? slots_[slot]->addr : std::string();
}

// stale_ starts true, so the first call loads the map. It is cleared only after a successful load,
// so a failed one is tried again by the next call.
Error ClusterExecutor::Reload(const Context& ctx, bool force) {
  if (!force && !stale_.load(std::memory_order_acquire)) return {};
  std::lock_guard<std::mutex> reload(reload_mu_);
  if (!force && !stale_.load(std::memory_order_acquire)) return {};  // another caller did it

  // The addresses are copied out because NodeAt below may need mu_ exclusively, which would
  // deadlock under a shared lock held here. Known nodes come first and the seeds serve as a
  // fallback.
  std::vector<std::string> candidates;
  {
    std::shared_lock<std::shared_mutex> g(mu_);
    for (const auto& [addr, node] : nodes_) candidates.push_back(addr);
  }
  for (const std::string& s : seeds_) candidates.push_back(s);
  if (candidates.empty()) return errors::New("redis: cluster has no nodes");

  Error last;
  for (const std::string& addr : candidates) {
    if (closed_.load()) return ErrClosed();
    NodePtr from = NodeAt(addr);
    auto r = from->pool->Do(ctx, {"CLUSTER", "SLOTS"});
    if (!r.ok()) {
      last = r.error();
      // Once the context has ended, the other candidates would fail the same way.
      if (ctx.Done()) break;
      continue;
    }
    if (r->IsError()) {
      last = errors::New(r->str);
      continue;
    }
    // The whole reply is checked before the map is built, so a malformed one leaves the current
    // map in place and the next candidate is asked. Each entry holds first slot, last slot and
    // master; replicas after it are ignored.
    std::vector<std::pair<std::pair<int64_t, int64_t>, std::string>> ranges;
    bool bad = r->kind != Reply::Kind::kArray;
    for (const Reply& e : r->elements) {
      if (e.kind != Reply::Kind::kArray || e.elements.size() < 3 ||
          e.elements[2].kind != Reply::Kind::kArray || e.elements[2].elements.size() < 2) {
        bad = true;
        break;
      }
      const Reply& master = e.elements[2];
      std::string host = master.elements[0].str;
      if (host.empty() || host == "?") host = HostOf(addr);
      ranges.push_back({{e.elements[0].integer, e.elements[1].integer},
                        JoinHostPort(host, master.elements[1].integer)});
    }
    if (bad) {
      last = errors::Errorf("redis: %s: unexpected CLUSTER SLOTS reply", addr);
      continue;
    }
    std::vector<NodePtr> next(kSlots);
    for (const auto& [range, master] : ranges) {
      NodePtr n = NodeAt(master);
      // The range is clamped to the map, so bounds sent by a server cannot write outside it: 16000
      // to 20000 fills 16000 to 16383.
      for (int64_t s = std::max<int64_t>(range.first, 0);
           s <= std::min<int64_t>(range.second, kSlots - 1); ++s) {
        next[s] = n;
      }
    }
    {
      // Readers hold the lock just long enough to copy a pointer and see either the old map or the
      // new one, never a mix. The old map is freed after the lock is released.
      std::unique_lock<std::shared_mutex> g(mu_);
      slots_.swap(next);
    }
    stale_.store(false, std::memory_order_release);
    return {};
  }
  return last;
}

// Returns null when the text does not parse or the slot is out of range. *slot can be set even
// when the result is null, so use it only with a non-null result.
ClusterExecutor::NodePtr ClusterExecutor::RedirectTarget(const Reply& r, const Node& from,
                                                         uint16_t* slot) {
  // "MOVED 3999 127.0.0.1:6381" / "ASK 3999 127.0.0.1:6381"
  std::string_view s = r.str;
  size_t a = s.find(' ');
  size_t b = a == std::string_view::npos ? a : s.find(' ', a + 1);
  if (b == std::string_view::npos) return nullptr;
  unsigned value = 0;
  auto [p, ec] = std::from_chars(s.data() + a + 1, s.data() + b, value);
  if (ec != std::errc() || value >= kSlots) return nullptr;
  *slot = static_cast<uint16_t>(value);
  std::string addr(s.substr(b + 1));
  if (addr.empty()) return nullptr;
  // With an empty host, ":6381" answered by "[::1]:6379" becomes "[::1]:6381".
  if (addr.front() == ':') addr = JoinHostPort(HostOf(from.addr), std::stoll(addr.substr(1)));
  return NodeAt(addr);
}

Result<std::vector<Reply>> ClusterExecutor::Process(const Context& ctx, const std::vector<Cmd>& cmds) {
  if (closed_.load()) return ErrClosed();
  if (cmds.empty()) return std::vector<Reply>{};
  if (Error err = Reload(ctx, false)) {
    if (!AnyNode()) return err;  // keep going on an older map when there is one
  }

  // idx is the command's place in both cmds and out, so its reply lands correctly whichever pass
  // or node answers it.
  struct Pending {
    size_t idx;
    NodePtr node;
    bool asking;
  };
  std::vector<Pending> todo;
  todo.reserve(cmds.size());
  for (size_t i = 0; i < cmds.size(); ++i) {
    NodePtr n = NodeOf(cmds[i]);
    if (!n) {
      // One slot without a master refuses the whole batch, before any of its commands is sent.
      return errors::Errorf("redis: no cluster node serves slot %d",
                            KeySlot(cmds[i].args[cmds[i].key]));
    }
    todo.push_back({i, std::move(n), false});
  }

  std::vector<Reply> out(cmds.size());
  // Each pass sends what the last one left over. In the pass with attempt 5 every reply is final,
  // so there are at most six passes and the caller may then receive a MOVED or ASK error as the
  // reply.
  for (int attempt = 0; !todo.empty(); ++attempt) {
    std::vector<Pending> next;
    bool backoff = false;
    // One round trip per node, the node's commands in their original order.
    std::vector<bool> done(todo.size(), false);
    for (size_t first = 0; first < todo.size(); ++first) {
      if (done[first]) continue;
      const NodePtr node = todo[first].node;
      std::vector<size_t> group;
      std::vector<const Args*> wire;
      // With commands for nodes A, B, A, the first group takes commands 0 and 2 and the second
      // takes 1. Order is thus kept per node, not across nodes.
      for (size_t j = first; j < todo.size(); ++j) {
        if (done[j] || todo[j].node != node) continue;
        done[j] = true;
        group.push_back(j);
        // ASKING covers only the next command on the connection, so it goes directly before each
        // command that needs it.
        if (todo[j].asking) wire.push_back(&kAsking);
        wire.push_back(&cmds[todo[j].idx].args);
      }
      auto r = node->pool->Roundtrip(ctx, wire);
      if (!r.ok()) {
        // The node may be gone or have handed its slots over: read the map again next time.
        stale_.store(true, std::memory_order_release);
        // The error stands for the whole batch, even when groups on other nodes have already run.
        return r.error();
      }
      // k walks the replies and j the commands. For plain, asking, plain the wire holds four
      // entries, and the commands' replies are at 0, 2 and 3.
      size_t k = 0;
      for (size_t j : group) {
        const Pending& p = todo[j];
        if (p.asking) ++k;  // the ASKING reply itself
        Reply& reply = (*r)[k++];
        uint16_t slot = 0;
        bool last_try = attempt >= kMaxRedirects;
        if (!last_try && reply.ErrorIs("MOVED")) {
          if (NodePtr to = RedirectTarget(reply, *node, &slot)) {
            // The one slot is corrected at once for this and other callers; the stale mark gets
            // the rest of the map read by the next call.
            SetSlot(slot, to);
            stale_.store(true, std::memory_order_release);
            next.push_back({p.idx, std::move(to), false});
            continue;
          }
        } else if (!last_try && reply.ErrorIs("ASK")) {
          if (NodePtr to = RedirectTarget(reply, *node, &slot)) {
            next.push_back({p.idx, std::move(to), true});
            continue;
          }
        } else if (!last_try && (reply.ErrorIs("TRYAGAIN") || reply.ErrorIs("CLUSTERDOWN"))) {
          next.push_back({p.idx, p.node, false});
          backoff = true;
          continue;
        }
        // Final replies land here, including ordinary errors and redirects whose target could not
        // be read.
        out[p.idx] = std::move(reply);
      }
    }
    // A slot being moved (TRYAGAIN) or a cluster being repaired needs a moment.
    if (backoff && ctx.WaitFor(std::chrono::milliseconds(10))) return ctx.Err();
    todo = std::move(next);
  }
  return out;
}

Result<std::vector<Reply>> ClusterExecutor::ProcessTx(const Context& ctx, const std::vector<Cmd>& cmds) {
  if (closed_.load()) return ErrClosed();
  if (cmds.empty()) return std::vector<Reply>{};
  if (Error err = Reload(ctx, false)) {
    if (!AnyNode()) return err;
  }
  // A transaction runs on one node and Redis refuses one whose keys span slots; refusing it
  // here says so before anything is sent.
  int slot = -1;
  for (const Cmd& c : cmds) {
    // Commands without a key do not tie the transaction to a slot: slots 5, none, 5 pass, while 5
    // and 7 are refused.
    if (c.key == 0 || c.key >= c.args.size()) continue;
    int s = KeySlot(c.args[c.key]);
    if (slot >= 0 && s != slot) {
      return errors::New("redis: the keys of a cluster transaction must lie in one hash slot");
    }
    slot = s;
  }
  NodePtr node;
  if (slot >= 0) {
    std::shared_lock<std::shared_mutex> g(mu_);
    node = slots_[slot];
  } else {
    node = AnyNode();
  }
  if (!node) return errors::Errorf("redis: no cluster node serves slot %d", slot);

  bool asking = false;
  for (int attempt = 0;; ++attempt) {
    std::vector<const Args*> wire;
    wire.reserve(cmds.size() + 3);
    // ASKING goes out once, ahead of MULTI, not before each command as in Process.
    if (asking) wire.push_back(&kAsking);
    wire.push_back(&kMulti);
    for (const Cmd& c : cmds) wire.push_back(&c.args);
    wire.push_back(&kExec);
    auto r = node->pool->Roundtrip(ctx, wire);
    if (!r.ok()) {
      stale_.store(true, std::memory_order_release);
      return r.error();
    }
    std::vector<Reply> replies = std::move(r.value());
    // Puts MULTI's reply back at index 0, where the scan below and TxResults expect it.
    if (asking) replies.erase(replies.begin());
    // A redirect while queuing aborts the transaction before anything ran, so it is safe to
    // send it whole to the node named.
    if (attempt < kMaxRedirects) {
      NodePtr to;
      bool ask = false;
      // Looks only at the queuing replies, between MULTI's and EXEC's, and stops at the first
      // usable target.
      for (size_t i = 1; i + 1 < replies.size() && !to; ++i) {
        uint16_t s = 0;
        if (replies[i].ErrorIs("MOVED")) {
          to = RedirectTarget(replies[i], *node, &s);
          if (to) {
            SetSlot(s, to);
            stale_.store(true, std::memory_order_release);
          }
        } else if (replies[i].ErrorIs("ASK")) {
          to = RedirectTarget(replies[i], *node, &s);
          ask = true;
        }
      }
      if (to) {
        node = std::move(to);
        // Set anew on each redirect, so a MOVED that follows an ASK drops the ASKING prefix.
        asking = ask;
        continue;
      }
    }
    return TxResults(std::move(replies), cmds.size());
  }
}

Error ClusterExecutor::Close() {
  // The flag must be set before the lock is taken; NodeAt relies on that order. A shared lock is
  // enough, as the table itself does not change.
  if (closed_.exchange(true)) return ErrClosed();
  std::shared_lock<std::shared_mutex> g(mu_);
  for (auto& [addr, node] : nodes_) node->pool->Close();
  return {};
}

// Nodes are never removed from the table, so the sums include those that no longer serve a slot.
PoolStats ClusterExecutor::Stats() const {
  PoolStats sum;
  std::shared_lock<std::shared_mutex> g(mu_);
  for (const auto& [addr, node] : nodes_) {
    PoolStats s = node->pool->Stats();
    sum.total += s.total;
    sum.idle += s.idle;
    sum.in_use += s.in_use;
    sum.timeouts += s.timeouts;
    sum.waiting += s.waiting;
  }
  return sum;
}

}  // namespace detail
}  // namespace velqor::service::redisdb
