// Test helper for the service tests that send commands: the fake platform of a project with one
// pump, as the command road reads it.
#pragma once

#include <memory>
#include <string>

#include "tools/fakeplatform/fake_platform.h"

namespace velqor::driver_test {

// The core and spm services registered in `etcd` under run `run` (signed with AK-1 / SK-1): no
// projects, group tables holding table "tbl-pump" with device "dev-1", its command "open", and
// the operation log answering "log-1". Null when the platform does not start.
inline std::unique_ptr<tools::fakeplatform::FakePlatform> StartPumpPlatform(const std::string& etcd,
                                                                            const std::string& run) {
  tools::fakeplatform::Options po;
  po.etcd = {etcd};
  po.instances = {{"core", {{"run", run}}}, {"spm", {{"run", run}}}};
  po.ak = "AK-1";
  po.sk = "SK-1";
  auto platform = std::make_unique<tools::fakeplatform::FakePlatform>(po);
  if (platform->Start()) return nullptr;
  tools::fakeplatform::Reply reply;
  reply.result = "[]";
  platform->SetReply("/spm.ProjectService/Query", reply);
  reply.result = R"([{"id":"tbl-pump","name":"Pump","devices":[{"id":"dev-1","name":"Pump 1"}]}])";
  platform->SetReply("/core.TableSchemaService/QueryDeviceByDriverAndGroup", reply);
  reply.result = R"([{"name":"open","params":{"valve":1}}])";
  platform->SetReply("/core.TableDataService/FindCommandByID", reply);
  reply.result = R"({"id":"log-1"})";
  platform->SetReply("/core.LogService/Create", reply);
  return platform;
}

}  // namespace velqor::driver_test
