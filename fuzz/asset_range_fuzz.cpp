// The asset scheme's `Range` header parser against any bytes: it never crashes, every
// range it resolves lies inside the file and within the size limit, and the ranges an
// answer carries are at most kMaxRanges, disjoint, and never more bytes than the file.
// Seeds: fuzz/seeds/asset_range (8 bytes of file length, big-endian, then the header).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "context/asset_range.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length = (length << 8) | data[i];
  length %= 1ull << 40;
  std::string_view header(reinterpret_cast<const char*>(data + 8), size - 8);
  auto specs = zdz::context::parse_range_header(header);
  if (!specs) return 0;
  if (specs->empty()) std::abort();
  for (const auto& spec : *specs) {
    auto range = zdz::context::resolve_range(spec, length);
    if (!range) continue;
    if (range->start > range->end || range->end >= length) std::abort();
    if (range->end - range->start + 1 > zdz::context::kMaxRangeBytes) std::abort();
  }
  auto planned = zdz::context::plan_ranges(*specs, length);
  if (!planned) return 0;
  if (planned->empty() || planned->size() > zdz::context::kMaxRanges) std::abort();
  std::vector<zdz::context::ByteRange> sorted = *planned;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0 && sorted[i].start <= sorted[i - 1].end) std::abort();
    total += sorted[i].end - sorted[i].start + 1;
  }
  if (total > length) std::abort();
  return 0;
}
