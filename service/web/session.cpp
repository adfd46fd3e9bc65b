#include "service/web/session.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace velqor::web {

using namespace std::chrono_literals;
using namespace detail;

namespace {

// After a closing answer with request bytes left unread, the input is drained this long so
// that the client reads the answer rather than a reset.
constexpr auto kLinger = 1s;
// What a connection buffers from its client while its handler runs.
constexpr size_t kWatchLimit = 64 * 1024;

constexpr char kBadResponseHeader[] = "HTTP应答头%q的值含有回车、换行或空字符, 改为应答500: %s %q";
constexpr char kBadTransferCoding[] = "unsupported transfer coding";
constexpr char kBodyTooSlow[] = "request body arrived too slowly";

// Beast writes header fields as given: CR or LF in one would end the header early, and what
// follows (text a caller chose, perhaps) would stand as headers or a body of its own.
bool FieldSafe(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

}  // namespace

Server::Impl::Session::Session(Impl* s, tcp::socket sock) : srv(s), stream(std::move(sock)), body_timer(stream.get_executor()) {
  beast::error_code ec;
  auto ep = stream.socket().remote_endpoint(ec);
  if (!ec) {
    peer = client = ClientKey(ep.address());
    trusted = s->trusted.Contains(ep.data());
    remote = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                  : ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  auto [c, cf] = WithCancel(s->root);
  ctx = c;
  cancel = cf;
}

void Server::Impl::Session::WaitRequest() {
  if (closed) return;
  if (srv->stopping) return Close();
  phase = Phase::kIdle;
  if (buffer.size() > 0) return ReadHeader();
  // A new connection gets the header time for its whole first header, so that idle
  // connections do not keep the connection bound; later requests get the idle timeout.
  if (first) {
    header_deadline = srv->opts.clock->Now() + srv->opts.header_timeout;
    ReadBy(header_deadline);
  } else {
    DropReadAlarm();
    auto idle = srv->StartIdle(shared_from_this());
    if (!idle) return Close();
    idle_listed = true;
    stream.expires_after(*idle);
  }
  stream.async_read_some(buffer.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->buffer.commit(n);
    if (std::exchange(self->idle_listed, false)) self->srv->EndIdle(self);
    if (self->closed) return;
    if (ec) return self->Close();
    self->ReadHeader();
  });
}

void Server::Impl::Session::ReadHeader() {
  phase = Phase::kReading;
  if (!first) header_deadline = srv->opts.clock->Now() + srv->opts.header_timeout;
  first = false;
  parser.emplace();
  parser->header_limit(static_cast<uint32_t>(srv->opts.header_limit));
  parser->body_limit(srv->opts.body_limit);
  ReadBy(header_deadline);
  http::async_read_header(stream, buffer, *parser,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
}

bool Server::Impl::Session::AlarmAt(Clock::TimePoint at, void (*fire)(Session&)) {
  const uint64_t bound = read_bound;
  std::weak_ptr<Session> weak = weak_from_this();
  read_alarm = srv->opts.clock->AddAlarm(at, [weak, bound, fire] {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->stream.get_executor(), [self, bound, fire] {
      if (!self->closed && self->read_bound == bound) fire(*self);
    });
  });
  return read_alarm != 0;
}

void Server::Impl::Session::ReadBy(Clock::TimePoint at) {
  DropReadAlarm();
  if (at == Clock::TimePoint::max() || AlarmAt(at, [](Session& s) { s.stream.cancel(); })) {
    stream.expires_never();
    return;
  }
  stream.expires_after(std::max(at - srv->opts.clock->Now(), Clock::Duration::zero()));
}

void Server::Impl::Session::BodyBy(Clock::TimePoint at) {
  DropReadAlarm();
  stream.expires_never();
  if (at == Clock::TimePoint::max() || AlarmAt(at, &Session::MarkLate)) return;
  body_timer.expires_after(std::max(at - srv->opts.clock->Now(), Clock::Duration::zero()));
  body_timer.async_wait([self = shared_from_this(), n = ++body_reads](beast::error_code ec) {
    if (!ec && !self->closed && n == self->body_reads) MarkLate(*self);
  });
}

void Server::Impl::Session::MarkLate(Session& s) {
  s.body_late = true;
  beast::error_code ignored;
  s.stream.socket().cancel(ignored);
}

void Server::Impl::Session::DropReadAlarm() {
  ++read_bound;
  if (read_alarm != 0) srv->opts.clock->RemoveAlarm(std::exchange(read_alarm, 0));
}

bool Server::Impl::Session::ReadFailed(beast::error_code ec) {
  if (!ec) return false;
  if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
      ec == asio::error::operation_aborted || srv->stopping) {
    Close();
  } else if (ec == http::error::body_limit) {
    Reject(413, kBodyTooLarge);
  } else if (ec == http::error::header_limit) {
    Reject(431, "request header too large");
  } else {
    Reject(400, "malformed request");
  }
  return true;
}

std::string Server::Impl::Session::ShareKey() const {
  if (!trusted) return peer;
  ForwardedHeaders fwd;
  bool real_seen = false;
  for (const auto& f : parser->get()) {
    const std::string_view v(f.value().data(), f.value().size());
    if (beast::iequals(f.name_string(), "X-Forwarded-For")) {
      fwd.forwarded_for.push_back(v);
    } else if (!real_seen && beast::iequals(f.name_string(), "X-Real-Ip")) {
      fwd.real_ip = v;
      real_seen = true;
    }
  }
  if (auto a = ParseAddress(ForwardedClient(fwd, srv->trusted.texts()))) return ClientKey(*a);
  return peer;
}

void Server::Impl::Session::OnHeader(beast::error_code ec) {
  if (closed || ReadFailed(ec)) return;
  const auto& h = parser->get();
  // A Transfer-Encoding that does not end in chunked leaves the body's end unknown (the
  // length beside it is not to be believed): answered and closed, so that nothing after
  // it is read as a request.
  if (h.find(http::field::transfer_encoding) != h.end() && !parser->chunked()) {
    return Reject(400, kBadTransferCoding);
  }
  client = ShareKey();
  if (parser->is_done()) return Dispatch();
  std::string target(h.target());
  std::string path = UnescapePath(target.substr(0, target.find('?')));
  if (path.empty()) path = "/";
  if (!srv->engine->HasRoute(std::string(h.method_string()), path)) {
    // Nothing would read the body: the chain answers from the header, then the
    // connection closes with the body unread.
    input_left = true;
    return Dispatch();
  }
  // A body whose charge could never fit is refused at once: answered 503, its client would
  // try again for ever. What is charged comes with the body itself.
  if (auto len = parser->content_length(); len && srv->Charge(static_cast<size_t>(*len)) > srv->MaxCharge()) {
    return Reject(413, kBodyTooLarge);
  }
  body_started = window_started = srv->opts.clock->Now();
  window_mark = 0;
  if (beast::iequals(h[http::field::expect], "100-continue")) {
    auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, h.version());
    DropReadAlarm();
    stream.expires_after(srv->opts.read_timeout);
    http::async_write(stream, *cont, [self = shared_from_this(), cont](beast::error_code ec, size_t) {
      if (self->closed) return;
      if (ec) return self->Close();
      self->window_started = self->srv->opts.clock->Now();
      self->ReadBody();
    });
    return;
  }
  ReadBody();
}

Clock::TimePoint Server::Impl::Session::BodyDeadline() const {
  using namespace std::chrono;
  const size_t rate = std::max<size_t>(srv->opts.body_min_rate, 1);
  const auto arrived = static_cast<double>(parser->get().body().size());
  const auto earned = duration<double>(arrived / static_cast<double>(rate));
  const auto room = duration<double>(Clock::TimePoint::max() - body_started) -
                    duration<double>(srv->opts.body_grace);
  if (earned >= room) return Clock::TimePoint::max();
  return body_started + srv->opts.body_grace + duration_cast<Clock::Duration>(earned);
}

void Server::Impl::Session::ReadBody() {
  const auto stall = window_started + srv->opts.body_stall_timeout;
  BodyBy(std::min(BodyDeadline(), stall));
  http::async_read_some(stream, buffer, *parser,
                        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
}

void Server::Impl::Session::OnBody(beast::error_code ec) {
  // The time the bytes were read, taken before they are charged, so that whoever sees the
  // charge sees a request that had already arrived.
  const auto read_at = srv->opts.clock->Now();
  ++body_reads;
  body_timer.cancel();
  DropReadAlarm();
  if (closed) return;
  if (std::exchange(body_late, false) && ec) return Reject(408, kBodyTooSlow);
  if (ReadFailed(ec)) return;
  // A window that got its bytes ends here, and the next one begins.
  const size_t arrived = parser->get().body().size();
  if (arrived - window_mark >= std::max<size_t>(srv->opts.body_stall_bytes, 1)) {
    window_mark = arrived;
    window_started = srv->opts.clock->Now();
  }
  // The share grows with what has arrived, whether the length was announced or not.
  size_t want = srv->Charge(arrived);
  if (want > srv->MaxCharge()) return Reject(413, kBodyTooLarge);
  if (!hold.GrowTo(srv, client, want)) return Reject(503, kBodiesBusy);
  if (!parser->is_done()) return ReadBody();
  Dispatch(read_at);
}

void Server::Impl::Session::Dispatch(std::optional<Clock::TimePoint> arrived) {
  phase = Phase::kHandling;
  DropReadAlarm();
  stream.expires_never();
  auto job = std::make_shared<Job>();
  job->req = parser->release();
  parser.reset();
  job->keep_alive = job->req.keep_alive() && !input_left;
  job->client = client;
  job->hold.MoveFrom(hold);
  job->arrived = arrived ? *arrived : srv->opts.clock->Now();
  srv->workers->Post([self = shared_from_this(), job] { self->Handle(*job); });
  Watch();
}

void Server::Impl::Session::Watch() {
  if (closed || buffer.size() >= kWatchLimit) return;
  watching = true;
  stream.async_read_some(buffer.prepare(std::min<size_t>(4096, kWatchLimit - buffer.size())),
                         [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnWatch(ec, n); });
}

void Server::Impl::Session::OnWatch(beast::error_code ec, size_t n) {
  watching = false;
  buffer.commit(n);
  if (closed) return;
  if (ec && ec != asio::error::operation_aborted) {
    gone = true;
    cancel();
    if (after != After::kNone) Close();
    return;
  }
  if (after != After::kNone) return Next();
  if (!ec) Watch();
}

void Server::Impl::Session::Handle(Job& job) {
  auto& breq = job.req;
  Request r;
  r.method = std::string(breq.method_string());
  r.target = std::string(breq.target());
  size_t q = r.target.find('?');
  r.path = UnescapePath(r.target.substr(0, q));
  if (r.path.empty()) r.path = "/";
  if (q != std::string::npos) {
    r.raw_query = r.target.substr(q + 1);
    r.query = ParseQuery(r.raw_query);
  }
  for (const auto& f : breq) r.headers.emplace(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(breq.body());
  r.remote_addr = remote;

  // Trace ids come from the trace middleware's span, when tracing is on.
  auto [rctx, rcancel] = srv->opts.request_timeout.count() > 0
                             ? WithDeadline(ctx, job.arrived + srv->opts.request_timeout, srv->opts.clock)
                             : WithCancel(ctx);
  auto res = std::make_shared<http::response<http::string_body>>();
  {
    Ctx c(std::move(r), rctx);
    // Runs on this worker only, within Handle: the job (and its hold) is kept alive by the
    // task that called Handle until Handle returns, and c goes before it.
    c.SetBodyCharger([this, &job](size_t bytes) -> int {
      const size_t more = srv->Charge(bytes);
      const size_t want = job.hold.held() > SIZE_MAX - more ? SIZE_MAX : job.hold.held() + more;
      if (want > srv->MaxCharge()) return 413;
      return job.hold.GrowTo(srv, job.client, want) ? 0 : 503;
    });
    try {
      srv->engine->Serve(c);
    } catch (...) {
      // Without a recovery middleware a failing handler still gets an answer.
      c.Data(500, "text/plain; charset=utf-8", "Internal Server Error");
    }
    rcancel();
    res->version(breq.version());
    res->result(static_cast<unsigned>(c.response().status));
    const Headers& headers = c.response().headers;
    auto bad = std::find_if(headers.begin(), headers.end(),
                            [](const auto& f) { return !FieldSafe(f.first) || !FieldSafe(f.second); });
    if (bad == headers.end()) {
      for (const auto& [k, v] : headers) res->insert(k, v);
      res->body() = std::move(c.response().body);
    } else {
      // The one place every answer's headers pass: none of the handler's answer is sent.
      logger::Errorf(kBadResponseHeader, bad->first, c.request().method, c.request().target);
      res->result(http::status::internal_server_error);
      res->set(http::field::content_type, "text/plain; charset=utf-8");
      res->body() = "Internal Server Error";
    }
  }
  job.hold.Reset();
  res->keep_alive(job.keep_alive);
  res->prepare_payload();
  asio::post(stream.get_executor(), [self = shared_from_this(), res] { self->Write(res); });
}

void Server::Impl::Session::Write(std::shared_ptr<http::response<http::string_body>> res) {
  if (closed) return;
  phase = Phase::kWriting;
  if (srv->stopping || !srv->keep_alives || gone) res->keep_alive(false);
  DropReadAlarm();
  stream.expires_after(srv->opts.read_timeout);
  http::async_write(stream, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
    self->OnWrite(ec, res->keep_alive());
  });
}

void Server::Impl::Session::OnWrite(beast::error_code ec, bool keep_alive) {
  if (closed) return;
  if (ec || gone || (!keep_alive && !input_left)) return Close();
  after = keep_alive ? After::kNext : After::kLinger;
  if (watching) {
    // OnWatch goes on once the background read has stopped.
    stream.cancel();
    return;
  }
  Next();
}

void Server::Impl::Session::Next() {
  After a = std::exchange(after, After::kNone);
  if (a == After::kLinger) return Linger();
  WaitRequest();
}

void Server::Impl::Session::Linger() {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kLinger);
  Drain(std::make_shared<std::array<char, 4096>>());
}

void Server::Impl::Session::Drain(std::shared_ptr<std::array<char, 4096>> scratch) {
  stream.async_read_some(asio::buffer(*scratch), [self = shared_from_this(), scratch](beast::error_code ec, size_t) {
    if (self->closed) return;
    if (ec) return self->Close();
    self->Drain(scratch);
  });
}

void Server::Impl::Session::Reject(unsigned status, const char* text) {
  parser.reset();
  hold.Reset();
  input_left = true;
  auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
  res->set(http::field::content_type, "text/plain; charset=utf-8");
  res->body() = text;
  res->keep_alive(false);
  res->prepare_payload();
  Write(res);
}

void Server::Impl::Session::CloseIfStillIdle() {
  if (closed) return;
  if (phase == Phase::kIdle && idle_listed) return Close();
  srv->MakeRoom();
}

void Server::Impl::Session::CloseIfIdle() {
  if (phase == Phase::kIdle) Close();
}

void Server::Impl::Session::CloseUnlessAnswering() {
  if (phase == Phase::kIdle || phase == Phase::kReading) Close();
}

void Server::Impl::Session::Close() {
  if (closed) return;
  closed = true;
  cancel();
  DropReadAlarm();
  body_timer.cancel();
  // The parser stays: a header or body read still pending on it goes on using it until its
  // aborted completion runs, and that completion holds this session alive.
  hold.Reset();
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
  srv->Closed(shared_from_this());
}

}  // namespace velqor::web
