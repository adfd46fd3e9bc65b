// How many connections each server may keep open when its bound is not set.
//
// The process has one file limit for everything: the HTTP and the gRPC server's connections,
// and the descriptors the service needs to work at all (the store's connections and database
// files, the Redis pool, etcd and the platform's channels, outgoing calls, the log file). So
// the two servers share what is left after a reserve for the rest, and a server filled to its
// bound cannot starve the store or the log of descriptors.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velqor {

// The largest default bound of one server.
inline constexpr size_t kMaxDefaultConnections = 4096;
// The reserve is a quarter of the limit, at least this many descriptors (but never more than
// half of the limit, so that a low limit still leaves the servers something).
inline constexpr uint64_t kMinDescriptorReserve = 128;

// The default bound of each of the two servers for a file limit: half of what the reserve
// leaves, at most kMaxDefaultConnections, at least 1.
size_t DefaultConnectionBound(uint64_t file_limit);
// The same for the process's soft file limit (kMaxDefaultConnections when it is unlimited or
// cannot be read).
size_t DefaultConnectionBound();

}  // namespace velqor
