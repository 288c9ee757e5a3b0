/*
 * Holds hashing, message authentication, signature checks and random bytes to known answers and to
 * input they must refuse. Vectors are written as hex; from_hex turns them into bytes, and
 * bytes_text into a string where a function takes text. The Ed25519 tests share one table of good
 * signatures: they alter a key, message or signature, expect a refusal, and then check that the
 * untouched signature still verifies.
 */
#include "core/crypto.hpp"
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace zdz::crypto;

// Reads two digits at a time, so "af82" gives the bytes 0xaf and 0x82. A lone last digit is not
// read, and a pair such as "zz" makes std::stoi throw.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Built from iterators, so the length is kept and zero bytes do not cut the string short.
std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(Sha256, KnownAnswersWholeAndStreamed) {
  struct Case {
    std::string input;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.hex);
    // Uneven pieces, empty ones included, must give the same digest.
    Sha256 hasher;
    std::size_t at = 0;
    // The piece sizes run 0, 3, 24, 171, 200, 403, 824, 771 and so on. No size maps to itself, so
    // the loop cannot stick at an empty piece. For "abc" this means an empty update and then all
    // three bytes; for the empty input no update happens at all.
    for (std::size_t piece = 0; at < c.input.size(); piece = (piece * 7 + 3) % 1000) {
      std::size_t n = std::min(piece, c.input.size() - at);
      hasher.update(std::string_view(c.input).substr(at, n));
      at += n;
    }
    EXPECT_EQ(hasher.finish_hex(), c.hex);
    // After finishing it starts over, empty.
    EXPECT_EQ(hasher.finish_hex(), cases[0].hex);
  }
  // The state must travel with the move: "ab" before it and "c" after it give the digest of "abc".
  // This also covers update with bytes and finish without hex.
  Sha256 moved_from;
  moved_from.update("ab");
  Sha256 moved = std::move(moved_from);
  moved.update(as_bytes("c"));
  EXPECT_EQ(to_hex(moved.finish()), cases[1].hex);
}

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::string key;
    std::string data;
    std::string mac;
  };
  // SHA-256 works in blocks of 64 bytes, and HMAC first hashes a key longer than that. 131 bytes
  // take this path, once with short data and once with data that is itself longer than a block.
  const std::string long_key(131, '\xaa');
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {bytes_text(from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819")), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {long_key, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {long_key,
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
       "to "
       "be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // The empty key must mean the empty key, not "whatever key came before".
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_hex(hmac_sha256(c.key, c.data)), c.mac) << c.data;
}

// All three fields are hex text, so an empty message stands for zero bytes.
struct Ed25519Vector {
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
const Ed25519Vector kRfc8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "0595bb"
     "e24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb4302"
     "aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e"
     "9716ed"
     "28dc027beceea1ec40a"},
};

TEST(Ed25519, AcceptsRfc8032Signatures) {
  for (const auto& v : kRfc8032) {
    EXPECT_TRUE(
        ed25519_verify(from_hex(v.public_key), bytes_text(from_hex(v.message)), from_hex(v.signature)))
        << v.public_key;
  }
}

TEST(Ed25519, RefusesAnythingElse) {
  const auto key = from_hex(kRfc8032[2].public_key);
  const std::string message = bytes_text(from_hex(kRfc8032[2].message));
  const auto signature = from_hex(kRfc8032[2].signature);

  // Byte 10 lies in the first half of the signature, R; one changed bit there must be enough.
  auto flipped = signature;
  flipped[10] ^= 0x01;
  auto other_key = from_hex(kRfc8032[1].public_key);
  auto short_signature = std::vector<std::uint8_t>(signature.begin(), signature.end() - 1);
  auto long_signature = signature;
  long_signature.push_back(0);
  auto short_key = std::vector<std::uint8_t>(key.begin(), key.end() - 1);
  // S = L (the group order) must be refused although S mod L = 0 would "work".
  auto big_s = signature;
  const auto order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // A signature is R in bytes 0 to 31 and S in bytes 32 to 63, so this replaces S alone.
  std::copy(order.begin(), order.end(), big_s.begin() + 32);

  EXPECT_FALSE(ed25519_verify(key, message + "\n", signature));
  EXPECT_FALSE(ed25519_verify(key, "", signature));
  EXPECT_FALSE(ed25519_verify(key, message, flipped));
  EXPECT_FALSE(ed25519_verify(other_key, message, signature));
  EXPECT_FALSE(ed25519_verify(key, message, short_signature));
  EXPECT_FALSE(ed25519_verify(key, message, long_signature));
  EXPECT_FALSE(ed25519_verify(short_key, message, signature));
  EXPECT_FALSE(ed25519_verify(key, message, big_s));
  EXPECT_FALSE(ed25519_verify({}, message, {}));
  // A refusal leaves nothing behind: the good signature still verifies afterwards.
  EXPECT_TRUE(ed25519_verify(key, message, signature));
}

// The 32 bytes of y (little-endian) with the sign bit of x.
std::vector<std::uint8_t> encoding(std::string_view y_hex, bool x_odd = false) {
  auto bytes = from_hex(y_hex);
  // y is below 2^255 and leaves the top bit of the last byte free, which holds the sign of x: a
  // last byte of 0x05 becomes 0x85. The hex must therefore give the full 32 bytes.
  if (x_odd) bytes[31] |= 0x80;
  return bytes;
}

// p = 2^255 - 19 plus a small number, little-endian: a y that only decodes when reduced.
std::vector<std::uint8_t> p_plus(std::uint8_t n, bool x_odd = false) {
  auto bytes = encoding("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", x_odd);
  // Only the lowest byte is changed, with no carry. It starts at 0xed, so n can be at most 18,
  // which gives 0xff and thus 2^255 - 1.
  bytes[0] = static_cast<std::uint8_t>(bytes[0] + n);
  return bytes;
}

// What a key of small order or a second encoding of a point would let through: the
// signature (R = the neutral point, S = 0), made without any private key, verifies
// under the neutral point for every message, and under the others for many.
TEST(Ed25519, RefusesSmallOrderKeysAndEncodingsThatAreNotTheOnlyOne) {
  constexpr std::string_view kNeutral = "0100000000000000000000000000000000000000000000000000000000000000";
  constexpr std::string_view kOrder8 = "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05";
  constexpr std::string_view kOrder8Other =
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a";
  // These are all eight points whose order divides 8: the neutral one, one of order 2, two of
  // order 4 and four of order 8.
  const std::vector<std::uint8_t> small_order[] = {
      encoding(kNeutral),
      encoding("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // order 2
      encoding("0000000000000000000000000000000000000000000000000000000000000000"),  // order 4
      encoding("0000000000000000000000000000000000000000000000000000000000000000", true),
      encoding(kOrder8),
      encoding(kOrder8, true),
      encoding(kOrder8Other),
      encoding(kOrder8Other, true),
  };
  // Reduced mod p, the first six would become y = 0, 0, 1, 3, 3 and 18, each of which already has
  // an encoding below p. In the last one x is 0 and equals its own negative, so a set sign bit is
  // only a second spelling.
  const std::vector<std::uint8_t> second_encodings[] = {
      p_plus(0),  p_plus(0, true),          p_plus(1), p_plus(3), p_plus(3, true),
      p_plus(18), encoding(kNeutral, true),  // x = 0 with its sign bit set
  };
  // R is the neutral point and the 64 zero digits are the 32 bytes of S.
  auto forged = from_hex(std::string(kNeutral) + std::string(64, '0'));
  std::vector<std::string> messages;
  // With S = 0 the equation holds when the hash of R, key and message, as a scalar, is a multiple
  // of the key's order. For order 8 that is about one message in eight, so a single message could
  // be refused by chance.
  for (int i = 0; i < 16; ++i) messages.push_back("message " + std::to_string(i));

  for (const auto& key : small_order) {
    // These are proper encodings of points on the curve, so decoding succeeds and the refusal has
    // to come from the check of the order.
    EXPECT_TRUE(ed25519_decode_point(key)) << to_hex(key);
    EXPECT_FALSE(ed25519_public_key_is_valid(key)) << to_hex(key);
    for (const auto& message : messages) EXPECT_FALSE(ed25519_verify(key, message, forged)) << to_hex(key);
  }
  for (const auto& key : second_encodings) {
    EXPECT_FALSE(ed25519_decode_point(key)) << to_hex(key);
    EXPECT_FALSE(ed25519_public_key_is_valid(key)) << to_hex(key);
    for (const auto& message : messages) EXPECT_FALSE(ed25519_verify(key, message, forged)) << to_hex(key);
  }
  // The one encoding of the point p + 3 names, and a y with no point at all.
  auto three = encoding("0300000000000000000000000000000000000000000000000000000000000000");
  EXPECT_TRUE(ed25519_public_key_is_valid(three));
  const auto point = ed25519_decode_point(three);
  ASSERT_TRUE(point);
  EXPECT_EQ(to_hex(point->y), to_hex(three));
  // The sign bit in three is clear, so of the two possible x values the even one must come back.
  EXPECT_EQ(point->x[0] & 1, 0);
  EXPECT_FALSE(
      ed25519_decode_point(encoding("0200000000000000000000000000000000000000000000000000000000000000")));
  EXPECT_FALSE(ed25519_decode_point(std::vector<std::uint8_t>(31, 0)));

  for (const auto& v : kRfc8032) {
    const auto key = from_hex(v.public_key);
    const auto signature = from_hex(v.signature);
    const std::string message = bytes_text(from_hex(v.message));
    EXPECT_TRUE(ed25519_public_key_is_valid(key)) << v.public_key;
    // An R under a second name (the neutral point's y plus p) is no R at all.
    auto r_again = signature;
    const auto second_name = p_plus(1);
    std::copy(second_name.begin(), second_name.end(), r_again.begin());
    EXPECT_FALSE(ed25519_verify(key, message, r_again)) << v.public_key;
    // S + L names the same scalar and is refused too.
    auto s_plus_l = signature;
    const auto order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    // Adds L to S from the lowest byte up: 0xff + 0xed is 0x1ec, which leaves 0xec and carries 1.
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      const unsigned sum = s_plus_l[32 + i] + order[i] + carry;
      s_plus_l[32 + i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
    // A carry here would mean that the sum does not fit in 32 bytes. For S below L it stays under
    // 2^254, so the check does run.
    if (carry == 0) {
      EXPECT_FALSE(ed25519_verify(key, message, s_plus_l)) << v.public_key;
    }
    EXPECT_TRUE(ed25519_verify(key, message, signature)) << v.public_key;
  }
}

TEST(Random, FillsFreshBytes) {
  EXPECT_TRUE(random_bytes(0).empty());
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_EQ(a.size(), 32u);
  // Two honest draws of 32 bytes are equal with a chance of 2^-256, so equal results mean a buffer
  // that is not filled or a source that repeats.
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<std::uint8_t>(32, 0));
}

}  // namespace
