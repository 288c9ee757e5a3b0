#pragma once
// Unpredictable numbers for nonces and multipart boundaries.

#include <cstdint>
#include <string>

namespace zdz::context {

std::uint64_t random_u64();
// `bytes` random bytes as lower-case hexadecimal.
std::string random_hex(std::size_t bytes);

}  // namespace zdz::context
