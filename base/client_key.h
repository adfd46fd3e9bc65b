// The key a client's shares are kept under (connections, bodies, messages), one for both
// servers: an IPv4 address, or the /64 of an IPv6 one (a single host commonly has the whole
// /64); an IPv4 address mapped into IPv6 is the IPv4 one. And the lists of addresses a setting
// names (trusted proxies, gateways), matched the same way.
#pragma once

#include <sys/socket.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velqor {

// The address's text as a setting names it ("10.0.0.1", "2001:db8::1"; an IPv4-mapped IPv6
// address as IPv4); empty for anything but IPv4 and IPv6.
std::string AddressText(const sockaddr* addr);
// The same for an address's text (an IPv6 zone, "%eth0", is dropped); empty when it is none.
std::string AddressText(std::string_view text);

// The share key of an address: AddressText for IPv4, "<prefix>::/64" for IPv6; empty for
// anything but IPv4 and IPv6.
std::string ClientKey(const sockaddr* addr);
// The same for an address's text; empty when it is none.
std::string ClientKey(std::string_view text);

// Addresses a setting lists, each read as AddressText reads it; entries that are no address
// are kept as written (they match nothing).
class AddressList {
 public:
  AddressList() = default;
  explicit AddressList(const std::vector<std::string>& entries);
  bool Contains(const sockaddr* addr) const { return !set_.empty() && set_.count(AddressText(addr)) > 0; }
  bool Contains(std::string_view text) const { return !set_.empty() && set_.count(AddressText(text)) > 0; }
  bool empty() const { return set_.empty(); }
  // The entries, as AddressText writes them.
  const std::set<std::string>& texts() const { return set_; }

 private:
  std::set<std::string> set_;
};

}  // namespace velqor
