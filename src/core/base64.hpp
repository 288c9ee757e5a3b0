#pragma once
// Standard base64 (alphabet A-Z a-z 0-9 + /, with "=" padding), strict in what it
// reads: the only text accepted is exactly what encoding some bytes produces.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zdz {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// The decoded bytes, or nothing when `text` is not canonical base64: a character
// outside the alphabet (white space and line ends included), a length that is not a
// multiple of four, missing or misplaced padding, or padding bits that are not zero.
// Callers answer their own sentence.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace zdz
