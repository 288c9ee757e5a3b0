/*
 * Feeds JSON texts to json::read_record for small record types and compares the values read, or
 * the exact sentence of the complaint. A type's read_json hands its fields in a fixed order to a
 * json::RecordReader, whose options say which forms, keys and numbers the type takes, and finish
 * turns the outcome into a record or an error. The types differ mainly in those options, so a test
 * picks the one with the rule it is after. Some types also write themselves, through
 * json::RecordWriter or by hand, and their tests read a text, write it back and compare bytes.
 */
#include "core/json_record.hpp"
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

using zdz::Json;
using zdz::Result;
namespace json = zdz::json;

// A command argument record: object or array form, unknown keys skipped, repeated
// keys refused, every array position present.
struct PutRequest {
  std::string entity;
  // Elements stay generic values, so the record checks that this is a sequence and leaves its
  // contents unjudged.
  std::vector<Json> records;
  std::optional<std::string> source;
  // Three states: true, false, and empty for a key that is absent or null.
  std::optional<bool> durable;

  // The order of the chain is the order of positions in the array form: ["GameSession", [ ], null,
  // true] fills entity, records, source and durable in turn. Moving a line changes what such an
  // array means.
  static Result<PutRequest> read_json(const json::Source& source) {
    PutRequest r;
    // The quoted name is the one complaints use, as in "expected struct EntityPutRequest"; it need
    // not match the C++ type.
    json::RecordReader reader(source, "EntityPutRequest", {.form = json::Form::kObjectOrArray});
    // A key given to field must be there, or the complaint is "missing field `records`". One given
    // to optional may be absent or null in an object, yet in this type's array form its position
    // still counts, so three elements are refused.
    reader.field("entity", r.entity)
        .field("records", r.records)
        .optional("source", r.source)
        .optional("durable", r.durable);
    // The calls above are not checked one by one; a failure in any of them comes out here in place
    // of the record.
    return reader.finish(r);
  }
};

// A reader for one field, passed to field() in Intent::read_json in place of the usual string
// reading. It checks the kind and the length, so any 36 bytes pass, and its sentence reaches the
// caller unchanged.
Result<std::string> read_transaction_id(const json::Source& source) {
  // The kind has to be tested first: get_ref throws on a value that is not a string, and || stops
  // before it is reached.
  if (!source.value().is_string() || source.value().get_ref<const std::string&>().size() != 36) {
    return zdz::fail(std::string("Invalid transaction ID."));
  }
  return source.value().get<std::string>();
}

// A file record: object only, unknown keys refused, integer kinds checked.
struct Intent {
  std::uint32_t version = 0;
  std::string id;
  // Absent and null both read as empty, and to_json leaves an empty one out.
  std::optional<std::string> recovery;
  bool restoring = false;
  std::optional<std::string> restore_from;
  Json extra_rows;  // a generic value carried inside the record

  // The order of the chain shows in the complaint about an unknown key, which lists the expected
  // names as they are given here.
  static Result<Intent> read_json(const json::Source& source) {
    Intent r;
    // With no form given, an object is the one form taken: [2] is refused as a sequence before its
    // element is looked at.
    json::RecordReader reader(source, "Intent", {.unknown_keys = json::UnknownKeys::kRefuse});
    // The key and the member may differ in name: "rows" is read into extra_rows.
    reader.field("version", r.version)
        .field("id", r.id, read_transaction_id)
        .optional("recovery", r.recovery)
        .field("restoring", r.restoring)
        .optional("restore_from", r.restore_from)
        .field("rows", r.extra_rows);
    return reader.finish(r);
  }
  // Members come out in the order of these calls, which is the order read_json names them. Empty
  // optionals leave no key behind, so the text reads back to the same record.
  Json to_json() const {
    return json::RecordWriter()
        .field("version", version)
        .field("id", id)
        .optional("recovery", recovery)
        .field("restoring", restoring)
        .optional("restore_from", restore_from)
        .field("rows", extra_rows)
        .done();
  }
};

// A rectangle: trailing optional positions take their defaults, integers are
// accepted for its float fields, a nested fixed-length array.
struct Rect {
  // Held as doubles but accepted as 1 or 1.0, because of integers_as_floats below.
  // GroupShow::weight shows the same kind of field without that option.
  double x = 0, y = 0, width = 0, height = 0, scale = 0;
  // A plain bool read with optional(): a missing key or position keeps this false, but a null is
  // refused with "expected a boolean", unlike the std::optional members.
  bool pinned = false;
  bool fill = false;
  // A value must hold exactly two elements: [1] and [1, 2, 3] are both complaints about length.
  std::optional<std::array<double, 2>> viewport;

  static Result<Rect> read_json(const json::Source& source) {
    Rect r;
    // kTrailingDefaults lets an array stop early, but not before the last field() below. There are
    // five of those, so five to eight elements are read, four complain of "8 elements" and nine of
    // too many.
    json::RecordReader reader(source, "Rect",
                              {.form = json::Form::kObjectOrArray,
                               .array_length = json::ArrayLength::kTrailingDefaults,
                               .integers_as_floats = true});
    // Optional fields have to stay at the end, since an array can leave out positions only from
    // its tail.
    reader.field("x", r.x)
        .field("y", r.y)
        .field("width", r.width)
        .field("height", r.height)
        .field("scale", r.scale)
        .optional("pinned", r.pinned)
        .optional("fill", r.fill)
        .optional("viewport", r.viewport);
    return reader.finish(r);
  }
};

// Used both alone and as the element of a list. Its declared order is also byte order (id,
// show_id, weight), so it cannot show that declared order is kept; Intent, which starts with
// version, does that.
struct GroupShow {
  std::string id;
  std::string show_id;
  double weight = 0;  // strict: only a double

  static Result<GroupShow> read_json(const json::Source& source) {
    GroupShow r;
    json::RecordReader reader(source, "GroupShow", {.unknown_keys = json::UnknownKeys::kRefuse});
    // No integers_as_floats here, so "weight":1 is refused with "expected f64" while 1.0 is read.
    reader.field("id", r.id).field("show_id", r.show_id).field("weight", r.weight);
    return reader.finish(r);
  }
  Json to_json() const {
    return json::RecordWriter().field("id", id).field("show_id", show_id).field("weight", weight).done();
  }
};

// A record holding a list of records. A complaint from inside an element comes out as the element
// worded it, with no path to say which element it was.
struct Group {
  std::uint32_t bulk = 0;
  std::vector<GroupShow> archives;
  static Result<Group> read_json(const json::Source& source) {
    Group r;
    // Complaints name this record GroupIntent.
    json::RecordReader reader(source, "GroupIntent", {.unknown_keys = json::UnknownKeys::kRefuse});
    reader.field("bulk", r.bulk).field("archives", r.archives);
    return reader.finish(r);
  }
};

// A record of a generic file: repeated keys keep their last value.
struct Part {
  std::optional<std::string> show_id;
  std::string generation;
  // A repeated key is no error here: "generation" given as "g1" and then "g2" reads as "g2".
  static Result<Part> read_json(const json::Source& source) {
    Part r;
    json::RecordReader reader(
        source, "Part", {.form = json::Form::kObjectOrArray, .repeated_keys = json::RepeatedKeys::kLastWins});
    reader.optional("show_id", r.show_id).field("generation", r.generation);
    return reader.finish(r);
  }
};

// Takes the array form alone, so {"on":true} is refused as a map although the key fits. Its single
// field also brings out the singular "1 element" in the length complaint.
struct Single {
  bool on = false;
  static Result<Single> read_json(const json::Source& source) {
    Single r;
    json::RecordReader reader(source, "Single", {.form = json::Form::kArray});
    reader.field("on", r.on);
    return reader.finish(r);
  }
};

// The line of a digest cache: `m` is a 128-bit count of nanoseconds.
struct DigestLine {
  std::string p;
  std::uint64_t s = 0;
  // A value above 64 bits reaches this field through the number's own text, so the text must be
  // parsed with keep_number_text. Without that option 5 still reads, but 18446744073709551617
  // arrives as a double and is refused.
  unsigned __int128 m = 0;
  static Result<DigestLine> read_json(const json::Source& source) {
    DigestLine r;
    json::RecordReader reader(source, "DigestLine", {.form = json::Form::kObjectOrArray});
    reader.field("p", r.p).field("s", r.s).field("m", r.m);
    return reader.finish(r);
  }
  // Put together by hand because a Json integer ends at 64 bits, and a wider one would turn into a
  // rounded double. The string still goes through write_canonical for its quotes and escapes.
  std::string write() const {
    return "{\"p\":" + json::write_canonical(Json(p)) + ",\"s\":" + std::to_string(s) +
           ",\"m\":" + json::u128_text(m) + "}";
  }
};

// Gives the error of a failed read, or "<read>" when the text was accepted, so an unexpected
// success shows up as an ordinary mismatch with the expected sentence.
template <class T>
std::string complaint(std::string_view text, zdz::json::ParseOptions options = {}) {
  auto r = json::read_record<T>(text, options);
  return r ? std::string("<read>") : r.error();
}

// The object form may give its keys in any order, and the unknown "other" is skipped even though
// it appears twice.
TEST(JsonRecord, ReadsBothFormsOfACommandArgument) {
  auto obj = json::read_record<PutRequest>(
      R"({"records":[{"b":1,"a":1.0}],"entity":"GameSession","other":{"x":1},"other":2})");
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_EQ(obj->entity, "GameSession");
  ASSERT_EQ(obj->records.size(), 1u);
  // The generic element comes back with its members sorted, and 1.0 has stayed a double.
  EXPECT_EQ(json::write_canonical(obj->records[0]), R"({"a":1.0,"b":1})");
  EXPECT_FALSE(obj->source);
  EXPECT_FALSE(obj->durable);

  auto arr = json::read_record<PutRequest>(R"(["GameSession", [ ], null, true])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_TRUE(arr->records.empty());
  EXPECT_FALSE(arr->source);
  EXPECT_EQ(arr->durable, std::optional<bool>(true));

  // In an object a null optional reads just like a missing one.
  auto nulls = json::read_record<PutRequest>(R"({"entity":"E","records":[],"source":null,"durable":null})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->source);
  EXPECT_FALSE(nulls->durable);
}

TEST(JsonRecord, ComplainsInTheReadersWords) {
  // The sentences are compared whole, so a change of wording, quoting or number spelling fails
  // here. Kinds are checked before contents, and an element's kind before the array's length.
  const std::pair<const char*, const char*> cases[] = {
      {R"(["GameSession", [ ], null])", "invalid length 3, expected struct EntityPutRequest with 4 elements"},
      {R"([])", "invalid length 0, expected struct EntityPutRequest with 4 elements"},
      {R"(["E", [], null, true, 1])", "invalid length 5, expected fewer elements in array"},
      {R"("GameSession")", R"(invalid type: string "GameSession", expected struct EntityPutRequest)"},
      {R"(5)", "invalid type: integer `5`, expected struct EntityPutRequest"},
      {R"(null)", "invalid type: null, expected struct EntityPutRequest"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected struct EntityPutRequest"},
      {R"({"entity":"E"})", "missing field `records`"},
      {R"({"records":[]})", "missing field `entity`"},
      {R"({"entity":"E","records":[],"entity":"F"})", "duplicate field `entity`"},
      {R"({"entity":"E","records":{"a":1}})", "invalid type: map, expected a sequence"},
      {R"({"entity":"E","records":"[]"})", R"(invalid type: string "[]", expected a sequence)"},
      {R"({"entity":7,"records":[]})", "invalid type: integer `7`, expected a string"},
      {R"({"entity":["E"],"records":[]})", "invalid type: sequence, expected a string"},
      {R"({"entity":"E","records":[],"durable":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"entity":"E","records":[],"durable":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"entity":"E","records":[],"source":false})", "invalid type: boolean `false`, expected a string"},
      {R"([1, [], null, null])", "invalid type: integer `1`, expected a string"},
      // an element's complaint comes before the length of a short array
      {R"([1, []])", "invalid type: integer `1`, expected a string"},
      {R"({"entity":"a\"b","records":5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"entity":"E","records":[],)", nullptr},  // not JSON: the parser's complaint
  };
  for (const auto& [text, expected] : cases) {
    std::string got = complaint<PutRequest>(text);
    // This test has to come first, as comparing a std::string with a null char pointer is
    // undefined.
    if (expected == nullptr) {
      EXPECT_NE(got, "<read>") << text;
    } else {
      EXPECT_EQ(got, expected) << text;
    }
  }
  EXPECT_EQ(complaint<Single>("[]"), "invalid length 0, expected struct Single with 1 element");
  EXPECT_EQ(complaint<Single>(R"({"on":true})"), "invalid type: map, expected struct Single");
  ASSERT_TRUE(json::read_record<Single>("[true]"));
}

TEST(JsonRecord, FileRecordRefusesUnknownKeysAndWrongIntegers) {
  // 36 characters (32 digits and 4 hyphens), the length read_transaction_id asks for.
  const char* base_id = "00000000-0000-4000-8000-000000000000";
  // Supplies the required members other than version, so a case changes one thing at a time. The
  // text ends in a comma before `members`, which therefore must not be empty.
  auto intent_text = [&](const std::string& members) {
    return std::string(R"({"id":")") + base_id + R"(","restoring":false,"rows":{},)" + members + "}";
  };
  // Held as std::string because intent_text returns temporaries; pointers into them would dangle.
  // 4294967296 is 2^32, one past the largest u32, and 2.0 is refused for its kind although it is
  // whole.
  const std::pair<std::string, std::string> cases[] = {
      {intent_text(R"("version":2,"extra":1)"),
       "unknown field `extra`, expected one of `version`, `id`, `recovery`, `restoring`, `restore_from`, "
       "`rows`"},
      {intent_text(R"("version":-1)"), "invalid value: integer `-1`, expected u32"},
      {intent_text(R"("version":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {intent_text(R"("version":2.0)"), "invalid type: floating point `2.0`, expected u32"},
      {intent_text(R"("version":"2")"), R"(invalid type: string "2", expected u32)"},
      {intent_text(R"("version":2,"version":2)"), "duplicate field `version`"},
      {R"({"version":2,"id":"short","restoring":false,"rows":[]})", "Invalid transaction ID."},
      {R"([2])", "invalid type: sequence, expected struct Intent"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(complaint<Intent>(text), expected) << text;

  // The top of the range, 2^32 - 1, still reads.
  auto max = json::read_record<Intent>(intent_text(R"("version":4294967295,"recovery":null)"));
  ASSERT_TRUE(max) << max.error();
  EXPECT_EQ(max->version, 4294967295u);
  EXPECT_FALSE(max->recovery);  // null reads as absent

  EXPECT_EQ(complaint<Group>(R"({"bulk":1,"archives":{}})"), "invalid type: map, expected a sequence");
  EXPECT_EQ(complaint<Group>(R"({"bulk":1,"archives":[{"id":"a","show_id":"s","weight":1}]})"),
            "invalid type: integer `1`, expected f64");
  EXPECT_EQ(complaint<Group>(R"({"bulk":1,"archives":[{"id":"a","show_id":"s","weight":1.0,"x":0}]})"),
            "unknown field `x`, expected one of `id`, `show_id`, `weight`");
}

// A Json object holds one value per key, so a repeat can be seen only through the list of repeated
// keys kept from the parse. These cases check that the list is matched against the place of the
// record being read.
TEST(JsonRecord, RepeatedKeysAreSeenWhereTheRecordSits) {
  const char* text = R"({"bulk":1,"archives":[{"id":"a","show_id":"s","weight":1.0},)"
                     R"({"id":"b","show_id":"t","weight":2.0,"id":"c"}]})";
  // The repeat sits in the second element of the list and is still found by the record read there.
  EXPECT_EQ(complaint<Group>(text), "duplicate field `id`");
  // the same document read without its parse record keeps the last value
  auto plain = json::parse(text);
  ASSERT_TRUE(plain);
  // A Source made from a bare value has no list of repeats to consult, so the last "id" simply
  // stands.
  auto from_value = Group::read_json(json::Source(*plain));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(from_value->archives[1].id, "c");
  // a repeat inside a generic member, or of a key the record skips, is no complaint
  auto put = json::read_record<PutRequest>(R"({"entity":"E","records":[{"k":1,"k":2}],"x":1,"x":2})");
  ASSERT_TRUE(put) << put.error();
  EXPECT_EQ(json::write_canonical(put->records[0]), R"({"k":2})");
  // a record whose rules keep the last value
  auto part = json::read_record<Part>(R"({"generation":"g1","show_id":"s","generation":"g2"})");
  ASSERT_TRUE(part) << part.error();
  EXPECT_EQ(part->generation, "g2");
  // a command reads its record from the member of the arguments object
  auto args = json::parse_reporting_duplicates(R"({"request":{"entity":"E","records":[],"entity":"F"}})");
  ASSERT_TRUE(args);
  // member steps into the value and keeps the link to the parse, so the repeat at /request/entity
  // is seen as a repeat of this record's entity.
  auto request = json::Source(*args).member("request");
  ASSERT_TRUE(request);
  auto refused = PutRequest::read_json(*request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "duplicate field `entity`");
  // An absent member gives an empty result, which has to be tested before it is dereferenced.
  EXPECT_FALSE(json::Source(*args).member("missing"));
}

// Five elements are the shortest array Rect takes; pinned, fill and viewport then keep the values
// they were declared with.
TEST(JsonRecord, TrailingPositionsTakeTheirDefaults) {
  auto short_form = json::read_record<Rect>("[1, 2.5, 300, 200, 2]");
  ASSERT_TRUE(short_form) << short_form.error();
  EXPECT_EQ(short_form->x, 1.0);
  EXPECT_EQ(short_form->y, 2.5);
  EXPECT_EQ(short_form->scale, 2.0);
  EXPECT_FALSE(short_form->pinned);
  EXPECT_FALSE(short_form->viewport);

  // All eight positions given, with an integer and a double side by side in the nested array.
  auto full = json::read_record<Rect>("[0, 0, 10, 10, 1, true, true, [1280, 720.5]]");
  ASSERT_TRUE(full) << full.error();
  EXPECT_TRUE(full->pinned && full->fill);
  ASSERT_TRUE(full->viewport);
  EXPECT_EQ((*full->viewport)[1], 720.5);

  auto object =
      json::read_record<Rect>(R"({"x":1,"y":2,"width":3,"height":4,"scale":1.5,"viewport":null,"other":1})");
  ASSERT_TRUE(object) << object.error();
  EXPECT_FALSE(object->viewport);

  // The array cases walk along the positions: too few, too many, a wrong kind at pinned, then a
  // viewport of the wrong length or kind. The object cases show that trailing defaults do not
  // excuse a missing required key.
  const std::pair<const char*, const char*> cases[] = {
      {"[1, 2, 3, 4]", "invalid length 4, expected struct Rect with 8 elements"},
      {"[1, 2, 3, 4, 1, false, false, null, 9]", "invalid length 9, expected fewer elements in array"},
      {"[1, 2, 3, 4, 1, null]", "invalid type: null, expected a boolean"},
      {"[1, 2, 3, 4, 1, false, false, [1]]", "invalid length 1, expected an array of length 2"},
      {"[1, 2, 3, 4, 1, false, false, [1, 2, 3]]", "invalid length 3, expected fewer elements in array"},
      {"[1, 2, 3, 4, 1, false, false, 5]", "invalid type: integer `5`, expected a sequence"},
      {"[1, 2, 3, 4, 1, false, false, [1, \"2\"]]", R"(invalid type: string "2", expected f64)"},
      {R"({"x":1,"y":2,"width":3,"height":4})", "missing field `scale`"},
      {R"({"x":1,"y":2,"width":3,"height":4,"scale":1,"scale":2})", "duplicate field `scale`"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(complaint<Rect>(text), expected) << text;
}

TEST(JsonRecord, DeclaredOrderAndSortedOrderEachHoldInsideTheOther) {
  // A record read from text in any order, holding a generic value: written with its
  // members in declared order and the generic value's in byte order.
  auto intent =
      json::read_record<Intent>(R"({ "rows" : {"z":[{"b":1,"a":2}],"a":1e2}, "restoring":false, "version":2,)"
                                R"( "id":"00000000-0000-4000-8000-000000000000", "recovery":"r" })");
  ASSERT_TRUE(intent) << intent.error();
  // The input had rows first and version third; here the record is in declared order, a and z
  // inside rows are sorted, and 1e2 has become 100.0.
  const std::string record_text =
      R"({"version":2,"id":"00000000-0000-4000-8000-000000000000","recovery":"r","restoring":false,)"
      R"("rows":{"a":100.0,"z":[{"a":2,"b":1}]}})";
  EXPECT_EQ(json::write_canonical(intent->to_json()), record_text);
  // absent optionals are left out, not written as null
  intent->recovery.reset();
  EXPECT_EQ(json::write_canonical(intent->to_json()).find("recovery"), std::string::npos);
  // Put back, because the checks below compare against record_text, which holds this member.
  intent->recovery = "r";

  // The record placed into a sorted generic value: the generic members stay sorted
  // around it and the record keeps its declared order.
  auto generic = json::parse(R"({"zeta":true,"alpha":1,"mid":[]})");
  ASSERT_TRUE(generic);
  // Lands between "alpha" and "mid" by its key, and "beta" then goes in ahead of it. The inserted
  // record is not sorted inside: its version still comes before its id.
  json::set_sorted_member(*generic, "intent", intent->to_json());
  json::set_sorted_member(*generic, "beta", Json(2));
  json::set_sorted_member(*generic, "alpha", Json(3));  // replaced in place
  json::set_sorted_member(*generic, "zz", GroupShow{"a", "s", 0.5}.to_json());
  EXPECT_EQ(json::write_canonical(*generic),
            std::string(R"({"alpha":3,"beta":2,"intent":)") + record_text +
                R"(,"mid":[],"zeta":true,"zz":{"id":"a","show_id":"s","weight":0.5}})");
  // The record's text reads back to the same record and the same bytes.
  auto again = json::read_record<Intent>(record_text);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(json::write_canonical(again->to_json()), record_text);

  // A list field holding records, and a field written as null when absent.
  Json listed = json::RecordWriter()
                    .field("archive_id", std::optional<std::string>())
                    .field("shows", std::vector<GroupShow>{{"b", "t", 1.0}})
                    .field("flags", std::vector<bool>{true, false})
                    .done();
  // field() with an empty optional writes null, whereas optional() would have left the key out.
  EXPECT_EQ(json::write_canonical(listed),
            R"({"archive_id":null,"shows":[{"id":"b","show_id":"t","weight":1.0}],"flags":[true,false]})");
}

TEST(JsonRecord, ReadsWideUnsignedNumbersExactlyFromTheirText) {
  using U128 = unsigned __int128;
  // The cast comes before the shift: shifting a plain int by 64 is undefined.
  const U128 two64 = static_cast<U128>(1) << 64;
  // All 128 bits set, 2^128 - 1, the largest token accepted below; the next token is one more and
  // is refused.
  const U128 max = ~static_cast<U128>(0);
  struct Token {
    const char* text;
    std::optional<U128> value;
  };
  // Plain digits without sign, fraction, exponent or leading zero are taken. The nanosecond count
  // is built as a product because it does not fit a 64-bit literal.
  const Token tokens[] = {
      {"0", U128{0}},
      {"18446744073709551615", two64 - 1},
      {"18446744073709551616", two64},
      {"1700000000123456789000", static_cast<U128>(1700000000123456789ull) * 1000},
      {"340282366920938463463374607431768211455", max},
      {"340282366920938463463374607431768211456", std::nullopt},
      {"999999999999999999999999999999999999999999", std::nullopt},
      {"01", std::nullopt},
      {"-1", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
  };
  for (const Token& t : tokens) {
    auto got = json::parse_u128_text(t.text);
    EXPECT_EQ(got.has_value(), t.value.has_value()) << t.text;
    if (got && t.value) {
      EXPECT_TRUE(*got == *t.value) << t.text;
      // With leading zeros refused, a number has one accepted spelling, so writing it gives back
      // the same text.
      EXPECT_EQ(json::u128_text(*got), t.text);
    }
  }

  // m is 2^64 + 1. A double near there steps by 4096, so going through one would lose the final 1.
  // The unknown "d" is skipped and does not come back from write().
  const char* line = R"({"p":"/media/a.mp4","s":42,"m":18446744073709551617,"d":"ignored"})";
  auto wide = json::read_record<DigestLine>(line, {.keep_number_text = true});
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_TRUE(wide->m == two64 + 1);
  EXPECT_EQ(wide->write(), R"({"p":"/media/a.mp4","s":42,"m":18446744073709551617})");
  // The number's text is found in the array form too, where the field is a position and not a key.
  auto as_array = json::read_record<DigestLine>(R"(["/a", 1, 340282366920938463463374607431768211455])",
                                                {.keep_number_text = true});
  ASSERT_TRUE(as_array) << as_array.error();
  EXPECT_TRUE(as_array->m == max);
  auto narrow = json::read_record<DigestLine>(R"({"p":"/a","s":1,"m":5})");
  ASSERT_TRUE(narrow) << narrow.error();
  EXPECT_TRUE(narrow->m == 5);

  // 1.0 is refused although it is whole, and 2^128 is quoted digit for digit, which takes the kept
  // text.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"p":"/a","s":1,"m":1.0})", "invalid type: floating point `1.0`, expected u128"},
      {R"({"p":"/a","s":1,"m":-1})", "invalid value: integer `-1`, expected u128"},
      {R"({"p":"/a","s":1,"m":340282366920938463463374607431768211456})",
       "invalid value: integer `340282366920938463463374607431768211456`, expected u128"},
      {R"({"p":"/a","s":-1,"m":0})", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(complaint<DigestLine>(text, {.keep_number_text = true}), expected) << text;
  }
  // without the number's text the wide value cannot be read exactly, and is refused
  EXPECT_EQ(complaint<DigestLine>(line),
            "invalid type: floating point `1.8446744073709552e+19`, expected u128");
}

}  // namespace
