/*
 * Parses an absolute URL into its parts, writes the parts back as text, and prepares request
 * targets and external links. The input is first repaired and stripped; then one loop of states
 * walks its bytes, collecting the piece being read in a shared buffer and stepping back when the
 * next state must see a byte again. Host text goes to a separate parser that tells IPv6, opaque,
 * IPv4 and domain hosts apart. Components are percent-encoded while they are read, so writing a
 * URL only joins them. The request target is cut from the cleaned text without the state machine.
 */
#include "core/url.hpp"

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <memory>

#include "core/percent.hpp"
#include "core/text.hpp"
#include "core/url_messages.hpp"

// The parser is the browsers' state machine for an absolute URL, run over UTF-8 bytes.
// Every delimiter it looks at is ASCII, and every percent-encode set holds all
// non-ASCII code points, so encoding a code point byte by byte gives the same text as
// encoding it whole; only host parsing needs whole code points, and gets them from ICU.

namespace zdz::url {
namespace {

// Lies outside 0 to 255, so a zero byte inside the text is not taken for its end.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Callers test `is_hex` first, so the -1 for other bytes does not reach their casts to unsigned.
int hex_value(int c) { return text::hex_value(static_cast<char>(c)); }
char lower(char c) { return text::ascii_lower(c); }

enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// Control bytes, DEL and non-ASCII bytes are in every set. "%" is in none, so an escape already in
// the input passes through: "%20" does not turn into "%2520".
bool in_encode_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  const bool query = b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
  const bool path = query || b == '?' || b == '`' || b == '{' || b == '}';
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::kQuery:
      return query;
    case EncodeSet::kSpecialQuery:
      return query || b == '\'';
    case EncodeSet::kPath:
      return path;
    case EncodeSet::kUserinfo:
      // The range from "[" to "^" covers "[", "\", "]" and "^".
      return path || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^') ||
             b == '|';
  }
  return true;
}

void append_encoded(std::string& out, unsigned char b, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_encode_set(b, set)) {
    out.push_back(static_cast<char>(b));
    return;
  }
  // The high four bits come first: byte E9 becomes "%E9".
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0x0F]);
}

// Replaces each ill-formed UTF-8 sequence (its maximal subpart) by U+FFFD, as a
// browser decodes bytes, so the rest of the parser only meets valid text.
std::string to_valid_utf8(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= n) {
        ok = false;
        break;
      }
      const auto t = static_cast<unsigned char>(in[j]);
      if (t < lo || t > hi) {
        ok = false;
        break;
      }
      // The narrowed range holds only for the first byte after the lead; later ones may be
      // anything from 80 to BF.
      lo = 0x80;
      hi = 0xBF;
    }
    if (ok) {
      out.append(in.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    // After a failure `j` stands on the byte that did not fit, which then starts the next round:
    // C3 28 gives U+FFFD and then "(". `j` began at `i + 1`, so each round moves forward.
    i = j;
  }
  return out;
}

// Returns at least one part, so callers may use `back()` without a check: "" gives one empty part
// and "a." gives "a" and "". The parts are views into `s` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return text::equals_ascii_case_insensitive(a, b);
}
bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }
// Segments reach this test with their escapes as written, because "%" is not encoded; the escaped
// spellings of a dot must therefore be listed here.
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
// Used after percent-decoding and mapping, so a "%" still present at that point refuses the name.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// An IPv4 part in decimal, octal ("017") or hexadecimal ("0x1f"). Values past 2^32 are
// kept above it rather than exact: they only ever fail the range checks.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char ch : s) {
    unsigned digit = 0;
    if (radix == 16 && is_hex(ch)) {
      digit = static_cast<unsigned>(hex_value(ch));
    } else if ((radix == 10 && is_digit(ch)) || (radix == 8 && ch >= '0' && ch <= '7')) {
      digit = static_cast<unsigned>(ch - '0');
    } else {
      return std::nullopt;
    }
    // Once past 2^40 the value stops growing, so 64 bits cannot overflow; later digits are still
    // checked for being digits.
    if (value <= (std::uint64_t{1} << 40)) value = value * radix + digit;
  }
  return value;
}

bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (const char ch : last) digits = digits && is_digit(ch);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last = numbers.back();
  // The last number fills all the bytes that the earlier ones leave over, so its limit depends on
  // the count: 2^32 for one number, 2^24 for two, 256 for four. "127.1" gives 1 + (127 << 24),
  // which is 127.0.0.1.
  if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// `piece` is the next of the eight slots to fill, and `compress` is the slot just after the zero
// left by "::", or -1 without one. The text comes without its brackets. What follows "::" is first
// stored right behind it and moved to the end once the whole text is read.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address = {};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    // Text left over after eight pieces refuses the address, and the check keeps the writes below
    // inside the array.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // The colon after a piece was consumed with that piece, so a colon here completes a "::". A
      // second one is refused, since the zeros could not be shared out between the two.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits were read as hexadecimal; going back reads them again as the first decimal
      // number of an IPv4 tail. That tail fills two pieces, so at most six may come before it.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            // A first digit of 0 allows no further digit, so "0" is accepted and "01" refused.
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share a piece: 192.168 gives 192 * 256 + 168, which is C0A8. The
        // piece index moves on after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // Refuses a single colon at the end, such as "1:". In "1::" the next byte is another colon,
      // which the next round reads as the compression.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces after "::" to the end, last one first. For "1::2" `piece` is 3 and
    // `compress` is 2, so one swap exchanges slots 7 and 2, and the slots between stay zero.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces becomes "::".
  int compress = -1;
  // Starting at 1 keeps a single zero piece written out, and the strict comparison below lets the
  // earlier of two equal runs win.
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // A run that does not start at piece 0 follows a piece that already wrote its colon, so one
      // more completes the "::": "1:" then ":" then "2" gives "1::2".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Opens the ICU mapping on the first call and shares it with all later ones; the initialization of
// a local static is thread-safe. A failed open is remembered too, and the null result then refuses
// each name that needs the mapping.
const UIDNA* uts46() {
  struct Close {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
  };
  static const std::unique_ptr<UIDNA, Close> idna = [] {
    UErrorCode error = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                        UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                    &error);
    return std::unique_ptr<UIDNA, Close>(U_FAILURE(error) ? nullptr : opened);
  }();
  return idna.get();
}

// Host names are not held to DNS length or hyphen rules, as in browsers: those checks
// of the international mapping are ignored, every other error refuses the name.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (const char ch : domain) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii) {
    // Plain ASCII names only need lower-casing. A label starting with "xn--" carries encoded
    // Unicode, so it must go through ICU to be checked even though it is ASCII.
    bool punycode = false;
    for (const auto label : split_dots(domain)) {
      punycode = punycode || (label.size() >= 4 && equals_ignoring_case(label.substr(0, 4), "xn--"));
    }
    if (!punycode) {
      std::string out = domain;
      for (char& ch : out) ch = lower(ch);
      return out;
    }
  }
  const UIDNA* idna = uts46();
  // The size limit keeps the output buffer below, twice the name plus 64 bytes, within the int32_t
  // lengths ICU takes.
  if (idna == nullptr || domain.size() > INT32_MAX / 8) {
    return fail(std::string(kInvalidInternationalDomainName));
  }
  std::string out(domain.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode error = U_ZERO_ERROR;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &error);
    if (error == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      // ICU reports the length without the terminating zero, hence the extra byte. A second
      // overflow ends in the general failure.
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    // ICU reports faults in the name through `info.errors` while `error` still says success, so
    // both must be looked at.
    if (U_FAILURE(error) || (info.errors & ~kIgnoredIdnaErrors) != 0) break;
    out.resize(static_cast<std::size_t>(length));
    // Empty labels are among the ignored errors, so a name made only of characters the mapping
    // drops, such as a soft hyphen, arrives here as an empty string.
    if (out.empty()) return fail(std::string(kEmptyHost));
    return out;
  }
  return fail(std::string(kInvalidInternationalDomainName));
}

Result<Host> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail(std::string(kInvalidIpv6Address));
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail(std::string(kInvalidIpv6Address));
    return Host{HostKind::kIpv6, serialize_ipv6(*address), 0, *address};
  }
  if (is_opaque) {
    std::string text;
    for (const char ch : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(ch))) {
        return fail(std::string(kInvalidDomainCharacter));
      }
      append_encoded(text, static_cast<unsigned char>(ch), EncodeSet::kC0Control);
    }
    const HostKind kind = text.empty() ? HostKind::kEmpty : HostKind::kOpaque;
    return Host{kind, std::move(text)};
  }
  // Decoding comes before the repair because escapes can spell bytes that are not UTF-8: "%FF"
  // must become U+FFFD before the mapping sees it.
  auto ascii = domain_to_ascii(to_valid_utf8(text::percent_decode(input)));
  if (!ascii) return fail(ascii.error());
  for (const char ch : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) {
      return fail(std::string(kInvalidDomainCharacter));
    }
  }
  // The test runs on the mapped name, so full-width digits, which the mapping turns into ASCII
  // ones, are recognized as an address too. A failed IPv4 parse is an error and does not fall back
  // to a domain.
  if (ends_in_a_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return fail(std::string(kInvalidIpv4Address));
    return Host{HostKind::kIpv4, serialize_ipv4(*address), *address};
  }
  return Host{HostKind::kDomain, *std::move(ascii)};
}

// Spaces and control bytes go from both ends, but tabs and line ends go from everywhere, so a
// scheme broken by a line end still reads as one word. Every entry point that takes raw text
// cleans it here first.
std::string preprocess(std::string_view raw) {
  const std::string text = to_valid_utf8(raw);
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out.push_back(text[i]);
  }
  return out;
}

// In `parse` a state is followed by itself or by one further down this list. Each step back of the
// index comes with such a change of state, which is why the loop ends.
enum class State {
  kSchemeStart,
  kScheme,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kPathOrAuthority,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

}  // namespace

// Compares exact bytes, so the scheme must already be in lower case, as `parse` leaves it.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws" ||
         scheme == "wss";
}

// "file" is special but has no default port, so it gets nothing here.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "ftp") return 21;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

// A URL without a host and one with an empty host give the same empty string; `host` itself tells
// them apart.
std::string Url::hostname() const { return host ? host->text : std::string(); }

std::string Url::pathname() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  // Each segment brings its own leading slash, so a trailing slash is an empty last segment: "a"
  // and "" give "/a/". No segments give an empty string.
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

// Joins the stored parts without encoding them again. An empty host still writes "//", and an
// empty query or fragment still writes its "?" or "#", because what counts is that the part is
// present. An empty password drops its colon.
std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += host->text;
    if (port) out += fmt::format(":{}", *port);
  } else if (!has_opaque_path && path.size() > 1 && path.front().empty()) {
    // Without "/." the path "//x" would read back as the host "x".
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string path_and_query_as_written(std::string_view raw) {
  const std::string input = preprocess(raw);
  std::size_t at = input.find(':');
  at = at == std::string::npos ? input.size() : at + 1;
  while (at < input.size() && (input[at] == '/' || input[at] == '\\')) ++at;
  // Skips the authority up to the first byte that can end it; without one, `min` turns the "not
  // found" value into the end of the text.
  at = std::min(input.find_first_of("/\\?#", at), input.size());
  // Without a "#" the count becomes far larger than the text, and `substr` cuts it to what is
  // there.
  const std::string_view rest = std::string_view(input).substr(at, input.find('#', at) - at);
  std::string target;
  if (rest.empty() || rest.front() == '?') target = "/";
  // The bytes RFC 3986 lets a path or query carry as they are.
  static constexpr std::string_view kAsIs = "-._~!$&'()*+,;=:@/?%";
  for (const char ch : rest) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '\\') {
      target.push_back('/');
    } else if (is_alpha(byte) || is_digit(byte) || kAsIs.find(ch) != std::string_view::npos) {
      target.push_back(ch);
    } else {
      target += fmt::format("%{:02X}", byte);
    }
  }
  return target;
}

// Each turn handles one byte, or the end of the text, in the current state. `buffer` holds the
// piece being read and is cleared between pieces, except where a drive letter moves from the file
// host into the path. The first failure returns at once, so no half-filled URL gets out.
Result<Url> parse(std::string_view raw) {
  const std::string input = preprocess(raw);
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  Url url;
  bool special = false;
  State state = State::kSchemeStart;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  std::ptrdiff_t p = 0;
  const auto next_is = [&](char ch) { return p + 1 < n && input[static_cast<std::size_t>(p + 1)] == ch; };
  const auto shorten_path = [&] {
    if (url.scheme == "file" && url.path.size() == 1 &&
        is_normalized_windows_drive_letter(url.path.front())) {
      return;
    }
    if (!url.path.empty()) url.path.pop_back();
  };

  while (true) {
    const int c = p < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(p)]) : kEof;
    // A backslash ends the authority only for special schemes, where it means the same as a slash.
    const bool ends_authority = c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\');
    switch (state) {
      case State::kSchemeStart:
        if (!is_alpha(c)) return fail(std::string(kRelativeUrlWithoutBase));
        buffer.push_back(lower(static_cast<char>(c)));
        state = State::kScheme;
        break;

      case State::kScheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          // A moved-from string has an unspecified value, and the following states expect an empty
          // buffer.
          buffer.clear();
          special = is_special_scheme(url.scheme);
          if (url.scheme == "file") {
            state = State::kFile;
          } else if (special) {
            state = State::kSpecialAuthoritySlashes;
          } else if (next_is('/')) {
            state = State::kPathOrAuthority;
            ++p;
          } else {
            url.has_opaque_path = true;
            state = State::kOpaquePath;
          }
        } else {
          // Whatever came before is no scheme, and there is no base to resolve against.
          return fail(std::string(kRelativeUrlWithoutBase));
        }
        break;

      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && next_is('/')) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // The earlier "@" turned out to belong to the user information, so it is put back in
          // escaped form: "a@b@h" has the user name "a%40b" and the host "h".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (const char ch : buffer) {
            // Only the first colon separates name from password; later ones are encoded. "u:p:q@h"
            // gives "u" and "p%3Aq".
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(ch),
                           EncodeSet::kUserinfo);
          }
          buffer.clear();
        } else if (ends_authority) {
          if (at_sign_seen && buffer.empty()) return fail(std::string(kEmptyHost));
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kHost:
        // Colons within brackets belong to an IPv6 address, so in "[::1]:80" only the one after
        // "]" starts the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(std::string(kEmptyHost));
          auto host = parse_host(buffer, !special);
          if (!host) return fail(host.error());
          url.host = *std::move(host);
          buffer.clear();
          state = State::kPort;
        } else if (ends_authority) {
          --p;
          if (special && buffer.empty()) return fail(std::string(kEmptyHost));
          auto host = parse_host(buffer, !special);
          if (!host) return fail(host.error());
          url.host = *std::move(host);
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPort:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (ends_authority) {
          if (!buffer.empty()) {
            unsigned value = 0;
            for (const char ch : buffer) {
              value = value * 10 + static_cast<unsigned>(ch - '0');
              // Checking after each digit keeps `value` small however many digits follow, so it
              // cannot overflow.
              if (value > 65535) return fail(std::string(kInvalidPort));
            }
            const auto port = static_cast<std::uint16_t>(value);
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = port;
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          return fail(std::string(kInvalidPort));
        }
        break;

      case State::kFile:
        url.host = Host{};
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the first path segment, not a host;
            // the buffer carries over into the path.
            state = State::kPath;
          } else if (buffer.empty()) {
            url.host = Host{};
            state = State::kPathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return fail(host.error());
            if (host->kind == HostKind::kDomain && host->text == "localhost") host = Host{};
            url.host = *std::move(host);
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPathStart:
        if (special) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query.emplace();
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;

      case State::kPath:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path();
            // Dots at the end of a path leave a trailing slash: "/a/b/.." drops "b" and adds an
            // empty segment, giving "/a/". When a slash follows, the next segment supplies the
            // ending.
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query.emplace();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::kFragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::kPath);
        }
        break;

      case State::kOpaquePath:
        if (c == '?') {
          url.query.emplace();
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::kFragment;
        } else if (c != kEof) {
          append_encoded(url.opaque_path, static_cast<unsigned char>(c), EncodeSet::kC0Control);
        }
        break;

      case State::kQuery:
        if (c == '#') {
          url.fragment.emplace();
          state = State::kFragment;
        } else if (c != kEof) {
          // Special schemes also encode the apostrophe: "?it's" becomes "?it%27s" under https and
          // stays as it is under "foo".
          append_encoded(*url.query, static_cast<unsigned char>(c),
                         special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
        }
        break;

      case State::kFragment:
        if (c != kEof) {
          append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::kFragment);
        }
        break;
    }
    // The end of the text is a turn of its own, in which the current state finishes its piece. A
    // state that steps back there puts `p` below `n`, so the next state gets to see the end as
    // well.
    if (p >= n) break;
    ++p;
  }
  return url;
}

Result<std::string> external_link_target(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return fail(parsed.error());
  // Tested on the parsed scheme, so "HTTPS:" passes too. The caller gets the rewritten URL rather
  // than the input, so what is opened is what was tested.
  if (parsed->scheme != "https") return fail(std::string(kOnlyHttpsExternal));
  return parsed->href();
}

}  // namespace zdz::url
