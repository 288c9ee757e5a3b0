#pragma once
// The content type a server sends for a file, looked up by its extension in the table
// that server is given: each server keeps its own table, and they all look up alike.

#include <span>
#include <string_view>

namespace zdz::http {

struct ContentTypeEntry {
  std::string_view extension;  // without the dot, in small letters
  std::string_view type;
};

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// Whether an extension must match a table's in case too.
enum class ExtensionCase { kIgnored, kExact };

// The type `table` gives `extension` (without the dot), the first entry that matches;
// kOctetStream for an extension the table does not hold, an empty one included.
std::string_view content_type_for_extension(std::span<const ContentTypeEntry> table,
                                            std::string_view extension,
                                            ExtensionCase match = ExtensionCase::kIgnored);

}  // namespace zdz::http
