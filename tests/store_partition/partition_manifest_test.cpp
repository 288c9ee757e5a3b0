// Index file records, the path rules and the row show rules.

#include "store/partition_manifest.hpp"
#include <gtest/gtest.h>

#include "partition_test_support.hpp"
#include "store/messages.hpp"

namespace zdz::store {
namespace {

using ptest::parse_or_die;
using ptest::put;
using ptest::TempDir;

// A lower-case UUID in its 36-character dashed form. The refusal cases further down are this same
// value with one thing changed: its case, braces, the dashes or a prefix.
constexpr const char* kGen = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Has the length of a SHA-256 in hex, but no file is hashed in these tests; it is only carried
// through and compared as text.
const std::string kSha(64, 'a');

// A show of nullopt stands for the global partition. That is different from an empty string, which
// the path rules refuse as a show.
Part part(std::optional<std::string> show, std::string generation = kGen) {
  return Part{std::move(show), std::move(generation), kSha, {"r1"}};
}

TEST(PartitionPaths, IndexAndPartitionFilesLiveWhereTheLayoutSays) {
  EXPECT_EQ(index_file_path("/s", "Team"), fs::path("/s/index/Team.json"));
  EXPECT_EQ(*partition_file_path("/s", "Team", part(std::nullopt)),
            fs::path(std::string("/s/global/Team.") + kGen + ".json"));
  // The show's folder is "s-" followed by the hex of each byte of its id: 'a', 'b', 'c' are 61,
  // 62, 63, giving s-616263.
  EXPECT_EQ(*partition_file_path("/s", "Team", part("abc")),
            fs::path(std::string("/s/shows/s-616263/Team.") + kGen + ".json"));
  // The colon becomes 3a, so it never reaches the folder name. A reserved word is refused only as
  // the whole id: "a:con" passes here, while "LPT9" is refused below.
  EXPECT_EQ(*partition_file_path("/s", "Team", part("a:con")),
            fs::path(std::string("/s/shows/s-613a636f6e/Team.") + kGen + ".json"));
  // The UUID version is not checked, only the canonical text.
  EXPECT_TRUE(partition_file_path("/s", "Team", part(std::nullopt, "0f8fad5b-d9cb-169f-a165-70867728950e")));
}

// The path is built from text alone, with no file operations passed in, so a bad entity, show or
// generation is stopped before it can name a place on disk. The cases share one message, whichever
// of the three was at fault.
TEST(PartitionPaths, RefusedBeforeAnyFileIsOpened) {
  struct Case {
    const char* name;
    std::string entity;
    Part p;
  };
  // Each case spoils one of the three inputs and keeps the other two valid, so a refusal can only
  // come from the named fault.
  const std::vector<Case> cases = {
      {"entity with slash", "a/b", part(std::nullopt)},
      {"reserved entity", "con", part(std::nullopt)},
      {"empty entity", "", part(std::nullopt)},
      {"show with slash", "Team", part("a/b")},
      {"show of 97 bytes", "Team", part(std::string(97, 'a'))},
      {"reserved show", "Team", part("LPT9")},
      {"empty show", "Team", part("")},
      {"upper-case generation", "Team", part(std::nullopt, "0F8FAD5B-D9CB-469F-A165-70867728950E")},
      {"braced generation", "Team", part(std::nullopt, std::string("{") + kGen + "}")},
      {"plain generation", "Team", part(std::nullopt, "0f8fad5bd9cb469fa16570867728950e")},
      {"urn generation", "Team", part(std::nullopt, std::string("urn:uuid:") + kGen)},
      {"not a uuid", "Team", part(std::nullopt, "../../../etc/passwd")},
  };
  for (const auto& c : cases) {
    auto path = partition_file_path("/s", c.entity, c.p);
    // Has to be an ASSERT: the next line reads the error, which an accepted path does not have. It
    // also ends the whole test at the first case that fails.
    ASSERT_FALSE(path) << c.name;
    EXPECT_EQ(path.error(), msg::kInvalidManifestPath) << c.name;
  }
}

TEST(PartitionRows, IdAndShowOfARow) {
  EXPECT_EQ(*partition_row_id(parse_or_die(R"({"id":"x"})")), "x");
  // The id must be a non-empty string member of an object. A bare string or an array holding "x"
  // does not count as a row with that id.
  for (const char* bad : {R"({"id":""})", R"({"id":7})", R"({"name":"x"})", R"("x")", R"(["x"])", "null"}) {
    auto id = partition_row_id(parse_or_die(bad));
    ASSERT_FALSE(id) << bad;
    EXPECT_EQ(id.error(), msg::kInvalidPartitionRowId) << bad;
  }
  // One bad row refuses the whole list: the valid "a" and "b" before it are not returned as a
  // partial result.
  auto ids = partition_row_ids(parse_or_die(R"([{"id":"a"},{"id":"b"},{"id":""},{"x":1}])"));
  EXPECT_EQ(ids.error(), msg::kInvalidPartitionRowId);

  // A nullopt show with refused false means the row belongs to no show, which is a valid answer.
  // When refused is true, the show member is not looked at.
  struct ShowCase {
    const char* row;
    std::optional<std::string> show;
    bool refused;
  };
  // No object, no field, null and the empty string all mean "no show". A value that is present but
  // is not text, or is text the path rules would refuse, is an error, so such a row is not quietly
  // taken as global.
  const std::vector<ShowCase> cases = {
      {R"("text")", std::nullopt, false},
      {R"({})", std::nullopt, false},
      {R"({"game_session_id":null})", std::nullopt, false},
      {R"({"game_session_id":""})", std::nullopt, false},
      {R"({"game_session_id":"show-1"})", "show-1", false},
      {R"({"game_session_id":"a:con"})", "a:con", false},
      {R"({"game_session_id":"a/b"})", std::nullopt, true},
      {R"({"game_session_id":"con"})", std::nullopt, true},
      {R"({"game_session_id":7})", std::nullopt, true},
      {R"({"game_session_id":true})", std::nullopt, true},
      {R"({"game_session_id":["x"]})", std::nullopt, true},
      {R"({"game_session_id":{"id":"x"}})", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto show = row_show_field(parse_or_die(c.row), "game_session_id");
    if (c.refused) {
      ASSERT_FALSE(show) << c.row;
      EXPECT_EQ(show.error(), "Invalid show identifier in game_session_id.") << c.row;
    } else {
      ASSERT_TRUE(show) << c.row;
      EXPECT_EQ(*show, c.show) << c.row;
    }
  }
}

// Code 0 ignores both fields, 1 reads only game_session_id and 2 only session_id. Code 3 reads
// both, and they must agree when both are filled. Code 4 takes game_session_id and turns to
// session_id only when the first is empty.
TEST(PartitionRows, ScopeCodesDecideWhichFieldNamesTheShow) {
  struct Case {
    std::uint8_t scope;  // the stored code, also one outside the named scopes
    const char* row;
    std::optional<std::string> show;
    std::string error;
  };
  // Codes 3 and 4 part ways on a bad second field: "A" with session_id 2 is refused under 3, which
  // checks both, while "A" with session_id 9 gives "A" under 4, which has its answer already. With
  // both fields bad, code 3 reports game_session_id.
  const std::vector<Case> cases = {
      {0, R"({"game_session_id":"A","session_id":"B"})", std::nullopt, ""},
      {1, R"({"game_session_id":"A","session_id":"B"})", "A", ""},
      {1, R"({"session_id":"B"})", std::nullopt, ""},
      {2, R"({"game_session_id":"A","session_id":"B"})", "B", ""},
      {2, R"({"game_session_id":7,"session_id":"B"})", "B", ""},
      {3, R"({"game_session_id":"A","session_id":"A"})", "A", ""},
      {3, R"({"game_session_id":"A","session_id":"B"})", std::nullopt, std::string(msg::kConflictingShowIds)},
      {3, R"({"session_id":"B"})", "B", ""},
      {3, R"({"game_session_id":"A","session_id":""})", "A", ""},
      {3, R"({"game_session_id":1,"session_id":2})", std::nullopt,
       "Invalid show identifier in game_session_id."},
      {3, R"({"game_session_id":"A","session_id":2})", std::nullopt,
       "Invalid show identifier in session_id."},
      {4, R"({"game_session_id":"","session_id":"B"})", "B", ""},
      {4, R"({"game_session_id":"A","session_id":"B"})", "A", ""},
      {4, R"({"game_session_id":"A","session_id":9})", "A", ""},
      {4, R"({"game_session_id":9,"session_id":"B"})", std::nullopt,
       "Invalid show identifier in game_session_id."},
      {9, R"({"game_session_id":"A","session_id":"B"})", "A", ""},
  };
  for (const auto& c : cases) {
    // The cast lets a number without a named scope through, as in the last case, where 9 still
    // gives "A" for two differing ids; code 3 would call that a conflict.
    auto key = row_show_id("Team", static_cast<EntityScope>(c.scope), parse_or_die(c.row));
    if (!c.error.empty()) {
      // Printed through int because a stream would write a std::uint8_t as a character.
      ASSERT_FALSE(key) << int(c.scope) << " " << c.row;
      EXPECT_EQ(key.error(), c.error) << int(c.scope) << " " << c.row;
    } else {
      ASSERT_TRUE(key) << int(c.scope) << " " << c.row << ": " << key.error();
      EXPECT_EQ(key->show_id, c.show) << int(c.scope) << " " << c.row;
      EXPECT_EQ(key->entity, "Team");
    }
  }
}

// An empty optional sorts below any value, so global keys lead. "B" (0x42) comes before "b" (0x62)
// by byte value, and the class decides only within one show: {"b","0"} before {"b","A"}.
TEST(PartKeyOrder, GlobalFirstThenShowsByBytesThenClass) {
  std::vector<PartKey> keys = {{"b", "A"}, {std::nullopt, "Z"}, {"B", "A"}, {"b", "0"}, {std::nullopt, "A"}};
  std::sort(keys.begin(), keys.end());
  std::vector<PartKey> want = {{std::nullopt, "A"}, {std::nullopt, "Z"}, {"B", "A"}, {"b", "0"}, {"b", "A"}};
  EXPECT_EQ(keys, want);
}

// The row order s2, g1, s1 follows neither the order of the parts nor the ids inside them, so it
// is lost if a reader rebuilds it from the parts. The quote in the show id forces an escape in the
// written text.
Manifest two_part_manifest() {
  Manifest m = empty_manifest("Team");
  m.parts.push_back(Part{std::nullopt, kGen, kSha, {"g1"}});
  m.parts.push_back(
      Part{"show\"1", "7c9e6679-7425-40de-944b-e07fc1f90ae7", std::string(64, 'b'), {"s1", "s2"}});
  m.order = {"s2", "g1", "s1"};
  return m;
}

TEST(IndexFile, ExactWrittenFormsAndTheirReading) {
  EXPECT_EQ(*serialize_partition_index(empty_manifest("Team")),
            R"([{"id":"manifest","version":2,"entity":"Team","parts":[],"order":[]}])");
  // The serializer's member order is fixed: id, version, entity, parts, order, and within a part
  // show_id, generation, sha256, ids. The global part writes its show_id as null instead of
  // leaving it out.
  const std::string compact =
      std::string(R"([{"id":"manifest","version":2,"entity":"Team","parts":[)") +
      R"({"show_id":null,"generation":")" + kGen + R"(","sha256":")" + kSha +
      R"(","ids":["g1"]},{"show_id":"show\"1","generation":"7c9e6679-7425-40de-944b-e07fc1f90ae7","sha256":")" +
      std::string(64, 'b') + R"(","ids":["s1","s2"]}],"order":["s2","g1","s1"]}])";
  EXPECT_EQ(*serialize_partition_index(two_part_manifest()), compact);

  // The same manifest taken through a Json value comes out with its member names in alphabetical
  // order, both in the record and in each part.
  Json sorted_file = Json::array();
  sorted_file.push_back(manifest_to_value(two_part_manifest()));
  const std::string sorted = json::write_compact(sorted_file);
  EXPECT_TRUE(sorted.starts_with(R"([{"entity":"Team","id":"manifest","order":["s2","g1","s1"],"parts":[{)"));
  EXPECT_NE(sorted.find(R"({"generation":")" + std::string(kGen) + R"(","ids":["g1"],"sha256":")" + kSha +
                        R"(","show_id":null})"),
            std::string::npos);
  EXPECT_TRUE(sorted.ends_with(R"("version":2}])"));

  // Both spellings must read back to an equal manifest, so the reader may not depend on the order
  // of members.
  for (const auto& text : {compact, sorted}) {
    auto read = read_partition_manifest(parse_or_die(text), "Team");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, two_part_manifest());
  }
}

TEST(IndexFile, RecordRulesAndRefusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  };
  // Leaves out show_id on purpose: the accepted cases expect it to read as nullopt, whereas a
  // missing generation or ids is an error.
  const std::string part_text =
      std::string(R"({"generation":")") + kGen + R"(","sha256":")" + kSha + R"(","ids":["a"]})";
  // Head supplies the identity members, and the order is fixed to the one row "a". An empty parts
  // argument means the default part, so a manifest with no parts has to be spelled out in full, as
  // "missing order" does.
  auto manifest = [&](std::string head, std::string parts = "") {
    return "[{" + head + R"(,"parts":[)" + (parts.empty() ? part_text : parts) + R"(],"order":["a"]})" + "]";
  };
  // Identity is compared exactly, so "Manifest" and "team" are refused. Records may also be
  // arrays, read by position: show_id, generation, sha256, ids for a part. There nothing can be
  // left out, so three elements are an error even though a part object may omit show_id.
  const std::vector<Case> cases = {
      {"empty array", "[]", std::string(msg::kManifestRecordCount)},
      {"capital M", manifest(R"("id":"Manifest","version":2,"entity":"Team")"),
       std::string(msg::kWrongManifestIdentity)},
      {"version 3", manifest(R"("id":"manifest","version":3,"entity":"Team")"),
       std::string(msg::kWrongManifestIdentity)},
      {"other entity", manifest(R"("id":"manifest","version":2,"entity":"team")"),
       std::string(msg::kWrongManifestIdentity)},
      {"extra keys", manifest(R"("id":"manifest","version":2,"entity":"Team","note":{"x":1})"), ""},
      {"repeated key, last wins", manifest(R"("id":"other","version":2,"entity":"Team","id":"manifest")"),
       ""},
      {"missing order", R"([{"id":"manifest","version":2,"entity":"Team","parts":[]}])",
       "missing field `order`"},
      {"missing generation",
       manifest(R"("id":"manifest","version":2,"entity":"Team")", R"({"sha256":"x","ids":[]})"),
       "missing field `generation`"},
      {"missing ids",
       manifest(R"("id":"manifest","version":2,"entity":"Team")", R"({"generation":"g","sha256":"x"})"),
       "missing field `ids`"},
      {"part as array",
       manifest(R"("id":"manifest","version":2,"entity":"Team")",
                std::string(R"([null,")") + kGen + R"(",")" + kSha + R"(",["a"]])"),
       ""},
      {"part array too short",
       manifest(R"("id":"manifest","version":2,"entity":"Team")", R"([null,"g","s"])"),
       "invalid length 3, expected struct Part with 4 elements"},
      {"manifest as array", std::string(R"([["manifest",2,"Team",[)") + part_text + R"(],["a"]]])", ""},
      {"manifest of a number", "[7]", "invalid type: integer `7`, expected struct Manifest"},
  };
  for (const auto& c : cases) {
    auto read = read_partition_manifest(parse_or_die(c.text), "Team");
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.name << ": " << read.error();
      EXPECT_EQ(read->parts.size(), 1u) << c.name;
      EXPECT_EQ(read->parts[0].show_id, std::nullopt) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.error) << c.name;
    }
  }
  // Each record is valid by itself, so only their number can be the reason for the refusal. An
  // empty array gets the same message: the file holds exactly one record.
  Json two = Json::array();
  two.push_back(empty_manifest("Team").to_json());
  two.push_back(empty_manifest("Team").to_json());
  EXPECT_EQ(read_partition_manifest(two, "Team").error(), msg::kManifestRecordCount);
}

TEST(IndexFile, LoadingTellsAMissingFileFromADamagedOne) {
  TempDir root;
  // This variable hides the namespace alias only where fs stands alone. Before "::" the language
  // looks up only namespaces, types and templates, so fs::path still means the filesystem one.
  auto& fs = files::real_file_ops();
  const fs::path index = index_file_path(root.path, "Team");
  fs::create_directories(index.parent_path());
  // With neither an index file nor recovery files, the entity is simply new and loads as an empty
  // manifest.
  EXPECT_EQ(*load_manifest_file(fs, index, "Team"), empty_manifest("Team"));

  // "[]" is readable JSON with no record in it, while "[{" below is not JSON at all; the two get
  // different errors.
  put(index, "[]");
  EXPECT_EQ(load_manifest_file(fs, index, "Team").error(), msg::kManifestRecordCount);
  put(index, "[{");
  EXPECT_TRUE(load_manifest_file(fs, index, "Team")
                  .error()
                  .starts_with("Saved data " + index.string() + " is unreadable: "));

  // The index file is missing again, but a backup now lies beside it. Loading must fail instead of
  // giving the empty manifest, which would pass saved rows off as none. The backup is valid, yet
  // it is not read in the index file's place.
  fs::remove(index);
  put(root.path / "index" / "Team.json.bak", *serialize_partition_index(empty_manifest("Team")));
  EXPECT_EQ(load_manifest_file(fs, index, "Team").error(),
            "Saved data " + index.string() + " is missing and recovery files exist.");
}

TEST(ManifestOps, KeysSelectionAndMembership) {
  Manifest m = two_part_manifest();
  // Lists g1 a second time, beside the global part, to show what the membership map does with a
  // repeated id.
  m.parts.push_back(Part{"show-2", "7c9e6679-7425-40de-944b-e07fc1f90ae8", kSha, {"g1"}});
  auto by_key = parts_by_key(m);
  ASSERT_EQ(by_key.size(), 3u);
  EXPECT_EQ(by_key.begin()->first, (PartKey{std::nullopt, "Team"}));

  // A part is picked when its key is in either set. The show-2 key is passed first, yet the global
  // part comes out first, and the show named in neither set is left out.
  auto picked = select_parts_by_keys(m, {PartKey{"show-2", "Team"}}, {PartKey{std::nullopt, "Team"}});
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].show_id, std::nullopt);  // in the manifest's order
  EXPECT_EQ(picked[1].show_id, "show-2");

  // Four listings (g1, s1, s2, g1) give three entries: a repeated id replaces the earlier entry
  // and is not reported here.
  auto members = row_membership(m);
  EXPECT_EQ(members.size(), 3u);
  EXPECT_EQ(members.at("s1"), (PartKey{"show\"1", "Team"}));
  EXPECT_EQ(members.at("g1"), (PartKey{"show-2", "Team"}));  // the later listing wins
}

}  // namespace
}  // namespace zdz::store
