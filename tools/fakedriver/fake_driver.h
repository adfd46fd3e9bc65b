// A stand-in driver process for tests, the demo and benchmarks.
//
// It dials the service, opens the driver streams with its identity in the call metadata (each
// value hex-encoded, as real drivers send it) and answers every request by a script: an answer
// document, a driver error, after a delay, with a wrong request id, several times, not at all,
// or by dropping the connection. What it receives is kept for inspection, the newest
// Options::requestLog requests of them, so that a long run under load keeps a bounded log.
//
// It runs on the grpc++ callback API, so an idle driver holds no thread of its own; many can
// live in one process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "driver/driver.pb.h"
#include "errors/error.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/model/model/stream.h"
#include "json/record.h"

namespace velqor::fakedriver {

using model::StreamKind;

// Script names of the streams: "schema", "start", "run", "writeTag", "batchRun", "debug",
// "httpProxy".
std::string_view KindName(StreamKind k);
std::optional<StreamKind> KindByName(std::string_view name);
std::vector<StreamKind> AllKinds();

// What the driver does with one request.
struct Reply {
  // "answer": {"code":200,"result":result}; "error": {"code":code,"error":error};
  // "silence": nothing; "disconnect": drop every stream of the driver at once.
  std::string action = "answer";
  nlohmann::json result;
  int64_t code = 500;
  std::string error;
  // Sent verbatim instead of the document built above (any text, valid JSON or not).
  std::optional<std::string> document;
  int64_t delayMs = 0;
  bool wrongId = false;  // answer under another request id
  int copies = 1;        // the same answer this many times

  VELQOR_FIELDS(Reply, VELQOR_F(action, "action"), VELQOR_F(result, "result"),
                VELQOR_F(code, "code"), VELQOR_F(error, "error"),
                VELQOR_F(document, "document"), VELQOR_F(delayMs, "delayMs"),
                VELQOR_F(wrongId, "wrongId"), VELQOR_F(copies, "copies"))
};

// Replies by stream; a stream without its own entry uses the default.
// JSON: {"default": Reply, "streams": {"run": Reply, ...}}
struct Script {
  Reply fallback;
  std::map<std::string, Reply> streams;

  const Reply& For(StreamKind k) const;
  // Reads the JSON form; unknown actions and stream names are faults.
  static Result<Script> Parse(std::string_view text);

  VELQOR_FIELDS(Script, VELQOR_F(fallback, "default"), VELQOR_F(streams, "streams"))
};

// The answer document a reply carries (empty for silence and disconnect).
std::string Document(const Reply& r);

struct Received {
  StreamKind kind;
  std::string request;  // the request id
  std::shared_ptr<const google::protobuf::Message> message;
};

struct Options {
  std::string address;  // host:port of the service
  metadata::MetaData identity;
  bool sendDriverName = true;
  // When set, exactly these pairs are sent as metadata instead of the hex-encoded identity.
  std::optional<Metadata> metadata;
  std::vector<StreamKind> streams = AllKinds();
  Script script;
  // Asked first for every request; a value overrides the script.
  std::function<std::optional<Reply>(const Received&)> handler;
  // A connection of its own rather than one shared with other drivers of this process.
  bool ownConnection = true;
  // Requests kept for Requests(), the newest; older ones are only counted.
  size_t requestLog = SIZE_MAX;
};

class FakeDriver {
 public:
  explicit FakeDriver(Options opts);
  // Drops the connection and waits until every stream has finished.
  ~FakeDriver();
  FakeDriver(const FakeDriver&) = delete;
  FakeDriver& operator=(const FakeDriver&) = delete;

  // Opens the streams. They wait for the service to be reachable, so Start returns at once.
  Error Start();

  void SetScript(Script s);
  // Sends an answer by hand, as the driver would (for requests met with silence).
  void Answer(StreamKind k, const std::string& request_id, const std::string& document);

  // Closes the driver's sending side of one stream: the service sees the end of that stream.
  void CloseStream(StreamKind k);
  // Closes every stream cleanly and waits (up to timeout) for the service to finish them;
  // whatever is left is then cancelled. True when all finished cleanly in time.
  bool Close(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Drops every stream at once, as a driver process that dies.
  void Disconnect();

  // Streams opened and not yet finished.
  int OpenStreams() const;
  bool WaitFinished(std::chrono::milliseconds timeout) const;
  // The status a finished stream ended with; nullopt while it runs.
  std::optional<::grpc::Status> StreamStatus(StreamKind k) const;

  // A heartbeat as the driver sends it: its service id and driver id, with its project unless
  // withProject is false. Start must have run.
  Result<::driver::HealthCheckResponse> HealthCheck(
      bool withProject = true, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // A report or record update as the driver sends it: method "Event", "CommandLog" or
  // "UpdateTableData", for its own project, with the metadata of its streams, over their
  // connection. A failed call is the error (its status code and text). Start must have run.
  Result<::driver::Response> Report(
      std::string_view method, const std::string& data,
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // The configuration of one device, asked for as the driver asks: its project, service id and
  // driver type in the request, the metadata of its streams beside it.
  Result<::driver::Response> FindTableData(
      const std::string& table, const std::string& device,
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // The kept requests, oldest first.
  std::vector<Received> Requests() const;
  // Every request received, kept or not.
  size_t RequestCount() const;
  bool WaitRequests(size_t n, std::chrono::milliseconds timeout) const;

  const Options& options() const { return opts_; }

  class Impl;

 private:
  Options opts_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velqor::fakedriver
