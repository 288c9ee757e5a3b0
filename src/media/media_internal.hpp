#pragma once
// What the media modules share among themselves: the build identity table and the name
// cleaning that keeps "." and "..".

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/media.hpp"

namespace zdz::media {

// What a test edition pins: its short name for sentences and the front-end profile it
// must be built with.
struct EditionRow {
  std::string_view short_name;
  EditionFrontendProfile pinned;
};

struct NamespaceRow {
  std::string_view identifier;
  std::span<const std::string_view> product_names;  // accepted exactly
  std::string_view media_namespace;
  const EditionRow* edition = nullptr;  // none for the standard build
};

// The row of an identifier, compared byte for byte; null when there is none.
const NamespaceRow* namespace_row(std::string_view identifier);

// clean_media_name without the last rule: "." and ".." come back as they are, for the
// callers that refuse them. Empty input cleans to `fallback`.
std::string clean_media_name_keeping_dots(std::string_view name, std::string_view fallback);

}  // namespace zdz::media
