// Registration files: the compact record, the write through "{id}.tmp" under faults,
// the strict read and the listing's names, consistency and order.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_ops_crash.hpp"
#include "core/file_ops_faulty.hpp"
#include "core/file_ops_forwarding.hpp"
#include "core/files_util.hpp"
#include "local_games/fixture.hpp"
#include "local_games/local_game_registrations.hpp"
#include "local_games/messages.hpp"

namespace {

using namespace zdz::local_games;
using namespace zdz::local_games::testing;
using zdz::files::FaultyFileOps;
using zdz::files::FileOp;
namespace msg = zdz::local_games::messages;

using zdz::test_support::names_in;
using zdz::test_support::slurp;

// The bytes are compared as a whole, so the order of the keys, the lack of spaces and the explicit
// null for an absent public key are all part of the format.
TEST(Registration, IsWrittenCompactInItsOrderAndReadsBack) {
  TempFolder folder;
  const Registration folder_game{"0b6e6a2e-5f0e-4c8e-9a43-1f7f3c0d9a11", "Quiz", "/games/q/corva-game.json",
                                 40123, std::nullopt};
  ASSERT_TRUE(write_registration(folder.path(), folder_game));
  EXPECT_EQ(
      slurp(folder.path() / (folder_game.id + ".json")),
      R"({"id":"0b6e6a2e-5f0e-4c8e-9a43-1f7f3c0d9a11","title":"Quiz","descriptor":"/games/q/corva-game.json",)"
      R"("port":40123,"public_key":null})");
  // The final file is alone in the folder: after a good write no temporary file stays beside it.
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{folder_game.id + ".json"});
  const auto back = read_registration(folder.path() / (folder_game.id + ".json"));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->port, 40123);
  EXPECT_FALSE(back->public_key);

  // The port and the public key may be left out and then read as empty, and an unknown key such as
  // "other" is passed over.
  const fs::path bare = folder.write("bare.json", R"({"id":"x","title":"t","descriptor":"d","other":[1]})");
  const auto without = read_registration(bare);
  ASSERT_TRUE(without) << without.error();
  EXPECT_FALSE(without->port);
  EXPECT_FALSE(without->public_key);

  Registration bad_path = folder_game;
  bad_path.id = "1b6e6a2e-5f0e-4c8e-9a43-1f7f3c0d9a11";
  bad_path.descriptor = "/games/\xff/corva-game.json";
  EXPECT_EQ(write_registration(folder.path(), bad_path).error(), msg::kPathNotUtf8);
  // The two files are the ones written earlier; a path that is not UTF-8 is refused without
  // leaving even a temporary file.
  EXPECT_EQ(names_in(folder.path()).size(), 2u);
}

TEST(Registration, RefusesUnreadableFilesWithTheDescriptorSentences) {
  TempFolder folder;
  // The closing brace is left off so that each case can add another key or end the object itself.
  const std::string good = R"({"id":"x","title":"t","descriptor":"d")";
  // A repeated key is refused, and so is a port that is not a whole number from 0 to 65535, 1.0
  // included. The last case is valid JSON padded with spaces: 38 bytes, the brace and 16346 spaces
  // make 16385, one over the limit, so its size alone refuses it.
  const std::pair<std::string, std::string_view> cases[] = {
      {good + R"(,"title":"u"})", msg::kDescriptorInvalidJson},
      {good + R"(,"port":65536})", msg::kDescriptorInvalidJson},
      {good + R"(,"port":-1})", msg::kDescriptorInvalidJson},
      {good + R"(,"port":1.0})", msg::kDescriptorInvalidJson},
      {good + R"(,"public_key":3})", msg::kDescriptorInvalidJson},
      {good + "}x", msg::kDescriptorInvalidJson},
      {R"({"id":"x","title":"caf)"
       "\xe9"
       R"(","descriptor":"d"})",
       msg::kDescriptorInvalidJson},
      {R"({"id":"x","title":"t"})", msg::kDescriptorInvalidJson},
      {"[]", msg::kDescriptorInvalidJson},
      {good + "}" + std::string(16385 - good.size() - 1, ' '), msg::kDescriptorTooLarge},
  };
  for (const auto& [bytes, error] : cases) {
    EXPECT_EQ(read_registration(folder.write("r.json", bytes)).error(), error) << bytes;
  }
  // The same record padded to exactly 16384 bytes is still accepted.
  EXPECT_TRUE(
      read_registration(folder.write("r.json", good + "}" + std::string(16384 - good.size() - 1, ' '))));
  EXPECT_EQ(read_registration(folder.path() / "none.json").error(), msg::kLocalGameFileMissing);
}

TEST(Registration, AFailedWriteLeavesNeitherTheTemporaryNorTheFinalFile) {
  const Registration r{"2b6e6a2e-5f0e-4c8e-9a43-1f7f3c0d9a11", "Quiz", "/d/corva-game.json", 41000,
                       std::nullopt};
  // The first call of each kind fails once and later calls work, so the clean-up can still remove
  // the temporary file. A full disk stands for the write failure and an I/O error for the others,
  // and the caller must get the message of that very error.
  for (const FileOp op : {FileOp::kOpen, FileOp::kWrite, FileOp::kFsync, FileOp::kClose, FileOp::kRename}) {
    TempFolder folder;
    FaultyFileOps faulty;
    faulty.fail_call(op, 1, op == FileOp::kWrite ? ENOSPC : EIO);
    const auto written = write_registration(folder.path(), r, faulty);
    ASSERT_FALSE(written) << zdz::files::file_op_name(op);
    EXPECT_EQ(written.error(), zdz::files::io_error_from_errno(op == FileOp::kWrite ? ENOSPC : EIO).message);
    EXPECT_TRUE(names_in(folder.path()).empty()) << zdz::files::file_op_name(op);
  }
  // A leftover temporary file of the same id blocks the write and is left as it was.
  TempFolder folder;
  // The write does not take over a temporary file it finds already there, and its own clean-up
  // must not remove that file either.
  folder.write(r.id + ".tmp", "partial");
  EXPECT_FALSE(write_registration(folder.path(), r));
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{r.id + ".tmp"});
}

// A kill at any point of the write: from call N on nothing reaches the disk (not even
// the clean-up), then the power goes. What is left is at most a temporary file the
// listing passes over, or the whole registration.
TEST(Registration, AKillAtAnyPointLeavesAtMostTheTemporaryFile) {
  const Registration r{"3b6e6a2e-5f0e-4c8e-9a43-1f7f3c0d9a11", "Quiz", "/d/corva-game.json", 41000,
                       std::nullopt};
  bool completed = false;
  // Each round lets one more call through before the failures begin, until the write gets past its
  // last call and succeeds. The bound of 40 only stops an endless loop; the check after the loop
  // fails if success never came.
  for (int nth = 1; !completed && nth < 40; ++nth) {
    TempFolder folder;
    auto crash = zdz::files::CrashFileOps::over(folder.path());
    ASSERT_TRUE(crash);
    {
      FaultyFileOps killed(**crash);
      // Unlike fail_call, this fails every call from number nth on, as a dead process would make
      // no more of them.
      killed.fail_from(FileOp::kAny, nth, EIO);
      completed = write_registration(folder.path(), r, killed).has_value();
    }
    ASSERT_TRUE((*crash)->crash());
    const auto names = names_in(folder.path());
    const auto listed = list_local_game_registrations(folder.path());
    ASSERT_TRUE(listed) << nth << ": " << listed.error();
    // Nothing is asked of "completed" here: the whole file may be in place although a later call
    // failed and the write returned an error.
    if (names == std::vector<std::string>{r.id + ".json"}) {
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ((*listed)[0].title, "Quiz");
    } else {
      EXPECT_TRUE(names.empty() || names == std::vector<std::string>{r.id + ".tmp"}) << nth;
      EXPECT_TRUE(listed->empty()) << nth;
      // The other direction is strict: a write that reported success must have survived the crash.
      EXPECT_FALSE(completed) << nth;
    }
  }
  EXPECT_TRUE(completed);
}

// Doubled braces are how fmt prints a single one. The title goes in unescaped, so it must hold no
// quote or backslash.
std::string record(const std::string& id, const std::string& title) {
  return fmt::format(R"({{"id":"{}","title":"{}","descriptor":"/d/{}.corva-game.json","port":null}})", id,
                     title, id);
}

TEST(ListRegistrations, TakesUuidNamesOnlySortsByLowerCaseTitleThenId) {
  TempFolder folder;
  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string b = "bbbbbbbb-0000-4000-8000-000000000002";
  const std::string c = "cccccccc-0000-4000-8000-000000000003";
  const std::string d = "dddddddd-0000-4000-8000-000000000004";
  // The files are written in the reverse of the expected order, so that the order of writing
  // cannot pass for sorting.
  folder.write(d + ".json", record(d, "quiz"));
  folder.write(c + ".json", record(c, "Quiz"));
  folder.write(b + ".json", record(b, "Bingo"));
  folder.write(a + ".json", record(a, "alpha"));
  // Passed over in silence: temporary files, other names, other extensions.
  folder.write(a + ".tmp", "partial");
  // A lone "{" is not valid JSON, so reading any of these files would make the listing fail
  // instead of skipping it.
  folder.write("notes.json", "{");
  folder.write(a + ".JSON", "{");
  folder.write(a + ".json.bak", "{");
  folder.write("URN:UUID:" + a + ".json", "{");
  const auto listed = list_local_game_registrations(folder.path());
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> order;
  for (const auto& r : *listed) order.push_back(r.title + " " + r.id.substr(0, 1));
  // By plain byte order "Bingo" would come before "alpha", since capitals sort first. "Quiz" and
  // "quiz" are equal in lower case, so their ids decide.
  EXPECT_EQ(order, (std::vector<std::string>{"alpha a", "Bingo b", "Quiz c", "quiz d"}));

  TempFolder empty;
  // An empty folder gives an empty list, while a folder that does not exist is an error.
  EXPECT_TRUE(list_local_game_registrations(empty.path())->empty());
  EXPECT_FALSE(list_local_game_registrations(empty.path() / "none"));
}

TEST(ListRegistrations, AnyOtherUuidFormMustHoldItsOwnStemAsId) {
  const std::string id = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string simple = "aaaaaaaa000040008000000000000001";
  // The same UUID without hyphens, in braces, as a URN and in capitals. Each is taken as a
  // registration's name, but the id inside must equal the stem as text, not just name the same
  // UUID.
  for (const std::string& stem :
       {simple, "{" + id + "}", "urn:uuid:" + id, std::string("AAAAAAAA-0000-4000-8000-000000000001")}) {
    TempFolder folder;
    folder.write(stem + ".json", record(id, "t"));
    const auto listed = list_local_game_registrations(folder.path());
    ASSERT_FALSE(listed) << stem;
    EXPECT_EQ(listed.error(), msg::kRegistrationInconsistent) << stem;
    // With the stem as its id the file is taken.
    folder.write(stem + ".json", record(stem, "t"));
    EXPECT_EQ(list_local_game_registrations(folder.path()).value().size(), 1u) << stem;
  }
  TempFolder big;
  // One file over the size limit fails the whole listing; it is not skipped as a foreign name
  // would be.
  big.write(id + ".json", record(id, std::string(16400, 'x')));
  EXPECT_EQ(list_local_game_registrations(big.path()).error(), msg::kDescriptorTooLarge);
}

TEST(RegisteredLocalGamesFolder, IsCreatedInTheLocalStateFolder) {
  TempFolder home;
  ::setenv("XDG_STATE_HOME", (home.path() / "state").c_str(), 1);
  // The "state" folder does not exist yet, so the call has to create the levels above its own
  // folder too. The variable is unset before the first check, so a failure cannot leave it set for
  // later tests.
  const auto folder = registered_local_games_folder(std::string("com.example.test"));
  ::unsetenv("XDG_STATE_HOME");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, home.path() / "state/com.example.test/registered-local-games");
  EXPECT_TRUE(fs::is_directory(*folder));
}

// Kills its own process at the first fsync: the temporary file is written but never
// renamed, as when the program is killed mid-write.
class KilledAtSync final : public zdz::files::ForwardingFileOps {
 public:
  KilledAtSync() : ForwardingFileOps(zdz::files::real_file_ops()) {}
  // SIGKILL cannot be caught, so no destructor and no clean-up runs after it. The return only
  // satisfies the signature.
  zdz::files::IoResult<void> fsync(int) override {
    ::kill(::getpid(), SIGKILL);
    return {};
  }
};

TEST(Registration, AWriteKilledMidwayLeavesNothingAfterTheNextStart) {
  TempFolder folder;
  const Registration game{"2b6e6a2e-5f0e-4c8e-9a43-1f7f3c0d9a11", "Quiz", "/games/q/corva-game.json", 40123,
                          std::nullopt};
  // The write runs in a child because the kill takes down the whole process that calls it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KilledAtSync ops;
    (void)write_registration(folder.path(), game, ops);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Ending by a signal proves that fsync was reached; a write that finished would have left
  // through _exit with status 0.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(names_in(folder.path()), std::vector<std::string>{game.id + ".tmp"});

  // Names that only look alike are the user's and stay.
  folder.write("notes.tmp", "mine");
  folder.write("2b6e6a2e-5f0e-4c8e-9a43-1f7f3c0d9a11.tmp.bak", "mine");
  // This stem is one digit short of a UUID, so it is not taken for a registration's leftover.
  folder.write("2b6e6a2e-5f0e-4c8e-9a43-1f7f3c0d9a1.tmp", "mine");
  ASSERT_TRUE(remove_registration_leftovers(folder.path()));
  EXPECT_EQ(names_in(folder.path()),
            (std::vector<std::string>{"2b6e6a2e-5f0e-4c8e-9a43-1f7f3c0d9a1.tmp",
                                      "2b6e6a2e-5f0e-4c8e-9a43-1f7f3c0d9a11.tmp.bak", "notes.tmp"}));
}

}  // namespace
