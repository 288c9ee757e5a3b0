/*
 * Draws bytes from the crypto module and shapes them into one 64-bit number or into hexadecimal
 * text.
 */
#include "context/random.hpp"

#include <span>
#include <vector>

#include "core/crypto.hpp"

namespace zdz::context {

// Nonces and multipart boundaries come from the program's one secure generator.

std::uint64_t random_u64() {
  std::uint8_t bytes[8];
  crypto::fill_random(std::span<std::uint8_t>(bytes, sizeof bytes));
  std::uint64_t value = 0;
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw = crypto::random_bytes(bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : raw) {
    // High half first, so 0x0A gives "0a"; the text is twice as long as the byte count.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace zdz::context
