// Looking a content type up in a server's own table.

#include "core/content_type.hpp"
#include <gtest/gtest.h>

namespace {

using namespace zdz::http;

TEST(ContentType, LooksTheExtensionUpInTheGivenTableOnly) {
  // The two png entries differ in type, so the result tells which one the search took.
  constexpr ContentTypeEntry kTable[] = {
      {"html", "text/html; charset=utf-8"},
      {"png", "image/png"},
      {"png", "image/x-second"},
  };
  struct Case {
    std::string_view extension;
    ExtensionCase match;
    std::string_view type;
  };
  // HTML finds the html entry under kIgnored and falls back to kOctetStream under kExact. htm and
  // htmlx are one character away from html, so a prefix match in either direction would fail here.
  const Case cases[] = {
      {"html", ExtensionCase::kIgnored, "text/html; charset=utf-8"},
      {"HTML", ExtensionCase::kIgnored, "text/html; charset=utf-8"},
      {"HTML", ExtensionCase::kExact, kOctetStream},
      {"html", ExtensionCase::kExact, "text/html; charset=utf-8"},
      {"png", ExtensionCase::kIgnored, "image/png"},  // the first entry wins
      {"htm", ExtensionCase::kIgnored, kOctetStream},
      {"htmlx", ExtensionCase::kIgnored, kOctetStream},
      {"", ExtensionCase::kIgnored, kOctetStream},
      {"", ExtensionCase::kExact, kOctetStream},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(content_type_for_extension(kTable, c.extension, c.match), c.type) << c.extension;
  }
  // With no entries, and the match argument left to its default, even html gets the fallback.
  EXPECT_EQ(content_type_for_extension({}, "html"), kOctetStream);
}

}  // namespace
