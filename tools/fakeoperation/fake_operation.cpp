/*
 * Runs a loopback HTTP server whose single catch-all route hands each request to Serve, which
 * records it, checks its signature, applies an injected fault and otherwise lets Answer reply from
 * the JSON fixture. With a certificate configured, a TLS front is started on top and given the
 * plain server's port. One mutex guards the fixture, faults, journal and task counter, because the
 * test's setters and the server's worker threads both touch them.
 */
#include "tools/fakeoperation/fake_operation.h"

#include <cctype>
#include <thread>

#include "service/util/rsa/rsa.h"
#include "service/web/web.h"
#include "tools/fakeoperation/tls_front.h"

namespace velqor::tools::fakeoperation {

namespace {

constexpr std::string_view kPrefix = "/api/backend/";

std::string ErrorBody(int code, const std::string& message) {
  return nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

}  // namespace

struct FakeOperation::Impl {
  Options opts;
  mutable std::mutex mu;
  nlohmann::json fixture;
  std::map<std::string, Fault> faults;
  std::vector<Call> journal;
  int next_task = 1;
  std::shared_ptr<web::Engine> engine;
  std::unique_ptr<web::Server> server;
  std::unique_ptr<TlsFront> tls;

  void Serve(web::Ctx& c) {
    const auto& req = c.request();
    Call call;
    call.method = req.method;
    // A path outside the prefix is kept whole with its leading slash, so it matches no branch in
    // Answer and ends as a 404.
    call.path = req.path.rfind(kPrefix, 0) == 0 ? req.path.substr(kPrefix.size()) : req.path;
    for (const auto& [k, v] : req.query) {
      if (k != "signature") call.query[k] = v;
    }
    call.body = req.body;
    for (const auto& [k, v] : req.headers) {
      std::string name = k;
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      call.headers.emplace(std::move(name), v);
    }
    // Without a '?' find returns npos, and substr then keeps the whole target.
    call.target = req.target.substr(0, req.target.find('?'));
    std::string sig = req.Query("signature");
    if (opts.public_key.empty()) {
      call.signed_ok = true;
    } else {
      auto ok = service::rsa::VerifyRSA(req.Query("plainText"), sig, opts.public_key);
      call.signed_ok = ok.ok() && *ok && req.Query("plainText") == "plainText";
    }
    // The fault key drops whatever follows the first slash, so "DELETE driver/p-1-modbus" becomes
    // "DELETE driver" and one fault covers every instance. Only "driver/install" stays whole,
    // which gives "POST driver/install".
    std::string route =
        call.method + " " +
        (call.path == "driver/install" ? call.path : call.path.substr(0, call.path.find('/')));
    Fault fault;
    bool faulty = false;
    {
      // Journaled before the signature check, so refused requests show up too. The fault is copied
      // out, so a delay below runs without the lock and does not hold up other requests or the
      // setters.
      std::lock_guard lk(mu);
      journal.push_back(call);
      auto it = faults.find(route);
      // An exact route key wins over "*".
      if (it == faults.end()) it = faults.find("*");
      if (it != faults.end()) {
        fault = it->second;
        faulty = true;
      }
    }
    // Comes before the faults: a badly signed request gets 401 even on a route with a fault set.
    if (!call.signed_ok) {
      c.JSON(401, ErrorBody(401, "签名校验失败"));
      return;
    }
    // The first match wins: html, then 204, then any other non-zero status. A fault with only a
    // delay falls through to the normal answer.
    if (faulty) {
      if (fault.delay.count() > 0) {
        // Stands for a slow service; the context ends it early when the server stops.
        c.context().WaitFor(fault.delay);
      }
      if (fault.html) {
        c.Data(fault.status ? fault.status : 502, "text/html", "<html><body>Bad Gateway</body></html>");
        return;
      }
      if (fault.status == 204) {
        c.Status(204);
        c.Data(204, "application/json", "");
        return;
      }
      if (fault.status) {
        c.JSON(fault.status, ErrorBody(fault.code, fault.message));
        return;
      }
    }
    Answer(c, call);
  }

  void Answer(web::Ctx& c, const Call& call) {
    std::lock_guard lk(mu);
    if (call.method == "GET" && call.path == "service") {
      nlohmann::json out = {{"runEnv", fixture.value("runEnv", "docker")},
                            {"services", fixture.value("services", nlohmann::json::array())}};
      c.JSON(200, out.dump());
    } else if (call.method == "GET" && call.path == "driver") {
      c.JSON(200, fixture.value("drivers", nlohmann::json::array()).dump());
    } else if (call.method == "POST" && call.path == "driver/install") {
      // A non-empty "taskId" in the fixture is returned for every install; otherwise ids count up
      // as task-1, task-2, and SetFixture does not restart the count.
      std::string id = fixture.value("taskId", "");
      if (id.empty()) id = "task-" + std::to_string(next_task++);
      c.JSON(200, nlohmann::json{{"id", id}}.dump());
    } else if (call.method == "GET" && call.path.rfind("installInfo/", 0) == 0) {
      // 12 is the length of "installInfo/", as 7 is that of "driver/" below.
      std::string task = call.path.substr(12);
      auto infos = fixture.value("installInfo", nlohmann::json::object());
      if (!infos.contains(task)) {
        c.JSON(404, ErrorBody(404, "任务不存在"));
        return;
      }
      c.JSON(200, infos[task].dump());
    } else if (call.method == "DELETE" && call.path.rfind("driver/", 0) == 0) {
      std::string name = call.path.substr(7);
      auto& services = fixture["services"];
      if (services.is_array()) {
        nlohmann::json kept = nlohmann::json::array();
        // Changes the live fixture, so a later "GET service" no longer lists the name. An unknown
        // name removes nothing and still gets 200.
        for (const auto& s : services) {
          if (s.value("name", "") != name) kept.push_back(s);
        }
        services = kept;
      }
      c.JSON(200, "{}");
    } else {
      c.JSON(404, ErrorBody(404, "not found"));
    }
  }
};

FakeOperation::FakeOperation(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  impl_->fixture = impl_->opts.fixture;
}

FakeOperation::~FakeOperation() { Stop(); }

Error FakeOperation::Start() {
  impl_->engine = std::make_shared<web::Engine>();
  // The handler keeps a raw pointer, which stays valid because Impl lives on the heap and the
  // destructor calls Stop before impl_ is released.
  Impl* impl = impl_.get();
  // One route for every path, so the server reads every request's body.
  if (Error e = impl_->engine->Group("").Any("/*path", [impl](web::Ctx& c) { impl->Serve(c); })) {
    return e;
  }
  web::ServerOptions so;
  so.address = impl_->opts.address;
  so.worker_threads = 4;
  so.shutdown_timeout = std::chrono::milliseconds(500);
  impl_->server = std::make_unique<web::Server>(impl_->engine, so);
  if (Error e = impl_->server->Start()) return e;
  if (impl_->opts.tls_cert_file.empty()) return {};
  // Needs the plain server already started, since its port is passed in here.
  impl_->tls = std::make_unique<TlsFront>(impl_->opts.tls_cert_file, impl_->opts.tls_key_file,
                                          impl_->server->port());
  return impl_->tls->Start();
}

// Takes down the front before the server behind it. Calling it again does nothing, so an explicit
// Stop followed by the destructor is fine.
void FakeOperation::Stop() {
  impl_->tls.reset();
  if (impl_->server) {
    impl_->server->Stop();
    impl_->server.reset();
  }
}

// With TLS on, this is the front's port, not the plain server's; it is 0 before Start and after
// Stop.
int FakeOperation::port() const {
  if (impl_->tls) return impl_->tls->port();
  return impl_->server ? impl_->server->port() : 0;
}

std::string FakeOperation::BaseAddress() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

void FakeOperation::SetFixture(nlohmann::json fixture) {
  std::lock_guard lk(impl_->mu);
  impl_->fixture = std::move(fixture);
}

void FakeOperation::SetFault(const std::string& route, Fault f) {
  std::lock_guard lk(impl_->mu);
  impl_->faults[route] = std::move(f);
}

void FakeOperation::ClearFaults() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
}

// Returns a copy made under the lock, so the caller can walk it while requests still arrive.
std::vector<Call> FakeOperation::Journal() const {
  std::lock_guard lk(impl_->mu);
  return impl_->journal;
}

void FakeOperation::ClearJournal() {
  std::lock_guard lk(impl_->mu);
  impl_->journal.clear();
}

}  // namespace velqor::tools::fakeoperation
