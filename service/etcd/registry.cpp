#include "service/etcd/registry.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <thread>

#include "base/ids.h"
#include "errors/format.h"
#include "json/json.h"
#include "logger/logger.h"

namespace velqor::service::etcd {

using namespace std::chrono_literals;

std::string EntryKey(const std::string& name, const std::string& id) {
  return Sprintf("%s/%s/%s", kRegistryNamespace, name, id);
}

std::string ServicePrefix(const std::string& name) {
  return Sprintf("%s/%s/", kRegistryNamespace, name);
}

// One registered key, the task that keeps its lease alive and the watch on the key itself.
struct Registry::Entry {
  std::shared_ptr<Client> client;
  RegistryOptions opts;
  std::string key;
  std::string value;

  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  // The watch saw the key go, or hold another value or lease than ours, while our lease may
  // still live.
  bool deleted = false;
  int64_t lease = 0;
  int64_t revision = 0;  // of the last write
  std::thread thread;
  std::unique_ptr<Watcher> watch;

  // Sleeps up to d, or until the key is seen deleted when on_delete is set; false when told
  // to stop.
  bool Pause(std::chrono::milliseconds d, bool on_delete) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, d, [&] { return stop || (on_delete && deleted); });
    return !stop;
  }
  bool Stopped() {
    std::lock_guard lk(mu);
    return stop;
  }

  // Grant and put under ctx; the new lease on success. The lease is ours before the put,
  // so that the watch takes the put's event for our own.
  Error Write(const Context& ctx) {
    auto lease_id = client->Grant(ctx, opts.ttl_seconds);
    VELQOR_RETURN_IF_ERROR(lease_id);
    {
      std::lock_guard lk(mu);
      lease = *lease_id;
    }
    auto put = client->Put(ctx, key, value, *lease_id);
    VELQOR_RETURN_IF_ERROR(put);
    std::lock_guard lk(mu);
    revision = *put;
    return {};
  }

  // Puts the key back under its lease once the watch saw it go or change. A key deleted or
  // overwritten by hand would otherwise stay so for as long as the keep-alive holds the
  // lease, that is for ever (an entry without our lease would also outlive the process). A
  // lease that is gone as well is left to the lost-lease path.
  Error Restore(int64_t id) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), opts.retry_timeout);
    auto put = client->Put(ctx, key, value, id);
    cancel();
    VELQOR_RETURN_IF_ERROR(put);
    logger::Warnf("etcd registration %s was deleted or changed, written again", key);
    return {};
  }

  // Watches the key from just after the first write, so that no delete is missed.
  void StartWatch() {
    WatchOptions wo;
    {
      std::lock_guard lk(mu);
      wo.start_revision = revision + 1;
    }
    watch = client->Watch(key, wo, [this](const WatchResponse& r) {
      std::lock_guard lk(mu);
      bool gone = r.compact_revision != 0;  // events were lost: check by writing again
      // Only the newest event tells what the key holds now.
      if (!r.events.empty()) {
        const Event& ev = r.events.back();
        gone = gone || ev.type == Event::Type::kDelete || ev.kv.value != value ||
               ev.kv.lease != lease;
      }
      if (!gone) return;
      deleted = true;
      cv.notify_all();
    });
  }

  void Run();

  void Halt() {
    {
      std::lock_guard lk(mu);
      stop = true;
      cv.notify_all();
    }
    if (thread.joinable()) thread.join();
    watch.reset();
  }
};

void Registry::Entry::Run() {
  auto interval = opts.keepalive_interval.count() > 0
                      ? opts.keepalive_interval
                      : std::chrono::milliseconds(opts.ttl_seconds * 1000 / 3);
  auto last_ok = std::chrono::steady_clock::now();
  auto next_refresh = last_ok + interval;
  bool retry_restore = false;  // a restore failed in passing: try again at the next refresh
  for (;;) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        next_refresh - std::chrono::steady_clock::now());
    if (!Pause(std::max(wait, 0ms), true)) return;
    bool due = std::chrono::steady_clock::now() >= next_refresh;
    bool restore;
    int64_t id;
    {
      std::lock_guard lk(mu);
      restore = std::exchange(deleted, false) || (retry_restore && due);
      id = lease;
    }
    bool lost = false;
    if (restore) {
      retry_restore = false;
      Error err = Restore(id);
      if (err) {
        lost = err.Is(ErrLeaseNotFound());
        retry_restore = !lost;
      }
    }
    if (!lost) {
      if (!due) continue;
      next_refresh = std::chrono::steady_clock::now() + interval;
      auto [ctx, cancel] = WithTimeout(Context::Background(), opts.retry_timeout);
      auto ttl = client->KeepAliveOnce(ctx, id);
      cancel();
      if (ttl.ok()) {
        last_ok = std::chrono::steady_clock::now();
        continue;
      }
      lost = ttl.error().Is(ErrLeaseNotFound()) ||
             std::chrono::steady_clock::now() - last_ok >= std::chrono::seconds(opts.ttl_seconds);
      if (!lost) continue;  // a passing failure: the lease still has time left
    }
    logger::Warnf("etcd registration %s lost its lease, registering again", key);
    auto pause = 100ms;
    while (!Stopped()) {
      auto [wctx, wcancel] = WithTimeout(Context::Background(), opts.retry_timeout);
      Error err = Write(wctx);
      wcancel();
      if (!err) break;
      logger::WithContext(logger::NewErrorContext(Context::Background(), err))
          .Warnf("etcd registration %s failed, trying again", key);
      if (!Pause(pause, false)) return;
      pause = std::min<std::chrono::milliseconds>(pause * 2, 5s);
    }
    {
      // The new write is the key's state now; a delete seen before it is settled.
      std::lock_guard lk(mu);
      deleted = false;
    }
    retry_restore = false;
    last_ok = std::chrono::steady_clock::now();
    next_refresh = last_ok + interval;
  }
}

Registry::Registry(std::shared_ptr<Client> client, RegistryOptions opts)
    : client_(std::move(client)), opts_(opts) {}

Registry::~Registry() {
  std::map<std::string, std::shared_ptr<Entry>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(entries_);
  }
  for (auto& [k, e] : all) e->Halt();
}

Error Registry::Register(const Context& ctx, const ServiceInstance& inst) {
  auto value = json::Marshal(inst);
  VELQOR_RETURN_IF_ERROR(value);
  auto e = std::make_shared<Entry>();
  e->client = client_;
  e->opts = opts_;
  e->key = EntryKey(inst.name, inst.id);
  e->value = std::move(*value);
  // The earlier registration of the key stops first: its watch would take the new write for
  // a change by hand and put its own value back.
  std::shared_ptr<Entry> old;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(e->key);
    if (it != entries_.end()) {
      old = std::move(it->second);
      entries_.erase(it);
    }
  }
  if (old) old->Halt();
  VELQOR_RETURN_IF_ERROR(e->Write(ctx));
  e->StartWatch();
  {
    std::lock_guard lk(mu_);
    auto& slot = entries_[e->key];
    old = std::exchange(slot, e);
    e->thread = std::thread([e] { e->Run(); });
  }
  if (old) old->Halt();  // a registration of the same key made meanwhile
  return {};
}

Error Registry::Deregister(const Context& ctx, const ServiceInstance& inst) {
  std::string key = EntryKey(inst.name, inst.id);
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      e = it->second;
      entries_.erase(it);
    }
  }
  // Stop refreshing first, so that a lost lease cannot bring the key back afterwards.
  if (e) e->Halt();
  auto r = client_->Delete(ctx, key);
  return r.ok() ? Error() : r.error();
}

Result<std::vector<ServiceInstance>> Registry::GetService(const Context& ctx,
                                                          const std::string& name) {
  auto got = client_->Get(ctx, ServicePrefix(name), true);
  VELQOR_RETURN_IF_ERROR(got);
  std::vector<ServiceInstance> out;
  for (const auto& kv : got->kvs) {
    ServiceInstance inst;
    if (json::Unmarshal(kv.value, inst)) continue;
    out.push_back(std::move(inst));
  }
  return out;
}

int64_t Registry::LeaseOf(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return 0;
  std::lock_guard lk2(it->second->mu);
  return it->second->lease;
}

// --- extra entries -----------------------------------------------------------------------

namespace {

struct ParsedURL {
  std::string scheme;
  std::string port;  // text after the host's last ":", may be empty
};

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Reads the scheme and port of an absolute URL; the errors read like the platform's URL
// parser's ("parse \"...\": ...").
Result<ParsedURL> ParseURL(const std::string& url) {
  auto fail = [&](std::string why) { return errors::Errorf("parse %q: %s", url, why); };
  auto sep = url.find("://");
  if (sep == std::string::npos) {
    auto colon = url.find(':');
    if (colon == 0) return fail("missing protocol scheme");
    if (colon != std::string::npos && ValidScheme(url.substr(0, colon))) return ParsedURL{url.substr(0, colon), ""};
    return fail("first path segment in URL cannot contain colon");
  }
  ParsedURL out;
  out.scheme = url.substr(0, sep);
  if (out.scheme.empty()) return fail("missing protocol scheme");
  if (!ValidScheme(out.scheme)) return fail("first path segment in URL cannot contain colon");
  std::string rest = url.substr(sep + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return fail("missing ']' in host");
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail(Sprintf("invalid port %q after host", after));
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    port = authority.substr(colon + 1);
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail(Sprintf("invalid port %q after host", ":" + port));
  }
  out.port = port;
  return out;
}

int64_t PortNumber(const std::string& s) {
  if (s.empty() || s.size() > 9) return 0;
  return std::stoll(s);
}

bool InRange(int64_t p) { return p >= 1 && p <= 65535; }

}  // namespace

Result<std::vector<ServiceInstance>> ExtraEntries(const ServiceInstance& inst,
                                                  const std::vector<Endpoint>& endpoints,
                                                  const std::function<std::string()>& new_id) {
  int64_t http_port = 0, grpc_port = 0;
  for (const auto& u : inst.endpoints) {
    auto p = ParseURL(u);
    VELQOR_RETURN_IF_ERROR(p);
    if (p->scheme == "http" || p->scheme == "https") http_port = PortNumber(p->port);
    if (p->scheme == "grpc") grpc_port = PortNumber(p->port);
  }
  std::vector<ServiceInstance> out;
  for (const auto& ep : endpoints) {
    if (ep.Host.empty()) continue;
    std::string host = ep.Host.find(':') != std::string::npos ? "[" + ep.Host + "]" : ep.Host;
    ServiceInstance e;
    e.id = new_id();
    e.name = inst.name;
    e.version = inst.version;
    e.metadata = ep.Metadata;
    int64_t hp = InRange(ep.HttpPort) ? ep.HttpPort : http_port;
    if (hp > 0) e.endpoints.push_back(Sprintf("http://%s:%d", host, hp));
    int64_t gp = InRange(ep.GrpcPort) ? ep.GrpcPort : grpc_port;
    if (gp > 0) e.endpoints.push_back(Sprintf("grpc://%s:%d", host, gp));
    out.push_back(std::move(e));
  }
  return out;
}

Error Registrar::Register(const Context& ctx, const ServiceInstance& inst) {
  VELQOR_RETURN_IF_ERROR(registry_->Register(ctx, inst));
  auto extra = ExtraEntries(inst, endpoints_, [] { return ids::NewUUID(); });
  VELQOR_RETURN_IF_ERROR(extra);
  for (const auto& e : *extra) {
    VELQOR_RETURN_IF_ERROR(registry_->Register(ctx, e));
  }
  return {};
}

Error Registrar::Deregister(const Context& ctx, const ServiceInstance& inst) {
  return registry_->Deregister(ctx, inst);
}

}  // namespace velqor::service::etcd
