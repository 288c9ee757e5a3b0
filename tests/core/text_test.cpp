#include "core/text.hpp"
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/percent.hpp"

namespace {

using namespace zdz::text;

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, DecodesWellFormedText) {
  auto decoded = decode_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, (std::u32string{U'a', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}));
  EXPECT_TRUE(decode_utf8("")->empty());
}

// Each case: the input, the decoder's sentence, and the lossy form (one U+FFFD per
// maximal ill-formed part).
TEST(Utf8, IllFormedSequences) {
  struct Case {
    std::string bytes;
    std::string sentence;
    std::string lossy;
  };
  const std::vector<Case> cases = {
      {"a\x80z", "invalid utf-8 sequence of 1 bytes from index 1", "a" + kFffd + "z"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0", kFffd + kFffd},  // overlong
      {"\xE0\x80\xAF", "invalid utf-8 sequence of 1 bytes from index 0", kFffd + kFffd + kFffd},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0", kFffd + kFffd + kFffd},  // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", kFffd + kFffd + kFffd + kFffd},
      {"\xF5", "invalid utf-8 sequence of 1 bytes from index 0", kFffd},
      {"ab\xE2\x82z", "invalid utf-8 sequence of 2 bytes from index 2", "ab" + kFffd + "z"},
      {"\xF0\x9F\x98z", "invalid utf-8 sequence of 3 bytes from index 0", kFffd + "z"},
      {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2", "ok" + kFffd},
      {"\xF0", "incomplete utf-8 byte sequence from index 0", kFffd},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(is_valid_utf8(c.bytes));
    auto decoded = decode_utf8(c.bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.sentence);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
  }
  const std::string good = "plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80";
  EXPECT_TRUE(is_valid_utf8(good));
  EXPECT_EQ(utf8_lossy(good), good);
}

TEST(Utf8, PathToTextReplacesInvalidBytes) {
  EXPECT_EQ(path_to_text_lossy(std::filesystem::path("/media/show\xFF\xFE/clip.mp4")),
            "/media/show" + kFffd + kFffd + "/clip.mp4");
  EXPECT_EQ(path_to_text_lossy(std::filesystem::path("/caf\xC3\xA9")), "/caf\xC3\xA9");
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  show \t\r\n", "show"},
      {"\xC2\xA0\xE3\x80\x80name\xE2\x80\xA8\xC2\x85",
       "name"},  // no-break space, ideographic space, U+2028, U+0085
      {"\xE2\x80\x8Bname\xE2\x80\x8B",
       "\xE2\x80\x8Bname\xE2\x80\x8B"},             // zero-width space is not White_Space
      {"\x0B\x0C in  side \x1F", "in  side \x1F"},  // U+001F is not White_Space
      {" \xFF ", "\xFF"},                           // an invalid byte stops the trim
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& [input, trimmed] : cases) EXPECT_EQ(trim_white_space(input), trimmed) << input;
}

TEST(Text, FullUnicodeLowerCasing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Show NAME", "show name"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                                // ÉTÉ
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                                   // İ becomes i + U+0307
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final sigma
      {"\xCE\xA3", "\xCF\x83"},                                                  // a lone Σ is not final
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                              // ẞ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                                  // Deseret, outside the BMP
      {"I", "i"},                                                                // no Turkish rules
      {"A\xFF"
       "B",
       "a" + kFffd + "b"},
      {"", ""},
  };
  for (const auto& [input, lower] : cases) EXPECT_EQ(to_lower(input), lower) << input;
  // Growth past the first buffer guess: each İ is two bytes and becomes three.
  std::string many;
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    many += "\xC4\xB0";
    expected += "i\xCC\x87";
  }
  EXPECT_EQ(to_lower(many), expected);
}

TEST(AsciiHelpers, CaseAndHexDigitsTouchOnlyAscii) {
  // Bytes outside ASCII pass unchanged, so UTF-8 text is never split or altered.
  EXPECT_EQ(ascii_lower("Content-Type \xC3\x84 @[`{ AZaz09"), "content-type \xC3\x84 @[`{ azaz09");
  EXPECT_EQ(ascii_lower(""), "");
  struct Equal {
    const char* a;
    const char* b;
    bool equal;
  };
  const Equal pairs[] = {
      {"Content-Length", "content-length", true},
      {"XN--", "xn--", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä: not ASCII
      {"@", "`", false},
      {"[", "{", false},
  };
  for (const auto& [a, b, equal] : pairs)
    EXPECT_EQ(equals_ascii_case_insensitive(a, b), equal) << a << " / " << b;

  const std::string digits = "0123456789abcdefABCDEF";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    EXPECT_EQ(hex_value(digits[i]), static_cast<int>(i < 16 ? i : i - 6)) << digits[i];
  }
  for (char c : std::string("gG/:@`\x80 ")) EXPECT_EQ(hex_value(c), -1) << c;
}

TEST(PercentDecoding, EscapesBecomeBytesAndAStrayPercentIsKeptOrRefused) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string decoded;  // with stray percents kept
    bool refused;         // when they are refused
  };
  const Case cases[] = {
      {"", "", false},
      {"plain+text", "plain+text", false},
      {"a%20b%2fc%2Fd", "a b/c/d", false},
      {"%C3%a9", "\xC3\xA9", false},
      {"%00x", "\0x"s, false},
      {"%FF%80", "\xFF\x80", false},
      {"%252", "%2", false},
      {"100%", "100%", true},
      {"a%2", "a%2", true},
      {"%2G", "%2G", true},
      {"%%41", "%A", true},
      {"%G1%41", "%G1A", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
    EXPECT_EQ(percent_decode(c.text, StrayPercent::kKept), c.decoded) << c.text;
    const auto strict = percent_decode(c.text, StrayPercent::kRefused);
    if (c.refused) {
      EXPECT_FALSE(strict) << c.text;
    } else {
      EXPECT_EQ(strict, c.decoded) << c.text;
    }
  }
}

TEST(PointerToken, EscapesTildeBeforeSlashAndNothingElse) {
  struct Case {
    const char* token;
    const char* pointer;
  };
  const Case cases[] = {
      {"a", "/a"},
      {"", "/"},
      {"a/b", "/a~1b"},
      {"m~n", "/m~0n"},
      {"~1", "/~01"},
      {"/~", "/~1~0"},
      {"\xC3\xA4 x", "/\xC3\xA4 x"},
  };
  for (const auto& [token, expected] : cases) {
    std::string pointer;
    append_pointer_token(pointer, token);
    EXPECT_EQ(pointer, expected) << token;
  }
  std::string nested = "/root";
  append_pointer_token(nested, "0");
  EXPECT_EQ(nested, "/root/0");
}

}  // namespace
