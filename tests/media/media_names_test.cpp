// The namespace table, the name cleaning and the relative folder rule.

#include <gtest/gtest.h>

#include "media/media.hpp"
#include "media/messages.hpp"
#include "media_test_support.hpp"

namespace zdz::media {
namespace {

// Checks the rules that decide where media may be stored: which build owns which folder, how a
// name is cleaned, and which relative subfolders are accepted. The namespace is settled first and
// joined to the Documents folder, and nothing is created on disk by that. Cleaning and subfolder
// checks work on text alone; the subfolder rule cleans each component and refuses any path that
// could climb out of the root.
TEST(MediaNamespace, MatchesOnlyTheExactIdentityPair) {
  struct Case {
    std::string_view identifier;
    std::string_view product;
    bool known;
  };
  // Both texts must match to the letter: a change of case, a trailing blank or a longer identifier
  // each refuses the pair.
  const Case cases[] = {
      {"com.zideruduzu.desktop", "Zideruduzu", true},
      {"com.zideruduzu.desktop", "zideruduzu", false},
      {"com.zideruduzu.desktop", "Zideruduzu ", false},
      {"com.zideruduzu.desktop", "", false},
      {"com.Zideruduzu.desktop", "Zideruduzu", false},
      {"com.zideruduzu.desktop.beta", "Zideruduzu", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    auto ns = media_namespace_for_app(c.identifier, c.product);
    if (c.known) {
      ASSERT_TRUE(ns) << c.identifier << " / " << c.product;
      EXPECT_EQ(*ns, "Zideruduzu");
    } else {
      ASSERT_FALSE(ns) << c.identifier << " / " << c.product;
      EXPECT_EQ(ns.error(), kNamespaceMismatch);
    }
  }
  EXPECT_EQ(kNamespaceMismatch.size(), 64u);
}

TEST(MediaNamespace, RootIsDocumentsJoinedWithTheNamespaceAndNeverCreated) {
  testing::TempDir home;
  // Counts the look-ups through a captured reference, so the test can tell whether the Documents
  // folder was asked for at all.
  int documents_lookups = 0;
  MediaApp app;
  app.file_ops = &files::real_file_ops();
  app.identifier = "com.zideruduzu.desktop";
  app.product_name = "Zideruduzu";
  app.documents_dir = [&]() -> Result<fs::path> {
    ++documents_lookups;
    return home.path() / "Documents";
  };
  auto root = media_root_dir(app);
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, home.path() / "Documents" / "Zideruduzu");
  EXPECT_FALSE(fs::exists(*root));

  // An unknown build fails before the Documents folder is looked up.
  app.identifier = "com.other.desktop";
  // Set back to zero because the successful call above has already counted one look-up.
  documents_lookups = 0;
  auto refused = media_root_dir(app);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kNamespaceMismatch);
  EXPECT_EQ(documents_lookups, 0);

  // No product name counts as the empty name.
  app.identifier = "com.zideruduzu.desktop";
  app.product_name.reset();
  EXPECT_FALSE(media_root_dir(app));

  // A Documents folder that cannot be found gives the look-up's own text.
  app.product_name = "Zideruduzu";
  app.documents_dir = []() -> Result<fs::path> { return fail("unknown path"); };
  auto lost = media_root_dir(app);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "unknown path");
}

TEST(MediaNames, CleanMediaName) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const std::string letters130(130, 'x');
  const std::string letters120(120, 'x');
  // Forbidden characters, control characters and wide blanks each turn into a blank; then runs
  // shrink to one and the ends are trimmed, so what?*.mp4 gives "what .mp4". Only ".", ".." and an
  // empty result use the fallback, while "..." is an ordinary name. Some literals are split
  // because a hex escape would otherwise swallow the letters after it.
  const Case cases[] = {
      {"  Intro   Video  ", "Intro Video"},
      {"", "fallback"},
      {"   \t\n", "fallback"},
      {"a:b?c", "a b c"},
      {"what?*.mp4", "what .mp4"},
      {"\"<>|\\/", "fallback"},
      {"tab\there", "tab here"},
      {"ctl\x01\x1f"
       "end",
       "ctl end"},
      {"nbsp\xc2\xa0"
       "and\xe3\x80\x80"
       "ideographic",
       "nbsp and ideographic"},
      {"c1\xc2\x85"
       "next\xc2\x9f"
       "x",
       "c1 next x"},
      {".", "fallback"},
      {"..", "fallback"},
      {" .. ", "fallback"},
      {"...", "..."},
      {".hidden", ".hidden"},
      {"caf\xc3\xa9.mp3", "caf\xc3\xa9.mp3"},
      {letters130, letters120},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_media_name(c.input, "fallback"), c.expected) << "input: " << c.input;
  }
  // The cut counts characters, not bytes, and may leave a blank at the end.
  std::string accented;
  // The 119 accented letters take 238 bytes but count as 119 characters. The blank is the 120th,
  // so "tail" is cut off, and the blank stays because trimming comes before the cut.
  for (int i = 0; i < 119; ++i) accented += "\xc3\xa9";
  EXPECT_EQ(clean_media_name(accented + " tail", "f"), accented + " ");
}

TEST(MediaNames, CheckMediaSubfolder) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> expected;  // as "/"-joined text; none: refused
  };
  // Both slashes separate components. Empty ones and a later "." are dropped, but a leading "." or
  // any ".." refuses the path. A single letter with a colon is a drive and refused, while "what:"
  // is merely cleaned. A component with nothing left becomes Media. The question marks in one row
  // are escaped because two of them before a slash once formed a trigraph.
  const Case cases[] = {
      {"Game Media/Intro Video", "Game Media/Intro Video"},
      {"Game Media\\Intro Video", "Game Media/Intro Video"},
      {"a//b/", "a/b"},
      {"a/./b", "a/b"},
      {"a/.", "a"},
      {"", ""},
      {"what: now?/x", "what now/x"},
      {"???", "Media"},
      {"a/\?\?\?/b", "a/Media/b"},
      {"./a", std::nullopt},
      {".", std::nullopt},
      {"../a", std::nullopt},
      {"..", std::nullopt},
      {"a/../b", std::nullopt},
      {"a/..", std::nullopt},
      {"a\\..\\b", std::nullopt},
      {"C:a", std::nullopt},
      {"c:\\x", std::nullopt},
      {"\\a", std::nullopt},
      {"/a", std::nullopt},
      {"\\\\server\\share", std::nullopt},
      // Components that only become "." or ".." when cleaned would climb out too.
      {" ../x", std::nullopt},
      {"a/ .. /b", std::nullopt},
      {"a/..\t/b", std::nullopt},
      {".?/x", std::nullopt},
      {"a/.?", std::nullopt},
      {"...", "..."},
  };
  for (const Case& c : cases) {
    auto checked = check_media_subfolder(c.input);
    // Refused rows end here, since a failed result has no path to look at.
    if (!c.expected) {
      ASSERT_FALSE(checked) << "accepted: " << c.input;
      EXPECT_EQ(checked.error(), kInvalidMediaSubfolder);
      continue;
    }
    ASSERT_TRUE(checked) << "refused: " << c.input;
    EXPECT_EQ(media_map_path_text(*checked), *c.expected) << "input: " << c.input;
    // Looks at the accepted path component by component, so a dot entry would show even where the
    // joined text looked right.
    for (const auto& part : *checked) {
      EXPECT_NE(part, "..");
      EXPECT_NE(part, ".");
    }
  }
  auto nested = check_media_subfolder("Game Media/Intro Video");
  ASSERT_TRUE(nested);
  // The same path has two text forms: slashes in the map and backslashes in tokens, whatever the
  // platform's own separator.
  EXPECT_EQ(media_token_path_text(*nested), "Game Media\\Intro Video");
}

}  // namespace
}  // namespace zdz::media
