// The connection holder of the report service ("report"): reports and report copies, over one
// connection made on the first stub request (see conn::Holder).
#pragma once

#include <memory>

#include "apiclient/conn/conn.h"
#include "report/report.grpc.pb.h"

namespace velqor::apiclient::report {

struct Stubs {
  static constexpr char kName[] = "report";
  std::unique_ptr<::report::ReportService::StubInterface> reportClient;
  std::unique_ptr<::report::ReportCopyService::StubInterface> reportCopyClient;

  static std::unique_ptr<Stubs> Make(const std::shared_ptr<grpc::ChannelInterface>& ch) {
    auto s = std::make_unique<Stubs>();
    s->reportClient = ::report::ReportService::NewStub(ch);
    s->reportCopyClient = ::report::ReportCopyService::NewStub(ch);
    return s;
  }
};

class Client : public conn::Holder<Stubs> {
 public:
  using conn::Holder<Stubs>::Holder;

  Result<::report::ReportService::StubInterface*> GetReportServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::reportClient); }
  Result<::report::ReportCopyService::StubInterface*> GetReportCopyServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::reportCopyClient); }
};

}  // namespace velqor::apiclient::report
