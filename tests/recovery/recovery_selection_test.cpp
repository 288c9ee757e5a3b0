// The recovery selection file against real folders: its one byte form and every form a
// reader refuses, the path checks, the write with its read-back (also when the disk
// fails or the power goes), the choice of a recovery and the recovery profile check.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/file_ops_crash.hpp"
#include "core/file_ops_faulty.hpp"
#include "core/file_ops_forwarding.hpp"
#include "cut_file_ops.hpp"
#include "recovery/messages.hpp"
#include "recovery_desk.hpp"
#include "support/temp_dir.hpp"

namespace zdz::recovery {
namespace {

using testing::must;
using testing::put;
using testing::RecoveryDesk;
using testing::slurp;

// Checks the selection record at three levels: its text form, its reading and writing on disk, and
// the functions that choose a recovery or check a profile against it. The constants form one
// consistent set of names, and sample builds a valid record from them; tests then break one thing
// at a time and compare the exact error sentence. Failures of the disk are produced by file
// operations wrapped around real ones, while results are read back through the plain ones.
// RecoveryDesk supplies the export and intent that choosing a recovery needs, and ProfileRoot a
// complete profile.
const std::string kId = "0f8e5a2c-3b1d-4c6e-9a7b-5d4c3b2a1f0e";
const std::string kReceipt(64, 'a');
const std::string kBrowser = "6e1d2c3b-4a59-4876-8f1e-0d9c8b7a6f5e";
const std::string kProcess = "1a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c6d";
const std::string kProfileUuid = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";
const std::string kProfile = "local-first-profile-" + kProfileUuid;

// The defaults are valid together: only the preparing phase goes without a folder here.
// Sample("split") with no folder is therefore the short way to an invalid record.
Selection sample(std::string phase = "preparing", std::optional<std::string> folder = std::nullopt) {
  Selection s;
  s.id = kId;
  s.receipt = kReceipt;
  s.browser = kBrowser;
  s.folder = std::move(folder);
  s.phase = std::move(phase);
  s.prepared_process = kProcess;
  return s;
}

std::string bytes_of(const Selection& s) { return must(canonical_selection_bytes(s)); }

// Changes the first match only. Text that is not found aborts the run, because the case would
// otherwise test unchanged bytes under a wrong name.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  if (at == std::string::npos) std::abort();
  return text.replace(at, from.size(), to);
}

// Success becomes "<ok>", which equals none of the error sentences, so an unexpected success shows
// up as a readable mismatch.
std::string error_of(const Result<std::optional<Selection>>& r) {
  return r ? std::string("<ok>") : r.error();
}
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error();
}

struct Root {
  test_support::TempDir dir{"zdz-selection"};
  fs::path file() const { return dir.path() / std::string(kSelectionFile); }
  // Reads with the plain file operations, so tests that write through a failing or swapping layer
  // still see what is really on disk.
  Result<std::optional<Selection>> read() {
    return read_recovery_selection(files::real_file_ops(), dir.path());
  }
};

TEST(RecoverySelection, TheCanonicalFormReadsBackAndStaysWithinItsSizes) {
  const std::string canonical = bytes_of(sample());
  EXPECT_EQ(canonical, "{\"version\":1,\"id\":\"" + kId + "\",\"receipt\":\"" + kReceipt +
                           "\",\"browser\":\"" + kBrowser +
                           "\",\"folder\":null,\"phase\":\"preparing\",\"prepared_process\":\"" + kProcess +
                           "\"}");
  // The shortest and the longest valid selections.
  EXPECT_EQ(canonical.size(), 275u);
  // The folder replaces the four characters of null with 58: a prefix of 20, a UUID of 36 and two
  // quotes. That adds 54 to 275 and gives 329.
  EXPECT_EQ(bytes_of(sample("preparing", kProfile)).size(), 329u);
  // The other phase names are shorter than preparing, so with the same folder they end below the
  // maximum: 328, 324 and 325 bytes.
  for (const char* phase : {"prepared", "flat", "split"}) {
    const auto size = bytes_of(sample(phase, kProfile)).size();
    EXPECT_TRUE(size >= 275 && size <= 329) << phase << " " << size;
  }

  Root root;
  // The four records go to the same path one after another, so all but the first also test
  // replacing an existing file.
  for (const Selection& s :
       {sample(), sample("prepared", kProfile), sample("flat", kProfile), sample("split", kProfile)}) {
    ASSERT_TRUE(write_recovery_selection(files::real_file_ops(), root.dir.path(), s));
    EXPECT_EQ(slurp(root.file()), bytes_of(s));
    auto back = root.read();
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(**back, s);
  }
}

TEST(RecoverySelection, EveryOtherFormOfTheFileIsRefusedWithItsSentence) {
  const std::string good = bytes_of(sample());
  const std::string good_flat = bytes_of(sample("flat", kProfile));
  struct Case {
    std::string name;
    std::string bytes;
    std::string_view sentence;
  };
  const Json value = testing::parse_or_die(good);
  Json array = Json::array();
  const Json declared = sample().to_json();
  // The array form holds the member values without their keys, in the order to_json gives them.
  for (const auto& [key, member] : declared.items()) array.push_back(member);
  // The sentence tells how far reading got. A changed file still parses to a valid record but not
  // from the canonical bytes, such as a missing folder key that reads as null. An unreadable one
  // does not parse into the record at all, as with version 256, while version 2 parses and is then
  // invalid. In the last case 275 bytes are padded with blanks to 2049; the size has to be judged
  // first, since trailing white space alone would count as a change.
  const std::vector<Case> cases = {
      {"a line break at the end", good + "\n", kChangedSelection},
      {"white space before the value", " " + good, kChangedSelection},
      {"pretty-printed", json::write_pretty(value), kChangedSelection},
      {"keys in another order", replaced(replaced(good, "{\"version\":1,", "{"), "}", ",\"version\":1}"),
       kChangedSelection},
      {"the array form", json::write_compact(array), kChangedSelection},
      {"folder key left out", replaced(good, "\"folder\":null,", ""), kChangedSelection},
      {"an escape written differently", replaced(good, "\"preparing\"", "\"\\u0070reparing\""),
       kChangedSelection},
      {"an extra key", replaced(good, "{\"version\":1,", "{\"version\":1,\"extra\":0,"),
       kUnreadableSelection},
      {"phase missing", replaced(good, ",\"phase\":\"preparing\"", ""), kUnreadableSelection},
      {"version as a string", replaced(good, "\"version\":1", "\"version\":\"1\""), kUnreadableSelection},
      {"version over 255", replaced(good, "\"version\":1", "\"version\":256"), kUnreadableSelection},
      {"version 1.0", replaced(good, "\"version\":1", "\"version\":1.0"), kUnreadableSelection},
      {"a key given twice", replaced(good, "{\"version\":1,", "{\"version\":1,\"version\":1,"),
       kUnreadableSelection},
      {"trailing text", good + "x", kUnreadableSelection},
      {"not JSON", "selection", kUnreadableSelection},
      {"an array of six", "[1,\"" + kId + "\"]", kUnreadableSelection},
      {"version 2", replaced(good, "\"version\":1", "\"version\":2"), kInvalidSelection},
      {"an upper-case id", replaced(good, kId, "0F8E5A2C-3B1D-4C6E-9A7B-5D4C3B2A1F0E"), kInvalidSelection},
      {"a braced browser", replaced(good, "\"" + kBrowser + "\"", "\"{" + kBrowser + "}\""),
       kInvalidSelection},
      {"a 32-digit process", replaced(good, kProcess, "1a2b3c4d5e6f4a8b9c0d1e2f3a4b5c6d"), kInvalidSelection},
      {"a 63-digit receipt", replaced(good, kReceipt, std::string(63, 'a')), kInvalidSelection},
      {"an upper-case receipt", replaced(good, kReceipt, std::string(64, 'A')), kInvalidSelection},
      {"an unknown phase", replaced(good, "\"preparing\"", "\"done\""), kInvalidSelection},
      {"phase flat without folder", replaced(good, "\"preparing\"", "\"flat\""), kInvalidSelection},
      {"a folder of another prefix", replaced(good_flat, "local-first-profile-", "local-first-profiles"),
       kInvalidSelection},
      {"a folder without its UUID", replaced(good_flat, kProfile, "local-first-profile-"), kInvalidSelection},
      {"a folder with an upper-case UUID",
       replaced(good_flat, kProfileUuid, "9D8C7B6A-5F4E-4D3C-8B2A-1F0E9D8C7B6A"), kInvalidSelection},
      {"2049 bytes", good + std::string(2049 - good.size(), ' '), kOversizedSelection},
  };
  Root root;
  for (const Case& c : cases) {
    // The file is overwritten in place for each case, and reading must not repair or remove it.
    put(root.file(), c.bytes);
    EXPECT_EQ(error_of(root.read()), c.sentence) << c.name;
  }
}

TEST(RecoverySelection, OnlyAPlainFileAtTheNameIsRead) {
  Root root;
  auto none = root.read();
  ASSERT_TRUE(none) << none.error();
  // A missing file is a success without a value, not an error: it means that no recovery was
  // chosen.
  EXPECT_FALSE(*none);

  fs::create_directory(root.file());
  EXPECT_EQ(error_of(root.read()), kUnexpectedRecoveryPath);
  fs::remove(root.file());

  // A link is refused whether it leads to a valid selection or nowhere.
  const fs::path elsewhere = root.dir.path() / "elsewhere.json";
  put(elsewhere, bytes_of(sample()));
  fs::create_symlink(elsewhere, root.file());
  EXPECT_EQ(error_of(root.read()), kUnexpectedRecoveryPath);
  fs::remove(root.file());
  fs::create_symlink(root.dir.path() / "missing.json", root.file());
  EXPECT_EQ(error_of(root.read()), kUnexpectedRecoveryPath);
  fs::remove(root.file());

  // Opening a FIFO for reading normally waits for a writer, so the kind has to be found out
  // without such an open, or the test would hang here.
  ASSERT_EQ(::mkfifo(root.file().c_str(), 0600), 0);
  EXPECT_EQ(error_of(root.read()), kRedirectedRecoveryPath);
}

TEST(RecoverySelection, ThePathCheckTellsEachKindApart) {
  test_support::TempDir dir("zdz-recovery-path");
  const fs::path folder = dir / "folder";
  const fs::path file = dir / "file";
  const fs::path link = dir / "link";
  const fs::path fifo = dir / "fifo";
  fs::create_directory(folder);
  put(file, "x");
  // The link leads to a real folder, so a check that followed links would accept it as kFolder.
  fs::create_directory_symlink(folder, link);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  using enum RecoveryPathKind;
  struct Case {
    fs::path path;
    RecoveryPathKind kind;
    std::string expected;
  };
  // The expected kind affects the sentence too: a FIFO is unexpected where a folder is wanted, but
  // redirected where a file is wanted. A missing path passes on the system's own error text.
  const std::vector<Case> cases = {
      {folder, kFolder, "<ok>"},
      {file, kFile, "<ok>"},
      {file, kFolder, std::string(kUnexpectedRecoveryPath)},
      {folder, kFile, std::string(kUnexpectedRecoveryPath)},
      {link, kFolder, std::string(kUnexpectedRecoveryPath)},
      {link, kFile, std::string(kUnexpectedRecoveryPath)},
      {fifo, kFolder, std::string(kUnexpectedRecoveryPath)},
      {fifo, kFile, std::string(kRedirectedRecoveryPath)},
      {dir / "missing", kFolder, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(check_recovery_path(files::real_file_ops(), c.path, c.kind)), c.expected) << c.path;
  }
}

TEST(RecoverySelection, AnInvalidRecordIsNeverWritten) {
  Root root;
  ASSERT_TRUE(write_recovery_selection(files::real_file_ops(), root.dir.path(), sample()));
  // Phase split without a folder breaks the rule between two fields, while the record below breaks
  // the form of a single field.
  Selection bad = sample("split");
  EXPECT_EQ(error_of(write_recovery_selection(files::real_file_ops(), root.dir.path(), bad)),
            kInvalidSelection);
  Selection upper = sample();
  upper.browser = "6E1D2C3B-4A59-4876-8F1E-0D9C8B7A6F5E";
  EXPECT_EQ(error_of(write_recovery_selection(files::real_file_ops(), root.dir.path(), upper)),
            kInvalidSelection);
  // The refusals must come before the disk is touched, so the first record is still there byte for
  // byte.
  EXPECT_EQ(slurp(root.file()), bytes_of(sample()));
}

// Puts other valid bytes at the selection right after the write renamed them into place.
class SwappingFileOps final : public files::ForwardingFileOps {
 public:
  SwappingFileOps(fs::path target, std::string bytes)
      : ForwardingFileOps(files::real_file_ops()), target_(std::move(target)), bytes_(std::move(bytes)) {}
  // Acts only after a successful rename onto the watched path. The put goes around these file
  // operations, so the writer has no sign of the swap except by reading the file again.
  files::IoResult<void> rename(const fs::path& from, const fs::path& to) override {
    auto done = ForwardingFileOps::rename(from, to);
    if (done && to == target_) put(to, bytes_);
    return done;
  }

 private:
  fs::path target_;
  std::string bytes_;
};

TEST(RecoverySelection, AWriteThatReadsBackAnythingElseFails) {
  Root root;
  // These bytes are a valid selection, so only the comparison with the intended record can notice
  // them. The second swap, "{}", already fails in the reader, and the reader's sentence comes
  // through unchanged.
  SwappingFileOps swapped(root.file(), bytes_of(sample("prepared", kProfile)));
  EXPECT_EQ(error_of(write_recovery_selection(swapped, root.dir.path(), sample())), kSelectionReadbackFailed);
  SwappingFileOps broken(root.file(), "{}");
  EXPECT_EQ(error_of(write_recovery_selection(broken, root.dir.path(), sample())), kUnreadableSelection);
}

// Every call of a rewrite that changes the disk, failed with ENOSPC or EIO in turn, and
// then the power cut: the file holds the old selection or the new one, never a mix.
TEST(RecoverySelection, AFailedOrCutWriteLeavesTheOldSelectionOrTheNewOne) {
  const Selection before = sample();
  const Selection after = sample("prepared", kProfile);
  int clean_calls = 0;
  {
    Root root;
    ASSERT_TRUE(write_recovery_selection(files::real_file_ops(), root.dir.path(), before));
    // The callback answers 0, meaning no failure, so this pass only counts the calls of an
    // undisturbed rewrite. The count sets the range of the loop below.
    testing::CutFileOps counting(files::real_file_ops(),
                                 [](int, std::string_view, const fs::path&) { return 0; });
    ASSERT_TRUE(write_recovery_selection(counting, root.dir.path(), after));
    clean_calls = counting.calls();
  }
  // Guards the loop: with a count of zero it would run no case and the test would pass without
  // checking a failure.
  ASSERT_GT(clean_calls, 3);
  for (int n = 1; n <= clean_calls; ++n) {
    for (int code : {ENOSPC, EIO}) {
      Root root;
      ASSERT_TRUE(write_recovery_selection(files::real_file_ops(), root.dir.path(), before));
      // The crash layer is put over the folder after the old selection was written, so that record
      // is its starting state.
      auto made = files::CrashFileOps::over(root.dir.path());
      ASSERT_TRUE(made) << made.error().message;
      auto& crash = *made;
      // The cutting layer sits outside the crash layer: call n fails before it gets there, and the
      // other calls go through and are tracked for the power cut.
      testing::CutFileOps cut(
          *crash, [&](int nth, std::string_view, const fs::path&) { return nth == n ? code : 0; });
      auto written = write_recovery_selection(cut, root.dir.path(), after);
      // The caller must be told of every failed call, even when the new selection is already in
      // place.
      EXPECT_FALSE(written) << "call " << n;
      auto now = root.read();
      ASSERT_TRUE(now) << "call " << n << ": " << now.error();
      ASSERT_TRUE(*now);
      EXPECT_TRUE(**now == before || **now == after) << "call " << n;
      // Up to here the folder was read as a running process sees it. The crash leaves what would
      // survive a power cut, which may be the older record, so the same check is made again.
      ASSERT_TRUE(crash->crash());
      auto lasting = root.read();
      ASSERT_TRUE(lasting) << "call " << n << " after the cut: " << lasting.error();
      ASSERT_TRUE(*lasting) << "call " << n;
      EXPECT_TRUE(**lasting == before || **lasting == after) << "call " << n;
      // Writing again from memory ends in the new selection.
      ASSERT_TRUE(write_recovery_selection(files::real_file_ops(), root.dir.path(), after));
      EXPECT_EQ(**root.read(), after);
    }
  }
}

TEST(SelectRecovery, WritesOnePreparingSelectionForThePlanAndKeepsIt) {
  RecoveryDesk desk;
  const RecoveryPlan plan = desk.begin();
  ASSERT_TRUE(select_recovery(desk.env(), desk.broker(), plan));
  const Selection chosen = *must(read_recovery_selection(*desk.env().files, desk.data()));
  EXPECT_EQ(chosen.id, plan.id);
  EXPECT_EQ(chosen.receipt, plan.receipt);
  EXPECT_EQ(chosen.phase, "preparing");
  EXPECT_FALSE(chosen.folder);
  // The record names the process that chose the recovery.
  EXPECT_EQ(chosen.prepared_process, desk.broker().process);
  EXPECT_TRUE(is_canonical_uuid(chosen.browser));
  EXPECT_EQ(slurp(desk.selection_file()), bytes_of(chosen));

  // The same recovery again: nothing is written, not even the same bytes.
  const ino_t inode = test_support::inode_of(desk.selection_file());
  // A write renames a new file into place, so even identical bytes would give another inode. The
  // unchanged number shows that the second call skipped the write.
  ASSERT_TRUE(select_recovery(desk.env(), desk.broker(), plan));
  EXPECT_EQ(test_support::inode_of(desk.selection_file()), inode);

  RecoveryPlan other = plan;
  // The id still matches and only the receipt differs, then the other way round: both must agree
  // with the recovery on disk.
  other.receipt = std::string(64, 'b');
  EXPECT_EQ(error_of(select_recovery(desk.env(), desk.broker(), other)), kRecoveryPlanChanged);
  other = plan;
  other.id = new_uuid_v4_text();
  EXPECT_EQ(error_of(select_recovery(desk.env(), desk.broker(), other)), kRecoveryPlanChanged);

  // Another recovery begun since (its intent names another export).
  desk.repoint_intent();
  // The plan is loaded afresh after the intent moved, so it agrees with the intent. What stops it
  // now is the selection, which still names the first recovery.
  const ExitExport now = must(load_exit_export(desk.env(), desk.flat(), desk.scopes()));
  EXPECT_EQ(error_of(select_recovery(desk.env(), desk.broker(), now.plan())), kAnotherRecoverySelected);
  EXPECT_EQ(slurp(desk.selection_file()), bytes_of(chosen));
}

TEST(SelectRecovery, WithoutAnIntentOrWithADamagedSelectionNothingIsWritten) {
  RecoveryDesk desk;
  const RecoveryPlan plan = desk.begin();
  const std::string intent = slurp(desk.intent_file());
  // The plan in memory is still good, but without the intent on disk it must not be enough to
  // create a selection.
  fs::remove(desk.intent_file());
  EXPECT_EQ(error_of(select_recovery(desk.env(), desk.broker(), plan)), kInvalidRollbackIntent);
  EXPECT_FALSE(test_support::on_disk(desk.selection_file()));

  put(desk.intent_file(), intent);
  // One extra line break makes the file differ from its canonical form. It has to be reported and
  // left as it is, not replaced by a new selection.
  put(desk.selection_file(), bytes_of(sample()) + "\n");
  EXPECT_EQ(error_of(select_recovery(desk.env(), desk.broker(), plan)), kChangedSelection);
  EXPECT_EQ(slurp(desk.selection_file()), bytes_of(sample()) + "\n");
}

// Starts as a profile that passes the check, so a test has to spoil just one part. The binding and
// the selection share the receipt, and the binding's folder is the bare UUID while the selection
// holds the name with its prefix. The base holds the temporary folder and is built first, which
// the profile path relies on.
struct ProfileRoot : Root {
  fs::path profile = dir.path() / kProfile;
  ProfileRoot() {
    fs::create_directories(profile / "local-first");
    put(binding(), "{\"version\":1,\"receipt\":\"" + kReceipt + "\",\"folder\":\"" + kProfileUuid + "\"}");
    must(write_recovery_selection(files::real_file_ops(), dir.path(), sample("flat", kProfile)));
  }
  fs::path binding() const { return profile / "binding.json"; }
  Result<fs::path> verify(std::string_view name = kProfile) {
    return verify_profile_folder(files::real_file_ops(), dir.path(), name);
  }
};

TEST(VerifyProfileFolder, TheNameMustBeTheProfilePrefixAndACanonicalUuid) {
  ProfileRoot root;
  auto good = root.verify();
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(*good, root.profile);
  // The names cover a missing UUID, upper case, missing hyphens, a missing part of the prefix, a
  // step to the parent folder and a trailing slash. The last two would still lead somewhere as
  // paths, so the name has to be checked as text.
  for (const std::string& name :
       {std::string("local-first-profile-"),
        std::string("local-first-profile-9D8C7B6A-5F4E-4D3C-8B2A-1F0E9D8C7B6A"),
        std::string("local-first-profile-9d8c7b6a5f4e4d3c8b2a1f0e9d8c7b6a"),
        std::string("local-first-") + kProfileUuid, std::string("../") + kProfile, kProfile + "/"}) {
    EXPECT_EQ(error_of(root.verify(name)), kInvalidRecoveryFolder) << name;
  }
}

TEST(VerifyProfileFolder, RefusesALinkOrFileInPlaceOfEachOfItsParts) {
  struct Case {
    std::string name;
    std::function<void(ProfileRoot&)> change;
    std::string expected;
  };
  // Links and wrong kinds are refused for the profile, its library folder and its binding alike.
  // The binding is compared by its content and not by its bytes: another key order and white space
  // pass, but 1.0 for 1, an extra key or another value does not.
  const std::vector<Case> cases = {
      {"the profile is a link to a real profile",
       [](ProfileRoot& r) {
         // The profile stays whole under its new name, so the link itself is the only reason left
         // to refuse it.
         fs::rename(r.profile, r.dir / "real");
         fs::create_directory_symlink(r.dir / "real", r.profile);
       },
       std::string(kUnexpectedRecoveryPath)},
      {"the profile is a file",
       [](ProfileRoot& r) {
         fs::remove_all(r.profile);
         put(r.profile, "x");
       },
       std::string(kUnexpectedRecoveryPath)},
      {"its local-first is a link",
       [](ProfileRoot& r) {
         fs::remove(r.profile / "local-first");
         // The link gets a real folder to lead to; a dangling one could fail merely because its
         // target is missing.
         fs::create_directory(r.dir / "flat");
         fs::create_directory_symlink(r.dir / "flat", r.profile / "local-first");
       },
       std::string(kUnexpectedRecoveryPath)},
      {"its local-first is a file",
       [](ProfileRoot& r) {
         fs::remove(r.profile / "local-first");
         put(r.profile / "local-first", "x");
       },
       std::string(kUnexpectedRecoveryPath)},
      {"its local-first is missing", [](ProfileRoot& r) { fs::remove(r.profile / "local-first"); },
       "No such file or directory (os error 2)"},
      {"its binding is a link",
       [](ProfileRoot& r) {
         // The moved binding keeps its correct content, so reading through the link would find
         // nothing wrong.
         fs::rename(r.binding(), r.dir / "binding.json");
         fs::create_symlink(r.dir / "binding.json", r.binding());
       },
       std::string(kUnexpectedRecoveryPath)},
      {"its binding is a folder",
       [](ProfileRoot& r) {
         fs::remove(r.binding());
         fs::create_directory(r.binding());
       },
       std::string(kUnexpectedRecoveryPath)},
      {"there is no selection", [](ProfileRoot& r) { fs::remove(r.file()); }, std::string(kMissingSelection)},
      {"the binding is not JSON", [](ProfileRoot& r) { put(r.binding(), "{\"version\":1,"); },
       std::string(kUnreadableBinding)},
      {"the binding's version is 1.0",
       [](ProfileRoot& r) {
         put(r.binding(), replaced(slurp(r.binding()), "\"version\":1", "\"version\":1.0"));
       },
       std::string(kBindingDiffers)},
      {"the binding names another receipt",
       [](ProfileRoot& r) { put(r.binding(), replaced(slurp(r.binding()), kReceipt, std::string(64, 'b'))); },
       std::string(kBindingDiffers)},
      {"the binding names another folder",
       [](ProfileRoot& r) { put(r.binding(), replaced(slurp(r.binding()), kProfileUuid, kBrowser)); },
       std::string(kBindingDiffers)},
      {"the binding has an extra key",
       [](ProfileRoot& r) { put(r.binding(), replaced(slurp(r.binding()), "{", "{\"x\":0,")); },
       std::string(kBindingDiffers)},
      {"the same binding in another key order with white space",
       [](ProfileRoot& r) {
         put(r.binding(), "{ \"folder\" : \"" + kProfileUuid + "\",\n  \"receipt\": \"" + kReceipt +
                              "\", \"version\": 1 }\n");
       },
       "<ok>"},
  };
  for (const Case& c : cases) {
    // A new root for each case keeps one change from affecting the next.
    ProfileRoot root;
    c.change(root);
    auto verified = root.verify();
    EXPECT_EQ(verified ? std::string("<ok>") : verified.error(), c.expected) << c.name;
  }
}

TEST(MarkSelectionSplit, WritesThePhaseSplitAndReadsItBack) {
  Root root;
  const Selection flat = sample("flat", kProfile);
  ASSERT_TRUE(write_recovery_selection(files::real_file_ops(), root.dir.path(), flat));
  ASSERT_TRUE(mark_selection_split(files::real_file_ops(), flat, root.dir.path()));
  // Everything except the phase has to stay the same, so the expected record is a copy of the flat
  // one.
  Selection split = flat;
  split.phase = "split";
  EXPECT_EQ(slurp(root.file()), bytes_of(split));

  files::FaultyFileOps full;
  // Every write from the first one on fails as on a full disk.
  full.fail_from(files::FileOp::kWrite, 1, ENOSPC);
  // The first half left the file at split, so it is set back to flat with working file operations.
  // Otherwise the last check could not show that the failed call kept the old phase.
  ASSERT_TRUE(write_recovery_selection(files::real_file_ops(), root.dir.path(), flat));
  EXPECT_FALSE(mark_selection_split(full, flat, root.dir.path()));
  EXPECT_EQ(slurp(root.file()), bytes_of(flat));
}

}  // namespace
}  // namespace zdz::recovery
