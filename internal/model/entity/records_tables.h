// Every row of the command records and driver events as a type list, for code that treats
// their tables alike (creating them, checking their definitions), as the catalogue's list does
// for the platform's records.
#pragma once

#include <tuple>

#include "internal/model/entity/driver_event.h"
#include "internal/model/entity/driver_instruct.h"

namespace velqor::entity {

using RecordTables = std::tuple<DriverInstruct, DriverInstructRelation, DriverInstructLog, DriverEvent>;

// Calls f(Row{}) for every row type.
template <class F>
void ForEachRecordTable(F&& f) {
  std::apply([&](auto... r) { (f(r), ...); }, RecordTables{});
}

}  // namespace velqor::entity
