// The five mutations, their revisions and events, the live-field rule and the exact
// rollback of a failed durable save.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <random>

#include "store/messages.hpp"
#include "store/store_fixture.hpp"

namespace zdz::store {
namespace {

using namespace zdz::store::testing;
using ::testing::HasSubstr;

using MutationTest = StoreFixture;

// Runs each put against a store of its own and checks the four places where its result shows: the
// reply, the rows in memory, the file and the event. The file must equal the canonical form of the
// rows, byte for byte.
TEST_F(MutationTest, PutSemantics) {
  struct Case {
    std::string name;
    std::string stored;
    std::string records;
    std::string rows_after;
    std::string event_records;
  };
  // Records are compared with the rows as they were before the put. With v 1 stored and records v
  // 2 then v 1, the first replaces the row, and the second equals the old row and is skipped, so v
  // 2 stays. When a stored id occurs twice, the last position is the one replaced.
  const std::vector<Case> cases = {
      {"unchanged records", R"([{"id":"a","v":1}])", R"([{"id":"a","v":1}])", R"([{"id":"a","v":1}])", "[]"},
      {"same new id twice", "[]", R"([{"id":"n","v":1},{"id":"n","v":2}])", R"([{"id":"n","v":2}])",
       R"([{"id":"n","v":2}])"},
      {"records without a usable id", R"([{"id":"a"}])", R"([{"v":1},{"id":5},{"id":"  "},{"id":""},7])",
       R"([{"id":"a"}])", "[]"},
      {"replace and append in first-appearance order", R"([{"id":"a"},{"id":"b"}])",
       R"([{"id":"c"},{"id":"a","v":2},{"id":"d"}])",
       R"([{"id":"a","v":2},{"id":"b"},{"id":"c"},{"id":"d"}])",
       R"([{"id":"a","v":2},{"id":"c"},{"id":"d"}])"},
      {"an id held twice maps to the last", R"([{"id":"a","v":1},{"id":"a","v":2}])", R"([{"id":"a","v":3}])",
       R"([{"id":"a","v":1},{"id":"a","v":3}])", R"([{"id":"a","v":3}])"},
      {"ids are not trimmed", R"([{"id":"a"}])", R"([{"id":" a ","v":1}])",
       R"([{"id":"a"},{"id":" a ","v":1}])", R"([{"id":" a ","v":1}])"},
      {"a record equal to the stored row is skipped after an earlier change", R"([{"id":"a","v":1}])",
       R"([{"id":"a","v":2},{"id":"a","v":1}])", R"([{"id":"a","v":2}])", R"([{"id":"a","v":2}])"},
      {"1 and 1.0 differ", R"([{"id":"a","v":1}])", R"([{"id":"a","v":1.0}])", R"([{"id":"a","v":1.0}])",
       R"([{"id":"a","v":1.0}])"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto store = new_flat_store(dir.path(), {}, program_class_rules());
    RecordingSink sink;
    spit(dir / "Team.json", c.stored);
    PutRecords p;
    for (auto& r : rows(c.records)) p.records.push_back(r);
    auto r = apply_entity_mutation(*store, "Team", std::move(p), false, "page", sink);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    // The revision counts puts, not changes: the put of unchanged records also gets revision 1 and
    // sends its event, with an empty record list.
    EXPECT_EQ(r->revision, 1u) << c.name;
    EXPECT_TRUE(r->durable) << c.name;  // no live show: saved now
    auto snap = entity_all_rows_snapshot(*store, "Team");
    EXPECT_EQ(json::write_canonical(snap->rows), c.rows_after) << c.name;
    EXPECT_EQ(slurp(dir / "Team.json"), c.rows_after) << c.name;
    auto events = sink.named(kEntityChangedEvent);
    ASSERT_EQ(events.size(), 1u) << c.name;
    // The event lists changed rows in the order of the stored rows, not of the records: for the
    // records c, a, d it holds a, c, d, since "a" already had a place at the front.
    EXPECT_EQ(json::write_canonical(events[0].payload["records"]), c.event_records) << c.name;
    EXPECT_EQ(events[0].payload["action"], "put");
    EXPECT_EQ(events[0].payload["source"], "page");
    EXPECT_EQ(events[0].payload["revision"], 1);
  }
}

TEST_F(MutationTest, PutReplyAndEventForm) {
  PutRecords p;
  Json record = Json::object();
  record["z"] = 1;  // built in code out of order: stored in byte order
  record["id"] = "t1";
  p.records.push_back(record);
  auto r = mutate("Team", std::move(p), true, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  // The reply's keys come out in byte order and end with the path of the file.
  EXPECT_EQ(json::write_compact(r->value),
            R"({"count":1,"entity":"Team","ok":true,"path":")" + file("Team").string() + R"("})");
  EXPECT_EQ(slurp(file("Team")), R"([{"id":"t1","z":1}])");
  auto events = changed_events();
  ASSERT_EQ(events.size(), 1u);
  // The event keeps its fields in the order they are built, not sorted like the reply, and an
  // absent source is sent as null instead of being left out.
  EXPECT_EQ(
      json::write_compact(events[0].payload),
      R"({"entity":"Team","action":"put","records":[{"id":"t1","z":1}],"ids":[],"source":null,"revision":1})");
}

TEST_F(MutationTest, PatchSemantics) {
  // The id "a" is held twice on purpose. A patch changes the first row with the id, whereas a put
  // replaces the last one.
  seed("Team", R"([{"id":"a","n":1,"x":"keep"},{"id":"b","n":2},{"id":"a","n":9}])");
  auto r = patch("Team", "a", R"({"id":"zzz","n":null,"m":[1]})");
  ASSERT_TRUE(r) << r.error();
  // The patch's own id "zzz" is ignored, so a patch can't rename a row. A null is stored as a
  // value and doesn't remove the member, and members the patch doesn't name, like "x", stay.
  EXPECT_EQ(json::write_canonical(r->value), R"({"id":"a","m":[1],"n":null,"x":"keep"})");
  EXPECT_EQ(json::write_canonical(all("Team")),
            R"([{"id":"a","m":[1],"n":null,"x":"keep"},{"id":"b","n":2},{"id":"a","n":9}])");

  // A patch that changes nothing still counts as a change of that row.
  auto same = patch("Team", "b", R"({"n":2})");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->revision, 2u);
  auto events = changed_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::write_canonical(events[1].payload["records"]), R"([{"id":"b","n":2}])");

  struct Refusal {
    std::string id;
    std::string patch;
    std::string_view error;
  };
  // A patch has to be an object, and the id has to match exactly: " a" with a leading space
  // doesn't find "a".
  for (const auto& c : std::vector<Refusal>{{"a", "[1]", msg::kInvalidPatch},
                                            {"a", "null", msg::kInvalidPatch},
                                            {"nope", "{}", msg::kRecordUnavailable},
                                            {" a", "{}", msg::kRecordUnavailable}}) {
    auto refused = patch("Team", c.id, c.patch);
    ASSERT_FALSE(refused) << c.id << c.patch;
    EXPECT_EQ(refused.error(), c.error);
  }
  // Two patches were accepted before the four refusals, so both the revision and the number of
  // events must still be 2.
  EXPECT_EQ(entry("Team").revision, 2u);  // refusals change nothing
  EXPECT_EQ(changed_events().size(), 2u);
}

TEST_F(MutationTest, ComparePatchSemantics) {
  seed("Team", R"([{"id":"a","k":1},{"id":"b","k":2},"loose",{"id":"c"}])");
  auto none = compare_patch("Team", R"({"k":3})", R"({"v":1})");
  // A comparison that matches no row is still a success. It reports 0 updated and uses up a
  // revision, so callers must look at the count to see whether anything matched.
  ASSERT_TRUE(none);
  EXPECT_EQ(json::write_compact(none->value), R"({"updated":0})");
  EXPECT_EQ(none->revision, 1u);

  // A missing member never matches, not even a null condition.
  auto null_cond = compare_patch("Team", R"({"k":null})", R"({"v":1})");
  ASSERT_TRUE(null_cond);
  EXPECT_EQ(null_cond->value["updated"], 0);

  auto one = compare_patch("Team", R"({"k":2})", R"({"id":"x","v":1})");
  ASSERT_TRUE(one);
  // Just row "b" has k 2. The id "x" in the patch is ignored, as it is in a patch by id.
  EXPECT_EQ(one->value["updated"], 1);
  EXPECT_EQ(json::write_canonical(all("Team")[1]), R"({"id":"b","k":2,"v":1})");

  auto every = compare_patch("Team", "{}", R"({"w":true})");
  ASSERT_TRUE(every);
  // Empty conditions match every row. The text row "loose" is counted and listed in the event as
  // well, which gives 4, although it has no members to patch and stays as it was.
  EXPECT_EQ(every->value["updated"], 4);
  EXPECT_EQ(json::write_canonical(all("Team")),
            R"([{"id":"a","k":1,"w":true},{"id":"b","k":2,"v":1,"w":true},"loose",{"id":"c","w":true}])");
  EXPECT_EQ(changed_events().back().payload["records"].size(), 4u);

  // Both arguments are invalid here, and the error about the conditions shows that they are
  // checked before the patch.
  EXPECT_EQ(compare_patch("Team", "[]", "[]").error(), msg::kInvalidConditions);
  EXPECT_EQ(compare_patch("Team", "{}", "5").error(), msg::kInvalidPatch);
}

TEST_F(MutationTest, DeleteAndClear) {
  seed("Team", R"([{"id":"a"},{"id":"b"},{"v":1},{"id":"a","n":2}])");
  auto nothing = remove("Team", {"zzz"});
  ASSERT_TRUE(nothing);
  // The count is the number of rows left, not of rows removed: nothing matched, so all 4 are still
  // there.
  EXPECT_EQ(nothing->value["count"], 4);
  EXPECT_EQ(nothing->revision, 1u);
  EXPECT_TRUE(nothing->durable);
  EXPECT_EQ(changed_events().back().payload["ids"], Json::array());

  auto some = remove("Team", {"a"});
  ASSERT_TRUE(some);
  EXPECT_EQ(some->value["count"], 2);
  EXPECT_EQ(json::write_canonical(all("Team")), R"([{"id":"b"},{"v":1}])");
  // The event names one id per removed row, so two rows with the id "a" give it twice. A receiver
  // can't take the list for a set of distinct ids.
  EXPECT_EQ(json::write_canonical(changed_events().back().payload["ids"]), R"(["a","a"])");
  EXPECT_EQ(changed_events().back().payload["action"], "delete");
  EXPECT_EQ(slurp(file("Team")), R"([{"id":"b"},{"v":1}])");

  auto cleared = mutate("Team", ClearRows{});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->value["count"], 0);
  EXPECT_TRUE(cleared->durable);
  // Two rows were cleared but only "b" is listed, because the row without an id has nothing to
  // report.
  EXPECT_EQ(json::write_canonical(changed_events().back().payload["ids"]), R"(["b"])");
  EXPECT_EQ(changed_events().back().payload["action"], "clear");
  EXPECT_EQ(slurp(file("Team")), "[]");

  // Clearing a class that has no file yet still writes one, so the class is stored as "[]" from
  // then on.
  auto empty = mutate("Player", ClearRows{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->value["count"], 0);
  EXPECT_EQ(slurp(file("Player")), "[]");
}

// Revisions are counted per class, so the first put to Player gets 1 although Team is already at
// 2.
TEST_F(MutationTest, RevisionsArePerClassAndBounded) {
  ASSERT_EQ(put("Team", R"([{"id":"a"}])")->revision, 1u);
  ASSERT_EQ(put("Team", R"([{"id":"a"}])")->revision, 2u);
  ASSERT_EQ(put("Player", R"([{"id":"a"}])")->revision, 1u);

  // Evicted and loaded again, a class continues from its revision.
  with_state([](WriterState& s) { s.cache.erase("Team"); });
  // Reading the class brings it back from its file after the eviction. The next put must get 3:
  // starting again at 1 would make new events look older than those already sent.
  EXPECT_EQ(all("Team").size(), 1u);
  EXPECT_EQ(put("Team", R"([{"id":"b"}])")->revision, 3u);

  // At the largest 64-bit value one more step would wrap to 0, so the mutation is refused before
  // rows, revision or events change.
  with_state(
      [](WriterState& s) { s.cache.at("Player").revision = std::numeric_limits<std::uint64_t>::max(); });
  auto events_before = changed_events().size();
  auto exhausted = put("Player", R"([{"id":"z"}])");
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), msg::kRevisionExhausted);
  EXPECT_EQ(all("Player").size(), 1u);
  EXPECT_EQ(changed_events().size(), events_before);
}

TEST_F(MutationTest, TheLoadErrorComesFirst) {
  seed("Team", "[broken");
  // The patch "[]" is invalid too, but the unreadable file is what gets reported: a class has to
  // load before a mutation is looked at.
  auto r = patch("Team", "a", "[]");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("is unreadable"));
  spit(dir_ / "Player.json.bak", "[]");
  // Even a put without records is refused while recovery files exist, since saving it would create
  // an empty file in place of the lost one.
  auto missing = put("Player", "[]");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Saved data " + file("Player").string() + " is missing and recovery files exist.");
}

TEST_F(MutationTest, ClosingRefusesEveryMutation) {
  seed("Team", R"([{"id":"a"}])");
  with_state([](WriterState& s) { s.closing = true; });
  // One of each mutation kind, so that none of them can pass the closing check unnoticed. They are
  // sent as durable, which gives no way round it either.
  std::vector<EntityMutation> all_kinds = {PutRecords{}, PatchRow{"a", Json::object()},
                                           ComparePatchRows{Json::object(), Json::object()},
                                           DeleteRows{{"a"}}, ClearRows{}};
  for (auto& m : all_kinds) {
    auto r = mutate("Team", m, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), msg::kStoreClosing);
  }
  EXPECT_TRUE(changed_events().empty());
}

// Checks when a stored game row gives way to an incoming one, first for a put and then for a
// patch. A losing write is not an error: the call succeeds and the stored row stays.
TEST_F(MutationTest, SpeedStackGameRows) {
  struct Case {
    std::string name;
    std::string stored;
    std::string incoming;
    bool replaced;
  };
  // With studio ids on both sides, the incoming revision must be at least the stored one: 4
  // against 5 loses, while 5 and 6 win, even under another studio id. A stored row without a
  // studio id yields to one that has it, even at 1 against 9. An incoming row without a studio id
  // loses in both cases listed.
  const std::vector<Case> cases = {
      {"incoming without studio game", R"({"id":"g","studio_game_id":"s","revision":5})",
       R"({"id":"g","v":1})", false},
      {"older studio revision", R"({"id":"g","studio_game_id":"s","revision":5})",
       R"({"id":"g","studio_game_id":"s","revision":4})", false},
      {"same studio revision", R"({"id":"g","studio_game_id":"s","revision":5})",
       R"({"id":"g","studio_game_id":"s","revision":5,"v":1})", true},
      {"newer studio revision", R"({"id":"g","studio_game_id":"s","revision":5})",
       R"({"id":"g","studio_game_id":"t","revision":6})", true},
      {"stored without studio game", R"({"id":"g","revision":9})",
       R"({"id":"g","studio_game_id":"s","revision":1})", true},
      {"empty studio id counts as none", R"({"id":"g","studio_game_id":"","revision":9})",
       R"({"id":"g","revision":1})", false},
      {"negative revision counts as 0", R"({"id":"g","studio_game_id":"s","revision":-3})",
       R"({"id":"g","studio_game_id":"s","revision":0})", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto store = new_flat_store(dir.path(), {}, program_class_rules());
    RecordingSink sink;
    spit(dir / "SpeedStackGame.json", "[" + c.stored + "]");
    auto r = apply_entity_mutation(*store, "SpeedStackGame", PutRecords{{rows(c.incoming)}}, false,
                                   std::nullopt, sink);
    ASSERT_TRUE(r) << c.name;
    auto after = entity_all_rows_snapshot(*store, "SpeedStackGame")->rows[0];
    EXPECT_TRUE(json::equal(after, rows(c.replaced ? c.incoming : c.stored))) << c.name;

    // A patch applies the same rule, keeping the stored row when it loses.
    auto before = entity_all_rows_snapshot(*store, "SpeedStackGame")->rows[0];
    // The patch starts from the row the put left behind. Its id is taken out because the row is
    // named by PatchRow's own id.
    Json patch_value = rows(c.incoming);
    patch_value.erase("id");
    auto p = apply_entity_mutation(*store, "SpeedStackGame", PatchRow{"g", patch_value}, false, std::nullopt,
                                   sink);
    ASSERT_TRUE(p) << c.name;
    // The reply is a whole row, also when the patch lost and the row in it is the stored one.
    EXPECT_TRUE(p->value.is_object());
  }
}

// ---------------------------------------------------------------------------------------
// The live-field rule

TEST_F(MutationTest, WhatIsSavedAtOnceWhileAShowIsLive) {
  struct Case {
    std::string name;
    std::string entity;
    std::string stored_row;  // id "r"
    std::string patch;
    std::optional<std::string> live;
    // `durable_flag` is what the caller asks for, and `saved_now` is what the store must do. They
    // differ whenever the rule itself decides to save at once.
    bool durable_flag;
    bool saved_now;
  };
  // Keys are in canonical order, so a saved file differs from this text only through the patch.
  const std::string s1_row = R"({"game_session_id":"s1","id":"r","phase":0})";
  // A write may wait in memory only if the row belongs to the live show, the class allows it and
  // the changed fields are live state; anything else is saved at once. A row's show is its
  // game_session_id, or session_id when that key is absent. A null game_session_id counts as
  // present, so session_id is not used and the row belongs to no show.
  const std::vector<Case> cases = {
      {"live-state field of the live show", "RoundState", s1_row, R"({"phase":1})", "s1", false, false},
      {"settings of the live show", "RoundState", s1_row, R"({"settings":{}})", "s1", false, true},
      {"a word inside a name", "RoundState", s1_row, R"({"team_score_total":3})", "s1", false, true},
      {"only the update date", "RoundState", s1_row, R"({"updated_date":"x"})", "s1", false, false},
      {"another show", "RoundState", R"({"game_session_id":"s2","id":"r"})", R"({"phase":1})", "s1", false,
       true},
      {"show by session_id", "RoundState", R"({"id":"r","session_id":"s1"})", R"({"phase":1})", "s1", false,
       false},
      {"game_session_id present but null", "RoundState",
       R"({"game_session_id":null,"id":"r","session_id":"s1"})", R"({"phase":1})", "s1", false, true},
      {"no show key", "RoundState", R"({"id":"r"})", R"({"phase":1})", "s1", false, true},
      {"Team always", "Team", s1_row, R"({"phase":1})", "s1", false, true},
      {"an ordinary class", "Player", s1_row, R"({"phase":1})", "s1", false, true},
      {"AV live list", "GameModuleAV", s1_row, R"({"sound_command":"play"})", "s1", false, false},
      {"AV other field", "GameModuleAV", s1_row, R"({"volume_level":3})", "s1", false, true},
      {"GameSession live list", "GameSession", R"({"id":"s1"})", R"({"viewer_route":"x"})", "s1", false,
       false},
      {"GameSession viewer binding", "GameSession", R"({"id":"s1"})", R"({"viewer_binding_main":1})", "s1",
       false, false},
      {"GameSession title", "GameSession", R"({"id":"s1"})", R"({"title":"x"})", "s1", false, true},
      {"Feud sound", "FeudGameState", s1_row, R"({"sound_cue":1})", "s1", false, true},
      {"Feud revealed answers", "FeudGameState", s1_row, R"({"revealed_answers":[1]})", "s1", false, false},
      {"no live show", "RoundState", s1_row, R"({"phase":1})", std::nullopt, false, true},
      {"durable asked", "RoundState", s1_row, R"({"phase":1})", "s1", true, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto store = new_flat_store(dir.path(), {}, program_class_rules());
    RecordingSink sink;
    const std::string stored = "[" + c.stored_row + "]";
    spit(dir / (c.entity + ".json"), stored);
    {
      // The inner block gives the writer lock back before the mutation below is called.
      auto lock = lock_writer(*store);
      (*lock)->live_show = c.live;
    }
    // A GameSession row is a show itself, so its own id must be the live show's id for the rule to
    // apply.
    const std::string id = c.entity == "GameSession" ? "s1" : "r";
    auto r = apply_entity_mutation(*store, c.entity, PatchRow{id, rows(c.patch)}, c.durable_flag,
                                   std::nullopt, sink);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->durable, c.saved_now) << c.name;
    // The reply's word isn't enough: the file must have changed exactly when `durable` says so,
    // and the pending mark must be the exact opposite.
    EXPECT_EQ(slurp(dir / (c.entity + ".json")) != stored, c.saved_now) << c.name;
    auto lock = lock_writer(*store);
    EXPECT_EQ((*lock)->cache.at(c.entity).pending, !c.saved_now) << c.name;
  }
}

TEST_F(MutationTest, LiveRuleForNewRowsAndEmptyChanges) {
  seed("RoundState", R"([{"game_session_id":"s1","id":"r"}])");
  set_live("s1");
  auto added = put("RoundState", R"([{"game_session_id":"s1","id":"new"}])");
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->durable);  // a new position is saved at once
  auto unchanged = put("RoundState", R"([{"game_session_id":"s1","id":"new"}])");
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(unchanged->durable);  // nothing changed: left for the pass
  // No row matches, so no field change calls for a save, and the class is left for the writer
  // pass.
  auto no_match = compare_patch("RoundState", R"({"id":"zzz"})", R"({"v":1})");
  ASSERT_TRUE(no_match);
  EXPECT_FALSE(no_match->durable);
  // Removals are always written at once.
  auto removed = remove("RoundState", {"zzz"});
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->durable);
  // The removal wrote the whole class, which also put the earlier waiting changes on disk, so
  // nothing is pending any more.
  EXPECT_FALSE(entry("RoundState").pending);
}

// There is no live show here, so a change would normally be saved at once. A change of
// sound_owner, with or without the update date, is the exception: it is neither written nor marked
// pending, and would be gone after a restart unless a later save carries it along.
TEST_F(MutationTest, SoundOwnerAloneStaysInMemory) {
  seed("GameSession", R"([{"id":"s1","sound_owner":"a","title":"T"}])");
  auto r = patch("GameSession", "s1", R"({"sound_owner":"b","updated_date":"now"})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->durable);
  EXPECT_FALSE(entry("GameSession").pending);
  EXPECT_EQ(slurp(file("GameSession")), R"([{"id":"s1","sound_owner":"a","title":"T"}])");
  EXPECT_TRUE(health().pending_entities.empty());

  auto with_title = patch("GameSession", "s1", R"({"sound_owner":"c","title":"U"})");
  ASSERT_TRUE(with_title);
  EXPECT_TRUE(with_title->durable);
  // The save for the title writes the whole row, so the "now" of the earlier memory-only patch
  // reaches the disk with it.
  EXPECT_EQ(slurp(file("GameSession")),
            R"([{"id":"s1","sound_owner":"c","title":"U","updated_date":"now"}])");

  // The known show ids follow the GameSession rows.
  ASSERT_TRUE(put("GameSession", R"([{"id":"s2"},{"id":" "}])"));
  // The blank id " " is left out of the set, while s1 stays known from the rows already stored.
  EXPECT_EQ(*with_state([](WriterState& s) { return s.known_game_session_ids; }),
            (std::set<std::string>{"s1", "s2"}));
}

TEST(FieldChangeConflicts, Rules) {
  struct Case {
    std::string entity;
    std::string field;
    std::string old_row;
    std::string new_row;
    bool conflicts;
  };
  // Equal values never conflict, but a missing member and null differ, and so do 1 and 1.0. For
  // intro_source the command id decides: a new id, as from "c" to "d", marks a new command and no
  // conflict, while the same, a missing or a null id leaves the change a conflict. A number 1 and
  // the text "1" count as different ids.
  const std::vector<Case> cases = {
      {"Player", "name", R"({"name":1})", R"({"name":1})", false},
      {"Player", "name", "{}", "{}", false},
      {"Player", "name", R"({"name":1})", R"({"name":1.0})", true},
      {"Player", "name", "{}", R"({"name":null})", true},
      {"Player", "id", R"({"id":"a"})", R"({"id":"b"})", false},
      {"Player", "state_rev", R"({"state_rev":1})", R"({"state_rev":2})", false},
      {"RoundState", "phase", R"({"phase":1})", R"({"phase":2})", false},
      {"RoundState", "settings", R"({"settings":1})", R"({"settings":2})", true},
      {"RoundState", "round_config_id", "{}", R"({"round_config_id":2})", true},
      {"GameSession", "viewer_route", "{}", R"({"viewer_route":2})", false},
      {"GameSession", "viewer_overlay_x", "{}", R"({"viewer_overlay_x":2})", false},
      {"GameSession", "score_board", "{}", R"({"score_board":2})", true},
      {"GameSession", "title", "{}", R"({"title":2})", true},
      {"GameModuleAV", "sfx_volume", "{}", R"({"sfx_volume":2})", false},
      {"GameModuleAV", "other", "{}", R"({"other":2})", true},
      {"GameModuleAV", "intro_source", "{}", R"({"intro_source":1})", true},
      {"GameModuleAV", "intro_source", "{}", R"({"intro_source":1,"intro_command_id":"c"})", false},
      {"GameModuleAV", "intro_source", R"({"intro_command_id":"c"})",
       R"({"intro_source":1,"intro_command_id":"c"})", true},
      {"GameModuleAV", "intro_source", R"({"intro_command_id":"c"})",
       R"({"intro_source":1,"intro_command_id":"d"})", false},
      {"GameModuleAV", "intro_source", R"({"intro_command_id":null})",
       R"({"intro_source":1,"intro_command_id":null})", true},
      {"GameModuleAV", "intro_source", R"({"intro_command_id":1})",
       R"({"intro_source":1,"intro_command_id":"1"})", false},
      {"FeudGameState", "sound_x", "{}", R"({"sound_x":1})", true},
      {"FeudGameState", "game_title", "{}", R"({"game_title":1})", true},
      {"FeudGameState", "revealed_answers", "{}", R"({"revealed_answers":1})", false},
      {"FeudGameState", "answers", "{}", R"({"answers":1})", true},
      {"FeudGameState", "strikes", "{}", R"({"strikes":1})", false},
      {"BehindSquaresGameState", "board", "{}", R"({"board":1})", false},
      {"Team", "name", "{}", R"({"name":1})", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        field_change_conflicts(program_class_rules(), rows(c.old_row), rows(c.new_row), c.entity, c.field),
        c.conflicts)
        << c.entity << "." << c.field << " " << c.old_row << " -> " << c.new_row;
}

// ---------------------------------------------------------------------------------------
// A failed durable save

TEST_F(MutationTest, AFailedDurableSaveChangesNothing) {
  // Each mutation kind is paired with a different failing file step, so the rollback is tested for
  // failures early and late in the save.
  struct Case {
    std::string name;
    EntityMutation mutation;
    std::string op;
    int code;
  };
  const std::vector<Case> cases = {
      {"put replacing and appending", PutRecords{{rows(R"({"id":"r1","phase":7})"), rows(R"({"id":"r9"})")}},
       "rename", ENOSPC},
      {"patch", PatchRow{"r2", rows(R"({"settings":1})")}, "fsync", EIO},
      {"delete", DeleteRows{{"r1", "r2"}}, "open", ENOSPC},
      {"clear", ClearRows{}, "write", ENOSPC},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FaultFileOps faulty;
    StoreEnv env;
    env.files = &faulty;
    auto store = new_flat_store(dir.path(), env, program_class_rules());
    RecordingSink sink;
    const std::string stored =
        R"([{"game_session_id":"s1","id":"r1","phase":0},{"game_session_id":"s1","id":"r2"}])";
    spit(dir / "RoundState.json", stored);
    // A pending change first, so pending and changed_ids have something to keep.
    {
      auto lock = lock_writer(*store);
      (*lock)->live_show = "s1";
    }
    // The phase of a live show's row may wait, so this leaves the class at revision 1 with a
    // pending change. A rollback that merely reset everything to clean would lose it.
    auto first = apply_entity_mutation(*store, "RoundState", PatchRow{"r1", rows(R"({"phase":1})")}, false,
                                       std::nullopt, sink);
    ASSERT_TRUE(first);
    ASSERT_FALSE(first->durable);
    EntityCacheEntry before;
    {
      auto lock = lock_writer(*store);
      // A full copy of the entry, taken under the lock, is what the state after the failure is
      // compared with.
      before = (*lock)->cache.at("RoundState");
    }
    // Drops the event of the first patch, so that any change event found later must come from the
    // failed mutation.
    sink.clear();

    faulty.fail_first(c.op, entity_file_or_staged("RoundState.json"), c.code);
    auto r = apply_entity_mutation(*store, "RoundState", c.mutation, true, "page", sink);
    // The fault is removed before the checks, so that the repeated mutation at the end of the
    // round can succeed.
    faulty.clear();
    ASSERT_FALSE(r) << c.name;
    {
      auto lock = lock_writer(*store);
      const auto& after = (*lock)->cache.at("RoundState");
      // Rows, revision, pending mark and changed ids must all be back. Losing the changed ids
      // alone would already make a later save forget what the first patch had touched.
      EXPECT_EQ(after.rows, before.rows) << c.name;
      EXPECT_EQ(after.revision, before.revision) << c.name;
      EXPECT_EQ(after.pending, before.pending) << c.name;
      EXPECT_EQ(after.changed_ids, before.changed_ids) << c.name;
      EXPECT_EQ((*lock)->last_error, r.error()) << c.name;
    }
    EXPECT_EQ(slurp(dir / "RoundState.json"), stored) << c.name;
    EXPECT_TRUE(sink.named(kEntityChangedEvent).empty()) << c.name;
    // The failure is not announced as a change, but the health event carries it: the error text,
    // one failure in a row, and RoundState still waiting to be saved.
    emit_local_store_health(sink, *store);
    auto health = sink.named(kStoreHealthEvent);
    ASSERT_EQ(health.size(), 1u);
    EXPECT_EQ(health[0].payload["lastError"], r.error()) << c.name;
    EXPECT_EQ(health[0].payload["consecutiveFailures"], 1) << c.name;
    EXPECT_EQ(health[0].payload["pendingEntities"], rows(R"(["RoundState"])")) << c.name;

    // The next write gets the next revision; nothing was used up by the failure.
    auto next = apply_entity_mutation(*store, "RoundState", c.mutation, true, std::nullopt, sink);
    ASSERT_TRUE(next) << c.name;
    // The failed attempt must not leave a gap: the first patch had revision 1, so the repeated
    // mutation gets 2.
    EXPECT_EQ(next->revision, before.revision + 1) << c.name;
  }
}

TEST_F(MutationTest, AFolderSyncFailureAfterTheRenameIsRewrittenByThePass) {
  seed("Team", R"([{"id":"a"}])");
  ASSERT_TRUE(put("Team", R"([{"id":"a","v":1}])", true));  // rotates now, not again this minute
  // Only the sync of the store's folder fails. By then the rename has put the new file in place,
  // so the error arrives too late to keep the old bytes on disk.
  files_.set_hook([&](std::string_view op, const fs::path& p) -> std::optional<int> {
    return op == "fsync" && p == dir_.path() ? std::optional<int>(EIO) : std::nullopt;
  });
  auto r = put("Team", R"([{"id":"b"}])", true);
  files_.clear();
  ASSERT_FALSE(r);
  // In memory the refused row "b" is taken back, so for the moment readers see something other
  // than what the file holds.
  EXPECT_EQ(all("Team"), rows(R"([{"id":"a","v":1}])"));
  // The refused rows reached the file; the entity stays pending so the next pass puts
  // the reported state back.
  EXPECT_EQ(slurp(file("Team")), R"([{"id":"a","v":1},{"id":"b"}])");
  EXPECT_TRUE(entry("Team").pending);
  ASSERT_TRUE(writer_pass(*store_, false));
  EXPECT_EQ(slurp(file("Team")), R"([{"id":"a","v":1}])");
}

// The row index and row texts kept with the cache against a store started afresh from the files after
// every step: the same mutation must give the same reply, rows and file bytes, and what
// is kept must equal what the rows give when built afresh.
TEST(MutationIndexTest, KeptIndexMatchesAStoreRebuiltFromDisk) {
  // The last start is written by hand: its first row reads as this store writes it, the
  // others do not, so the kept texts start partly in the file's bytes, partly their own.
  const std::vector<std::string> starts = {"[]",
                                           R"([{"id":"r1","k":0},{"id":"r2","k":1},{"id":"r1","k":2},7])",
                                           R"([{"id":"r1","k":0}, {"k":1,"id":"r2"},{"id":"r3","k":2}])"};
  for (std::size_t start = 0; start < starts.size(); ++start) {
    TempDir kept_dir;
    TempDir fresh_dir;
    spit(kept_dir / "Widget.json", starts[start]);
    // This store lives through all 160 steps and keeps what it has cached, while its counterpart
    // is made anew from the file in every step.
    auto kept = new_flat_store(kept_dir.path(), {}, program_class_rules());
    RecordingSink sink;
    // The seed is fixed for each start, so a failing step happens again in the next run and can be
    // found by the step number in the message.
    std::mt19937 rng(static_cast<unsigned>(17 + start));
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // With only 12 possible ids, the random steps often meet ids that exist, ids that are missing
    // and ids held twice.
    auto some_id = [&] { return "r" + std::to_string(pick(12)); };
    auto some_row = [&] {
      Json row = Json::object();
      row["id"] = some_id();
      row["k"] = pick(3);
      if (pick(2) == 0) row["v"] = pick(100);
      return row;
    };
    for (int step = 0; step < 160; ++step) {
      EntityMutation m;
      // Of ten draws, four are puts, two are patches, one is a compare-patch and two delete a pair
      // of ids. The last one clears in a quarter of its cases, so that the rows have time to build
      // up, and deletes a single id otherwise.
      switch (pick(10)) {
        case 0:
        case 1:
        case 2:
        case 3: {
          PutRecords p;
          // One to three records, which may share an id, so one put can touch the same row more
          // than once.
          for (int n = pick(3) + 1; n > 0; --n) p.records.push_back(some_row());
          m = std::move(p);
          break;
        }
        case 4:
        case 5: {
          Json patch = Json::object();
          patch["v"] = pick(100);
          // One patch in three carries an id of its own, which must not move the row in the index.
          if (pick(3) == 0) patch["id"] = some_id();
          m = PatchRow{some_id(), std::move(patch)};
          break;
        }
        case 6: {
          Json where = Json::object();
          where["k"] = pick(3);
          Json patch = Json::object();
          patch["w"] = step;
          m = ComparePatchRows{std::move(where), std::move(patch)};
          break;
        }
        case 7:
        case 8:
          m = DeleteRows{{some_id(), some_id()}};
          break;
        default:
          m = pick(4) == 0 ? EntityMutation(ClearRows{}) : EntityMutation(DeleteRows{{some_id()}});
      }
      const std::string where = "start " + std::to_string(start) + ", step " + std::to_string(step);
      // The file is copied before the mutation, so both stores start the step from the same bytes.
      // This works only because the mutations are sent as durable: the kept store then has no
      // changes that exist in memory alone.
      std::filesystem::copy_file(kept_dir / "Widget.json", fresh_dir / "Widget.json",
                                 std::filesystem::copy_options::overwrite_existing);
      auto fresh = new_flat_store(fresh_dir.path(), {}, program_class_rules());
      auto a = apply_entity_mutation(*kept, "Widget", m, true, std::nullopt, sink);
      auto b = apply_entity_mutation(*fresh, "Widget", m, true, std::nullopt, sink);
      ASSERT_EQ(a.has_value(), b.has_value()) << where;
      // A patch for an id that doesn't exist fails in both stores with the same text. Replies with
      // a path are not compared, since the two folders differ, and neither are revisions, since
      // the fresh store starts counting anew.
      if (!a) {
        EXPECT_EQ(a.error(), b.error()) << where;
      } else if (!a->value.contains("path")) {
        EXPECT_EQ(json::write_canonical(a->value), json::write_canonical(b->value)) << where;
      }
      ASSERT_EQ(slurp(kept_dir / "Widget.json"), slurp(fresh_dir / "Widget.json")) << where;

      auto lock = lock_writer(*kept);
      ASSERT_TRUE(lock);
      const EntityCacheEntry& entry = (*lock)->cache.at("Widget");
      // The index is checked only when it has been built; a mutation may leave it to be built
      // later.
      if (entry.index.built) {
        std::unordered_map<std::string, std::size_t> rebuilt;
        for (std::size_t i = 0; i < entry.rows.size(); ++i) {
          const Json& row = entry.rows[i];
          // A later row with the same id overwrites the earlier position, so the last one wins,
          // which is the row a put replaces.
          if (row.is_object() && row.contains("id") && row["id"].is_string()) rebuilt[row["id"]] = i;
        }
        ASSERT_EQ(entry.index.size(), rebuilt.size()) << where;
        for (const auto& [id, at] : rebuilt)
          ASSERT_EQ(entry.index.find(entry.rows, id), at) << where << ", " << id;
        // An id that no row holds must give no position, not a leftover one.
        ASSERT_FALSE(entry.index.find(entry.rows, "no such id")) << where;
      }
      // The kept texts must match the canonical form of their rows one by one. A stale text would
      // otherwise go into the file the next time the class is saved.
      if (entry.texts.built) {
        ASSERT_EQ(entry.texts.size(), entry.rows.size()) << where;
        for (std::size_t i = 0; i < entry.rows.size(); ++i)
          ASSERT_EQ(entry.texts.text(i), json::write_canonical(entry.rows[i])) << where << ", row " << i;
      }
    }
  }
}

}  // namespace
}  // namespace zdz::store
