// The built program finishing a prepared archive transaction at its first entity
// command, and refusing every entity command while a live collection was edited since.

#include <gtest/gtest.h>

#include "archive_desk.hpp"
#include "local_store/local_store.hpp"
#include "recovery/messages.hpp"
#include "support/program.hpp"

namespace zdz::recovery {
namespace {

using e2e::Home;
using e2e::Program;
using testing::ArchiveDesk;
using testing::must;
using testing::parse_or_die;
using testing::slurp;
using testing::tree;

// Sends one command and reads messages until the reply with the same id arrives. Messages before
// it are dropped, so calls must be made one at a time and with ids not reused within a program
// run.
Json call(Program& program, int id, const std::string& cmd, Json request) {
  Json line{
      {"op", "invoke"}, {"id", id}, {"webview", "main"}, {"cmd", cmd}, {"args", Json{{"request", request}}}};
  program.send(line);
  while (auto reply = program.next()) {
    if (reply->contains("reply") && (*reply)["reply"] == id) return *reply;
  }
  // The messages ended without a reply. This marks the test as failed but does not stop it; the
  // caller goes on with a null value.
  ADD_FAILURE() << "no reply to " << cmd << ": " << program.diagnostics();
  return Json();
}

// Waits for the process itself to end and not just for its exit message, so that the data folder
// is read or changed afterwards with no program at work in it.
void quit(Program& program) {
  program.send(Json{{"op", "quit"}});
  EXPECT_TRUE(program.until("exit"));
  EXPECT_EQ(program.wait(), 0) << program.diagnostics();
}

// A library of two shows saved by the program itself.
fs::path seeded_home(const Home& home) {
  // One team per show, t1 for s1 and t2 for s2, so archiving s1 must leave exactly one row in each
  // class.
  Program program({}, home.environment());
  EXPECT_TRUE(program.until("window", "created")) << program.diagnostics();
  EXPECT_TRUE(call(
      program, 1, "native_local_entity_put",
      parse_or_die(R"({"entity":"GameSession","records":[{"id":"s1","title":"Quiz"},{"id":"s2"}]})"))["ok"]);
  EXPECT_TRUE(call(program, 2, "native_local_entity_put",
                   parse_or_die(R"({"entity":"Team","records":[{"id":"t1","game_session_id":"s1"},)"
                                R"({"id":"t2","game_session_id":"s2"}]})"))["ok"]);
  quit(program);
  return home.root / "data" / "com.zideruduzu.desktop";
}

// The files and contents under the data folder without the instance lock, so that starting and
// stopping the program does not count as a change.
std::map<std::string, std::string> data_files(const fs::path& data) {
  auto files = tree(data);
  std::erase_if(files, [](const auto& entry) {
    return entry.first.find(".zideruduzu-instance.lock") != std::string::npos;
  });
  return files;
}

TEST(ArchiveProgram, APreparedArchiveIsFinishedAtTheFirstEntityCommand) {
  Home home;
  const fs::path data = seeded_home(home);
  // Opens the folder the program just wrote, with the local store's own scope table in place of
  // the test one.
  ArchiveDesk desk(data, local_store::entity_scope_table());
  // Planning leaves the transaction pending and the live rows untouched; finishing it is left to
  // the program.
  testing::Planned planned = desk.plan_archive("s1");
  // Taken now because the pending file is gone once the transaction is finished.
  const std::string intent_bytes = slurp(desk.pending());

  Program program({}, home.environment());
  ASSERT_TRUE(program.until("window", "created")) << program.diagnostics();
  // This read has to finish the archive before it answers, or t1 would still be in the list.
  Json teams = call(program, 1, "native_local_entity_all", Json{{"entity", "Team"}});
  ASSERT_TRUE(teams["ok"]) << teams.dump();
  // Two levels of failure: `ok` tells whether the invocation went through, `value.error` whether
  // the command itself did.
  EXPECT_TRUE(teams["value"]["error"].is_null()) << teams.dump();
  EXPECT_EQ(teams["value"]["value"], parse_or_die(R"([{"game_session_id":"s2","id":"t2"}])"));
  Json shows = call(program, 2, "native_local_entity_all", Json{{"entity", "GameSession"}});
  EXPECT_EQ(shows["value"]["value"], parse_or_die(R"([{"id":"s2"}])"));
  EXPECT_EQ(slurp(planned.folder / "completed.json"), intent_bytes);
  EXPECT_FALSE(fs::exists(desk.pending()));
  quit(program);
}

TEST(ArchiveProgram, AnEditedCollectionRefusesEveryEntityCommand) {
  Home home;
  const fs::path data = seeded_home(home);
  ArchiveDesk desk(data, local_store::entity_scope_table());
  desk.plan_archive("s1");
  Library live = desk.library();
  // Written straight into the store after planning, so the live library matches neither the state
  // before the archive nor the one after it.
  live["Team"][1]["name"] = "edited since";
  must(store::replace_class_rows(desk.env(), desk.root(), "Team", store::EntityScope::game_session,
                                 live["Team"]));
  // Taken after the edit and before the program starts, so the edit itself must survive too.
  const auto before = data_files(data);

  Program program({}, home.environment());
  ASSERT_TRUE(program.until("window", "created")) << program.diagnostics();
  int id = 0;
  // Reads and writes alike, and also Message, which was not edited: the refusal covers the whole
  // store and not just the changed class.
  for (const auto& [cmd, request] : std::vector<std::pair<std::string, Json>>{
           {"native_local_entity_all", Json{{"entity", "Team"}}},
           {"native_local_entity_put", parse_or_die(R"({"entity":"Message","records":[{"id":"m1"}]})")},
           {"native_local_entity_query", Json{{"entity", "Team"}, {"field", "id"}, {"value", "t1"}}},
           {"native_local_entity_delete", Json{{"entity", "Team"}, {"ids", Json::array({"t2"})}}},
           {"native_local_entity_clear", Json{{"entity", "Team"}}}}) {
    Json reply = call(program, ++id, cmd, request);
    EXPECT_EQ(reply["value"]["error"], std::string(kUnexpectedArchiveEdit)) << cmd << ": " << reply.dump();
  }
  quit(program);
  // Compared after the program has ended, so anything written while quitting would show as well.
  EXPECT_EQ(data_files(data), before);
}

}  // namespace
}  // namespace zdz::recovery
