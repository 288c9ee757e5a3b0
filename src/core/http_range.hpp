#pragma once
// The `Range` request header ("bytes=0-99, 200-, -500"), read once for every server
// that answers byte ranges. Each server decides what it answers (206, 416, the whole
// file) from what is read here.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zdz::http {

// One range as the header wrote it, before it meets the file's length.
struct RangeSpec {
  std::optional<std::uint64_t> first;  // none for a suffix range "-N"
  std::optional<std::uint64_t> last;   // none for an open range "N-"; the count N of a suffix
};

// How a server reads the header.
enum class RangeSyntax {
  // A list: the unit in any case, blanks around the parts, empty list elements
  // skipped ("Bytes = 0-1,, 5-").
  kList,
  // Exactly "bytes=" and one range without blanks; each number may carry a leading "+".
  kSingle,
};

// The ranges of a header, in order; none when it cannot be read (another unit, a
// missing "-", a number too large, an empty list).
std::optional<std::vector<RangeSpec>> parse_range_header(std::string_view header,
                                                         RangeSyntax syntax = RangeSyntax::kList);

// A satisfiable range of a file, both ends inclusive.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The range against a file of `length` bytes: an end past the last byte is the last
// byte, a suffix longer than the file is the whole file. None when it cannot be
// satisfied: its start at or past the end of the file, its end before its start, or an
// empty suffix.
std::optional<ByteRange> resolve_range(const RangeSpec& spec, std::uint64_t length);

}  // namespace zdz::http
