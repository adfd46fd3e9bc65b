/*
 * Turns the registry entries of a service in etcd into a live list of instances and into the nodes
 * a call may go to. Registry::Watch gives callers of one name the same ServiceWatch; its Start
 * reads the key prefix once and then opens the watch, whose callback Apply edits by_key_. Publish
 * then replaces the snapshot that readers take through Instances, flatten with NodesOf and narrow
 * with a Metadata filter. mu_ guards by_key_ and the snapshot, and etcd reads run outside it.
 */
#include "apiclient/conn/registry.h"

#include "json/json.h"
#include "logger/logger.h"

namespace velqor::apiclient::conn {

namespace etcd = service::etcd;

std::vector<Node> NodesOf(const std::vector<etcd::ServiceInstance>& instances,
                          const std::string& scheme) {
  std::vector<Node> out;
  for (const auto& inst : instances) {
    for (const auto& url : inst.endpoints) {
      auto sep = url.find("://");
      if (sep == std::string::npos) continue;
      std::string s = url.substr(0, sep);
      if (s == "https") s = "http";
      if (s != scheme) continue;
      std::string addr = url.substr(sep + 3);
      // Without a path, query or fragment the search gives npos and the whole rest is kept;
      // "node-a:8443/v1" becomes "node-a:8443".
      addr = addr.substr(0, addr.find_first_of("/?#"));
      if (addr.empty()) continue;
      Node n;
      n.id = inst.id;
      n.scheme = scheme;
      n.address = addr;
      n.metadata = inst.metadata;
      // Text that is no number, or is out of range, throws and leaves the default of 100, as do
      // zero and negatives: "50" gives 50, "-3" gives 100.
      if (auto w = inst.metadata.find("weight"); w != inst.metadata.end()) {
        try {
          int64_t v = std::stoll(w->second);
          if (v > 0) n.weight = v;
        } catch (...) {
        }
      }
      out.push_back(std::move(n));
      break;  // one node per instance and scheme
    }
  }
  return out;
}

// The callback holds a raw this, so the watcher has to end while the mutex and the map it uses
// still exist.
ServiceWatch::~ServiceWatch() { watcher_.reset(); }

ServiceWatch::Snapshot ServiceWatch::Instances() const {
  std::lock_guard lk(mu_);
  return snapshot_;
}

// The caller holds mu_. A new list is built each time because readers may still hold the old one.
// The version rises after the swap, so under the same lock a new number goes with the new list.
void ServiceWatch::Publish() {
  auto list = std::make_shared<std::vector<etcd::ServiceInstance>>();
  for (const auto& [k, v] : by_key_) list->push_back(v);
  snapshot_ = std::move(list);
  version_.fetch_add(1, std::memory_order_acq_rel);
}

// Decodes into a separate map and swaps it in at the end, so a failed read leaves the current list
// untouched. Entries that do not decode are left out.
Error ServiceWatch::Reload(const Context& ctx) {
  auto got = client_->Get(ctx, etcd::ServicePrefix(name_), true);
  VELQOR_RETURN_IF_ERROR(got);
  std::map<std::string, etcd::ServiceInstance> fresh;
  for (const auto& kv : got->kvs) {
    etcd::ServiceInstance inst;
    if (!json::Unmarshal(kv.value, inst)) fresh[kv.key] = std::move(inst);
  }
  {
    std::lock_guard lk(mu_);
    by_key_ = std::move(fresh);
    Publish();
  }
  return {};
}

void ServiceWatch::Apply(const etcd::WatchResponse& r) {
  if (r.compact_revision) {
    // Changes were lost: read the whole list again.
    if (Error e = Reload(Context::Background())) {
      logger::WithContext(logger::NewErrorContext(Context::Background(), e))
          .Errorf("discovery: reading the instances of %s failed", name_);
    }
    return;
  }
  // Taken only here because Reload above locks mu_ itself. The events of one response are
  // published together: three events raise the version by one.
  std::lock_guard lk(mu_);
  for (const auto& ev : r.events) {
    if (ev.type == etcd::Event::Type::kDelete) {
      by_key_.erase(ev.kv.key);
      continue;
    }
    etcd::ServiceInstance inst;
    // An entry that no longer decodes is removed, so that its former address is not offered
    // further.
    if (json::Unmarshal(ev.kv.value, inst)) {
      by_key_.erase(ev.kv.key);
      continue;
    }
    by_key_[ev.kv.key] = std::move(inst);
  }
  Publish();
}

// A read at revision 41 is followed by a watch from 42. The lock is released before the watch
// opens, since Apply takes it too.
Error ServiceWatch::Start(const Context& ctx) {
  auto got = client_->Get(ctx, etcd::ServicePrefix(name_), true);
  VELQOR_RETURN_IF_ERROR(got);
  {
    std::lock_guard lk(mu_);
    for (const auto& kv : got->kvs) {
      etcd::ServiceInstance inst;
      if (!json::Unmarshal(kv.value, inst)) by_key_[kv.key] = std::move(inst);
    }
    Publish();
  }
  // The watch begins right after the read, so no change falls between the two.
  watcher_ = client_->Watch(etcd::ServicePrefix(name_), {.prefix = true, .start_revision = got->revision + 1},
                            [this](const etcd::WatchResponse& r) { Apply(r); });
  return {};
}

Result<std::shared_ptr<ServiceWatch>> Registry::Watch(const Context& ctx, const std::string& name) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lk(mu_);
    // Slots stay in the map, but each holds its watch weakly: when the last user lets go, the
    // watch ends and the next caller reads anew.
    auto& s = slots_[name];
    if (!s) s = std::make_shared<Slot>();
    slot = s;
  }
  // Callers for one name wait for the first one's read, each no longer than its context
  // allows; other names go on. The read itself runs unlocked.
  {
    // Registered before the lock is taken: a callback that runs at once takes the lock too.
    DoneCallback woken = ctx.OnDone([slot] {
      { std::lock_guard lk(slot->mu); }
      // The lock taken just before means a waiter is either already asleep or has yet to test
      // ctx.Done(), so this wake-up cannot be lost.
      slot->cv.notify_all();
    });
    std::unique_lock lk(slot->mu);
    slot->cv.wait(lk, [&] { return !slot->reading || ctx.Done(); });
    // A live watch is returned even if ctx has ended. If the earlier read failed, there is none
    // and reading is false, so this caller becomes the next reader.
    if (auto w = slot->watch.lock()) return w;
    if (slot->reading) return ctx.Err();
    slot->reading = true;
  }
  std::shared_ptr<ServiceWatch> w(new ServiceWatch(name, client_));
  Error err = w->Start(ctx);
  {
    std::lock_guard lk(slot->mu);
    // Cleared on failure as well, or the waiters would sleep until their own contexts ended.
    slot->reading = false;
    if (!err) slot->watch = w;
  }
  slot->cv.notify_all();
  VELQOR_RETURN_IF_ERROR(err);
  return w;
}

// The test runs from the node to the filter: with filter {zone: a, env: test}, a node {zone: a}
// matches, while {zone: a, disk: ssd} does not, as the filter lacks disk.
bool Matches(const std::map<std::string, std::string>& filter,
             const std::map<std::string, std::string>& node) {
  if (filter.empty()) return true;
  if (node.empty()) return false;
  for (const auto& [k, v] : node) {
    auto it = filter.find(k);
    if (it == filter.end() || it->second != v) return false;
  }
  return true;
}

NodeFilter Metadata(std::map<std::string, std::string> filter) {
  return [filter = std::move(filter)](const Context& ctx, const std::vector<Node>& nodes) {
    if (logger::IsLevelEnabled(logger::DebugLevel)) {
      nlohmann::json fields = nlohmann::json::object();
      for (const auto& [k, v] : ctx.Fields()) fields[k] = v;
      nlohmann::json f(filter);
      logger::Debugf("client context: %+v metadata %+v", fields, f);
      for (const auto& n : nodes) {
        nlohmann::json md(n.metadata);
        logger::Debugf("client metadata nodes, Scheme: %s, Metadata: %+v, Address: %s", n.scheme, md, n.address);
      }
    }
    if (filter.empty()) return nodes;
    std::vector<Node> kept;
    for (const auto& n : nodes) {
      if (Matches(filter, n.metadata)) kept.push_back(n);
    }
    return kept;
  };
}

}  // namespace velqor::apiclient::conn
