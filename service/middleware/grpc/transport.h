// What a call's context knows of the transport, and the call metadata the platform shares.
//
// The server puts a Transport into the context of every unary call and every stream before any
// middleware runs; middlewares may replace the incoming metadata, but the Transport keeps the
// metadata as it arrived.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "service/middleware/grpc/chain.h"

namespace velqor::middleware::grpc {

struct Transport {
  std::string operation;    // full method name, "/driver.DriverService/HealthCheck"
  Metadata request_header;  // the call's metadata as received
  std::string peer;         // the peer as gRPC names it: "ipv4:127.0.0.1:50000", "unix:/p"
};

Context WithTransport(const Context& ctx, Transport t);
// The call's transport, or nullptr outside a server call.
const Transport* TransportFrom(const Context& ctx);

// The caller's address: for a TCP peer its IP address alone, for another kind of peer the
// address's text, empty when the context carries no peer.
std::string GetPeerAddr(const Context& ctx);
// The same for a peer text as gRPC names it.
std::string PeerAddress(std::string_view peer);
// The call's full method name, empty outside a server call.
std::string GetMethod(const Context& ctx);

// True when the call's operation begins with one of the prefixes; false outside a server call.
SkipperFunc AllowOperationSkipper(std::vector<std::string> prefixes);

inline constexpr char kMetaProject[] = "x-request-project";
inline constexpr char kMetaAuthorization[] = "authorization";
inline constexpr char kMetaLang[] = "lang";
inline constexpr char kNoMetadataText[] = "无法获取元数据";

// What an incoming call says about its project and its caller.
struct MetaData {
  std::string ProjectId;
  std::string Token;
};

// The first "authorization" and "x-request-project" values of the incoming metadata (empty when
// absent); fails with "无法获取元数据" when the context carries no incoming metadata at all.
Result<MetaData> GetMetaData(const Context& ctx);
// True when some layer of ctx set incoming metadata, even an empty set.
bool HasIncomingMetadata(const Context& ctx);

}  // namespace velqor::middleware::grpc
