/*
 * Checks the JSON layer from text to value and back: the canonical, streamed, compact and pretty
 * writers, the parser with its limits and reports of repeated keys and number texts, equality, and
 * a scan that recognises canonical arrays. Most tests parse a text, write the value and compare
 * bytes, since the canonical form gives equal bytes for different spellings of one value. Two
 * tests work on random data. One compares write_canonical with a plain writer kept in the
 * reference namespace, the other compares the scan with parsing and writing the same text. Both
 * use fixed seeds, so a failing round can be run again.
 */
#include "core/json.hpp"
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

namespace {

using zdz::Json;
namespace json = zdz::json;

// Returns a value, so it cannot use ASSERT, which needs a void function. A failed parse is
// recorded and "<unreadable>" goes back for the caller's comparison to fail on as well.
std::string canonical_of(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
  return parsed ? json::write_canonical(*parsed) : std::string("<unreadable>");
}

struct Case {
  const char* in;
  const char* out;
};

TEST(JsonCanonical, NumbersTakeTheirCanonicalSpelling) {
  // The kind decides first: -0 is an integer and loses its sign, -0.0 is a double and keeps it.
  // For doubles the decimal exponent decides: 0.00001 has -5 and stays plain, 0.000009999 has -6
  // and becomes 9.999e-6. A value too small for a double, 1e-400, is read as 0.0.
  const Case cases[] = {
      // integers that fit 64 bits stay integers, sign and all
      {"0", "0"},
      {"-0", "0"},
      {"7", "7"},
      {"-42", "-42"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9999999999999998", "9999999999999998"},
      // beyond 64 bits an integer is read as a double
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      // plain decimal between 0.00001 and 10^16, always with a fraction digit
      {"1.0", "1.0"},
      {"0.0", "0.0"},
      {"-0.0", "-0.0"},
      {"1e2", "100.0"},
      {"1E2", "100.0"},
      {"100.000", "100.0"},
      {"1e0", "1.0"},
      {"0.1e1", "1.0"},
      {"2.5E+3", "2500.0"},
      {"123e-2", "1.23"},
      {"0.1", "0.1"},
      {"-1.5", "-1.5"},
      {"0.00001", "0.00001"},
      {"1e-5", "0.00001"},
      {"0.000012345", "0.000012345"},
      {"1e15", "1000000000000000.0"},
      {"9999999999999998.0", "9999999999999998.0"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"0.125", "0.125"},
      {"-0.875", "-0.875"},
      {"1099511627775.875", "1099511627775.875"},
      {"-1099511627775.625", "-1099511627775.625"},
      {"1099511627776.5", "1099511627776.5"},
      {"9007199254740991.0", "9007199254740991.0"},
      // exponent form outside that range: sign always written, no leading zeros
      {"1e16", "1e+16"},
      {"1e21", "1e+21"},
      {"1E+021", "1e+21"},
      {"0.000001", "1e-6"},
      {"1.5e-6", "1.5e-6"},
      {"0.0000015", "1.5e-6"},
      {"-2.5e-7", "-2.5e-7"},
      {"0.000009999", "9.999e-6"},
      {"12345678901234567890123", "1.2345678901234568e+22"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"5e-324", "5e-324"},
      {"1e-400", "0.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_of(c.in), c.out) << "input " << c.in;
}

TEST(JsonCanonical, StringsTakeTheirCanonicalEscapes) {
  // Raw literals pass their backslashes on to the JSON reader; the others hold the bytes
  // themselves. Quote, backslash and control characters come out escaped, with lower-case hex
  // digits. A slash, 0x7f and characters beyond ASCII are written as they are, even if the input
  // escaped them.
  const Case cases[] = {
      {R"("plain")", R"("plain")"},
      {R"("q\"b\\")", R"("q\"b\\")"},
      {R"("\b\t\n\f\r")", R"("\b\t\n\f\r")"},
      {R"("\u0008\u0009\u000A\u000c\u000D")", R"("\b\t\n\f\r")"},
      {R"("\u0000")", R"("\u0000")"},
      {R"("\u001F\u001b\u000B\u0001")", R"("\u001f\u001b\u000b\u0001")"},
      {R"("\u007f")", "\"\x7f\""},
      {R"("a/b\/c")", R"("a/b/c")"},
      {R"("\u00e9t\u00C9")", "\"\xC3\xA9t\xC3\x89\""},
      {"\"\xC3\xA9t\xC3\x89\"", "\"\xC3\xA9t\xC3\x89\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\u2028\u2029")", "\"\xE2\x80\xA8\xE2\x80\xA9\""},
      {R"("\u0022")", R"("\"")"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_of(c.in), c.out) << "input " << c.in;
}

// The streamed form hands on the very bytes of the whole text, in bounded pieces.
TEST(JsonCanonical, StreamedTextIsTheCanonicalTextInPieces) {
  // 5000 rows of nearly 50 bytes each come to over 200,000 bytes, several times the largest piece
  // allowed, so the text has to be split.
  Json rows = Json::array();
  for (int i = 0; i < 5000; ++i)
    rows.push_back(Json{{"id", "row-" + std::to_string(i)}, {"text", "q\"b\\\n\xC3\xA9"}, {"n", i * 0.5}});
  // The other values are as small as a text gets: a lone string, an empty object and a lone
  // number.
  for (const Json& value : {rows, Json("solo"), Json::object(), Json(1e21)}) {
    std::string streamed;
    std::size_t pieces = 0, largest = 0;
    // The piece is copied inside the call, so nothing here depends on the view lasting longer.
    json::write_canonical_to(value, [&](std::string_view piece) {
      streamed.append(piece);
      ++pieces;
      largest = std::max(largest, piece.size());
    });
    EXPECT_EQ(streamed, json::write_canonical(value));
    EXPECT_LE(largest, 64u * 1024);
    // size() counts elements, so this picks out the array of rows; a string or a number counts as
    // 1.
    if (value.size() > 1000) {
      EXPECT_GT(pieces, 10u);
    }
  }
}

TEST(JsonCanonical, CanonicalRowsReadBackToTheSameBytes) {
  const char* rows[] = {
      R"({"a":1,"b":1.0,"c":[true,false,null],"d":{"x":"y"}})",
      R"([{"id":"s-1","score":-3,"t":1e+21},{"id":"s-2","w":1.5e-6}])",
      R"({"":0,"A":"upper","a":"lower","\u0001":"ctl","\u00e9":"acute"})",
      "{\"\x7f\":1,\"\xC3\xA9\":2}",
      R"({"empty":{},"list":[],"n":18446744073709551615})",
      R"("text with / and \\ and \"")",
      "-0.0",
  };
  // Writing has to settle after one pass: whatever the first write gives, reading and writing that
  // must not change a byte.
  for (const char* row : rows) {
    std::string text = canonical_of(row);
    // the canonical form of a row is its own canonical form
    EXPECT_EQ(canonical_of(text), text) << row;
  }
  // Rows 0, 1 and 4 are spelled canonically in the list itself, so they must come back untouched
  // on the first pass.
  EXPECT_EQ(canonical_of(rows[0]), rows[0]);
  EXPECT_EQ(canonical_of(rows[1]), rows[1]);
  EXPECT_EQ(canonical_of(rows[4]), rows[4]);
}

TEST(JsonCanonical, AnySpellingOfARowGivesItsCanonicalForm) {
  const char* canonical = R"({"id":"r1","n":100.0,"nested":{"a":[1,2.5,"\u001f"],"b":"x/y"},"z":-7})";
  // The same row with its members moved, blanks added, characters escaped that need no escape, and
  // numbers respelled: 1e2, 100.000 and 10E1 are all 100.0, while 25e-1 and 0.25e1 are 2.5.
  const char* variants[] = {
      R"({"z":-7,"nested":{"b":"x\/y","a":[1,2.5,"\u001F"]},"n":1e2,"id":"r1"})",
      ("{\n  \"id\" : \"r1\",\r\n\t\"n\": 100.000 ,\"nested\":{ \"a\" : [ 1 , 25e-1 , \"\\u001f\" ] , "
       "\"b\":\"x/y\" },"
       "\"z\":-7 }  \n"),
      R"({"nested":{"a":[1,0.25e1,"\u001f"],"b":"x/y"},"id":"\u0072\u0031","z":-7,"n":10E1})",
  };
  for (const char* text : variants) EXPECT_EQ(canonical_of(text), canonical) << text;
  // 1 and 1.0 are different values and different bytes
  EXPECT_NE(canonical_of(R"({"n":1})"), canonical_of(R"({"n":1.0})"));
}

// With signed chars 0xC3 would be negative and sort ahead of "B"; compared as unsigned it comes
// after 0x7f.
TEST(JsonCanonical, MembersSortByUnsignedBytes) {
  Json row = Json::object();
  row["b"] = 1;
  row["\xC3\xA9"] = 2;  // é, lead byte 0xC3
  row["\x7f"] = 3;
  row["B"] = 4;
  row["aa"] = 5;
  // An object inside an array, to show that sorting goes down through lists as well.
  row["a"] = Json::array({Json{{"y", 1}, {"x", 2}}});
  json::sort_members(row);
  EXPECT_EQ(json::write_canonical(row),
            "{\"B\":4,\"a\":[{\"x\":2,\"y\":1}],\"aa\":5,\"b\":1,\"\x7f\":3,\"\xC3\xA9\":2}");
  // `sorted` is the same on a copy; the writers keep whatever order a value holds
  Json record = Json::object();
  record["version"] = 2;
  record["state"] = "active";
  // A value built in code keeps the order its members were added in, and writing does not sort it.
  EXPECT_EQ(json::write_canonical(record), R"({"version":2,"state":"active"})");
  EXPECT_EQ(json::write_canonical(json::sorted(record)), R"({"state":"active","version":2})");
  EXPECT_EQ(json::write_compact(record), json::write_canonical(record));
}

TEST(JsonCanonical, ValuesBuiltInCodeStayReadable) {
  Json v = Json::array();
  // JSON has no spelling for NaN or infinity, so both are written as null.
  v.push_back(std::numeric_limits<double>::quiet_NaN());
  v.push_back(std::numeric_limits<double>::infinity());
  // A bad byte is replaced by U+FFFD (EF BF BD), one for each byte that starts no valid sequence:
  // C0 AF gives two and the surrogate ED A0 80 gives three.
  v.push_back(std::string("bad \xFF byte, cut \xC3"));
  v.push_back(std::string("overlong \xC0\xAF, surrogate \xED\xA0\x80"));
  v.push_back(1);
  v.push_back(1u);
  v.push_back(-1);
  std::string text = json::write_canonical(v);
  EXPECT_EQ(text,
            "[null,null,\"bad \xEF\xBF\xBD byte, cut \xEF\xBF\xBD\","
            "\"overlong \xEF\xBF\xBD\xEF\xBF\xBD, surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\",1,1,-1]");
  // After the replacements the text is valid UTF-8 and valid JSON, so the parser takes it even
  // though the value held neither.
  EXPECT_TRUE(json::parse(text));
}

TEST(JsonParse, KeepsTheThreeNumberKindsApart) {
  auto v = json::parse(R"([5, -5, 5.0, 18446744073709551615, -9223372036854775808, 1e2])");
  ASSERT_TRUE(v) << v.error();
  const Json& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  // is_number_integer is true for unsigned values too, so the second test is what shows this one
  // is signed.
  EXPECT_TRUE(a[1].is_number_integer() && !a[1].is_number_unsigned());
  EXPECT_TRUE(a[2].is_number_float());
  // The two ends of the 64-bit ranges come through exactly, which a double could not do for the
  // first.
  EXPECT_EQ(a[3].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(a[4].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  // 1e2 is whole, but the exponent makes it a double.
  EXPECT_TRUE(a[5].is_number_float());
}

TEST(JsonParse, DuplicatesKeepTheLastValueAndMembersComeSorted) {
  // "b" appears three times and ends as 3, in its sorted place; the repeated "k" inside the list
  // follows the same rule.
  auto v = json::parse(R"({"b":1,"a":{"y":1,"x":2},"b":2,"c":[{"k":1,"k":3}],"b":3})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(json::write_canonical(*v), R"({"a":{"x":2,"y":1},"b":3,"c":[{"k":3}]})");
}

TEST(JsonParse, RefusesWhatIsNotOneJsonValue) {
  // Empty input, trailing text, stray commas, number forms outside the grammar, comments, raw
  // control characters, broken surrogates, bytes that are not UTF-8, and texts cut short. 1e400 is
  // good JSON grammar but too large for a double, and is refused where 1e-400 is accepted.
  const char* bad[] = {
      "",
      "   ",
      "{} x",
      "1 2",
      "[1,]",
      "{\"a\":1,}",
      "{'a':1}",
      "01",
      "1.",
      ".5",
      "+1",
      "NaN",
      "Infinity",
      "1e400",
      "-1e400",
      "[1] // note",
      "/* note */ 1",
      "\"tab\tinside\"",
      "\"\\x41\"",
      "\"\\ud800\"",
      "\"\\udc00\\ud800\"",
      "\"\xFF\"",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"unterminated",
      "[1,2",
      "{\"a\"}",
      "tru",
      "nul",
  };
  for (const char* text : bad) {
    auto v = json::parse(text);
    EXPECT_FALSE(v) << "accepted: " << text;
    if (!v) {
      EXPECT_FALSE(v.error().empty());
    }
  }
  // whitespace around the value is fine
  EXPECT_TRUE(json::parse(" \t\r\n{\"a\":[]}\n\t "));
  // the complaint is the reader's sentence, without the library's bracketed code
  auto trailing = json::parse("{} x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().find('['), std::string::npos) << trailing.error();
  EXPECT_NE(trailing.error().find("end of input"), std::string::npos) << trailing.error();
}

// Builds `depth` containers around a single 0: nested(2, false) is [[0]] and nested(2, true) is
// {"k":{"k":0}}.
std::string nested(std::size_t depth, bool objects) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"k\":" : "[";
  text += "0";
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

// Containers that follow one another at the same depth, of other kinds and sizes, each
// come back with only their own members.
TEST(JsonParse, SiblingContainersKeepOnlyTheirOwnMembers) {
  // The texts are already canonical, so a member left over from a neighbouring container, or one
  // gone missing, shows as a difference from the input itself.
  const char* const cases[] = {
      R"([{"a":1,"b":2,"c":3},{"d":4},{}])",
      R"([{"a":{"x":1,"y":2}},{"a":{"z":3}},{"a":[]}])",
      R"([[1,2,3],{"k":[4]},[],{"k":{}}])",
      R"({"a":[{"p":1,"q":2}],"b":[{"r":3}],"c":{"s":[[5],[6,7]]}})",
      R"([{"a":1,"b":{"c":2,"d":3}},{"e":[{"f":4}]},[{"g":5,"h":6}],{"i":7}])",
  };
  for (const char* text : cases) {
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(json::write_canonical(*parsed), text);
  }
  // after a failure the next parse starts clean
  EXPECT_FALSE(json::parse(R"([{"a":1,"b":)"));
  // The text that failed was cut off inside open objects; none of its members may turn up in this
  // value.
  auto again = json::parse(R"([{"c":2}])");
  ASSERT_TRUE(again);
  EXPECT_EQ(json::write_canonical(*again), R"([{"c":2}])");
}

TEST(JsonParse, NestingStopsAtTheLimit) {
  // Arrays and objects count alike towards the limit. The number in the middle adds no level: 128
  // containers pass and 129 do not.
  for (bool objects : {false, true}) {
    EXPECT_TRUE(json::parse(nested(128, objects))) << objects;
    auto deep = json::parse(nested(129, objects));
    ASSERT_FALSE(deep) << objects;
    EXPECT_EQ(deep.error(), "JSON nesting is deeper than 128 levels");
  }
  // a limit of its own for a caller that asks for one; deep input far beyond the
  // limit is refused without building it
  EXPECT_TRUE(json::parse("[[1]]", {.max_depth = 2}));
  EXPECT_FALSE(json::parse("[[[1]]]", {.max_depth = 2}));
  EXPECT_FALSE(json::parse(std::string(100000, '[')));
  // Six levels under a limit of six: here too the limit itself is allowed.
  EXPECT_TRUE(json::parse("[[[[[[1]]]]]]", {.max_depth = 6}));
}

TEST(JsonParse, ReportsEveryRepeatedKeyAsAPointerOnce) {
  // The cases put repeats at the top level and inside a list, and use keys whose characters have
  // to be escaped in a JSON pointer: "/" becomes ~1 and "~" becomes ~0.
  auto parsed = json::parse_reporting_duplicates(
      R"({"id":1,"rows":[{"id":"a"},{"id":"b","id":"c","id":"d"}],"id":2,"a/b":0,"a/b":1,"t~":0,"t~":2,"ok":{"x":1}})");
  ASSERT_TRUE(parsed) << parsed.error();
  // "id" appears three times in the second row but is listed once. The list is in byte order, not
  // in the order the repeats were met.
  EXPECT_EQ(parsed->duplicate_keys, (std::vector<std::string>{"/a~1b", "/id", "/rows/1/id", "/t~0"}));
  EXPECT_EQ(json::write_canonical(parsed->value),
            R"({"a/b":1,"id":2,"ok":{"x":1},"rows":[{"id":"a"},{"id":"d"}],"t~":2})");
  // Number texts are kept only on request; this call did not ask.
  EXPECT_TRUE(parsed->number_texts.empty());

  // The same key in different objects, nested or side by side, is not a repeat.
  auto clean = json::parse_reporting_duplicates(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})");
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->duplicate_keys.empty());
  // An empty key has the pointer "/", since the empty pointer means the whole document.
  auto repeated_top = json::parse_reporting_duplicates(R"({"":1,"":2})");
  ASSERT_TRUE(repeated_top);
  EXPECT_EQ(repeated_top->duplicate_keys, std::vector<std::string>{"/"});

  EXPECT_FALSE(json::parse_reporting_duplicates("[1] 2"));
  EXPECT_FALSE(json::parse_reporting_duplicates(nested(129, true)));
}

TEST(JsonParse, KeepsTheTextOfNumbersHeldAsDoublesWhenAsked) {
  auto parsed = json::parse_reporting_duplicates(
      R"({"m":340282366920938463463374607431768211455,"list":[1,2.50],"m":1.0e3,"n":7})",
      {.keep_number_text = true});
  ASSERT_TRUE(parsed) << parsed.error();
  using Texts = std::vector<std::pair<std::string, std::string>>;
  // Integers that fit 64 bits (1 and 7) leave no text. "m" is repeated, so the text kept belongs
  // to the value that stood, 1.0e3, and not to the wide number before it; 2.50 keeps its last
  // zero.
  EXPECT_EQ(parsed->number_texts, (Texts{{"/list/1", "2.50"}, {"/m", "1.0e3"}}));
}

TEST(JsonPretty, WritesTheLayoutFileForm) {
  // Filled member by member, because the expected text checks that the order of insertion is kept.
  Json layout = Json::object();
  layout["version"] = 2;
  layout["state"] = "active";
  layout["backup_folder"] = "local-first-before-split-00000000-0000-4000-8000-000000000000";
  layout["initial_entities"] = Json::array({"GameSession", "Team"});
  EXPECT_EQ(json::write_pretty(layout),
            "{\n"
            "  \"version\": 2,\n"
            "  \"state\": \"active\",\n"
            "  \"backup_folder\": \"local-first-before-split-00000000-0000-4000-8000-000000000000\",\n"
            "  \"initial_entities\": [\n"
            "    \"GameSession\",\n"
            "    \"Team\"\n"
            "  ]\n"
            "}");
  // Assigning to an existing key keeps its place among the members, ahead of "nested".
  layout["initial_entities"] = Json::array();
  // Empty containers stay on one line at any depth, and numbers are spelled as in the canonical
  // form: 0.000001 becomes 1e-6.
  layout["nested"] = Json{{"empty", Json::object()}, {"x", Json::array({1.0, Json::array({0.000001})})}};
  EXPECT_EQ(json::write_pretty(layout),
            "{\n"
            "  \"version\": 2,\n"
            "  \"state\": \"active\",\n"
            "  \"backup_folder\": \"local-first-before-split-00000000-0000-4000-8000-000000000000\",\n"
            "  \"initial_entities\": [],\n"
            "  \"nested\": {\n"
            "    \"empty\": {},\n"
            "    \"x\": [\n"
            "      1.0,\n"
            "      [\n"
            "        1e-6\n"
            "      ]\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(json::write_pretty(Json::array()), "[]");
  EXPECT_EQ(json::write_pretty(Json("a\nb")), "\"a\\nb\"");
  // the pretty text reads back to an equal value
  auto back = json::parse(json::write_pretty(layout));
  ASSERT_TRUE(back);
  // Parsing has sorted the members, so the two values differ in order; equality looks past that.
  EXPECT_TRUE(json::equal(*back, layout));
}

TEST(JsonEqual, ComparesAsTheStoreDoes) {
  // Dereferences without a check, so the texts handed to it must be valid JSON.
  auto p = [](const char* text) { return *json::parse(text); };
  struct Pair {
    Json a;
    Json b;
    bool same;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An integer and a double never match here, even as 1 and 1.0, but signed and unsigned integers
  // compare by value. -1 and the largest u64 have the same bits, so a plain cast would wrongly
  // call them equal. 0.0 and -0.0 are equal although they are written differently, and NaN is not
  // equal even to itself.
  const Pair pairs[] = {
      {p("1"), p("1.0"), false},
      {p("1.0"), p("1e0"), true},
      {Json(5), Json(5u), true},  // signed and unsigned hold the same integer
      {Json(-1), Json(std::numeric_limits<std::uint64_t>::max()), false},
      {Json(std::int64_t{-3}), p("-3"), true},
      {p("0"), p("-0"), true},
      {p("0.0"), p("-0.0"), true},
      {Json(nan), Json(nan), false},
      {p("null"), p("null"), true},
      {p("null"), p("false"), false},
      {p("\"1\""), p("1"), false},
      {p("\"a\""), p("\"a\""), true},
      {p("[1,2]"), p("[2,1]"), false},
      {p("[1,2]"), p("[1,2,3]"), false},
      {p("[]"), p("{}"), false},
      {p(R"({"a":1,"b":[{"c":1.5}]})"), Json{{"b", Json::array({Json{{"c", 1.5}}})}, {"a", 1u}}, true},
      {p(R"({"a":1,"b":2})"), p(R"({"a":1,"c":2})"), false},
      {p(R"({"a":1,"b":2})"), p(R"({"a":1})"), false},
      {p(R"({"a":{"x":1}})"), p(R"({"a":{"x":1.0}})"), false},
  };
  for (const Pair& pair : pairs) {
    EXPECT_EQ(json::equal(pair.a, pair.b), pair.same) << pair.a.dump() << " vs " << pair.b.dump();
    // Asked the other way round too, as a check that walks only one side's members could miss an
    // extra one on the other.
    EXPECT_EQ(json::equal(pair.b, pair.a), pair.same) << pair.b.dump() << " vs " << pair.a.dump();
  }
  // member order never matters, whatever order a value was built in
  Json built = Json::object();
  built["z"] = 1;
  built["a"] = 2;
  EXPECT_TRUE(json::equal(built, p(R"({"a":2,"z":1})")));
}

// The byte-at-a-time writer the canonical form was first defined by, kept as the
// reference the run-copying writer must match byte for byte.
namespace reference {

// Takes the shortest digits that read back to the same double from to_chars, in scientific form,
// then lays them out again by their exponent as a plain decimal or in exponent form.
void write_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Zero is handled apart because -0.0 == 0.0 holds; only signbit tells the two apart.
  if (v == 0.0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // The longest shortest-form double takes 24 characters, as in -2.2250738585072014e-308, so 64 is
  // ample and the result code needs no check.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // Taking the sign off here lets the rest count digits without regard to it.
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars reads a minus sign but not a plus, so the plus has to go first.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  std::string digits;
  // Without the point, the digits and the exponent together give the value: 12.5 is "125" with
  // exponent 1.
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  const int n = static_cast<int>(digits.size());
  // Exponents -5 to 15 are written plain, which is 0.00001 up to just below 10^16.
  if (exponent >= -5 && exponent < 16) {
    if (exponent >= 0) {
      // All digits lie before the point. For 100.0 the digits are "1" and the exponent is 2, so
      // two zeros follow and then ".0", which keeps the value a double when read again.
      if (n <= exponent + 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
        out += ".0";
      } else {
        // The point falls among the digits: "125" with exponent 1 gives "12", a point and "5".
        out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(exponent + 1), std::string::npos);
      }
    } else {
      out += "0.";
      // 0.00001 has exponent -5, so four zeros stand between the point and its digit.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  out.push_back(digits[0]);
  // A single digit gets no point: 1e+16, not 1.0e+16.
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1, std::string::npos);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  // to_string drops the zero that to_chars pads with, turning 1.5e-06 into 1.5e-6.
  out += std::to_string(exponent < 0 ? -exponent : exponent);
}

// Gives the length of the well-formed UTF-8 sequence starting at i, or 0 if there is none. It
// expects i inside the text and a byte of 0x80 or above; an ASCII byte would also give 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  std::size_t len = 0;
  // Bounds for the second byte, narrowed below for the lead bytes that need it; the bytes after it
  // always have the full range 0x80 to 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // After E0 a smaller second byte would be an overlong form; after ED a larger one would be a
    // surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    // F0 has the same overlong limit, and F4 stops at 8F because U+10FFFF is the last code point.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Has to come before the bytes are read: E2 82 at the end of a text announces three bytes but
  // has two, and gives 0.
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return len;
}

// Goes through the text byte by byte, taking whole sequences from utf8_length for anything beyond
// ASCII.
void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t len = utf8_length(s, i);
      // Steps over one byte only, so the bytes after it are judged afresh and each may earn its
      // own replacement.
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      // i has already moved on, so the ++i at the bottom must be skipped.
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

// Recurses through the value and keeps members in the order it holds them, so sorting is left to
// the caller, as with write_canonical.
void write(std::string& out, const Json& v) {
  if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : v.items()) {
      if (!first) out.push_back(',');
      first = false;
      write_string(out, key);
      out.push_back(':');
      write(out, member);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : v) {
      if (!first) out.push_back(',');
      first = false;
      write(out, element);
    }
    out.push_back(']');
  } else if (v.is_null()) {
    out += "null";
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "true" : "false";
  } else if (v.is_number_integer() && !v.is_number_unsigned()) {
    out += std::to_string(v.get<std::int64_t>());
  } else if (v.is_number_unsigned()) {
    out += std::to_string(v.get<std::uint64_t>());
  } else if (v.is_number_float()) {
    write_double(out, v.get<double>());
  } else {
    // With the other kinds dealt with above, what remains here is a string; get_ref would throw
    // for anything else.
    write_string(out, v.get_ref<const std::string&>());
  }
}

}  // namespace reference

// Random values built in code (so every byte and every double a value can hold comes
// up, not only what a reader produces), written by both writers.
TEST(JsonCanonical, MatchesTheReferenceWriterByteForByte) {
  std::mt19937_64 rng(20261226);
  // Gives 0 to n - 1, so n must not be 0.
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  auto random_text = [&] {
    // Whole characters are mixed with broken ones: a surrogate, an overlong form, a lone FF, a
    // sequence cut short and one above U+10FFFF. Joined at random, a cut sequence may meet any
    // byte after it.
    static const std::vector<std::string> pieces = {"a",
                                                    "Zz09",
                                                    " ",
                                                    "\"",
                                                    "\\",
                                                    "/",
                                                    "\n",
                                                    "\t",
                                                    "\x01",
                                                    "\x1f",
                                                    "\x7f",
                                                    "\xc3\xa9",
                                                    "\xe2\x82\xac",
                                                    "\xf0\x9f\x8e\x89",
                                                    "\xed\xa0\x80",
                                                    "\xc0\xaf",
                                                    "\xff",
                                                    "\xe2\x82",
                                                    "\xf4\x90\x80\x80",
                                                    "\b\f\r"};
    std::string out;
    // Now and then a long text, whose runs cross the writer's word and block sizes.
    for (auto n = pick(pick(4) == 0 ? 60 : 12); n > 0; --n) {
      // One time in four a raw byte goes in, so combinations the list does not hold come up as
      // well.
      if (pick(4) == 0)
        out.push_back(static_cast<char>(pick(256)));
      else
        out += pieces[pick(pieces.size())];
    }
    return out;
  };
  auto random_double = [&] {
    switch (pick(6)) {
      case 5:
        // Whole numbers and eighths on both sides of 2^40, where the writer's short
        // way for them ends.
        return static_cast<double>(static_cast<std::int64_t>(rng() % (std::uint64_t{1} << 45)) -
                                   (std::int64_t{1} << 44)) /
               8.0;
      case 0: {
        double d;
        std::uint64_t bits = rng();
        // Copying the bits gives any pattern a double can have; reading them through a cast
        // pointer would be undefined.
        std::memcpy(&d, &bits, sizeof d);
        return d;  // NaNs, infinities and subnormals included
      }
      case 1:
        // Hundredths from -10000.00 to 10000.00, which have few digits in decimal but mostly no
        // exact binary form.
        return static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) / 100.0;
      case 2:
        return std::ldexp(static_cast<double>(rng() % 1000000), static_cast<int>(pick(140)) - 70);
      case 3:
        // Powers from 1e-25 to 1e24, which cross both borders between plain and exponent form.
        return std::pow(10.0, static_cast<double>(pick(50)) - 25.0) * (pick(2) ? 1.0 : -1.0);
      default:
        // Small cases: 0.0, 0.5 and 1.0, or a negative zero whichever number was picked.
        return static_cast<double>(pick(3)) * (pick(2) ? 0.5 : -0.0);
    }
  };
  // A std::function because the lambda calls itself by name. Beyond depth 3 pick(6) leaves out the
  // two container cases, which is what ends the recursion.
  std::function<Json(int)> random_value = [&](int depth) -> Json {
    switch (depth > 3 ? pick(6) : pick(8)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 0;
      case 2:
        return static_cast<std::int64_t>(rng());
      case 3:
        // The random shift spreads the values over all lengths; without it nearly all would have
        // 19 or 20 digits.
        return static_cast<std::uint64_t>(rng() >> pick(64));
      case 4:
        return random_double();
      case 5:
        return random_text();
      case 6: {
        Json a = Json::array();
        for (auto n = pick(5); n > 0; --n) a.push_back(random_value(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        // A key drawn twice replaces its earlier value, and members stay in the order they were
        // first added, unsorted.
        for (auto n = pick(5); n > 0; --n) o[random_text()] = random_value(depth + 1);
        return o;
      }
    }
  };
  for (int i = 0; i < 4000; ++i) {
    Json value = random_value(0);
    std::string expected;
    reference::write(expected, value);
    // Stops at the first difference; the round number and the fixed seed lead back to the value.
    ASSERT_EQ(json::write_canonical(value), expected) << i;
  }
}

}  // namespace

namespace canonical_scan {

// What the scan must agree with: the text is an array the reader takes, and the writer
// gives back its very bytes.
bool is_canonical_array(std::string_view text) {
  auto parsed = json::parse(text);
  // The tests are ordered so that a failed parse is never dereferenced and a value other than an
  // array is never written.
  return parsed && parsed->is_array() && json::write_canonical(*parsed) == text;
}

// The order matters: position m here is position m in CanonicalElement::members.
constexpr std::string_view kWanted[] = {"game_session_id", "id", "session_id"};

// A passed scan must stand for the tree: every element's bytes are its canonical text,
// and every member asked for is the canonical text of that member.
void expect_scan_stands_for_tree(std::string_view text, const std::vector<json::CanonicalElement>& elements) {
  auto parsed = json::parse(text);
  // ASSERT leaves this helper only; the calling test goes on with its next text.
  ASSERT_TRUE(parsed && parsed->is_array()) << text;
  ASSERT_EQ(elements.size(), parsed->size()) << text;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const Json& element = (*parsed)[i];
    EXPECT_EQ(elements[i].text, json::write_canonical(element)) << text;
    EXPECT_EQ(elements[i].is_object, element.is_object()) << text;
    for (std::size_t m = 0; m < std::size(kWanted); ++m) {
      const bool present = element.is_object() && element.contains(kWanted[m]);
      // An absent member is an empty text. That cannot be mistaken for a value, as even an empty
      // string is written as two quotes.
      EXPECT_EQ(elements[i].members[m],
                present ? json::write_canonical(element.at(std::string(kWanted[m]))) : std::string())
          << text << " member " << kWanted[m];
    }
  }
}

TEST(JsonCanonicalScan, PassesExactlyTheArraysTheWriterWouldWrite) {
  struct ScanCase {
    std::string text;
    bool passes;
  };
  // A text passes only if it is exactly what the writer would give, so blanks, unsorted or
  // repeated members and respelled numbers fail even though the parser takes them. A refusal does
  // not prove a text is not canonical: an escaped member name is refused either way.
  const std::vector<ScanCase> cases = {
      {"[]", true},
      {R"([{"game_session_id":"s-1","id":"a","n":1.5,"x":[1,-2,{"y":null}]},{"id":"b"}])", true},
      {R"([1,-1,0,18446744073709551615,-9223372036854775808,true,false,null,"t",[],{}])", true},
      {R"([1.0,-0.0,0.0,100.0,1e+21,1.5e-6,0.00001,1.2345678901234567e+300])", true},
      {R"([-0.5,0.125,1099511627775.875,1099511627776.0,1099511627776.5,12345678.375])", true},
      {R"([0.50])", false},
      {R"([0.120])", false},
      {R"([2.5e0])", false},
      {R"([0.1,0.3,33.33])", true},
      {"[\"\\\"\\\\\\b\\t\\n\\f\\r\\u0000\\u001f\\u007f\",\"\x7f/\xC3\xA9\xF0\x9F\x98\x80\"]", false},
      {"[\"\\\"\\\\\\b\\t\\n\\f\\r\\u0000\\u001f\x7f/\xC3\xA9\xF0\x9F\x98\x80\"]", true},
      {R"([{"":0,"A":1,"a":2,"b":{"a":1}}])", true},
      // what the reader takes but the writer spells otherwise
      {"[ ]", false},
      {"[1, 2]", false},
      {"[1]\n", false},
      {"\xEF\xBB\xBF[]", false},
      {R"([{"b":1,"a":2}])", false},
      {R"([{"a":1,"a":2}])", false},
      {R"([-0])", false},
      {R"([1.50])", false},
      {R"([1e2])", false},
      {R"([1E+21])", false},
      {R"([0.1e1])", false},
      {R"([18446744073709551616])", false},
      {R"([-9223372036854775809])", false},
      {R"(["\/"])", false},
      {R"(["\u0041"])", false},
      {R"(["\u001F"])", false},
      {R"(["\u000a"])", false},
      {R"(["\ud83d\ude00"])", false},
      // names with escapes are left to the reader, canonical or not
      {R"([{"\"":1}])", false},
      // what the reader refuses
      {"", false},
      {"[", false},
      {"[1,]", false},
      {"[01]", false},
      {"[1.]", false},
      {"[.5]", false},
      {"[1e400]", false},
      {"[\"\x01\"]", false},
      {"[\"\xC3\"]", false},
      {"[\"\xED\xA0\x80\"]", false},
      {"[\"\xC0\xAF\"]", false},
      {"[tru]", false},
      {"[nul]", false},
      {"[]]", false},
      {"{}", false},
      {R"("text")", false},
      {"[1][2]", false},
  };
  // One vector serves all cases, so a refused scan also has to clear what an earlier pass left in
  // it.
  std::vector<json::CanonicalElement> elements;
  for (const auto& c : cases) {
    const bool passed = json::scan_canonical_array(c.text, kWanted, elements);
    EXPECT_EQ(passed, c.passes) << c.text;
    if (passed) {
      // Checks the table as well: a case marked as passing must be canonical by the slower route
      // too.
      EXPECT_TRUE(is_canonical_array(c.text)) << c.text;
      expect_scan_stands_for_tree(c.text, elements);
    } else {
      EXPECT_TRUE(elements.empty()) << c.text;
    }
  }
  // Nesting: the reader takes 128 containers and refuses a 129th.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The scan and the parser must share one limit, or the scan could pass a text that the parser
  // refuses.
  EXPECT_TRUE(json::scan_canonical_array(nested(json::kMaxDepth), kWanted, elements));
  EXPECT_FALSE(json::scan_canonical_array(nested(json::kMaxDepth + 1), kWanted, elements));
  EXPECT_TRUE(is_canonical_array(nested(json::kMaxDepth)));
  EXPECT_FALSE(is_canonical_array(nested(json::kMaxDepth + 1)));
}

// Texts one edit away from canonical rows: whatever the scan passes is canonical, and
// whatever it refuses that is canonical is a text it may leave to the reader (a name
// with an escape).
TEST(JsonCanonicalScan, NeverPassesWhatTheWriterWouldSpellOtherwise) {
  const std::string base =
      R"([{"game_session_id":"s-1","id":"r1","n":12.5,"z":[-3,0.001,1e+22,"\u0001x\n"]},)"
      R"({"id":"r2","session_id":null,"w":{"k":true,"l":false}},7,"\u0007\u001f)"
      "\xC3\xA9"
      R"("])";
  // Were the base itself not canonical, hardly any edited text would be, and the rounds would show
  // little.
  ASSERT_TRUE(is_canonical_array(base));
  // Structural characters, digits, the letters of escapes and literals, and pieces of multi-byte
  // characters, so that many edits stay close to valid JSON.
  const std::string alphabet = "[]{}\",:\\-+.eE0123456789abfnrtu \x7f\xC3\xA9\x80";
  std::mt19937 rng(20261227);
  std::vector<json::CanonicalElement> elements;
  int passed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = base;
    // One or two edits a round; a second may undo the first, which leaves the base and is a fair
    // case too.
    for (int edits = 1 + static_cast<int>(rng() % 2); edits > 0; --edits) {
      const std::size_t at = rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          text[at] = c;
          break;
        case 1:
          // Inserts in front of an existing byte, so nothing is added after the closing bracket.
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          text.erase(at, 1);
      }
    }
    const bool canonical = is_canonical_array(text);
    if (json::scan_canonical_array(text, kWanted, elements)) {
      ++passed;
      // The direction that matters most: a text the scan passes is taken to be canonical without a
      // parse.
      ASSERT_TRUE(canonical) << text;
      expect_scan_stands_for_tree(text, elements);
    } else if (canonical) {
      EXPECT_NE(text.find('\\'), std::string::npos) << text;
    }
  }
  // Keeps the test from passing emptily, as a scan that refused nearly everything would meet few
  // of the checks above.
  EXPECT_GT(passed, 100);
}

}  // namespace canonical_scan
