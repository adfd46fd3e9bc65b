#include "service/etcd/client.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "errors/format.h"
#include "etcd/rpc.grpc.pb.h"
#include "logger/logger.h"
#include "service/util/grpcx/grpcx.h"

namespace velqor::service::etcd {

namespace pb = ::etcdserverpb;
using namespace std::chrono_literals;

namespace {

// The server's own errors read as their text ("etcdserver: ..."); transport failures keep
// the code; a call ended by its context reads as the context's error.
Error StatusToError(const grpc::Status& st, const Context& ctx) {
  if (st.ok()) return {};
  if (ctx.Done() && (st.error_code() == grpc::StatusCode::CANCELLED ||
                     st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)) {
    return ctx.Err();
  }
  if (st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) return errors::DeadlineExceeded();
  const std::string& msg = st.error_message();
  if (msg == ErrLeaseNotFound().Text()) return ErrLeaseNotFound();
  if (msg.rfind("etcdserver:", 0) == 0 || msg.rfind("etcdclient:", 0) == 0) {
    return errors::New(msg);
  }
  return errors::New(util::grpcx::StatusText(st.error_code(), msg));
}

bool IsInvalidToken(const grpc::Status& st) {
  return st.error_code() == grpc::StatusCode::UNAUTHENTICATED &&
         st.error_message().find("invalid auth token") != std::string::npos;
}

// "http://h:p" and "h:p" both name h:p; gRPC's default resolver takes the rest.
std::string Target(const std::string& endpoint) {
  std::string t = endpoint;
  for (const char* scheme : {"http://", "https://"}) {
    if (t.rfind(scheme, 0) == 0) t = t.substr(std::string(scheme).size());
  }
  while (!t.empty() && t.back() == '/') t.pop_back();
  return t;
}

// The end of the key range that covers every key beginning with `key`.
std::string PrefixEnd(const std::string& key) {
  std::string end = key;
  while (!end.empty()) {
    unsigned char c = static_cast<unsigned char>(end.back());
    if (c < 0xff) {
      end.back() = static_cast<char>(c + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');  // every key
}

KeyValue FromPb(const ::mvccpb::KeyValue& kv) {
  KeyValue out;
  out.key = kv.key();
  out.value = kv.value();
  out.create_revision = kv.create_revision();
  out.mod_revision = kv.mod_revision();
  out.version = kv.version();
  out.lease = kv.lease();
  return out;
}

// A channel in transient failure retries its connection only when something polls it; a
// call that fails fast does not. Waiting on the state for a moment lets an endpoint that
// came back be used at once instead of after the library's backup poll.
void Nudge(grpc::Channel& ch, std::chrono::system_clock::time_point until) {
  if (ch.GetState(true) != GRPC_CHANNEL_TRANSIENT_FAILURE) return;
  ch.WaitForConnected(until);
}

}  // namespace

const Error& ErrLeaseNotFound() {
  static const Error e = errors::New("etcdserver: requested lease not found");
  return e;
}

struct EndpointConn {
  std::string target;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::KV::Stub> kv;
  std::unique_ptr<pb::Lease::Stub> lease;
  std::unique_ptr<pb::Watch::Stub> watch;
  std::unique_ptr<pb::Auth::Stub> auth;
  std::unique_ptr<pb::Cluster::Stub> cluster;
};

namespace {

std::shared_ptr<EndpointConn> Connect(const std::string& target) {
  auto ep = std::make_shared<EndpointConn>();
  ep->target = target;
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  // Reconnect soon after a member comes back, so watches resume quickly.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  ep->channel = grpc::CreateCustomChannel(ep->target, grpc::InsecureChannelCredentials(), args);
  ep->kv = pb::KV::NewStub(ep->channel);
  ep->lease = pb::Lease::NewStub(ep->channel);
  ep->watch = pb::Watch::NewStub(ep->channel);
  ep->auth = pb::Auth::NewStub(ep->channel);
  ep->cluster = pb::Cluster::NewStub(ep->channel);
  return ep;
}

}  // namespace

// The endpoint list is replaced whole when the member list is refreshed; a call works on the
// list it picked, so a refresh never pulls an endpoint from under a running call.
using EndpointList = std::vector<std::shared_ptr<EndpointConn>>;

struct Pick {
  std::shared_ptr<const EndpointList> list;
  size_t index = 0;
  EndpointConn& ep() const { return *(*list)[index]; }
};

struct Client::Impl {
  Config cfg;
  std::atomic<bool> closed{false};

  mutable std::mutex eps_mu;
  std::shared_ptr<const EndpointList> eps;
  size_t active = 0;

  mutable std::mutex token_mu;
  std::string token;

  std::mutex live_mu;
  std::set<grpc::ClientContext*> live;

  // The member-list refresh (only with AutoSyncInterval).
  std::mutex sync_mu;
  std::condition_variable sync_cv;
  std::thread sync_thread;

  std::string Token() const {
    std::lock_guard lk(token_mu);
    return token;
  }

  Pick Active() const {
    std::lock_guard lk(eps_mu);
    return {eps, active};
  }

  // Moves off the picked endpoint unless another call or a refresh already did.
  void Rotate(const Pick& from) {
    std::lock_guard lk(eps_mu);
    if (eps != from.list || active != from.index || eps->size() < 2) return;
    active = (from.index + 1) % eps->size();
  }

  // Makes targets the endpoint list, keeping the connections to the targets that stay and
  // the active one when it stays.
  void SetEndpoints(const std::vector<std::string>& targets) {
    std::lock_guard lk(eps_mu);
    std::string current = (*eps)[active]->target;
    auto next = std::make_shared<EndpointList>();
    for (const auto& t : targets) {
      bool dup = std::any_of(next->begin(), next->end(), [&](const auto& e) { return e->target == t; });
      if (dup) continue;
      auto kept = std::find_if(eps->begin(), eps->end(), [&](const auto& e) { return e->target == t; });
      next->push_back(kept != eps->end() ? *kept : Connect(t));
    }
    if (next->empty()) return;
    active = 0;
    for (size_t i = 0; i < next->size(); ++i) {
      if ((*next)[i]->target == current) active = i;
    }
    eps = std::move(next);
  }

  // Reads the member list and makes the members' client URLs the endpoints.
  Error Sync(const Context& ctx);
  void SyncLoop(std::chrono::nanoseconds interval);

  void Track(grpc::ClientContext* cc) {
    std::lock_guard lk(live_mu);
    live.insert(cc);
    if (closed) cc->TryCancel();
  }
  void Untrack(grpc::ClientContext* cc) {
    std::lock_guard lk(live_mu);
    live.erase(cc);
  }

  // Logs in on the endpoint and keeps the token for later calls.
  Error Authenticate(const Context& ctx, EndpointConn& ep);

  // Runs f on the active endpoint; an unreachable endpoint makes the call move on to the
  // next one (each endpoint tried once), a forgotten token makes it log in again once.
  template <class F>
  Error Call(const Context& ctx, F&& f);
};

namespace {

// One call's gRPC context, bound to the caller's Context: its deadline, its cancellation,
// and the login token. Closing the client cancels it too.
class Rpc {
 public:
  Rpc(Client::Impl& impl, const Context& ctx, bool with_token = true) : impl_(impl) {
    if (auto d = SystemDeadline(ctx)) cc.set_deadline(*d);
    if (with_token) {
      std::string tok = impl.Token();
      if (!tok.empty()) cc.AddMetadata("token", tok);
    }
    impl_.Track(&cc);
    done_ = ctx.OnDone([this] { cc.TryCancel(); });
  }
  ~Rpc() {
    done_.Reset();
    impl_.Untrack(&cc);
  }
  grpc::ClientContext cc;

 private:
  Client::Impl& impl_;
  DoneCallback done_;
};

}  // namespace

Error Client::Impl::Authenticate(const Context& ctx, EndpointConn& ep) {
  Rpc rpc(*this, ctx, false);
  if (!ctx.Deadline()) rpc.cc.set_deadline(std::chrono::system_clock::now() + 5s);
  pb::AuthenticateRequest req;
  req.set_name(cfg.Username);
  req.set_password(cfg.Password);
  pb::AuthenticateResponse resp;
  grpc::Status st = ep.auth->Authenticate(&rpc.cc, req, &resp);
  if (!st.ok()) return StatusToError(st, ctx);
  std::lock_guard lk(token_mu);
  token = resp.token();
  return {};
}

template <class F>
Error Client::Impl::Call(const Context& ctx, F&& f) {
  if (closed) return errors::New("etcdclient: client is closed");
  bool relogged = false;
  size_t tries = 0;
  for (;;) {
    Pick pick = Active();
    auto until = std::chrono::system_clock::now() + 1s;
    if (auto d = SystemDeadline(ctx)) until = std::min(until, *d);
    Nudge(*pick.ep().channel, until);
    grpc::Status st;
    {
      Rpc rpc(*this, ctx);
      st = f(pick.ep(), &rpc.cc);
    }
    if (st.ok()) return {};
    if (closed) return errors::New("etcdclient: client is closed");
    if (st.error_code() == grpc::StatusCode::UNAVAILABLE && !ctx.Done() &&
        ++tries < pick.list->size()) {
      Rotate(pick);
      continue;
    }
    if (IsInvalidToken(st) && !relogged && !cfg.Username.empty()) {
      relogged = true;
      VELQOR_RETURN_IF_ERROR(Authenticate(ctx, pick.ep()));
      continue;
    }
    return StatusToError(st, ctx);
  }
}

Error Client::Impl::Sync(const Context& ctx) {
  pb::MemberListRequest req;
  pb::MemberListResponse resp;
  Error err = Call(ctx, [&](EndpointConn& ep, grpc::ClientContext* cc) {
    resp.Clear();
    return ep.cluster->MemberList(cc, req, &resp);
  });
  if (err) return err;
  std::vector<std::string> targets;
  for (const auto& m : resp.members()) {
    for (const auto& u : m.clienturls()) targets.push_back(Target(u));
  }
  // A list without a started member says nothing about where to go; keep what works.
  if (!targets.empty()) SetEndpoints(targets);
  return {};
}

void Client::Impl::SyncLoop(std::chrono::nanoseconds interval) {
  for (;;) {
    {
      std::unique_lock lk(sync_mu);
      if (sync_cv.wait_for(lk, interval, [&] { return closed.load(); })) return;
    }
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    Error err = Sync(ctx);
    cancel();
    if (err && !closed) {
      logger::WithContext(logger::NewErrorContext(Context::Background(), err))
          .Warnf("etcd member list refresh failed");
    }
  }
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Close cannot fail: it cancels the calls and joins the refresh thread.
Client::~Client() { errors::IgnoreError(Close()); }

Error Client::Close() {
  {
    std::lock_guard lk(impl_->sync_mu);
    impl_->closed = true;
    impl_->sync_cv.notify_all();
  }
  {
    std::lock_guard lk(impl_->live_mu);
    for (grpc::ClientContext* cc : impl_->live) cc->TryCancel();
  }
  std::thread sync;
  {
    std::lock_guard lk(impl_->sync_mu);
    sync = std::move(impl_->sync_thread);
  }
  if (sync.joinable()) sync.join();
  return {};
}

std::string Client::ActiveEndpoint() const { return impl_->Active().ep().target; }

std::vector<std::string> Client::Endpoints() const {
  std::vector<std::string> out;
  for (const auto& e : *impl_->Active().list) out.push_back(e->target);
  return out;
}

Result<GetResult> Client::Get(const Context& ctx, const std::string& key, bool prefix) {
  pb::RangeRequest req;
  req.set_key(key);
  if (prefix) req.set_range_end(PrefixEnd(key));
  pb::RangeResponse resp;
  Error err = impl_->Call(ctx, [&](EndpointConn& ep, grpc::ClientContext* cc) {
    resp.Clear();
    return ep.kv->Range(cc, req, &resp);
  });
  if (err) return err;
  GetResult out;
  out.revision = resp.header().revision();
  out.kvs.reserve(resp.kvs_size());
  for (const auto& kv : resp.kvs()) out.kvs.push_back(FromPb(kv));
  return out;
}

Result<int64_t> Client::Put(const Context& ctx, const std::string& key, const std::string& value,
                            int64_t lease) {
  pb::PutRequest req;
  req.set_key(key);
  req.set_value(value);
  req.set_lease(lease);
  pb::PutResponse resp;
  Error err = impl_->Call(ctx, [&](EndpointConn& ep, grpc::ClientContext* cc) {
    return ep.kv->Put(cc, req, &resp);
  });
  if (err) return err;
  return resp.header().revision();
}

Result<int64_t> Client::Delete(const Context& ctx, const std::string& key, bool prefix) {
  pb::DeleteRangeRequest req;
  req.set_key(key);
  if (prefix) req.set_range_end(PrefixEnd(key));
  pb::DeleteRangeResponse resp;
  Error err = impl_->Call(ctx, [&](EndpointConn& ep, grpc::ClientContext* cc) {
    return ep.kv->DeleteRange(cc, req, &resp);
  });
  if (err) return err;
  return resp.deleted();
}

Result<int64_t> Client::Grant(const Context& ctx, int64_t ttl_seconds) {
  pb::LeaseGrantRequest req;
  req.set_ttl(ttl_seconds);
  pb::LeaseGrantResponse resp;
  Error err = impl_->Call(ctx, [&](EndpointConn& ep, grpc::ClientContext* cc) {
    return ep.lease->LeaseGrant(cc, req, &resp);
  });
  if (err) return err;
  if (!resp.error().empty()) return errors::New(resp.error());
  return resp.id();
}

Error Client::Revoke(const Context& ctx, int64_t lease) {
  pb::LeaseRevokeRequest req;
  req.set_id(lease);
  pb::LeaseRevokeResponse resp;
  return impl_->Call(ctx, [&](EndpointConn& ep, grpc::ClientContext* cc) {
    return ep.lease->LeaseRevoke(cc, req, &resp);
  });
}

Result<int64_t> Client::KeepAliveOnce(const Context& ctx, int64_t lease) {
  // One short stream per refresh: a stuck connection then costs one bounded call instead
  // of a stream that never answers.
  auto [cctx, cancel] = ctx.Deadline() ? std::pair<Context, CancelFunc>(ctx, [] {})
                                       : WithTimeout(ctx, 5s);
  pb::LeaseKeepAliveRequest req;
  req.set_id(lease);
  pb::LeaseKeepAliveResponse resp;
  Error err = impl_->Call(cctx, [&](EndpointConn& ep, grpc::ClientContext* cc) {
    auto stream = ep.lease->LeaseKeepAlive(cc);
    if (!stream->Write(req)) return stream->Finish();
    if (!stream->Read(&resp)) return stream->Finish();
    stream->WritesDone();
    return stream->Finish();
  });
  cancel();
  if (err) return err;
  if (resp.ttl() <= 0) return ErrLeaseNotFound();
  return resp.ttl();
}

// --- watches ---------------------------------------------------------------------------

struct Watcher::State {
  std::shared_ptr<Client> client;
  std::string key;
  WatchOptions opts;
  std::function<void(const WatchResponse&)> cb;

  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool created = false;
  grpc::ClientContext* current = nullptr;

  void Run();
  // Sleeps up to d unless stopped; false when stopped.
  bool Pause(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, d, [&] { return stop; });
    return !stop;
  }
};

void Watcher::State::Run() {
  Client::Impl& impl = *client->impl_;
  int64_t rev = opts.start_revision;
  auto backoff = 100ms;
  for (;;) {
    if (impl.closed) return;
    Pick pick = impl.Active();
    Nudge(*pick.ep().channel, std::chrono::system_clock::now() + 1s);
    grpc::ClientContext cc;
    std::string tok = impl.Token();
    if (!tok.empty()) cc.AddMetadata("token", tok);
    {
      std::lock_guard lk(mu);
      if (stop) return;
      current = &cc;
    }
    impl.Track(&cc);
    auto stream = pick.ep().watch->Watch(&cc);
    pb::WatchRequest req;
    auto* create = req.mutable_create_request();
    create->set_key(key);
    if (opts.prefix) create->set_range_end(PrefixEnd(key));
    create->set_start_revision(rev);
    bool progressed = false;
    if (stream->Write(req)) {
      pb::WatchResponse r;
      while (stream->Read(&r)) {
        progressed = true;
        if (r.created()) {
          if (rev == 0) rev = r.header().revision() + 1;
          std::lock_guard lk(mu);
          created = true;
          cv.notify_all();
        }
        if (r.compact_revision() != 0) {
          // The server cancels such a watch; start again from what is left.
          WatchResponse out;
          out.compact_revision = r.compact_revision();
          out.revision = r.header().revision();
          rev = r.compact_revision();
          try {
            cb(out);
          } catch (...) {
          }
          break;
        }
        if (r.canceled()) break;
        if (r.events_size() == 0) {
          if (!r.created() && r.header().revision() >= rev) rev = r.header().revision() + 1;
          continue;
        }
        WatchResponse out;
        out.revision = r.header().revision();
        out.events.reserve(r.events_size());
        for (const auto& ev : r.events()) {
          Event e;
          e.type = ev.type() == ::mvccpb::Event::DELETE ? Event::Type::kDelete : Event::Type::kPut;
          e.kv = FromPb(ev.kv());
          out.events.push_back(std::move(e));
          rev = std::max(rev, ev.kv().mod_revision() + 1);
        }
        try {
          cb(out);
        } catch (...) {
          // A failing receiver must not end the watch.
        }
      }
    }
    cc.TryCancel();
    grpc::Status st = stream->Finish();
    impl.Untrack(&cc);
    {
      std::lock_guard lk(mu);
      current = nullptr;
      if (stop) return;
    }
    if (impl.closed) return;
    if (progressed) backoff = 100ms;
    if (IsInvalidToken(st) && !impl.cfg.Username.empty()) {
      (void)impl.Authenticate(Context::Background(), pick.ep());
    } else {
      impl.Rotate(pick);
    }
    if (!Pause(backoff)) return;
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, 2s);
  }
}

Watcher::~Watcher() {
  if (st_) {
    std::lock_guard lk(st_->mu);
    st_->stop = true;
    if (st_->current) st_->current->TryCancel();
    st_->cv.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<Watcher> Client::Watch(std::string key, WatchOptions opts,
                                       std::function<void(const WatchResponse&)> cb) {
  std::unique_ptr<Watcher> w(new Watcher());
  w->st_ = std::make_shared<Watcher::State>();
  w->st_->client = shared_from_this();
  w->st_->key = std::move(key);
  w->st_->opts = opts;
  w->st_->cb = std::move(cb);
  w->thread_ = std::thread([st = w->st_] { st->Run(); });
  std::unique_lock lk(w->st_->mu);
  w->st_->cv.wait_for(lk, 3s, [&] { return w->st_->created || w->st_->stop; });
  return w;
}

// --- construction ----------------------------------------------------------------------

Result<std::shared_ptr<Client>> NewConn(const Config& cfg) {
  if (cfg.Endpoints.empty()) {
    return errors::Wrap(errors::New(kErrNoEndpoints), kErrCreatePrefix);
  }
  // The bound covers the whole creation, channel set-up included.
  int64_t secs = cfg.DialTimeout > 0 ? cfg.DialTimeout : kDefaultDialTimeout;
  auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(secs);
  auto impl = std::make_unique<Client::Impl>();
  impl->cfg = cfg;
  auto list = std::make_shared<EndpointList>();
  for (const std::string& e : cfg.Endpoints) list->push_back(Connect(Target(e)));
  impl->eps = list;

  // Wait for the first endpoint that comes up.
  std::optional<size_t> up;
  for (auto& ep : *list) ep->channel->GetState(true);
  while (!up && std::chrono::system_clock::now() < deadline) {
    for (size_t i = 0; i < list->size() && !up; ++i) {
      auto& channel = *(*list)[i]->channel;
      auto state = channel.GetState(true);
      if (state == GRPC_CHANNEL_READY) {
        up = i;
        break;
      }
      auto slice = std::min(deadline, std::chrono::system_clock::now() + 20ms);
      channel.WaitForStateChange(state, slice);
      if (channel.GetState(false) == GRPC_CHANNEL_READY) up = i;
    }
  }
  if (!up) {
    // The address is what an operator needs to see: which etcd could not be reached.
    std::string where;
    for (const std::string& e : cfg.Endpoints) where += (where.empty() ? "" : ",") + e;
    return errors::Wrap(errors::Wrap(errors::DeadlineExceeded(), "dial " + where), kErrCreatePrefix);
  }
  impl->active = *up;

  if (!cfg.Username.empty()) {
    auto [ctx, cancel] = WithDeadline(
        Context::Background(),
        Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(
                                    deadline - std::chrono::system_clock::now()));
    Error err = impl->Authenticate(ctx, *(*list)[*up]);
    cancel();
    if (err) return errors::Wrap(err, kErrCreatePrefix);
  }
  if (cfg.AutoSyncInterval > 0) {
    Client::Impl* raw = impl.get();
    auto interval = std::chrono::nanoseconds(cfg.AutoSyncInterval);
    impl->sync_thread = std::thread([raw, interval] { raw->SyncLoop(interval); });
  }
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Result<Started<std::shared_ptr<Client>>> New(const Config& cfg) {
  auto c = NewConn(cfg);
  VELQOR_RETURN_IF_ERROR(c);
  CleanFunc clean = [client = *c] {
    if (Error e = client->Close()) {
      logger::WithContext(logger::NewErrorContext(Context::Background(), e)).Errorf(kErrClose);
    }
  };
  return Started<std::shared_ptr<Client>>{*c, std::move(clean)};
}

}  // namespace velqor::service::etcd
