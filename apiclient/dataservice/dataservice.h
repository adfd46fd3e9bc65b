// The connection holder of the data service ("data-service"): data, data groups and data
// interfaces, over one connection made on the first stub request (see conn::Holder).
#pragma once

#include <memory>

#include "apiclient/conn/conn.h"
#include "dataService/ds.grpc.pb.h"

namespace velqor::apiclient::dataservice {

// Owns the three stubs, all built over one channel. The getters of Client lend them as raw
// pointers, so a caller must neither delete one nor keep it past the Stubs that owns it.
struct Stubs {
  static constexpr char kName[] = "data-service";
  std::unique_ptr<::dataService::DataService::StubInterface> dataServiceClient;
  std::unique_ptr<::dataService::DataGroupService::StubInterface> dataGroupServiceClient;
  std::unique_ptr<::dataService::DataInterfaceService::StubInterface> dataInterfaceServiceClient;

  // Making a stub sends nothing: NewStub only wraps the channel, and each stub holds its own share
  // of ch.
  static std::unique_ptr<Stubs> Make(const std::shared_ptr<grpc::ChannelInterface>& ch) {
    auto s = std::make_unique<Stubs>();
    s->dataServiceClient = ::dataService::DataService::NewStub(ch);
    s->dataGroupServiceClient = ::dataService::DataGroupService::NewStub(ch);
    s->dataInterfaceServiceClient = ::dataService::DataInterfaceService::NewStub(ch);
    return s;
  }
};

class Client : public conn::Holder<Stubs> {
 public:
  using conn::Holder<Stubs>::Holder;

  // The member pointer picks the stub out of Stubs. A new service therefore needs a field, a
  // NewStub line in Make and a getter; without the Make line its pointer stays null.
  Result<::dataService::DataService::StubInterface*> GetDataServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::dataServiceClient); }
  Result<::dataService::DataGroupService::StubInterface*> GetDataGroupServiceClient(const Context& ctx) {
    return Stub(ctx, &Stubs::dataGroupServiceClient);
  }
  Result<::dataService::DataInterfaceService::StubInterface*> GetDataInterfaceServiceClient(const Context& ctx) {
    return Stub(ctx, &Stubs::dataInterfaceServiceClient);
  }
};

}  // namespace velqor::apiclient::dataservice
