#include "context/asset_range.hpp"

#include <algorithm>
#include <limits>

#include "context/text.hpp"

namespace zdz::context {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> parse_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

std::optional<std::vector<RangeSpec>> parse_range_header(std::string_view header) {
  header = trim(header);
  std::size_t eq = header.find('=');
  if (eq == std::string_view::npos || !equals_ignoring_ascii_case(trim(header.substr(0, eq)), "bytes")) {
    return std::nullopt;
  }
  std::string_view rest = header.substr(eq + 1);
  std::vector<RangeSpec> specs;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    // Empty list elements are allowed between commas, as the header's grammar says.
    if (!item.empty()) {
      std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      std::string_view a = trim(item.substr(0, dash));
      std::string_view b = trim(item.substr(dash + 1));
      RangeSpec spec;
      if (a.empty()) {
        auto count = parse_number(b);
        if (!count) return std::nullopt;
        spec.last = count;
      } else {
        spec.first = parse_number(a);
        if (!spec.first) return std::nullopt;
        if (!b.empty()) {
          spec.last = parse_number(b);
          if (!spec.last) return std::nullopt;
        }
      }
      specs.push_back(spec);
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
    range.start = count >= length ? 0 : length - count;
    range.end = length - 1;
  } else {
    range.start = *spec.first;
    if (range.start >= length) return std::nullopt;
    if (spec.last && *spec.last < range.start) return std::nullopt;
    range.end = spec.last && *spec.last < length ? *spec.last : length - 1;
  }
  if (range.end - range.start >= kMaxRangeBytes) range.end = range.start + kMaxRangeBytes - 1;
  return range;
}

std::optional<std::vector<ByteRange>> plan_ranges(const std::vector<RangeSpec>& specs, std::uint64_t length) {
  if (specs.size() > kMaxRanges) return std::nullopt;
  std::vector<ByteRange> ranges;
  for (const RangeSpec& spec : specs) {
    if (auto range = resolve_range(spec, length)) ranges.push_back(*range);
  }
  if (ranges.empty()) return std::nullopt;
  std::vector<ByteRange> by_start = ranges;
  std::sort(by_start.begin(), by_start.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < by_start.size(); ++i) {
    if (by_start[i].start <= by_start[i - 1].end) return std::nullopt;
  }
  return ranges;
}

}  // namespace zdz::context
