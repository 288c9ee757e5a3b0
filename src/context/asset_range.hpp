#pragma once
// The `Range` request header of the asset scheme ("bytes=0-99, 200-, -500").

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/http_range.hpp"

namespace zdz::context {

// The header is read as a list (`http::RangeSyntax::kList`).
using http::ByteRange;
using http::parse_range_header;
using http::RangeSpec;

inline constexpr std::uint64_t kMaxRangeBytes = 1'024'000;

// The range against a file of `length` bytes: an end past the last byte is the last byte,
// a suffix longer than the file is the whole file, and the result is cut to
// kMaxRangeBytes. None when it cannot be satisfied: its start at or past the end of the
// file, its end before its start, or an empty suffix.
std::optional<ByteRange> resolve_range(const RangeSpec& spec, std::uint64_t length);

// A media player asks for one range, rarely a few; more is an attempt to make one
// request cost many times the file.
inline constexpr std::size_t kMaxRanges = 16;

// The ranges to answer for a header's ranges, in the header's order: each resolved
// against the file, the unsatisfiable ones dropped. None, to be answered as
// unsatisfiable, when nothing is left, when the header lists more than kMaxRanges
// ranges, or when two of the ranges left overlap (a repeated range included), so an
// answer never carries a byte of the file twice.
std::optional<std::vector<ByteRange>> plan_ranges(const std::vector<RangeSpec>& specs, std::uint64_t length);

}  // namespace zdz::context
