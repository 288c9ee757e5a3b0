/*
 * Streams an open descriptor through SHA-256 one piece at a time, counting the bytes as it goes,
 * so memory use stays at one block whatever the file's size.
 */
#include "media/media_hash.hpp"

#include "core/crypto.hpp"
#include "core/files_util.hpp"
#include "core/page_buffer.hpp"

namespace zdz::media::hash {

files::IoResult<StreamDigest> hash_open_file(files::FileOps& fs, int fd) {
  PageBuffer buffer(kReadBlock);
  crypto::Sha256 sha;
  StreamDigest out;
  auto read = files::read_pieces(fs, fd, buffer.space(), [&](std::string_view piece) {
    sha.update(piece);
    out.bytes += piece.size();
    return true;
  });
  if (!read) return tl::unexpected(read.error());
  out.hex = sha.finish_hex();
  return out;
}

}  // namespace zdz::media::hash
