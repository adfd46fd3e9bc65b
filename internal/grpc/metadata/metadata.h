// Identity of a connected driver process, read from the call metadata of each of its streams.
//
// A driver process sends four entries when it opens a stream: project, driver type, driver name
// and service id, each value the hexadecimal form of the text's UTF-8 bytes. GetMetaData turns
// them into a MetaData or fails with the gRPC status the stream must end with. Drivers send the
// same entries on their token-free unary calls, where they name the connected instance the call
// speaks for.
#pragma once

#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "base/context.h"
#include "errors/error.h"
#include "errors/text.h"
#include "internal/model/entity/metadata.h"
#include "service/util/grpcx/grpcx.h"

namespace grpc {
class ServerContextBase;
}

namespace velqor::metadata {

// The record itself lives with the model, which files drivers under it.
using MetaData = entity::MetaData;

// Metadata keys as they travel (gRPC keys are lower-case on the wire).
inline constexpr std::string_view kProjectIdKey = "projectid";
inline constexpr std::string_view kDriverIdKey = "driverid";
inline constexpr std::string_view kDriverNameKey = "drivername";
inline constexpr std::string_view kServiceIdKey = "serviceid";

// Reads the identity from the stream's incoming metadata. Presence of project, driver and
// service is checked before anything is decoded; a missing driver name gives an empty name.
// Once all is decoded, a project that is not of the HTTP side's form ([A-Za-z0-9_-]{1,63},
// so not empty either) fails with INVALID_ARGUMENT "项目标识无效".
Result<MetaData> GetMetaData(const Context& ctx);
// The same over the metadata of a server call; `md` null means the call carried none.
Result<MetaData> GetMetaData(const Metadata* md);
Result<MetaData> GetMetaData(const ::grpc::ServerContextBase& call);

// The client metadata of a server call in the Context's form (keys lower-case, values in order).
Metadata FromServerContext(const ::grpc::ServerContextBase& call);

// Hexadecimal text to bytes, two digits a byte, either letter case. Faults read
// "encoding/hex: invalid byte: U+0067 'g'" and "encoding/hex: odd length hex string";
// a bad digit is reported before an odd length.
Result<std::string> DecodeHex(std::string_view hex);
// Lower-case hexadecimal of the bytes, the form a driver sends.
using text::EncodeHex;

// Statuses a stream ends with: the one status error kind and mapping (see grpcx).
using service::util::grpcx::NewStatusError;
using service::util::grpcx::StatusError;
inline ::grpc::Status ToGrpcStatus(const Error& err) { return service::util::grpcx::ToStatus(err); }

// Fault texts of GetMetaData.
inline constexpr std::string_view kNoMetadata = "无法获取元数据";
inline constexpr std::string_view kNoProjectId = "项目id为空";
inline constexpr std::string_view kNoDriverId = "驱动id为空";
inline constexpr std::string_view kNoServiceId = "服务id为空";
inline constexpr std::string_view kBadProjectId = "项目id,%s";
inline constexpr std::string_view kBadServiceId = "服务id,%s";
inline constexpr std::string_view kBadDriverId = "驱动id,%s";
inline constexpr std::string_view kBadDriverName = "驱动name,%s";

}  // namespace velqor::metadata
