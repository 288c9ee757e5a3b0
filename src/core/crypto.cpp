#include "core/crypto.hpp"

#include <algorithm>
#include <limits>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/panic.hpp"

namespace zdz::crypto {
namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

MdCtx new_md_ctx() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) zdz::panic("out of memory for a digest");
  return ctx;
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

struct Sha256::Impl {
  MdCtx ctx = new_md_ctx();
  void start() {
    if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) zdz::panic("SHA-256 is unavailable");
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { impl_->start(); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) { update(as_bytes(bytes)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size()) != 1) zdz::panic("SHA-256 update failed");
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned length = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
    zdz::panic("SHA-256 finish failed");
  }
  impl_->start();
  return digest;
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

Sha256Digest sha256(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  // OpenSSL reads a null key as "keep the previous key"; an empty key needs a real
  // pointer to mean the empty key.
  static const unsigned char kEmpty = 0;
  const unsigned char* key_data = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) zdz::panic("HMAC key too long");
  Sha256Digest mac{};
  unsigned length = 0;
  const unsigned char* message_data =
      message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
  if (HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()), message_data, message.size(), mac.data(),
           &length) == nullptr ||
      length != mac.size()) {
    zdz::panic("HMAC-SHA-256 failed");
  }
  return mac;
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::string_view message,
                    std::span<const std::uint8_t> signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  static const unsigned char kEmpty = 0;
  const unsigned char* data = message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
  MdCtx ctx = new_md_ctx();
  bool valid = key && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
               EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data, message.size()) == 1;
  // A refused signature leaves entries in this thread's OpenSSL error queue; clear
  // them so they are not mistaken later for the cause of an unrelated failure.
  if (!valid) ERR_clear_error();
  return valid;
}

void fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    std::size_t chunk = std::min<std::size_t>(out.size(), std::numeric_limits<int>::max());
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      zdz::panic("the system's secure random generator failed");
    }
    out = out.subspan(chunk);
  }
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  fill_random(bytes);
  return bytes;
}

}  // namespace zdz::crypto
