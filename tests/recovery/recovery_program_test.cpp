// The built program carrying a library over five starts onto a recovery profile,
// through the headless desktop: each restart starts the program again with the same
// home, XDG folders and arguments.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "archive_desk.hpp"
#include "desktop/app.hpp"
#include "local_store/messages.hpp"
#include "recovery/messages.hpp"
#include "recovery/recovery_selection.hpp"
#include "recovery/storage_recovery.hpp"
#include "store/messages.hpp"
#include "support/program.hpp"

namespace zdz::recovery {
namespace {

using e2e::Home;
using e2e::Program;
using testing::must;
using testing::parse_or_die;
using testing::slurp;

// Drives the built executable as a child process over JSON messages: a request goes out with a
// running id, and the reader passes over window and event messages until the reply with that id
// arrives. The fixture's home folders outlive each process, so what one run leaves on disk is what
// the next run starts from. The runs depend on their order, because the plan, receipt, browser
// name and profile folder found in runs 1 and 2 are the expected values of the later ones. On disk
// the phase goes from preparing to prepared, flat and split, and it is read back after each move.
constexpr std::string_view kIdMap = R"({"Team":{"t1":"cloud-t1"}})";

class RecoveryProgram : public ::testing::Test {
 protected:
  // The library must exist before the first start. The team row points at session s1, so both
  // files are written to give the row a parent.
  void SetUp() override {
    fs::create_directories(data / "local-first");
    testing::put(data / "local-first" / "GameSession.json", R"([{"id":"s1","title":"Quiz"}])");
    testing::put(data / "local-first" / "Team.json", R"([{"id":"t1","game_session_id":"s1"}])");
  }

  // Starts the program; the `created` lines of its start-up windows.
  std::vector<Json> start() {
    program.emplace(std::vector<std::string>{}, home.environment());
    std::vector<Json> created;
    // Reading stops at the main window, so a window created after it is not in the result and its
    // message is left for the next reader. If the process ends first, the list holds whatever came
    // before.
    while (auto line = program->next()) {
      if (line->value("window", "") != "created") continue;
      created.push_back(*line);
      if ((*line)["label"] == "main") break;
    }
    EXPECT_FALSE(created.empty()) << program->diagnostics();
    return created;
  }

  // Restarts from `main`: the driver prints the restart's exit and the process ends.
  void restart() {
    const int id = ++next_id;
    // This does not go through invoke, since the process ends on this command and the exit message
    // is what has to be awaited.
    program->send(Json{{"op", "invoke"},
                       {"id", id},
                       {"webview", "main"},
                       {"cmd", "native_recovery_restart"},
                       {"args", Json::object()}});
    auto exit = program->until("exit");
    ASSERT_TRUE(exit) << program->diagnostics();
    EXPECT_EQ((*exit)["exit"], desktop::kRestartExitCode);
    program->wait();
    // The old process is waited for and dropped before the next start, so two processes do not
    // share the home folders.
    program.reset();
  }

  // Messages that come before the reply are dropped unless the caller passes seen, which is the
  // way to catch windows and events that a command causes. When the output ends without a reply,
  // the test is marked failed and null is returned.
  Json invoke(const std::string& cmd, Json args, const std::string& webview = "main",
              std::vector<Json>* seen = nullptr) {
    const int id = ++next_id;
    program->send(
        Json{{"op", "invoke"}, {"id", id}, {"webview", webview}, {"cmd", cmd}, {"args", std::move(args)}});
    while (auto line = program->next()) {
      if (line->contains("reply") && (*line)["reply"] == id) return *line;
      if (seen) seen->push_back(*line);
    }
    ADD_FAILURE() << "no reply to " << cmd << ": " << program->diagnostics();
    return Json();
  }
  // Falls back to the whole reply as text when there is no error string, so a failed comparison
  // shows what really came back.
  std::string error_of(const Json& reply) {
    EXPECT_FALSE(reply.value("ok", true)) << reply.dump();
    return reply.contains("error") && reply["error"].is_string() ? reply["error"].get<std::string>()
                                                                 : reply.dump();
  }
  // A reply without a value gives null, so a command that returns nothing is compared with
  // Json(nullptr).
  Json value_of(const Json& reply) {
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    return reply.contains("value") ? reply["value"] : Json();
  }
  // The entity command's envelope error, or null.
  Json entity_error(const Json& reply) {
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    return reply.contains("value") && reply["value"].is_object() ? reply["value"]["error"]
                                                                 : Json("no envelope");
  }
  Json team_rows() {
    Json reply = invoke("native_local_entity_all", Json{{"request", Json{{"entity", "Team"}}}});
    EXPECT_TRUE(entity_error(reply).is_null()) << reply.dump();
    return reply["value"]["value"];
  }

  // The selection file holds exactly its canonical bytes.
  Selection selection_on_disk() {
    // The bytes are taken as they lie on disk and compared with the canonical form of the parsed
    // record, so a file that merely parses to the right values is not enough.
    const std::string bytes = slurp(data / std::string(kSelectionFile));
    auto read = read_recovery_selection(files::real_file_ops(), data);
    EXPECT_TRUE(read && *read) << (read ? "none" : read.error());
    if (!read || !*read) return {};
    EXPECT_EQ(must(canonical_selection_bytes(**read)), bytes);
    return **read;
  }

  // Shape of what a page reports about its browser storage: the marker, and the pair of queue and
  // map. Null stands for an absent key, which differs from an empty string.
  static Json observation(Json marker, Json pair) {
    return Json{{"marker", std::move(marker)}, {"pair", std::move(pair)}};
  }

  Home home;
  fs::path data = home.root / "data" / "com.zideruduzu.desktop";
  fs::path local = home.root / "state" / "com.zideruduzu.desktop";
  std::optional<Program> program;
  int next_id = 0;
};

const Json kNothingStored = parse_or_die(R"({"marker":null,"pair":{"queue":null,"map":null}})");

TEST_F(RecoveryProgram, CarriesTheLibraryOntoARecoveryProfileOverFiveStarts) {
  // Run 1: no recovery. Migrate, open the journal with the old ID map, export, rehearse, begin.
  start();
  // Kept as the reference for runs 4 and 5, where the copied library has to give the same rows.
  const Json rows = team_rows();
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  // The map is passed as JSON text inside a string, not as an object, because the pair holds
  // storage values as they are stored. No queue is stored yet, hence null.
  const Json legacy = Json{{"queue", nullptr}, {"map", std::string(kIdMap)}};
  ASSERT_TRUE(
      invoke("native_replica_journal", Json{{"request", Json{{"op", "open"}, {"legacy", legacy}}}})["ok"]);
  const fs::path exported =
      value_of(invoke("native_local_store_export_rollback", Json::object())).get<std::string>();
  // The export's id is what follows the fixed prefix in its folder name. The later commands take
  // this id, not the path.
  const std::string id = exported.filename().string().substr(kRollbackFolderPrefix.size());
  const Json observed = observation(nullptr, legacy);
  ASSERT_EQ(
      value_of(invoke("native_local_store_rehearse_rollback", Json{{"id", id}, {"observed", observed}})), id);
  EXPECT_EQ(value_of(invoke("native_recovery_mode", Json::object())), Json(nullptr));
  const Json plan =
      value_of(invoke("native_local_store_begin_recovery", Json{{"id", id}, {"observed", observed}}));
  ASSERT_TRUE(plan.is_object()) << plan.dump();
  // (The driver's lines are read back sorted, so only the members can be checked here.)
  std::set<std::string> keys;
  for (const auto& [key, value] : plan.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"id", "receipt", "original", "target"}));
  EXPECT_EQ(plan["id"], id);
  // The expected pair is sorted too, because the reply comes back with sorted keys and the order
  // would otherwise differ.
  EXPECT_EQ(plan["original"], json::sorted(legacy));
  const std::string receipt = plan["receipt"];
  // The first begin already wrote the selection, so even an identical second call is refused in
  // this run.
  EXPECT_EQ(error_of(invoke("native_local_store_begin_recovery", Json{{"id", id}, {"observed", observed}})),
            kRecoveryAlreadySelected);
  // From begin on, the old library must not change any more, or the export would no longer match
  // it. A durable put is therefore answered with the stopped-writer error.
  Json put =
      invoke("native_local_entity_put",
             Json{{"request", parse_or_die(R"({"entity":"Team","records":[{"id":"t9"}],"durable":true})")}});
  EXPECT_EQ(entity_error(put), std::string(store::msg::kWriterStopped)) << put.dump();
  Selection chosen = selection_on_disk();
  EXPECT_EQ(chosen.phase, kPreparingPhase);
  // There is no profile folder yet; its name enters the selection when the target window is
  // verified in run 2.
  EXPECT_FALSE(chosen.folder);
  restart();

  // Run 2 (preparing): only the recovery page, with the old browser storage.
  auto created = start();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["label"], "main");
  EXPECT_NE(created[0]["url"].get<std::string>().find("storage-recovery.html"), std::string::npos)
      << created[0].dump();
  EXPECT_EQ(created[0]["init_scripts"], Json::array());
  EXPECT_TRUE(created[0]["data_directory"].is_null());
  EXPECT_EQ(entity_error(invoke("native_local_entity_all", Json{{"request", Json{{"entity", "Team"}}}})),
            std::string(kRecoveryNeedsVerification));
  EXPECT_EQ(value_of(invoke("native_recovery_mode", Json::object())), "preparing");
  Json from_main = value_of(invoke("native_recovery_plan", Json::object()));
  EXPECT_EQ(from_main["target"], false);
  EXPECT_EQ(from_main["plan"]["receipt"], receipt);
  EXPECT_EQ(from_main["selection"]["phase"], "preparing");
  // Verification belongs to the hidden target window, so the same command from main is refused for
  // its window.
  EXPECT_EQ(error_of(invoke("native_recovery_verify",
                            Json{{"target", kNothingStored}, {"prepare", true}, {"cleared", false}}, "main")),
            kWrongRecoveryWindow);

  // What the old browser storage holds must be the plan's original, without a marker.
  for (const Json& changed :
       {observation("", plan["original"]), observation(receipt, plan["original"]),
        observation(nullptr, Json{{"queue", "[]"}, {"map", plan["original"]["map"]}})}) {
    // One difference is enough for a refusal: an empty marker instead of none, a marker holding
    // the receipt, or a queue of "[]" where the plan has null. The matching observation must still
    // be accepted afterwards.
    EXPECT_EQ(error_of(invoke("native_recovery_open_target", Json{{"observed", changed}})),
              kOriginalBrowserChanged);
  }
  std::vector<Json> seen;
  EXPECT_EQ(value_of(invoke("native_recovery_open_target",
                            Json{{"observed", observation(nullptr, plan["original"])}}, "main", &seen)),
            Json(nullptr));
  std::vector<Json> target_windows;
  for (const Json& line : seen)
    if (line.value("window", "") == "created") target_windows.push_back(line);
  // The window's creation is reported before the command's reply, so it must be among the messages
  // collected while waiting.
  ASSERT_EQ(target_windows.size(), 1u);
  const Json& target = target_windows[0];
  EXPECT_EQ(target["label"], kRecoveryTargetLabel);
  EXPECT_NE(target["url"].get<std::string>().find("storage-recovery.html"), std::string::npos);
  EXPECT_EQ(target["title"], kRecoveryTargetTitle);
  EXPECT_EQ(target["attributes"]["visible"], false);
  EXPECT_EQ(target["init_scripts"], Json::array());
  // The folder name uses the browser UUID read in run 1, which shows that the selection fixed it
  // before this process existed.
  const fs::path browser_folder = local / ("recovery-browser-" + chosen.browser);
  EXPECT_EQ(target["data_directory"], browser_folder.string());
  EXPECT_EQ(error_of(invoke("native_recovery_open_target",
                            Json{{"observed", observation(nullptr, plan["original"])}})),
            kRecoveryAlreadyRunning);

  const std::string hidden(kRecoveryTargetLabel);
  EXPECT_EQ(value_of(invoke("native_recovery_plan", Json::object(), hidden))["target"], true);
  // First of two verifications: with the receipt as marker and prepare set, the profile is built
  // and its name stored in the selection.
  EXPECT_EQ(value_of(invoke(
                "native_recovery_verify",
                Json{{"target", observation(receipt, plan["target"])}, {"prepare", true}, {"cleared", false}},
                hidden)),
            receipt);
  chosen = selection_on_disk();
  ASSERT_TRUE(chosen.folder);
  const fs::path profile = data / *chosen.folder;
  std::set<std::string> entries;
  for (const auto& e : fs::directory_iterator(profile)) entries.insert(e.path().filename().string());
  EXPECT_EQ(entries, (std::set<std::string>{"binding.json", "local-first"}));
  struct stat marker {};
  ASSERT_EQ(::stat((data / ("local-first-exit-ready-" + id + ".json")).c_str(), &marker), 0);
  // Two links mean that the ready file shares its inode with a second name, so it is not a
  // separate copy.
  EXPECT_EQ(marker.st_nlink, 2u);
  // Second verification: the marker is now gone from the target's storage and cleared is set,
  // which moves the phase to prepared.
  EXPECT_EQ(value_of(invoke(
                "native_recovery_verify",
                Json{{"target", observation(nullptr, plan["target"])}, {"prepare", false}, {"cleared", true}},
                hidden)),
            receipt);
  EXPECT_EQ(selection_on_disk().phase, kPreparedPhase);
  seen.clear();
  EXPECT_EQ(value_of(invoke("native_recovery_target_finished", Json{{"ok", true}}, hidden, &seen)),
            Json(nullptr));
  bool finished = false;
  // The event must be addressed to main and carry true; an event with the right name alone does
  // not count.
  for (const Json& line : seen)
    finished |= line.value("event", "") == kRecoveryFinishedEvent && line["target"] == "main" &&
                line["payload"] == true;
  EXPECT_TRUE(finished) << Json(seen).dump();
  restart();

  // Run 3 (prepared): verified again after the restart, the phase becomes flat.
  start();
  EXPECT_EQ(value_of(invoke("native_recovery_mode", Json::object())), "prepared");
  ASSERT_EQ(value_of(invoke("native_recovery_open_target",
                            Json{{"observed", observation(nullptr, plan["original"])}})),
            Json(nullptr));
  // The same request as at the end of run 2, but in a new process and from phase prepared, so this
  // time it leads to flat.
  EXPECT_EQ(value_of(invoke(
                "native_recovery_verify",
                Json{{"target", observation(nullptr, plan["target"])}, {"prepare", false}, {"cleared", true}},
                hidden)),
            receipt);
  EXPECT_EQ(selection_on_disk().phase, kFlatMode);
  restart();

  // Run 4 (flat): every window in the recovery mode and browser; the copied rows.
  created = start();
  ASSERT_FALSE(created.empty());
  // The mode reaches the page through this script; in run 2 the list of scripts was empty.
  EXPECT_EQ(created[0]["init_scripts"], Json::array({R"(window.__CVT_STORAGE_RECOVERY_MODE__="flat";)"}));
  EXPECT_EQ(created[0]["data_directory"], browser_folder.string());
  EXPECT_EQ(value_of(invoke("native_replica_profile", Json::object())), false);
  EXPECT_EQ(team_rows(), rows);
  // The queue is now an empty list and no longer null, and the map is the plan's target. Finishing
  // with this observation moves the phase to split.
  const Json synced = observation(nullptr, Json{{"queue", "[]"}, {"map", plan["target"]["map"]}});
  EXPECT_EQ(value_of(invoke("native_local_store_finish_recovery", Json{{"observed", synced}})),
            Json(nullptr));
  EXPECT_EQ(selection_on_disk().phase, kSplitMode);
  restart();

  // Run 5 (split): the profile's library in the partitioned store.
  start();
  EXPECT_EQ(value_of(invoke("native_recovery_mode", Json::object())), "split");
  EXPECT_EQ(value_of(invoke("native_replica_profile", Json::object())), true);
  EXPECT_EQ(team_rows(), rows);
  // A begin inside a finished recovery has its own error, unlike the repeated begin of run 1.
  EXPECT_EQ(error_of(invoke("native_local_store_begin_recovery", Json{{"id", id}, {"observed", observed}})),
            kAlreadyInRecovery);
  EXPECT_TRUE(fs::is_directory(profile / "local-first-v2"));
  EXPECT_EQ(selection_on_disk().phase, kSplitMode);
  program->send(Json{{"op", "quit"}});
  EXPECT_TRUE(program->until("exit"));
}

}  // namespace
}  // namespace zdz::recovery
