// The class table, the entity name rule, the instance lock across processes, the
// recovery services of a never-recovered installation and the entity file paths.

#include "local_store/local_store.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "local_store/local_store_test_support.hpp"
#include "local_store/messages.hpp"
#include "store/store.hpp"
#include "store/store_test_support.hpp"

namespace zdz::local_store {
namespace {

using store::testing::TempDir;
using testing::hold_instance_lock;
using testing::Pipe;
using ::testing::StartsWith;

// Keys are compared byte by byte, so capital letters sort before small ones. That is why the first
// key starts with "A" and the last is the lowercase "team-says-game".
TEST(EntityScopeTable, TheFixedClasses) {
  auto table = entity_scope_table();
  ASSERT_EQ(table.size(), 120u);
  EXPECT_EQ(table.begin()->first, "AppSettings");
  EXPECT_EQ(table.rbegin()->first, "team-says-game");
  EXPECT_EQ(table.at("GameSession"), EntityScope::global);
  EXPECT_EQ(table.at("PackPointsSession"), EntityScope::game_else_session);
  EXPECT_EQ(table.at("Team"), EntityScope::game_session);
  EXPECT_EQ(table.at("speed-stack-game"), EntityScope::game_session);
  // Lookup is case-sensitive: "Team" is a class, "team" and "TEAM" are not. count() is used
  // because at() would throw for a missing key.
  EXPECT_EQ(table.count("team"), 0u);
  EXPECT_EQ(table.count("TEAM"), 0u);
  // 53 + 66 + 1 = 120, the table size above. A class moved from one scope to another keeps the
  // size but changes two of these counts.
  std::map<int, int> per_code;
  for (const auto& [name, code] : table) {
    ++per_code[static_cast<int>(code)];
    // A class name also becomes a file name, such as GameSession.json, so it has to satisfy the
    // store's own identifier rule too.
    EXPECT_TRUE(store::validate_store_identifier(name)) << name;
  }
  EXPECT_EQ(per_code, (std::map<int, int>{{0, 53}, {1, 66}, {4, 1}}));
}

TEST(EntityName, TrimmedAndChecked) {
  struct Case {
    std::string name;
    std::optional<std::string> accepted;
  };
  // Outer white space is trimmed before the check, while a space inside the name refuses it. The
  // length limit lies between 96 and 97 characters. The literal with the two-byte letter is split
  // because a hex escape takes as many hex digits as follow it: the "a" of "am" would otherwise be
  // read as part of \xab.
  const std::vector<Case> cases = {
      {"Team", "Team"},
      {"  Team\t", "Team"},
      {"\xe3\x80\x80Team\xc2\xa0", "Team"},  // ideographic and no-break spaces
      {"team-says_game9", "team-says_game9"},
      {"con", "con"},
      {std::string(96, 'a'), std::string(96, 'a')},
      {"Team.json", std::nullopt},
      {"T\xc3\xab"
       "am",
       std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"a b", std::nullopt},
      {std::string(97, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = validate_entity_name(c.name);
    if (c.accepted) {
      // The assertion has to stop the test here, since the next line dereferences the result.
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, *c.accepted);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), msg::kInvalidEntityName);
    }
  }
}

const std::string kRefused =
    "Another Zideruduzu instance or a folder permission is preventing local storage: ";

// The lock has to work between processes as well as inside one, so a forked child is the first
// holder and the two pipes fix the order of the steps.
TEST(InstanceLock, OneHolderAtATime) {
  TempDir dir;
  Pipe locked, release;
  pid_t child = hold_instance_lock(dir.path(), locked, release);
  // The child writes its byte after it has the lock. Without this wait the parent could try first
  // and win.
  locked.wait();
  auto refused = acquire_instance_lock(files::real_file_ops(), dir.path());
  ASSERT_FALSE(refused);
  // The attempt answers at once instead of waiting for the holder. Error 11 is EAGAIN on Linux,
  // appended to the common prefix.
  EXPECT_EQ(refused.error(), kRefused + "Resource temporarily unavailable (os error 11)");
  // The child leaves through _exit, which runs no destructors, so its lock ends with the process.
  // Reaping it with waitpid makes sure that has happened before the next attempt.
  release.send();
  ::waitpid(child, nullptr, 0);

  // The result is kept in a variable because the lock lives as long as it does. The second attempt
  // below needs it still held.
  auto mine = acquire_instance_lock(files::real_file_ops(), dir.path());
  ASSERT_TRUE(mine);
  EXPECT_TRUE(fs::is_regular_file(dir / ".zideruduzu-instance.lock"));
  EXPECT_EQ(fs::file_size(dir / ".zideruduzu-instance.lock"), 0u);
  // A second hold in the same process is refused too.
  EXPECT_FALSE(acquire_instance_lock(files::real_file_ops(), dir.path()));

  // Taking the lock does not create the folder. A missing one gives the same prefix with error 2,
  // ENOENT.
  auto missing = acquire_instance_lock(files::real_file_ops(), dir / "no-such-folder");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kRefused + "No such file or directory (os error 2)");
}

// The resolver counts its calls, which shows whether a later request reuses the first outcome or
// works it out again.
TEST(NeverRecoveredServices, TakeTheInstanceLockOnceAndKeepTheOutcome) {
  TempDir roaming;
  int resolved = 0;
  auto services = never_recovered_services(files::real_file_ops(), [&]() -> Result<fs::path> {
    ++resolved;
    return roaming.path();
  });
  EXPECT_FALSE(services->current_storage_mode());
  ASSERT_TRUE(services->ensure_recovery_initialized());
  ASSERT_TRUE(services->ensure_recovery_initialized());
  EXPECT_EQ(*services->resolve_recovery_data_dir(), roaming.path());
  // Two initializations and one folder query together ran the resolver once.
  EXPECT_EQ(resolved, 1);
  // The services made this folder themselves, as the lock alone would fail on a missing one.
  EXPECT_TRUE(fs::is_directory(roaming / "local-first"));
  // The lock is held: another holder is refused while the services live.
  EXPECT_FALSE(acquire_instance_lock(files::real_file_ops(), roaming / "local-first"));
  // The services own the lock, so destroying them frees it for the next holder in the same
  // process.
  services.reset();
  EXPECT_TRUE(acquire_instance_lock(files::real_file_ops(), roaming / "local-first"));
}

TEST(NeverRecoveredServices, ARefusedLockIsTheAnswerForTheWholeRun) {
  TempDir roaming;
  // The child locks this folder before any services exist, so the test has to create it.
  fs::create_directory(roaming / "local-first");
  Pipe locked, release;
  pid_t child = hold_instance_lock(roaming / "local-first", locked, release);
  locked.wait();
  auto services =
      never_recovered_services(files::real_file_ops(), [&]() -> Result<fs::path> { return roaming.path(); });
  auto first = services->ensure_recovery_initialized();
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error(), StartsWith(kRefused));
  release.send();
  ::waitpid(child, nullptr, 0);
  // The child is gone and the lock is free by now, yet the first refusal comes back: the outcome
  // is stored and not tried again.
  auto later = services->ensure_recovery_initialized();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), first.error());

  // A failure to find the folder is passed on as it is, without the prefix of a refused lock.
  auto no_folder =
      never_recovered_services(files::real_file_ops(), [] { return Result<fs::path>(fail("No home.")); });
  EXPECT_EQ(no_folder->ensure_recovery_initialized().error(), "No home.");
}

// The recovery services of a run started in a recovery mode.
class ModeServices final : public RecoveryServices {
 public:
  ModeServices(std::string mode, fs::path root) : mode_(std::move(mode)), root_(std::move(root)) {}
  // Succeeds without taking a lock, so these services can share a folder with others that hold it.
  Result<void> ensure_recovery_initialized() override { return {}; }
  std::optional<std::string> current_storage_mode() override { return mode_; }
  Result<fs::path> resolve_recovery_data_dir() override { return root_; }

 private:
  std::string mode_;
  fs::path root_;
};

TEST(StoreFolders, EntityFilePathsOfThePartitionedAndTheFlatStore) {
  TempDir roaming;
  auto services =
      never_recovered_services(files::real_file_ops(), [&]() -> Result<fs::path> { return roaming.path(); });
  // The host gets a plain pointer to the services, which therefore have to outlive it.
  StoreHost standard{std::string(kStandardIdentity), [&]() -> Result<fs::path> { return roaming.path(); },
                     services.get()};
  EXPECT_TRUE(is_replica_profile(standard));
  EXPECT_FALSE(storage_mode_is_flat(standard));
  EXPECT_EQ(*store_data_root(standard), roaming.path());
  // Only a global class has a file of its own in the partitioned store.
  EXPECT_EQ(store_root_paths(standard, "GameSession"),
            roaming / "local-first-v2" / "global" / "GameSession.json");
  EXPECT_EQ(store_root_paths(standard, "  AppSettings "),
            roaming / "local-first-v2" / "global" / "AppSettings.json");
  EXPECT_FALSE(store_root_paths(standard, "Team"));
  // No path is the answer for three different reasons: "Team" is split by show, "NoSuchClass" is
  // not in the table, and "Team.json" breaks the name rule.
  EXPECT_FALSE(store_root_paths(standard, "NoSuchClass"));
  EXPECT_FALSE(store_root_paths(standard, "Team.json"));

  // A run started in the recovery mode "flat" keeps the flat store, "split" does not.
  ModeServices flat_mode("flat", roaming.path());
  StoreHost flat_standard{std::string(kStandardIdentity),
                          [&]() -> Result<fs::path> { return roaming.path(); }, &flat_mode};
  EXPECT_TRUE(storage_mode_is_flat(flat_standard));
  EXPECT_FALSE(is_replica_profile(flat_standard));
  // The identity and folder are the same as above and just the mode differs. In the flat store
  // each show's teams share one file, so "Team" now has a path.
  EXPECT_EQ(store_root_paths(flat_standard, "  Team "), roaming / "local-first" / "Team.json");
  ModeServices split_mode("split", roaming.path());
  // The resolver is an empty function, and calling it would throw. The profile is thus decided
  // from the identity and the mode alone.
  EXPECT_TRUE(is_replica_profile(StoreHost{std::string(kStandardIdentity), {}, &split_mode}));

  TempDir other_roaming;
  StoreHost other{"com.example.test", [&]() -> Result<fs::path> { return other_roaming.path(); }, nullptr};
  EXPECT_FALSE(is_replica_profile(other));
  EXPECT_EQ(store_root_paths(other, "Team"), other_roaming / "local-first" / "Team.json");
  EXPECT_FALSE(fs::exists(other_roaming / "local-first"));  // nothing touched

  StoreHost lost{"com.example.test", [] { return Result<fs::path>(fail("No home.")); }, nullptr};
  // The path query drops the reason for a failure. A caller who needs the text has to ask
  // store_data_root, as the next line does.
  EXPECT_FALSE(store_root_paths(lost, "Team"));
  EXPECT_EQ(store_data_root(lost).error(), "No home.");
}

}  // namespace
}  // namespace zdz::local_store
