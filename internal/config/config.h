// The driver service's settings record `C`: the framework settings under App and the driver's
// own section under Service. Filled once by MustLoad on the main task before anything else
// starts, then only read, without locks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "errors/error.h"
#include "json/record.h"
#include "service/config/config.h"

namespace velqor::internal::config {

// The driver service's own settings.
struct Service {
  // Seconds allowed to one automatic reload, and to a wait for a driver whose caller set no
  // deadline (batch tries, schema, debug and proxy requests); 0 becomes 60 at load.
  int64_t Timeout = 0;
  bool CloseLogWithService = false;  // requests of type "service" write no operation log
  bool CloseDriverInstruct = false;  // no command records or their status logs
  bool ShowAllCommand = false;       // match a command by owner table and device too
  // MiB one driver stream may hold unwritten (a driver that stops reading); a request over it
  // fails at once. 0 or less becomes 64 at load.
  int64_t StreamQueueLimit = 0;
  // KiB one driver stream may have handed to the transport and not yet seen its driver take
  // (answer): at most that much can reach a driver after its callers gave up. 0 or less
  // becomes 64 at load.
  int64_t StreamWindow = 0;
  // Seconds a driver stream's window may stay full with no answer from its driver (which reads
  // requests and drops them) before the service ends that stream and the driver connects
  // again. 0 or less: the longest wait of that stream's callers (StreamStallSeconds).
  int64_t StreamStallTimeout = 0;
  // Retries one command may ask for; a larger "retry" is refused, since every try writes
  // records and fires triggers. Less than 0 becomes 10 at load.
  int64_t CommandMaxRetry = 10;
  // Devices one batch may name (its tableDataIds, or the records its query selects); a batch
  // with more is refused with 130010062. 0 or less becomes 10000 at load.
  int64_t BatchMaxDevices = 0;
  // MiB the results of finished batches may hold together (they are kept an hour); when a
  // batch finishes over it, the oldest finished go first. 0 or less becomes 64 at load.
  int64_t BatchResultsLimit = 0;
  // PEM text of the PKCS#1 RSA key (2048 bits or more) that signs the requests to the
  // operation service; a secret, masked when the settings are printed.
  std::string OperationPrivateKey;
  // Peer addresses (proxies) whose X-Forwarded-For and X-Real-Ip name the caller in the plan
  // routes' operation log; from any other peer the peer's own address is taken.
  std::vector<std::string> TrustedProxies;
  VELQOR_FIELDS(Service, VELQOR_F(Timeout, "Timeout"),
                VELQOR_F(CloseLogWithService, "CloseLogWithService"),
                VELQOR_F(CloseDriverInstruct, "CloseDriverInstruct"),
                VELQOR_F(ShowAllCommand, "ShowAllCommand"),
                VELQOR_F(StreamQueueLimit, "StreamQueueLimit"),
                VELQOR_F(StreamWindow, "StreamWindow"),
                VELQOR_F(StreamStallTimeout, "StreamStallTimeout"),
                VELQOR_F(CommandMaxRetry, "CommandMaxRetry"),
                VELQOR_F(BatchMaxDevices, "BatchMaxDevices"),
                VELQOR_F(BatchResultsLimit, "BatchResultsLimit"),
                VELQOR_F(OperationPrivateKey, "OperationPrivateKey", json::Secret),
                VELQOR_F(TrustedProxies, "TrustedProxies"))
};

struct Config {
  service::config::Config App;
  config::Service Service;

  bool IsDebugMode() const { return App.RunMode == "debug"; }

  VELQOR_FIELDS(Config, VELQOR_F(App, "App"), VELQOR_F(Service, "Service"))
};

// The process's settings.
extern Config C;

// Seconds a driver stream's window may stay full with no answer: StreamStallTimeout, else the
// longest wait of that stream's callers, so that a driver slower than the bound but within
// its callers' time is never cut off. The start stream's callers are reloads, each bounded by
// Service.Timeout. The other streams' callers are HTTP requests (up to App.Server.HTTP.Timeout),
// gRPC calls of other services (ChangeCommand, BatchCommand, HttpProxy: up to their own
// deadline, cut to App.Server.GRPC.Timeout) and waits with no deadline of their own (batch
// tries, schema, debug and proxy requests: up to Service.Timeout). A request timeout of 0 lets
// its callers wait as long as they like: then no bound (0) unless StreamStallTimeout sets one.
inline int64_t StreamStallSeconds(const Config& c, bool start_stream) {
  if (c.Service.StreamStallTimeout > 0) return c.Service.StreamStallTimeout;
  if (start_stream) return c.Service.Timeout;
  if (c.App.Server.HTTP.Timeout <= 0 || c.App.Server.GRPC.Timeout <= 0) return 0;
  return std::max({c.App.Server.HTTP.Timeout, c.App.Server.GRPC.Timeout, c.Service.Timeout});
}

inline constexpr int64_t kDefaultServiceTimeout = 60;
inline constexpr int64_t kDefaultStreamQueueLimit = 64;  // MiB
inline constexpr int64_t kDefaultStreamWindow = 64;      // KiB
inline constexpr int64_t kDefaultCommandMaxRetry = 10;
inline constexpr int64_t kDefaultBatchMaxDevices = 10000;
inline constexpr int64_t kDefaultBatchResultsLimit = 64;  // MiB
inline constexpr char kErrMarshal[] = "[CONFIG] JSON marshal error: ";

// Loads C from the file or directory at path, the environment and, when etcd endpoints are
// set, the configuration centre; once per process (later calls do nothing). A failure is
// written to standard error after the date and time and ends the process with status 1.
void MustLoad(const std::string& path);

// The loading steps of MustLoad into c, returning the failure instead of exiting: the file and
// the environment, then the configuration centre, the file and the environment again (so the
// environment wins over the file and the file over the centre), then Timeout 0 becomes 60
// and a StreamQueueLimit or StreamWindow of 0 or less becomes 64, a negative CommandMaxRetry 10,
// a BatchMaxDevices of 0 or less 10000 and a BatchResultsLimit of 0 or less 64.
Error Load(const std::string& path, Config& c);

// Prints C when PrintConfig is set: indented JSON with secrets masked, on standard output.
void PrintWithJSON();
// The printed text for c (masked JSON and a newline, or the marshal error without one).
std::string PrintedJSON(const Config& c);

}  // namespace velqor::internal::config
