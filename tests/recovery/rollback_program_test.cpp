// The built program exporting and rehearsing a rollback of a flat library it migrated
// itself, through the headless desktop.

#include <gtest/gtest.h>

#include "archive_desk.hpp"
#include "core/uuid.hpp"
#include "local_store/local_store.hpp"
#include "recovery/messages.hpp"
#include "recovery/rollback.hpp"
#include "recovery/rollback_export_writer.hpp"
#include "support/program.hpp"

namespace zdz::recovery {
namespace {

using e2e::Home;
using e2e::Program;
using testing::must;
using testing::parse_or_die;
using testing::slurp;
using testing::tree;

// Starts the real program on a private home folder and talks to it in JSON messages: invoke sends
// a command and waits for its reply, and the other helpers are built on that or look at the data
// folder directly.
class RollbackProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flat files have to be on disk before the program starts, since its first store command
    // reads them.
    fs::create_directories(data / "local-first");
    testing::put(data / "local-first" / "GameSession.json", R"([{"id":"s1","title":"Quiz"},{"id":"s2"}])");
    testing::put(data / "local-first" / "Team.json",
                 R"([{"id":"t1","game_session_id":"s1"},{"id":"t2","game_session_id":"s2"}])");
    program.emplace(std::vector<std::string>{}, home.environment());
    ASSERT_TRUE(program->until("window", "created")) << program->diagnostics();
    // The first store command migrates the flat library.
    ASSERT_TRUE(invoke("native_local_entity_all", Json{{"request", Json{{"entity", "Team"}}}})["ok"]);
  }

  Json invoke(const std::string& cmd, Json args, const std::string& webview = "main") {
    // Each request gets a new number, which is how its reply is told from other messages.
    const int id = ++next_id;
    program->send(
        Json{{"op", "invoke"}, {"id", id}, {"webview", webview}, {"cmd", cmd}, {"args", std::move(args)}});
    // Messages that are not this reply, events included, are read and thrown away. Requests
    // therefore have to be made one at a time: a reply to another id would be lost here.
    while (auto reply = program->next()) {
      if (reply->contains("reply") && (*reply)["reply"] == id) return *reply;
    }
    // Reached when the program has no more messages to give. The failure is recorded but does not
    // stop the test, and the caller gets a null value.
    ADD_FAILURE() << "no reply to " << cmd << ": " << program->diagnostics();
    return Json();
  }
  // A reply without "ok" counts as a success here and so fails the expectation. If there is no
  // error text the whole reply is returned, so the failed comparison shows what came instead.
  std::string error_of(const Json& reply) {
    EXPECT_FALSE(reply.value("ok", true)) << reply.dump();
    return reply.contains("error") && reply["error"].is_string() ? reply["error"].get<std::string>()
                                                                 : reply.dump();
  }
  // The mirror of error_of: without "ok" the reply counts as a failure, and a value that isn't
  // text comes back as the whole reply.
  std::string value_of(const Json& reply) {
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    return reply.contains("value") && reply["value"].is_string() ? reply["value"].get<std::string>()
                                                                 : reply.dump();
  }
  Json rehearse(const std::string& id, Json observed) {
    return invoke("native_local_store_rehearse_rollback",
                  Json{{"id", id}, {"observed", std::move(observed)}});
  }
  // Gives names in directory order, which is unspecified, so it suits checks for emptiness and not
  // comparisons of lists.
  std::vector<std::string> folders_named(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
    return out;
  }

  Home home;
  // Built from home, which must therefore be declared first.
  fs::path data = home.root / "data" / "com.zideruduzu.desktop";
  // Optional because the program can start only after SetUp has written the files. Declared after
  // home, it is destroyed before it.
  std::optional<Program> program;
  int next_id = 0;
};

// A readback with nothing in it, matching the null queue and map the journal is opened with below.
// A rehearsal that is meant to pass needs exactly this.
const Json kNothingStored = parse_or_die(R"({"marker":null,"pair":{"queue":null,"map":null}})");

TEST_F(RollbackProgram, ExportsAndRehearsesTheLibraryItMigrated) {
  // Before the retry journal exists the export has no installation to name.
  EXPECT_EQ(error_of(invoke("native_local_store_export_rollback", Json::object())), kMissingRollbackStore);
  // The refused export must not have created a folder of either kind.
  EXPECT_TRUE(folders_named("local-first-rollback-").empty());
  EXPECT_TRUE(folders_named("local-first-recovery-stage-").empty());

  // Opening the journal is what turns the refusal above into a success. The nulls given here come
  // back as "original" in the recovery file.
  ASSERT_TRUE(
      invoke("native_replica_journal",
             Json{{"request", parse_or_die(R"({"op":"open","legacy":{"queue":null,"map":null}})")}})["ok"]);
  const fs::path first = value_of(invoke("native_local_store_export_rollback", Json::object()));
  const fs::path second = value_of(invoke("native_local_store_export_rollback", Json::object()));
  ASSERT_NE(first, second);
  // Every rehearsal below is about the first export; the second serves only for comparison.
  const std::string id = first.filename().string().substr(kRollbackFolderPrefix.size());
  for (const fs::path& folder : {first, second}) {
    EXPECT_EQ(folder.parent_path(), data);
    const std::string name = folder.filename().string();
    ASSERT_TRUE(name.starts_with(kRollbackFolderPrefix)) << name;
    auto parsed = parse_uuid(name.substr(kRollbackFolderPrefix.size()));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(is_canonical_uuid(name.substr(kRollbackFolderPrefix.size())));
  }
  EXPECT_EQ(tree(first), tree(second));
  EXPECT_TRUE(folders_named("local-first-recovery-stage-").empty());

  const ScopeTable scopes = local_store::entity_scope_table();
  std::set<std::string> expected{std::string(kRetryRecoveryFile)};
  // Each entity in the scope table gets a file, though the flat library had only GameSession and
  // Team.
  for (const auto& [entity, scope] : scopes) expected.insert(entity + ".json");
  std::set<std::string> listed;
  for (const auto& e : fs::directory_iterator(first)) listed.insert(e.path().filename().string());
  EXPECT_EQ(listed, expected);

  // The file keeps its members in the written order, which a parsed value does not.
  const std::string recovery_text = slurp(first / std::string(kRetryRecoveryFile));
  const Json recovery = parse_or_die(recovery_text);
  std::size_t at = 0;
  for (const char* key :
       {"{\"version\":1,", "\"layout\":", "\"tables\":", "\"original\":{\"queue\":null,\"map\":null}",
        "\"journal\":{\"revision\":", "\"queue\":", "\"id_map\":"}) {
    // The search starts where the last key was found, so a key that stands earlier in the text
    // than its predecessor is not found and fails the test.
    const std::size_t found = recovery_text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in " << recovery_text;
    at = found;
  }
  // Version, layout, tables, original and journal. The queue and id_map searched for above sit
  // inside journal and don't count here.
  EXPECT_EQ(recovery.size(), 5u);
  store::StoreEnv env;
  // Worked out again from the live folders: the layout from the flat library, the tables from the
  // migrated one.
  EXPECT_EQ(recovery["layout"], must(exit_layout_fingerprint(*env.files, data / "local-first")));
  EXPECT_EQ(recovery["tables"],
            library_digest(must(load_store_library(env, data / "local-first-v2", scopes))));

  // The rehearsal's refusals, none of which leaves a private folder behind.
  const std::string cmd = "native_local_store_rehearse_rollback";
  // Arguments that can't be decoded are answered with this prefix. The refusals from the marker
  // check onward come from the rehearsal itself and go without it.
  const std::string prefix = "invalid args `observed` for command `" + cmd + "`: ";
  EXPECT_EQ(error_of(invoke(cmd, Json{{"id", id}})),
            prefix + "command " + cmd + " missing required key observed");
  // An absent member and a member of the wrong type give different messages: here map is left out,
  // in the next call queue is a number.
  EXPECT_EQ(error_of(rehearse(id, parse_or_die(R"({"marker":null,"pair":{"queue":null}})"))),
            prefix + "Incomplete WebView readback.");
  EXPECT_EQ(error_of(rehearse(id, parse_or_die(R"({"marker":null,"pair":{"queue":5,"map":null}})"))),
            prefix + "Invalid WebView readback.");
  const std::string third =
      error_of(rehearse(id, parse_or_die(R"({"marker":null,"pair":{"queue":null,"map":null},"x":1})")));
  // Only the beginning is compared, as more text may follow the field's name.
  EXPECT_TRUE(third.starts_with(prefix + "unknown field `x`")) << third;
  // This readback decodes without trouble; it is refused because the marker is not null.
  EXPECT_EQ(error_of(rehearse(id, parse_or_die(R"({"marker":"m","pair":{"queue":null,"map":null}})"))),
            kWrongLibraryHandoff);
  std::string upper = id;
  // The cast is needed because toupper is undefined for negative values other than EOF.
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  std::string bare = id;
  std::erase(bare, '-');
  // Both spellings stand for the same UUID, yet only the canonical text with lower-case digits and
  // dashes is taken as an export's identity.
  EXPECT_EQ(error_of(rehearse(upper, kNothingStored)), kInvalidExportIdentity);
  EXPECT_EQ(error_of(rehearse(bare, kNothingStored)), kInvalidExportIdentity);
  // An empty list stored as text is not the same as nothing stored: the journal was opened with a
  // null queue, so "[]" counts as a change.
  EXPECT_EQ(error_of(rehearse(id, parse_or_die(R"({"marker":null,"pair":{"queue":"[]","map":null}})"))),
            kLegacyRetryChanged);
  EXPECT_TRUE(folders_named("rollback-check-").empty());

  // A rehearsal that passes must leave the export byte for byte as it was and clear away its
  // private folder.
  const auto exported = tree(first);
  EXPECT_EQ(value_of(rehearse(id, kNothingStored)), id);
  EXPECT_TRUE(folders_named("rollback-check-").empty());
  EXPECT_EQ(tree(first), exported);

  // The writer kept running: a durable put goes through, and the export no longer
  // matches the library.
  Json put =
      invoke("native_local_entity_put",
             Json{{"request", parse_or_die(R"({"entity":"Team","records":[{"id":"t3"}],"durable":true})")}});
  ASSERT_TRUE(put["ok"]) << put.dump();
  // The command can answer ok and still carry an error in its value, so both are checked.
  EXPECT_TRUE(put["value"]["error"].is_null()) << put.dump();
  // The same id and readback passed a moment ago. Only the record t3 has been added since, which
  // changes the digest of the tables.
  EXPECT_EQ(error_of(rehearse(id, kNothingStored)), kRetryRecoveryMismatch);
  EXPECT_TRUE(folders_named("rollback-check-").empty());

  program->send(Json{{"op", "quit"}});
  EXPECT_TRUE(program->until("exit"));
  EXPECT_EQ(program->wait(), 0) << program->diagnostics();
}

// The export answers its folder's path as text: under a data folder whose path is not
// valid UTF-8 it is refused, and nothing of it, finished or staged, is left behind.
TEST(RollbackProgramPaths, AnExportThatCannotBeNamedWritesNothing) {
  Home home;
  auto env = home.environment();
  // The byte 0xff occurs nowhere in valid UTF-8, while the file system accepts it in a name.
  const fs::path data_home = home.root / "data-\xff";
  // Moves the program's data folder under that name. The fixture can't be used here, since its
  // SetUp starts the program with the plain environment.
  env["XDG_DATA_HOME"] = data_home.string();
  const fs::path data = data_home / "com.zideruduzu.desktop";
  fs::create_directories(data / "local-first");
  testing::put(data / "local-first" / "Team.json", R"([{"id":"t1"}])");
  Program program({}, env);
  ASSERT_TRUE(program.until("window", "created")) << program.diagnostics();
  int next_id = 0;
  // Works like the fixture's invoke: other messages are dropped until the reply with this id
  // arrives.
  auto invoke = [&](const std::string& cmd, Json args) {
    const int id = ++next_id;
    program.send(
        Json{{"op", "invoke"}, {"id", id}, {"webview", "main"}, {"cmd", cmd}, {"args", std::move(args)}});
    while (auto reply = program.next()) {
      if (reply->contains("reply") && (*reply)["reply"] == id) return *reply;
    }
    ADD_FAILURE() << "no reply to " << cmd << ": " << program.diagnostics();
    return Json();
  };
  // Migrating the library and opening the journal must both succeed first. Otherwise the export
  // would be refused for want of a store and the test would say nothing about the path.
  ASSERT_TRUE(invoke("native_local_entity_all", Json{{"request", Json{{"entity", "Team"}}}})["ok"]);
  ASSERT_TRUE(
      invoke("native_replica_journal",
             Json{{"request", parse_or_die(R"({"op":"open","legacy":{"queue":null,"map":null}})")}})["ok"]);
  const Json refused = invoke("native_local_store_export_rollback", Json::object());
  EXPECT_EQ(refused["error"], std::string(kInvalidUtf8Path)) << refused.dump();
  // Stage folders are looked for as well as finished ones, since a refusal given only at the end
  // would leave a stage.
  for (const auto& e : fs::directory_iterator(data)) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with(kRollbackFolderPrefix)) << name;
    EXPECT_FALSE(name.starts_with(kRollbackStagePrefix)) << name;
  }
  // The refusal must not harm the program, which still has to quit with status 0.
  EXPECT_EQ(e2e::quit_and_drain(program), 0) << program.diagnostics();
}

}  // namespace
}  // namespace zdz::recovery
