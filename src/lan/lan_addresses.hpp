#pragma once
// The computer's own local-network IPv4 addresses, and the test of a local range that
// both discovery and the LAN server's access rule use.
//
// Threads: any thread; no shared state.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zdz::lan {

using Ipv4 = std::array<std::uint8_t, 4>;

// 10/8, 127/8, 172.16/12, 192.168/16 and 169.254/16; nothing else.
bool is_local_ipv4(const Ipv4& address);

// Strict dotted-decimal text (four decimal octets, no spaces, no leading "+"); none
// for anything else, IPv6 included.
std::optional<Ipv4> parse_ipv4(std::string_view text);
std::string ipv4_text(const Ipv4& address);

// Where discovery takes its candidates from; tests hand in fixtures.
class AddressSource {
 public:
  virtual ~AddressSource() = default;
  // The local address the system would send from towards the internet; none when it
  // has no route (nothing is sent to find out).
  virtual std::optional<std::string> probe_address() = 0;
  // The IPv4 addresses of the interfaces, in the order the system lists them.
  virtual std::vector<std::string> interface_addresses() = 0;
};

// The system's own: a connected UDP socket and getifaddrs.
AddressSource& system_address_source();

// The probe's address first, then the interfaces' addresses, keeping only local
// non-loopback IPv4 addresses, each once, in that order. Never fails; empty when
// nothing usable was found.
std::vector<std::string> discover_lan_addresses(AddressSource& source);
std::vector<std::string> discover_lan_addresses();

}  // namespace zdz::lan
