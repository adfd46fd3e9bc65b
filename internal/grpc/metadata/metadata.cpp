#include "internal/grpc/metadata/metadata.h"

#include <cstdio>

#include <grpcpp/server_context.h>

#include "errors/format.h"
#include "errors/text.h"
#include "service/pkg/auth/auth.h"

namespace velqor::metadata {
namespace {

// Printable in the sense of the platform's %#U form: graphic characters and the ASCII space.
// Only code points below 256 occur here, since a fault names one byte.
bool Printable(unsigned char c) {
  if (c >= 0x20 && c <= 0x7E) return true;
  return c >= 0xA1 && c != 0xAD;
}

std::string InvalidByte(unsigned char c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", c);
  std::string out = "encoding/hex: invalid byte: ";
  out += buf;
  if (Printable(c)) {
    out += " '";
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {  // the code point U+00XX in UTF-8
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    out += '\'';
  }
  return out;
}

// The first value of key; null when the key is absent.
const std::string* First(const Metadata& md, std::string_view key) {
  auto it = md.lower_bound(std::string(key));
  if (it == md.end() || it->first != key) return nullptr;
  return &it->second;
}

bool HasIncoming(const Context& ctx) {
  for (const detail::ContextNode* n = ctx.node().get(); n; n = n->parent.get()) {
    if (n->kind == detail::ContextNode::Kind::kIncoming) return true;
  }
  return false;
}

}  // namespace

Result<std::string> DecodeHex(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  size_t j = 1;
  for (; j < hex.size(); j += 2) {
    int a = text::HexDigit(hex[j - 1]);
    int b = text::HexDigit(hex[j]);
    if (a < 0) return errors::New(InvalidByte(static_cast<unsigned char>(hex[j - 1])));
    if (b < 0) return errors::New(InvalidByte(static_cast<unsigned char>(hex[j])));
    out += static_cast<char>((a << 4) | b);
  }
  if (hex.size() % 2 == 1) {
    // A bad trailing digit is the earlier fault.
    unsigned char last = static_cast<unsigned char>(hex[j - 1]);
    if (text::HexDigit(static_cast<char>(last)) < 0) return errors::New(InvalidByte(last));
    return errors::New("encoding/hex: odd length hex string");
  }
  return out;
}

Result<MetaData> GetMetaData(const Metadata* md) {
  if (md == nullptr) return NewStatusError(::grpc::StatusCode::DATA_LOSS, std::string(kNoMetadata));
  const std::string* project = First(*md, kProjectIdKey);
  if (!project) return NewStatusError(::grpc::StatusCode::NOT_FOUND, std::string(kNoProjectId));
  const std::string* driver = First(*md, kDriverIdKey);
  if (!driver) return NewStatusError(::grpc::StatusCode::NOT_FOUND, std::string(kNoDriverId));
  const std::string* service = First(*md, kServiceIdKey);
  if (!service) return NewStatusError(::grpc::StatusCode::NOT_FOUND, std::string(kNoServiceId));
  const std::string* name = First(*md, kDriverNameKey);

  MetaData out;
  struct Step {
    const std::string* value;
    std::string* into;
    std::string_view fault;
  };
  // Decoding order: project, service, driver, driver name.
  const Step steps[] = {{project, &out.ProjectId, kBadProjectId},
                        {service, &out.ServiceId, kBadServiceId},
                        {driver, &out.DriverId, kBadDriverId},
                        {name, &out.DriverName, kBadDriverName}};
  for (const Step& s : steps) {
    if (!s.value) continue;  // only the driver name may be absent
    auto decoded = DecodeHex(*s.value);
    if (!decoded.ok()) {
      return NewStatusError(::grpc::StatusCode::UNAVAILABLE,
                            Sprintf(s.fault, decoded.error().Text()));
    }
    *s.into = std::move(decoded).value();
  }
  // The project keys the registry and reaches log fields and the store: the HTTP side's rule.
  if (!service::auth::ValidProjectID(out.ProjectId)) {
    return NewStatusError(::grpc::StatusCode::INVALID_ARGUMENT,
                          std::string(service::auth::kBadProjectMessage));
  }
  return out;
}

Result<MetaData> GetMetaData(const Context& ctx) {
  if (!HasIncoming(ctx)) return GetMetaData(static_cast<const Metadata*>(nullptr));
  return GetMetaData(&ctx.IncomingMetadata());
}

Metadata FromServerContext(const ::grpc::ServerContextBase& call) {
  Metadata md;
  for (const auto& [k, v] : call.client_metadata()) {
    std::string key = text::AsciiLower(std::string_view(k.data(), k.size()));
    // multimap keeps equal keys in insertion order, so the first value stays first.
    md.emplace(std::move(key), std::string(v.data(), v.size()));
  }
  return md;
}

Result<MetaData> GetMetaData(const ::grpc::ServerContextBase& call) {
  Metadata md = FromServerContext(call);
  return GetMetaData(&md);
}

}  // namespace velqor::metadata
