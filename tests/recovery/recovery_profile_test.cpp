// The recovery profile against a real root as a begun recovery leaves it: the
// preparation and what it leaves on disk, the phases the verification walks through,
// every ready marker, profile and folder form refused, each "inputs changed" re-check,
// and preparations cut short by a failing disk, a power cut or SIGKILL.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "core/file_ops_crash.hpp"
#include "cut_file_ops.hpp"
#include "recovery/messages.hpp"
#include "recovery_desk.hpp"
#include "support/cut_shards.hpp"

namespace zdz::recovery {
namespace {

using testing::folders_named;
using testing::must;
using testing::put;
using testing::RecoveryDesk;
using testing::slurp;

// A success becomes the text "<ok>", so a step that unexpectedly succeeds fails the comparison
// with a readable value and `error()` is never called on it.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error();
}

// The read must succeed and must also find a selection. Call it only while the selection file
// exists, since the optional inside is dereferenced unchecked.
Selection selection_of(RecoveryDesk& desk) {
  return *must(read_recovery_selection(*desk.env().files, desk.data()));
}

std::vector<fs::path> profiles_of(const RecoveryDesk& desk) {
  return folders_named(desk.data(), kProfileFolderPrefix);
}

// Counts by prefix and not by this desk's export id, so a marker published for another export is
// noticed too.
std::size_t ready_markers_of(const RecoveryDesk& desk) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(desk.data()))
    if (e.path().filename().string().starts_with(kReadyMarkerPrefix)) ++n;
  return n;
}

// Uses lstat, so a symbolic link is counted as itself and not as its target. A missing path gives
// 0, which no existing file of interest here has.
nlink_t links_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

// The profile the ready marker binds, from its bytes.
std::string bound_folder(const RecoveryDesk& desk) {
  // The marker stores the bare id, while the selection stores the whole folder name, so the prefix
  // is put back to make the two comparable.
  const Json binding = testing::parse_or_die(slurp(desk.ready_marker()));
  return std::string(kProfileFolderPrefix) + binding.at("folder").get<std::string>();
}

// What a finished preparation leaves: one exit copy, one ready marker that is a second
// name of the binding of the profile the selection names, a profile of exactly its two
// entries, the phase still `preparing`.
void expect_prepared(RecoveryDesk& desk) {
  const Selection s = selection_of(desk);
  EXPECT_EQ(s.phase, "preparing");
  ASSERT_TRUE(s.folder);
  ASSERT_EQ(ready_markers_of(desk), 1u);
  EXPECT_EQ(*s.folder, bound_folder(desk));
  const fs::path profile = desk.data() / *s.folder;
  EXPECT_EQ(test_support::names_in(profile), (std::vector<std::string>{"binding.json", "local-first"}));
  EXPECT_EQ(links_of(desk.ready_marker()), 2u);
  // A link count of two says only that some second name exists. The equal inode proves that this
  // name is the profile's binding.
  EXPECT_EQ(test_support::inode_of(desk.ready_marker()), test_support::inode_of(profile / "binding.json"));
  EXPECT_TRUE(rollback_copy_exact(*desk.env().files, profile / "local-first", desk.library()));
  EXPECT_TRUE(rollback_copy_exact(*desk.env().files, desk.exit_copy(), desk.library()));
}

TEST(RecoveryProfileStaging, BuildsTheExitCopyAndOneProfileAndNamesIt) {
  RecoveryDesk desk;
  desk.select();
  auto receipt = desk.prepare();
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(*receipt, desk.plan.receipt);
  expect_prepared(desk);
  // Compares the exact bytes, because key order and white space matter: the form cases below show
  // that the same values written differently are refused.
  EXPECT_EQ(slurp(desk.ready_marker()), "{\"version\":1,\"receipt\":\"" + desk.plan.receipt +
                                            "\",\"folder\":\"" +
                                            bound_folder(desk).substr(kProfileFolderPrefix.size()) + "\"}");
  // The broker now holds the profile's instance lock.
  ASSERT_TRUE(desk.broker().profile_lock);
  const fs::path profile_store = desk.data() / *selection_of(desk).folder / "local-first";
  // The second attempt comes from the same process and is still refused, so a lock held by this
  // run's own broker is enough to block it.
  EXPECT_FALSE(local_store::acquire_instance_lock(files::real_file_ops(), profile_store));
  // The stage folder became the exit copy; nothing else was left beside the library.
  EXPECT_TRUE(folders_named(desk.data(), kExitStagePrefix).empty());
  EXPECT_EQ(folders_named(desk.data(), kExitCopyPrefix).size(), 1u);

  // Preparing again while the phase is still `preparing` verifies the same profile.
  const std::string before = slurp(desk.selection_file());
  auto again = desk.prepare();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, desk.plan.receipt);
  EXPECT_EQ(profiles_of(desk).size(), 1u);
  // Equal bytes show that the repeated run neither changed the phase nor named another profile.
  EXPECT_EQ(slurp(desk.selection_file()), before);
  expect_prepared(desk);
}

TEST(RecoveryProfileStaging, AnExitCopyLeftByAnEarlierRunIsReusedOnceExact) {
  RecoveryDesk desk;
  desk.select();
  fs::create_directory(desk.exit_copy());
  // Builds by hand what the preparation would have written: one canonical JSON file for each
  // entity of the library.
  for (const auto& [entity, rows] : desk.library())
    put(desk.exit_copy() / (entity + ".json"), json::write_canonical(rows));
  const ino_t inode = test_support::inode_of(desk.exit_copy());
  ASSERT_TRUE(desk.prepare());
  // The same inode means the folder was kept in place. A new copy with equal contents renamed over
  // it would have passed a comparison of contents alone.
  EXPECT_EQ(test_support::inode_of(desk.exit_copy()), inode);
  EXPECT_TRUE(folders_named(desk.data(), kExitStagePrefix).empty());
  expect_prepared(desk);
}

// The phases go from `preparing` to `prepared` to `flat`. Each move needs a verification with
// `cleared` set, and the second move also needs a different run from the one that made the first.
TEST(RecoveryVerification, WalksThePhasesAcrossRuns) {
  RecoveryDesk desk;
  desk.select();
  ASSERT_TRUE(desk.prepare());
  const Selection prepared_once = selection_of(desk);

  // Without `cleared` nothing is ever written.
  const ino_t inode = test_support::inode_of(desk.selection_file());
  auto checked = desk.verify(false);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(*checked, desk.plan.receipt);
  // Replacing the file by a rename would show as a new inode even when the bytes are equal.
  EXPECT_EQ(test_support::inode_of(desk.selection_file()), inode);

  ASSERT_TRUE(desk.verify(true));
  Selection s = selection_of(desk);
  EXPECT_EQ(s.phase, "prepared");
  // The selection remembers which run reached `prepared`; this is what later tells a repeated call
  // from a call after a restart.
  EXPECT_EQ(s.prepared_process, desk.broker().process);
  EXPECT_EQ(s.folder, prepared_once.folder);
  // The recorded process is still this broker's, so a second cleared verification succeeds but
  // does not move on to `flat`.
  ASSERT_TRUE(desk.verify(true));
  EXPECT_EQ(selection_of(desk), s);
  EXPECT_EQ(error_of(desk.prepare()), kPreparationFinished);

  // The next `broker()` call takes the locks anew and gets a fresh process id, which then differs
  // from the recorded one.
  desk.restart();
  ASSERT_TRUE(desk.verify(false));
  EXPECT_EQ(selection_of(desk), s);
  ASSERT_TRUE(desk.verify(true));
  // Only the phase may differ. The expected value keeps the process id of the first run, so
  // replacing it with the second run's id would fail here.
  s.phase = "flat";
  EXPECT_EQ(selection_of(desk), s);
  EXPECT_EQ(slurp(desk.selection_file()), must(canonical_selection_bytes(s)));
  // `flat` is the end: both kinds of verification are closed, and preparing is refused just as it
  // was in `prepared`.
  EXPECT_EQ(error_of(desk.verify(true)), kVerificationClosed);
  EXPECT_EQ(error_of(desk.verify(false)), kVerificationClosed);
  EXPECT_EQ(error_of(desk.prepare()), kPreparationFinished);
}

// `select` writes the selection but publishes no ready marker, and verification has nothing to
// check without one.
TEST(RecoveryVerification, PreparingFirstIsRequired) {
  RecoveryDesk desk;
  desk.select();
  EXPECT_EQ(error_of(desk.verify(false)), kMissingProfileReceipt);
  EXPECT_EQ(error_of(desk.verify(true)), kMissingProfileReceipt);
}

TEST(RecoveryProfile, WhatTheStepsRefuseBeforeTheyWriteAnything) {
  struct Case {
    std::string name;
    std::function<void(RecoveryDesk&)> change;
    std::function<Result<std::string>(RecoveryDesk&)> step;
    std::string expected;
  };
  auto prepare = [](RecoveryDesk& d) { return d.prepare(); };
  // Spoils the marker of one observation, the original's or the target's, and leaves the other as
  // it should be, so the error can come from one side only.
  auto with = [](std::optional<std::string> marker, bool original) {
    // Captures by value because the returned function runs after `with` has returned and its
    // parameters are gone.
    return [=](RecoveryDesk& d) {
      Observation o = d.original();
      Observation t = d.target();
      (original ? o : t).marker = marker;
      return recovery_profile_staging(d.env(), d.broker(), o, t);
    };
  };
  auto other_pair = [](bool original) {
    return [=](RecoveryDesk& d) {
      Observation o = d.original();
      Observation t = d.target();
      (original ? o : t).pair.queue = "[{\"id\":\"x\"}]";
      return recovery_profile_staging(d.env(), d.broker(), o, t);
    };
  };
  const std::vector<Case> cases = {
      {"no selection", [](RecoveryDesk& d) { fs::remove(d.selection_file()); }, prepare,
       std::string(kMissingSelection)},
      {"no selection, verifying", [](RecoveryDesk& d) { fs::remove(d.selection_file()); },
       [](RecoveryDesk& d) { return d.verify(false); }, std::string(kMissingSelection)},
      {"a selection of another recovery",
       [](RecoveryDesk& d) {
         Selection s = selection_of(d);
         // The selection is written by the regular writer, so it reads back well and is refused
         // only because its receipt is not the one the steps compute.
         s.receipt = std::string(64, 'c');
         must(write_recovery_selection(*d.env().files, d.data(), s));
       },
       prepare, std::string(kRecoverySourceChanged)},
      {"a damaged selection",
       [](RecoveryDesk& d) { put(d.selection_file(), slurp(d.selection_file()) + " "); }, prepare,
       std::string(kChangedSelection)},
      {"the target without the receipt as marker",
       {},
       with(std::string(64, 'd'), false),
       std::string(kTargetStateMismatch)},
      {"the target without marker", {}, with(std::nullopt, false), std::string(kTargetStateMismatch)},
      {"the target with other retry data", {}, other_pair(false), std::string(kTargetStateMismatch)},
      {"the original with a marker", {}, with(std::string(), true), std::string(kRecoveryProfilesChanged)},
      {"the original with other retry data", {}, other_pair(true), std::string(kRecoveryProfilesChanged)},
      {"the library's store folder is a link",
       [](RecoveryDesk& d) {
         // The store stays reachable with the same contents through the link, so the refusal is
         // about the link itself and not about missing data.
         fs::rename(d.flat(), d.data() / "moved");
         fs::create_directory_symlink(d.data() / "moved", d.flat());
       },
       prepare, std::string(kRedirectedRollbackInput)},
      {"a file in place of the exit copy", [](RecoveryDesk& d) { put(d.exit_copy(), "x"); }, prepare,
       std::string(kMissingFlatCandidate)},
      {"a link in place of the exit copy",
       [](RecoveryDesk& d) {
         fs::create_directory(d.data() / "copy");
         fs::create_directory_symlink(d.data() / "copy", d.exit_copy());
       },
       prepare, std::string(kRedirectedRollbackInput)},
      {"an exit copy that is not exact",
       [](RecoveryDesk& d) {
         fs::create_directory(d.exit_copy());
         // The file names are right and only the rows are missing, so this reaches the comparison
         // of contents and not a check of names.
         for (const auto& [entity, rows] : d.library()) put(d.exit_copy() / (entity + ".json"), "[]");
       },
       prepare, std::string(kRollbackCopyReadback)},
      {"a folder in place of the ready marker",
       [](RecoveryDesk& d) { fs::create_directory(d.ready_marker()); }, prepare,
       std::string(kMissingProfileReceipt)},
  };
  for (const Case& c : cases) {
    RecoveryDesk desk;
    desk.select();
    // Some rows leave `change` empty, and calling an empty std::function throws.
    if (c.change) c.change(desk);
    // Counted after the change, so that only what the refused step itself adds would show.
    const auto profiles = profiles_of(desk).size();
    EXPECT_EQ(error_of(c.step(desk)), c.expected) << c.name;
    EXPECT_EQ(profiles_of(desk).size(), profiles) << c.name;
    // A refused step must not leave the broker holding a profile lock, or a later attempt in the
    // same run would start from a different state.
    EXPECT_FALSE(desk.broker().profile_lock) << c.name;
  }
}

void rewrite_marker(RecoveryDesk& d, const std::string& bytes) {
  // The marker and the profile's binding.json are two names of one file. Removing the marker first
  // gives the new bytes a file of their own; writing in place could change the binding as well and
  // hide the difference under test.
  fs::remove(d.ready_marker());
  put(d.ready_marker(), bytes);
}
std::string marker_text(RecoveryDesk& d) { return slurp(d.ready_marker()); }
fs::path profile_folder(RecoveryDesk& d) { return d.data() / *selection_of(d).folder; }
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Replaces the first occurrence only. `from` must be in the text: otherwise `find` gives npos
  // and `replace` throws std::out_of_range.
  return text.replace(text.find(from), from.size(), to);
}

struct ProfileFormCase {
  std::string name;
  std::function<void(RecoveryDesk&)> change;
  std::string expected;
};

// Every ready marker, profile and folder form that is not as the preparation wrote it.
const std::vector<ProfileFormCase>& profile_form_cases() {
  // Built once and shared by all shards. The functions capture nothing and work only on the desk
  // passed in, so the cases stay independent of each other.
  static const std::vector<ProfileFormCase> cases = {
      {"no ready marker", [](RecoveryDesk& d) { fs::remove(d.ready_marker()); },
       std::string(kMissingProfileReceipt)},
      {"a ready marker of 513 bytes",
       [](RecoveryDesk& d) {
         const std::string text = marker_text(d);
         // With a 64-character receipt the marker has 138 bytes, so 375 spaces bring it to 513. A
         // single added newline is a mismatch further down, while this length counts as no receipt
         // at all.
         rewrite_marker(d, text + std::string(513 - text.size(), ' '));
       },
       std::string(kMissingProfileReceipt)},
      {"a link as ready marker",
       [](RecoveryDesk& d) {
         fs::remove(d.ready_marker());
         // The link leads to the genuine binding, so reading through it would give the right
         // bytes. It has to be refused for being a link.
         fs::create_symlink(profile_folder(d) / "binding.json", d.ready_marker());
       },
       std::string(kRedirectedRollbackInput)},
      {"a ready marker with an extra key",
       [](RecoveryDesk& d) { rewrite_marker(d, replaced(marker_text(d), "{", "{\"extra\":1,")); },
       std::string(kInvalidProfileReceipt)},
      {"a ready marker with a key twice",
       [](RecoveryDesk& d) { rewrite_marker(d, replaced(marker_text(d), "{", "{\"version\":1,")); },
       std::string(kInvalidProfileReceipt)},
      {"a ready marker that is not JSON", [](RecoveryDesk& d) { rewrite_marker(d, "binding"); },
       std::string(kInvalidProfileReceipt)},
      {"a ready marker with version 256",
       [](RecoveryDesk& d) {
         // 256 is the first value that does not fit in eight bits, and it makes the record
         // invalid. Version 2 below still reads as a record and fails only as a mismatch.
         rewrite_marker(d, replaced(marker_text(d), "\"version\":1", "\"version\":256"));
       },
       std::string(kInvalidProfileReceipt)},
      {"a ready marker in another key order",
       [](RecoveryDesk& d) {
         const Json b = testing::parse_or_die(marker_text(d));
         // The values are all correct, so the record parses; only a comparison with the exact
         // written bytes can refuse it.
         rewrite_marker(d, "{\"receipt\":\"" + b.at("receipt").get<std::string>() +
                               "\",\"version\":1,\"folder\":\"" + b.at("folder").get<std::string>() + "\"}");
       },
       std::string(kMismatchedProfileReceipt)},
      {"a ready marker with white space", [](RecoveryDesk& d) { rewrite_marker(d, marker_text(d) + "\n"); },
       std::string(kMismatchedProfileReceipt)},
      {"the array form of the ready marker",
       [](RecoveryDesk& d) {
         const Json b = testing::parse_or_die(marker_text(d));
         // The reader accepts a record as an array of its values in order, so this too gets past
         // parsing and fails on the bytes.
         rewrite_marker(d, "[1,\"" + b.at("receipt").get<std::string>() + "\",\"" +
                               b.at("folder").get<std::string>() + "\"]");
       },
       std::string(kMismatchedProfileReceipt)},
      {"a ready marker with version 2",
       [](RecoveryDesk& d) { rewrite_marker(d, replaced(marker_text(d), "\"version\":1", "\"version\":2")); },
       std::string(kMismatchedProfileReceipt)},
      {"a ready marker of another receipt",
       [](RecoveryDesk& d) {
         rewrite_marker(d, replaced(marker_text(d), d.plan.receipt, std::string(64, 'e')));
       },
       std::string(kMismatchedProfileReceipt)},
      {"a ready marker with its folder in upper case",
       [](RecoveryDesk& d) {
         std::string text = marker_text(d);
         // The 10 skips the characters of `"folder":"`, so `at` is the first character of the id,
         // and the loop covers its 36 characters. Digits and hyphens are left as they are by
         // toupper.
         const auto at = text.find("\"folder\":\"") + 10;
         for (std::size_t i = at; i < at + 36; ++i) text[i] = static_cast<char>(toupper(text[i]));
         rewrite_marker(d, text);
       },
       std::string(kMismatchedProfileReceipt)},
      {"a ready marker naming a profile that does not exist",
       [](RecoveryDesk& d) {
         const Json b = testing::parse_or_die(marker_text(d));
         // The new id is well formed, so the marker itself passes, and the refusal comes from the
         // profile folder that is not there.
         rewrite_marker(d, replaced(marker_text(d), b.at("folder").get<std::string>(), new_uuid_v4_text()));
       },
       std::string(kUnexpectedProfileContents)},
      {"a third file in the profile", [](RecoveryDesk& d) { put(profile_folder(d) / "notes.txt", "x"); },
       std::string(kUnexpectedProfileContents)},
      {"a binding that differs from the marker by one byte",
       [](RecoveryDesk& d) {
         const fs::path binding = profile_folder(d) / "binding.json";
         std::string text = slurp(binding);
         // The old name is removed before the write for the same reason as in `rewrite_marker`:
         // the marker must keep its bytes while the binding changes.
         fs::remove(binding);
         // Turns the closing brace into a space, which keeps the length equal, so comparing sizes
         // would not be enough.
         text.back() = ' ';
         put(binding, text);
       },
       std::string(kUnexpectedProfileContents)},
      {"no binding in the profile",
       [](RecoveryDesk& d) {
         fs::remove(profile_folder(d) / "binding.json");
         // The second file keeps the number of entries at two, so counting them would not notice
         // the missing binding.
         put(profile_folder(d) / "other", "x");
       },
       std::string(kUnexpectedProfileContents)},
      {"a folder as the profile's binding",
       [](RecoveryDesk& d) {
         fs::remove(profile_folder(d) / "binding.json");
         // The profile still has its two expected names; only the kind of one entry is wrong.
         fs::create_directory(profile_folder(d) / "binding.json");
       },
       std::string(kUnexpectedProfileContents)},
      {"a link as the profile's binding",
       [](RecoveryDesk& d) {
         const fs::path binding = profile_folder(d) / "binding.json";
         fs::rename(binding, d.data() / "kept-binding.json");
         // The link points at the ready marker, which holds the same bytes the binding had, so
         // only the kind of the entry can give it away.
         fs::create_symlink(d.ready_marker(), binding);
       },
       std::string(kUnexpectedProfileContents)},
      {"a link in place of the profile",
       [](RecoveryDesk& d) {
         const fs::path p = profile_folder(d);
         // The whole profile is moved and stays complete behind the link, so each check made
         // through the path would still find the right contents.
         fs::rename(p, d.data() / "elsewhere");
         fs::create_directory_symlink(d.data() / "elsewhere", p);
       },
       std::string(kUnexpectedProfileContents)},
      {"a file in place of the profile",
       [](RecoveryDesk& d) {
         const fs::path p = profile_folder(d);
         fs::rename(p, d.data() / "elsewhere");
         put(p, "x");
       },
       std::string(kUnexpectedProfileContents)},
      {"a file in place of the profile's local-first",
       [](RecoveryDesk& d) {
         // The broker still holds the instance lock that the preparation took on this store. It is
         // let go before the folder is taken away, so the next step does not rely on a lock for a
         // folder that is gone.
         d.broker().profile_lock.reset();
         fs::remove_all(profile_folder(d) / "local-first");
         put(profile_folder(d) / "local-first", "x");
       },
       std::string(kMissingFlatCandidate)},
      {"a link in place of the profile's local-first",
       [](RecoveryDesk& d) {
         d.broker().profile_lock.reset();
         fs::rename(profile_folder(d) / "local-first", d.data() / "flat-elsewhere");
         fs::create_directory_symlink(d.data() / "flat-elsewhere", profile_folder(d) / "local-first");
       },
       std::string(kRedirectedRollbackInput)},
      {"a changed row in the profile's store",
       [](RecoveryDesk& d) { put(profile_folder(d) / "local-first" / "Team.json", "[]"); },
       std::string(kRollbackCopyReadback)},
      {"a backup file in the profile's store",
       [](RecoveryDesk& d) { put(profile_folder(d) / "local-first" / "Team.json.bak", "[]"); },
       std::string(kUnexpectedRollbackFile)},
      {"a changed row in the exit copy", [](RecoveryDesk& d) { put(d.exit_copy() / "Team.json", "[]"); },
       std::string(kRollbackCopyReadback)},
  };
  return cases;
}

class ProfileForms : public test_support::CutShard {};

TEST_P(ProfileForms, EveryReadyMarkerAndProfileFormNotAsWrittenIsRefused) {
  const auto& cases = profile_form_cases();
  // The shards share out the cases by stride: with four shards, the one starting at 1 takes cases
  // 1, 5, 9 and so on, and together they cover the table.
  for (std::size_t i = first_index(); i < cases.size(); i += test_support::kCutShards) {
    const ProfileFormCase& c = cases[i];
    RecoveryDesk desk;
    desk.select();
    ASSERT_TRUE(desk.prepare()) << c.name;
    c.change(desk);
    const std::string selection = slurp(desk.selection_file());
    // The plain verification goes first because it writes nothing, so the cleared one meets the
    // same damaged state.
    EXPECT_EQ(error_of(desk.verify(false)), c.expected) << c.name;
    EXPECT_EQ(error_of(desk.verify(true)), c.expected) << c.name;
    // A preparation that finds the ready marker verifies the profile it names, and so
    // refuses the same.
    if (test_support::on_disk(desk.ready_marker())) {
      EXPECT_EQ(error_of(desk.prepare()), c.expected) << c.name;
    }
    EXPECT_EQ(slurp(desk.selection_file()), selection) << c.name;
  }
}
ZDZ_CUT_SHARDS(ProfileForms);

TEST(RecoveryProfile, ASelectionNamingAnotherProfileIsNotRewritten) {
  RecoveryDesk desk;
  Selection s = desk.select();
  // A valid folder name, but not that of the profile the preparation is about to build.
  s.folder = std::string(kProfileFolderPrefix) + new_uuid_v4_text();
  must(write_recovery_selection(*desk.env().files, desk.data(), s));
  // The preparation goes as far as building and publishing its profile and fails only at the
  // selection, which already names a different one.
  EXPECT_EQ(error_of(desk.prepare()), kRecoverySelectionChanged);
  EXPECT_EQ(selection_of(desk), s);
  // The profile it built stays published, and verifying it names the mismatch.
  EXPECT_EQ(ready_markers_of(desk), 1u);
  EXPECT_EQ(error_of(desk.verify(false)), kWrongRecoveryProfile);
  EXPECT_FALSE(desk.broker().profile_lock);
}

// A library that changes meanwhile, shown as the intent of another process naming a new
// export: each re-check of the receipt catches it with its own sentence, and a later
// preparation starts from what is on disk then.
TEST(RecoveryProfile, EachRecheckNoticesInputsThatChangedMeanwhile) {
  struct Case {
    ProfileStep step;
    bool prepare;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {ProfileStep::kStageWritten, true, std::string(kChangedDuringPreparation)},
      {ProfileStep::kExitCopyChecked, true, std::string(kChangedDuringReadback)},
      {ProfileStep::kProfileWritten, true, std::string(kChangedDuringStaging)},
      {ProfileStep::kProfileVerified, true, std::string(kChangedDuringVerification)},
      {ProfileStep::kProfileVerified, false, std::string(kChangedDuringVerification)},
  };
  for (const Case& c : cases) {
    RecoveryDesk desk;
    desk.select();
    if (!c.prepare) {
      // Verification needs a published profile. This first run has no hook, so the change happens
      // only in the run under test.
      ASSERT_TRUE(desk.prepare());
    }
    const std::string selection = slurp(desk.selection_file());
    bool hit = false;
    auto hook = [&](ProfileStep step) {
      // Acts once only, since a step may be reached again and a further change would blur which
      // re-check caught it. `hit` also proves afterwards that the step was reached at all.
      if (step != c.step || hit) return;
      hit = true;
      desk.repoint_intent();
    };
    EXPECT_EQ(error_of(c.prepare ? desk.prepare(hook) : desk.verify(true, hook)), c.expected);
    EXPECT_TRUE(hit);
    EXPECT_EQ(slurp(desk.selection_file()), selection);
    // At the earlier steps the marker is not published yet, so a refusal must leave none. By
    // `kProfileVerified` it may already exist, and that case is left out.
    if (c.prepare && c.step != ProfileStep::kProfileVerified) {
      EXPECT_EQ(ready_markers_of(desk), 0u);
    }
  }

  // The exit copy appearing while the stage folder was written.
  RecoveryDesk desk;
  desk.select();
  auto hook = [&](ProfileStep step) {
    // The folder is made empty on purpose: a plain rename can replace an empty folder without an
    // error, so only a rename that refuses an existing target, or a check, catches it.
    if (step == ProfileStep::kStageWritten) fs::create_directory(desk.exit_copy());
  };
  EXPECT_EQ(error_of(desk.prepare(hook)), kChangedDuringPreparation);
  // The stage folder stays behind after the refusal, and the exit copy that appeared is still
  // empty, so nothing was moved over it.
  EXPECT_EQ(folders_named(desk.data(), kExitStagePrefix).size(), 1u);
  EXPECT_TRUE(fs::is_empty(desk.exit_copy()));
}

// A begun recovery, copied afresh for each run of the cut tests.
struct Template {
  RecoveryDesk desk;
  Template() {
    desk.select();
    // Drops the broker that `select` made, so no lock is held on the template while it is copied.
    desk.restart();
  }
};

struct Copy {
  // Declared before the desk and so destroyed after it: the desk lets go of its locks while its
  // folder still exists.
  testing::TempDir dir;
  std::optional<RecoveryDesk> desk;
  explicit Copy(const Template& from) {
    fs::copy(from.desk.data(), dir.path / "root", fs::copy_options::recursive);
    desk.emplace(dir.path / "root");
    // The plan and the export id live in memory and are not read back from the copied folder, yet
    // the marker and exit copy paths and the expected observations are built from them.
    desk->plan = from.desk.plan;
    desk->export_id = from.desk.export_id;
  }
};

// What may be on disk after a preparation was cut short: a selection that reads as
// written, still `preparing`, naming no profile or the one a ready marker publishes.
void expect_no_half_state(RecoveryDesk& desk, const std::string& when) {
  auto read = read_recovery_selection(files::real_file_ops(), desk.data());
  ASSERT_TRUE(read) << when << ": " << read.error();
  ASSERT_TRUE(*read) << when;
  EXPECT_EQ((*read)->phase, "preparing") << when;
  // The marker must be published before the selection names the profile. The other order could
  // leave a selection that points at a profile nothing vouches for.
  if ((*read)->folder) {
    ASSERT_TRUE(test_support::on_disk(desk.ready_marker())) << when;
    EXPECT_EQ(*(*read)->folder, bound_folder(desk)) << when;
  }
  EXPECT_LE(ready_markers_of(desk), 1u) << when;
}

// Preparing again in a new run ends as an uncut preparation does.
void expect_prepares_again(RecoveryDesk& desk, const std::string& when) {
  // Drops the broker and the locks of the run that was cut. `prepare` then uses the desk's own
  // environment, so the cutting seam is no longer in the way.
  desk.restart();
  auto again = desk.prepare();
  ASSERT_TRUE(again) << when << ": " << again.error();
  expect_prepared(desk);
}

// The calls that change what the preparation leaves behind: not the lock files and the
// folders that reading the library takes or makes and leaves as they were.
bool changes_results(std::string_view op, const fs::path& path) {
  const std::string text = path.string();
  if (op == "mkdir") return text.find("/local-first-v2/") == std::string::npos;
  // The instance lock file is tested first, so opening it counts even if its name ends in `.lock`.
  // Calls other than open and mkdir count too, among them write and fsync, which come with an
  // empty path.
  if (op != "open" || path.filename() == local_store::kInstanceLockFile) return true;
  return text.find("/.locks/") == std::string::npos && !text.ends_with(".lock");
}

struct Call {
  // A copy, because the string_view given to the seam need not outlive the call.
  std::string op;
  fs::path path;
};

testing::CutFileOps::OnCall on_results(int& counted, std::function<int(int nth, const Call&)> cut) {
  // The seam's own number is ignored and only the calls that pass the filter are numbered: if the
  // second of three is an open under `/.locks/`, the others become 1 and 2. `counted` is held by
  // reference and must outlive the seam.
  return [&counted, cut = std::move(cut)](int, std::string_view op, const fs::path& path) {
    if (!changes_results(op, path)) return 0;
    return cut(++counted, Call{std::string(op), path});
  };
}

// Where the cut tests cut a preparation: a clean one writes every entity file of the
// program's class table twice (the exit copy and the profile), so it is cut at its first
// calls, at and after each folder it makes, at the exit copy's rename and the ready
// marker's link, at every call from the profile's binding on, and at a few points between.
std::vector<int> cut_points(const Template& from) {
  std::vector<Call> calls;
  int counted = 0;
  // Declared first: the profile lock the broker takes keeps using the seam it was opened with.
  testing::CutFileOps counting(files::real_file_ops(),
                               on_results(counted,
                                          [&](int, const Call& call) {
                                            calls.push_back(call);
                                            return 0;
                                          }),
                               false);
  Copy copy(from);
  store::StoreEnv env = copy.desk->env();
  env.files = &counting;
  // If the clean run fails there are no points. The callers require more than 20, so this fails
  // the test and does not let its loop pass without cutting anything.
  if (!recovery_profile_staging(env, copy.desk->broker(), copy.desk->original(), copy.desk->target()))
    return {};
  const int n = static_cast<int>(calls.size());
  // The ranges below overlap; the set removes the duplicates and puts the points in order.
  std::set<int> at;
  for (int i = 1; i <= std::min(n, 4); ++i) at.insert(i);
  // The last 13 calls: for n = 100 these are 88 to 100.
  for (int i = std::max(1, n - 12); i <= n; ++i) at.insert(i);
  for (int i = 1; i <= n; ++i) {
    // Cut points count from 1, as the seam does, while the vector starts at 0.
    const Call& call = calls[i - 1];
    const bool step = call.op == "mkdir" || call.op == "link" ||
                      (call.op == "rename" && call.path.filename().string().starts_with(kExitCopyPrefix));
    if (step) {
      // The call itself and the two after it, so the run is cut both right before the step and
      // just after it took effect.
      for (int j = i; j <= std::min(n, i + 2); ++j) at.insert(j);
    }
  }
  // For n = 200 this adds every tenth call: 1, 11, 21, up to 191. Below 20 calls the division
  // gives 0, and the step is held at 1 so that the loop ends.
  for (int i = 1; i <= n; i += std::max(1, n / 20)) at.insert(i);
  return {at.begin(), at.end()};
}

class RecoveryProfileCuts : public test_support::CutShard {};

// A call of a preparation that changes the disk fails (ENOSPC and EIO by turns), and
// then the power goes.
TEST_P(RecoveryProfileCuts, AFailingDiskOrAPowerCutAtAnyWriteLeavesNoHalfState) {
  const Template from;
  // The numbers come from a run on another copy. They fit the runs below because each copy starts
  // from the same template.
  const std::vector<int> points = cut_points(from);
  ASSERT_GT(points.size(), 20u);
  for (std::size_t i = first_index(); i < points.size(); i += test_support::kCutShards) {
    const int n = points[i];
    const int code = n % 2 ? ENOSPC : EIO;
    const std::string when = "call " + std::to_string(n);
    // The seams outlive the copy: the profile lock keeps using the seam it was opened with.
    std::unique_ptr<files::CrashFileOps> crash;
    std::optional<testing::CutFileOps> cut;
    int counted = 0;
    Copy copy(from);
    RecoveryDesk& desk = *copy.desk;
    auto made = files::CrashFileOps::over(desk.data());
    ASSERT_TRUE(made) << made.error().message;
    crash = std::move(*made);
    // The cutting seam lies over the crash seam, so a failed call never reaches the simulated
    // disk. Syncs stay on here, unlike in the other cut tests, because what survives a power cut
    // depends on them.
    cut.emplace(*crash, on_results(counted, [&](int nth, const Call&) { return nth == n ? code : 0; }));
    store::StoreEnv env = desk.env();
    env.files = &*cut;
    auto cut_short = recovery_profile_staging(env, desk.broker(), desk.original(), desk.target());
    // A success would mean that the failure of a counted call was swallowed.
    EXPECT_FALSE(cut_short) << when;
    expect_no_half_state(desk, when);
    // The broker goes before the crash, so its locks are released through the seam while the disk
    // is still as the run left it.
    desk.restart();
    ASSERT_TRUE(crash->crash()) << when;
    // Checked a second time because losing unsynced changes can produce a state that was not there
    // right after the failure, such as a selection that outlives the marker it relies on.
    expect_no_half_state(desk, when + " after the power cut");
    expect_prepares_again(desk, when);
  }
}

TEST_P(RecoveryProfileCuts, APreparationKilledBeforeAnyWriteIsFinishedByTheNextRun) {
  const Template from;
  const std::vector<int> points = cut_points(from);
  ASSERT_GT(points.size(), 20u);
  for (std::size_t i = first_index(); i < points.size(); i += test_support::kCutShards) {
    const int k = points[i];
    const std::string when = "killed before call " + std::to_string(k);
    Copy copy(from);
    RecoveryDesk& desk = *copy.desk;
    // The parent has not called `broker()` on this copy, so it holds no lock and the child takes
    // its own.
    const pid_t child = ::fork();
    if (child == 0) {
      int counted = 0;
      testing::CutFileOps cut(files::real_file_ops(),
                              on_results(counted,
                                         [k](int nth, const Call&) {
                                           // SIGKILL cannot be caught, so no destructor or cleanup
                                           // runs and the disk stays exactly as the calls before
                                           // this one left it.
                                           if (nth == k) ::kill(::getpid(), SIGKILL);
                                           return 0;
                                         }),
                              false);
      store::StoreEnv env = desk.env();
      env.files = &cut;
      auto done = recovery_profile_staging(env, desk.broker(), desk.original(), desk.target());
      ::_exit(done ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child) << when;
    // A child that exits by itself either never reached call k or failed earlier, and in both
    // cases nothing was tested.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << when;
    expect_no_half_state(desk, when);
    // The parent now takes the same locks, so this also shows that those of the killed child do
    // not block the next run.
    expect_prepares_again(desk, when);
  }
}

ZDZ_CUT_SHARDS(RecoveryProfileCuts);

}  // namespace
}  // namespace zdz::recovery
