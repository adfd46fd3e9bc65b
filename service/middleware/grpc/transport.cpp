/*
 * Stores a call's Transport in its context and answers questions about the peer, the method and
 * the metadata from there. WithTransport has to run first: without it the peer and method read as
 * empty and the operation skipper matches nothing. GetMetaData is independent of the Transport and
 * reads the current incoming metadata, which middlewares may have replaced.
 */
#include "service/middleware/grpc/transport.h"

#include "errors/format.h"
#include "errors/text.h"

namespace velqor::middleware::grpc {
namespace {

// Only the address serves as the key; the value is never read.
const int kTransportKey = 0;

}  // namespace

Context WithTransport(const Context& ctx, Transport t) {
  // TransportFrom must ask for exactly this shared_ptr type. The pointer it returns is owned by
  // the context, so it must not be kept beyond it.
  return ctx.WithValue(&kTransportKey, std::make_shared<const Transport>(std::move(t)));
}

const Transport* TransportFrom(const Context& ctx) {
  const auto* p = ctx.ValueAs<std::shared_ptr<const Transport>>(&kTransportKey);
  return p ? p->get() : nullptr;
}

std::string PeerAddress(std::string_view peer) {
  size_t colon = peer.find(':');
  if (colon == std::string_view::npos) return std::string(peer);
  std::string_view scheme = peer.substr(0, colon);
  // Decoding comes before the bracket test, since the brackets of an IPv6 peer may arrive as %5B
  // and %5D.
  std::string addr = text::PercentDecode(peer.substr(colon + 1));
  if (scheme == "ipv4") {
    size_t port = addr.rfind(':');
    return port == std::string::npos ? addr : addr.substr(0, port);
  }
  if (scheme == "ipv6") {
    if (!addr.empty() && addr[0] == '[') {
      size_t close = addr.find(']');
      if (close != std::string::npos) return addr.substr(1, close - 1);
    }
    // Without brackets a port cannot be told from the last group of the address, so nothing is cut
    // off.
    return addr;
  }
  return addr;
}

std::string GetPeerAddr(const Context& ctx) {
  const Transport* t = TransportFrom(ctx);
  return t && !t->peer.empty() ? PeerAddress(t->peer) : std::string();
}

std::string GetMethod(const Context& ctx) {
  const Transport* t = TransportFrom(ctx);
  return t ? t->operation : std::string();
}

SkipperFunc AllowOperationSkipper(std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](const Context& ctx) {
    const Transport* t = TransportFrom(ctx);
    if (!t) return false;
    for (const std::string& p : prefixes) {
      // A plain text prefix: "/driver.DriverService/Health" also matches
      // "/driver.DriverService/HealthCheck". An empty prefix matches each operation, an empty list
      // none.
      if (t->operation.compare(0, p.size(), p) == 0) return true;
    }
    return false;
  };
}

bool HasIncomingMetadata(const Context& ctx) {
  // A context without an incoming layer answers with the one shared empty set that the
  // background context gives; any layer, even an empty one, is an object of its own.
  static const Context kBackground;
  return &ctx.IncomingMetadata() != &kBackground.IncomingMetadata();
}

Result<MetaData> GetMetaData(const Context& ctx) {
  // Only a missing layer is an error; an empty set succeeds with both fields empty, and the caller
  // decides what that means.
  if (!HasIncomingMetadata(ctx)) return errors::NewMessage(kNoMetadataText);
  const Metadata& md = ctx.IncomingMetadata();
  MetaData out;
  if (auto it = md.find(kMetaAuthorization); it != md.end()) out.Token = it->second;
  if (auto it = md.find(kMetaProject); it != md.end()) out.ProjectId = it->second;
  return out;
}

}  // namespace velqor::middleware::grpc
