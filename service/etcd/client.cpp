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
};

struct Client::Impl {
  Config cfg;
  std::vector<EndpointConn> eps;
  std::atomic<size_t> active{0};
  std::atomic<bool> closed{false};

  mutable std::mutex token_mu;
  std::string token;

  std::mutex live_mu;
  std::set<grpc::ClientContext*> live;

  std::string Token() const {
    std::lock_guard lk(token_mu);
    return token;
  }

  // Moves off endpoint `from` unless another call already did.
  void Rotate(size_t from) {
    if (eps.size() < 2) return;
    size_t expected = from;
    active.compare_exchange_strong(expected, (from + 1) % eps.size());
  }

  void Track(grpc::ClientContext* cc) {
    std::lock_guard lk(live_mu);
    live.insert(cc);
    if (closed) cc->TryCancel();
  }
  void Untrack(grpc::ClientContext* cc) {
    std::lock_guard lk(live_mu);
    live.erase(cc);
  }

  // Logs in on endpoint i and keeps the token for later calls.
  Error Authenticate(const Context& ctx, size_t i);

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

Error Client::Impl::Authenticate(const Context& ctx, size_t i) {
  Rpc rpc(*this, ctx, false);
  if (!ctx.Deadline()) rpc.cc.set_deadline(std::chrono::system_clock::now() + 5s);
  pb::AuthenticateRequest req;
  req.set_name(cfg.Username);
  req.set_password(cfg.Password);
  pb::AuthenticateResponse resp;
  grpc::Status st = eps[i].auth->Authenticate(&rpc.cc, req, &resp);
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
    size_t i = active.load();
    auto until = std::chrono::system_clock::now() + 1s;
    if (auto d = SystemDeadline(ctx)) until = std::min(until, *d);
    Nudge(*eps[i].channel, until);
    grpc::Status st;
    {
      Rpc rpc(*this, ctx);
      st = f(eps[i], &rpc.cc);
    }
    if (st.ok()) return {};
    if (closed) return errors::New("etcdclient: client is closed");
    if (st.error_code() == grpc::StatusCode::UNAVAILABLE && !ctx.Done() &&
        ++tries < eps.size()) {
      Rotate(i);
      continue;
    }
    if (IsInvalidToken(st) && !relogged && !cfg.Username.empty()) {
      relogged = true;
      if (Error e = Authenticate(ctx, i)) return e;
      continue;
    }
    return StatusToError(st, ctx);
  }
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { Close(); }

Error Client::Close() {
  impl_->closed = true;
  std::lock_guard lk(impl_->live_mu);
  for (grpc::ClientContext* cc : impl_->live) cc->TryCancel();
  return {};
}

std::string Client::ActiveEndpoint() const { return impl_->eps[impl_->active.load()].target; }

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
    size_t i = impl.active.load();
    Nudge(*impl.eps[i].channel, std::chrono::system_clock::now() + 1s);
    grpc::ClientContext cc;
    std::string tok = impl.Token();
    if (!tok.empty()) cc.AddMetadata("token", tok);
    {
      std::lock_guard lk(mu);
      if (stop) return;
      current = &cc;
    }
    impl.Track(&cc);
    auto stream = impl.eps[i].watch->Watch(&cc);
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
      (void)impl.Authenticate(Context::Background(), i);
    } else {
      impl.Rotate(i);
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
  for (const std::string& e : cfg.Endpoints) {
    EndpointConn ep;
    ep.target = Target(e);
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30000);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
    // Reconnect soon after a member comes back, so watches resume quickly.
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
    ep.channel = grpc::CreateCustomChannel(ep.target, grpc::InsecureChannelCredentials(), args);
    ep.kv = pb::KV::NewStub(ep.channel);
    ep.lease = pb::Lease::NewStub(ep.channel);
    ep.watch = pb::Watch::NewStub(ep.channel);
    ep.auth = pb::Auth::NewStub(ep.channel);
    impl->eps.push_back(std::move(ep));
  }

  // Wait for the first endpoint that comes up.
  std::optional<size_t> up;
  for (auto& ep : impl->eps) ep.channel->GetState(true);
  while (!up && std::chrono::system_clock::now() < deadline) {
    for (size_t i = 0; i < impl->eps.size() && !up; ++i) {
      auto state = impl->eps[i].channel->GetState(true);
      if (state == GRPC_CHANNEL_READY) {
        up = i;
        break;
      }
      auto slice = std::min(deadline, std::chrono::system_clock::now() + 20ms);
      impl->eps[i].channel->WaitForStateChange(state, slice);
      if (impl->eps[i].channel->GetState(false) == GRPC_CHANNEL_READY) up = i;
    }
  }
  if (!up) return errors::Wrap(errors::DeadlineExceeded(), kErrCreatePrefix);
  impl->active = *up;

  if (!cfg.Username.empty()) {
    auto [ctx, cancel] = WithDeadline(
        Context::Background(),
        Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(
                                    deadline - std::chrono::system_clock::now()));
    Error err = impl->Authenticate(ctx, *up);
    cancel();
    if (err) return errors::Wrap(err, kErrCreatePrefix);
  }
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Result<Opened> New(const Config& cfg) {
  auto c = NewConn(cfg);
  if (!c.ok()) return c.error();
  Opened out;
  out.client = *c;
  out.clean = [client = *c] {
    if (Error e = client->Close()) {
      logger::WithContext(logger::NewErrorContext(Context::Background(), e)).Errorf(kErrClose);
    }
  };
  return out;
}

}  // namespace velqor::service::etcd
