// The command records, relations and status logs of the pipeline, stored in the project's
// command-record tables.
#pragma once

#include <memory>

#include "internal/bll/driver_commands.h"
#include "internal/model/model/driver_instruct.h"

namespace velqor::bll {

std::shared_ptr<CommandRecords> NewStoredRecords(std::shared_ptr<model::DriverInstruct> records,
                                                 std::shared_ptr<model::DriverInstructLog> logs);

}  // namespace velqor::bll
