// The recovery snapshot of a real store with a migrated retry journal, and its file.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "archive_desk.hpp"
#include "core/crypto.hpp"
#include "recovery/messages.hpp"

namespace zdz::recovery {
namespace {

using testing::ArchiveDesk;
using testing::must;
using testing::parse_or_die;
using testing::put;
using testing::slurp;

// Takes a recovery snapshot of a test desk's store, writes it as the retry recovery file, and
// checks that file against the snapshot after edits, a grown library, removal, and replacement by
// a folder, link or FIFO. A second test builds snapshots in memory to pin down how an unsynced
// queue blocks maintenance and how strictly two snapshots compare.
TEST(RecoverySnapshot, FileDigestAndComparison) {
  ArchiveDesk desk;
  // This variable shares its name with the fs namespace. Lookup before :: skips variables, so
  // fs::path and fs::create_directory below still mean the namespace.
  auto& fs = files::real_file_ops();
  const Library library = desk.library();
  const Recovery snapshot = must(take_recovery_snapshot(desk.env(), desk.root(), library));
  EXPECT_EQ(snapshot.layout, desk.layout());
  EXPECT_EQ(snapshot.tables, library_digest(library));
  // A true result means maintenance may go ahead; the desk's journal has nothing queued.
  EXPECT_TRUE(refuse_unsynced_maintenance(snapshot.journal.queue.size()));

  const fs::path folder = desk.data() / "export";
  fs::create_directory(folder);
  const fs::path file = folder / std::string(kRetryRecoveryFile);
  must(store::write_staged_verified(fs, file, write_retry_recovery_file(snapshot)));
  // The digest is the SHA-256 of the exact bytes written, so a change in the writer's formatting
  // changes it, although the check below ignores spacing.
  EXPECT_EQ(recovery_snapshot_digest(snapshot), crypto::sha256_hex(slurp(file)));
  EXPECT_TRUE(check_retry_recovery_file(fs, folder, snapshot));

  const Json canonical = parse_or_die(slurp(file));
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    std::string_view expected;  // empty: matches; "reader": the JSON reader's complaint
  };
  // The top level takes exactly the known keys, while extra keys inside journal or original are
  // ignored. A null queue and an empty text are different values.
  std::vector<Case> cases = {
      {"as written", [](Json&) {}, ""},
      {"extra top-level key", [](Json& v) { v["extra"] = 1; }, "reader"},
      {"missing journal", [](Json& v) { v.erase("journal"); }, "reader"},
      {"extra key inside journal", [](Json& v) { v["journal"]["note"] = true; }, ""},
      {"extra key inside original", [](Json& v) { v["original"]["note"] = true; }, ""},
      {"queue null against empty text", [](Json& v) { v["original"]["queue"] = ""; }, kRetryRecoveryMismatch},
      {"another journal revision", [](Json& v) { v["journal"]["revision"] = 99; }, kRetryRecoveryMismatch},
      {"another library", [](Json& v) { v["tables"] = std::string(64, '0'); }, kRetryRecoveryMismatch},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy, so edits never add up.
    Json edited = canonical;
    c.edit(edited);
    put(file, edited.dump(2));  // spaces and line breaks do not matter
    auto checked = check_retry_recovery_file(fs, folder, snapshot);
    if (c.expected.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    } else if (c.expected == "reader") {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_NE(checked.error(), kRetryRecoveryMismatch) << c.name;
    } else {
      EXPECT_EQ(checked.error(), c.expected) << c.name;
    }
  }

  // A library that gained a row since the export no longer matches.
  Library grown = library;
  // Only the library handed to the snapshot grows; the store on disk and the file keep the old
  // rows.
  grown["Team"].push_back(Json{{"id", "t9"}});
  put(file, write_retry_recovery_file(snapshot));
  EXPECT_EQ(
      check_retry_recovery_file(fs, folder, must(take_recovery_snapshot(desk.env(), desk.root(), grown)))
          .error(),
      kRetryRecoveryMismatch);

  fs::remove(file);
  EXPECT_NE(check_retry_recovery_file(fs, folder, snapshot).error().find("os error"), std::string::npos);
  // Neither a folder, nor a link, nor a FIFO (which would block the reader) is read.
  fs::create_directory(file);
  EXPECT_EQ(check_retry_recovery_file(fs, folder, snapshot).error(), kRedirectedRetryRecoveryFile);
  fs::remove(file);
  put(folder / "real", write_retry_recovery_file(snapshot));
  // The link leads to a file with matching bytes, so the refusal is about the link and not the
  // content.
  fs::create_symlink(folder / "real", file);
  EXPECT_EQ(check_retry_recovery_file(fs, folder, snapshot).error(), kRedirectedRetryRecoveryFile);
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(check_retry_recovery_file(fs, folder, snapshot).error(), kRedirectedRetryRecoveryFile);
}

TEST(RecoverySnapshot, QueuedChangesHoldMaintenanceBack) {
  EXPECT_TRUE(refuse_unsynced_maintenance(0));
  EXPECT_EQ(refuse_unsynced_maintenance(1).error(), kFinishSyncingFirst);
  Recovery a;
  a.layout = "l";
  a.journal.queue.push_back(parse_or_die(R"({"n":1})"));
  Recovery b = a;
  EXPECT_TRUE(recovery_equals(a, b));
  // Equality looks at the kind of number: 1 and 1.0 have the same value but make the snapshots
  // differ.
  b.journal.queue[0] = parse_or_die(R"({"n":1.0})");
  EXPECT_FALSE(recovery_equals(a, b));
  b = a;
  // An original map that was never set differs from one holding an empty object.
  b.original.map = "{}";
  EXPECT_FALSE(recovery_equals(a, b));
}

}  // namespace
}  // namespace zdz::recovery
