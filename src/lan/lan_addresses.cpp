/*
 * Collects the IPv4 addresses under which this computer can be reached on a local network.
 * Candidates come as text from an AddressSource, the probe's answer ahead of the interface list,
 * and discovery parses each one, filters it by range and drops repeats. Failed system calls
 * shorten the candidate list instead of raising an error. The parser and the range test also serve
 * the LAN server's access rule, so a change to either alters who is admitted.
 */
#include "lan/lan_addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace zdz::lan {

namespace {

// Any routable public address serves: a connected UDP socket sends nothing.
constexpr const char* kProbeTarget = "8.8.8.8";
constexpr std::uint16_t kProbePort = 80;

class SystemAddressSource final : public AddressSource {
 public:
  // Connecting a datagram socket makes the kernel choose a route and a source address, which
  // getsockname then reads back. Any failing step leaves the result empty, and the descriptor is
  // still closed.
  std::optional<std::string> probe_address() override {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(kProbePort);
    ::inet_pton(AF_INET, kProbeTarget, &target.sin_addr);
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text))) out = std::string(text);
    }
    ::close(fd);
    return out;
  }

  std::vector<std::string> interface_addresses() override {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      // An interface may carry no address at all, and the cast below is valid only for AF_INET
      // entries.
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      char text[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text))) out.emplace_back(text);
    }
    ::freeifaddrs(list);
    return out;
  }
};

}  // namespace

bool is_local_ipv4(const Ipv4& a) {
  return a[0] == 10 || a[0] == 127 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) ||
         (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254);
}

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 out{};
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    const std::size_t start = at;
    unsigned value = 0;
    // Stopping after three digits keeps the value at 999 or less. A fourth digit stays unread and
    // fails the next dot check or the final end check, as in "1921.0.0.1".
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
    }
    if (at == start || value > 255) return std::nullopt;
    // Octal-looking forms ("010") are another address to some readers: refused.
    if (at - start > 1 && text[start] == '0') return std::nullopt;
    out[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
  }
  if (at != text.size()) return std::nullopt;
  return out;
}

std::string ipv4_text(const Ipv4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

AddressSource& system_address_source() {
  static SystemAddressSource source;
  return source;
}

std::vector<std::string> discover_lan_addresses(AddressSource& source) {
  std::vector<std::string> candidates;
  if (auto probe = source.probe_address()) candidates.push_back(std::move(*probe));
  for (auto& address : source.interface_addresses()) candidates.push_back(std::move(address));
  std::vector<std::string> out;
  for (const auto& candidate : candidates) {
    const auto parsed = parse_ipv4(candidate);
    if (!parsed || (*parsed)[0] == 127 || !is_local_ipv4(*parsed)) continue;
    const std::string text = ipv4_text(*parsed);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

std::vector<std::string> discover_lan_addresses() { return discover_lan_addresses(system_address_source()); }

}  // namespace zdz::lan
