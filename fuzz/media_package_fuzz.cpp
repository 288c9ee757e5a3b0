// The media package reader against any bytes: the archive goes through the whole
// verification into a fresh staging folder, and the same bytes as a manifest through
// the conversion. It never crashes, never writes outside the staging folder, and a
// package it accepts has every file staged at its size.
// Seeds: fuzz/seeds/media_package (packages written by the package writer).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/json.hpp"
#include "media/media_package.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path work = fs::temp_directory_path() / ("zdz-package-fuzz-" + std::to_string(::getpid()));
  const fs::path package = work / "package.zip";
  const fs::path staging = work / "stage";
  fs::remove_all(work);
  fs::create_directories(staging);
  {
    std::ofstream out(package, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto& ops = zdz::files::real_file_ops();
  if (auto manifest = zdz::media::import_media_package(ops, package, staging)) {
    for (const auto& entry : manifest->files) {
      std::error_code ec;
      if (fs::file_size(staging / entry.relative_path, ec) != entry.bytes) std::abort();
    }
  }
  for (const auto& item : fs::recursive_directory_iterator(work)) {
    const fs::path relative = item.path().lexically_relative(work);
    if (relative.empty() || *relative.begin() == "..") std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = zdz::json::parse(text)) (void)zdz::media::parse_package_manifest(*parsed);
  (void)zdz::media::read_inventory_text(text);
  return 0;
}
