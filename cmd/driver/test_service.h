// Test helpers for tests that run the service binary against the test servers: the settings
// file they all write, and the stored driver instance the driver streams are accepted for.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/context.h"
#include "errors/error.h"
#include "internal/model/entity/driver_instance.h"
#include "service/reldb/client.h"

namespace velqor::driver_test {

// The value of environment variable `name`, or "" when it is not set.
inline std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The settings of one test service: SQLite in its directory, the test Redis and etcd, the
// platform API client reading the fake platform's registrations of run `run`.
struct ServiceConfig {
  std::string name;  // App.ServerName, also the etcd prefix of its documents
  std::string etcd;
  std::string redis;
  std::string signingKey;
  std::string redisPrefix;  // JWTAuth.RedisPrefix; empty leaves the default
  std::string run;          // metadata the fake platform's instances were started with
  int http = 0;
  int grpc = 0;
  int64_t httpTimeout = 0;  // seconds per HTTP request; 0 leaves the default
  std::string operation;    // operation service base address; empty leaves the default
  std::string operationCA;  // authorities the service checks an https operation address with
  int64_t serviceTimeout = 30;
  uint64_t apiTimeout = 0;  // seconds per platform call (API timeout); 0 leaves the default
  std::string rootUser;  // App.Root.UserName; empty leaves it unset
  bool swagger = false;  // App.Swagger: the API page and document
  int64_t maxBodyMemory = 0;  // Server.HTTP.MaxBodyMemory (bytes); 0 leaves the default
  int64_t grpcLimit = 0;      // Server.GRPC.Limit (MiB); 0 leaves the default
};

// Writes `dir`/config.yaml and returns its path.
inline std::string WriteConfig(const std::filesystem::path& dir, const ServiceConfig& c) {
  std::string conf = (dir / "config.yaml").string();
  std::ofstream out(conf);
  out << "App:\n  ServerName: " << c.name << "\n  RunMode: release\n"
      << (c.swagger ? "  Swagger: true\n" : "")
      << "  EtcdConfig: /velqor-test/" << c.name << "/config.json\n"
      << "  Etcd: {Endpoints: ['" << c.etcd << "'], DialTimeout: 3}\n"
      << "  Log: {Level: 5, Format: text, Output: stderr}\n"
      << "  Redis: {Addrs: ['" << c.redis << "']}\n"
      << "  JWTAuth: {Expired: 3600, SigningKey: " << c.signingKey;
  if (!c.redisPrefix.empty()) out << ", RedisPrefix: '" << c.redisPrefix << "'";
  out << "}\n"
      << "  reldb: {DBType: sqlite3, Sqlite3: {Path: ./driver.db}}\n"
      << "  Server:\n    HTTP: {Host: 127.0.0.1, Port: " << c.http;
  if (c.httpTimeout > 0) out << ", Timeout: " << c.httpTimeout;
  if (c.maxBodyMemory > 0) out << ", MaxBodyMemory: " << c.maxBodyMemory;
  out << "}\n"
      << "    GRPC: {Host: 127.0.0.1, Port: " << c.grpc;
  if (c.grpcLimit > 0) out << ", Limit: " << c.grpcLimit;
  out << "}\n";
  if (!c.rootUser.empty()) out << "  Root: {UserName: " << c.rootUser << "}\n";
  if (!c.operation.empty()) {
    out << "  Operation: {Address: '" << c.operation << "'";
    if (!c.operationCA.empty()) out << ", CAFile: '" << c.operationCA << "'";
    out << "}\n";
  }
  out << "  API: {etcdConfig: /velqor-test/" << c.name << "/centre.json, type: tenant,"
      << " ak: AK-1, sk: SK-1, metadata: {run: " << c.run << "}";
  if (c.apiTimeout > 0) out << ", timeout: " << c.apiTimeout;
  out << "}\n"
      << "Service: {Timeout: " << c.serviceTimeout << "}\n";
  return conf;
}

// A driver instance row of type modbus: one instance of group `group`.
inline entity::DriverInstance InstanceRow(const std::string& id, const std::string& group = "g1") {
  entity::DriverInstance row;
  row.ID = id;
  row.Name = "n-" + id;
  row.GroupId = group;
  row.DriverType = "modbus";
  row.RunMode = "one";
  row.Distributed = "all";
  return row;
}

// Stores `row` in the project's instance table of the SQLite file at `db`, where the service
// started on that file finds it.
inline Error SaveInstance(const std::filesystem::path& db, const std::string& project,
                          const entity::DriverInstance& row) {
  service::reldb::DBConfig cfg;
  cfg.DBType = "sqlite3";
  cfg.Sqlite3.Path = db.string();
  auto store = service::reldb::NewDB(cfg);
  if (!store.ok()) return store.error();
  auto saved = store->value->Save(Context::Background(), project, entity::kDriverInstanceTable, row);
  store->clean();
  if (!saved.ok()) return saved.error();
  return {};
}

}  // namespace velqor::driver_test
