// The connection holder of the driver-management service itself ("driver"), as the platform's
// other services reach it: commands and driver instances, over one connection made on the
// first stub request (see conn::Holder).
#pragma once

#include <memory>

#include "apiclient/conn/conn.h"
#include "driver/driver.grpc.pb.h"

namespace velqor::apiclient::driver {

struct Stubs {
  static constexpr char kName[] = "driver";
  std::unique_ptr<::driver::DriverService::StubInterface> driverClient;
  std::unique_ptr<::driver::DriverInstanceService::StubInterface> driverInstanceServiceClient;

  static std::unique_ptr<Stubs> Make(const std::shared_ptr<grpc::ChannelInterface>& ch) {
    auto s = std::make_unique<Stubs>();
    s->driverClient = ::driver::DriverService::NewStub(ch);
    s->driverInstanceServiceClient = ::driver::DriverInstanceService::NewStub(ch);
    return s;
  }
};

class Client : public conn::Holder<Stubs> {
 public:
  using conn::Holder<Stubs>::Holder;

  Result<::driver::DriverService::StubInterface*> GetDriverServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::driverClient); }
  Result<::driver::DriverInstanceService::StubInterface*> GetDriverInstanceServiceClient(const Context& ctx) {
    return Stub(ctx, &Stubs::driverInstanceServiceClient);
  }
};

}  // namespace velqor::apiclient::driver
