/*
 * Turns the ranges of a request into byte spans of one file: each is resolved and capped alone,
 * then the set is accepted or refused whole.
 */
#include "context/asset_range.hpp"

#include <algorithm>

namespace zdz::context {

std::optional<ByteRange> resolve_range(const RangeSpec& spec, std::uint64_t length) {
  auto range = http::resolve_range(spec, length);
  // Ends are inclusive, so a range from 0 is cut to end at 1,023,999.
  if (range && range->end - range->start >= kMaxRangeBytes) range->end = range->start + kMaxRangeBytes - 1;
  return range;
}

std::optional<std::vector<ByteRange>> plan_ranges(const std::vector<RangeSpec>& specs, std::uint64_t length) {
  if (specs.size() > kMaxRanges) return std::nullopt;
  std::vector<ByteRange> ranges;
  for (const RangeSpec& spec : specs) {
    if (auto range = context::resolve_range(spec, length)) ranges.push_back(*range);
  }
  if (ranges.empty()) return std::nullopt;
  // Sorting a copy keeps the request's order for the answer; once sorted, checking neighbours
  // finds any overlap.
  std::vector<ByteRange> by_start = ranges;
  std::sort(by_start.begin(), by_start.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < by_start.size(); ++i) {
    if (by_start[i].start <= by_start[i - 1].end) return std::nullopt;
  }
  return ranges;
}

}  // namespace zdz::context
