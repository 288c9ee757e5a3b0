#include "core/base64.hpp"
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto.hpp"

namespace {

std::string decoded_text(std::string_view text) {
  auto bytes = zdz::base64_decode(text);
  if (!bytes) return "<refused>";
  return std::string(bytes->begin(), bytes->end());
}

TEST(Base64, Rfc4648VectorsBothWays) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(zdz::base64_encode(plain), encoded);
    EXPECT_EQ(decoded_text(encoded), plain);
  }
  // Every byte value, and a length past one internal encoding block, round-trip.
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 3 * 1024 * 1024 + 7; ++i) all.push_back(static_cast<std::uint8_t>(i * 31));
  std::string text = zdz::base64_encode(all);
  EXPECT_EQ(text.size(), (all.size() + 2) / 3 * 4);
  EXPECT_EQ(zdz::base64_decode(text), all);
}

TEST(Base64, RefusesEverythingButTheCanonicalText) {
  const char* refused[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zh==",      // non-zero padding bits: "Zg==" is the one spelling of "f"
      "Zm9=",      // likewise for two bytes
      "Zg==Zg==",  // padding in the middle
      "Z===",      // one character cannot hold a byte
      "====",      //
      "Zm9v\n",    // line end
      " Zm9v",     // white space
      "Zm9v-_==",  // URL-safe alphabet
      "Zm 9v",     //
  };
  for (const char* text : refused) EXPECT_EQ(decoded_text(text), "<refused>") << text;
  EXPECT_EQ(decoded_text(std::string_view("AA\0=", 4)), "<refused>");
}

TEST(Base64, ThirtyTwoByteKeyIsFortyFourCharacters) {
  auto key = zdz::crypto::random_bytes(32);
  std::string text = zdz::base64_encode(key);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_EQ(zdz::base64_decode(text), key);
}

}  // namespace
