#pragma once
// Digests, message authentication, signature checks and secure random bytes, on
// OpenSSL. Every function here may be called from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zdz::crypto {

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// A SHA-256 digest fed piece by piece. One object belongs to one thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything fed since construction or the last finish; the object
  // then starts over, empty.
  Sha256Digest finish();
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// HMAC-SHA-256 of `message` under `key` (any length, empty included).
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// True only when `signature` is a valid Ed25519 signature (RFC 8032) of `message`
// under `public_key`. A key that is not 32 bytes or a signature that is not 64 bytes
// is simply not valid, nor is a key that `ed25519_public_key_is_valid` refuses, a
// signature whose R does not decode by `ed25519_decode_point`, or one whose S is not
// below the group order L.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::string_view message,
                    std::span<const std::uint8_t> signature);

// A point of the Ed25519 curve by its coordinates, little-endian, each below p = 2^255 - 19.
struct Ed25519Point {
  std::array<std::uint8_t, 32> x{};
  std::array<std::uint8_t, 32> y{};
};

// The point 32 bytes encode, decoded strictly (RFC 8032 section 5.1.3): none when the
// input is not 32 bytes, its y is not below p, no x fits the curve, or x is 0 with the
// sign bit set. So every point has exactly one encoding that decodes.
std::optional<Ed25519Point> ed25519_decode_point(std::span<const std::uint8_t> encoded);

// True when the 32 bytes decode strictly to a point whose order is not a divisor of 8:
// a key of small order lets a signature made without any private key verify.
bool ed25519_public_key_is_valid(std::span<const std::uint8_t> public_key);

// Fills `out` from the system's secure generator. Raises a panic when the generator
// gives nothing: no caller can go on safely without randomness.
void fill_random(std::span<std::uint8_t> out);
std::vector<std::uint8_t> random_bytes(std::size_t count);

// The bytes of a text, for the span overloads.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace zdz::crypto
