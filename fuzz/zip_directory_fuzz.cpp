// The central directory reading against any bytes, as an archive in memory: it never
// crashes or reads outside the archive, every entry it gives lies inside the archive,
// and a layout it accepts has no two members over the same bytes.
// Seeds: fuzz/seeds/media_package (packages written by the package writer).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/zip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string archive(reinterpret_cast<const char*>(data), size);
  const zdz::zip::ReadAt read = [&archive](std::uint64_t offset,
                                           std::size_t length) -> zdz::Result<std::string> {
    if (offset >= archive.size()) return std::string();
    return archive.substr(static_cast<std::size_t>(offset), length);
  };
  auto directory = zdz::zip::read_central_directory(read, archive.size());
  if (!directory) return 0;
  if (directory->offset > archive.size()) std::abort();
  if (!zdz::zip::check_member_layout(read, *directory)) return 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  for (const auto& entry : directory->entries) {
    if (entry.local_offset + 30 + entry.compressed_size > directory->offset) std::abort();
    spans.emplace_back(entry.local_offset, entry.local_offset + 30 + entry.compressed_size);
  }
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[i - 1].second) std::abort();
  }
  // The same bytes through libzip with the check in front of it.
  (void)zdz::zip::ZipReader::open_bytes(std::make_shared<const std::string>(archive));
  return 0;
}
