#pragma once
// What the media modules share among themselves: the build identity table, the name
// cleaning that keeps "." and "..", and the reading of request records.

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

// Reading records from JSON with the reader's complaints ("missing field `url`",
// "invalid type: integer `5`, expected a string"). Null counts as absent.
namespace record {
std::string describe(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
// Looks a field up in the object form or, by position, in the array form.
const Json* field(const Json& value, std::string_view key, std::size_t position);
Result<std::optional<std::string>> optional_string(const Json* value);
Result<std::optional<std::uint64_t>> optional_u64(const Json* value);
Result<std::optional<std::vector<std::string>>> optional_strings(const Json* value);
Result<std::string> required_string(const Json* value, std::string_view key);
// Refuses what is neither an object nor an array.
Result<void> expect_record(const Json& value, std::string_view name);
}  // namespace record

}  // namespace zdz::media
