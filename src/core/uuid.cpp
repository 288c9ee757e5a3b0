/*
 * Creates and reads 16-byte UUIDs. parse_uuid picks the form by length alone, strips the frame and
 * hands the remaining 32 or 36 characters to read_digits, which fills the bytes and reports
 * positions in the caller's whole text. New UUIDs go the other way: new_v4 fills the bytes from
 * crypto, and to_string adds the hyphens. is_canonical_uuid checks the characters directly and
 * builds no value.
 */
#include "core/uuid.hpp"

#include <span>

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace zdz {
namespace {

using text::hex_value;

// The character at `at` for a sentence: printable ASCII as itself, other bytes in hex.
std::string shown(char c) {
  auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) return std::string(1, c);
  return fmt::format("\\x{:02x}", byte);
}

// Reads 32 hex digits from `body`, which holds them plain or in 8-4-4-4-12 groups;
// `offset` is where `body` starts in the whole text, for the sentences.
Result<Uuid::Bytes> read_digits(std::string_view body, std::size_t offset) {
  // parse_uuid passes 32 or 36 characters, so the loop meets at most 32 digit places and `digit /
  // 2` stays below 16.
  const bool hyphenated = body.size() == 36;
  Uuid::Bytes bytes{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') {
        // A hex digit where a hyphen belongs means shifted groups, so the layout sentence is given
        // instead of the one about a bad character.
        if (hex_value(c) >= 0) return fail(std::string(kUuidBadGroups));
        return fail(fmt::runtime(kUuidBadCharacter), shown(c), offset + i);
      }
      continue;
    }
    int v = hex_value(c);
    if (v < 0) {
      if (c == '-') return fail(std::string(kUuidBadGroups));
      return fail(fmt::runtime(kUuidBadCharacter), shown(c), offset + i);
    }
    // Even digits fill the high half of a byte, odd ones the low half: '6' then '7' gives 0x60,
    // then 0x67.
    bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return bytes;
}

}  // namespace

Uuid Uuid::new_v4() {
  Bytes bytes{};
  crypto::fill_random(bytes);
  // The version goes in the high four bits and the low four stay random: 0xab becomes 0x4b.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  // The variant is the top two bits, 10: 0xff becomes 0xbf.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  std::string hex = crypto::to_hex(bytes_);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

Result<ParsedUuid> parse_uuid(std::string_view text, UuidParseOptions options) {
  std::string_view body;
  std::size_t offset = 0;
  switch (text.size()) {
    case 32:
    case 36:
      body = text;
      break;
    case 38:
      if (text.front() != '{' || text.back() != '}') return fail(std::string(kUuidBadFrame));
      body = text.substr(1, 36);
      offset = 1;
      break;
    case 45:
      if (options.lower_case_urn_prefix
              ? text.substr(0, 9) != "urn:uuid:"
              : !text::equals_ascii_case_insensitive(text.substr(0, 9), "urn:uuid:")) {
        return fail(std::string(kUuidBadFrame));
      }
      body = text.substr(9);
      offset = 9;
      break;
    default:
      return fail(fmt::runtime(kUuidBadLength), text.size());
  }
  auto bytes = read_digits(body, offset);
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  return ParsedUuid{Uuid(*bytes), std::string(text)};
}

bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string new_uuid_v4_text() { return Uuid::new_v4().to_string(); }

}  // namespace zdz
