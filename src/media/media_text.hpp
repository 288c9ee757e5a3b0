#pragma once
// Text rules the media library shares between its modules: UTF-8 reading, Unicode
// white space, and paths as text. Internal to the media folder.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zdz::media::text {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes UTF-8; every byte that does not start a valid sequence becomes U+FFFD.
// `valid` (when given) tells whether the whole text was valid.
std::u32string decode_utf8(std::string_view text, bool* valid = nullptr);
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view text);
bool is_valid_utf8(std::string_view text);

// Unicode's White_Space property.
bool is_white_space(char32_t c);
// Removes leading and trailing Unicode white space.
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);

// A path as text, with every invalid sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
// The components of a relative path joined with `separator`.
std::string join_components(const std::filesystem::path& relative, char separator);

bool is_hex_digest(std::string_view text);  // exactly 64 hexadecimal digits, either case
std::string ascii_lower(std::string_view text);
bool starts_with(std::string_view text, std::string_view prefix);

}  // namespace zdz::media::text
