// The portable path rule: what passes and what is refused, with the refusal's exact text.

#include "media/portable_path.hpp"
#include <gtest/gtest.h>

#include <string>

namespace zdz::media {
namespace {

TEST(PortablePath, AcceptsOrdinaryAndLongestPaths) {
  // Two bytes plus 998 make 1,000, the greatest length accepted. The refusal test uses 999 and so
  // sits one byte past it.
  const std::string longest = "a/" + std::string(998, 'b');
  // Near misses of the rules: CONSOLE merely begins like the device name CON, COM0 is outside COM1
  // to COM9, and the bytes C2 A0 come just after the control characters that end at C2 9F.
  for (const std::string& path : {std::string("Show Media/intro.mp4"), std::string("CONSOLE.txt"),
                                  std::string("COM0/x.mp3"), std::string("Música/canción.mp3"),
                                  std::string("a\xc2\xa0"
                                              "b.mp3"),
                                  longest}) {
    auto checked = validate_portable_path(path);
    ASSERT_TRUE(checked) << path;
    EXPECT_EQ(*checked, path);
    EXPECT_TRUE(check_portable_path(path));
  }
}

TEST(PortablePath, RefusesEveryBrokenRule) {
  const std::string too_long = "a/" + std::string(999, 'b');
  // Some literals are split in two because b is a hex digit: "\x7fb" would be read as one escape.
  const std::string cases[] = {
      "",
      too_long,
      "a//b",
      ".",
      "a/./b",
      "a/../b",
      "a/",
      "a./b",
      "a /b",
      "/a.mp4",
      "a\\b.mp4",
      "Music/aux.mp3",
      "con.tar.gz",
      "LPT9",
      "nul",
      "a:b",
      "a<b",
      "a>b",
      "a\"b",
      "a|b",
      "a?b",
      "a*b",
      "a\tb",
      "a\x7f"
      "b",
      "a\xc2\x85"
      "b",
      "a\x1f"
      "b",
  };
  for (const std::string& path : cases) {
    auto checked = validate_portable_path(path);
    ASSERT_FALSE(checked) << path;
    // The path is repeated unaltered, control bytes included. For the empty path the text ends
    // after the colon and space.
    EXPECT_EQ(checked.error(), "Unsafe portable path: " + path);
  }
}

}  // namespace
}  // namespace zdz::media
