// The entity commands through the command bridge of the fake desktop: the replies and
// their key order, the events that follow a write, failures in the reply, argument
// errors and task failures, and the Local Wi-Fi change feed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "local_store/messages.hpp"
#include "local_store/store_desk.hpp"

namespace zdz::local_store {
namespace {

using store::testing::slurp;
using testing::keys_of;
using testing::names_of;
using testing::StoreDesk;
using testing::StoreDeskOptions;

// Sends each request through a StoreDesk and checks three things against one another: the reply,
// the events that take_events hands over and clears, and the entity's file on disk. Every test
// builds its own desk, so revisions and files start afresh, but within a test the steps build on
// earlier rows, revisions and drained events. Failures come at two levels: a refused operation
// still gives a normal reply with its error filled in, read with request, while bad arguments, a
// throwing task or absent service state fail the call itself, read with call_error.
const std::vector<std::string> kFailureKeys = {"measurementSchema", "value", "error", "elapsedMs", "bytes"};
// A successful write appends durable and revision to the five shared keys. The lists are compared
// in order, so a key that moves fails a test just as a lost one does.
const std::vector<std::string> kWriteKeys = {"measurementSchema", "value",   "error", "elapsedMs", "bytes",
                                             "durable",           "revision"};
// A read reports the revision it saw but has no durable key, even when the request carried one.
const std::vector<std::string> kReadKeys = {"measurementSchema", "value", "error",
                                            "elapsedMs",         "bytes", "revision"};

// Dereferences the parse result unchecked, so it may be given well-formed JSON only.
Json parse(std::string_view text) { return *json::parse(text); }

// Throws when the file does not exist, so comparing a reply's bytes with it also demands that the
// file has been written.
std::uint64_t size_of(const fs::path& p) { return std::filesystem::file_size(p); }

// One run over a single entity, so the order of the steps matters. The revision goes put 1, patch
// 2, compare-patch 3, delete 4, clear 5, with reads leaving it alone, and the stored rows go from
// 1 to 3, then 2, then 0.
TEST(EntityCommands, PutPatchQueryAllDeleteClearOnTeam) {
  // An older row without a text id lies on disk already.
  StoreDesk d(StoreDeskOptions{.before_start = [](const fs::path& roaming) {
    // The numeric id 7 is what makes this row special: it counts in the totals below but can never
    // be matched as a text id.
    std::filesystem::create_directories(roaming / "local-first");
    store::testing::spit(roaming / "local-first" / "Team.json", R"([{"id":7,"name":"Odd"}])");
  }});
  const fs::path team = d.flat() / "Team.json";
  const std::string team_text = text::path_to_text_lossy(team);

  // Team is always written at once, also without `durable`.
  Json put =
      d.request("native_local_entity_put",
                parse(R"({"entity":"  Team ","records":[{"id":"t1","name":"Red","game_session_id":"s1"},)"
                      R"({"id":"t2","name":"Blue","game_session_id":"s2"}],"source":"producer"})"));
  // The request asked for no durability, yet the whole write form of the reply is expected.
  EXPECT_EQ(keys_of(put), kWriteKeys);
  EXPECT_EQ(put["measurementSchema"], "corva-native-store-v1");
  // The entity name comes back trimmed of the spaces sent around it. The count is of all rows now
  // stored, not of those sent: the seeded one plus two makes 3.
  EXPECT_EQ(put["value"], (Json{{"count", 3}, {"entity", "Team"}, {"ok", true}, {"path", team_text}}));
  EXPECT_EQ(keys_of(put["value"]), (std::vector<std::string>{"count", "entity", "ok", "path"}));
  EXPECT_TRUE(put["error"].is_null());
  // The time varies from run to run, so only its type is checked: a fraction, never an integer.
  EXPECT_TRUE(put["elapsedMs"].is_number_float());
  EXPECT_EQ(put["bytes"], size_of(team));
  EXPECT_EQ(put["durable"], true);
  EXPECT_EQ(put["revision"], 1u);
  EXPECT_NE(slurp(team)->find("Blue"), std::string::npos);

  auto events = d.take_events();
  // The change is announced before the health. This must be an ASSERT, because the lines below
  // index both events.
  ASSERT_EQ(names_of(events),
            (std::vector<std::string>{"cvt-local-entity-changed", "cvt-local-store-health"}));
  EXPECT_EQ(events[0].target, "*");
  EXPECT_EQ(events[0].payload["entity"], "Team");
  EXPECT_EQ(events[0].payload["action"], "put");
  EXPECT_EQ(events[0].payload["source"], "producer");
  EXPECT_EQ(events[0].payload["revision"], 1u);
  // The event carries just the two rows that were put, while the reply counted three.
  EXPECT_EQ(events[0].payload["records"].size(), 2u);
  EXPECT_EQ(events[1].target, "*");
  // Nothing is pending because the put has already reached the file by the time the health is
  // sent.
  EXPECT_EQ(events[1].payload["pendingEntities"], Json::array());
  EXPECT_TRUE(events[1].payload["lastFlushAt"].is_number_unsigned());

  Json patch =
      d.request("native_local_entity_patch",
                Json{{"entity", "Team"}, {"id", "t1"}, {"patch", {{"name", "Crimson"}}}, {"durable", true}});
  EXPECT_EQ(keys_of(patch), kWriteKeys);
  // A patch merges into the row: name is replaced, game_session_id stays, and the reply holds the
  // whole merged row rather than the patch.
  EXPECT_EQ(patch["value"], parse(R"({"game_session_id":"s1","id":"t1","name":"Crimson"})"));
  EXPECT_EQ(patch["durable"], true);
  EXPECT_EQ(patch["revision"], 2u);
  EXPECT_EQ(patch["bytes"], size_of(team));
  EXPECT_NE(slurp(team)->find("Crimson"), std::string::npos);
  EXPECT_EQ(names_of(d.take_events()),
            (std::vector<std::string>{"cvt-local-entity-changed", "cvt-local-store-health"}));

  // The array form gives entity, where, patch, source and durable by position, so the last two
  // must be written out as null. The condition matches t2 alone: t1 has s1, and the seeded row has
  // no game_session_id, hence one update.
  Json compared = d.request("native_local_entity_compare_patch",
                            parse(R"(["Team",{"game_session_id":"s2"},{"score":5},null,null])"));
  EXPECT_EQ(compared["value"], (Json{{"updated", 1}}));
  EXPECT_EQ(compared["revision"], 3u);
  EXPECT_EQ(compared["bytes"], size_of(team));
  // Drained here so that the check after the two queries sees only what the reads themselves might
  // have sent.
  d.take_events();

  Json by_show = d.request("native_local_entity_query",
                           Json{{"entity", "Team"}, {"field", "game_session_id"}, {"value", "s2"}});
  EXPECT_EQ(keys_of(by_show), kReadKeys);
  // The score of 5 shows that the compare-patch reached the row. The seeded row is absent: it
  // joins queries by id, not those by game_session_id.
  EXPECT_EQ(by_show["value"], parse(R"([{"game_session_id":"s2","id":"t2","name":"Blue","score":5}])"));
  EXPECT_EQ(by_show["revision"], 3u);
  EXPECT_EQ(by_show["bytes"], size_of(team));
  // A row without a text id joins every id query, in stored order.
  Json by_id =
      d.request("native_local_entity_query", Json{{"entity", "Team"}, {"field", "id"}, {"value", "t1"}});
  EXPECT_EQ(by_id["value"],
            parse(R"([{"id":7,"name":"Odd"},{"game_session_id":"s1","id":"t1","name":"Crimson"}])"));
  EXPECT_TRUE(d.take_events().empty());  // reads send nothing

  // `all` reads `durable` and ignores it.
  Json all = d.request("native_local_entity_all", Json{{"entity", "Team"}, {"durable", true}});
  EXPECT_EQ(keys_of(all), kReadKeys);
  EXPECT_EQ(all["value"].size(), 3u);
  EXPECT_EQ(all["revision"], 3u);
  EXPECT_EQ(all["bytes"], size_of(team));

  // Delete and clear are written at once whatever `durable` says.
  Json deleted =
      d.request("native_local_entity_delete", Json{{"entity", "Team"}, {"ids", {"t2"}}, {"durable", false}});
  EXPECT_EQ(keys_of(deleted), kWriteKeys);
  // For a delete, too, the count is what remains: three rows less t2 leaves 2.
  EXPECT_EQ(deleted["value"], (Json{{"count", 2}, {"entity", "Team"}, {"ok", true}, {"path", team_text}}));
  EXPECT_EQ(deleted["durable"], true);
  EXPECT_EQ(deleted["revision"], 4u);
  EXPECT_EQ(slurp(team)->find("t2"), std::string::npos);
  auto delete_events = d.take_events();
  ASSERT_EQ(names_of(delete_events),
            (std::vector<std::string>{"cvt-local-entity-changed", "cvt-local-store-health"}));
  EXPECT_EQ(delete_events[0].payload["action"], "delete");
  // A delete names the ids it was given, and the source is null because the request had none.
  EXPECT_EQ(delete_events[0].payload["ids"], Json::array({"t2"}));
  EXPECT_TRUE(delete_events[0].payload["source"].is_null());

  Json cleared = d.request("native_local_entity_clear", Json::array({"Team", nullptr, nullptr}));
  EXPECT_EQ(cleared["value"]["count"], 0u);
  EXPECT_EQ(cleared["durable"], true);
  EXPECT_EQ(cleared["revision"], 5u);
  // Clearing keeps the file and leaves an empty list in it, which is why the reply reports 2 bytes
  // rather than null.
  EXPECT_EQ(*slurp(team), "[]");
  EXPECT_EQ(cleared["bytes"], 2u);
  auto clear_events = d.take_events();
  ASSERT_FALSE(clear_events.empty());
  EXPECT_EQ(clear_events[0].payload["action"], "clear");

  // Any window may call.
  Json from_viewer = d.call("native_local_entity_all", Json{{"request", {{"entity", "Team"}}}},
                            desktop::fake::CallAs{"viewer-1"});
  // The list is empty because of the clear above. The request wrapper is spelled out by hand here,
  // since the call also has to name its window.
  EXPECT_EQ(from_viewer["value"], Json::array());
  // A class never written answers its stored rows (none) with revision 0.
  Json never = d.request("native_local_entity_all", Json{{"entity", "User"}});
  EXPECT_EQ(never["value"], Json::array());
  EXPECT_EQ(never["revision"], 0u);
  EXPECT_TRUE(never["bytes"].is_null());
}

// The same entity is written at once before the session goes live and held back afterwards, so the
// put must come before go_live: it provides the file that the pending patch is measured against.
TEST(EntityCommands, APendingWriteAnswersTheFileAsItWas) {
  StoreDesk d;
  const fs::path round = d.flat() / "RoundState.json";
  d.request("native_local_entity_put",
            Json{{"entity", "RoundState"},
                 {"records", parse(R"([{"id":"r1","game_session_id":"s1","phase":"a"}])")}});
  const std::string before = *slurp(round);
  // The live session is s1, the one the stored row belongs to. From here a RoundState write
  // without durable waits in memory.
  testing::go_live(d, "s1");
  d.take_events();

  Json patch = d.request("native_local_entity_patch",
                         Json{{"entity", "RoundState"}, {"id", "r1"}, {"patch", {{"phase", "b"}}}});
  EXPECT_EQ(keys_of(patch), kWriteKeys);
  EXPECT_EQ(patch["durable"], false);
  // The size describes the file still on disk, not the text that the pending change will produce.
  EXPECT_EQ(patch["bytes"], before.size());
  EXPECT_EQ(*slurp(round), before);
  auto events = d.take_events();
  ASSERT_EQ(names_of(events),
            (std::vector<std::string>{"cvt-local-entity-changed", "cvt-local-store-health"}));
  // The health names the entity that waits for its write, and the live session, while the change
  // event has already gone out.
  EXPECT_EQ(events[1].payload["pendingEntities"], Json::array({"RoundState"}));
  EXPECT_EQ(events[1].payload["liveShow"], "s1");
  // Reads see the pending change.
  EXPECT_EQ(d.request("native_local_entity_all", Json{{"entity", "RoundState"}})["value"][0]["phase"], "b");

  // Only the flush brings phase b to the file; until then a restart would have found phase a.
  d.call("native_local_store_flush");
  EXPECT_NE(slurp(round)->find(R"("phase":"b")"), std::string::npos);
}

// Every refusal here has the same shape: an error text, null for value and bytes, and neither
// durable nor revision. No refused command sends a change event.
TEST(EntityCommands, FailuresTravelInTheReply) {
  StoreDesk d;
  struct Case {
    const char* command;
    Json request;
    std::string error;
    // False where the name or query check refuses the request beforehand. True where the operation
    // itself fails, after which the health is still sent.
    bool health_event;  // the store was reached
  };
  // A space inside a name, a dot, 97 letters and an empty name are all refused, though spaces at
  // the ends are trimmed elsewhere. The two patches of the absent row nobody show the order of
  // checks: an empty object gets as far as "Record unavailable", while null is already refused as
  // "Invalid patch".
  const std::vector<Case> cases = {
      {"native_local_entity_put", Json{{"entity", "Te am"}, {"records", Json::array()}},
       "Invalid local entity name.", false},
      {"native_local_entity_put", Json{{"entity", std::string(97, 'a')}, {"records", Json::array()}},
       "Invalid local entity name.", false},
      {"native_local_entity_clear", Json{{"entity", "Team.json"}}, "Invalid local entity name.", false},
      {"native_local_entity_all", Json{{"entity", ""}}, "Invalid local entity name.", false},
      {"native_local_entity_query", Json{{"entity", "Team"}, {"field", "name"}, {"value", "Red"}},
       "Invalid local scoped query.", false},
      {"native_local_entity_query", Json{{"entity", "Team"}, {"field", "id"}, {"value", ""}},
       "Invalid local scoped query.", false},
      {"native_local_entity_patch", Json{{"entity", "Team"}, {"id", "nobody"}, {"patch", Json::object()}},
       "Record unavailable", true},
      {"native_local_entity_patch", Json{{"entity", "Team"}, {"id", "nobody"}, {"patch", nullptr}},
       "Invalid patch", true},
      {"native_local_entity_compare_patch",
       Json{{"entity", "Team"}, {"where", nullptr}, {"patch", Json::object()}}, "Invalid conditions", true},
  };
  for (const auto& c : cases) {
    Json reply = d.request(c.command, c.request);
    EXPECT_EQ(keys_of(reply), kFailureKeys) << c.command << " " << c.request.dump();
    EXPECT_EQ(reply["error"], c.error) << c.command;
    EXPECT_TRUE(reply["value"].is_null());
    EXPECT_TRUE(reply["bytes"].is_null());
    EXPECT_TRUE(reply["elapsedMs"].is_number_float());
    // All cases share one desk, so the events are taken on each pass; otherwise one case's health
    // event would be counted for the next.
    auto events = d.take_events();
    EXPECT_EQ(names_of(events), c.health_event ? std::vector<std::string>{"cvt-local-store-health"}
                                               : std::vector<std::string>{})
        << c.command << " " << c.request.dump();
  }
}

// A save that fails must leave no trace of the new row: not in the file, not in later reads and
// not in the revision.
TEST(EntityCommands, AFailedDurableSaveIsTheReplysErrorAndTheHealthsLastError) {
  StoreDesk d;
  d.request("native_local_entity_put",
            Json{{"entity", "Team"}, {"records", parse(R"([{"id":"a"}])")}, {"durable", true}});
  const std::string before = *slurp(d.flat() / "Team.json");
  d.take_events();

  // Armed after the first put, so that row a is safely stored and the failure meets only the save
  // of row b. It covers the entity's file and its staged copy, whichever of them is synced first.
  d.files->fail_first("fsync", store::testing::entity_file_or_staged("Team.json"), ENOSPC);
  Json reply = d.request("native_local_entity_put",
                         Json{{"entity", "Team"}, {"records", parse(R"([{"id":"b"}])")}, {"durable", true}});
  EXPECT_EQ(keys_of(reply), kFailureKeys);
  const std::string error = reply["error"].get<std::string>();
  EXPECT_THAT(error, ::testing::HasSubstr("No space left on device"));
  auto events = d.take_events();
  ASSERT_EQ(names_of(events), (std::vector<std::string>{"cvt-local-store-health"}));
  // The page sees the same text in the reply and in the health, so the two can be matched.
  EXPECT_EQ(events[0].payload["lastError"], error);
  EXPECT_EQ(events[0].payload["consecutiveFailures"], 1u);
  EXPECT_EQ(*slurp(d.flat() / "Team.json"), before);

  Json all = d.request("native_local_entity_all", Json{{"entity", "Team"}});
  // Memory agrees with the disk: row b is gone, and the revision is still the 1 of the first put.
  EXPECT_EQ(all["value"], parse(R"([{"id":"a"}])"));
  EXPECT_EQ(all["revision"], 1u);
}

TEST(EntityCommands, LivePlayWritesMoveTheLocalWifiFeedOnce) {
  StoreDesk d;
  struct Case {
    const char* command;
    Json request;
    int bumps;
  };
  // The feed moves for accepted writes to certain entities. The name is trimmed before the
  // comparison but its case counts, so " GameSession " moves the feed and "textround" does not. A
  // delete with no ids is still an accepted write and counts once.
  const std::vector<Case> cases = {
      {"native_local_entity_put", Json{{"entity", "TextRound"}, {"records", parse(R"([{"id":"r1"}])")}}, 1},
      {"native_local_entity_put", Json{{"entity", " GameSession "}, {"records", parse(R"([{"id":"s1"}])")}},
       1},
      {"native_local_entity_delete", Json{{"entity", "PlayerInputResponse"}, {"ids", Json::array()}}, 1},
      {"native_local_entity_put", Json{{"entity", "Team"}, {"records", parse(R"([{"id":"t1"}])")}}, 0},
      {"native_local_entity_put", Json{{"entity", "textround"}, {"records", parse(R"([{"id":"t1"}])")}}, 0},
      // Refused writes move nothing.
      {"native_local_entity_patch", Json{{"entity", "TextRound"}, {"id", "none"}, {"patch", Json::object()}},
       0},
      {"native_local_entity_all", Json{{"entity", "TextRound"}}, 0},
  };
  for (const auto& c : cases) {
    // The counter runs on through all cases, so each one is judged by the difference it makes.
    int before = d.lan->bumps.load();
    d.request(c.command, c.request);
    EXPECT_EQ(d.lan->bumps.load() - before, c.bumps) << c.command << " " << c.request.dump();
  }
}

TEST(EntityCommands, ArgumentErrorsAndTaskFailuresFailTheCall) {
  StoreDesk d;
  EXPECT_EQ(
      d.call_error("native_local_entity_put"),
      "invalid args `request` for command `native_local_entity_put`: command native_local_entity_put missing "
      "required key request");
  // The array form must have all four elements; a durable left off the end is not taken as null.
  EXPECT_EQ(d.call_error("native_local_entity_put", Json{{"request", parse(R"(["GameSession",[],null])")}}),
            "invalid args `request` for command `native_local_entity_put`: invalid length 3, expected struct "
            "EntityPutRequest with 4 elements");
  EXPECT_EQ(
      d.call_error("native_local_entity_delete", Json{{"request", Json{{"entity", "Team"}, {"ids", "a"}}}}),
      "invalid args `request` for command `native_local_entity_delete`: invalid type: string \"a\", expected "
      "a "
      "sequence");
  EXPECT_EQ(
      d.call_error("native_local_entity_query", Json{{"request", 3}}),
      "invalid args `request` for command `native_local_entity_query`: invalid type: integer `3`, expected "
      "struct EntityQueryRequest");
  // A raw byte body has no named arguments, so the command refuses it before looking for a
  // request.
  auto bytes = d.desk->invoke_bytes("native_local_entity_all", desktop::RawBody{"\x01", {}});
  EXPECT_FALSE(bytes.ok);
  EXPECT_EQ(bytes.value,
            "invalid args `request` for command `native_local_entity_all`: command "
            "native_local_entity_all expected a value for key request but the IPC call used a bytes "
            "payload");
  // Nothing reached the store.
  EXPECT_FALSE(std::filesystem::exists(d.flat()));
  EXPECT_TRUE(d.take_events().empty());

  // GameSession is one of the entities that move the feed, so its put runs this hook, and the
  // exception comes back as a failed call. It has to follow the checks that nothing reached the
  // store.
  d.lan->on_bump = [] { throw std::runtime_error("feed broke"); };
  std::string panicked = d.call_error(
      "native_local_entity_put", Json{{"request", {{"entity", "GameSession"}, {"records", Json::array()}}}});
  const std::string tail = " panicked with message \"feed broke\"";
  // Guards the substr calls below from running past the text, and by asking for strictly more
  // leaves at least one character for the task number.
  ASSERT_GT(panicked.size(), 5 + tail.size()) << panicked;
  EXPECT_EQ(panicked.substr(0, 5), "task ") << panicked;
  EXPECT_EQ(panicked.substr(panicked.size() - tail.size()), tail) << panicked;
  // What lies between "task " and the tail: "task 12 panicked with message ..." would give 12. The
  // number itself is not fixed, so only its digits are checked.
  const std::string number = panicked.substr(5, panicked.size() - 5 - tail.size());
  EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << panicked;
}

// The state is looked up on each call, so its absence shows as a failed call with the same text
// everywhere, not as an error within a reply.
TEST(EntityCommands, WithoutTheServiceStateEveryCommandSaysSo) {
  StoreDesk d(StoreDeskOptions{.register_state = false});
  const std::string missing = "The service state zdz::local_store::LocalStoreState is not registered.";
  EXPECT_EQ(d.call_error("native_local_entity_put",
                         Json{{"request", {{"entity", "Team"}, {"records", Json::array()}}}}),
            missing);
  EXPECT_EQ(d.call_error("native_local_store_health"), missing);
  EXPECT_EQ(d.call_error("native_replica_profile"), missing);
  // The opening function used outside the commands reports the same absence as a returned error.
  EXPECT_EQ(open_local_store(d.app()).error(), missing);
  // Nothing is open, so the exit flush has nothing to do.
  EXPECT_TRUE(flush_local_store_blocking(d.app()));
}

}  // namespace
}  // namespace zdz::local_store
