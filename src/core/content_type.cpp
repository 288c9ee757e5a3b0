/*
 * Scans the table from the front and returns at the first match, so order decides between
 * duplicates.
 */
#include "core/content_type.hpp"

#include "core/text.hpp"

namespace zdz::http {

std::string_view content_type_for_extension(std::span<const ContentTypeEntry> table,
                                            std::string_view extension, ExtensionCase match) {
  // Leaves before the scan, so a table entry with an empty extension can't match.
  if (extension.empty()) return kOctetStream;
  for (const ContentTypeEntry& entry : table) {
    const bool same = match == ExtensionCase::kExact
                          ? entry.extension == extension
                          : text::equals_ascii_case_insensitive(entry.extension, extension);
    if (same) return entry.type;
  }
  return kOctetStream;
}

}  // namespace zdz::http
