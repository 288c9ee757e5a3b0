// Feeds arbitrary bytes to the strict Ed25519 point decoding and to the signature check
// built on it. The first 32 bytes are the key, the next 64 a signature, the rest the
// message. A point that decodes must give back the bytes it came from (one encoding per
// point), and no key the decoding refuses may ever verify.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/crypto.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto key = input.first(size < 32 ? size : 32);
  const auto point = zdz::crypto::ed25519_decode_point(key);
  const bool valid = zdz::crypto::ed25519_public_key_is_valid(key);
  check(!valid || point.has_value());
  if (point) {
    check(key.size() == 32);
    for (std::size_t i = 0; i < 31; ++i) check(point->y[i] == key[i]);
    check(point->y[31] == (key[31] & 0x7f));
    check((point->x[0] & 1) == (key[31] >> 7));
    check(point->x[31] <= 0x7f);
  }
  if (size >= 96) {
    const auto signature = input.subspan(32, 64);
    const std::string_view message(reinterpret_cast<const char*>(data) + 96, size - 96);
    const bool verified = zdz::crypto::ed25519_verify(key, message, signature);
    check(!verified || valid);
  }
  return 0;
}
