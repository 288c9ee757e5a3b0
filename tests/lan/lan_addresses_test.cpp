/*
 * Checks which texts parse as IPv4 addresses, which addresses count as local, and how discovery
 * turns a probe result and an interface list into one ordered list. The first tests run tables of
 * fixed texts, and the discovery table feeds an in-memory source. The last test asks the running
 * machine, so it checks only properties that must hold on any network.
 */
#include "lan/lan_addresses.hpp"
#include <gtest/gtest.h>

namespace zdz::lan {
namespace {

TEST(LocalRange, FiveRowsAndNothingElse) {
  const struct {
    const char* address;
    bool local;
  } cases[] = {
      {"10.0.0.1", true},       {"10.255.255.255", true}, {"127.0.0.1", true},    {"172.16.0.1", true},
      {"172.31.255.255", true}, {"172.15.0.1", false},    {"172.32.0.1", false},  {"192.168.1.20", true},
      {"192.169.0.1", false},   {"169.254.10.10", true},  {"169.253.0.1", false}, {"100.64.0.1", false},
      {"203.0.113.7", false},   {"8.8.8.8", false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_ipv4(c.address);
    ASSERT_TRUE(parsed) << c.address;
    EXPECT_EQ(is_local_ipv4(*parsed), c.local) << c.address;
  }
}

TEST(LocalRange, OnlyStrictDottedDecimalParses) {
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", " 1.2.3.4", "01.2.3.4",
                          "+1.2.3.4", "::1", "::ffff:10.0.0.1", "a.b.c.d", "1..2.3", "1.2.3.4:80"}) {
    EXPECT_FALSE(parse_ipv4(bad)) << bad;
  }
  EXPECT_EQ(ipv4_text(*parse_ipv4("0.10.200.255")), "0.10.200.255");
}

struct FixtureSource final : AddressSource {
  std::optional<std::string> probe;
  std::vector<std::string> interfaces;
  std::optional<std::string> probe_address() override { return probe; }
  std::vector<std::string> interface_addresses() override { return interfaces; }
};

TEST(Discovery, ProbeFirstThenInterfacesFilteredAndEachOnce) {
  const struct {
    std::optional<std::string> probe;
    std::vector<std::string> interfaces;
    std::vector<std::string> expected;
  } cases[] = {
      // The probe's address comes first even when the system lists it last.
      {"10.0.0.5", {"127.0.0.1", "192.168.56.1", "10.0.0.5"}, {"10.0.0.5", "192.168.56.1"}},
      // No default route: the interfaces still count.
      {std::nullopt, {"192.168.1.23", "172.31.0.2"}, {"192.168.1.23", "172.31.0.2"}},
      // A public or loopback probe is dropped, as are public and carrier-grade ones.
      {"203.0.113.7", {"100.64.0.1", "172.32.0.1", "169.254.3.3"}, {"169.254.3.3"}},
      {"127.0.0.1", {"127.0.0.1"}, {}},
      {std::nullopt, {}, {}},
      {"192.168.1.20", {"192.168.1.20", "192.168.1.20", "garbage"}, {"192.168.1.20"}},
  };
  for (const auto& c : cases) {
    FixtureSource source;
    source.probe = c.probe;
    source.interfaces = c.interfaces;
    EXPECT_EQ(discover_lan_addresses(source), c.expected);
  }
}

// An empty result passes, as on a machine with no network.
TEST(Discovery, TheSystemsOwnNeverFailsAndNeverOffersLoopback) {
  for (const auto& address : discover_lan_addresses()) {
    const auto parsed = parse_ipv4(address);
    ASSERT_TRUE(parsed) << address;
    EXPECT_NE((*parsed)[0], 127);
    EXPECT_TRUE(is_local_ipv4(*parsed));
  }
}

}  // namespace
}  // namespace zdz::lan
