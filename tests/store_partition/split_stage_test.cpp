// The flat-to-partitioned migration: the exact files it leaves, the plan of the split,
// every refusal leaving the flat folder as it was, and the checks of an active store.

#include "store/split_stage.hpp"
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>

#include "core/clock.hpp"
#include "partition_test_support.hpp"
#include "store/layout.hpp"
#include "store/messages.hpp"
#include "store/migration.hpp"
#include "store/partition_store.hpp"
#include "store/storage_identity.hpp"

namespace zdz::store {
namespace {

using ptest::HookFileOps;
using ptest::parse_or_die;
using ptest::put;
using ptest::slurp;
using ptest::TempDir;

// Runs the split of a flat store on real temporary folders and compares the files, the flat folder
// and the error texts with exact expectations. SplitTest lays out a small flat folder; split()
// takes it all the way to an active store, migrate_flat_store stops at the staging folder, and
// plan_partitions works on rows in memory. Most tests share this table of scopes, and a class with
// a flat file but no entry here is refused as unclassified. The last test holds the quick
// comparison of a flat copy against plainly reading and comparing it.
const std::map<std::string, EntityScope> kScopes{{"AppSettings", EntityScope::global},
                                                 {"GameSession", EntityScope::global},
                                                 {"Message", EntityScope::game_session},
                                                 {"PackPointsSession", EntityScope::game_else_session},
                                                 {"Team", EntityScope::game_session}};

// Every entry below a folder with its kind, bytes and modification time: what "left as
// it was" compares.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // A missing folder gives an empty map, the same as an empty folder.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // lstat describes a link itself and not its target, so a file replaced by a link to the same
    // bytes would still show as a change.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // The mode holds both the kind and the permission bits. The time goes down to nanoseconds so
    // that a rewrite with the same bytes is noticed as well.
    std::string what = std::to_string(st.st_mode) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec);
    // Folders have no bytes to read, and reading a link would take in the bytes of its target.
    if (S_ISREG(st.st_mode)) what += ":" + slurp(e.path());
    // Keys are relative paths in a sorted map, so the order in which the directory is walked does
    // not matter to a comparison.
    out[fs::relative(e.path(), dir).string()] = what;
  }
  return out;
}

// Directory order is unspecified, so callers use the count or a sole entry and do not rely on the
// order of several names.
std::vector<std::string> names_starting(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
  return out;
}

// The sample has six rows in three classes. Of the four Team rows, t1 and t4 name shows that have
// a GameSession row, t2 names X, which has none, and t3 names no show. Changing the sample changes
// the counts and part lists expected below.
class SplitTest : public ::testing::Test {
 protected:
  SplitTest() : clock_(1'700'000'000'000) {
    env_.clock = &clock_;
    fs::create_directories(flat());
    // The colon in b:1 makes the second show's folder name depend on the encoding of ids.
    put(flat() / "GameSession.json", R"([{"id":"A","title":"Quiz night"},{"id":"b:1"}])");
    put(flat() / "Team.json",
        R"([{"id":"t1","game_session_id":"A"},{"id":"t2","game_session_id":"X"},{"id":"t3"},{"id":"t4","game_session_id":"b:1"}])");
    // Its bytes differ from those of Team.json, so a backup that mixed up the two files would be
    // noticed.
    put(flat() / "Team.json.bak", "[]");
    put(flat() / "AppSettings.json", "[]");
    put(flat() / "notes.txt", "kept in the backup only");
    // This lock folder is accepted, whereas the refusal test shows that an ordinary subfolder
    // stops the split.
    fs::create_directories(flat() / ".locks");
    put(flat() / ".locks" / "Team.json", "");
    put(flat() / ".zideruduzu-instance.lock", "");
  }
  fs::path flat() const { return data_.path / "local-first"; }
  fs::path active() const { return data_.path / "local-first-v2"; }
  // Each call stands for one start of the program: the first one migrates, and later ones find the
  // active store and check it.
  Result<fs::path> split() { return split_flat_store(env_, flat(), kScopes); }

  TempDir data_;
  ManualClock clock_;
  StoreEnv env_;
};

TEST_F(SplitTest, FirstSplitLeavesExactlyTheFilesOfTheLayout) {
  // Taken before the split, because the comparison covers modification times as well as bytes.
  const auto flat_before = snapshot(flat());
  auto root = split();
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, active());

  auto backups = names_starting(data_.path, "local-first-before-split-");
  ASSERT_EQ(backups.size(), 1u);
  // The prefix local-first-before-split- is 25 characters long, so what is left must be exactly a
  // UUID.
  EXPECT_TRUE(is_canonical_uuid(backups[0].substr(25)));
  EXPECT_TRUE(names_starting(data_.path, "local-first-split-staging-").empty());

  // The expected text comes from the layout's own serializer, so the file must match byte for
  // byte. AppSettings is listed although it has no rows.
  ActiveLayout expected;
  expected.backup_folder = backups[0];
  expected.initial_entities = {"AppSettings", "GameSession", "Team"};
  EXPECT_EQ(slurp(active() / "layout.json"), *serialize_active_layout(expected));

  // The same UUID lies beside the store and inside it. The outer copy outlives the folder, which
  // is how a later start can tell a vanished store from one never made.
  const std::string marker = slurp(data_.path / "local-first-v2.installed");
  EXPECT_TRUE(is_canonical_uuid(marker));
  EXPECT_EQ(slurp(active() / ".installation-id"), marker);

  // The backup is a byte copy of every inventoried file, no folders, no lock file.
  const fs::path backup = data_.path / backups[0];
  EXPECT_EQ(ptest::names_in(backup), (std::vector<std::string>{"AppSettings.json", "GameSession.json",
                                                               "Team.json", "Team.json.bak", "notes.txt"}));
  for (const auto& name : ptest::names_in(backup))
    EXPECT_EQ(slurp(backup / name), slurp(flat() / name)) << name;

  EXPECT_EQ(snapshot(flat()), flat_before);

  // Rows as they were: a show without GameSession row and a row without show go global.
  auto library = load_partitioned_store(env_, active(), kScopes);
  ASSERT_TRUE(library) << library.error();
  EXPECT_EQ(library->size(), 3u);
  // Taken part by part the rows would come as t2, t3, t1, t4. Equality with the flat file
  // therefore needs the load to restore the order t1 to t4.
  EXPECT_EQ(library->at("Team"), parse_or_die(slurp(flat() / "Team.json")));
  EXPECT_EQ(slurp(active() / "global" / "AppSettings.json"), "[]");
  auto team = load_manifest_file(files::real_file_ops(), index_file_path(active(), "Team"), "Team");
  ASSERT_TRUE(team);
  ASSERT_EQ(team->parts.size(), 3u);
  // The global part comes first, followed by the parts of the shows A and b:1.
  EXPECT_EQ(team->parts[0].ids, (std::vector<std::string>{"t2", "t3"}));
  EXPECT_EQ(team->parts[1].show_id, "A");
  EXPECT_EQ(team->parts[2].show_id, "b:1");
  // The folder name is s- and the bytes of the id in hexadecimal: b is 62, the colon 3a and 1 is
  // 31. The show A gets s-41 in the same way.
  EXPECT_TRUE(fs::is_directory(active() / "shows" / "s-623a31"));

  // The next start takes the active path: nothing new is made, the flat folder stays.
  auto again = split();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(names_starting(data_.path, "local-first-before-split-").size(), 1u);
  EXPECT_EQ(snapshot(flat()), flat_before);
}

TEST_F(SplitTest, StagingHoldsThePlanAndItsMarker) {
  // Stops at the staging folder, so its contents can be looked at before activation.
  auto staged = migrate_flat_store(env_, flat(), kScopes);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->entity_count, 3u);
  // Two GameSession rows, four Team rows and none in AppSettings.
  EXPECT_EQ(staged->row_count, 6u);
  EXPECT_EQ(staged->partition_count, 5u);  // AppSettings, GameSession, Team global, A, b:1
  // The marker is compared as literal text, so a change in spacing, key order or state name fails
  // here.
  EXPECT_EQ(slurp(staged->staging / "layout.json"),
            "{\n  \"entityCount\": 3,\n  \"partitionCount\": 5,\n  \"rowCount\": 6,\n"
            "  \"state\": \"verified-staging-not-active\",\n  \"version\": 2\n}");
  // The temporary name must be gone once the marker is complete.
  EXPECT_FALSE(fs::exists(staged->staging / ".layout-staging.tmp"));
  // The flat file has id first. The partition file is canonical text, in which game_session_id
  // sorts before id.
  EXPECT_EQ(slurp(staged->staging / "shows" / "s-41" / "Team.json"),
            R"([{"game_session_id":"A","id":"t1"}])");
  EXPECT_EQ(slurp(staged->staging / "global" / "Team.json"),
            R"([{"game_session_id":"X","id":"t2"},{"id":"t3"}])");
  // A staging marker is no active layout.
  EXPECT_EQ(read_active_layout(files::real_file_ops(), staged->staging).error(),
            "missing field `backup_folder`");
}

TEST_F(SplitTest, EveryRefusalLeavesTheFlatFolderAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& data)> spoil;
    // An asterisk means that some error is required but its text is not compared.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"upper-case extension", [](const fs::path& d) { put(d / "local-first" / "Message.JSON", "[]"); },
       std::string(msg::kNoncanonicalFlatJson)},
      {"backup without its file",
       [](const fs::path& d) { put(d / "local-first" / "Message.json.bak", "[]"); }, "*"},
      {"subfolder", [](const fs::path& d) { fs::create_directories(d / "local-first" / "old"); },
       std::string(msg::kUnexpectedFlatDirectory)},
      {"link",
       [](const fs::path& d) {
         // The link leads to a readable, valid file, so it is refused for being a link and not for
         // its contents.
         fs::create_symlink(d / "local-first" / "Team.json", d / "local-first" / "Alias.json");
       },
       std::string(msg::kUnexpectedFlatDirectory)},
      {"unknown class", [](const fs::path& d) { put(d / "local-first" / "Scores.json", "[]"); },
       "Unclassified flat entity: Scores."},
      {"damaged file", [](const fs::path& d) { put(d / "local-first" / "Message.json", "[{"); }, "*"},
      {"two shows with one id",
       [](const fs::path& d) { put(d / "local-first" / "GameSession.json", R"([{"id":"A"},{"id":"A"}])"); },
       std::string(msg::kDuplicateGameSessionId)},
      {"shows differing in case",
       [](const fs::path& d) {
         put(d / "local-first" / "GameSession.json", R"([{"id":"Abc"},{"id":"abc"}])");
       },
       std::string(msg::kCaseCollision)},
      {"show without id",
       [](const fs::path& d) { put(d / "local-first" / "GameSession.json", R"([{"title":"x"}])"); },
       std::string(msg::kMissingRecordId)},
      {"row id twice",
       [](const fs::path& d) { put(d / "local-first" / "Message.json", R"([{"id":"m"},{"id":"m"}])"); },
       "Duplicate record id in Message."},
      {"row naming a show by number",
       [](const fs::path& d) {
         // The show is given as the number 1 and not as text; it must be refused, not converted or
         // treated as a row without a show.
         put(d / "local-first" / "Message.json", R"([{"id":"m","game_session_id":1}])");
       },
       "Invalid show identifier in game_session_id."},
      {"rollback intent pending", [](const fs::path& d) { put(d / "local-first-exit-pending.json", "{}"); },
       std::string(msg::kRollbackIncomplete)},
      {"archive transaction pending",
       [](const fs::path& d) { put(d / "local-first-archive-pending.json", "{}"); },
       std::string(msg::kFinishArchiveRecovery)},
      {"marker left, folder gone",
       [](const fs::path& d) { put(d / "local-first-v2.installed", "0f8fad5b-d9cb-469f-a165-70867728950e"); },
       std::string(msg::kMigratedFolderMissing)},
  };
  // Each case starts from a new folder with three good files, so the one thing that spoil changes
  // is what causes the refusal. Message.json is left out so that cases can add their own.
  for (const auto& c : cases) {
    TempDir data;
    fs::create_directories(data.path / "local-first");
    for (const auto& name : {"GameSession.json", "Team.json", "AppSettings.json"})
      put(data.path / "local-first" / name, slurp(flat() / name));
    c.spoil(data.path);
    // Taken after the folder is spoiled, so the spoiled file is also among the things that must
    // stay untouched.
    const auto before = snapshot(data.path / "local-first");
    auto root = split_flat_store(env_, data.path / "local-first", kScopes);
    ASSERT_FALSE(root) << c.name;
    if (c.error != "*") {
      EXPECT_EQ(root.error(), c.error) << c.name;
    }
    EXPECT_EQ(snapshot(data.path / "local-first"), before) << c.name;
    EXPECT_FALSE(fs::exists(data.path / "local-first-v2")) << c.name;
  }
}

TEST_F(SplitTest, AFailureAfterTheBackupLeavesNoActiveStoreAndTheNextStartMigratesAgain) {
  // Fails only the creation of a folder named active-data. By then the backup has been written, as
  // the count of two backups further down shows.
  HookFileOps failing([](std::string_view op, const fs::path& p) -> std::optional<int> {
    if (op == "mkdir" && p.filename() == "active-data") return ENOSPC;
    return std::nullopt;
  });
  // The failing file operations go into a copy, so the later split() through env_ runs without the
  // fault.
  StoreEnv env = env_;
  env.files = &failing;
  const auto before = snapshot(flat());
  auto root = split_flat_store(env, flat(), kScopes);
  ASSERT_FALSE(root);
  // The number and wording are those of ENOSPC on Linux.
  EXPECT_EQ(root.error(), "No space left on device (os error 28)");
  EXPECT_FALSE(fs::exists(active()));
  EXPECT_EQ(snapshot(flat()), before);

  ASSERT_TRUE(split());
  // The leftovers of the failed attempt stay; the new attempt has its own names.
  EXPECT_EQ(names_starting(data_.path, "local-first-before-split-").size(), 2u);
  // The one staging folder belongs to the failed attempt, since a split that succeeds leaves none.
  EXPECT_EQ(names_starting(data_.path, "local-first-split-staging-").size(), 1u);
}

TEST_F(SplitTest, AnActiveStoreIsReCheckedAtEveryStart) {
  ASSERT_TRUE(split());
  // Stopped after the rename: the next start completes the identity, migrating nothing.
  fs::remove(data_.path / "local-first-v2.installed");
  fs::remove(active() / ".installation-id");
  ASSERT_TRUE(split());
  EXPECT_TRUE(*check_storage_identity(files::real_file_ops(), active()));
  EXPECT_TRUE(fs::exists(data_.path / "local-first-v2.installed"));
  EXPECT_EQ(names_starting(data_.path, "local-first-before-split-").size(), 1u);

  const std::string team = slurp(flat() / "Team.json");
  // The closing bracket becomes a space, so the length stays the same and only a comparison of the
  // bytes can find the change.
  put(flat() / "Team.json", team.substr(0, team.size() - 1) + " ");
  EXPECT_EQ(split().error(), msg::kFlatBackupBytesDiffer);
  // Putting the bytes back is enough although the file now has a newer modification time, so the
  // check goes by content.
  put(flat() / "Team.json", team);
  ASSERT_TRUE(split());

  // The file is valid and its class is known, but the backup has no copy of it.
  put(flat() / "Message.json", "[]");
  EXPECT_EQ(split().error(), msg::kFlatChangedOrBackupIncomplete);
  fs::remove(flat() / "Message.json");

  // A pending archive transaction stops a start on an active store too, not just the first
  // migration.
  put(data_.path / "local-first-archive-pending.json", "{}");
  EXPECT_EQ(split().error(), msg::kFinishArchiveRecovery);
  fs::remove(data_.path / "local-first-archive-pending.json");

  // Comes last because the store is not repaired afterwards.
  fs::remove_all(active() / "index");
  EXPECT_EQ(split().error(), msg::kActiveDirectoriesMissing);
}

TEST(PartitionPlan, ShowsClassesAndRefusals) {
  RowsMap rows;
  rows["GameSession"] = parse_or_die(R"([{"id":"A"}])");
  rows["AppSettings"] = parse_or_die("[]");
  // The empty game_session_id of p1 counts as missing, so its session_id puts it in A. p2 names Z,
  // which has no GameSession row, and goes global. p3 is placed by its game_session_id.
  rows["PackPointsSession"] = parse_or_die(
      R"([{"id":"p1","game_session_id":"","session_id":"A"},{"id":"p2","session_id":"Z"},{"id":"p3","game_session_id":"A"}])");
  auto plan = plan_partitions(rows, kScopes);
  ASSERT_TRUE(plan) << plan.error();
  // The global parts of GameSession, AppSettings and PackPointsSession, and the part of
  // PackPointsSession for A.
  ASSERT_EQ(plan->size(), 4u);
  // A class without rows still gets an empty global part; otherwise the class would vanish from
  // the partitioned store.
  EXPECT_EQ(plan->at(PartKey{std::nullopt, "AppSettings"}), Json::array());
  EXPECT_EQ(plan->at(PartKey{std::nullopt, "PackPointsSession"}).size(), 1u);
  EXPECT_EQ(plan->at(PartKey{"A", "PackPointsSession"}).size(), 2u);

  // Without GameSession in the table every row keeps the show it names.
  auto no_sessions = plan_partitions(RowsMap{{"Team", parse_or_die(R"([{"id":"t","game_session_id":"Z"}])")}},
                                     {{"Team", EntityScope::game_session}});
  ASSERT_TRUE(no_sessions);
  EXPECT_TRUE(no_sessions->count(PartKey{"Z", "Team"}));

  // Rows of shows that take turns keep their file order within each partition.
  auto mixed = plan_partitions(
      RowsMap{{"GameSession", parse_or_die(R"([{"id":"A"},{"id":"B"}])")},
              {"Team", parse_or_die(R"([{"id":"t1","game_session_id":"A"},{"id":"t2","game_session_id":"A"},)"
                                    R"({"id":"t3","game_session_id":"B"},{"id":"t4","game_session_id":"A"},)"
                                    R"({"id":"t5"},{"id":"t6","game_session_id":"A","session_id":"X"}])")}},
      {{"GameSession", EntityScope::global}, {"Team", EntityScope::game_session}});
  ASSERT_TRUE(mixed) << mixed.error();
  // at() throws when the partition is absent, so a missing part fails the test instead of passing
  // for an empty one.
  auto ids_of = [&](const PartKey& key) {
    std::vector<std::string> out;
    for (const auto& row : mixed->at(key)) out.push_back(row["id"].get<std::string>());
    return out;
  };
  // t6 belongs here although its session_id says X, because the game_session scope goes by
  // game_session_id alone.
  EXPECT_EQ(ids_of(PartKey{"A", "Team"}), (std::vector<std::string>{"t1", "t2", "t4", "t6"}));
  EXPECT_EQ(ids_of(PartKey{"B", "Team"}), (std::vector<std::string>{"t3"}));
  EXPECT_EQ(ids_of(PartKey{std::nullopt, "Team"}), (std::vector<std::string>{"t5"}));

  // The scopes are part of the case, since some refusals come from the table or from how a class
  // is scoped and not from the rows.
  struct Case {
    RowsMap rows;
    std::map<std::string, EntityScope> scopes;
    std::string error;
  };
  // Classes with no rows are enough for the refusals that concern names and scopes. The class con
  // is a reserved device name on Windows, and the show id a/b contains a path separator. With no
  // GameSession class present, A and a are both kept as shows and so collide.
  const std::vector<Case> cases = {
      {{{"GameSession", parse_or_die("[]")}},
       {{"GameSession", EntityScope::game_session}},
       std::string(msg::kGameSessionMustStayGlobal)},
      {{{"Team", parse_or_die("[]")}}, {}, "Unclassified entity: Team."},
      {{{"con", parse_or_die("[]")}},
       {{"con", EntityScope::global}},
       std::string(msg::kInvalidEntityPathComponent)},
      {{{"Team", parse_or_die("[]")}, {"team", parse_or_die("[]")}},
       {{"Team", EntityScope::game_session}, {"team", EntityScope::game_session}},
       std::string(msg::kCaseCollision)},
      {{{"GameSession", parse_or_die(R"([{"id":"a/b"}])")}},
       {{"GameSession", EntityScope::global}},
       "Invalid logical show identifier."},
      {{{"Team", parse_or_die(R"([{"id":"t","game_session_id":"A","session_id":"B"}])")}},
       {{"Team", EntityScope::both_agree}},
       std::string(msg::kConflictingShowIds)},
      // A row right after one of the same show is checked in full all the same.
      {{{"Team",
         parse_or_die(
             R"([{"id":"t1","game_session_id":"A"},{"id":"t2","game_session_id":"A","session_id":"B"}])")}},
       {{"Team", EntityScope::both_agree}},
       std::string(msg::kConflictingShowIds)},
      {{{"Team", parse_or_die(R"([{"id":"t1","game_session_id":"A"},{"id":"t2","game_session_id":7}])")}},
       {{"Team", EntityScope::game_session}},
       "Invalid show identifier in game_session_id."},
      {{{"Team", parse_or_die(R"([{"id":"t1","game_session_id":"A"},{"id":"t2","game_session_id":"a"}])")}},
       {{"Team", EntityScope::game_session}},
       std::string(msg::kCaseCollision)},
      {{{"Team", parse_or_die(R"([{"id":"t","game_session_id":"A"},{"id":"t","game_session_id":"A"}])")}},
       {{"Team", EntityScope::game_session}},
       "Duplicate record id in Team."},
      {{{"Team", parse_or_die(R"([{"id":"t1","game_session_id":"A"},{"game_session_id":"A"}])")}},
       {{"Team", EntityScope::game_session}},
       std::string(msg::kMissingRecordId)},
  };
  for (const auto& c : cases) {
    auto refused = plan_partitions(c.rows, c.scopes);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error(), c.error);
  }
}

// A flat copy compared with the rows it should hold answers as reading it and comparing
// would, whether its files hold the canonical text of those rows or other text, and
// whether each class is given by its rows or by a text of them that reads back.
TEST(FlatCopyComparison, AnswersAsReadingAndComparing) {
  const std::map<std::string, EntityScope> scopes{{"GameSession", EntityScope::global},
                                                  {"Team", EntityScope::game_session}};
  const RowsMap rows{{"GameSession", parse_or_die(R"([{"id":"A","title":"Quiz"}])")},
                     {"Team", parse_or_die(R"([{"game_session_id":"A","id":"t1","score":1.5}])")}};
  // An empty array wrapped 200 times: it can be written as text, but the reader refuses to go that
  // deep.
  Json deep = Json::array();
  for (int i = 0; i < 200; ++i) deep = Json::array({deep});
  struct Case {
    const char* what;
    RowsMap expected;
    std::function<void(const fs::path& folder)> change;
    std::optional<bool> answer;  // none: the reader's failure
  };
  // Copies the base rows and replaces Team alone, so GameSession matches in these cases and Team
  // decides the answer.
  const auto with_team = [&](Json team) {
    RowsMap out = rows;
    out["Team"] = std::move(team);
    return out;
  };
  // The NaN case answers false and not a failure: its text holds null, which reads without error
  // but does not equal the NaN in the expected rows.
  const std::vector<Case> cases = {
      {"the canonical text", rows, [](const fs::path&) {}, true},
      {"the same rows spelled otherwise", rows,
       [](const fs::path& f) {
         // Spacing and key order differ from the canonical text, so equal bytes cannot settle this
         // one and the rows have to be compared.
         put(f / "Team.json", R"([ { "score" : 1.5, "id" : "t1", "game_session_id" : "A" } ])");
       },
       true},
      {"a changed row", rows,
       [](const fs::path& f) { put(f / "Team.json", R"([{"game_session_id":"A","id":"t1","score":2.5}])"); },
       false},
      {"a class file gone", rows, [](const fs::path& f) { fs::remove(f / "Team.json"); }, false},
      {"one class more than expected",
       {{"GameSession", rows.at("GameSession")}},
       [](const fs::path&) {},
       false},
      {"unreadable text", rows, [](const fs::path& f) { put(f / "Team.json", "[{"); }, std::nullopt},
      {"an upper-case extension beside", rows, [](const fs::path& f) { put(f / "Notes.JSON", "[]"); },
       std::nullopt},
      {"a NaN written as null", with_team(Json::array({Json{{"id", "t1"}, {"v", std::nan("")}}})),
       [](const fs::path&) {}, false},
      {"a string that is not UTF-8", with_team(Json::array({Json{{"id", "t1"}, {"s", std::string("\xff")}}})),
       [](const fs::path&) {}, false},
      {"nesting the reader refuses", with_team(Json::array({Json{{"id", "t1"}, {"deep", deep}}})),
       [](const fs::path&) {}, std::nullopt},
  };
  // Runs each job on its own thread and joins them all before returning, because the caller uses
  // the results right after. A thread destroyed without being joined would end the process.
  const std::function<void(std::vector<std::function<void()>>&)> threads =
      [](std::vector<std::function<void()>>& jobs) {
        std::vector<std::thread> running;
        for (auto& job : jobs) running.emplace_back(job);
        for (auto& t : running) t.join();
      };
  auto& ops = files::real_file_ops();
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [entity, value] : c.expected)
      put(dir.path / (entity + ".json"), json::write_canonical(value));
    // When the expected rows lack Team, its file is written from the base rows, which makes the
    // folder hold one class more than expected.
    if (!c.expected.count("Team")) put(dir.path / "Team.json", json::write_canonical(rows.at("Team")));
    c.change(dir.path);
    // Taken after the change, so it lists the files as they now are. It must succeed even where
    // the answer is a failure, since that failure has to come from the reader.
    const auto inventory = flat_store_inventory(ops, dir.path);
    ASSERT_TRUE(inventory) << c.what;
    // The plain reading is the reference for both the answers and the error texts below.
    const auto read = read_flat_store_rows(ops, dir.path, *inventory, scopes);
    // The texts are made once without a thread runner and once with one, and both must lead to the
    // same answers.
    for (const bool parallel : {false, true}) {
      const ClassTexts texts = class_texts(c.expected, parallel ? threads : nullptr);
      const auto same = flat_store_rows_equal(ops, dir.path, *inventory, scopes, c.expected, texts);
      // The same library with each class whose text reads back given by that text alone.
      RowsMap alone;
      for (const auto& [entity, value] : c.expected) {
        auto text = texts.find(entity);
        // A class keeps its rows here if it has no text or its text does not read back, since such
        // a text cannot stand in for the rows.
        if (text == texts.end() || !text->second.reads_back) alone.emplace(entity, value);
      }
      std::vector<std::string> classes;
      for (const auto& [entity, value] : c.expected) classes.push_back(entity);
      // Classes given by rows and classes given by text alone must merge into one full list, in
      // the order in which the expected rows are walked.
      EXPECT_EQ(library_classes(alone, texts), classes) << c.what;
      const auto same_alone = flat_store_rows_equal(ops, dir.path, *inventory, scopes, alone, texts);
      // Both calls must first agree on success or failure, because only then can their values or
      // their errors be compared.
      ASSERT_EQ(static_cast<bool>(same_alone), static_cast<bool>(same)) << c.what;
      if (same) {
        EXPECT_EQ(*same_alone, *same) << c.what;
      } else {
        EXPECT_EQ(same_alone.error(), same.error()) << c.what;
      }
      if (!c.answer) {
        ASSERT_FALSE(read) << c.what;
        ASSERT_FALSE(same) << c.what;
        // The quick comparison must fail with the reader's own message, not one of its own.
        EXPECT_EQ(same.error(), read.error()) << c.what;
        continue;
      }
      ASSERT_TRUE(same) << c.what << ": " << same.error();
      EXPECT_EQ(*same, *c.answer) << c.what;
      ASSERT_TRUE(read) << c.what;
      // The sizes are compared first because std::equal takes its length from the first range and
      // would run past the end of a shorter second one.
      const bool compared =
          read->size() == c.expected.size() &&
          std::equal(read->begin(), read->end(), c.expected.begin(), [](const auto& x, const auto& y) {
            return x.first == y.first && json::equal(x.second, y.second);
          });
      // The table's answer was checked above; this compares the result with one worked out from
      // the rows, so a wrong entry in the table would show up too.
      EXPECT_EQ(*same, compared) << c.what;
    }
  }
}

}  // namespace
}  // namespace zdz::store
