// The Range header as each kind of server reads it, against files of a few lengths.

#include "core/http_range.hpp"
#include <gtest/gtest.h>

#include <string>

namespace {

using namespace zdz::http;

// "unreadable", or each range of the header against the file: "start-end" or "none".
std::string read_against(std::string_view header, RangeSyntax syntax, std::uint64_t length) {
  auto specs = parse_range_header(header, syntax);
  if (!specs) return "unreadable";
  std::string out;
  for (const RangeSpec& spec : *specs) {
    if (!out.empty()) out += ",";
    auto range = resolve_range(spec, length);
    out += range ? std::to_string(range->start) + "-" + std::to_string(range->end) : "none";
  }
  return out;
}

TEST(RangeHeader, ReadsEachSyntaxAndResolvesAgainstTheFile) {
  constexpr auto kList = RangeSyntax::kList;
  constexpr auto kSingle = RangeSyntax::kSingle;
  struct Case {
    const char* header;
    RangeSyntax syntax;
    std::uint64_t length;
    const char* expected;
  };
  const Case cases[] = {
      // Both syntaxes: closed, open and suffix ranges, ends past the file, unsatisfiable ones.
      {"bytes=0-99", kList, 1000, "0-99"},
      {"bytes=0-99", kSingle, 1000, "0-99"},
      {"bytes=900-", kSingle, 1000, "900-999"},
      {"bytes=10-5000", kSingle, 1000, "10-999"},
      {"bytes=-100", kSingle, 1000, "900-999"},
      {"bytes=-5000", kList, 1000, "0-999"},
      {"bytes=-1000", kSingle, 1000, "0-999"},
      {"bytes=999-999", kSingle, 1000, "999-999"},
      {"bytes=1000-", kSingle, 1000, "none"},
      {"bytes=5-4", kList, 1000, "none"},
      {"bytes=-0", kSingle, 1000, "none"},
      {"bytes=0-", kList, 0, "none"},
      {"bytes=-5", kSingle, 0, "none"},
      {"bytes=18446744073709551615-", kList, 10, "none"},
      {"bytes=18446744073709551616-", kList, 10, "unreadable"},
      {"bytes=18446744073709551616-", kSingle, 10, "unreadable"},
      {"", kList, 10, "unreadable"},
      {"bytes", kSingle, 10, "unreadable"},
      {"bytes=", kList, 10, "unreadable"},
      {"bytes=", kSingle, 10, "unreadable"},
      {"bytes=-", kList, 10, "unreadable"},
      {"bytes=-", kSingle, 10, "unreadable"},
      {"bytes=--1", kList, 10, "unreadable"},
      {"bytes=1", kSingle, 10, "unreadable"},
      {"bytes=a-b", kList, 10, "unreadable"},
      {"items=0-1", kList, 10, "unreadable"},
      // A list: any case of the unit, blanks, empty elements, several ranges; no "+".
      {" Bytes = 0 - 1 ,, 5-, -3 ,", kList, 10, "0-1,5-9,7-9"},
      {"bytes=0-1,20-30", kList, 10, "0-1,none"},
      {"bytes=+1-2", kList, 10, "unreadable"},
      {"bytes=1-+2", kList, 10, "unreadable"},
      // One range exactly as written: "+" before a number, nothing else.
      {"bytes=+5-+9", kSingle, 1000, "5-9"},
      {"bytes=-+5", kSingle, 1000, "995-999"},
      {"bytes=+-5", kSingle, 1000, "unreadable"},
      {"Bytes=0-1", kSingle, 10, "unreadable"},
      {" bytes=0-1", kSingle, 10, "unreadable"},
      {"bytes= 0-1", kSingle, 10, "unreadable"},
      {"bytes=0-1,5-6", kSingle, 10, "unreadable"},
      {"bytes=0-1,", kSingle, 10, "unreadable"},
      {"bytes=1-2-3", kSingle, 10, "unreadable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_against(c.header, c.syntax, c.length), c.expected)
        << '"' << c.header << "\" " << (c.syntax == kList ? "list" : "single") << " against " << c.length;
  }
}

}  // namespace
