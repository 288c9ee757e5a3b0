// The asset scheme's `Range` header parser against any bytes: it never crashes, and every
// range it resolves lies inside the file and within the size limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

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
  return 0;
}
