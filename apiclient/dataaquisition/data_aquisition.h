// The data-acquisition facade over the platform API client (see service/interfaces for the
// contract): each kind-driven operation looks its kind name up in its own table and calls the
// typed operation of that row; each fixed operation calls its one typed operation. The failure
// formats are the tables' own texts, filled with the typed operation's error text.
#pragma once

#include <memory>

#include "apiclient/client.h"
#include "service/interfaces/data_aquisition.h"

namespace velqor::apiclient::dataaquisition {

// Over a shared API client, which must outlive the facade.
std::shared_ptr<service::interfaces::DataAquisitionClient> NewDataAquisitionClient(std::shared_ptr<Client> client);

}  // namespace velqor::apiclient::dataaquisition
