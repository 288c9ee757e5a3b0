/*
 * Wraps OpenSSL's digests, HMAC, Ed25519 checks and random bytes, and adds strict point decoding
 * that OpenSSL's own verification does not do. Curve holds the constants and the modular
 * arithmetic; the point functions and ed25519_verify each build one for the call, so threads share
 * no scratch state. Verification runs the strict checks first and hands the signature to OpenSSL
 * after they pass. Bad input comes back as false or an empty optional, while a failure of the
 * library itself ends in a panic.
 */
#include "core/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>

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

struct BnCtxDeleter {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct BnDeleter {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
using BnCtx = std::unique_ptr<BN_CTX, BnCtxDeleter>;
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

Bn new_bn() {
  Bn n(BN_new());
  if (!n) zdz::panic("out of memory for a number");
  return n;
}

// OpenSSL's arithmetic returns 1 for success; calls that return a pointer or a length are turned
// into 1 or 0 before they come here.
void check(int ok) {
  if (ok != 1) zdz::panic("big number arithmetic failed");
}

// Arithmetic modulo p = 2^255 - 19 on the twisted Edwards curve -x^2 + y^2 = 1 + d x^2 y^2.
// Speed does not matter here (a few decodings per connection), plainness does.
class Curve {
 public:
  Curve() : ctx_(BN_CTX_new()) {
    if (!ctx_) zdz::panic("out of memory for a number");
    check(BN_set_word(p_.get(), 1));
    check(BN_lshift(p_.get(), p_.get(), 255));
    check(BN_sub_word(p_.get(), 19));
    // d = -121665 / 121666
    Bn a = word(121666);
    check(BN_mod_inverse(a.get(), a.get(), p_.get(), ctx_.get()) != nullptr ? 1 : 0);
    check(BN_mod_mul(d_.get(), a.get(), word(121665).get(), p_.get(), ctx_.get()));
    // Since p is 0 modulo p, subtracting from it negates the quotient, which gives the minus sign
    // of d.
    check(BN_mod_sub(d_.get(), p_.get(), d_.get(), p_.get(), ctx_.get()));
    // L = 2^252 + 27742317777372353535851937790883648493
    BIGNUM* tail = nullptr;
    // A null `tail` makes BN_dec2bn allocate the number, and `owned` then frees it.
    check(BN_dec2bn(&tail, "27742317777372353535851937790883648493") > 0 ? 1 : 0);
    Bn owned(tail);
    check(BN_set_word(l_.get(), 1));
    check(BN_lshift(l_.get(), l_.get(), 252));
    check(BN_add(l_.get(), l_.get(), owned.get()));
  }

  const BIGNUM* p() const { return p_.get(); }
  const BIGNUM* order() const { return l_.get(); }

  Bn word(unsigned long value) {
    Bn n = new_bn();
    check(BN_set_word(n.get(), value));
    return n;
  }
  Bn mul(const BIGNUM* a, const BIGNUM* b) { return modular(BN_mod_mul, a, b); }
  Bn add(const BIGNUM* a, const BIGNUM* b) { return modular(BN_mod_add, a, b); }
  Bn sub(const BIGNUM* a, const BIGNUM* b) { return modular(BN_mod_sub, a, b); }
  Bn power(const BIGNUM* a, const BIGNUM* e) { return modular(BN_mod_exp, a, e); }
  // Every divisor here is nonzero for points of the curve (its addition law is complete).
  Bn divide(const BIGNUM* a, const BIGNUM* b) {
    Bn inverse = new_bn();
    check(BN_mod_inverse(inverse.get(), b, p_.get(), ctx_.get()) != nullptr ? 1 : 0);
    return mul(a, inverse.get());
  }

  // RFC 8032 section 5.1.3.
  std::optional<std::pair<Bn, Bn>> decode(std::span<const std::uint8_t> encoded) {
    if (encoded.size() != 32) return std::nullopt;
    std::array<std::uint8_t, 32> y_bytes{};
    std::copy(encoded.begin(), encoded.end(), y_bytes.begin());
    // The top bit of the last byte is the parity of x; the other 255 bits are y, lowest byte
    // first.
    const bool x_odd = (y_bytes[31] & 0x80) != 0;
    y_bytes[31] &= 0x7f;
    Bn y(BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), nullptr));
    if (!y) zdz::panic("out of memory for a number");
    // Without this bound, p + 1 would be a second spelling of y = 1.
    if (BN_cmp(y.get(), p_.get()) >= 0) return std::nullopt;
    const Bn one = word(1);
    const Bn yy = mul(y.get(), y.get());
    // The curve equation solved for x^2 gives (y^2 - 1) / (d y^2 + 1). The divisor can't be 0,
    // because -1 is a square modulo p and d is not.
    const Bn u = sub(yy.get(), one.get());
    const Bn v = add(mul(d_.get(), yy.get()).get(), one.get());
    const Bn w = divide(u.get(), v.get());
    // A square root of w, when there is one: w^((p+3)/8), times sqrt(-1) where that
    // squares to -w.
    Bn e = new_bn();
    // p leaves 5 when divided by 8, so p + 3 divides evenly and the shift by 3 is exact: the
    // exponent is 2^252 - 2.
    check(BN_copy(e.get(), p_.get()) != nullptr ? 1 : 0);
    check(BN_add_word(e.get(), 3));
    check(BN_rshift(e.get(), e.get(), 3));
    Bn x = power(w.get(), e.get());
    const Bn xx = mul(x.get(), x.get());
    if (BN_cmp(xx.get(), w.get()) != 0) {
      const Bn minus_w = sub(p_.get(), w.get());
      // When x^2 is neither w nor -w, w has no square root, so no point has this y.
      if (BN_cmp(xx.get(), minus_w.get()) != 0) return std::nullopt;
      Bn root_exponent = new_bn();
      check(BN_copy(root_exponent.get(), p_.get()) != nullptr ? 1 : 0);
      check(BN_sub_word(root_exponent.get(), 1));
      check(BN_rshift(root_exponent.get(), root_exponent.get(), 2));
      // 2 is not a square modulo p, so 2^((p-1)/4) squares to -1. Multiplying x by it turns x^2 =
      // -w into w.
      x = mul(x.get(), power(word(2).get(), root_exponent.get()).get());
    }
    // Zero has no odd twin. For example, y = 1 gives x = 0, and the same bytes with the sign bit
    // set are refused here.
    if (BN_is_zero(x.get()) && x_odd) return std::nullopt;
    // p is odd, so x and p - x have opposite parity and exactly one of the two roots fits the sign
    // bit.
    if ((BN_is_odd(x.get()) != 0) != x_odd) x = sub(p_.get(), x.get());
    return std::make_pair(std::move(x), std::move(y));
  }

  // [8]P is the neutral point (0, 1) exactly when P's order divides 8.
  bool small_order(const BIGNUM* px, const BIGNUM* py) {
    Bn x = new_bn();
    Bn y = new_bn();
    check(BN_copy(x.get(), px) != nullptr ? 1 : 0);
    check(BN_copy(y.get(), py) != nullptr ? 1 : 0);
    const Bn two = word(2);
    // Each round doubles the point, so three rounds give [8]P. The divisors use the curve equation
    // to replace 1 + d x^2 y^2 with y^2 - x^2, and 1 - d x^2 y^2 with 2 + x^2 - y^2, so d is not
    // needed. Starting from (0, -1), the first round gives (0, 1), which further doublings leave
    // unchanged.
    for (int i = 0; i < 3; ++i) {
      const Bn xx = mul(x.get(), x.get());
      const Bn yy = mul(y.get(), y.get());
      Bn next_x = divide(mul(two.get(), mul(x.get(), y.get()).get()).get(), sub(yy.get(), xx.get()).get());
      Bn next_y = divide(add(yy.get(), xx.get()).get(), sub(add(two.get(), xx.get()).get(), yy.get()).get());
      x = std::move(next_x);
      y = std::move(next_y);
    }
    return BN_is_zero(x.get()) && BN_is_one(y.get());
  }

  // Reads the scalar as little-endian. S and S + L act alike on the base point, so this bound
  // leaves one accepted form of S.
  bool below_order(std::span<const std::uint8_t> scalar) {
    Bn s(BN_lebin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
    if (!s) zdz::panic("out of memory for a number");
    return BN_cmp(s.get(), l_.get()) < 0;
  }

 private:
  using Operation = int (*)(BIGNUM*, const BIGNUM*, const BIGNUM*, const BIGNUM*, BN_CTX*);
  // Results are reduced to 0 through p - 1, which is why decode can test equality with a plain
  // BN_cmp. BN_mod_exp fits the same signature, with `b` as its exponent.
  Bn modular(Operation operation, const BIGNUM* a, const BIGNUM* b) {
    Bn r = new_bn();
    check(operation(r.get(), a, b, p_.get(), ctx_.get()));
    return r;
  }

  BnCtx ctx_;
  Bn p_ = new_bn();
  Bn d_ = new_bn();
  Bn l_ = new_bn();
};

// Pads with zero bytes at the high end, so a small coordinate still fills all 32 bytes; one below
// p needs at most 255 bits.
std::array<std::uint8_t, 32> little_endian(const BIGNUM* n) {
  std::array<std::uint8_t, 32> out{};
  check(BN_bn2lebinpad(n, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size()) ? 1 : 0);
  return out;
}

}  // namespace

std::optional<Ed25519Point> ed25519_decode_point(std::span<const std::uint8_t> encoded) {
  Curve curve;
  auto point = curve.decode(encoded);
  if (!point) return std::nullopt;
  return Ed25519Point{little_endian(point->first.get()), little_endian(point->second.get())};
}

bool ed25519_public_key_is_valid(std::span<const std::uint8_t> public_key) {
  Curve curve;
  auto point = curve.decode(public_key);
  return point && !curve.small_order(point->first.get(), point->second.get());
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high half goes first and zeros are kept, so 0x0a becomes "0a".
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
// Defined here because unique_ptr needs the complete Impl to destroy it.
Sha256::~Sha256() = default;
// Moving leaves the source with a null impl_, so it must be assigned again before update or finish
// is called on it.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) { update(as_bytes(bytes)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size()) != 1)
    zdz::panic("SHA-256 update failed");
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned length = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
    zdz::panic("SHA-256 finish failed");
  }
  // Finalizing ends the digest, so the context must be initialized again before the next update.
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
  // HMAC takes the key length as an int; this check keeps the cast below from changing the value.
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
  // The sizes must be checked first, since first(32) and subspan(32) below need a full 64-byte
  // signature.
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  // OpenSSL reduces a y of p or more and accepts keys of small order; RFC 8032 does
  // neither, and a small-order key would take a signature nobody made.
  {
    Curve curve;
    const auto key_point = curve.decode(public_key);
    if (!key_point || curve.small_order(key_point->first.get(), key_point->second.get())) return false;
    // The first half of the signature is the point R, the second half the scalar S.
    if (!curve.decode(signature.first(32))) return false;
    if (!curve.below_order(signature.subspan(32))) return false;
  }
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  static const unsigned char kEmpty = 0;
  const unsigned char* data =
      message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
  MdCtx ctx = new_md_ctx();
  // Ed25519 does its own hashing, so no digest is named and the whole message goes in with one
  // call. A null key stops the chain before OpenSSL sees it.
  bool valid = key && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
               EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data, message.size()) == 1;
  // A refused signature leaves entries in this thread's OpenSSL error queue; clear
  // them so they are not mistaken later for the cause of an unrelated failure.
  if (!valid) ERR_clear_error();
  return valid;
}

void fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int count, so a larger buffer is filled in several pieces.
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
