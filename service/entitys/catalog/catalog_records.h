// Every record of the catalogue as a type list, for code that treats them all alike (creating
// their tables, checking their definitions).
#pragma once

#include <tuple>

#include "service/entitys/catalog/accounts.h"
#include "service/entitys/catalog/events.h"
#include "service/entitys/catalog/log.h"
#include "service/entitys/catalog/users.h"
#include "service/entitys/catalog/variables.h"
#include "service/entitys/catalog/worksheets.h"

namespace velqor::service::entitys {

using CatalogRecords = std::tuple<Catalog, Dashboard, Dept, Event, EventHandler, Flow, Log, Project,
                                  Report, Role, Site, SpmUser, User, SystemVariable, Table, Theme,
                                  Warning>;

// Calls f(Record{}) for every record of the catalogue.
template <class F>
void ForEachRecord(F&& f) {
  std::apply([&](auto... r) { (f(r), ...); }, CatalogRecords{});
}

}  // namespace velqor::service::entitys
