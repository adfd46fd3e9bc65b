// Errors the service wants a driver process to learn at its next health check, by project and
// service id. The distribution of configuration records them; the health check takes them out,
// so each is handed out once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/driver.pb.h"

namespace velqor::model {

// The waiting errors of one project, by service id, oldest first.
class DriverError {
 public:
  void Set(const std::string& service_id, ::driver::Error err);
  // Takes the service's waiting errors out (an empty list stays in their place); an unknown
  // service gives none and creates nothing.
  std::vector<::driver::Error> Get(const std::string& service_id);

 private:
  std::mutex Lock;
  std::map<std::string, std::vector<::driver::Error>> Errors;
};

class ProjectDriverError {
 public:
  // The project's level, created empty when absent; it is never removed.
  DriverError& Get(const std::string& project_id);
  // Takes the service's waiting errors out of every project, concatenated project by project.
  std::vector<::driver::Error> GetService(const std::string& service_id);

 private:
  std::mutex Lock;
  std::map<std::string, std::unique_ptr<DriverError>> Errors;
};

}  // namespace velqor::model
