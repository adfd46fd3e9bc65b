// A running driver as the list of running drivers shows it.
#pragma once

#include <string>

#include "json/record.h"

namespace velqor::entity {

struct Driver {
  std::string Id;    // driver type
  std::string Name;  // display name the driver gave when it connected

  friend bool operator==(const Driver&, const Driver&) = default;

  VELQOR_FIELDS(Driver, VELQOR_F(Id, "id"), VELQOR_F(Name, "name"))
};

}  // namespace velqor::entity
