// The request records of the entity commands, read from the page's text: object and
// array forms, strict types, repeated, missing and unknown keys, wrong lengths; and the
// key order of the reply envelope.

#include <gtest/gtest.h>

#include <functional>

#include "core/json.hpp"
#include "local_store/local_store.hpp"

namespace zdz::local_store {
namespace {

// Runs request texts through the record readers and compares either a one-line summary of the
// fields or the complaint, word for word. Each reader hides its record type behind one signature,
// so a single table can mix all the request kinds. The summaries join the fields with bars, using
// these helpers to show an absent optional as a dash. The last test turns to the other direction
// and pins the exact text of the reply envelope.
std::string opt(const std::optional<std::string>& v) { return v ? *v : "-"; }
// Keeps three states apart: false is a value that was sent, while the dash stands for a key that
// was missing or null.
std::string opt(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "-"; }

// Each reader answers a one-line summary of what it read, or the reader's complaint.
using Reader = std::function<Result<std::string>(std::string_view)>;

// T cannot be deduced and is named by the caller; the summary's type is. The reader's error is
// passed on unchanged, since the table compares it letter by letter.
template <class T, class Summary>
Reader reader(Summary summary) {
  // The summary is captured by value because the returned reader lives on in a global after this
  // call has ended.
  return [summary](std::string_view text) -> Result<std::string> {
    auto r = json::read_record<T>(text);
    if (!r) return fail(r.error());
    return summary(*r);
  };
}

// The parts follow the order of the array form, here entity, source, durable, so a row in the
// table can be read straight across.
const Reader kName = reader<EntityNameRequest>(
    [](const EntityNameRequest& r) { return r.entity + "|" + opt(r.source) + "|" + opt(r.durable); });
// This record has no optional fields, so no dash can appear: each of the three must be a string.
const Reader kQuery = reader<EntityQueryRequest>(
    [](const EntityQueryRequest& r) { return r.entity + "|" + r.field + "|" + r.value; });
// The records are dumped as JSON because their elements may be anything, including null or a bare
// number.
const Reader kPut = reader<EntityPutRequest>([](const EntityPutRequest& r) {
  return r.entity + "|" + Json(r.records).dump() + "|" + opt(r.source) + "|" + opt(r.durable);
});
// A null patch appears as the word null, which sets it apart from an absent optional's dash.
const Reader kPatch = reader<EntityPatchRequest>([](const EntityPatchRequest& r) {
  return r.entity + "|" + r.id + "|" + r.patch.dump() + "|" + opt(r.source) + "|" + opt(r.durable);
});
const Reader kComparePatch = reader<EntityComparePatchRequest>([](const EntityComparePatchRequest& r) {
  return r.entity + "|" + r.where.dump() + "|" + r.patch.dump() + "|" + opt(r.source) + "|" + opt(r.durable);
});
const Reader kDelete = reader<EntityDeleteRequest>([](const EntityDeleteRequest& r) {
  return r.entity + "|" + Json(r.ids).dump() + "|" + opt(r.source) + "|" + opt(r.durable);
});

TEST(EntityRequests, ReadingTable) {
  struct Case {
    const char* what;
    // Points to one of the global readers above, which outlive the table.
    const Reader* read;
    std::string text;
    std::string read_as;    // the summary, when it reads
    // An empty complaint marks a row that must read, so exactly one of the last two fields is
    // filled in.
    std::string complaint;  // the complaint, when it does not
  };
  // The forms differ in strictness. An object may leave out optional keys, but an array must have
  // every element, so ["Team"] fails with length 1 where {"entity":"Team"} would do. A repeated
  // key is an error in the record itself, yet inside a row the last one wins, giving id b. Null
  // means absent for source and durable, is a value for patch and where, and is a type error for a
  // required string. [[]] counts as an array form whose first element is mistyped, hence "expected
  // a string".
  const std::vector<Case> cases = {
      // Object form: keys in any order, unknown ones skipped whatever they hold.
      {"put object", &kPut, R"({"records":[{"id":"a"}],"durable":true,"entity":"Team","source":"producer"})",
       R"(Team|[{"id":"a"}]|producer|true)", ""},
      {"put optional absent", &kPut, R"({"entity":"Team","records":[],"extra":{"deep":[1,2]}})",
       "Team|[]|-|-", ""},
      {"put optional null", &kPut, R"({"entity":"Team","records":[],"source":null,"durable":null})",
       "Team|[]|-|-", ""},
      {"put array", &kPut, R"(["GameSession",[],null,true])", "GameSession|[]|-|true", ""},
      {"put records any values", &kPut, R"(["Team",[1,null,"x",{}],"s",false])",
       R"(Team|[1,null,"x",{}]|s|false)", ""},
      {"put array short", &kPut, R"(["GameSession",[],null])", "",
       "invalid length 3, expected struct EntityPutRequest with 4 elements"},
      {"put array long", &kPut, R"(["GameSession",[],null,true,1])", "",
       "invalid length 5, expected fewer elements in array"},
      {"put not a record", &kPut, R"("Team")", "",
       R"(invalid type: string "Team", expected struct EntityPutRequest)"},
      {"put null", &kPut, "null", "", "invalid type: null, expected struct EntityPutRequest"},
      {"put missing records", &kPut, R"({"entity":"Team"})", "", "missing field `records`"},
      {"put missing entity", &kPut, R"({"records":[]})", "", "missing field `entity`"},
      {"put records not a list", &kPut, R"({"entity":"Team","records":{"id":"a"}})", "",
       "invalid type: map, expected a sequence"},
      {"put repeated key", &kPut, R"({"entity":"Team","records":[],"entity":"User"})", "",
       "duplicate field `entity`"},
      {"put repeated optional", &kPut, R"({"entity":"Team","records":[],"durable":true,"durable":false})", "",
       "duplicate field `durable`"},
      {"put repeated inside a row", &kPut, R"({"entity":"Team","records":[{"id":"a","id":"b"}]})",
       R"(Team|[{"id":"b"}]|-|-)", ""},
      {"put durable mistyped", &kPut, R"({"entity":"Team","records":[],"durable":"yes"})", "",
       R"(invalid type: string "yes", expected a boolean)"},
      {"put durable number", &kPut, R"({"entity":"Team","records":[],"durable":1})", "",
       "invalid type: integer `1`, expected a boolean"},
      {"put entity mistyped", &kPut, R"([5,[],null,null])", "",
       "invalid type: integer `5`, expected a string"},
      {"put entity null", &kPut, R"({"entity":null,"records":[]})", "",
       "invalid type: null, expected a string"},

      {"name object", &kName, R"({"entity":" Team ","durable":true})", " Team |-|true", ""},
      {"name array", &kName, R"(["Team",null,null])", "Team|-|-", ""},
      {"name array short", &kName, R"(["Team"])", "",
       "invalid length 1, expected struct EntityNameRequest with 3 elements"},
      {"name array long", &kName, R"(["Team",null,null,null])", "",
       "invalid length 4, expected fewer elements in array"},
      {"name source mistyped", &kName, R"({"entity":"Team","source":7})", "",
       "invalid type: integer `7`, expected a string"},
      {"name not a record", &kName, "[[]]", "", "invalid type: sequence, expected a string"},
      {"name number", &kName, "3", "", "invalid type: integer `3`, expected struct EntityNameRequest"},

      {"query object", &kQuery, R"({"value":"s1","entity":"Team","field":"game_session_id"})",
       "Team|game_session_id|s1", ""},
      {"query array", &kQuery, R"(["Team","id","a"])", "Team|id|a", ""},
      {"query missing value", &kQuery, R"({"entity":"Team","field":"id"})", "", "missing field `value`"},
      {"query value number", &kQuery, R"({"entity":"Team","field":"id","value":5})", "",
       "invalid type: integer `5`, expected a string"},
      {"query value null", &kQuery, R"(["Team","id",null])", "", "invalid type: null, expected a string"},
      {"query array short", &kQuery, R"(["Team","id"])", "",
       "invalid length 2, expected struct EntityQueryRequest with 3 elements"},

      {"patch null is a value", &kPatch, R"({"entity":"Team","id":"a","patch":null})", "Team|a|null|-|-", ""},
      {"patch array", &kPatch, R"(["Team","a",{"name":"B"},"s",true])", R"(Team|a|{"name":"B"}|s|true)", ""},
      {"patch missing patch", &kPatch, R"({"entity":"Team","id":"a"})", "", "missing field `patch`"},
      {"patch id mistyped", &kPatch, R"({"entity":"Team","id":1,"patch":{}})", "",
       "invalid type: integer `1`, expected a string"},
      {"patch array short", &kPatch, R"(["Team","a",{}])", "",
       "invalid length 3, expected struct EntityPatchRequest with 5 elements"},
      {"patch repeated", &kPatch, R"({"entity":"Team","id":"a","patch":{},"patch":{}})", "",
       "duplicate field `patch`"},

      {"compare null where", &kComparePatch, R"(["Team",null,{"a":1},null,null])", R"(Team|null|{"a":1}|-|-)",
       ""},
      {"compare missing where", &kComparePatch, R"({"entity":"Team","patch":{}})", "",
       "missing field `where`"},
      {"compare array short", &kComparePatch, R"(["Team",{},{},null])", "",
       "invalid length 4, expected struct EntityComparePatchRequest with 5 elements"},

      {"delete object", &kDelete, R"({"entity":"Team","ids":["a","b"],"durable":false})",
       R"(Team|["a","b"]|-|false)", ""},
      {"delete array", &kDelete, R"(["Team",[],"s",null])", "Team|[]|s|-", ""},
      {"delete id mistyped", &kDelete, R"({"entity":"Team","ids":["a",5]})", "",
       "invalid type: integer `5`, expected a string"},
      {"delete ids not a list", &kDelete, R"({"entity":"Team","ids":"a"})", "",
       R"(invalid type: string "a", expected a sequence)"},
      {"delete missing ids", &kDelete, R"({"entity":"Team"})", "", "missing field `ids`"},
      {"delete array short", &kDelete, R"(["Team",[]])", "",
       "invalid length 2, expected struct EntityDeleteRequest with 4 elements"},
  };
  for (const auto& c : cases) {
    auto r = (*c.read)(c.text);
    if (c.complaint.empty()) {
      // An ASSERT, because the next line dereferences the result; the first wrong row therefore
      // ends the whole table. The error is read only when the check fails, when there is one.
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(*r, c.read_as) << c.what;
    } else {
      // The other way round: the value is printed only if the text was read against expectation.
      ASSERT_FALSE(r) << c.what << ": read as " << *r;
      EXPECT_EQ(r.error(), c.complaint) << c.what;
    }
  }
}

// Compares the written text rather than JSON values, since the order of the keys and the way
// numbers are written are part of what is checked.
TEST(StoreCommandReply, KeysInOrderAndAbsentOnesLeftOut) {
  // With nothing else set, value and bytes are still written as null, whereas durable and revision
  // disappear altogether.
  StoreCommandReply failed;
  failed.error = "Invalid local entity name.";
  failed.elapsed_ms = 0.25;
  EXPECT_EQ(
      json::write_compact(failed.to_json()),
      R"({"measurementSchema":"corva-native-store-v1","value":null,"error":"Invalid local entity name.",)"
      R"("elapsedMs":0.25,"bytes":null})");

  StoreCommandReply written;
  // The keys are given in reverse order on purpose: they come out alphabetically, from count to
  // path.
  written.value = *json::parse(R"({"path":"/x/Team.json","ok":true,"entity":"Team","count":2})");
  // A whole number of milliseconds keeps its fraction and is written as 12.0, so the page always
  // gets the same kind of number.
  written.elapsed_ms = 12.0;
  written.bytes = 31;
  // False must still be written: the key is left out when the field was never set, not when it is
  // false.
  written.durable = false;
  written.revision = 7;
  EXPECT_EQ(
      json::write_compact(written.to_json()),
      R"({"measurementSchema":"corva-native-store-v1","value":{"count":2,"entity":"Team","ok":true,)"
      R"("path":"/x/Team.json"},"error":null,"elapsedMs":12.0,"bytes":31,"durable":false,"revision":7})");

  StoreCommandReply rows;
  rows.value = Json::array();
  // Likewise a revision of 0 is a real answer and stays in the text. Untouched, the elapsed time
  // is written as 0.0, and durable is missing, as in a read.
  rows.revision = 0;
  EXPECT_EQ(
      json::write_compact(rows.to_json()),
      R"({"measurementSchema":"corva-native-store-v1","value":[],"error":null,"elapsedMs":0.0,"bytes":null,)"
      R"("revision":0})");
}

}  // namespace
}  // namespace zdz::local_store
