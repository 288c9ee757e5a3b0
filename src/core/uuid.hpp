#pragma once
// UUIDs: new random (version 4) ones in canonical text, and reading of the usual
// text forms. Any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zdz {

// Sentences of the parser; `{}` is the length or the character and its position.
inline constexpr std::string_view kUuidBadLength =
    "invalid UUID length {}: expected 32, 36, 38 or 45 characters";  // "... length {length} ..."
inline constexpr std::string_view kUuidBadCharacter =
    "invalid character `{}` at position {} of the UUID";  // "`{character}` at position {position}"
inline constexpr std::string_view kUuidBadGroups =
    "invalid UUID group layout: expected 8-4-4-4-12 hex digits";
inline constexpr std::string_view kUuidBadFrame =
    "invalid UUID: expected braces around it or the prefix `urn:uuid:`";

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  Uuid() = default;  // the nil UUID
  explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A new random version-4 (RFC 4122 variant) UUID from the secure generator.
  static Uuid new_v4();

  const Bytes& bytes() const { return bytes_; }
  // The version nibble (4 for new_v4).
  unsigned version() const { return bytes_[6] >> 4; }
  // Canonical form: 36 characters, lower-case hex, hyphens after 8, 12, 16 and 20 digits.
  std::string to_string() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

// A parsed UUID with the text it was read from, unchanged.
struct ParsedUuid {
  Uuid uuid;
  std::string text;
};

// Reads any of the four forms, hex digits in either case:
// "67e55044-10b1-426f-9247-bb680e5fe0c8", "67e5504410b1426f9247bb680e5fe0c8",
// "{67e55044-10b1-426f-9247-bb680e5fe0c8}" and "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"
// (the prefix in either case too, unless the options ask for it in lower case only).
// Any version. Fails with one of the sentences above.
struct UuidParseOptions {
  bool lower_case_urn_prefix = false;  // "urn:uuid:" exactly; "URN:UUID:" refused
};
Result<ParsedUuid> parse_uuid(std::string_view text, UuidParseOptions options = {});

// True only for the canonical form exactly (what Uuid::to_string gives), any version.
bool is_canonical_uuid(std::string_view text);

// Shorthand for Uuid::new_v4().to_string().
std::string new_uuid_v4_text();

}  // namespace zdz
