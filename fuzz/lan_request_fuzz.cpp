// A request head as the LAN server judges it: the access rule, the routing, the page
// a GET names and the `after=` of a long-poll. The input is
//   "METHOD TARGET\nPEER\nName: value\n...". Whatever passes the rule came from a
// local peer with an admitted Host; no page path it reaches holds "..", "%" or "\".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "lan/lan_addresses.hpp"
#include "lan/lan_server.hpp"

namespace {

// Builds a request from the fuzzer's bytes, routes it, and aborts when the result breaks a rule.
// The text is first cut into method, target, peer and headers, then the route, the page path and
// the `after=` number are checked on that one request. The allowed hosts are built once and used
// both by the routing call and by the Host check, so the two judge by the same list.
const std::set<std::string>& hosts() {
  static const std::set<std::string> allowed = {"192.168.1.20:8787", "10.0.0.5:8787", "127.0.0.1:8787"};
  return allowed;
}

zdz::http::Request request_of(std::string_view input) {
  zdz::http::Request request;
  // Each call takes one line off the front of `input`, so the order of calls decides which line is
  // the request, the peer or a header.
  auto line = [&input]() {
    const auto nl = input.find('\n');
    std::string_view out = input.substr(0, nl);
    // A last line without a newline empties `input`, which is what ends the header loop.
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    return out;
  };
  const std::string_view first = line();
  const auto space = first.find(' ');
  request.method = std::string(first.substr(0, space));
  // With no space the whole line is the method and the target stays empty.
  if (space != std::string_view::npos) request.target = std::string(first.substr(space + 1));
  request.peer_address = std::string(line());
  while (!input.empty()) {
    const std::string_view field = line();
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
  }
  return request;
}

// Compares whole segments between slashes: "/a/../b" is caught, while "/a..b" is let through.
bool has_dot_dot_segment(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const auto end = path.find('/', start);
    if (path.substr(start, end == std::string_view::npos ? path.npos : end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const zdz::http::Request request = request_of(input);
  const zdz::lan::LanRoute route = zdz::lan::route_lan_request(request, hosts());

  if (route != zdz::lan::LanRoute::kRefused) {
    const auto peer = zdz::lan::parse_ipv4(request.peer_address);
    if (!peer || !zdz::lan::is_local_ipv4(*peer)) std::abort();
    const auto host = zdz::http::find_header(request.headers, "Host");
    if (!host || hosts().count(std::string(*host)) == 0) std::abort();
    if (const auto origin = zdz::http::find_header(request.headers, "Origin")) {
      if (*origin != "http://" + std::string(*host)) std::abort();
    }
  }
  if (route == zdz::lan::LanRoute::kRelay && request.method != "POST") std::abort();
  // `rfind` with position 0 can match only at the start, so this is a prefix test.
  if (route == zdz::lan::LanRoute::kLongPoll && request.target.rfind("/events?", 0) != 0) std::abort();

  const std::string page = zdz::lan::page_path_for(request.target);
  if (!page.empty()) {
    if (page.find('%') != std::string::npos || page.find('\\') != std::string::npos ||
        has_dot_dot_segment(page) || page.find('?') != std::string::npos) {
      std::abort();
    }
    (void)zdz::lan::lan_content_type(page);
  }

  // `after=` reads back what a decimal writes, and anything else is 0.
  const std::uint64_t after = zdz::lan::parse_after(request.target);
  // Zero is also the answer for a value that does not parse, so only other numbers can be compared
  // with the text.
  if (after != 0) {
    const auto at = request.target.find("after=");
    std::string_view value = std::string_view(request.target).substr(at + 6);
    value = value.substr(0, value.find('&'));
    // A leading plus and leading zeros are dropped before comparing: "after=+007" leaves "7",
    // which must equal the text of the number 7.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    std::string_view digits = value;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (std::to_string(after) != digits) std::abort();
  }
  return 0;
}
