#include "media/media_hash.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace zdz::media::hash {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(impl_->ctx);
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(const void* data, std::size_t size) {
  if (size != 0) EVP_DigestUpdate(impl_->ctx, data, size);
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(impl_->ctx, digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.finish_hex();
}

files::IoResult<StreamDigest> hash_open_file(files::FileOps& fs, int fd) {
  std::vector<unsigned char> buffer(kReadBlock);
  Sha256 sha;
  StreamDigest out;
  for (;;) {
    auto got = fs.read(fd, buffer.data(), buffer.size());
    if (!got) {
      if (got.error().code == EINTR) continue;
      return tl::unexpected(got.error());
    }
    if (*got == 0) break;
    sha.update(buffer.data(), *got);
    out.bytes += *got;
  }
  out.hex = sha.finish_hex();
  return out;
}

}  // namespace zdz::media::hash
