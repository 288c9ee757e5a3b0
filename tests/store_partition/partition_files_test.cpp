// Partition files: every reading check in its order, the loading of a manifest's
// partitions, the generation scan, generation writes, deletion of superseded files, the
// active entity check and the scoped query.

#include "store/partition_files.hpp"
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "core/file_ops_faulty.hpp"
#include "partition_test_support.hpp"
#include "store/messages.hpp"

namespace zdz::store {
namespace {

using ptest::manifest_of;
using ptest::parse_or_die;
using ptest::put;
using ptest::slurp;
using ptest::TempDir;
using ptest::write_index;
using ptest::write_partition;

// Runs the partition code against real files in a new temporary folder for each case.
// write_partition puts a file on disk and returns the Part describing it, manifest_of gathers
// parts into a manifest, and the call being checked reads them back. Table cases begin with sound
// data, change one thing and compare the error text, so the text also tells which check answered
// first. Failures of the system come from FaultyFileOps, which fails a chosen call by its number,
// and a commit in the middle of a query comes from HookFileOps.
files::FileOps& real() { return files::real_file_ops(); }

// Where a case has two faults, the expected text shows which check comes first: a bad path wins
// over a missing file, and a row without an id wins over a list of ids that disagrees.
TEST(PartitionFileReading, EveryCheckInItsOrder) {
  struct Case {
    const char* name;
    // Changes the file of a good part (or the part) before it is read.
    std::function<void(const fs::path& file, Part& part)> spoil;
    std::string error;  // a prefix of the refusal
  };
  // The checksum covers the bytes, not the rows they parse to: pretty-printing keeps the rows
  // equal and is still refused. Cases meant for a later check therefore set a new sha256 for the
  // bytes they write.
  const std::vector<Case> cases = {
      {"good", [](const fs::path&, Part&) {}, ""},
      {"generation upper case, file gone too",
       [](const fs::path& f, Part& p) {
         // With the file gone as well, a reader that looked at the disk before checking the
         // generation would answer with the missing-file text and fail this case.
         fs::remove(f);
         // The cast to unsigned char is needed because toupper is undefined for negative char
         // values.
         for (auto& c : p.generation) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       std::string(msg::kInvalidManifestPath)},
      {"show id with slash", [](const fs::path&, Part& p) { p.show_id = "a/b"; },
       std::string(msg::kInvalidManifestPath)},
      {"deleted", [](const fs::path& f, Part&) { fs::remove(f); },
       "Missing partition file: No such file or directory (os error 2)"},
      {"folder in its place",
       [](const fs::path& f, Part&) {
         // The file has to go first, as a folder cannot be made under a name a file still holds.
         fs::remove(f);
         fs::create_directory(f);
       },
       std::string(msg::kInvalidPartitionFileType)},
      {"link in its place",
       [](const fs::path& f, Part&) {
         // The link leads to the untouched file, whose bytes still match the checksum, so the
         // refusal can come only from the link itself.
         fs::rename(f, f.string() + ".real");
         fs::create_symlink(f.string() + ".real", f);
       },
       std::string(msg::kInvalidPartitionFileType)},
      {"same rows pretty-printed",
       [](const fs::path& f, Part&) { put(f, json::write_pretty(parse_or_die(slurp(f)))); },
       std::string(msg::kPartitionChecksumMismatch)},
      {"not json, checksum matching",
       [](const fs::path& f, Part& p) {
         // The trailing x makes the text invalid JSON. The expected error is taken from the parser
         // itself, so the reader has to pass that text on unchanged.
         put(f, "[{\"id\":\"a\"}] x");
         p.sha256 = crypto::sha256_hex("[{\"id\":\"a\"}] x");
       },
       std::string(json::parse("[{\"id\":\"a\"}] x").error())},
      {"object, checksum matching",
       [](const fs::path& f, Part& p) {
         put(f, "{}");
         p.sha256 = crypto::sha256_hex("{}");
       },
       "invalid type: map, expected a sequence"},
      {"row without id",
       [](const fs::path& f, Part& p) {
         // The part still lists a and b, so the ids disagree too, but the row without an id is
         // reported first.
         put(f, "[{\"id\":\"a\"},{\"x\":1}]");
         p.sha256 = crypto::sha256_hex("[{\"id\":\"a\"},{\"x\":1}]");
       },
       std::string(msg::kInvalidPartitionRowId)},
      {"ids in another order", [](const fs::path&, Part& p) { std::swap(p.ids[0], p.ids[1]); },
       std::string(msg::kPartitionIdsDisagree)},
      {"one id fewer listed", [](const fs::path&, Part& p) { p.ids.pop_back(); },
       std::string(msg::kPartitionIdsDisagree)},
  };
  for (const auto& c : cases) {
    // A new folder for each case, since the cases leave files renamed, replaced or removed.
    TempDir root;
    Part part =
        write_partition(root.path, "Team", "show-1", R"([{"id":"a","game_session_id":"show-1"},{"id":"b"}])");
    // The path is worked out from the sound part before spoil changes anything; the read below
    // works it out again from the changed part.
    c.spoil(*partition_file_path(root.path, "Team", part), part);
    auto rows = read_partition_file(real(), root.path, "Team", part);
    if (c.error.empty()) {
      ASSERT_TRUE(rows) << c.name << ": " << rows.error();
      EXPECT_EQ(*rows, parse_or_die(R"([{"id":"a","game_session_id":"show-1"},{"id":"b"}])"));
    } else {
      // ASSERT rather than EXPECT, because error() below has a meaning only after a failed read.
      // It also ends the test, so the cases after a wrong success are not run.
      ASSERT_FALSE(rows) << c.name;
      // The whole text is compared, so a suffix added to a message fails the case.
      EXPECT_EQ(rows.error(), c.error) << c.name;
    }
  }
}

TEST(PartitionLoading, RowsComeInManifestOrderWhateverTheFileOrder) {
  TempDir root;
  Part global =
      write_partition(root.path, "Team", std::nullopt, R"([{"id":"g","game_session_id":"unknown"}])");
  Part a = write_partition(root.path, "Team", "A",
                           R"([{"id":"a1","game_session_id":"A"},{"id":"a2","game_session_id":"A"}])");
  Manifest m = manifest_of("Team", {global, a});
  // The files hold g, then a1 and a2. This order splits A's rows around g and turns them round, so
  // neither the order of the parts nor that inside a file can pass for the right one.
  m.order = {"a2", "g", "a1"};
  auto loaded = load_partitions_for_manifest(real(), root.path, "Team", EntityScope::game_session, m);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->rows,
            parse_or_die(R"([{"id":"a2","game_session_id":"A"},{"id":"g","game_session_id":"unknown"},
                                           {"id":"a1","game_session_id":"A"}])"));
}

// Jobs run at once on threads of their own, the last one started first: the order in
// which the files are read must change nothing.
void run_all_at_once_backwards(std::vector<std::function<void()>>& jobs) {
  std::vector<std::thread> threads;
  // Each thread gets its own copy of the job, started from the back of the list.
  for (auto job = jobs.rbegin(); job != jobs.rend(); ++job) threads.emplace_back(*job);
  // All are joined before returning: destroying a thread that is still joinable ends the program,
  // and the results are complete only when the last job is done.
  for (auto& thread : threads) thread.join();
}

TEST(PartitionLoading, FilesReadAtOnceGiveTheSameRowsAndTheFirstErrorOfTheManifest) {
  TempDir root;
  std::vector<Part> parts{write_partition(root.path, "Team", std::nullopt, R"([{"id":"g"}])")};
  std::vector<std::string> order{"g"};
  for (const char* show : {"A", "B", "C", "D", "E"}) {
    const std::string id = std::string("t") + show;
    parts.push_back(write_partition(root.path, "Team", show,
                                    R"([{"id":")" + id + R"(","game_session_id":")" + show + R"("}])"));
    // Inserting at the front gives tE, tD, tC, tB, tA, g, the reverse of the order in which the
    // parts stand in the manifest.
    order.insert(order.begin(), id);
  }
  Manifest m = manifest_of("Team", parts);
  m.order = order;
  // Without a runner argument the loader uses its default way of running the reads; its rows are
  // the measure for the threaded load.
  auto one_by_one = load_partitions_for_manifest(real(), root.path, "Team", EntityScope::game_session, m);
  ASSERT_TRUE(one_by_one) << one_by_one.error();
  auto at_once = load_partitions_for_manifest(real(), root.path, "Team", EntityScope::game_session, m,
                                              run_all_at_once_backwards);
  ASSERT_TRUE(at_once) << at_once.error();
  EXPECT_EQ(at_once->rows, one_by_one->rows);
  // Guards against both loads being short by the same rows: one global row and five of shows make
  // six.
  EXPECT_EQ(at_once->rows.size(), order.size());

  // Two broken files: the one the manifest names first is the error, however the reads
  // went.
  put(*partition_file_path(root.path, "Team", parts[2]), R"([{"id":"tB","game_session_id":"X"}])");
  // parts[0] is the global one, so parts[2] is show B and parts[4] is show D. D's thread starts
  // before B's and may well fail first, yet B's checksum error has to be the answer.
  std::filesystem::remove(*partition_file_path(root.path, "Team", parts[4]));
  auto broken = load_partitions_for_manifest(real(), root.path, "Team", EntityScope::game_session, m,
                                             run_all_at_once_backwards);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), msg::kPartitionChecksumMismatch);
}

// Each file here passes the reading checks by itself; the faults show only when the loader
// compares parts, order and scopes with each other.
TEST(PartitionLoading, ManifestsThatDoNotAccountForTheirRows) {
  struct Case {
    const char* name;
    // Writes the partition files under the given root and returns the manifest that names them.
    std::function<Manifest(const fs::path& root)> build;
    // Empty when the manifest must load.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"two global parts",
       [](const fs::path& r) {
         // The ids x and y differ, so the two parts for one place are the only fault.
         return manifest_of("Team", {write_partition(r, "Team", std::nullopt, R"([{"id":"x"}])"),
                                     write_partition(r, "Team", std::nullopt, R"([{"id":"y"}])")});
       },
       std::string(msg::kDuplicatePartition)},
      {"two parts of one show",
       [](const fs::path& r) {
         return manifest_of("Team",
                            {write_partition(r, "Team", "A", R"([{"id":"x","game_session_id":"A"}])"),
                             write_partition(r, "Team", "A", R"([{"id":"y","game_session_id":"A"}])")});
       },
       std::string(msg::kDuplicatePartition)},
      {"one id in two partitions",
       [](const fs::path& r) {
         return manifest_of("Team",
                            {write_partition(r, "Team", std::nullopt, R"([{"id":"x"}])"),
                             write_partition(r, "Team", "A", R"([{"id":"x","game_session_id":"A"}])")});
       },
       std::string(msg::kDuplicateIdAcrossPartitions)},
      {"one id twice in one partition",
       [](const fs::path& r) {
         // A repeat inside one file gets the same error as a repeat across two files.
         return manifest_of("Team", {write_partition(r, "Team", std::nullopt, R"([{"id":"x"},{"id":"x"}])")});
       },
       std::string(msg::kDuplicateIdAcrossPartitions)},
      {"order with one id more",
       [](const fs::path& r) {
         auto m = manifest_of("Team", {write_partition(r, "Team", std::nullopt, R"([{"id":"x"}])")});
         // The order now has two ids for one row, so the count alone refuses it.
         m.order.push_back("y");
         return m;
       },
       std::string(msg::kOrderCountMismatch)},
      {"order naming one id twice",
       [](const fs::path& r) {
         auto m =
             manifest_of("Team", {write_partition(r, "Team", std::nullopt, R"([{"id":"x"},{"id":"y"}])")});
         // Two ids for two rows pass the count, so the repeat itself has to be noticed: x is named
         // twice and y not at all.
         m.order = {"x", "x"};
         return m;
       },
       std::string(msg::kOrderDuplicateOrUnknown)},
      {"row of show B in the partition of A",
       [](const fs::path& r) {
         return manifest_of("Team",
                            {write_partition(r, "Team", "A", R"([{"id":"x","game_session_id":"B"}])")});
       },
       std::string(msg::kPartitionsDisagreeWithScopes)},
      {"row of show B after one of A in the partition of A",
       [](const fs::path& r) {
         // The first row fits the partition and the second does not, so a check of the first row
         // alone would let this through.
         return manifest_of(
             "Team",
             {write_partition(r, "Team", "A",
                              R"([{"id":"x","game_session_id":"A"},{"id":"y","game_session_id":"B"}])")});
       },
       std::string(msg::kPartitionsDisagreeWithScopes)},
      {"row without show after one of A in the partition of A",
       [](const fs::path& r) {
         return manifest_of(
             "Team", {write_partition(r, "Team", "A", R"([{"id":"x","game_session_id":"A"},{"id":"y"}])")});
       },
       std::string(msg::kPartitionsDisagreeWithScopes)},
      {"row with a number as show after a row of A",
       [](const fs::path& r) {
         // A show that is not a string has an error of its own, and does not count as a row of
         // some other show, even after a row that fits.
         return manifest_of(
             "Team",
             {write_partition(r, "Team", "A",
                              R"([{"id":"x","game_session_id":"A"},{"id":"y","game_session_id":7}])")});
       },
       "Invalid show identifier in game_session_id."},
      {"rows of one show in its partition",
       [](const fs::path& r) {
         return manifest_of(
             "Team",
             {write_partition(r, "Team", "A",
                              R"([{"id":"x","game_session_id":"A"},{"id":"y","game_session_id":"A"}])")});
       },
       ""},
      {"row without show in the partition of A",
       [](const fs::path& r) {
         return manifest_of("Team", {write_partition(r, "Team", "A", R"([{"id":"x"}])")});
       },
       std::string(msg::kPartitionsDisagreeWithScopes)},
      {"row with a number as show",
       [](const fs::path& r) {
         return manifest_of(
             "Team", {write_partition(r, "Team", std::nullopt, R"([{"id":"x","game_session_id":7}])")});
       },
       "Invalid show identifier in game_session_id."},
      {"row of show B in the global partition",
       [](const fs::path& r) {
         // The rule runs one way: a show's partition takes only rows of that show, while the
         // global partition may hold rows that name a show.
         return manifest_of(
             "Team", {write_partition(r, "Team", std::nullopt, R"([{"id":"x","game_session_id":"B"}])")});
       },
       ""},
  };
  for (const auto& c : cases) {
    TempDir root;
    // The build call is an argument, so the files are on disk before the loader starts.
    auto loaded = load_partitions_for_manifest(real(), root.path, "Team", EntityScope::game_session,
                                               c.build(root.path));
    if (c.error.empty()) {
      EXPECT_TRUE(loaded) << c.name << ": " << loaded.error();
    } else {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error(), c.error) << c.name;
    }
  }
}

TEST(GenerationScan, FindsGenerationFilesByNameOnly) {
  // Lower case with hyphens is one accepted spelling. The cases also use upper case without
  // hyphens, braces and the urn:uuid: prefix, and each must be found.
  const std::string gen = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> lay;
    bool found;
  };
  const std::vector<Case> cases = {
      {"empty root", [](const fs::path&) {}, false},
      {"global, no shows folder",
       [&](const fs::path& r) {
         fs::create_directories(r / "global");
         // The content is not JSON and the file is found all the same, as nothing is read from it.
         put(r / "global" / ("Team." + gen + ".json"), "x");
       },
       true},
      {"upper-case uuid",
       [&](const fs::path& r) {
         fs::create_directories(r / "global");
         put(r / "global" / "Team.0F8FAD5BD9CB469FA16570867728950E.json", "");
       },
       true},
      {"a folder with the name counts",
       [&](const fs::path& r) { fs::create_directories(r / "global" / ("Team.{" + gen + "}.json")); }, true},
      {"in a show folder",
       [&](const fs::path& r) {
         fs::create_directories(r / "shows" / "s-41");
         put(r / "shows" / "s-41" / ("Team.urn:uuid:" + gen + ".json"), "");
       },
       true},
      {"other class, global file, backup",
       [&](const fs::path& r) {
         fs::create_directories(r / "global");
         // Teams begins with the letters of Team but lacks the dot after them, so a bare prefix
         // match would wrongly count it. The next three lack a generation, end in something other
         // than .json, or have a middle part that is no uuid.
         put(r / "global" / ("Teams." + gen + ".json"), "");
         put(r / "global" / "Team.json", "[]");
         put(r / "global" / ("Team." + gen + ".json.bak"), "");
         put(r / "global" / "Team.not-a-uuid.json", "");
       },
       false},
      {"show folder behind a link is not searched",
       [&](const fs::path& r) {
         fs::create_directories(r / "elsewhere");
         put(r / "elsewhere" / ("Team." + gen + ".json"), "");
         fs::create_directories(r / "shows");
         // The file behind the link has a name that would count in a real show folder, so the
         // answer false rests on the link not being followed.
         fs::create_directory_symlink(r / "elsewhere", r / "shows" / "s-41");
       },
       false},
  };
  for (const auto& c : cases) {
    TempDir root;
    c.lay(root.path);
    auto found = list_partition_generations(real(), root.path, "Team");
    ASSERT_TRUE(found) << c.name << ": " << found.error();
    EXPECT_EQ(*found, c.found) << c.name;
  }

  TempDir root;
  // Without a show folder there would be no listing below shows to fail.
  fs::create_directories(root.path / "shows" / "s-41");
  files::FaultyFileOps faulty;
  faulty.fail_call(files::FileOp::kListDir, 2, EIO);  // the first show folder
  // A folder that cannot be listed has to be an error; an answer of false would read as no
  // generations present.
  auto failed = list_partition_generations(faulty, root.path, "Team");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Input/output error (os error 5)");
}

TEST(GenerationWrite, CreatesNewFilesOnlyAndSyncsTheirFolder) {
  TempDir dir;
  const fs::path file = dir / "Team.0f8fad5b-d9cb-469f-a165-70867728950e.json";
  // With no failure set, the faulty operations pass calls through and count them.
  files::FaultyFileOps counting;
  ASSERT_TRUE(write_generation_file(counting, file, "[1]"));
  EXPECT_EQ(slurp(file), "[1]");
  EXPECT_EQ(counting.calls(files::FileOp::kFsync), 2);  // the file, then its folder

  // A generation file is not overwritten: the second write fails on the existing name and the
  // first content stays.
  auto again = write_generation_file(real(), file, "[2]");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "File exists (os error 17)");
  EXPECT_EQ(slurp(file), "[1]");

  files::FaultyFileOps faulty;
  // The second sync is the folder's. The content is already written and synced by then, and the
  // write still has to report the failure.
  faulty.fail_call(files::FileOp::kFsync, 2, EIO);
  EXPECT_EQ(
      write_generation_file(faulty, dir / "Team.7c9e6679-7425-40de-944b-e07fc1f90ae7.json", "[]").error(),
      "Input/output error (os error 5)");
}

TEST(SupersededPartitions, DeletesOnlyWhatNothingNamesAndStopsAtAFailure) {
  TempDir root;
  Part kept_by_backup = write_partition(root.path, "Team", std::nullopt, R"([{"id":"a"}])");
  Part still_current = write_partition(root.path, "Team", "A", R"([{"id":"b","game_session_id":"A"}])");
  Part gone = write_partition(root.path, "Team", "B", R"([{"id":"c","game_session_id":"B"}])");
  Part already_missing = write_partition(root.path, "Team", "C", R"([{"id":"d","game_session_id":"C"}])");
  fs::remove(*partition_file_path(root.path, "Team", already_missing));
  // The ids differ from those in the superseded list, so comparing whole parts would miss the
  // match and delete a file still in use; the generation decides.
  Part current_copy = still_current;
  current_copy.ids = {"other"};  // the same generation under the current manifest

  // The missing file stands before gone in the list, so the deletion of gone shows that a file
  // already absent does not stop the run.
  ASSERT_TRUE(delete_superseded_partitions(real(), root.path, "Team", {current_copy},
                                           {kept_by_backup.generation},
                                           {kept_by_backup, still_current, already_missing, gone}));
  EXPECT_TRUE(fs::exists(*partition_file_path(root.path, "Team", kept_by_backup)));
  EXPECT_TRUE(fs::exists(*partition_file_path(root.path, "Team", still_current)));
  EXPECT_FALSE(fs::exists(*partition_file_path(root.path, "Team", gone)));

  Part first = write_partition(root.path, "Team", "D", R"([{"id":"e","game_session_id":"D"}])");
  Part second = write_partition(root.path, "Team", "E", R"([{"id":"f","game_session_id":"E"}])");
  files::FaultyFileOps faulty;
  // The first unlink is refused. The second file must then still exist, which shows that the run
  // ended there and did not go on with the rest.
  faulty.fail_call(files::FileOp::kUnlink, 1, EACCES);
  auto failed = delete_superseded_partitions(faulty, root.path, "Team", {}, {}, {first, second});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Permission denied (os error 13)");
  EXPECT_TRUE(fs::exists(*partition_file_path(root.path, "Team", second)));

  Part bad = first;
  // No path can be formed from this generation, so the call is refused and does not skip the part
  // quietly.
  bad.generation = "x";
  EXPECT_EQ(delete_superseded_partitions(real(), root.path, "Team", {}, {}, {bad}).error(),
            msg::kInvalidManifestPath);
}

TEST(ActiveEntityFile, ListedEntitiesMustHaveTheirFile) {
  TempDir root;
  fs::create_directories(root.path / "index");
  fs::create_directories(root.path / "global");
  const std::set<std::string> listed = {"Team", "AppSettings"};
  // This variable hides the namespace alias fs for plain uses, but a name before :: is looked up
  // among namespaces and types only, so fs::create_directory below still works.
  auto& fs = real();
  EXPECT_EQ(check_active_entity_file(fs, root.path, "Team", true, listed).error(),
            "Saved data Team is missing from the active partitioned layout.");
  EXPECT_TRUE(check_active_entity_file(fs, root.path, "Message", true, listed));  // not listed
  put(root.path / "index" / "Team.json", "[]");
  EXPECT_TRUE(check_active_entity_file(fs, root.path, "Team", true, listed));
  // The flag chooses the folder.
  EXPECT_FALSE(check_active_entity_file(fs, root.path, "Team", false, listed));
  // A folder under the right name does not count as the file, and the answer is the same as for a
  // missing one.
  fs::create_directory(root.path / "global" / "AppSettings.json");
  EXPECT_EQ(check_active_entity_file(fs, root.path, "AppSettings", false, listed).error(),
            "Saved data AppSettings is missing from the active partitioned layout.");
}

// The value sought is A throughout. For the show field a missing or null value is no match, while
// a number is one. For id, only a string other than A rules a row out, so 5, null, an absent id
// and even a row that is a list all match.
TEST(ScopedQuery, MatchRule) {
  struct Case {
    const char* row;
    const char* field;
    bool matches;
  };
  const std::vector<Case> cases = {
      {R"({"id":"x","game_session_id":"A"})", "game_session_id", true},
      {R"({"id":"x","game_session_id":"a"})", "game_session_id", false},
      {R"({"id":"x","game_session_id":7})", "game_session_id", true},
      {R"({"id":"x","game_session_id":null})", "game_session_id", false},
      {R"({"id":"x"})", "game_session_id", false},
      {R"("A")", "game_session_id", false},
      {R"({"id":"A"})", "id", true},
      {R"({"id":"B"})", "id", false},
      {R"({"id":5})", "id", true},
      {R"({"id":null})", "id", true},
      {R"({"name":"A"})", "id", true},
      {R"(["A"])", "id", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(query_row_matches(parse_or_die(c.row), c.field, "A"), c.matches) << c.row << " " << c.field;
}

// Lays out three partitions and an index whose order mixes their rows. Row g1 belongs to show A
// but lies in the global partition, so a query for show A has to read two files. Each test gets
// its own fixture object and with it its own folder.
class ScopedQueryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    global_ = write_partition(root_.path, "Team", std::nullopt,
                              R"([{"id":"g1","game_session_id":"A"},{"id":"g2"}])");
    a_ = write_partition(root_.path, "Team", "A",
                         R"([{"id":"a1","game_session_id":"A"},{"id":"a2","game_session_id":"A"}])");
    b_ = write_partition(root_.path, "Team", "B", R"([{"id":"b1","game_session_id":"B"}])");
    Manifest m = manifest_of("Team", {global_, a_, b_});
    // Neighbours in this order come from different partitions, so joining the files one after
    // another gives a wrong result.
    m.order = {"a2", "b1", "g1", "a1", "g2"};
    write_index(root_.path, m);
  }
  // Takes for granted that the part yields a valid path, as those made in SetUp do.
  fs::path file_of(const Part& p) { return *partition_file_path(root_.path, "Team", p); }

  TempDir root_;
  Part global_, a_, b_;
};

TEST_F(ScopedQueryStore, ReadsOnlyThePartitionsThatCanMatch) {
  // B's file is damaged: a query for show A never opens it.
  put(file_of(b_), "[]");
  // The answer follows the index order a2, b1, g1, a1, g2 with b1 and g2 left out.
  auto rows =
      scoped_manifest_query(real(), root_.path, "Team", EntityScope::game_session, "game_session_id", "A");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, parse_or_die(R"([{"id":"a2","game_session_id":"A"},{"id":"g1","game_session_id":"A"},
                                    {"id":"a1","game_session_id":"A"}])"));
  // The manifest lists the ids of each partition, so a query by id can also pass over B's damaged
  // file.
  auto by_id = scoped_manifest_query(real(), root_.path, "Team", EntityScope::game_session, "id", "g2");
  ASSERT_TRUE(by_id) << by_id.error();
  EXPECT_EQ(*by_id, parse_or_die(R"([{"id":"g2"}])"));
  // A field that is not the class's show key reads every partition, B's too.
  EXPECT_EQ(
      scoped_manifest_query(real(), root_.path, "Team", EntityScope::game_session, "session_id", "A").error(),
      msg::kPartitionChecksumMismatch);
  // Under another scope game_session_id is not the show key, so it narrows nothing and B's damaged
  // file is met.
  EXPECT_EQ(
      scoped_manifest_query(real(), root_.path, "Team", EntityScope::session, "game_session_id", "A").error(),
      msg::kPartitionChecksumMismatch);
}

TEST_F(ScopedQueryStore, AQueryOvertakenByACommitAsksTheNewIndexFile) {
  bool fired = false;
  ptest::HookFileOps racing([&](std::string_view op, const fs::path& path) -> std::optional<int> {
    // Fires at the first look at A's old file, when the query has already read the old index and
    // chosen its partitions.
    if (fired || op != "lstat" || path != file_of(a_)) return std::nullopt;
    // Set before the commit so that it happens once; the second attempt of the query then finds a
    // store at rest.
    fired = true;
    // A save commits a new partition of A and deletes the one the query is opening.
    Part next = write_partition(root_.path, "Team", "A", R"([{"id":"a1","game_session_id":"A","v":2}])");
    Manifest m = manifest_of("Team", {global_, next, b_});
    // The new partition and index are in place before the old file goes, so the index on disk does
    // not name a file already deleted.
    write_index(root_.path, m);
    fs::remove(file_of(a_));
    return std::nullopt;
  });
  auto rows =
      scoped_manifest_query(racing, root_.path, "Team", EntityScope::game_session, "game_session_id", "A");
  // If the hook had not fired, the query would have met no commit and the checks below would prove
  // nothing.
  ASSERT_TRUE(fired);
  ASSERT_TRUE(rows) << rows.error();
  // The result is wholly from the new index: a2 is gone, a1 carries v 2, and the order is g1, a1
  // and no longer a2, g1, a1.
  EXPECT_EQ(*rows,
            parse_or_die(R"([{"id":"g1","game_session_id":"A"},{"id":"a1","game_session_id":"A","v":2}])"));

  // A file that is simply gone stays an error.
  fs::remove(file_of(b_));
  // Here the index has not changed, so reading it again cannot help and the missing file is
  // reported.
  EXPECT_TRUE(is_missing_partition(
      scoped_manifest_query(real(), root_.path, "Team", EntityScope::game_session, "id", "b1").error()));
}

TEST_F(ScopedQueryStore, RefusalsAndMissingFiles) {
  auto& fs = real();
  // One fault in each triple: a slash in the class name, a field that cannot be queried, an empty
  // value.
  for (auto [entity, field, value] :
       {std::tuple{"Te/am", "id", "x"}, std::tuple{"Team", "name", "x"}, std::tuple{"Team", "id", ""}}) {
    EXPECT_EQ(scoped_manifest_query(fs, root_.path, entity, EntityScope::game_session, field, value).error(),
              msg::kInvalidScopedQuery);
  }
  // A class never saved: no index folder at all answers no rows; generation files
  // without an index file refuse.
  TempDir empty;
  EXPECT_EQ(*scoped_manifest_query(fs, empty.path, "Team", EntityScope::game_session, "id", "x"),
            Json::array());
  EXPECT_EQ(*scoped_manifest_query(fs, root_.path, "Message", EntityScope::game_session, "id", "x"),
            Json::array());
  // With the index folder present, leftovers of a lost index file refuse the query.
  put(root_.path / "index" / "Message.json.bak", "[]");
  EXPECT_EQ(scoped_manifest_query(fs, root_.path, "Message", EntityScope::game_session, "id", "x").error(),
            "Saved data " + index_file_path(root_.path, "Message").string() +
                " is missing and recovery files exist.");
  // The generation files of Team stay on disk, so the lost index must not pass for a class that
  // was never saved.
  fs::remove(index_file_path(root_.path, "Team"));
  EXPECT_EQ(scoped_manifest_query(fs, root_.path, "Team", EntityScope::game_session, "id", "x").error(),
            msg::kMissingManifestForPartitions);
}

TEST_F(ScopedQueryStore, RowsTheManifestDoesNotAccountFor) {
  // The same id in two partitions (the query does not load the whole entity).
  Part again = write_partition(root_.path, "Team", "C", R"([{"id":"a1","game_session_id":"C"}])");
  Manifest m = manifest_of("Team", {global_, a_, b_, again});
  // The order names a1 once though two partitions hold it: five ids for six rows.
  m.order = {"a1", "a2", "b1", "g1", "g2"};
  write_index(root_.path, m);
  EXPECT_EQ(scoped_manifest_query(real(), root_.path, "Team", EntityScope::game_session, "id", "a1").error(),
            msg::kDuplicateScopedRecord);
  // A query for show A has no need of C's partition, so it meets a1 once and succeeds with the
  // same manifest.
  EXPECT_TRUE(
      scoped_manifest_query(real(), root_.path, "Team", EntityScope::game_session, "game_session_id", "A"));

  m = manifest_of("Team", {global_, a_, b_});
  // Now a1 is left out. Its row matches a query for show A but has no place in the order, and the
  // query refuses where it could have dropped the row.
  m.order = {"a2", "b1", "g1", "g2"};
  write_index(root_.path, m);
  EXPECT_EQ(
      scoped_manifest_query(real(), root_.path, "Team", EntityScope::game_session, "game_session_id", "A")
          .error(),
      msg::kScopedManifestOmitted);
  // The same manifest still answers for show B, whose only row b1 is named in the order.
  EXPECT_EQ(
      *scoped_manifest_query(real(), root_.path, "Team", EntityScope::game_session, "game_session_id", "B"),
      parse_or_die(R"([{"id":"b1","game_session_id":"B"}])"));
}

}  // namespace
}  // namespace zdz::store
