/*
 * Reads a header in two steps: parse_range_header splits the text and hands each item to
 * parse_item, and resolve_range later fits one resulting spec to a file length. Parsing checks
 * syntax only, so "9-5" parses and is turned down when resolved. One bad item rejects the whole
 * header, not just that item.
 */
#include "core/http_range.hpp"

#include <limits>

#include "core/text.hpp"

namespace zdz::http {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> parse_number(std::string_view digits, RangeSyntax syntax) {
  if (syntax == RangeSyntax::kSingle && !digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With
    // 1844674407370955161 read so far, a next digit 5 just fits the 64-bit maximum, while 6 lowers
    // the bound by one and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::optional<RangeSpec> parse_item(std::string_view item, RangeSyntax syntax) {
  const bool blanks = syntax == RangeSyntax::kList;
  // Splits at the first dash; a second one lands in the right part and fails as a non-digit, so
  // "1-2-3" is refused.
  std::size_t dash = item.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = item.substr(0, dash);
  std::string_view b = item.substr(dash + 1);
  if (blanks) {
    a = trim(a);
    b = trim(b);
  }
  RangeSpec spec;
  if (a.empty()) {
    // A lone "-" ends here too: both sides are empty, and an empty number is refused.
    spec.last = parse_number(b, syntax);
    if (!spec.last) return std::nullopt;
    return spec;
  }
  spec.first = parse_number(a, syntax);
  if (!spec.first) return std::nullopt;
  if (!b.empty()) {
    spec.last = parse_number(b, syntax);
    if (!spec.last) return std::nullopt;
  }
  return spec;
}

}  // namespace

std::optional<std::vector<RangeSpec>> parse_range_header(std::string_view header, RangeSyntax syntax) {
  if (syntax == RangeSyntax::kSingle) {
    constexpr std::string_view kUnit = "bytes=";
    if (!header.starts_with(kUnit)) return std::nullopt;
    // A comma is not a digit, so a list such as "0-1,5-6" fails here.
    auto spec = parse_item(header.substr(kUnit.size()), syntax);
    if (!spec) return std::nullopt;
    return std::vector<RangeSpec>{*spec};
  }
  header = trim(header);
  std::size_t eq = header.find('=');
  if (eq == std::string_view::npos ||
      !text::equals_ascii_case_insensitive(trim(header.substr(0, eq)), "bytes")) {
    return std::nullopt;
  }
  std::string_view rest = header.substr(eq + 1);
  std::vector<RangeSpec> specs;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    // Empty list elements are allowed between commas, as the header's grammar says.
    if (!item.empty()) {
      auto spec = parse_item(item, syntax);
      if (!spec) return std::nullopt;
      specs.push_back(*spec);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (specs.empty()) return std::nullopt;
  return specs;
}

std::optional<ByteRange> resolve_range(const RangeSpec& spec, std::uint64_t length) {
  ByteRange range;
  if (!spec.first) {
    std::uint64_t count = spec.last.value_or(0);
    if (count == 0 || length == 0) return std::nullopt;
    // For 1000 bytes, "-500" gives 500 to 999; comparing first keeps the subtraction from
    // wrapping.
    range.start = count >= length ? 0 : length - count;
    range.end = length - 1;
    return range;
  }
  range.start = *spec.first;
  if (range.start >= length) return std::nullopt;
  if (spec.last && *spec.last < range.start) return std::nullopt;
  // The start check above ensures length is at least 1, so length - 1 cannot wrap.
  range.end = spec.last && *spec.last < length ? *spec.last : length - 1;
  return range;
}

}  // namespace zdz::http
