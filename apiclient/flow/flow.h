// The connection holder of the flow service ("flow"): flow tasks, flows and trigger records,
// over one connection made on the first stub request (see conn::Holder).
#pragma once

#include <memory>

#include "apiclient/conn/conn.h"
#include "flow/flow.grpc.pb.h"

namespace velqor::apiclient::flow {

// The fields hold the generated StubInterface and not the concrete stub, so another
// implementation, such as a mock in a test, fits without a change to the getters.
struct Stubs {
  static constexpr char kName[] = "flow";
  std::unique_ptr<::flow::FlowTaskService::StubInterface> flowTaskClient;
  std::unique_ptr<::flow::FlowService::StubInterface> flowClient;
  std::unique_ptr<::flow::FlowTriggerRecordService::StubInterface> flowTriggerRecordServiceClient;

  // The three stubs take the same ch, so flow, task and trigger-record calls share one channel and
  // its connection state.
  static std::unique_ptr<Stubs> Make(const std::shared_ptr<grpc::ChannelInterface>& ch) {
    auto s = std::make_unique<Stubs>();
    s->flowTaskClient = ::flow::FlowTaskService::NewStub(ch);
    s->flowClient = ::flow::FlowService::NewStub(ch);
    s->flowTriggerRecordServiceClient = ::flow::FlowTriggerRecordService::NewStub(ch);
    return s;
  }
};

class Client : public conn::Holder<Stubs> {
 public:
  using conn::Holder<Stubs>::Holder;

  // The pointer is borrowed from Stubs, and a failure to get a stub comes back as the Result's
  // error, so test the Result before using the pointer.
  Result<::flow::FlowTaskService::StubInterface*> GetFlowTaskServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::flowTaskClient); }
  Result<::flow::FlowService::StubInterface*> GetFlowServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::flowClient); }
  Result<::flow::FlowTriggerRecordService::StubInterface*> GetFlowTriggerRecordServiceClient(const Context& ctx) {
    return Stub(ctx, &Stubs::flowTriggerRecordServiceClient);
  }
};

}  // namespace velqor::apiclient::flow
