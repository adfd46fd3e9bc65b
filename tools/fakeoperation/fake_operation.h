// A stand-in for the platform's operation service, for tests and the demo: a real HTTP server
// on loopback that checks every request's signature with the service's public key and answers
// from a fixture, with failures injected per route. Every request is journaled.
//
// Routes (under "/api/backend/"): GET "service" (the running services), GET "driver" (the
// catalogue), POST "driver/install" (a new task id), GET "installInfo/<task>" (the task's
// progress), DELETE "driver/<project>-<instance>-<type>" (removes that service from the list).
// A request without a valid signature gets 401 with the error body. Fixture document:
//   {"runEnv": "docker", "services": [{"name","state","version"}], "drivers": [DriverInfo],
//    "installInfo": {"<task>": InstallInfo}, "taskId": "task-1"}
// Faults, per route key ("GET service", "DELETE driver", ... or "*" for all): status 204 with
// no body, another status with the error body {"error":{"code","message"}}, an HTML body,
// or a delay. A refused connection is a stopped stand-in. The journal keeps each request's
// headers, so that a test sees what the client sent beside its body.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"

namespace velqor::tools::fakeoperation {

struct Fault {
  int status = 0;            // non-zero: answer with this status
  int code = 0;              // "error"."code" of the error body
  std::string message;       // "error"."message"; none with status 204
  bool html = false;         // an HTML body instead of the error body
  std::chrono::milliseconds delay{0};
};

struct Call {
  std::string method;
  std::string path;  // decoded, after "/api/backend/"
  std::string target;  // path as sent, without the query
  std::map<std::string, std::string> query;  // without "signature"
  bool signed_ok = false;
  std::string body;
  std::multimap<std::string, std::string> headers;  // names in lower case
};

struct Options {
  std::string address = "127.0.0.1:0";
  std::string public_key;  // PEM; empty: signatures are not checked
  nlohmann::json fixture = nlohmann::json::object();
  // Both set: the stand-in is reached over https with this certificate (PEM files).
  std::string tls_cert_file;
  std::string tls_key_file;
};

class FakeOperation {
 public:
  explicit FakeOperation(Options opts);
  ~FakeOperation();
  FakeOperation(const FakeOperation&) = delete;
  FakeOperation& operator=(const FakeOperation&) = delete;

  Error Start();
  void Stop();
  // "http://127.0.0.1:<port>" once started ("https://..." with a certificate).
  std::string BaseAddress() const;
  int port() const;

  void SetFixture(nlohmann::json fixture);
  void SetFault(const std::string& route, Fault f);
  void ClearFaults();
  std::vector<Call> Journal() const;
  void ClearJournal();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velqor::tools::fakeoperation
