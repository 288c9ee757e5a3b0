/*
 * Converts text between UTF-8 and code points and answers small questions about names, paths and
 * digests, keeping no state between calls. Decoding, trimming, validation and path conversion are
 * handed to the core text functions, while encoding, the white space test, the digest test and the
 * prefix test are worked out here.
 */
#include "media/media_text.hpp"

#include "core/text.hpp"

namespace zdz::media::text {

// The repair pass runs before decoding, so ill-formed input reaches the decoder already replaced;
// the empty string is only the fallback if decoding still fails.
std::u32string decode_lossy(std::string_view text) {
  auto decoded = zdz::text::decode_utf8(zdz::text::utf8_lossy(text));
  return decoded ? std::move(*decoded) : std::u32string();
}

// The first byte carries the sequence length and the top bits, each later byte six more bits.
// U+00E9 becomes C3 A9, and U+20AC becomes E2 82 AC.
std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) { return zdz::text::trim_white_space(text); }

bool is_blank(std::string_view text) { return trim(text).empty(); }

bool is_valid_utf8(std::string_view text) { return zdz::text::is_valid_utf8(text); }

std::string path_text(const std::filesystem::path& path) { return zdz::text::path_to_text_lossy(path); }

// A trailing slash in `relative` yields an empty last component, so the result then ends with
// `separator`.
std::string join_components(const std::filesystem::path& relative, char separator) {
  std::string out;
  for (const auto& part : relative) {
    if (!out.empty()) out.push_back(separator);
    out += path_text(part);
  }
  return out;
}

bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// `substr` clamps the length, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace zdz::media::text
