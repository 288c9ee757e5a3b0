/*
 * Decodes percent escapes to bytes in one pass; a `%` without two hex digits either fails the
 * whole text or stays literal.
 */
#include "core/percent.hpp"

#include "core/text.hpp"

namespace zdz::text {

std::optional<std::string> percent_decode(std::string_view text, StrayPercent stray) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      // Skips both digits, so output is never decoded again: `%2541` gives `%41`.
      i += 2;
    } else if (text[i] == '%' && stray == StrayPercent::kRefused) {
      return std::nullopt;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Dereferencing is sound because only kRefused returns nullopt.
std::string percent_decode(std::string_view text) { return *percent_decode(text, StrayPercent::kKept); }

}  // namespace zdz::text
