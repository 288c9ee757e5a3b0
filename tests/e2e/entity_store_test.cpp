// The entity commands of the built program through its headless desktop: a show's teams
// put, patched, queried, read, deleted and cleared, the events every write sends, and
// the rows still there after a restart.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/program.hpp"

namespace zdz::e2e {
namespace {

Json invoke(int id, const std::string& cmd, Json request) {
  return invoke_line(id, cmd, Json{{"request", std::move(request)}});
}

struct Answer {
  Json reply;
  std::string raw;           // the reply's line as the program wrote it
  std::vector<Json> events;  // the event lines before it
};

// Sends one call and reads up to its reply.
Answer call(Program& program, int id, const std::string& cmd, Json request) {
  program.send(invoke(id, cmd, std::move(request)));
  Answer answer;
  while (auto line = program.next()) {
    if (line->contains("event")) answer.events.push_back(*line);
    if (line->contains("reply") && (*line)["reply"] == id) {
      answer.reply = *line;
      answer.raw = program.lines().back();
      return answer;
    }
  }
  ADD_FAILURE() << "no reply to " << cmd << ": " << program.diagnostics();
  return answer;
}

std::vector<std::string> event_names(const Answer& a) {
  std::vector<std::string> out;
  for (const auto& e : a.events) out.push_back(e["event"]);
  return out;
}

Json parse(std::string_view text) { return *json::parse(text); }

void quit(Program& program) {
  program.send(Json{{"op", "quit"}});
  EXPECT_TRUE(program.until("exit"));
  EXPECT_EQ(program.wait(), 0) << program.diagnostics();
}

TEST(EntityStore, TeamsThroughTheHeadlessProgram) {
  Home home;
  // The standard identity keeps the partitioned store: Team is kept per show, through
  // its index file, and has no file of its own to measure.
  const auto team_file =
      home.root / "data" / "com.zideruduzu.desktop" / "local-first-v2" / "index" / "Team.json";
  const std::vector<std::string> after_write = {"cvt-local-entity-changed", "cvt-local-store-health"};
  {
    Program program({}, home.environment());
    ASSERT_TRUE(program.until("window", "created")) << program.diagnostics();

    Answer put = call(program, 1, "native_local_entity_put",
                      parse(R"({"entity":"Team","records":[{"id":"t1","name":"Red","game_session_id":"s1"},)"
                            R"({"id":"t2","name":"Blue","game_session_id":"s2"}],"source":"producer"})"));
    ASSERT_TRUE(put.reply["ok"]) << put.raw;
    const Json& reply = put.reply["value"];
    EXPECT_EQ(reply["value"]["count"], 2);
    EXPECT_EQ(reply["value"]["path"], team_file.string());
    EXPECT_EQ(reply["durable"], true);
    EXPECT_EQ(reply["revision"], 1);
    EXPECT_TRUE(reply["bytes"].is_null());
    // The envelope's keys in their order, the put reply's value sorted.
    EXPECT_NE(
        put.raw.find(
            R"("value":{"measurementSchema":"corva-native-store-v1","value":{"count":2,"entity":"Team",)"
            R"("ok":true,"path":)"),
        std::string::npos)
        << put.raw;
    EXPECT_NE(put.raw.find(R"(,"error":null,"elapsedMs":)"), std::string::npos) << put.raw;
    EXPECT_NE(put.raw.find(R"(,"durable":true,"revision":1})"), std::string::npos) << put.raw;
    ASSERT_EQ(event_names(put), after_write);
    EXPECT_EQ(put.events[0]["target"], "*");
    EXPECT_EQ(put.events[0]["payload"]["action"], "put");
    EXPECT_EQ(put.events[0]["payload"]["source"], "producer");
    EXPECT_EQ(put.events[0]["payload"]["records"].size(), 2u);
    EXPECT_EQ(put.events[1]["payload"]["pendingEntities"], Json::array());

    Answer patch =
        call(program, 2, "native_local_entity_patch", parse(R"(["Team","t1",{"name":"Crimson"},null,null])"));
    EXPECT_EQ(patch.reply["value"]["value"], parse(R"({"game_session_id":"s1","id":"t1","name":"Crimson"})"));
    EXPECT_EQ(patch.reply["value"]["revision"], 2);
    EXPECT_EQ(event_names(patch), after_write);

    Answer query = call(program, 3, "native_local_entity_query",
                        parse(R"({"entity":"Team","field":"game_session_id","value":"s2"})"));
    EXPECT_EQ(query.reply["value"]["value"], parse(R"([{"game_session_id":"s2","id":"t2","name":"Blue"}])"));
    EXPECT_EQ(query.reply["value"]["revision"], 2);
    EXPECT_FALSE(query.reply["value"].contains("durable"));
    EXPECT_TRUE(query.events.empty());

    Answer refused = call(program, 4, "native_local_entity_query",
                          parse(R"({"entity":"Team","field":"name","value":"Blue"})"));
    EXPECT_TRUE(refused.reply["ok"]);
    EXPECT_NE(refused.raw.find(R"("value":null,"error":"Invalid local scoped query.","elapsedMs":)"),
              std::string::npos)
        << refused.raw;
    EXPECT_NE(refused.raw.find(R"(,"bytes":null}})"), std::string::npos) << refused.raw;

    Answer all = call(program, 5, "native_local_entity_all", parse(R"({"entity":"Team"})"));
    EXPECT_EQ(all.reply["value"]["value"].size(), 2u);
    EXPECT_EQ(all.reply["value"]["revision"], 2);

    Answer deleted =
        call(program, 6, "native_local_entity_delete", parse(R"({"entity":"Team","ids":["t2"]})"));
    EXPECT_EQ(deleted.reply["value"]["value"]["count"], 1);
    EXPECT_EQ(deleted.reply["value"]["durable"], true);
    ASSERT_EQ(event_names(deleted), after_write);
    EXPECT_EQ(deleted.events[0]["payload"]["action"], "delete");
    EXPECT_EQ(deleted.events[0]["payload"]["ids"], Json::array({"t2"}));

    Answer bad = call(program, 7, "native_local_entity_put", parse(R"(["Team",[],null])"));
    EXPECT_FALSE(bad.reply["ok"]);
    EXPECT_EQ(
        bad.reply["error"],
        "invalid args `request` for command `native_local_entity_put`: invalid length 3, expected struct "
        "EntityPutRequest with 4 elements");
    EXPECT_TRUE(bad.events.empty());
    quit(program);
  }
  {
    // A new run reads what the last one wrote, then clears it.
    Program program({}, home.environment());
    ASSERT_TRUE(program.until("window", "created")) << program.diagnostics();
    Answer all = call(program, 1, "native_local_entity_all", parse(R"({"entity":"Team"})"));
    EXPECT_EQ(all.reply["value"]["value"], parse(R"([{"game_session_id":"s1","id":"t1","name":"Crimson"}])"));
    EXPECT_EQ(all.reply["value"]["revision"], 0);  // revisions count within a run

    Answer cleared = call(program, 2, "native_local_entity_clear", parse(R"({"entity":"Team"})"));
    EXPECT_EQ(cleared.reply["value"]["value"]["count"], 0);
    ASSERT_EQ(event_names(cleared), after_write);
    EXPECT_EQ(cleared.events[0]["payload"]["action"], "clear");

    Answer health = call(program, 3, "native_local_store_flush", Json::object());
    EXPECT_TRUE(health.reply["ok"]) << health.raw;
    EXPECT_EQ(event_names(health), std::vector<std::string>{"cvt-local-store-health"});
    quit(program);
  }
  std::ifstream in(team_file);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, R"([{"id":"manifest","version":2,"entity":"Team","parts":[],"order":[]}])");
}

}  // namespace
}  // namespace zdz::e2e

namespace zdz::e2e {
namespace {

// The journal's service state is registered with the program: a request reaches the
// journal's own rules rather than a missing-state sentence.
TEST(EntityStoreProgram, TheRetryJournalAnswersThroughItsRegisteredState) {
  Home home;
  Program program({}, home.environment());
  ASSERT_TRUE(program.until("window", "created")) << program.diagnostics();
  Answer answer = call(program, 1, "native_replica_journal", Json{{"op", "snapshot"}});
  EXPECT_EQ(answer.reply["error"], "Open the cloud retry journal before accessing it.");
  program.send(Json{{"op", "quit"}});
  EXPECT_EQ(program.wait(), 0);
}

}  // namespace
}  // namespace zdz::e2e
