#include "service/app/grpcserver/gate.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/client_key.h"
#include "base/imports.h"
#include "errors/format.h"
#include "logger/logger.h"
#include "service/middleware/grpc/transport.h"

namespace velqor::app {

namespace {

using namespace std::chrono_literals;

constexpr char kLibrary[] = "libgrpc.so";
constexpr uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3;
constexpr uint8_t kEndStream = 0x1, kPadded = 0x8;
// The client's connection preface ("PRI * HTTP/2.0...") comes before its first frame.
constexpr uint32_t kPrefaceSize = 24;
// grpc++ lets a connection have 100 streams open and resets the rest; a client that keeps
// this many open in the gate's view is not speaking HTTP/2 as it should and is closed.
constexpr size_t kMaxTracked = 1024;
constexpr auto kRefusalBurst = 10s;
// A message reserve for addresses holding little: a driver's heartbeat, report or answer
// (the drivers' calls take at most 4 MiB).
constexpr size_t kSmallMessage = size_t{4} << 20;
// Descriptors above this are not followed (the table of followed ones is this long).
constexpr uint64_t kMaxSlots = uint64_t{1} << 21;

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// One direction's frames, read as they pass.
struct Frames {
  uint32_t preface = 0;  // bytes of the connection preface still to pass
  uint8_t head[9] = {};
  uint8_t have = 0;      // of the current frame's header
  bool body = false;     // in the current frame's payload
  uint32_t left = 0;     // of that payload
  uint8_t type = 0, flags = 0;
  uint32_t stream = 0;
  bool pad_length = false;  // a padded DATA frame's next byte is its pad length
  uint32_t pad = 0;         // the padding at the end of the current DATA frame
};

// A stream's message arriving.
struct Stream {
  uint32_t id = 0;
  uint8_t prefix[5] = {};
  uint8_t prefix_have = 0;
  uint32_t left = 0;  // of the message after its prefix
  size_t held = 0;    // what its message is charged
  bool driver = false;  // charged to the drivers' budget
};

// A followed connection. grpc++ reads and writes it on threads of its own, one of each at a
// time: the lock is theirs to share.
struct Conn {
  std::mutex mu;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string key;
  std::string peer;       // AddressText and port, as PeerOf reads grpc++'s name of it
  Budget::Charge charge;  // what the streams' messages are charged
  Budget::Charge driver_charge;  // the same, once the connection carries a driver's streams
  bool driver = false;
  Frames in, out;
  std::vector<Stream> streams;
  bool refused = false;
};

struct Real {
  ssize_t (*recvmsg)(int, msghdr*, int) = nullptr;
  ssize_t (*sendmsg)(int, const msghdr*, int) = nullptr;
  int (*close)(int) = nullptr;
};
// Set before the imports are rewritten; a wrapper runs only after, and reads g_ready first so
// that what was set is seen as set.
Real g_real;
std::atomic<Conn*>* g_conns = nullptr;  // by descriptor
size_t g_slots = 0;
std::atomic<bool> g_ready{false};

// The followed connections by their peer, for MarkDriver. Never destroyed: the library's
// threads may still close descriptors while the process exits.
struct Peers {
  std::mutex mu;
  std::unordered_map<std::string, Conn*> map;  // under mu
};
Peers& ThePeers() {
  static Peers* p = new Peers();
  return *p;
}

// "<address>|<port>" of a peer as grpc++ names it ("ipv4:1.2.3.4:5", "ipv6:%5B::1%5D:5"), or of
// an address; the same for both.
std::string PeerOf(std::string_view peer) {
  const size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos) return {};
  return AddressText(middleware::grpc::PeerAddress(peer)) + "|" + std::string(peer.substr(colon + 1));
}
std::string PeerOf(const sockaddr* addr) {
  int port = 0;
  if (addr->sa_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
  if (addr->sa_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
  return AddressText(addr) + "|" + std::to_string(port);
}

// The first refusal of an address in a burst is logged (never destroyed, as above).
struct Refusals {
  std::mutex mu;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last;  // under mu
};

void NoteRefusal(const Conn& c, const Budget::Charge& charge, size_t size, Budget::Refusal r) {
  static Refusals* refusals = new Refusals();
  auto& g_refused = refusals->last;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(refusals->mu);
  auto [it, fresh] = g_refused.try_emplace(c.key, now);
  const bool burst = fresh || now - it->second >= kRefusalBurst;
  it->second = now;
  if (!burst) return;
  logger::Warnf(kGrpcReceiveRefused, c.key, static_cast<int64_t>(charge.key_held()), static_cast<int64_t>(size),
                std::string(RefusalName(r)));
  for (auto i = g_refused.begin(); i != g_refused.end();) {
    i = now - i->second >= kRefusalBurst ? g_refused.erase(i) : std::next(i);
  }
}

Stream* Find(Conn& c, uint32_t id) {
  for (Stream& s : c.streams) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

void End(Conn& c, uint32_t id) {
  for (size_t i = 0; i < c.streams.size(); ++i) {
    if (c.streams[i].id != id) continue;
    (c.streams[i].driver ? c.driver_charge : c.charge).Shrink(c.streams[i].held);
    c.streams[i] = c.streams.back();
    c.streams.pop_back();
    return;
  }
}

void Start(Conn& c, const Frames& f, bool inbound) {
  if (f.type == kRstStream) {
    End(c, f.stream);
  } else if (f.type == kHeaders) {
    const bool ends = f.flags & kEndStream;
    if (!inbound) {
      if (ends) End(c, f.stream);  // the server's trailers: the call is over
    } else if (Find(c, f.stream) != nullptr) {
      if (ends) End(c, f.stream);  // the client's trailers
    } else if (!ends && f.stream != 0) {
      c.streams.push_back({.id = f.stream});
      if (c.streams.size() > kMaxTracked) c.refused = true;
    }
  }
}

// A message is charged whole when its prefix announces its size, unless the rest of it has
// arrived with the prefix (grpc++ hands it on at once then): a message let in can always be
// completed, so one address's messages never all wait on each other.
void Message(Conn& c, uint32_t id, const uint8_t* p, size_t n) {
  Stream* s = Find(c, id);
  if (s == nullptr) return;  // ended: grpc++ drops what still comes for it
  while (n > 0) {
    if (s->prefix_have < 5) {
      const size_t k = std::min<size_t>(5 - s->prefix_have, n);
      std::memcpy(s->prefix + s->prefix_have, p, k);
      s->prefix_have = static_cast<uint8_t>(s->prefix_have + k);
      p += k;
      n -= k;
      if (s->prefix_have < 5) return;
      s->left = Be32(s->prefix + 1);
      if (s->left > n) {
        const size_t size = size_t{s->left} + 5;
        Budget::Charge& charge = c.driver ? c.driver_charge : c.charge;
        const Budget::Refusal r = charge.Grow(size);
        if (r != Budget::Refusal::kNone) {
          NoteRefusal(c, charge, size, r);
          c.refused = true;
          return;
        }
        s->held = size;
        s->driver = c.driver;
      }
    }
    const size_t k = std::min<size_t>(s->left, n);
    s->left -= static_cast<uint32_t>(k);
    p += k;
    n -= k;
    if (s->left == 0) {
      // Whole: grpc++ hands it to the call, whose admission charges it from here on.
      (s->driver ? c.driver_charge : c.charge).Shrink(s->held);
      s->held = 0;
      s->prefix_have = 0;
    }
  }
}

void Parse(Conn& c, Frames& f, bool inbound, const uint8_t* p, size_t n) {
  while (n > 0 && !c.refused) {
    if (f.preface > 0) {
      const size_t k = std::min<size_t>(f.preface, n);
      f.preface -= static_cast<uint32_t>(k);
      p += k;
      n -= k;
      continue;
    }
    if (!f.body) {
      const size_t k = std::min<size_t>(9 - f.have, n);
      std::memcpy(f.head + f.have, p, k);
      f.have = static_cast<uint8_t>(f.have + k);
      p += k;
      n -= k;
      if (f.have < 9) return;
      f.have = 0;
      f.left = (uint32_t{f.head[0]} << 16) | (uint32_t{f.head[1]} << 8) | uint32_t{f.head[2]};
      f.type = f.head[3];
      f.flags = f.head[4];
      f.stream = Be32(f.head + 5) & 0x7fffffffu;
      f.body = true;
      f.pad_length = inbound && f.type == kData && (f.flags & kPadded) && f.left > 0;
      f.pad = 0;
      Start(c, f, inbound);
    } else if (f.pad_length) {
      f.pad = std::min<uint32_t>(*p, f.left - 1);
      f.pad_length = false;
      --f.left;
      ++p;
      --n;
    } else {
      const size_t k = std::min<size_t>(f.left, n);
      if (inbound && f.type == kData && f.left > f.pad) {
        Message(c, f.stream, p, std::min<size_t>(k, f.left - f.pad));
      }
      f.left -= static_cast<uint32_t>(k);
      p += k;
      n -= k;
    }
    if (f.body && f.left == 0 && !f.pad_length) {
      f.body = false;
      if (inbound && f.type == kData && (f.flags & kEndStream)) End(c, f.stream);
    }
  }
}

// The bytes a call moved, as its message's buffers hold them; whether the connection is
// refused.
bool Follow(Conn& c, bool inbound, const msghdr* msg, size_t n) {
  std::lock_guard lk(c.mu);
  for (size_t i = 0; i < msg->msg_iovlen && n > 0 && !c.refused; ++i) {
    const size_t k = std::min(n, msg->msg_iov[i].iov_len);
    Parse(c, inbound ? c.in : c.out, inbound, static_cast<const uint8_t*>(msg->msg_iov[i].iov_base), k);
    n -= k;
  }
  return c.refused;
}

// Frees a connection no longer in the table: gone from the peers too, after the last read or
// write that followed it.
void Forget(Conn* c) {
  {
    Peers& peers = ThePeers();
    std::lock_guard lk(peers.mu);
    if (auto it = peers.map.find(c->peer); it != peers.map.end() && it->second == c) peers.map.erase(it);
  }
  { std::lock_guard lk(c->mu); }
  delete c;
}

Conn* Followed(int fd) {
  if (fd < 0 || !g_ready.load(std::memory_order_acquire) || static_cast<size_t>(fd) >= g_slots) return nullptr;
  return g_conns[fd].load(std::memory_order_acquire);
}

ssize_t Recvmsg(int fd, msghdr* msg, int flags) {
  (void)g_ready.load(std::memory_order_acquire);
  const ssize_t n = g_real.recvmsg(fd, msg, flags);
  if (n <= 0 || (flags & MSG_ERRQUEUE)) return n;
  Conn* c = Followed(fd);
  if (c == nullptr) return n;
  if (!Follow(*c, true, msg, static_cast<size_t>(n))) return n;
  // Refused: the connection ends before grpc++ keeps any of what it brought. The socket is
  // checked to be the one followed (a descriptor closed elsewhere and reused would not be).
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_dev == c->dev && st.st_ino == c->ino) ::shutdown(fd, SHUT_RDWR);
  errno = ECONNRESET;
  return -1;
}

ssize_t Sendmsg(int fd, const msghdr* msg, int flags) {
  (void)g_ready.load(std::memory_order_acquire);
  const ssize_t n = g_real.sendmsg(fd, msg, flags);
  if (n <= 0) return n;
  if (Conn* c = Followed(fd)) (void)Follow(*c, false, msg, static_cast<size_t>(n));
  return n;
}

int Close(int fd) {
  if (fd >= 0 && g_ready.load(std::memory_order_acquire) && static_cast<size_t>(fd) < g_slots) {
    if (Conn* c = g_conns[fd].exchange(nullptr, std::memory_order_acq_rel)) Forget(c);
  }
  return g_real.close(fd);
}

Error Install() {
  static std::once_flag once;
  static Error failed;
  std::call_once(once, [] {
    // The C library's own functions, as the gRPC library's calls reach them: a sanitizer's
    // interceptors ignore what that uninstrumented library calls, and would otherwise see its
    // descriptors used from our code with none of the library's ordering.
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void* from = libc ? libc : RTLD_DEFAULT;
    g_real.recvmsg = reinterpret_cast<decltype(g_real.recvmsg)>(dlsym(from, "recvmsg"));
    g_real.sendmsg = reinterpret_cast<decltype(g_real.sendmsg)>(dlsym(from, "sendmsg"));
    g_real.close = reinterpret_cast<decltype(g_real.close)>(dlsym(from, "close"));
    if (!g_real.recvmsg || !g_real.sendmsg || !g_real.close) {
      failed = errors::New("no recvmsg, sendmsg or close in the process");
      return;
    }
    rlimit rl{};
    uint64_t slots = kMaxSlots;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_max != RLIM_INFINITY) slots = std::min<uint64_t>(slots, rl.rlim_max);
    // Zeroed pages are only made when a descriptor that high is followed.
    g_conns = static_cast<std::atomic<Conn*>*>(std::calloc(slots, sizeof(std::atomic<Conn*>)));
    if (!g_conns) {
      failed = errors::New("no memory for the table of connections");
      return;
    }
    g_slots = slots;
    g_ready.store(true, std::memory_order_release);
    const ImportSlot imports[] = {{"recvmsg", reinterpret_cast<void*>(&Recvmsg)},
                                  {"sendmsg", reinterpret_cast<void*>(&Sendmsg)},
                                  {"close", reinterpret_cast<void*>(&Close)}};
    Result<int> rewritten = RewriteImports(kLibrary, imports);
    if (!rewritten.ok()) {
      failed = rewritten.error();
    } else if (*rewritten < 3) {
      failed = errors::Errorf("%s does not import recvmsg, sendmsg and close", kLibrary);
    }
  });
  return failed;
}

}  // namespace

Result<std::unique_ptr<ReceiveGate>> ReceiveGate::Start(Options o) {
  if (Error err = Install()) return errors::Errorf("grpc receive gate: %s", err.Text());
  std::unique_ptr<ReceiveGate> g(new ReceiveGate());
  // One message of the largest size must fit one address, beside the reserve.
  const size_t one = o.min_message + 5;
  const size_t total = std::max(o.memory, one / 7 * 8 + 8);
  Budget::Limits l;
  l.total = total;
  l.reserve = total / 8;
  l.share = std::min(total, std::max(total / 4 * 3, one));
  l.large = std::min(kSmallMessage, l.reserve);
  l.reserve_share = l.reserve / 4;
  g->budget_ = std::make_unique<Budget>(l);
  // The drivers' own, shared by address as the other is, so that a driver host holding what it
  // sends is refused rather than the drivers of other hosts (a gateway listed as exempt is
  // charged by connection). Its reserve would serve nobody: every caller here is a driver.
  g->drivers_ = std::make_unique<Budget>(Budget::Limits{.total = total, .share = l.share});
  return g;
}

void ReceiveGate::Watch(int fd, const sockaddr* peer, bool exempt) {
  if (fd < 0 || !g_ready.load(std::memory_order_acquire) || static_cast<size_t>(fd) >= g_slots) return;
  auto c = std::make_unique<Conn>();
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    c->dev = st.st_dev;
    c->ino = st.st_ino;
  }
  c->key = exempt ? Sprintf("%s#%d", AddressText(peer), static_cast<int64_t>(c->ino)) : ClientKey(peer);
  c->peer = PeerOf(peer);
  c->charge = budget_->Open(c->key);
  c->driver_charge = drivers_->Open(c->key);
  c->in.preface = kPrefaceSize;
  {
    Peers& peers = ThePeers();
    std::lock_guard lk(peers.mu);
    peers.map[c->peer] = c.get();
  }
  // A descriptor grpc++ closed by another way than its close would have left its entry.
  Conn* old = g_conns[fd].exchange(c.release(), std::memory_order_acq_rel);
  if (old != nullptr) Forget(old);
}

void ReceiveGate::MarkDriver(std::string_view peer) {
  const std::string key = PeerOf(peer);
  Peers& peers = ThePeers();
  std::lock_guard lk(peers.mu);
  auto it = peers.map.find(key);
  if (it == peers.map.end()) return;
  std::lock_guard c(it->second->mu);
  it->second->driver = true;
}

}  // namespace velqor::app
