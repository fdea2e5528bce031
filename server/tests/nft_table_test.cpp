// Reading our maps' elements back from nft's listing, which is how a restart finds the
// mappings a crashed run left behind.
#include "forward/nat/nft_table.h"

#include <gtest/gtest.h>

namespace vellbrook::server {
namespace {

TEST(NftListing, ElementsOfBothMapsAreFound) {
  // As nft prints a table with two IPv4 elements (wrapped) and one IPv6 element.
  const std::string listing = R"(table inet vellbrook {
	map ports_v4 {
		type inet_service : ipv4_addr . inet_service
		counter
		elements = { 40001 counter packets 3 bytes 180 : 192.0.2.10 . 1381,
			     40007 counter packets 0 bytes 0 : 192.0.2.20 . 8080 }
	}

	map ports_v6 {
		type inet_service : ipv6_addr . inet_service
		counter
		elements = { 40002 counter packets 1 bytes 80 : 2001:db8:2::10 . 1381 }
	}

	chain prerouting {
		type nat hook prerouting priority dstnat; policy accept;
		fib daddr type local meta nfproto ipv4 dnat ip to tcp dport map @ports_v4
	}
}
)";
  // The element counters of the same listing, which the admin's view reads every few seconds.
  const std::map<std::uint16_t, std::uint64_t> counters{{40001, 3}, {40007, 0}, {40002, 1}};
  EXPECT_EQ(ParseElementCounters(listing), counters);
  const auto found = ParseMapElements(listing);
  ASSERT_EQ(found.size(), 3u);
  struct {
    std::uint16_t mapped;
    const char* address;
    std::uint16_t port;
  } const expected[] = {{40001, "192.0.2.10", 1381}, {40007, "192.0.2.20", 8080}, {40002, "2001:db8:2::10", 1381}};
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].mapped_port, expected[i].mapped) << i;
    EXPECT_EQ(found[i].target.address(), asio::ip::make_address(expected[i].address)) << i;
    EXPECT_EQ(found[i].target.port(), expected[i].port) << i;
  }
}

TEST(NftListing, EmptyMapsAndOtherTextGiveNothing) {
  for (const char* listing :
       {"",
        "table inet vellbrook {\n\tmap ports_v4 {\n\t\ttype inet_service : ipv4_addr . "
        "inet_service\n\t\tcounter\n\t}\n}\n",
        "elements = { 0 : 192.0.2.10 . 1381, 70000 : 192.0.2.10 . 1381, 1 : not-an-address . 2 }"}) {
    EXPECT_TRUE(ParseMapElements(listing).empty()) << listing;
    EXPECT_TRUE(ParseElementCounters(listing).empty()) << listing;
  }
}

}  // namespace
}  // namespace vellbrook::server
