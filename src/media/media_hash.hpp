#pragma once
// Hashing an open file as the media library does it: streamed through one 64 KiB
// buffer, SHA-256 in lower-case hexadecimal. Internal to the media folder.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/files.hpp"

namespace zdz::media::hash {

inline constexpr std::size_t kReadBlock = 65536;

// The digest and the number of bytes read from the descriptor's current position to
// its end, or the read's error.
struct StreamDigest {
  std::string hex;
  std::uint64_t bytes = 0;
};
files::IoResult<StreamDigest> hash_open_file(files::FileOps& fs, int fd);

}  // namespace zdz::media::hash
