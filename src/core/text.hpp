#pragma once
// Text in UTF-8: checked decoding, Unicode white-space trimming, full Unicode
// lower-casing, and lossy conversion of bytes and paths for display; and the small
// ASCII helpers of protocols and file names (case, hex digits, JSON Pointer tokens).
// Any thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zdz::text {

// Sentences of the decoder; `{}` are the sequence length and the byte index.
inline constexpr std::string_view kInvalidUtf8 =
    "invalid utf-8 sequence of {} bytes from index {}";  // "... of {length} bytes from index {index}"
inline constexpr std::string_view kIncompleteUtf8 =
    "incomplete utf-8 byte sequence from index {}";  // "{index}"

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF, no cut-off sequence.
bool is_valid_utf8(std::string_view bytes);

// The code points of `bytes`, or the sentence naming the first ill-formed sequence
// (its byte index, and its length unless the text ends inside it).
Result<std::u32string> decode_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence (each maximal ill-formed part) replaced by
// U+FFFD; well-formed text comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// A path's bytes as text for messages and listings, ill-formed parts replaced by U+FFFD.
std::string path_to_text_lossy(const std::filesystem::path& path);

// `text` without leading and trailing characters of the Unicode White_Space property
// (space, tab, line ends, U+0085, no-break space, U+2000..U+200A, U+3000, ...).
// The result views `text`. An ill-formed byte is not white space and stops the trim.
std::string_view trim_white_space(std::string_view text);

// Full Unicode lower-casing, independent of any locale: one character may become
// several ("İ" gives "i̇"), and a capital sigma at a word's end becomes "ς". Ill-formed
// input is first made well-formed as by utf8_lossy.
std::string to_lower(std::string_view text);

// ASCII lower-casing: A-Z become a-z and every other byte stays as it is, so UTF-8
// text passes unchanged outside ASCII. For names that protocols and file systems
// compare without case (schemes, hosts, header names, hex digests, extensions).
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);

// Equal after `ascii_lower` of both sides.
bool equals_ascii_case_insensitive(std::string_view a, std::string_view b);

// 0 to 15 for a hexadecimal digit of either case, -1 for any other byte.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends "/" and `token` as a JSON Pointer reference token: "~" becomes "~0" and
// "/" becomes "~1", nothing else changes.
void append_pointer_token(std::string& pointer, std::string_view token);

}  // namespace zdz::text

namespace zdz::text {

// Names taken from outside and echoed in a sentence are cut to this many bytes.
inline constexpr std::size_t kMaxEchoedBytes = 200;

// `text` as it is when it has at most `max_bytes` bytes; otherwise its first bytes up
// to a character boundary within `max_bytes`, followed by "…", so a sentence that
// names it stays short whatever was sent.
std::string bounded_for_sentence(std::string_view text, std::size_t max_bytes = kMaxEchoedBytes);

}  // namespace zdz::text
