#pragma once
// Absolute URLs as browsers read them (the WHATWG URL parsing rules, without a base
// URL), and the rule for links that may leave the program for the user's browser.
//
// Everything here is pure: no state, no I/O, callable from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace zdz::url {

enum class HostKind {
  kDomain,  // an ASCII domain, lower case (international names in their xn-- form)
  kIpv4,
  kIpv6,
  kOpaque,  // the host of a non-special scheme, percent-encoded as written
  kEmpty,   // "file:///x", "foo:///x"
};

struct Host {
  HostKind kind = HostKind::kEmpty;
  // The serialised host: "example.com", "127.0.0.1", "[::1]", or "" for kEmpty.
  std::string text;
  std::uint32_t ipv4 = 0;                  // kIpv4 only
  std::array<std::uint16_t, 8> ipv6 = {};  // kIpv6 only, pieces in order
};

// A parsed URL record. Every text is already normalised and percent-encoded, so
// `href()` is only the components put together.
struct Url {
  std::string scheme;  // lower case, without the ':'
  std::string username;
  std::string password;
  std::optional<Host> host;           // none for "mailto:x", "foo:/x"
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  // URLs such as "mailto:x" keep one opaque text instead of segments.
  bool has_opaque_path = false;
  std::string opaque_path;
  std::vector<std::string> path;        // segments, dot segments already applied
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'

  // The serialised URL; parsing it again gives the same record.
  std::string href() const;
  // The host as serialised, "" when there is none.
  std::string hostname() const;
  // "/a/b" for segments, the opaque text otherwise.
  std::string pathname() const;
  bool is_special() const;
};

// Parses `raw` as an absolute URL. Leading and trailing C0 controls and spaces and
// every tab and newline are ignored first; bytes that are not UTF-8 read as U+FFFD.
// On failure the sentence is one of the constants of url_messages.hpp:
// kRelativeUrlWithoutBase (no scheme), kEmptyHost, kInvalidPort, kInvalidIpv4Address,
// kInvalidIpv6Address, kInvalidDomainCharacter, kInvalidInternationalDomainName.
Result<Url> parse(std::string_view raw);

// The path and query of a special URL as they were written, for a request whose
// signature covers its target byte for byte (`href` has applied dot segments and the
// parser's own encoding). `raw` is read as `parse` reads it (the surrounding controls
// and spaces and every tab and newline left out); what follows the authority up to a
// "#" is kept, dot segments included. Only bytes that cannot stand in a request target
// are percent-encoded ("%20" for a space), and "\" reads as "/", as `parse` reads it.
// "/" when nothing but a query follows the authority. Meant for a URL of a special
// scheme that `parse` accepted; its scheme, user and host are `parse`'s to tell.
std::string path_and_query_as_written(std::string_view raw);

// True for ftp, file, http, https, ws and wss, the schemes with host rules of their own.
bool is_special_scheme(std::string_view scheme);
// 21, 80, 443, 80, 443 for ftp, http, https, ws, wss; none otherwise (file too).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The external-link rule: `text` must parse as an absolute URL whose scheme is https.
// Returns the normalised (serialised) form to hand to the system's opener, or the
// parser's sentence, or kOnlyHttpsExternal for any other scheme.
Result<std::string> external_link_target(std::string_view text);

}  // namespace zdz::url
