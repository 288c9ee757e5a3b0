#include "media/media_hash.hpp"

#include <cerrno>

#include "core/crypto.hpp"
#include "core/page_buffer.hpp"

namespace zdz::media::hash {

files::IoResult<StreamDigest> hash_open_file(files::FileOps& fs, int fd) {
  PageBuffer buffer(kReadBlock);
  crypto::Sha256 sha;
  StreamDigest out;
  for (;;) {
    auto got = fs.read(fd, buffer.data(), buffer.size());
    if (!got) {
      if (got.error().code == EINTR) continue;
      return tl::unexpected(got.error());
    }
    if (*got == 0) break;
    sha.update(buffer.bytes(*got));
    out.bytes += *got;
  }
  out.hex = sha.finish_hex();
  return out;
}

}  // namespace zdz::media::hash
