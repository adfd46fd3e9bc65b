// An authenticated unary call through the platform API client (discovery, node filter,
// weighted round robin, token credentials, call context) against a bare generated stub on a
// plain channel to the same fake core instance, with a valid token set by hand. BM_EngineCall
// is a whole core-service operation (checks, metadata, call, reply check, raw result) with the
// token already cached.
//
//   VELQOR_TEST_ETCD=127.0.0.1:2379 build/apiclient/client_bench
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "apiclient/client.h"
#include "apiclient/test_support.h"
#include "core/core.grpc.pb.h"

namespace velqor::apiclient {
namespace {

struct World {
  std::unique_ptr<tools::fakeplatform::FakePlatform> fake;
  testing::MapStore store;
  Started<std::shared_ptr<Client>> client;
  ::core::TableSchemaService::StubInterface* stub = nullptr;
  std::unique_ptr<::core::TableSchemaService::Stub> bare;
  std::string token;
  bool ok = false;

  World() {
    const char* etcd = std::getenv("VELQOR_TEST_ETCD");
    if (!etcd) return;
    auto run = testing::RunMetadata();
    tools::fakeplatform::Options o;
    o.etcd = {etcd};
    o.instances = {{"core", run}, {"spm", run}};
    o.ak = "ak";
    o.sk = "sk";
    fake = std::make_unique<tools::fakeplatform::FakePlatform>(o);
    if (fake->Start()) return;
    service::etcd::Config ec;
    ec.Endpoints = {etcd};
    ec.DialTimeout = 3;
    auto e = service::etcd::NewConn(ec);
    if (!e.ok()) return;
    config::Config cfg;
    cfg.EtcdConfig = "/velqor-bench/none.json";
    cfg.Metadata = run;
    cfg.Type = "tenant";
    cfg.AK = "ak";
    cfg.SK = "sk";
    NewClientOptions no;
    no.store = store.Hooks();
    char* none[] = {nullptr};
    no.envp = none;
    auto c = NewClient(*e, cfg, no);
    if (!c.ok()) return;
    client = *c;
    auto s = client.value->CoreClient->GetTableSchemaServiceClient(Context::Background());
    if (!s.ok()) return;
    stub = *s;
    grpc::ChannelArguments args;
    bare = ::core::TableSchemaService::NewStub(
        grpc::CreateCustomChannel(fake->instances()[0].grpc_address, grpc::InsecureChannelCredentials(), args));
    token = fake->IssueToken();
    // The client's own token is fetched once here, so that every measured call finds it cached.
    if (!client.value->GetToken().ok()) return;
    ok = true;
  }
};

World& W() {
  static World w;
  return w;
}

void BM_ClientCall(benchmark::State& state) {
  World& w = W();
  if (!w.ok) {
    state.SkipWithError("VELQOR_TEST_ETCD not set or the fake platform did not start");
    return;
  }
  ::api::GetOrDeleteRequest req;
  req.set_id("t1");
  Context ctx = api::GetGrpcContext(Context(), {{api::kProjectKey, "p1"}});
  for (auto _ : state) {
    auto r = conn::Invoke(ctx, w.stub, &::core::TableSchemaService::StubInterface::Get, req);
    if (!r.ok()) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
  }
}

void BM_EngineCall(benchmark::State& state) {
  World& w = W();
  if (!w.ok) {
    state.SkipWithError("VELQOR_TEST_ETCD not set or the fake platform did not start");
    return;
  }
  for (auto _ : state) {
    auto r = w.client.value->GetTableSchema(Context(), "p1", "t1", nullptr);
    if (!r.ok()) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_BareStub(benchmark::State& state) {
  World& w = W();
  if (!w.ok) {
    state.SkipWithError("VELQOR_TEST_ETCD not set or the fake platform did not start");
    return;
  }
  ::api::GetOrDeleteRequest req;
  req.set_id("t1");
  for (auto _ : state) {
    grpc::ClientContext cc;
    cc.AddMetadata("authorization", w.token);
    cc.AddMetadata("x-request-project", "p1");
    ::api::Response resp;
    grpc::Status st = w.bare->Get(&cc, req, &resp);
    if (!st.ok()) {
      state.SkipWithError(st.error_message().c_str());
      break;
    }
  }
}

BENCHMARK(BM_ClientCall)->Threads(1)->Threads(32)->UseRealTime();
BENCHMARK(BM_EngineCall)->Threads(1)->Threads(32)->UseRealTime();
BENCHMARK(BM_BareStub)->Threads(1)->Threads(32)->UseRealTime();

}  // namespace
}  // namespace velqor::apiclient

BENCHMARK_MAIN();
