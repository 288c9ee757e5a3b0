#include "core/uuid.hpp"
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using zdz::Uuid;

const std::string kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, NewV4IsCanonicalRandomAndVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Uuid id = Uuid::new_v4();
    std::string text = id.to_string();
    ASSERT_TRUE(zdz::is_canonical_uuid(text)) << text;
    EXPECT_EQ(id.version(), 4u);
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;  // RFC 4122 variant
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_TRUE(zdz::is_canonical_uuid(zdz::new_uuid_v4_text()));
}

TEST(Uuid, ParsesTheFourFormsInEitherCaseAndKeepsTheText) {
  const std::vector<std::string> forms = {
      kCanonical,
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410B1426F9247BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "{67E55044-10b1-426F-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (const std::string& text : forms) {
    auto parsed = zdz::parse_uuid(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(parsed->text, text);
    EXPECT_EQ(parsed->uuid.to_string(), kCanonical);
    EXPECT_EQ(zdz::is_canonical_uuid(text), text == kCanonical) << text;
  }
  // Any version parses; the nil UUID too.
  EXPECT_EQ(zdz::parse_uuid("00000000-0000-0000-0000-000000000000")->uuid, Uuid());
  EXPECT_EQ(zdz::parse_uuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8")->uuid.version(), 1u);
}

TEST(Uuid, TheStrictModeTakesTheUrnPrefixInLowerCaseOnly) {
  const zdz::UuidParseOptions strict{.lower_case_urn_prefix = true};
  EXPECT_EQ(zdz::parse_uuid("urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8", strict)->uuid.to_string(),
            kCanonical);
  for (const char* text :
       {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "urn:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "Urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    const auto parsed = zdz::parse_uuid(text, strict);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), zdz::kUuidBadFrame);
  }
}

TEST(Uuid, RefusesMalformedTextWithASentence) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid UUID length 0: expected 32, 36, 38 or 45 characters"},
      {kCanonical + "\n", "invalid UUID length 37: expected 32, 36, 38 or 45 characters"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character `g` at position 35 of the UUID"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cz}", "invalid character `z` at position 36 of the UUID"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c\xff",
       "invalid character `\\xff` at position 44 of the UUID"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid UUID group layout: expected 8-4-4-4-12 hex digits"},
      {"67e55044-10b1-426f9-247-bb680e5fe0c8", "invalid UUID group layout: expected 8-4-4-4-12 hex digits"},
      {"67e55044-10b1-426f-9247-bb680e5f", "invalid UUID group layout: expected 8-4-4-4-12 hex digits"},
      {"(67e55044-10b1-426f-9247-bb680e5fe0c8)",
       "invalid UUID: expected braces around it or the prefix `urn:uuid:`"},
      {"uri:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid UUID: expected braces around it or the prefix `urn:uuid:`"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid UUID length 34: expected 32, 36, 38 or 45 characters"},
  };
  for (const auto& [text, sentence] : cases) {
    auto parsed = zdz::parse_uuid(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), sentence) << text;
  }
}

TEST(Uuid, CanonicalCheckIsExact) {
  EXPECT_TRUE(zdz::is_canonical_uuid(kCanonical));
  for (std::string bad : {std::string(""), kCanonical + " ", " " + kCanonical,
                          std::string("67e55044_10b1-426f-9247-bb680e5fe0c8"),
                          std::string("67e55044-10b1-426f-9247-bb680e5fe0cG"),
                          std::string("67e5504-410b1-426f-9247-bb680e5fe0c8")}) {
    EXPECT_FALSE(zdz::is_canonical_uuid(bad)) << bad;
  }
}

}  // namespace
