#pragma once
// Sentences of the URL parser and of the external-link rule, shared by code and tests.
// The parser's sentences are lower case without a full stop on purpose: pages match
// them as they stand.

#include <string_view>

namespace zdz::url {

inline constexpr std::string_view kRelativeUrlWithoutBase = "relative URL without a base";
inline constexpr std::string_view kEmptyHost = "empty host";
inline constexpr std::string_view kInvalidPort = "invalid port number";
inline constexpr std::string_view kInvalidIpv4Address = "invalid IPv4 address";
inline constexpr std::string_view kInvalidIpv6Address = "invalid IPv6 address";
inline constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
inline constexpr std::string_view kInvalidInternationalDomainName = "invalid international domain name";

inline constexpr std::string_view kOnlyHttpsExternal = "Only https links can be opened externally.";

}  // namespace zdz::url
