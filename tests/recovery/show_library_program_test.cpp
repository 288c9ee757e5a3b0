// The show library commands through the built program: flat GameSession and Team files
// seeded, the store migrated at the first command, the retry journal opened; then the
// listings, one archive, one restore and the bulk archive, each checked on disk and in
// the next run.

#include <gtest/gtest.h>

#include "archive_desk.hpp"
#include "core/crypto.hpp"
#include "core/uuid.hpp"
#include "local_store/local_store.hpp"
#include "local_store/messages.hpp"
#include "recovery/messages.hpp"
#include "recovery/rollback_export_writer.hpp"
#include "store/messages.hpp"
#include "support/program.hpp"

namespace zdz::recovery {
namespace {

using e2e::Home;
using e2e::Program;
using testing::must;
using testing::parse_or_die;
using testing::put;
using testing::slurp;

// The rules of the listings in one file: who owns what, what is protected, titles,
// statuses and dates that are not strings.
constexpr std::string_view kSessions =
    R"([{"id":"s1","owner_user_id":"u1","status":"completed","title":"Quiz night","updated_date":"2026-01-02"},)"
    R"({"id":"s2","owner_user_id":null,"created_by_id":"u1","status":"completed"},)"
    R"({"id":"starter","created_by_id":"u1","status":"completed"},)"
    R"({"id":"s4","created_by_id":"u1","status":"completed","session_kind":"freeplay"},)"
    R"({"id":"s5","created_by_id":"u1","status":"completed","starter_protected":false,"title":""},)"
    R"({"id":"s6","created_by_id":"u1","status":"completed","title":7},)"
    R"({"id":"s7","created_by_id":"u1","status":"draft","updated_date":5},)"
    R"({"id":"s8","created_by_id":"u1","status":false},)"
    R"({"id":"s9","created_by_id":"u2","status":"completed"}])";
// Two teams belong to s1 and one to s5. Archiving s1 must therefore take t1 and t2 along and leave
// t3 where it is.
constexpr std::string_view kTeams =
    R"([{"id":"t1","game_session_id":"s1"},{"id":"t2","game_session_id":"s1"},{"id":"t3","game_session_id":"s5"}])";

// One call's outcome in two forms: the parsed reply for looking up members, and the raw text for
// tests that also pin the order in which members are written.
struct Line {
  std::vector<Json> before;  // every line up to the reply
  Json reply;                // parsed: members by name
  std::string text;          // as written, members in the program's order
};

// One run of the program, from its start to its exit. A test that needs the next run creates a
// second Session on the same home, after the first one has ended.
class Session {
 public:
  // Waits until the window is reported as created, so that no command is sent to a program that is
  // still starting.
  explicit Session(const Home& home) : program_({}, home.environment()) {
    EXPECT_TRUE(program_.until("window", "created")) << program_.diagnostics();
  }

  // Sends one command under a fresh id and reads on until the line that answers this id. Lines
  // that arrive earlier are kept in their order, so a test can show that something had not yet
  // happened when the reply came. If the output ends first, the test fails and the result has an
  // empty reply.
  Line invoke(const std::string& cmd, Json args, const std::string& webview = "main") {
    const int id = ++next_id_;
    program_.send(
        Json{{"op", "invoke"}, {"id", id}, {"webview", webview}, {"cmd", cmd}, {"args", std::move(args)}});
    Line out;
    while (auto line = program_.next()) {
      if (line->contains("reply") && (*line)["reply"] == id) {
        out.reply = *line;
        // The line just read is the last one collected, so its raw text belongs to this reply.
        out.text = program_.lines().back();
        return out;
      }
      out.before.push_back(*line);
    }
    ADD_FAILURE() << "no reply to " << cmd << ": " << program_.diagnostics();
    return out;
  }
  // The value of a call that must succeed (its objects' members by name).
  Json ok(const std::string& cmd, Json args = Json::object()) {
    Line line = invoke(cmd, std::move(args));
    // An EXPECT lets the function go on and return whatever value there is, so a failed command is
    // reported here and the test continues.
    EXPECT_EQ(line.reply["ok"], true) << cmd << ": " << line.text;
    return line.reply["value"];
  }
  // The same value as the program wrote it.
  std::string ok_text(const std::string& cmd, Json args = Json::object()) {
    Line line = invoke(cmd, std::move(args));
    EXPECT_EQ(line.reply["ok"], true) << cmd << ": " << line.text;
    const std::string prefix = ",\"value\":";
    // Cuts the value out of the raw line, which works because it is the last member. In a line
    // such as {"reply":1,"ok":true,"value":4} the prefix begins at 20 and has 9 characters, the
    // line has 31, and 31 - 20 - 9 - 1 leaves the single character 4. The final 1 drops the
    // closing brace of the reply.
    auto at = line.text.find(prefix);
    if (at == std::string::npos) return line.text;
    return line.text.substr(at + prefix.size(), line.text.size() - at - prefix.size() - 1);
  }
  // The error of a call that must fail.
  std::string error(const std::string& cmd, Json args = Json::object(), const std::string& webview = "main") {
    Json reply = invoke(cmd, std::move(args), webview).reply;
    EXPECT_EQ(reply["ok"], false) << cmd << ": " << reply.dump();
    // An error that is not a string comes back as the whole reply, so a comparison with the
    // expected sentence fails and shows what arrived.
    return reply["error"].is_string() ? reply["error"].get<std::string>() : reply.dump();
  }
  // Opens the retry journal with an empty legacy queue and map. Before this has been done on a new
  // home, the listings refuse with kNotMigrated. Later runs on the same home do without it.
  void open_journal() {
    Json opened =
        ok("native_replica_journal",
           Json{{"request", Json{{"op", "open"}, {"legacy", Json{{"queue", "[]"}, {"map", "{}"}}}}}});
    EXPECT_TRUE(opened.contains("revision")) << opened.dump();
  }
  // The lines after a successful change: the exit comes, and the code is 0.
  void expect_exit() {
    // Two things have to agree here, the exit line the program writes and the status its process
    // really ends with.
    EXPECT_TRUE(program_.until("exit", 0)) << program_.diagnostics();
    EXPECT_EQ(program_.wait(), 0) << program_.diagnostics();
  }
  // For runs that changed nothing and so do not end by themselves. After a successful archive or
  // restore use expect_exit alone, since the program is already on its way out.
  void quit() {
    program_.send(Json{{"op", "quit"}});
    expect_exit();
  }
  Program& program() { return program_; }

 private:
  Program program_;
  int next_id_ = 0;
};

// A home with only the flat files in it, as before a migration. The member home has to stay first,
// because data is derived from its path.
struct Seeded {
  Home home;
  fs::path data = home.root / "data" / std::string(local_store::kStandardIdentity);
  Seeded() {
    test_support::put_making_folders(data / "local-first" / "GameSession.json", kSessions);
    test_support::put_making_folders(data / "local-first" / "Team.json", kTeams);
  }
  // The migrated store, beside the flat folder that was seeded. It does not exist until a command
  // creates it, and one test relies on that to show that nothing was opened.
  fs::path root() const { return data / "local-first-v2"; }
  // Collects the entries whose name begins with the prefix; searching backwards from position 0
  // can match nowhere else. Directory order is not specified, so the result is sorted to give the
  // tests a stable order.
  std::vector<fs::path> folders(std::string_view prefix) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(data))
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Builds a choice with its members in the order the program writes them, which counts where texts
// are compared. A null archive stands for a show in the live library, a string for the archive
// that holds it.
Json choice(std::string_view show, std::string_view title, const Json& archive,
            std::string_view fingerprint) {
  return Json{{"show_id", show}, {"title", title}, {"archive_id", archive}, {"fingerprint", fingerprint}};
}

// The fingerprint is the SHA-256 of the row in canonical form, so spacing in the seed does not
// matter. The index is the position in the array and not the number in the id: s1 is at 0 and s5
// at 4.
std::string fingerprint_of(std::string_view rows, std::size_t index) {
  return crypto::sha256_hex(json::write_canonical(parse_or_die(rows)[index]));
}

Json owner(std::string_view who) { return Json{{"owner", who}}; }

TEST(ShowLibraryProgram, TheListingsFollowTheOwnerStatusAndProtectionRules) {
  Seeded lib;
  Session s(lib.home);
  // The journal has not been opened in this run, so there is no migrated store yet to list from.
  EXPECT_EQ(s.error("native_local_show_choices", owner("u1")), local_store::msg::kNotMigrated);
  s.open_journal();

  // Three of nine rows remain. The null owner of s2 is not replaced by its creator, starter and
  // the freeplay show are left out, s7 and s8 are not completed, and s9 belongs to someone else.
  // An empty title stays empty, as for s5, while the number in s6 becomes the untitled text.
  EXPECT_EQ(s.ok_text("native_local_show_choices", owner("u1")),
            json::write_compact(
                Json::array({choice("s1", "Quiz night", nullptr, fingerprint_of(kSessions, 0)),
                             choice("s5", "", nullptr, fingerprint_of(kSessions, 4)),
                             choice("s6", "Untitled show", nullptr, fingerprint_of(kSessions, 5))})));

  // The library listing takes shows of any status, so s7 and s8 join the three choices. The other
  // four rows, s2, starter, s4 and s9, are only counted as staying. A status or date that is not a
  // string is given as empty text, as in s8 and s7.
  const std::string library = s.ok_text("native_local_show_library", owner("u1"));
  auto show = [](std::string_view id, std::string_view title, std::string_view status,
                 std::string_view updated, std::size_t row) {
    return Json{{"show_id", id},
                {"title", title},
                {"status", status},
                {"updated", updated},
                {"fingerprint", fingerprint_of(kSessions, row)}};
  };
  EXPECT_EQ(library, json::write_compact(
                         Json{{"shows", Json::array({show("s1", "Quiz night", "completed", "2026-01-02", 0),
                                                     show("s5", "", "completed", "", 4),
                                                     show("s6", "Untitled show", "completed", "", 5),
                                                     show("s7", "Untitled show", "draft", "", 6),
                                                     show("s8", "Untitled show", "", "", 7)})},
                              {"staying", 4}}));
  // For an owner without shows all nine rows are staying, so the count covers the whole class and
  // not just this owner's rows.
  EXPECT_EQ(s.ok_text("native_local_show_library", owner("nobody")), R"({"shows":[],"staying":9})");

  // An owner of nothing but spaces counts as not signed in. The choices answer with an empty list,
  // while the library listing refuses.
  EXPECT_EQ(s.ok("native_local_show_choices", owner("   ")), Json::array());
  EXPECT_EQ(s.error("native_local_show_library", owner("  ")), kSignInFirst);
  EXPECT_EQ(s.ok_text("native_replica_archives"), R"({"entries":[],"fields":{}})");

  // Once a show was opened in this run every command refuses, the changing ones without
  // the restart advice: the writer still runs.
  s.ok("native_local_store_open_show", Json{{"showId", "s1"}});
  const std::string reopen(local_store::msg::kReopenBeforeShow);
  EXPECT_EQ(s.error("native_local_show_choices", owner("u1")), reopen);
  EXPECT_EQ(s.error("native_local_show_library", owner("u1")), reopen);
  EXPECT_EQ(s.error("native_local_show_manage",
                    Json{{"owner", "u1"},
                         {"selection", choice("s1", "Quiz night", nullptr, fingerprint_of(kSessions, 0))},
                         {"operation", "archive"}}),
            reopen);
  EXPECT_EQ(s.error("native_local_show_archive_all",
                    Json{{"owner", "u1"}, {"reviewed", Json::array()}, {"keep", Json::array()}}),
            reopen);
  s.quit();
}

// The order of the checks is what matters: first the arguments, then the window that calls, then
// whether other windows are open. Each of them must refuse before the store is touched, which the
// last line confirms.
TEST(ShowLibraryProgram, ArgumentsAndTheCallingWindowAreCheckedBeforeAnyFile) {
  Seeded lib;
  Session s(lib.home);
  const Json selection = choice("s1", "Quiz night", nullptr, fingerprint_of(kSessions, 0));
  const std::string manage = "native_local_show_manage";
  EXPECT_EQ(
      s.error(manage, Json{{"owner", "u1"}, {"selection", selection}}),
      "invalid args `operation` for command `native_local_show_manage`: command native_local_show_manage "
      "missing required key operation");
  Json five = selection;
  five["extra"] = 1;
  // Only the beginning of the message is compared, so the test does not depend on how the rest of
  // it goes on after the unknown field.
  EXPECT_EQ(
      s.error(manage, Json{{"owner", "u1"}, {"selection", five}, {"operation", "archive"}})
          .rfind("invalid args `selection` for command `native_local_show_manage`: unknown field `extra`", 0),
      0u);
  // A list is accepted in place of an object as far as its form goes, so the complaint is about
  // its length, three instead of four, and not about its type.
  EXPECT_EQ(
      s.error(
          manage,
          Json{{"owner", "u1"}, {"selection", Json::array({"s1", "t", nullptr})}, {"operation", "archive"}}),
      "invalid args `selection` for command `native_local_show_manage`: invalid length 3, expected struct "
      "Choice with 4 elements");
  // Has every member of a reviewed show except the fingerprint, so that this is the one the error
  // names.
  const Json reviewed_entry = Json{{"show_id", "s1"}, {"title", "t"}, {"status", "x"}, {"updated", ""}};
  EXPECT_EQ(
      s.error("native_local_show_archive_all",
              Json{{"owner", "u1"}, {"reviewed", Json::array({reviewed_entry})}, {"keep", Json::array()}}),
      "invalid args `reviewed` for command `native_local_show_archive_all`: missing field `fingerprint`");
  EXPECT_EQ(s.error("native_local_show_archive_all",
                    Json{{"owner", "u1"}, {"reviewed", Json::array()}, {"keep", Json::array({1})}}),
            "invalid args `keep` for command `native_local_show_archive_all`: invalid type: integer `1`, "
            "expected a "
            "string");

  // A second window: the tool window of the Producer's panel.
  EXPECT_EQ(s.invoke("native_open_hopper", Json{{"route", "/producer/panel/hopper?sessionId=s"}}).reply["ok"],
            true);
  // Called from the tool window, the commands send the user to the main window, whatever else may
  // be wrong.
  EXPECT_EQ(s.error("native_local_show_choices", owner("u1"), "corva-hopper-tool"), kOpenDiagnosticsInMain);
  EXPECT_EQ(s.error("native_local_show_archive_all",
                    Json{{"owner", "u1"}, {"reviewed", Json::array()}, {"keep", Json::array()}},
                    "corva-hopper-tool"),
            kOpenDiagnosticsInMain);
  // The same commands from the main window get past that check but still refuse, because the tool
  // window is open.
  for (const std::string cmd : {"native_local_show_choices", "native_local_show_library"})
    EXPECT_EQ(s.error(cmd, owner("u1")), local_store::msg::kCloseOtherWindows) << cmd;
  EXPECT_EQ(s.error(manage, Json{{"owner", "u1"}, {"selection", selection}, {"operation", "archive"}}),
            local_store::msg::kCloseOtherWindows);
  // No journal was opened in this run either, so a store folder here could only come from one of
  // the refused commands.
  EXPECT_FALSE(fs::exists(lib.root())) << "nothing was opened";
}

Json manage_args(std::string_view who, Json selection, std::string_view operation) {
  return Json{{"owner", who}, {"selection", std::move(selection)}, {"operation", operation}};
}

// Every row of a class as the program answers it.
Json rows_of(Session& s, const std::string& entity) {
  // The reply's value is itself an object with a value or an error in it, so the rows lie one
  // level deeper than ok returns.
  return s.ok("native_local_entity_all", Json{{"request", Json{{"entity", entity}}}})["value"];
}

// Keeps the order of the rows, so the comparisons below also check where a row stands and not just
// that it is there.
std::vector<std::string> ids_of(const Json& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row["id"].get<std::string>());
  return out;
}

// Three runs on one home: archive, restore, and a last look. Between the runs the files are
// examined while no program holds them, and the expected bytes are worked out again from the
// rollback copy, which has the library as it was before the change.
TEST(ShowLibraryProgram, AnArchiveAndItsRestoreEachAnswerBeforeTheExitAndHoldInTheNextRun) {
  Seeded lib;
  const ScopeTable scopes = local_store::entity_scope_table();
  // The variable has the same name as the namespace, and both can be used side by side: before a
  // double colon the language looks only for namespaces and types, so fs::path still means the
  // namespace.
  auto& fs = files::real_file_ops();
  std::string id;
  {
    Session s(lib.home);
    s.open_journal();
    // A live show's choice as the front end may send it back: without `archive_id`.
    Json selection =
        Json{{"show_id", "s1"}, {"title", "Quiz night"}, {"fingerprint", fingerprint_of(kSessions, 0)}};
    Line line = s.invoke("native_local_show_manage", manage_args("u1", selection, "archive"));
    ASSERT_EQ(line.reply["ok"], true) << line.text;
    id = line.reply["value"].get<std::string>();
    // Position 14 is the first character of the third group, after 8 characters, a hyphen, 4
    // characters and another hyphen. It holds the version of the UUID, here 4 for a random one.
    EXPECT_TRUE(is_canonical_uuid(id) && id[14] == '4') << id;
    // The reply must reach the front end before the program announces its exit, or the caller
    // would never learn the archive's id.
    for (const auto& before : line.before) EXPECT_FALSE(before.contains("exit")) << before.dump();
    s.expect_exit();
  }
  // A finished archive leaves neither the pending file nor a staging folder. Either one would mean
  // that the work was interrupted halfway.
  EXPECT_FALSE(fs::exists(lib.data / std::string(kArchivePendingFile)));
  EXPECT_TRUE(lib.folders(kRollbackStagePrefix).empty());
  const auto rollbacks = lib.folders(kRollbackFolderPrefix);
  ASSERT_EQ(rollbacks.size(), 1u);
  const fs::path rollback = rollbacks[0];
  for (const auto& e : fs::directory_iterator(rollback)) {
    const std::string name = e.path().filename().string();
    ASSERT_TRUE(e.is_regular_file()) << name;
    // The recovery file is no class file, so the rules for those do not apply to it; its bytes are
    // checked further down.
    if (name == kRetryRecoveryFile) continue;
    // The length test refuses a file called just .json, which has the suffix but no class name.
    ASSERT_TRUE(name.size() > 5 && name.substr(name.size() - 5) == ".json") << name;
    // Parsing a file and writing it again canonically must give the same bytes, so the export
    // holds no other spelling of its rows.
    EXPECT_EQ(slurp(e.path()), json::write_canonical(parse_or_die(slurp(e.path())))) << name;
  }
  const recovery::Library exported = must(store::read_flat_library(fs, rollback, scopes));
  // The rollback copy has a file for every class in the scope table, also for those without rows,
  // although only two were seeded.
  EXPECT_EQ(exported.size(), scopes.size());
  const std::string recovery_text = slurp(rollback / std::string(kRetryRecoveryFile));
  const Recovery snapshot = must(parse_retry_recovery(recovery_text));
  // The recovery file survives reading and writing without a changed byte, which the receipt
  // depends on because it stores a digest of these bytes.
  EXPECT_EQ(recovery_text, write_retry_recovery_file(snapshot));
  EXPECT_EQ(recovery_text.find(R"({"version":1,"layout":")"), 0u) << recovery_text;
  // Taken from the live store after the archive and yet equal to the snapshot made before it, so
  // archiving a show leaves the layout as it was.
  const std::string layout = must(store::active_layout_fingerprint_of(fs, lib.root()));
  EXPECT_EQ(snapshot.layout, layout);
  EXPECT_EQ(snapshot.tables, library_digest(exported));

  const fs::path archive = lib.data / (std::string(kArchiveFolderPrefix) + id);
  // Repeats the cut on the exported library. Its image must equal the file in the archive byte for
  // byte, and its remaining rows give the digest for the receipt.
  const ArchivedShow cut = must(archive_show(exported, scopes, "s1"));
  EXPECT_EQ(slurp(archive / std::string(kShowImageFile)), archive_image_bytes(cut.image));
  // The receipt ties everything together: the rollback folder by name, its recovery file by
  // digest, the library before and after the cut, and the image by fingerprint. The members for a
  // restore keep their defaults, since this is an archive.
  Intent expected;
  expected.version = 2;
  expected.id = id;
  expected.rollback = rollback.filename().string();
  expected.recovery = crypto::sha256_hex(recovery_text);
  expected.layout = layout;
  expected.before = library_digest(exported);
  expected.after = library_digest(cut.remaining);
  expected.archive = show_fingerprint(cut.image, false);
  EXPECT_EQ(slurp(archive / std::string(kCompletedReceiptFile)), archive_intent_bytes(expected));

  std::string restored_id;
  {
    Session s(lib.home);
    // Only s1 is gone and the others keep their order. That the rows are read by a new process
    // shows that the change was on disk before the first one ended.
    EXPECT_EQ(ids_of(rows_of(s, "GameSession")),
              (std::vector<std::string>{"s2", "starter", "s4", "s5", "s6", "s7", "s8", "s9"}));
    EXPECT_EQ(ids_of(rows_of(s, "Team")), std::vector<std::string>{"t3"});
    const Json choices = s.ok("native_local_show_choices", owner("u1"));
    ASSERT_EQ(choices.size(), 3u) << choices.dump();
    EXPECT_EQ(choices[0]["show_id"], "s5");
    EXPECT_EQ(choices[1]["show_id"], "s6");
    // The archived show comes after the live ones and now carries its archive id. Its fingerprint
    // is still that of the live row, so archiving did not alter the row.
    EXPECT_TRUE(json::equal(choices[2], choice("s1", "Quiz night", id, fingerprint_of(kSessions, 0))))
        << choices.dump();

    // The choice goes back exactly as the listing gave it, with the archive id that a restore
    // needs.
    Line line = s.invoke("native_local_show_manage", manage_args("u1", choices[2], "restore"));
    ASSERT_EQ(line.reply["ok"], true) << line.text;
    restored_id = line.reply["value"].get<std::string>();
    s.expect_exit();
  }
  // A restore gets an id and a folder of its own, with a copy of the same image, so the first
  // archive is not used up by it.
  const fs::path restoring = lib.data / (std::string(kArchiveFolderPrefix) + restored_id);
  EXPECT_EQ(slurp(restoring / std::string(kShowImageFile)), slurp(archive / std::string(kShowImageFile)));
  const Intent receipt = must(read_archive_intent(fs, restoring / std::string(kCompletedReceiptFile)));
  EXPECT_TRUE(receipt.restoring);
  EXPECT_EQ(receipt.restore_from, id);
  // The first archive is marked as restored by the same bytes that complete the restore, so each
  // of the two folders shows that the restore was finished.
  EXPECT_EQ(slurp(archive / std::string(kRestoredReceiptFile)),
            slurp(restoring / std::string(kCompletedReceiptFile)));
  {
    Session s(lib.home);
    // The restored rows are appended at the end of their class and do not return to their old
    // places: s1 follows s9, and t1 and t2 follow t3.
    EXPECT_EQ(ids_of(rows_of(s, "GameSession")),
              (std::vector<std::string>{"s2", "starter", "s4", "s5", "s6", "s7", "s8", "s9", "s1"}));
    EXPECT_EQ(ids_of(rows_of(s, "Team")), (std::vector<std::string>{"t3", "t1", "t2"}));
    const Json choices = s.ok("native_local_show_choices", owner("u1"));
    ASSERT_EQ(choices.size(), 3u) << choices.dump();
    // The show is listed once, as a live one with a null archive id, so its archive is no longer
    // offered. The unchanged fingerprint shows that the row came back as it was.
    EXPECT_TRUE(json::equal(choices[2], choice("s1", "Quiz night", nullptr, fingerprint_of(kSessions, 0))))
        << choices.dump();
    s.quit();
  }
}

TEST(ShowLibraryProgram, AStaleFingerprintStopsTheWriterForTheRunAndWritesNothing) {
  Seeded lib;
  Session s(lib.home);
  s.open_journal();
  // As long as a real SHA-256 in hex, but not the fingerprint of s1, so the form is right and only
  // the comparison with the current row can refuse it.
  const Json stale = choice("s1", "Quiz night", nullptr, std::string(64, '0'));
  const std::string prefix(local_store::msg::kRestartPrefix);
  // This refusal comes with the restart advice in front, because it stops the writer and only a
  // new run can go on.
  EXPECT_EQ(s.error("native_local_show_manage", manage_args("u1", stale, "archive")),
            prefix + std::string(kShowOrAccountChanged));
  const std::string stopped(store::msg::kWriterStopped);
  Json put =
      s.ok("native_local_entity_put",
           Json{{"request", Json{{"entity", "Team"}, {"records", Json::array({Json{{"id", "t9"}}})}}}});
  // The put succeeds as a command and carries the refusal inside its value, so ok is used here and
  // the inner error is compared.
  EXPECT_EQ(put["error"], stopped);
  // The second attempt names the stopped writer and no longer the stale fingerprint. The advice
  // stands only before the answer of the changing command; the listings below give the bare
  // sentence.
  EXPECT_EQ(s.error("native_local_show_manage", manage_args("u1", stale, "archive")), prefix + stopped);
  EXPECT_EQ(s.error("native_local_show_choices", owner("u1")), stopped);
  EXPECT_EQ(s.error("native_replica_archives"), stopped);
  // The fingerprint is compared before anything is written, so there is no rollback copy, no
  // staging folder and no archive.
  EXPECT_TRUE(lib.folders(kRollbackFolderPrefix).empty());
  EXPECT_TRUE(lib.folders(kRollbackStagePrefix).empty());
  EXPECT_TRUE(lib.folders(kArchiveFolderPrefix).empty());
  s.quit();
}

TEST(ShowLibraryProgram, ArchiveAllAnswersTheCountAndEachFolderHoldsTheBulkReceipt) {
  Seeded lib;
  const ScopeTable scopes = local_store::entity_scope_table();
  auto& fs = files::real_file_ops();
  {
    Session s(lib.home);
    s.open_journal();
    const Json shows = s.ok("native_local_show_library", owner("u1"))["shows"];
    // The reviewed list is the listing itself, five shows. Naming s5 twice in keep counts once, so
    // 5 - 1 leaves the 4 archives of the answer.
    Line line = s.invoke("native_local_show_archive_all",
                         Json{{"owner", "u1"}, {"reviewed", shows}, {"keep", Json::array({"s5", "s5"})}});
    ASSERT_EQ(line.reply["ok"], true) << line.text;
    EXPECT_EQ(line.reply["value"], 4);
    s.expect_exit();
  }
  EXPECT_FALSE(fs::exists(lib.data / std::string(kArchivePendingFile)));
  const auto rollbacks = lib.folders(kRollbackFolderPrefix);
  // The four archives share a single rollback copy, because they are one change to the library.
  ASSERT_EQ(rollbacks.size(), 1u);
  const recovery::Library exported = must(store::read_flat_library(fs, rollbacks[0], scopes));
  // Works out the same four cuts again from the library before the change. What remains after all
  // of them gives the digest that each receipt must contain.
  const auto planned = must(plan_show_archives(exported, scopes, {"s1", "s6", "s7", "s8"}));
  const std::string layout = must(store::active_layout_fingerprint_of(fs, lib.root()));
  const std::string recovery_digest =
      crypto::sha256_hex(slurp(rollbacks[0] / std::string(kRetryRecoveryFile)));
  const auto archives = lib.folders(kArchiveFolderPrefix);
  ASSERT_EQ(archives.size(), 4u);
  std::set<std::string> archived;
  for (const auto& folder : archives) {
    // The id is the folder name without its prefix, and the receipt inside has to name the same
    // id.
    const std::string id = folder.filename().string().substr(kArchiveFolderPrefix.size());
    const Archive image = must(read_archive_image(fs, folder / std::string(kShowImageFile)));
    archived.insert(image.show_id);
    // The members go by position, so a change to their order in Intent must be followed here.
    // Between the four receipts only the id and the archive fingerprint differ; before and after
    // describe the whole batch, not a single cut.
    Intent expected{2,
                    id,
                    rollbacks[0].filename().string(),
                    recovery_digest,
                    layout,
                    false,
                    std::nullopt,
                    library_digest(exported),
                    library_digest(planned.remaining),
                    show_fingerprint(image, false)};
    EXPECT_EQ(slurp(folder / std::string(kCompletedReceiptFile)), archive_intent_bytes(expected)) << id;
  }
  EXPECT_EQ(archived, (std::set<std::string>{"s1", "s6", "s7", "s8"}));

  Session s(lib.home);
  EXPECT_EQ(ids_of(rows_of(s, "GameSession")), (std::vector<std::string>{"s2", "starter", "s4", "s5", "s9"}));
  const Json choices = s.ok("native_local_show_choices", owner("u1"));
  // All four archives exist, but only s1 and s6 are offered next to the live s5. The other two
  // were never completed, and that rule holds for archived shows as well.
  ASSERT_EQ(choices.size(), 3u) << choices.dump();
  EXPECT_EQ(choices[0]["show_id"], "s5");
  // The archive ids are random, so it cannot be known which of the two shows comes first. The set
  // leaves that open, and the next check pins the real rule, ascending archive ids.
  EXPECT_EQ(std::set<std::string>({choices[1]["show_id"], choices[2]["show_id"]}),
            (std::set<std::string>{"s1", "s6"}));
  EXPECT_LT(choices[1]["archive_id"].get<std::string>(), choices[2]["archive_id"].get<std::string>());

  const std::string list = s.ok_text("native_replica_archives");
  const Json parsed = parse_or_die(list);
  ASSERT_EQ(parsed["entries"].size(), 4u);
  // Looks at the raw text because the parsed form does not show that archive_id is written first.
  EXPECT_EQ(list.find(R"({"entries":[{"archive_id":")"), 0u) << list;
  const Json& fields = parsed["fields"];
  std::size_t show_scoped = 0;
  // Adding a bool adds 0 or 1, so this counts the classes that belong to a show. Each of them must
  // have its entry in fields, and GameSession, being the show itself, has none.
  for (const auto& [entity, scope] : scopes) show_scoped += store::is_show_scoped(scope);
  EXPECT_EQ(fields.size(), show_scoped);
  EXPECT_EQ(fields["PackPointsSession"], Json::array({"game_session_id", "session_id"}));
  EXPECT_EQ(fields["Team"], Json::array({"game_session_id"}));
  EXPECT_FALSE(fields.contains("GameSession"));
  // Kept for the run: a damaged archive appearing later changes nothing in this run...
  const fs::path damaged = lib.data / (std::string(kArchiveFolderPrefix) + new_uuid_v4_text());
  // A receipt holding an empty object, in a folder without an image, is enough to make the
  // catalogue refuse in a run that reads it afresh.
  test_support::put_making_folders(damaged / std::string(kCompletedReceiptFile), "{}");
  EXPECT_EQ(s.ok_text("native_replica_archives"), list);
  s.quit();

  // ...and the next run's catalogue error is its answer for the whole run.
  Session next(lib.home);
  const std::string refused = next.error("native_replica_archives");
  EXPECT_FALSE(refused.empty());
  // The cause is taken away while the program runs, and the answer stays the same, so the error is
  // kept for the run just as a good listing is.
  fs::remove_all(damaged);
  EXPECT_EQ(next.error("native_replica_archives"), refused);
  next.quit();
}

}  // namespace
}  // namespace zdz::recovery
