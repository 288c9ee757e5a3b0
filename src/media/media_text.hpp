#pragma once
// Text rules the media library shares between its modules, on top of core/text.hpp.
// Internal to the media folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace zdz::media::text {

// The code points of a text, every ill-formed part replaced by U+FFFD.
std::u32string decode_lossy(std::string_view text);
std::string encode_utf8(std::u32string_view text);

// Unicode's White_Space property, for splitting a name into words.
bool is_white_space(char32_t c);
// Removes leading and trailing Unicode white space.
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);
bool is_valid_utf8(std::string_view text);

// A path as text, with every ill-formed part replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
// The components of a relative path joined with `separator`.
std::string join_components(const std::filesystem::path& relative, char separator);

bool is_hex_digest(std::string_view text);  // exactly 64 hexadecimal digits, either case
using ::zdz::text::ascii_lower;
bool starts_with(std::string_view text, std::string_view prefix);

}  // namespace zdz::media::text
