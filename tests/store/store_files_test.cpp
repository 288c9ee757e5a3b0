// Identifiers, names, the durable replace, backup generations, recovery evidence,
// rotation and the cross-process file lock, on real files in temporary folders.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "core/file_ops_crash.hpp"
#include "core/file_ops_faulty.hpp"
#include "core/uuid.hpp"
#include "store/messages.hpp"
#include "store/store.hpp"
#include "store/store_test_support.hpp"

namespace zdz::store {
namespace {

using namespace zdz::store::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An identifier passes when it has 1 to 96 characters from letters, digits, "-" and "_" and isn't
// a device name. Device names are refused in any letter case but only as the whole text: "con"
// fails while "con-1" and "CONX" pass, and COM5 fails while COM0 and COM10 pass.
TEST(StoreIdentifiers, StoreIdentifierRule) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The two long entries sit on either side of the length limit, 96 and 97. The entry with an
  // accented letter is split into two literals because "\xab" followed directly by "a" would be
  // read as one longer hex escape.
  const std::vector<Case> cases = {
      {"Team", true},
      {"team-says-game", true},
      {"A_b-9", true},
      {"COM0", true},
      {"LPT0", true},
      {"CONX", true},
      {"con-1", true},
      {"COM10", true},
      {std::string(96, 'a'), true},
      {"con", false},
      {"Lpt9", false},
      {"COM5", false},
      {"nul", false},
      {"AUX", false},
      {"prn", false},
      {"", false},
      {std::string(97, 'a'), false},
      {"Team.json", false},
      {"a:b", false},
      {"T\xc3\xab"
       "am",
       false},
      {"a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_store_identifier(c.text), c.ok) << c.text;
}

// An accepted show id becomes a folder name: "s-" followed by two lower-case hex digits for each
// byte, so "abc" (61 62 63) gives "s-616263". The hex form lets ":" be accepted here, although the
// store identifier rule refuses it, because the colon appears in the folder name as 3a.
TEST(StoreIdentifiers, LogicalShowIdRule) {
  struct Case {
    std::string text;
    std::optional<std::string> folder;
  };
  // "a:con" passes since the device-name check looks at the whole id, while plain "con" is refused
  // even though its hex form would be a harmless folder name. The refused ids share one error
  // text.
  const std::vector<Case> cases = {
      {"abc", "s-616263"},          {"a:con", "s-613a636f6e"},
      {"show:1", "s-73686f773a31"}, {"COM0", "s-434f4d30"},
      {"con", std::nullopt},        {"Lpt9", std::nullopt},
      {"", std::nullopt},           {std::string(97, 'a'), std::nullopt},
      {"a b", std::nullopt},        {"a/b", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = validate_logical_show_id(c.text);
    // An empty `folder` means that a refusal is expected, so no separate flag is needed.
    if (c.folder) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.folder);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), msg::kInvalidLogicalShowId);
    }
  }
}

TEST(StoreNames, BackupAndTemporaryNames) {
  fs::path f = "/x/Team.json";
  EXPECT_EQ(first_backup_path(f), "/x/Team.json.bak");
  EXPECT_EQ(second_backup_path(f), "/x/Team.json.bak.1");
  EXPECT_EQ(plain_temp_path(f), "/x/Team.json.tmp");
  // The name's prefix, then a canonical version-4 UUID, then ".tmp".
  auto staged_shape = [](const fs::path& staged, const std::string& prefix) {
    std::string n = staged.string();
    // The length is checked first, which keeps the later substr calls within the string: 36
    // characters of UUID plus the 4 of ".tmp" after the prefix.
    if (n.size() != prefix.size() + 36 + 4 || n.compare(0, prefix.size(), prefix) != 0) return false;
    std::string uuid = n.substr(prefix.size(), 36);
    // Index 14 is the version digit: 8 hex digits, a hyphen, 4 digits and another hyphen come
    // before it.
    return is_canonical_uuid(uuid) && uuid[14] == '4' && n.substr(n.size() - 4) == ".tmp";
  };
  // The staged name replaces the last extension with ".json.<uuid>.tmp" instead of appending to
  // the whole name. "Team.json.bak" therefore gives "Team.json.json.<uuid>.tmp", which can't be
  // mistaken for a staged copy of Team.json itself; the recovery evidence test relies on that
  // difference.
  EXPECT_TRUE(staged_shape(staged_temp_path(f), "/x/Team.json."));
  EXPECT_TRUE(staged_shape(staged_temp_path(first_backup_path(f)), "/x/Team.json.json."));
  EXPECT_TRUE(staged_shape(staged_temp_path(second_backup_path(f)), "/x/Team.json.bak.json."));
  // Two calls for one path must differ, so that two writers staging the same file don't share a
  // temporary.
  EXPECT_NE(staged_temp_path(f), staged_temp_path(f));
}

// ---------------------------------------------------------------------------------------
// The durable replace

TEST(StagedWrite, WritesAndReplacesLeavingNothingBehind) {
  TempDir dir;
  auto target = dir / "Team.json";
  ASSERT_TRUE(write_staged_verified(files::real_file_ops(), target, "[1]"));
  EXPECT_EQ(slurp(target), "[1]");
  // The second write goes over an existing file, the first creates it; both must end with the
  // target as the only name in the folder.
  ASSERT_TRUE(write_staged_verified(files::real_file_ops(), target, "[2]"));
  EXPECT_EQ(slurp(target), "[2]");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"Team.json"});
}

// Each round fails one step of the staged write and then checks three things: the error text, the
// old bytes in the destination, and a folder that holds nothing else. The last check shows that
// the temporary is removed on the error path too.
TEST(StagedWrite, AFailureAtAnyStepLeavesTheDestinationAndNoTemporary) {
  struct Case {
    std::string op;
    int code;
    std::string expected_prefix;
  };
  // The entries follow the order of the steps: create the temporary, write it, sync it, read it
  // back, rename it. Just the rename adds its own prefix to the system's error text; the other
  // four report the bare text first.
  const std::vector<Case> cases = {
      {"open", ENOSPC, "No space left on device"},
      {"write", ENOSPC, "No space left on device"},
      {"fsync", EIO, "Input/output error"},
      {"read", EIO, "Input/output error"},
      {"rename", EACCES, "Atomic store replacement failed: Permission denied"},
  };
  for (const auto& c : cases) {
    // A new folder for each step keeps a leftover of one failure from showing up in the listing of
    // the next.
    TempDir dir;
    auto target = dir / "Team.json";
    spit(target, "[\"old\"]");
    FaultFileOps faulty;
    faulty.fail_nth(c.op, "Team.json", 0, c.code);
    auto r = write_staged_verified(faulty, target, "[\"new\"]");
    ASSERT_FALSE(r) << c.op;
    EXPECT_THAT(r.error(), StartsWith(c.expected_prefix)) << c.op;
    EXPECT_EQ(slurp(target), "[\"old\"]") << c.op;
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"Team.json"}) << c.op;
  }
}

TEST(StagedWrite, ReadBackDifferenceIsRefused) {
  TempDir dir;
  auto target = dir / "Team.json";
  spit(target, "[\"old\"]");
  FaultFileOps faulty;
  // Only reads of names with ".tmp" are altered, so the write itself succeeds and the comparison
  // of the bytes read back with the bytes meant is what must stop the replace before the rename.
  faulty.corrupt_reads_of(".tmp");
  auto r = write_staged_verified(faulty, target, "[\"new\"]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), msg::kStagedVerificationFailed);
  EXPECT_EQ(slurp(target), "[\"old\"]");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"Team.json"});
}

TEST(StagedWrite, FolderSyncIsTheLastStepAndItsFailureIsReported) {
  TempDir dir;
  auto target = dir / "Team.json";
  FaultFileOps faulty;
  std::vector<std::string> calls;
  faulty.set_hook([&](std::string_view op, const fs::path& p) -> std::optional<int> {
    // Nine characters are the length of "Team.json", so a staged name loses its random UUID here
    // and can be looked up below as plain "fsync Team.json".
    calls.push_back(std::string(op) + " " + p.filename().string().substr(0, 9));
    // Comparing with the folder's own path fails its sync alone and lets the temporary's sync
    // through, so the write gets as far as the rename.
    if (op == "fsync" && p == dir.path()) return EIO;
    return std::nullopt;
  });
  auto r = write_staged_verified(faulty, target, "[1]");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("Input/output error"));
  // The rename happened before the folder sync, so the new bytes are in place.
  EXPECT_EQ(slurp(target), "[1]");
  // Without this guard, calls.size() - 2 would wrap round to a huge index if fewer than two calls
  // were recorded.
  ASSERT_GE(calls.size(), 2u);
  // The last two calls are the open and the sync of the folder, so nothing runs after the sync
  // that makes the rename durable.
  EXPECT_EQ(calls[calls.size() - 2].substr(0, 5), "open ");
  EXPECT_EQ(calls.back().substr(0, 6), "fsync ");
  auto rename_at = std::find_if(calls.begin(), calls.end(),
                                [](const std::string& c) { return c.rfind("rename", 0) == 0; });
  // The data has to be synced before the rename. In the other order a power cut could leave the
  // final name pointing at bytes that never reached the disk.
  auto file_sync =
      std::find_if(calls.begin(), calls.end(), [](const std::string& c) { return c == "fsync Team.json"; });
  ASSERT_NE(rename_at, calls.end());
  ASSERT_NE(file_sync, calls.end());
  EXPECT_LT(file_sync - calls.begin(), rename_at - calls.begin());
}

TEST(StagedWrite, LongAndRelativePathsReplaceInTheirFolder) {
  TempDir dir;
  // The path is grown past 300 bytes from parts of 60, so the whole path is long while no single
  // name exceeds what a file system accepts.
  fs::path deep = dir.path();
  while (deep.native().size() < 300) deep /= std::string(60, 'd');
  fs::create_directories(deep);
  auto long_target = deep / "Team.json";
  ASSERT_TRUE(write_staged_verified(files::real_file_ops(), long_target, "[1]"));
  ASSERT_TRUE(write_staged_verified(files::real_file_ops(), long_target, "[2]"));
  EXPECT_EQ(slurp(long_target), "[2]");

  auto old_cwd = fs::current_path();
  // The working folder belongs to the whole process. It is put back before the first assertion on
  // the results, because a failing ASSERT returns at once and would leave later tests in a folder
  // that is about to be deleted.
  fs::current_path(dir.path());
  auto relative = write_staged_verified(files::real_file_ops(), "Rel.json", "[3]");
  // The source and the destination lie in different folders, "a" and "b", which must be refused
  // with the siblings error. Neither folder exists, so this error also has to come before any
  // complaint about missing files.
  auto sibling_refused = replace_store_files_atomically(files::real_file_ops(), "a/x.tmp", "b/x.json");
  fs::current_path(old_cwd);
  ASSERT_TRUE(relative) << relative.error();
  EXPECT_EQ(slurp(dir / "Rel.json"), "[3]");
  ASSERT_FALSE(sibling_refused);
  EXPECT_EQ(sibling_refused.error(), msg::kExpectedSiblings);
}

// ---------------------------------------------------------------------------------------
// Direct writes with backups

TEST(DirectWrite, BackupGenerationsByHardLink) {
  TempDir dir;
  auto& real = files::real_file_ops();
  auto f = dir / "Team.json";
  ASSERT_TRUE(write_entity_file_with_backups(real, f, rows(R"([{"id":"a"}])")));
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"Team.json"});
  // The inode is remembered so that the next step can tell a hard link from a copy with equal
  // bytes.
  ino_t first_inode = inode_of(f);

  ASSERT_TRUE(write_entity_file_with_backups(real, f, rows(R"([{"id":"b"}])")));
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"Team.json", "Team.json.bak"}));
  EXPECT_EQ(slurp(dir / "Team.json.bak"), R"([{"id":"a"}])");
  EXPECT_EQ(inode_of(dir / "Team.json.bak"), first_inode);  // a second name, not a copy

  // The third write moves both generations on: "a" goes from .bak to .bak.1, "b" goes from the
  // file to .bak, and "c" becomes the file.
  ASSERT_TRUE(write_entity_file_with_backups(real, f, rows(R"([{"id":"c"}])")));
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"Team.json", "Team.json.bak", "Team.json.bak.1"}));
  EXPECT_EQ(slurp(f), R"([{"id":"c"}])");
  EXPECT_EQ(slurp(dir / "Team.json.bak"), R"([{"id":"b"}])");
  EXPECT_EQ(slurp(dir / "Team.json.bak.1"), R"([{"id":"a"}])");

  // The same rows again change nothing at all.
  ino_t file_inode = inode_of(f), bak_inode = inode_of(dir / "Team.json.bak");
  ASSERT_TRUE(write_entity_file_with_backups(real, f, rows(R"([{"id":"c"}])")));
  // A replace renames a new file into place and so changes the inode. Equal inodes prove that no
  // write took place, which comparing the bytes alone could not show.
  EXPECT_EQ(inode_of(f), file_inode);
  EXPECT_EQ(inode_of(dir / "Team.json.bak"), bak_inode);
  EXPECT_EQ(slurp(dir / "Team.json.bak.1"), R"([{"id":"a"}])");
}

TEST(DirectWrite, DamagedFilesAndEvidence) {
  auto& real = files::real_file_ops();
  {
    // A damaged first backup does not block; the second keeps its content.
    TempDir dir;
    spit(dir / "Team.json", "[1]");
    spit(dir / "Team.json.bak", "garbage");
    spit(dir / "Team.json.bak.1", "[0]");
    // The current [1] takes the place of the garbage in .bak. The garbage is not moved on to
    // .bak.1, so the last readable older generation, [0], isn't lost to it.
    ASSERT_TRUE(write_entity_file_with_backups(real, dir / "Team.json", rows("[2]")));
    EXPECT_EQ(slurp(dir / "Team.json"), "[2]");
    EXPECT_EQ(slurp(dir / "Team.json.bak"), "[1]");
    EXPECT_EQ(slurp(dir / "Team.json.bak.1"), "[0]");
  }
  {
    // A damaged current file is never overwritten here.
    TempDir dir;
    // This is valid JSON but an object and not an array of rows, so it counts as damaged just as
    // broken text would.
    spit(dir / "Team.json", "{\"not\":\"rows\"}");
    auto r = write_entity_file_with_backups(real, dir / "Team.json", rows("[2]"));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("Saved data " + (dir / "Team.json").string() + " is unreadable: "));
    EXPECT_EQ(slurp(dir / "Team.json"), "{\"not\":\"rows\"}");
  }
  {
    // A missing file with a backup beside it needs a repair first.
    TempDir dir;
    spit(dir / "Team.json.bak", "[1]");
    auto r = write_entity_file_with_backups(real, dir / "Team.json", rows("[2]"));
    // Saving here would create a fresh Team.json beside the backup and hide that the earlier file
    // was lost, so the write is refused and the file stays absent.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Repair " + (dir / "Team.json").string() + " before saving.");
    EXPECT_FALSE(fs::exists(dir / "Team.json"));
  }
  {
    // Without hard links the backup is written as a copy.
    TempDir dir;
    spit(dir / "Team.json", "[1]");
    FaultFileOps no_links;
    no_links.set_hook([](std::string_view op, const fs::path&) -> std::optional<int> {
      return op == "link" ? std::optional<int>(EPERM) : std::nullopt;
    });
    ASSERT_TRUE(write_entity_file_with_backups(no_links, dir / "Team.json", rows("[2]")));
    EXPECT_EQ(slurp(dir / "Team.json.bak"), "[1]");
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"Team.json", "Team.json.bak"}));
  }
}

// ---------------------------------------------------------------------------------------
// Reading and recovery evidence

TEST(RecoveryEvidence, WhatAMissingFileMeans) {
  // A fixed UUID that the cases below spell in several ways to build staged names.
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string name;
    std::string file;
    // Pairs of file name and content to put in the folder before reading. The file under test is
    // never among them.
    std::vector<std::pair<std::string, std::string>> present;
    bool missing_with_evidence;
  };
  // A missing file counts as lost when a backup or a temporary of it exists; the UUID may be
  // hyphenated, plain hex, braced or a urn. GameSession has one more source: a row in team.json or
  // HopperState.json, in any letter case, with a non-empty text game_session_id shows that
  // sessions once existed. A trace file that can't be parsed proves nothing.
  const std::vector<Case> cases = {
      {"empty folder", "Team.json", {}, false},
      {"first backup", "Team.json", {{"Team.json.bak", "[]"}}, true},
      {"second backup", "Team.json", {{"Team.json.bak.1", "[]"}}, true},
      {"plain temporary", "Team.json", {{"Team.json.tmp", ""}}, true},
      {"staged temporary", "Team.json", {{"Team.json." + uuid + ".tmp", "[1]"}}, true},
      {"staged, plain hex upper case",
       "Team.json",
       {{"Team.json.0F8FAD5BD9CB469FA16570867728950E.tmp", ""}},
       true},
      {"staged, braced", "Team.json", {{"Team.json.{" + uuid + "}.tmp", ""}}, true},
      {"staged, urn", "Team.json", {{"Team.json.urn:uuid:" + uuid + ".tmp", ""}}, true},
      {"backup's staged temporary", "Team.json", {{"Team.json.json." + uuid + ".tmp", ""}}, false},
      {"not a uuid", "Team.json", {{"Team.json.notauuid.tmp", ""}}, false},
      {"other class", "Team.json", {{"Player.json.bak", "[]"}}, false},
      {"show trace in team.json", "GameSession.json", {{"team.json", R"([{"game_session_id":"s1"}])"}}, true},
      {"show trace in TEAM.JSON",
       "GameSession.json",
       {{"TEAM.JSON", R"([1,{"game_session_id":"s1"}])"}},
       true},
      {"show trace in HopperState",
       "GameSession.json",
       {{"HopperState.json", R"([{"game_session_id":"x"}])"}},
       true},
      {"empty show id", "GameSession.json", {{"team.json", R"([{"game_session_id":""}])"}}, false},
      {"show id not text", "GameSession.json", {{"team.json", R"([{"game_session_id":5}])"}}, false},
      {"damaged trace file", "GameSession.json", {{"team.json", R"([{"game_session_id":"s1"})"}}, false},
      {"trace in another class",
       "GameSession.json",
       {{"Player.json", R"([{"game_session_id":"s1"}])"}},
       false},
      {"other GameSession file", "GameSession.json", {{"gamesession-old.json", "x"}}, true},
      {"GameSession backup", "GameSession.json", {{"GameSession.json.bak", "[]"}}, true},
      {"team trace for Team itself",
       "Team.json",
       {{"hopperstate.json", R"([{"game_session_id":"s1"}])"}},
       false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [name, bytes] : c.present) spit(dir / name, bytes);
    auto r = read_entity_rows(files::real_file_ops(), dir / c.file);
    if (c.missing_with_evidence) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), "Saved data " + (dir / c.file).string() + " is missing and recovery files exist.")
          << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      // Without evidence a missing file is simply a class with no rows yet, read as an empty array
      // and not as an error.
      EXPECT_EQ(*r, Json::array()) << c.name;
    }
  }
}

TEST(RecoveryEvidence, OnlyRegularFilesCountAndOrphansComeOldestFirst) {
  TempDir dir;
  const std::string a = "Team.json.00000000-0000-4000-8000-00000000000a.tmp";
  const std::string b = "Team.json.00000000-0000-4000-8000-00000000000b.tmp";
  const std::string c = "Team.json.00000000-0000-4000-8000-00000000000c.tmp";
  for (const auto& n : {a, b, c}) spit(dir / n, "");
  // Sets the access and modification times to fixed seconds, so that the order doesn't depend on
  // how fast the files were created. The ASSERT inside ends this lambda only, not the test.
  auto set_mtime = [&](const std::string& n, int seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / n).c_str(), times, 0), 0);
  };
  // The times contradict the alphabet on purpose: by name the order is a, b, c, by age it is b
  // (1000), c (2000), a (3000).
  set_mtime(a, 3000);
  set_mtime(b, 1000);
  set_mtime(c, 2000);
  // The name has the form of a staged temporary, but it is a folder and must be left out of the
  // list.
  fs::create_directory(dir / "Team.json.00000000-0000-4000-8000-00000000000d.tmp");
  auto listed = list_recovery_candidates(files::real_file_ops(), dir / "Team.json");
  ASSERT_TRUE(listed);
  // The three fixed names lead the list although none of them was created here. A caller must
  // therefore check that a candidate exists before using it; only the staged names come from
  // reading the folder.
  std::vector<fs::path> expected = {
      dir / "Team.json.bak", dir / "Team.json.bak.1", dir / "Team.json.tmp", dir / b, dir / c, dir / a};
  EXPECT_EQ(*listed, expected);

  // A link or a folder in a candidate's place is no evidence.
  TempDir other;
  fs::create_directory(other / "Team.json.bak");
  // The link's target doesn't exist either, but the name itself does, so a check for existing
  // names alone would wrongly count it.
  fs::create_symlink(other / "elsewhere", other / "Team.json.tmp");
  auto evidence = has_recovery_evidence(files::real_file_ops(), other / "Team.json");
  ASSERT_TRUE(evidence);
  EXPECT_FALSE(*evidence);
}

TEST(ReadingEntityFiles, RowsErrorsAndBackupBytes) {
  TempDir dir;
  auto& real = files::real_file_ops();
  // The odd spacing lets the later check of `last_written` tell the file's raw bytes from rows
  // written out again.
  spit(dir / "Team.json", " [ {\"id\" : \"a\"} , 2 ] ");
  auto r = read_entity_rows(real, dir / "Team.json");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, rows(R"([{"id":"a"},2])"));

  spit(dir / "Bad.json", "{}");
  auto bad = read_entity_rows(real, dir / "Bad.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Saved data " + (dir / "Bad.json").string() +
                             " is unreadable: invalid type: map, expected a sequence.");

  // A missing folder is an error of its own. Treating it like a missing file would answer with an
  // empty array and hide a wrong store path.
  auto gone = read_entity_rows(real, dir / "no-such-folder" / "Team.json");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), msg::kMissingStoreDirectory);

  // The first backup seeds the cache only when it reads as rows.
  spit(dir / "Team.json.bak", "[1]");
  auto loaded = read_entity_file_with_backups(real, dir / "Team.json");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->last_written, " [ {\"id\" : \"a\"} , 2 ] ");
  EXPECT_EQ(loaded->backup_bytes, "[1]");
  // The damaged backup leaves `backup_bytes` empty while the load itself succeeds, since the
  // current file is still good.
  spit(dir / "Team.json.bak", "[1");
  loaded = read_entity_file_with_backups(real, dir / "Team.json");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->backup_bytes);
  // A first backup that holds the file's very bytes is held once, with them.
  spit(dir / "Team.json.bak", " [ {\"id\" : \"a\"} , 2 ] ");
  loaded = read_entity_file_with_backups(real, dir / "Team.json");
  ASSERT_TRUE(loaded);
  // Equal contents would not be enough here: both fields must refer to the same buffer, so that a
  // large file isn't kept in memory twice.
  EXPECT_TRUE(loaded->backup_bytes.shares(loaded->last_written));
}

// ---------------------------------------------------------------------------------------
// Saving a cached entity: rotation at most once a minute

TEST(SaveFileEntity, RotatesAtMostOncePerMinute) {
  TempDir dir;
  ManualClock clock(1'000'000);
  StoreEnv env;
  env.clock = &clock;
  auto f = dir / "Team.json";
  // One state is carried through the whole test. It holds the last bytes written and the time of
  // the last rotation, from which the next save decides what to do.
  FileState state;
  // Nothing existed before the first save, so there is nothing to back up and no rotation time is
  // set. That makes the next save due for a rotation whatever the clock says.
  ASSERT_TRUE(save_file_entity(env, f, rows("[1]"), state));
  EXPECT_FALSE(fs::exists(dir / "Team.json.bak"));
  EXPECT_EQ(state.last_written, "[1]");
  EXPECT_FALSE(state.rotated_at);

  ASSERT_TRUE(save_file_entity(env, f, rows("[2]"), state));  // first rotation
  EXPECT_EQ(slurp(dir / "Team.json.bak"), "[1]");
  EXPECT_FALSE(fs::exists(dir / "Team.json.bak.1"));

  // At 59 seconds the file is replaced but .bak stays [1]. The overwritten [2] therefore ends up
  // in no backup.
  clock.advance(std::chrono::seconds(59));
  ASSERT_TRUE(save_file_entity(env, f, rows("[3]"), state));  // too soon
  EXPECT_EQ(slurp(f), "[3]");
  EXPECT_EQ(slurp(dir / "Team.json.bak"), "[1]");

  // Exactly 60 seconds after the rotation the next one is due: .bak's [1] moves to .bak.1 and the
  // file's [3] becomes .bak.
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(save_file_entity(env, f, rows("[4]"), state));
  EXPECT_EQ(slurp(f), "[4]");
  EXPECT_EQ(slurp(dir / "Team.json.bak"), "[3]");
  EXPECT_EQ(slurp(dir / "Team.json.bak.1"), "[1]");

  ino_t before = inode_of(f);
  ASSERT_TRUE(save_file_entity(env, f, rows("[4]"), state));  // unchanged bytes
  EXPECT_EQ(inode_of(f), before);
}

TEST(SaveFileEntity, FailedRotationWritesNothingAndKeepsState) {
  TempDir dir;
  FaultFileOps faulty;
  StoreEnv env;
  env.files = &faulty;
  auto f = dir / "Team.json";
  FileState state;
  ASSERT_TRUE(save_file_entity(env, f, rows("[1]"), state));
  ASSERT_TRUE(save_file_entity(env, f, rows("[2]"), state));  // .bak = [1]
  state.rotated_at.reset();                                   // due again
  // A copy from before the failing save, to compare the remembered bytes with afterwards.
  FileState before = state;
  // The fault hits the move to the second backup, the rotation's part that comes before the main
  // file is touched. The file must still read [2], so a failed backup can't cost the only good
  // copy.
  faulty.fail_nth("rename", "Team.json.bak.1", 0, ENOSPC);
  auto r = save_file_entity(env, f, rows("[3]"), state);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("No space left on device"));
  EXPECT_EQ(slurp(f), "[2]");
  EXPECT_EQ(state.last_written, before.last_written);
  EXPECT_EQ(state.backup_bytes, before.backup_bytes);
  // The rotation time stays unset, so the next save tries the rotation again instead of waiting
  // out a minute.
  EXPECT_FALSE(state.rotated_at);
}

// ---------------------------------------------------------------------------------------
// File locks across processes

struct Pipe {
  // The value -1 marks an end that was not opened, and the destructor skips it.
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // One byte is one signal: send() puts it in, and wait() blocks in the other process until it
  // arrives.
  void send() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
  void wait() {
    char c;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
  }
};

// A child process that takes the lock, says so, and holds it until told or for `hold`.
pid_t hold_lock_in_child(const fs::path& file, Pipe& locked, Pipe& release) {
  // Both pipes are created before the fork, so parent and child share them: the child signals on
  // `locked` and the parent on `release`.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto held = lock_entity_file(StoreEnv{}, file);
    // _exit ends the child without running destructors or the test framework's shutdown. Otherwise
    // the child's copy of TempDir could delete the folder that the parent is still using.
    if (!held) ::_exit(2);
    locked.send();
    release.wait();
    ::_exit(0);
  }
  return pid;
}

TEST(EntityFileLock, ExcludesAnotherProcessUntilTheDeadline) {
  TempDir dir;
  auto file = dir / "Team.json";
  Pipe locked, release;
  pid_t child = hold_lock_in_child(file, locked, release);
  ASSERT_GT(child, 0);
  // Waiting for the child's signal makes sure that it holds the lock before the parent tries;
  // otherwise the parent could win the race.
  locked.wait();

  ManualClock clock;
  std::vector<std::chrono::milliseconds> sleeps;
  StoreEnv env;
  env.clock = &clock;
  // Each pretended sleep moves the manual clock on by the same amount, so the deadline is reached
  // without any real waiting.
  env.sleep = [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    clock.advance(d);
  };
  auto r = lock_entity_file(env, file);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("Cannot lock " + file.string() + ": "));
  EXPECT_EQ(sleeps.size(), 250u);  // 5 s in 20 ms steps
  EXPECT_TRUE(
      std::all_of(sleeps.begin(), sleeps.end(), [](auto d) { return d == std::chrono::milliseconds(20); }));
  // The lock is taken on a file of its own under .locks. A lock on Team.json would stay with the
  // old inode once a replace renames a new file into place.
  EXPECT_TRUE(fs::is_regular_file(dir / ".locks" / "Team.json"));

  release.send();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The lock file is still there after the holder has ended. Its mere existence doesn't block;
  // only a living holder does.
  EXPECT_TRUE(lock_entity_file(env, file));
}

TEST(EntityFileLock, WaitsForAHolderThatLetsGoOrDies) {
  TempDir dir;
  auto file = dir / "Team.json";
  {
    Pipe locked, release;
    pid_t child = hold_lock_in_child(file, locked, release);
    locked.wait();
    // The holder lets go only once the waiter has found the lock taken and pauses
    // between its attempts.
    int pauses = 0;
    StoreEnv env;
    // The release is sent from the first pause, which happens only after a failed attempt. This
    // proves that the waiter tries again, without relying on timing.
    env.sleep = [&](std::chrono::milliseconds) {
      if (pauses++ == 0) release.send();
      std::this_thread::yield();
    };
    auto r = lock_entity_file(env, file);
    ASSERT_TRUE(r) << r.error();
    EXPECT_GE(pauses, 1);
    ::waitpid(child, nullptr, 0);
  }
  {
    // This holder is killed and never releases by itself. The system drops a dead process's lock,
    // and the waitpid before the next attempt makes sure that the process is really gone.
    Pipe locked, release;
    pid_t child = hold_lock_in_child(file, locked, release);
    locked.wait();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(lock_entity_file(StoreEnv{}, file));
  }
}

// "Team.json" has no parent folder to put .locks in, and "/tmp/" ends in a slash and so has no
// file name. Each is refused with its own message instead of locking a made-up path.
TEST(EntityFileLock, PathsWithoutFolderOrName) {
  auto no_dir = lock_entity_file(StoreEnv{}, "Team.json");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), msg::kMissingEntityDirectory);
  auto no_name = lock_entity_file(StoreEnv{}, "/tmp/");
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error(), msg::kMissingEntityName);
}

// ---------------------------------------------------------------------------------------
// Crashes: a child killed before each file call of a durable replace

// Runs the replace in a child killed just before its `kill_at`-th file call; true when
// the child got through without reaching it.
bool replace_in_child_killed_at(const fs::path& target, const std::string& bytes, int kill_at) {
  pid_t pid = ::fork();
  if (pid == 0) {
    FaultFileOps dying;
    int calls = 0;
    dying.set_hook([&](std::string_view, const fs::path&) -> std::optional<int> {
      // The count starts at 0, so kill_at 0 dies before the first file call. SIGKILL can't be
      // caught, so no cleanup runs in the child, just as in a real crash.
      if (calls++ == kill_at) ::kill(::getpid(), SIGKILL);
      return std::nullopt;
    });
    auto r = write_staged_verified(dying, target, bytes);
    ::_exit(r ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An end by signal means that the kill point was reached. If the child exits normally instead,
  // the replace must have succeeded; status 3 would mean that it returned an error.
  if (WIFSIGNALED(status)) return false;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return true;
}

TEST(CrashDuringReplace, AnExistingFileIsOldOrNewNeverTorn) {
  TempDir dir;
  auto target = dir / "Team.json";
  const std::string old_bytes = R"([{"id":"old"}])";
  const std::string new_bytes = R"([{"id":"new","more":"x"}])";
  bool saw_old = false, saw_new = false;
  // The kill point moves one call further each round until a child gets through, so the test
  // needn't know how many calls a replace makes. The limit of 100 stops the loop if no child
  // finishes.
  for (int k = 0;; ++k) {
    ASSERT_LT(k, 100);
    spit(target, old_bytes);
    bool finished = replace_in_child_killed_at(target, new_bytes, k);
    auto on_disk = slurp(target);
    ASSERT_TRUE(on_disk == old_bytes || on_disk == new_bytes) << "killed before call " << k;
    auto read = read_entity_rows(files::real_file_ops(), target);
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(*read == rows(old_bytes) || *read == rows(new_bytes));
    saw_old = saw_old || on_disk == old_bytes;
    saw_new = saw_new || on_disk == new_bytes;
    // A killed child leaves its temporary behind. It is removed so that the next round again
    // starts with the old file alone.
    for (const auto& name : listing(dir.path()))
      if (name != "Team.json") fs::remove(dir / name);
    if (finished) break;
  }
  // Seeing the old bytes shows that some kill came before the rename. The new bytes are seen at
  // the latest in the round that finishes.
  EXPECT_TRUE(saw_old);
  EXPECT_TRUE(saw_new);
}

TEST(CrashDuringReplace, ANewFileKilledBeforeTheRenameLeavesEvidence) {
  const std::string new_bytes = R"([{"id":"new"}])";
  bool saw_evidence = false;
  for (int k = 0;; ++k) {
    ASSERT_LT(k, 100);
    // A new folder each round matters here, because a leftover temporary would count as evidence
    // for the next kill point.
    TempDir dir;
    auto target = dir / "Team.json";
    bool finished = replace_in_child_killed_at(target, new_bytes, k);
    auto read = read_entity_rows(files::real_file_ops(), target);
    // Three states are possible: the rename happened and the file is complete; nothing was created
    // yet and the class reads as empty; or a temporary is left behind, and reading must report a
    // loss instead of an empty class.
    if (fs::exists(target)) {
      EXPECT_EQ(slurp(target), new_bytes);
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, rows(new_bytes));
    } else if (listing(dir.path()).empty()) {
      ASSERT_TRUE(read);  // killed before anything was created
      EXPECT_EQ(*read, Json::array());
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), "Saved data " + target.string() + " is missing and recovery files exist.");
      saw_evidence = true;
      // It stays so until a repair: reading again answers the same.
      auto again = read_entity_rows(files::real_file_ops(), target);
      ASSERT_FALSE(again);
    }
    if (finished) break;
  }
  EXPECT_TRUE(saw_evidence);
}

// A power cut: every call from the k-th on is lost, then what was durable comes back.
TEST(CrashDuringReplace, APowerCutKeepsOldOrNewAndASuccessLasts) {
  const std::string old_bytes = R"([{"id":"old"}])";
  const std::string new_bytes = R"([{"id":"new"}])";
  bool saw_new_after_success = false;
  for (int k = 1;; ++k) {
    ASSERT_LT(k, 100);
    TempDir dir;
    auto target = dir / "Team.json";
    // The old bytes are written before the crash layer takes over the folder, so they belong to
    // the starting state that a power cut must not lose.
    spit(target, old_bytes);
    auto crash = files::CrashFileOps::over(dir.path());
    ASSERT_TRUE(crash);
    // The failing layer lies on top of the crash layer: from the k-th call on, calls end with EIO
    // before they reach it.
    files::FaultyFileOps cut(**crash);
    cut.fail_from(files::FileOp::kAny, k, EIO);
    auto r = write_staged_verified(cut, target, new_bytes);
    ASSERT_TRUE((*crash)->crash());
    auto on_disk = slurp(target);
    ASSERT_TRUE(on_disk == old_bytes || on_disk == new_bytes) << "cut at call " << k;
    // The first success ends the loop. Up to there either content is allowed after the cut, but
    // once success was reported only the new bytes are.
    if (r) {
      EXPECT_EQ(on_disk, new_bytes) << "a reported success must survive the cut";
      saw_new_after_success = true;
      break;
    }
  }
  EXPECT_TRUE(saw_new_after_success);
}

}  // namespace
}  // namespace zdz::store
