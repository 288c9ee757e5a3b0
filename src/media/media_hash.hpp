#pragma once
// SHA-256 as the media library uses it: streamed through one 64 KiB buffer, written as
// lower-case hexadecimal. Internal to the media folder.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/files.hpp"

namespace zdz::media::hash {

inline constexpr std::size_t kReadBlock = 65536;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  // Lower-case hexadecimal digest; the object is spent afterwards.
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view bytes);

// Hashes what is left of an open file from its current position, reading 64 KiB at a
// time. Gives the digest and the number of bytes read, or the read's error.
struct StreamDigest {
  std::string hex;
  std::uint64_t bytes = 0;
};
files::IoResult<StreamDigest> hash_open_file(files::FileOps& fs, int fd);

}  // namespace zdz::media::hash
