// The etcd documents as a source of the settings load: when the settings name etcd endpoints,
// the loader opens its own connection, reads every document under the configured prefix and
// merges them beneath the file and the environment. The connection is closed when the read
// ends; nothing is watched afterwards.
#pragma once

#include "service/config/config.h"
#include "service/etcd/client.h"

namespace velqor::service::etcd {

inline constexpr char kErrCloseLoadConn[] = "读配置,关闭etcd连接错误";

// The client settings of the settings record's Etcd section.
Config FromSettings(const config::Etcd& e);

// Adds the etcd source to the settings load once per process (later calls do nothing).
void InstallSettingsSource();

}  // namespace velqor::service::etcd
