// The store information, repair, open-show and live-saving commands through the fake
// desktop, on the partitioned store of the standard identity (made from the flat store
// at the first opening) and on the flat store of other identities.

#include <gtest/gtest.h>

#include <filesystem>

#include "local_store/messages.hpp"
#include "local_store/store_desk.hpp"
#include "store/layout.hpp"
#include "store/messages.hpp"

namespace zdz::local_store {
namespace {

using store::testing::slurp;
using store::testing::spit;
using testing::keys_of;
using testing::names_of;
using testing::StoreDesk;
using testing::StoreDeskOptions;

// The result is dereferenced without a check, so this is for text that is known to be valid JSON.
Json parse(std::string_view text) { return *json::parse(text); }

// A flat library left by an older build: two shows, their teams, an empty class.
void old_library(const fs::path& roaming) {
  // Has to run before the application starts, because the first command that opens the store
  // migrates whatever lies in this folder.
  const fs::path flat = roaming / "local-first";
  fs::create_directories(flat);
  // The rows cover each place a team can go: t1 belongs to s1, t2 to s2, and t3 has no show and
  // ends up in the global partition. The empty AppSettings shows that a class without rows is
  // carried over too.
  spit(flat / "GameSession.json", R"([{"id":"s1","title":"Quiz"},{"id":"s2"}])");
  spit(flat / "Team.json",
       R"([{"id":"t1","game_session_id":"s1"},{"id":"t2","game_session_id":"s2"},{"id":"t3"}])");
  spit(flat / "AppSettings.json", "[]");
}

// The order of a directory listing is unspecified, so callers use the count, or the one name when
// there is just one. An empty prefix matches everything, and a missing folder throws.
std::vector<std::string> folders_starting(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
  return out;
}

StoreDeskOptions standard_with(std::function<void(const fs::path&)> before) {
  StoreDeskOptions o;
  // This identity selects the partitioned store. The default one of the options stays flat.
  o.identifier = std::string(kStandardIdentity);
  o.before_start = std::move(before);
  return o;
}

TEST(StoreInfo, TheFirstOpeningMigratesAndTheFilesAreListedByClassFolderAndPosition) {
  StoreDesk d(standard_with(old_library));
  // Read before the first command, since that command migrates. The backup and the original are
  // compared with it further down.
  const auto flat_before = slurp(d.flat() / "Team.json");
  Json reply = d.call("native_local_store_info");
  EXPECT_EQ(keys_of(reply),
            (std::vector<std::string>{"measurementSchema", "value", "error", "elapsedMs", "bytes"}));
  EXPECT_TRUE(reply["error"].is_null()) << reply.dump();
  EXPECT_TRUE(reply["bytes"].is_null());
  const Json& value = reply["value"];
  EXPECT_EQ(keys_of(value), (std::vector<std::string>{"ok", "path", "entityFiles", "layoutVersion", "bytes",
                                                      "files", "writer"}));
  const fs::path root = d.roaming.path() / "local-first-v2";
  EXPECT_EQ(value["path"], root.string());
  // Version 2 is the partitioned layout. The flat store reports 1.
  EXPECT_EQ(value["layoutVersion"], 2u);
  EXPECT_EQ(value["entityFiles"], value["files"].size());
  std::uint64_t sum = 0;
  // Starts at the largest value so that the first file passes. After that no file may be bigger
  // than the one before it, though equal sizes are allowed.
  std::uint64_t previous = UINT64_MAX;
  std::vector<std::string> names;
  for (const auto& f : value["files"]) {
    sum += f["bytes"].get<std::uint64_t>();
    EXPECT_LE(f["bytes"].get<std::uint64_t>(), previous);
    previous = f["bytes"].get<std::uint64_t>();
    names.push_back(f["name"].get<std::string>());
  }
  EXPECT_EQ(value["bytes"], sum);
  // The reply is ordered by size, which says nothing about class or folder, so the names are
  // sorted before the comparison. The three teams give five files: one global, two index and two
  // show files. With AppSettings and GameSession that makes seven, numbered in one run across the
  // folders.
  std::sort(names.begin(), names.end());
  // global: AppSettings, GameSession, Team's global partition; index: Team; shows: s1, s2.
  EXPECT_EQ(names,
            (std::vector<std::string>{"AppSettings (global file 1)", "GameSession (global file 2)",
                                      "Team (global file 3)", "Team (index file 4)", "Team (index file 5)",
                                      "Team (show file 6)", "Team (show file 7)"}));
  EXPECT_EQ(keys_of(value["writer"]),
            (std::vector<std::string>{"revision", "pendingEntities", "lastFlushAt", "lastError",
                                      "consecutiveFailures", "liveShow"}));

  // The migration's files: layout, identity pair, byte-identical backup, no staging.
  auto backups = folders_starting(d.roaming.path(), "local-first-before-split-");
  // Each migration attempt that gets far enough leaves a backup folder, so exactly one means a
  // single pass.
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(*store::read_layout_file(files::real_file_ops(), root),
            (std::set<std::string>{"AppSettings", "GameSession", "Team"}));
  // The same text is stored beside the store and inside it, which ties the folder to this
  // installation.
  EXPECT_EQ(slurp(d.roaming.path() / "local-first-v2.installed"), slurp(root / ".installation-id"));
  EXPECT_EQ(slurp(d.roaming.path() / backups[0] / "Team.json"), flat_before);
  EXPECT_TRUE(folders_starting(d.roaming.path(), "local-first-split-staging-").empty());
  // The migration copies. The flat library stays where it was, byte for byte.
  EXPECT_EQ(slurp(d.flat() / "Team.json"), flat_before);

  // The rows are the same through the commands.
  Json all = d.request("native_local_entity_all", Json{{"entity", "Team"}});
  // The rows come from three partitions, yet they are put together in the order of the flat file:
  // t1, t2, t3. Comparing arrays would notice a different order.
  EXPECT_EQ(all["value"], parse(slurp(d.flat() / "Team.json").value()));
}

TEST(StoreInfo, AFlatStoreListsItsFilesByName) {
  StoreDesk d;
  d.request("native_local_entity_put", Json{{"entity", "Team"}, {"records", parse(R"([{"id":"t1"}])")}});
  // Asked from the viewer window on purpose: reading the information is not limited to the main
  // window, unlike a repair.
  Json reply = d.call("native_local_store_info", Json::object(), desktop::fake::CallAs{"viewer-1"});
  EXPECT_EQ(reply["value"]["layoutVersion"], 1u);
  EXPECT_EQ(reply["value"]["path"], d.flat().string());
  std::vector<std::string> names;
  for (const auto& f : reply["value"]["files"]) names.push_back(f["name"].get<std::string>());
  // The names are compared unsorted, in the order of the reply. Team.json has content and the lock
  // file has zero bytes, so the larger one comes first.
  EXPECT_EQ(names, (std::vector<std::string>{"Team.json", ".zideruduzu-instance.lock"}));
}

TEST(StoreRepair, AFailedMigrationIsKeptForTheRunUntilARepairRestoresData) {
  StoreDesk d(standard_with([](const fs::path& roaming) {
    old_library(roaming);
    spit(roaming / "local-first" / "Team.json", "[{\"id\":");  // damaged
    spit(roaming / "local-first" / "Team.json.bak", R"([{"id":"t1","game_session_id":"s1"}])");
  }));
  Json first = d.call("native_local_store_info");
  // A failed opening does not fail the command. The call succeeds and its reply holds the error
  // text.
  ASSERT_TRUE(first["error"].is_string()) << first.dump();
  const std::string refusal = first["error"];
  EXPECT_TRUE(refusal.starts_with("Saved data ")) << refusal;
  // A failed migration leaves no partitioned folder behind, so a later attempt starts from the
  // flat library again.
  EXPECT_FALSE(fs::exists(d.roaming.path() / "local-first-v2"));
  // Not retried in the same run, whatever happens on disk meanwhile.
  const auto backups_after_first = folders_starting(d.roaming.path(), "local-first-before-split-").size();
  // Another command gets the very same text, because the stored failure answers for it. The
  // unchanged number of backups shows that no second attempt ran.
  EXPECT_EQ(d.request("native_local_entity_all", Json{{"entity", "Team"}})["error"], refusal);
  EXPECT_EQ(folders_starting(d.roaming.path(), "local-first-before-split-").size(), backups_after_first);

  // The repair of the flat library restores Team from its backup, keeps the damaged
  // bytes, tells the windows to reload and forgets the failure.
  d.take_events();
  Json repaired = d.call("native_local_store_repair", Json{{"entity", "Team"}, {"fresh", false}});
  EXPECT_EQ(keys_of(repaired),
            (std::vector<std::string>{"measurementSchema", "value", "error", "elapsedMs", "bytes"}));
  ASSERT_TRUE(repaired["error"].is_null()) << repaired.dump();
  EXPECT_EQ(keys_of(repaired["value"]), (std::vector<std::string>{"state", "rows", "receipt"}));
  EXPECT_EQ(repaired["value"]["state"], "repaired");
  // One row, because the backup file written above holds t1 alone. The two other teams of the old
  // library are not in it.
  EXPECT_EQ(repaired["value"]["rows"], 1u);
  const fs::path receipt = repaired["value"]["receipt"].get<std::string>();
  // The receipt lies in a folder of its own below local-first-recovery, hence the two steps up.
  // The damaged bytes are kept beside it as original.bin.
  EXPECT_EQ(receipt.parent_path().parent_path(), d.roaming.path() / "local-first-recovery");
  EXPECT_EQ(slurp(receipt.parent_path() / "original.bin"), "[{\"id\":");
  EXPECT_EQ(parse(*slurp(receipt))["source"], (d.flat() / "Team.json.bak").string());
  EXPECT_TRUE(repaired["bytes"].is_null());  // Team has no file of its own once partitioned
  auto events = d.take_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].event, "cvt-local-entity-changed");
  EXPECT_EQ(events[0].payload["action"], "reload");

  // The repair cleared the stored failure, so this command opens the store anew and the migration
  // now goes through.
  Json after = d.call("native_local_store_info");
  EXPECT_TRUE(after["error"].is_null()) << after.dump();
  EXPECT_EQ(after["value"]["layoutVersion"], 2u);
  EXPECT_EQ(d.request("native_local_entity_all", Json{{"entity", "Team"}})["value"],
            parse(R"([{"game_session_id":"s1","id":"t1"}])"));
}

TEST(StoreRepair, RefusalsTravelInTheReplyWithTheSizeOfTheClassFile) {
  StoreDesk d;
  d.request("native_local_entity_put", Json{{"entity", "Team"}, {"records", parse(R"([{"id":"t1"}])")}});
  // None of the following steps changes Team, so this size holds for the first refusal and for the
  // healthy answer at the end.
  const auto size = fs::file_size(d.flat() / "Team.json");
  // A viewer may not repair. The call still succeeds, with a null value, the refusal as the error
  // and the size of the class file.
  Json refused = d.call("native_local_store_repair", Json{{"entity", "Team"}, {"fresh", false}},
                        desktop::fake::CallAs{"viewer-1"});
  EXPECT_TRUE(refused["value"].is_null());
  EXPECT_EQ(refused["error"], msg::kRepairInMainWindow);
  EXPECT_EQ(refused["bytes"], size);

  Json bad = d.call("native_local_store_repair", Json{{"entity", "Te am"}, {"fresh", false}});
  EXPECT_EQ(bad["error"], "Invalid local entity name.");

  // A class with unsaved changes is left alone.
  testing::go_live(d, "s1");
  // The order matters: the show is made live, the row is put, and then the patch to it is a change
  // that can wait. It stays pending in memory, so the class has something a repair could lose.
  d.request("native_local_entity_put",
            Json{{"entity", "RoundState"},
                 {"records", parse(R"([{"id":"r1","game_session_id":"s1","phase":"a"}])")}});
  d.request("native_local_entity_patch",
            Json{{"entity", "RoundState"}, {"id", "r1"}, {"patch", {{"phase", "b"}}}});
  Json pending = d.call("native_local_store_repair", Json{{"entity", "RoundState"}, {"fresh", false}});
  EXPECT_EQ(pending["error"], store::msg::kFlushBeforeRepair);
  // None of the refusals so far got as far as creating the recovery folder.
  EXPECT_FALSE(fs::exists(d.roaming.path() / "local-first-recovery"));

  // An intact file is no error. Nothing is written, so there is no receipt and the size stays the
  // same.
  Json healthy = d.call("native_local_store_repair", Json{{"entity", "Team"}, {"fresh", false}});
  EXPECT_EQ(healthy["value"]["state"], "healthy");
  EXPECT_TRUE(healthy["value"]["receipt"].is_null());
  EXPECT_EQ(healthy["bytes"], size);

  // A missing argument is different from a refusal: the command never runs, so the call itself
  // fails with a plain text instead of the usual reply.
  EXPECT_EQ(d.call_error("native_local_store_repair", Json{{"entity", "Team"}}),
            "invalid args `fresh` for command `native_local_store_repair`: command native_local_store_repair "
            "missing "
            "required key fresh");
}

TEST(LiveSaving, SetLiveTwiceForOneShowWritesOneCheckpoint) {
  StoreDesk d(standard_with(old_library));
  // This is also the first opening, so the migration runs before the checkpoint is taken.
  Json health = d.call("native_local_store_set_live", Json{{"showId", "s1"}, {"live", true}});
  EXPECT_EQ(health["liveShow"], "s1");
  EXPECT_EQ(names_of(d.take_events()), std::vector<std::string>{"cvt-local-store-health"});
  const fs::path checkpoints = d.roaming.path() / "local-first-checkpoints";
  // The count is asserted first because the next line takes element zero.
  ASSERT_EQ(folders_starting(checkpoints, "").size(), 1u);
  const fs::path folder = checkpoints / folders_starting(checkpoints, "")[0];
  // The checkpoint covers the whole library and not just the live show: all three classes are
  // listed, even the empty one.
  EXPECT_EQ(parse(*slurp(folder / "checkpoint.json")),
            parse(R"({"entities":["AppSettings","GameSession","Team"],"showId":"s1","version":1})"));
  // The flat file is still the untouched original, which makes it a fair measure. Teams of s2 and
  // of no show are in the checkpoint as well.
  EXPECT_EQ(parse(*slurp(folder / "Team.json")), parse(*slurp(d.flat() / "Team.json")));

  EXPECT_EQ(d.call("native_local_store_set_live", Json{{"showId", "s1"}, {"live", true}})["liveShow"], "s1");
  // The show was already live, so the second call adds no folder. Leaving live saving below adds
  // none either.
  EXPECT_EQ(folders_starting(checkpoints, "").size(), 1u);
  EXPECT_TRUE(
      d.call("native_local_store_set_live", Json{{"showId", "s1"}, {"live", false}})["liveShow"].is_null());
  EXPECT_EQ(folders_starting(checkpoints, "").size(), 1u);
}

TEST(LiveSaving, OnlyTheProducerWithAShowChangesTheMode) {
  StoreDesk d;
  auto as_viewer = desktop::fake::CallAs{"viewer-1"};
  // Invoked directly because call() expects success and call_error() has no way to name another
  // window.
  auto viewer =
      d.desk->invoke("native_local_store_set_live", Json{{"showId", "s1"}, {"live", true}}, as_viewer);
  EXPECT_FALSE(viewer.ok);
  EXPECT_EQ(viewer.value, msg::kOnlyProducerSetsLive);
  // The id is an ordinary space and an ideographic one. Both count as blank, so the call is
  // refused whether live saving is turned on or off.
  for (bool live : {true, false})
    EXPECT_EQ(d.call_error("native_local_store_set_live", Json{{"showId", " \u3000"}, {"live", live}}),
              msg::kOpenShowFirst);
  auto opened = d.desk->invoke("native_local_store_open_show", Json{{"showId", "s1"}}, as_viewer);
  EXPECT_EQ(opened.value, msg::kOnlyProducerOpensShow);
  // Arguments come before the window check.
  auto missing = d.desk->invoke("native_local_store_open_show", Json::object(), as_viewer);
  // The viewer would be refused anyway, yet it gets the argument error: arguments are read before
  // the window is looked at.
  EXPECT_EQ(missing.value,
            "invalid args `showId` for command `native_local_store_open_show`: command "
            "native_local_store_open_show "
            "missing required key showId");
  EXPECT_EQ(d.state->opened(), nullptr);  // nothing was opened for the refusals
}

TEST(OpenShow, TheOpenShowAgainIsOnlyTheHealthAndAPreparedCloseIsTakenBack) {
  StoreDesk d;
  Json first = d.call("native_local_store_open_show", Json{{"showId", "s1"}});
  // Opening a show does not turn on live saving. That is a separate step, made here by go_live.
  EXPECT_TRUE(first["liveShow"].is_null());
  testing::go_live(d, "s1");
  d.request("native_local_entity_put",
            Json{{"entity", "RoundState"},
                 {"records", parse(R"([{"id":"r1","game_session_id":"s1","phase":"a"}])")}});
  // This patch is the pending change. If opening the show again ran a pass, it would be written
  // and vanish from the list below.
  d.request("native_local_entity_patch",
            Json{{"entity", "RoundState"}, {"id", "r1"}, {"patch", {{"phase", "b"}}}});
  // The same show again: no pass, the change stays pending, live saving stays on.
  Json again = d.call("native_local_store_open_show", Json{{"showId", "s1"}});
  EXPECT_EQ(again["pendingEntities"], Json::array({"RoundState"}));
  EXPECT_EQ(again["liveShow"], "s1");

  // After the final flush of a close, opening the show flushes, leaves live mode and
  // accepts writes again.
  ASSERT_TRUE(flush_local_store_blocking(d.app()));
  // The final flush has put the writer into its closing state, in which a write is refused through
  // the reply.
  Json refused =
      d.request("native_local_entity_put", Json{{"entity", "Team"}, {"records", parse(R"([{"id":"t2"}])")}});
  EXPECT_EQ(refused["error"], "Local store is closing; retry after reopening Producer.");
  // Drops the events of the flush, so the check below sees what reopening sends and nothing else.
  d.take_events();
  // The show id is the same as before, but the prepared close rules out the short answer. The full
  // opening runs, which ends live saving and the closing state.
  Json reopened = d.call("native_local_store_open_show", Json{{"showId", "s1"}});
  EXPECT_TRUE(reopened["liveShow"].is_null());
  EXPECT_EQ(names_of(d.take_events()), std::vector<std::string>{"cvt-local-store-health"});
  // The same row that was refused a moment ago is now accepted.
  Json accepted =
      d.request("native_local_entity_put", Json{{"entity", "Team"}, {"records", parse(R"([{"id":"t2"}])")}});
  EXPECT_TRUE(accepted["error"].is_null()) << accepted.dump();
  // An empty show id is a show id like any other here.
  EXPECT_TRUE(d.call("native_local_store_open_show", Json{{"showId", ""}})["lastError"].is_null());
}

}  // namespace
}  // namespace zdz::local_store
