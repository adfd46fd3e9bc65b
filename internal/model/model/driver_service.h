// Registry of connected driver processes: project -> service id -> Service.
//
// Every stream a driver process opens registers here under the identity its metadata gives;
// exchanges find the process by project and service id (or driver type), take the sender of
// the stream they need and wait on that stream's pending table. Nothing is stored. A stream's
// end removes the record only while the record still holds that stream's sender, so a driver
// that has reconnected stays registered when its old streams end late.
//
// Each sender is kept with the peer its stream comes from, and a record holds the streams of
// one connection only. A stream of another connection than the record's open streams is a
// second process claiming the instance: it takes the instance over (a fresh record), and the
// registering side ends every stream of the record it displaced, so that no process is left
// with open streams and no registration. A takeover is settled per connection: every
// connection ever displaced from the record stays refused by the records that follow it, so
// that processes racing for one instance settle on the last claimant instead of displacing
// each other stream by stream.
// The hosts also tell which peers may speak for a record in calls that carry no token.
//
// Locks are short and taken top-down only: ProjectService, then DriverService, then Service.
// Pending-table locks are taken with no other registry lock held. No lock is held while a
// message is sent or awaited, and results that leave the registry are copies.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "internal/model/entity/driver.h"
#include "internal/model/entity/metadata.h"
#include "internal/model/model/stream.h"
#include "json/json.h"

namespace velqor::model {

inline constexpr int64_t kCodeServiceNotFound = 130010012;
inline constexpr std::string_view kServiceNotFound = "未找到运行的驱动服务";
// Code 130010012, status 400: no running service record for the id (or driver type).
const Error& ErrServiceNotFound();

using entity::MetaData;

// A Service as the list of running services shows it. HealthTime is null before the first
// health check.
struct ServiceInfo {
  std::optional<json::TimePoint> HealthTime;
  MetaData Meta;

  VELQOR_FIELDS(ServiceInfo, VELQOR_F(HealthTime, "HealthTime"), VELQOR_F(Meta, "Meta"))
};

// Where one stream comes from, as the transport names it: the connection (gRPC's peer text,
// "ipv4:10.0.0.5:51234": a driver process's streams share one) and its host alone
// ("10.0.0.5"). Both empty for a stream registered without one (tests, benchmarks).
struct StreamPeer {
  std::string connection;
  std::string host;
};

class Service;

// What registering one stream did. The caller releases it outside its own locks.
template <StreamKind K>
struct Registration {
  // The record the stream is now in; null when the stream was refused: its connection is one
  // that the record's process took the instance from.
  std::shared_ptr<Service> record;
  std::shared_ptr<StreamServer<K>> replaced;  // the sender of its kind it replaced, or null
  // The record of another connection that the stream took the instance from; every stream of
  // it that is still open is to be ended.
  std::shared_ptr<Service> taken_over;
};

// One connected driver process: its identity, the time of its last health check, the sender
// of each stream it has opened and the pending table of each kind. Meta and the tables never
// change; senders and HealthTime do, under the record's lock.
class Service {
 public:
  // awaited: the kinds (bits 1 << kind) whose streams the record's process is expected to
  // bring, those of the record it took the instance from.
  explicit Service(MetaData meta, std::vector<std::string> displaced = {}, unsigned awaited = 0)
      : meta_(std::move(meta)), displaced_(std::move(displaced)), awaited_(awaited) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Identity given by the stream that created the record.
  const MetaData& Meta() const { return meta_; }

  std::optional<json::TimePoint> HealthTime() const;
  void SetHealthTime(json::TimePoint t);
  ServiceInfo Info() const;

  // Stores the sender of kind K, replacing an earlier one, and returns that kind's table.
  template <StreamKind K>
  PendingRequests<K>& AddStreamServer(std::shared_ptr<StreamServer<K>> sender) {
    std::shared_ptr<StreamServer<K>> old = SwapStreamServer<K>(std::move(sender));
    return GetRequest<K>();  // old is released here, outside the lock
  }
  // As AddStreamServer, handing back the replaced sender so that the caller can release it
  // outside its own locks; peer is where the stream comes from.
  template <StreamKind K>
  std::shared_ptr<StreamServer<K>> SwapStreamServer(std::shared_ptr<StreamServer<K>> sender,
                                                    StreamPeer peer = {}) {
    std::lock_guard<std::mutex> l(lock_);
    peers_[Index(K)] = std::move(peer);
    return std::exchange(std::get<Index(K)>(senders_), std::move(sender));
  }
  // What the record holds of other connections than peer's: any stream (a record never
  // mixes two processes' streams), and whether one of those has not ended (a second process
  // claims the instance).
  struct Others {
    bool any = false;
    bool open = false;
  };
  Others OthersThan(const StreamPeer& peer) const {
    Others out;
    std::lock_guard<std::mutex> l(lock_);
    size_t kind = 0;  // senders_ and peers_ are both in kind order
    auto look = [&](const auto& held) {
      if (held && peers_[kind].connection != peer.connection) {
        out.any = true;
        if (!held->Ended().Done()) out.open = true;
      }
      ++kind;
    };
    std::apply([&](const auto&... held) { (look(held), ...); }, senders_);
    return out;
  }
  // True when some stream the record holds comes from host (never for an empty host).
  bool ConnectedFrom(std::string_view host) const;
  // The connections of the streams the record holds, each once, but `except` (never empty).
  std::vector<std::string> Connections(std::string_view except = {}) const;
  // True when this connection was displaced from the instance by the record or by one of the
  // records it followed (never for an empty one).
  bool Displaced(std::string_view connection) const;
  // The connections a record following this one keeps refusing: those displaced before, then
  // `taken` (the newest last), at most kDisplacedKept of them.
  std::vector<std::string> DisplacedAfter(std::vector<std::string> taken) const;
  // The kinds the record holds a sender of (bits 1 << kind).
  unsigned Kinds() const {
    std::lock_guard<std::mutex> l(lock_);
    unsigned out = 0, bit = 1;
    std::apply([&](const auto&... held) { ((out |= held ? bit : 0u, bit <<= 1), ...); }, senders_);
    return out;
  }
  // The kinds a takeover expects of the record's process (Kinds and Awaited of the record it
  // took over): while one of them is missing, the instance is still being handed over.
  unsigned Awaited() const { return awaited_; }
  // True while the record has no sender of kind K but its process is expected to bring one.
  template <StreamKind K>
  bool Awaits() const {
    return (awaited_ & (1u << Index(K))) != 0 && !GetStreamServer<K>();
  }
  // The sender of kind K, or null when the process has not opened that stream.
  template <StreamKind K>
  std::shared_ptr<StreamServer<K>> GetStreamServer() const {
    std::lock_guard<std::mutex> l(lock_);
    return std::get<Index(K)>(senders_);
  }
  // True while the record's sender of kind K is sender (the address is only compared).
  template <StreamKind K>
  bool HoldsStreamServer(const StreamServer<K>* sender) const {
    std::lock_guard<std::mutex> l(lock_);
    return std::get<Index(K)>(senders_).get() == sender;
  }
  // The pending table of kind K (fixed for the record's life, so no lock).
  template <StreamKind K>
  PendingRequests<K>& GetRequest() {
    return std::get<Index(K)>(requests_);
  }

  SchemaRequest& AddSchemaStreamServer(std::shared_ptr<StreamServer<StreamKind::kSchema>> s) {
    return AddStreamServer<StreamKind::kSchema>(std::move(s));
  }
  StartRequest& AddStartStreamServer(std::shared_ptr<StreamServer<StreamKind::kStart>> s) {
    return AddStreamServer<StreamKind::kStart>(std::move(s));
  }
  RunRequest& AddRunStreamServer(std::shared_ptr<StreamServer<StreamKind::kRun>> s) {
    return AddStreamServer<StreamKind::kRun>(std::move(s));
  }
  WriteTagRequest& AddWriteTagStreamServer(std::shared_ptr<StreamServer<StreamKind::kWriteTag>> s) {
    return AddStreamServer<StreamKind::kWriteTag>(std::move(s));
  }
  BatchRunRequest& AddBatchRunStreamServer(std::shared_ptr<StreamServer<StreamKind::kBatchRun>> s) {
    return AddStreamServer<StreamKind::kBatchRun>(std::move(s));
  }
  DebugRequest& AddDebugStreamServer(std::shared_ptr<StreamServer<StreamKind::kDebug>> s) {
    return AddStreamServer<StreamKind::kDebug>(std::move(s));
  }
  HttpProxyRequest& AddHttpProxyStreamServer(
      std::shared_ptr<StreamServer<StreamKind::kHttpProxy>> s) {
    return AddStreamServer<StreamKind::kHttpProxy>(std::move(s));
  }

  std::shared_ptr<StreamServer<StreamKind::kSchema>> GetSchemaStreamServer() const {
    return GetStreamServer<StreamKind::kSchema>();
  }
  std::shared_ptr<StreamServer<StreamKind::kStart>> GetStartStreamServer() const {
    return GetStreamServer<StreamKind::kStart>();
  }
  std::shared_ptr<StreamServer<StreamKind::kRun>> GetRunStreamServer() const {
    return GetStreamServer<StreamKind::kRun>();
  }
  std::shared_ptr<StreamServer<StreamKind::kWriteTag>> GetWriteTagStreamServer() const {
    return GetStreamServer<StreamKind::kWriteTag>();
  }
  std::shared_ptr<StreamServer<StreamKind::kBatchRun>> GetBatchRunStreamServer() const {
    return GetStreamServer<StreamKind::kBatchRun>();
  }
  std::shared_ptr<StreamServer<StreamKind::kDebug>> GetDebugStreamServer() const {
    return GetStreamServer<StreamKind::kDebug>();
  }
  std::shared_ptr<StreamServer<StreamKind::kHttpProxy>> GetHttpProxyStreamServer() const {
    return GetStreamServer<StreamKind::kHttpProxy>();
  }

  SchemaRequest& GetSchemaRequest() { return GetRequest<StreamKind::kSchema>(); }
  StartRequest& GetStartRequest() { return GetRequest<StreamKind::kStart>(); }
  RunRequest& GetRunRequest() { return GetRequest<StreamKind::kRun>(); }
  WriteTagRequest& GetWriteTagRequest() { return GetRequest<StreamKind::kWriteTag>(); }
  BatchRunRequest& GetBatchRunRequest() { return GetRequest<StreamKind::kBatchRun>(); }
  DebugRequest& GetDebugRequest() { return GetRequest<StreamKind::kDebug>(); }
  HttpProxyRequest& GetHttpProxyRequest() { return GetRequest<StreamKind::kHttpProxy>(); }

 private:
  static constexpr size_t Index(StreamKind k) { return static_cast<size_t>(k); }

  mutable std::mutex lock_;
  std::optional<json::TimePoint> health_time_;
  std::array<StreamPeer, kStreamKinds> peers_;  // by kind, beside senders_
  std::tuple<std::shared_ptr<StreamServer<StreamKind::kSchema>>,
             std::shared_ptr<StreamServer<StreamKind::kStart>>,
             std::shared_ptr<StreamServer<StreamKind::kRun>>,
             std::shared_ptr<StreamServer<StreamKind::kWriteTag>>,
             std::shared_ptr<StreamServer<StreamKind::kBatchRun>>,
             std::shared_ptr<StreamServer<StreamKind::kDebug>>,
             std::shared_ptr<StreamServer<StreamKind::kHttpProxy>>>
      senders_;
  std::tuple<SchemaRequest, StartRequest, RunRequest, WriteTagRequest, BatchRunRequest,
             DebugRequest, HttpProxyRequest>
      requests_;
  const MetaData meta_;
  // Connections displaced from the instance, oldest first: a takeover adds those of the
  // record it took over to that record's own.
  const std::vector<std::string> displaced_;
  const unsigned awaited_;
};

// Displaced connections a record keeps: processes displacing each other for good must not grow
// a record without bound, and a displaced connection's late streams come within moments.
inline constexpr size_t kDisplacedKept = 64;
// The longest a command waits for the stream of a connection that takes its instance over: a
// process opens its streams within moments, and one that does not bring the stream its
// predecessor had must not hold callers without a deadline for ever.
inline constexpr std::chrono::seconds kHandoverWait{5};
// Instances whose displaced connections are kept once their record is gone (ProjectService).
inline constexpr size_t kRetiredKept = 4096;

// The connected driver processes of one project, by service id.
class DriverService {
 public:
  DriverService() = default;
  DriverService(const DriverService&) = delete;
  DriverService& operator=(const DriverService&) = delete;

  // Registers one stream: the record filed under meta.ServiceId (created with meta when there
  // is none; an existing record keeps its own Meta) gets the sender of kind K.
  template <StreamKind K>
  std::shared_ptr<Service> AddStreamServer(const MetaData& meta,
                                           std::shared_ptr<StreamServer<K>> sender,
                                           StreamPeer peer = {}) {
    Registration<K> done = Register<K>(meta, std::move(sender), std::move(peer));
    return done.record;  // what it replaced is released here, after the lock
  }
  // As AddStreamServer, saying what the registration did. A record holds the streams of one
  // connection only: a process's streams register one by one, spread out in time, and a
  // record shared by two processes would let each displace the other and itself. So a stream
  // that finds open streams of another connection in the record takes the instance over: the
  // record is replaced by a fresh one (with meta) that holds this stream only and remembers
  // the old record's other connections beside those it remembered, never the claimant's own,
  // and the old record is handed back as taken_over. A stream of one of those connections is
  // then refused (record null): a late stream of a displaced process neither takes the
  // instance back nor takes it from a third that displaced its displacer. A record of another
  // connection whose streams have all ended is replaced the same way, without a takeover and
  // remembering what it remembered: their late ends must not remove this stream's record.
  // A stream that has ended already (its connection is gone) registers nothing either: it
  // would take the instance from whoever holds it now, and be removed with its end at once.
  // `retired`: the connections the id's last record refused when it was removed with its
  // streams' end; with no record filed, they stay refused, and a new record remembers them.
  template <StreamKind K>
  Registration<K> Register(const MetaData& meta, std::shared_ptr<StreamServer<K>> sender,
                           StreamPeer peer = {}, const std::vector<std::string>* retired = nullptr) {
    Registration<K> out;
    std::shared_ptr<Service> gone;  // released after the lock
    std::lock_guard<std::mutex> l(lock_);
    auto found = services_.find(meta.ServiceId);
    if (sender->Ended().Done()) return out;
    if (found != services_.end() && found->second->Displaced(peer.connection)) return out;
    if (found == services_.end() && retired != nullptr) {
      if (!peer.connection.empty() &&
          std::find(retired->begin(), retired->end(), peer.connection) != retired->end()) {
        return out;
      }
      auto& fresh = services_[meta.ServiceId];
      fresh = std::make_shared<Service>(meta, *retired);
      out.replaced = fresh->SwapStreamServer<K>(std::move(sender), std::move(peer));
      out.record = fresh;
      changed_.notify_all();
      return out;
    }
    auto& rec = found != services_.end() ? found->second : services_[meta.ServiceId];
    if (rec) {
      const Service::Others others = rec->OthersThan(peer);
      if (others.open) {
        out.taken_over = std::move(rec);
        rec = std::make_shared<Service>(
            meta, out.taken_over->DisplacedAfter(out.taken_over->Connections(peer.connection)),
            out.taken_over->Kinds() | out.taken_over->Awaited());
      } else if (others.any) {
        gone = std::move(rec);
        rec = std::make_shared<Service>(meta, gone->DisplacedAfter({}));
      }
    }
    if (!rec) rec = std::make_shared<Service>(meta);
    out.replaced = rec->SwapStreamServer<K>(std::move(sender), std::move(peer));
    out.record = rec;
    changed_.notify_all();
    return out;
  }

  std::shared_ptr<Service> AddSchemaStreamServer(
      const MetaData& m, std::shared_ptr<StreamServer<StreamKind::kSchema>> s) {
    return AddStreamServer<StreamKind::kSchema>(m, std::move(s));
  }
  std::shared_ptr<Service> AddStartStreamServer(
      const MetaData& m, std::shared_ptr<StreamServer<StreamKind::kStart>> s) {
    return AddStreamServer<StreamKind::kStart>(m, std::move(s));
  }
  std::shared_ptr<Service> AddRunStreamServer(const MetaData& m,
                                              std::shared_ptr<StreamServer<StreamKind::kRun>> s) {
    return AddStreamServer<StreamKind::kRun>(m, std::move(s));
  }
  std::shared_ptr<Service> AddWriteTagStreamServer(
      const MetaData& m, std::shared_ptr<StreamServer<StreamKind::kWriteTag>> s) {
    return AddStreamServer<StreamKind::kWriteTag>(m, std::move(s));
  }
  std::shared_ptr<Service> AddBatchRunStreamServer(
      const MetaData& m, std::shared_ptr<StreamServer<StreamKind::kBatchRun>> s) {
    return AddStreamServer<StreamKind::kBatchRun>(m, std::move(s));
  }
  std::shared_ptr<Service> AddDebugStreamServer(
      const MetaData& m, std::shared_ptr<StreamServer<StreamKind::kDebug>> s) {
    return AddStreamServer<StreamKind::kDebug>(m, std::move(s));
  }
  std::shared_ptr<Service> AddHttpProxyStreamServer(
      const MetaData& m, std::shared_ptr<StreamServer<StreamKind::kHttpProxy>> s) {
    return AddStreamServer<StreamKind::kHttpProxy>(m, std::move(s));
  }

  // Removes whatever record is filed under the id (all its senders and tables go with it).
  void DeleteService(const std::string& service_id);
  // The end of one stream: removes the record filed under the id only while it still holds
  // sender as its stream of kind K. A reconnect replaces the senders of the record, so the late
  // end of a replaced stream leaves the record that the new streams use alone. True when
  // removed.
  template <StreamKind K>
  bool DeleteService(const std::string& service_id, const StreamServer<K>* sender) {
    return TakeService<K>(service_id, sender) != nullptr;  // the record may die here, unlocked
  }
  // As DeleteService, handing back the removed record (null when nothing was removed) so that
  // the caller can release it outside its own locks.
  template <StreamKind K>
  std::shared_ptr<Service> TakeService(const std::string& service_id,
                                       const StreamServer<K>* sender) {
    std::lock_guard<std::mutex> l(lock_);
    auto it = services_.find(service_id);
    if (it == services_.end() || !it->second->template HoldsStreamServer<K>(sender)) return nullptr;
    std::shared_ptr<Service> gone = std::move(it->second);
    services_.erase(it);
    changed_.notify_all();
    return gone;
  }
  // The record of the id once it has a sender of kind K, while its instance is being handed
  // from one connection to another (the record Awaits K): a command that comes meanwhile waits
  // for the new connection's stream rather than fail. Waits at most until ctx ends or
  // kHandoverWait has passed; then, or once the record no longer awaits K, the record as it
  // is (with or without the sender); ErrServiceNotFound once no record is filed.
  template <StreamKind K>
  Result<std::shared_ptr<Service>> AwaitStream(const Context& ctx, const std::string& service_id) const {
    auto [bounded, end] = WithTimeout(ctx, kHandoverWait);
    auto wake = [this] {
      // Taking the lock orders this wake after the waiter's look at the context.
      { std::lock_guard<std::mutex> l(lock_); }
      changed_.notify_all();
    };
    // Declared before the lock: a running callback takes lock_, and releasing one waits for it.
    DoneCallback on_done = bounded.OnDone(wake);
    std::unique_lock<std::mutex> l(lock_);
    for (;;) {
      auto it = services_.find(service_id);
      if (it == services_.end()) {
        l.unlock();
        end();
        return ErrServiceNotFound();
      }
      if (bounded.Done() || !it->second->template Awaits<K>()) {
        std::shared_ptr<Service> found = it->second;
        l.unlock();
        end();
        return found;
      }
      changed_.wait(l);
    }
  }
  // As the untargeted DeleteService, handing back the removed record (or null).
  std::shared_ptr<Service> TakeService(const std::string& service_id);
  bool Empty() const;
  // A copy of the project's records by service id.
  std::unordered_map<std::string, std::shared_ptr<Service>> ServiceMap() const;
  // One entry per record whose Meta names the project; no order.
  std::vector<entity::Driver> Drivers(const std::string& project_id) const;
  // Every record of the project as listed (HealthTime and Meta); no order.
  std::vector<ServiceInfo> DriverServices(const std::string& project_id) const;
  // The record of the id, or ErrServiceNotFound.
  Result<std::shared_ptr<Service>> GetServiceById(const std::string& service_id) const;
  // Some record of the project and driver type (which one is unspecified), or
  // ErrServiceNotFound.
  Result<std::shared_ptr<Service>> GetService(const std::string& project_id,
                                              const std::string& driver_id) const;
  // The record of the id when a call that carries no token, made from host, may speak for
  // it: the record is of driver type driver_id (any type when that is empty) and one of its
  // streams comes from host. Otherwise ErrServiceNotFound, as for an id not connected.
  Result<std::shared_ptr<Service>> GetCaller(const std::string& service_id,
                                             const std::string& driver_id,
                                             std::string_view host) const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;  // a stream registered or a record went
  std::unordered_map<std::string, std::shared_ptr<Service>> services_;
};

// The registry root: one DriverService per project that has a connected driver process.
//
// Only a registering stream creates a project's entry, and the end of the project's last
// record removes it, so the registry holds what is connected and nothing a look-up names. A
// look-up (Get) creates nothing and hands out a read-only registry, shared, that stays valid
// while held even once the entry is removed; registering and removing go through this class,
// under its lock, so no stream registers into an entry that is being removed.
class ProjectService {
 public:
  ProjectService() = default;
  ProjectService(const ProjectService&) = delete;
  ProjectService& operator=(const ProjectService&) = delete;

  // The project's registry; an empty one (shared, never written) when the project has none.
  std::shared_ptr<const DriverService> Get(const std::string& project_id) const;
  // Every record with the service id, at most one per project; no order.
  std::vector<std::shared_ptr<Service>> GetService(const std::string& service_id) const;
  // Projects with an entry.
  size_t Size() const;

  // DriverService::AddStreamServer in meta.ProjectId's registry, created when absent.
  template <StreamKind K>
  std::shared_ptr<Service> AddStreamServer(const MetaData& meta,
                                           std::shared_ptr<StreamServer<K>> sender,
                                           StreamPeer peer = {}) {
    Registration<K> done = Register<K>(meta, std::move(sender), std::move(peer));
    return std::move(done.record);  // what it replaced is released after the lock
  }
  // DriverService::Register in meta.ProjectId's registry, created when absent.
  template <StreamKind K>
  Registration<K> Register(const MetaData& meta, std::shared_ptr<StreamServer<K>> sender,
                           StreamPeer peer = {}) {
    std::shared_ptr<DriverService> emptied;  // dies outside the lock
    std::lock_guard<std::mutex> l(lock_);
    auto& ds = driverServices_[meta.ProjectId];
    if (!ds) ds = std::make_shared<DriverService>();
    auto retired = retired_.find(RetiredKey(meta.ProjectId, meta.ServiceId));
    Registration<K> out = ds->Register<K>(meta, std::move(sender), std::move(peer),
                                          retired != retired_.end() ? &retired->second.displaced : nullptr);
    // The new record remembers them now.
    if (out.record && retired != retired_.end()) retired_.erase(retired);
    // A stream refused for its own end may meet no record: it leaves no entry behind.
    if (!out.record && ds->Empty()) {
      emptied = std::move(ds);
      driverServices_.erase(meta.ProjectId);
    }
    return out;
  }
  // DriverService::DeleteService in the project's registry; the project's entry goes with its
  // last record. True when a record was removed.
  template <StreamKind K>
  bool DeleteService(const std::string& project_id, const std::string& service_id,
                     const StreamServer<K>* sender) {
    return Remove(project_id, [&](DriverService& ds) { return ds.TakeService<K>(service_id, sender); });
  }
  // Removes whatever record is filed under the id in the project (and the project's entry
  // with its last record).
  void DeleteService(const std::string& project_id, const std::string& service_id);

  // The service has begun to stop: set before its streams are ended, so that an exchange
  // woken by that end, or one finding no stream from then on, tells its caller the service is
  // stopping rather than that the driver was slow or absent. Never cleared.
  void BeginStop() { stopping_.store(true, std::memory_order_release); }
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }

 private:
  // A record removed by its streams' end (`ended`) leaves the connections it refused behind
  // (Retire); one removed by id takes them along.
  template <class Take>
  bool Remove(const std::string& project_id, Take take, bool ended = true) {
    std::shared_ptr<Service> gone;             // both may die here:
    std::shared_ptr<DriverService> emptied;    // outside the lock
    std::lock_guard<std::mutex> l(lock_);
    auto it = driverServices_.find(project_id);
    if (it == driverServices_.end()) return false;
    gone = take(*it->second);
    if (gone) Retire(project_id, *gone, ended);
    if (gone && it->second->Empty()) {
      emptied = std::move(it->second);
      driverServices_.erase(it);
    }
    return gone != nullptr;
  }
  static std::string RetiredKey(const std::string& project_id, const std::string& service_id) {
    return project_id + '\0' + service_id;
  }
  // Under lock_.
  void Retire(const std::string& project_id, const Service& gone, bool ended);

  // The connections displaced from an instance whose last record was removed with its
  // streams' end: a late stream of one of them must not take the instance back once its
  // displacer has left. At most kRetiredKept instances' lists, the oldest dropped first.
  struct Retired {
    std::vector<std::string> displaced;
    uint64_t order = 0;
  };
  std::unordered_map<std::string, Retired> retired_;  // under lock_
  uint64_t retired_order_ = 0;                        // under lock_

  mutable std::mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<DriverService>> driverServices_;
  std::atomic<bool> stopping_{false};
};

}  // namespace velqor::model
