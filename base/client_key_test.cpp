#include "base/client_key.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace velqor {
namespace {

sockaddr_storage Sockaddr(const char* text) {
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  }
  return ss;
}

// The same key from a socket's address and from its text, for both families and the IPv4
// addresses a dual-stack socket sees mapped into IPv6.
TEST(ClientKeyTest, KeysAnAddressByItsHost) {
  struct Case {
    const char* address;
    const char* text;
    const char* key;
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3", "10.1.2.3"},
      {"::ffff:10.1.2.3", "10.1.2.3", "10.1.2.3"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"::1", "::1", "::/64"},
  };
  for (const Case& c : cases) {
    sockaddr_storage ss = Sockaddr(c.address);
    const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
    EXPECT_EQ(ClientKey(sa), c.key) << c.address;
    EXPECT_EQ(ClientKey(std::string_view(c.address)), c.key) << c.address;
    EXPECT_EQ(AddressText(sa), c.text) << c.address;
    EXPECT_EQ(AddressText(std::string_view(c.address)), c.text) << c.address;
  }
  EXPECT_EQ(ClientKey(std::string_view("fe80::1%eth0")), "fe80::/64");
  EXPECT_EQ(ClientKey(std::string_view("gateway.local")), "");
  sockaddr_storage unix_addr{};
  unix_addr.ss_family = AF_UNIX;
  EXPECT_EQ(ClientKey(reinterpret_cast<const sockaddr*>(&unix_addr)), "");
}

// A listed address matches however the peer's address is written: an IPv4 gateway reached
// over a dual-stack socket, an IPv6 one written in full; its /64 neighbours do not.
TEST(ClientKeyTest, ListedAddressesMatchTheirPeers) {
  const AddressList list({"10.0.0.9", "2001:db8:0:0:0:0:0:7", "not an address"});
  sockaddr_storage mapped = Sockaddr("::ffff:10.0.0.9");
  sockaddr_storage v6 = Sockaddr("2001:db8::7");
  sockaddr_storage neighbour = Sockaddr("2001:db8::8");
  EXPECT_TRUE(list.Contains(reinterpret_cast<const sockaddr*>(&mapped)));
  EXPECT_TRUE(list.Contains(reinterpret_cast<const sockaddr*>(&v6)));
  EXPECT_FALSE(list.Contains(reinterpret_cast<const sockaddr*>(&neighbour)));
  EXPECT_FALSE(list.Contains(std::string_view("10.0.0.10")));
  EXPECT_FALSE(list.Contains(std::string_view("")));
  EXPECT_TRUE(AddressList().empty());
}

}  // namespace
}  // namespace velqor
