// The cloud retry journal on disk: migration, re-opening, the envelope's read form and
// its verification, the requests carried out against the file, and the migration
// record, over real folders.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/files_util.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "local_store/messages.hpp"
#include "local_store/replica_journal.hpp"
#include "local_store_journals/journal_test_support.hpp"

namespace zdz::local_store {
namespace {

using journal_test::on_disk;
using journal_test::read_text;
using journal_test::TempDir;
using journal_test::write_text;

// Dereferences the parse result without a check, so the text must be valid JSON; meant for
// literals in the tests and for files the test knows to be well formed.
Json parse_json(std::string_view text) { return *json::parse(text); }

// Takes the entry by value, so the caller's Json keeps its own revision.
Json with_revision(Json entry, std::uint64_t revision) {
  entry["revision"] = revision;
  return entry;
}

Legacy legacy(std::optional<std::string> queue, std::optional<std::string> map) { return Legacy{queue, map}; }

Request open_request(const Legacy& data) {
  Request r;
  r.op = RequestOp::kOpen;
  r.legacy = data;
  return r;
}

Request snapshot_request() {
  Request r;
  r.op = RequestOp::kSnapshot;
  return r;
}

// Looks at the direct children of root only and returns bare names. The order of
// directory_iterator is unspecified, so a caller that takes element 0 first checks that there is
// exactly one.
std::vector<std::string> staging_folders(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(root)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("replica-staging-")) found.push_back(name);
  }
  return found;
}

// Each request goes through setup_retry_journal with nothing but the environment and the root
// folder, so what one call leaves for the next is what lies on disk. That is why tests can edit,
// remove or replace files between two calls and see the effect at once.
class JournalFiles : public ::testing::Test {
 protected:
  // The check captures this and reads refused_name_ at the time of each write, so a test can set
  // or clear the name after construction.
  JournalFiles()
      : env_(journal_test::journal_env(files::real_file_ops(),
                                       {.before_write = [this](const fs::path& target) {
                                         // Compares the last path component only. The journal is
                                         // first written inside a staging folder whose full name a
                                         // test can't know beforehand, and the file name alone
                                         // still matches there.
                                         return target.filename() == refused_name_
                                                    ? Result<void>(fail("Input/output error (os error 5)"))
                                                    : Result<void>();
                                       }})) {}

  Result<ReplicaImage> run(const Request& request) { return setup_retry_journal(env_, root(), request); }
  // Opens and expects success. ASSERT macros need a void function, so a failure is recorded with
  // EXPECT and an empty image returned; the test then runs on and may report further mismatches.
  ReplicaImage migrate(const Legacy& data) {
    auto image = run(open_request(data));
    EXPECT_TRUE(image) << image.error();
    return image ? *image : ReplicaImage{};
  }
  // The new folder is made before the old TempDir is destroyed. A reference obtained from root()
  // earlier dangles after this call.
  void fresh() { dir_ = std::make_unique<TempDir>(); }

  const fs::path& root() const { return dir_->path(); }
  fs::path journal_dir() const { return root() / "replica-v1"; }
  fs::path file() const { return journal_dir() / "retry.json"; }

  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
  std::string refused_name_;
  JournalFileEnv env_;
};

// With neither legacy text present, migration still writes a complete journal, starting at
// revision 1 and not 0.
TEST_F(JournalFiles, AbsentLegacyDataMigratesToAnEmptyJournal) {
  ReplicaImage image = migrate(legacy(std::nullopt, std::nullopt));
  EXPECT_EQ(image.revision, 1u);
  EXPECT_TRUE(image.queue.empty());
  EXPECT_EQ(image.id_map, Json::object());

  // Absent texts are recorded as null, which keeps them distinct from texts that were present but
  // held an empty array or object.
  EXPECT_EQ(read_text(journal_dir() / "legacy.json"), R"({"queue":null,"map":null})");
  // The member order matters here: the digest is taken over exactly these bytes, so writing
  // revision, queue and id_map in another order would give another sha256.
  const std::string payload = R"({"revision":1,"queue":[],"id_map":{}})";
  EXPECT_EQ(read_text(file()), R"({"version":1,"payload":)" + payload + R"(,"sha256":")" +
                                   crypto::sha256_hex(payload) + R"("})");
  // The same identity is stored twice, inside the journal folder and in a marker beside it. A
  // later open can rebuild the marker from the inner copy.
  const std::string id = read_text(journal_dir() / ".installation-id");
  EXPECT_TRUE(is_canonical_uuid(id));
  EXPECT_EQ(read_text(root() / "replica-v1.installed"), id);
  EXPECT_TRUE(on_disk(root() / ".locks" / "replica-migration"));
  // A finished migration leaves no staging folder behind; only a failed one can.
  EXPECT_TRUE(staging_folders(root()).empty());
}

// The first item has neither mutationId nor revision and gets a new UUID and revision 0. The
// second brings "kept" and 4, and both values stay.
TEST_F(JournalFiles, LegacyItemsGetTheirIdentityOnceAndReopenKeepsIt) {
  const Legacy data = legacy(R"([{"op":"update","entity":"Team","id":"t1"},
                                 {"op":"delete","entity":"Team","id":"t2","mutationId":"kept","revision":4}])",
                             R"({"Team":{"l1":"c1"}})");
  ReplicaImage first = migrate(data);
  ASSERT_EQ(first.queue.size(), 2u);
  const Json& fresh_entry = first.queue[0];
  ASSERT_TRUE(fresh_entry["mutationId"].is_string());
  EXPECT_TRUE(is_canonical_uuid(fresh_entry["mutationId"].get<std::string>()));
  EXPECT_EQ(fresh_entry["revision"], 0);
  EXPECT_EQ(first.queue[1]["mutationId"], "kept");
  EXPECT_EQ(first.queue[1]["revision"], 4);
  // The backup holds the legacy texts as they were given, without the identity added to the first
  // item; later opens are compared with it.
  EXPECT_EQ(read_text(journal_dir() / "legacy.json"), serialize_legacy(data));

  // A newly generated UUID would differ from the first, so equal images show that the second open
  // took the queue from the file and did not migrate again.
  ReplicaImage again = migrate(data);
  EXPECT_TRUE(replica_image_equals(first, again));
}

// The comparison is on text, not on JSON values: "[ ]" and "[]" parse to the same array, yet the
// first is refused. A text that has become absent counts as changed too.
TEST_F(JournalFiles, ReopenRequiresTheSameLegacyBytes) {
  migrate(legacy("[]", R"({"Team":{}})"));
  for (const Legacy& changed : {legacy("[ ]", R"({"Team":{}})"), legacy("[]", R"({"Team": {}})"),
                                legacy(std::nullopt, R"({"Team":{}})"), legacy("[]", std::nullopt)}) {
    auto image = run(open_request(changed));
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), msg::kLegacyChanged);
  }
  // The four refusals left the journal usable, so the original texts still open it.
  EXPECT_TRUE(run(open_request(legacy("[]", R"({"Team":{}})"))));
}

// The digest covers the canonical form of the parsed payload, not the bytes as they stand in the
// file. Re-indented or reordered members therefore pass with the old digest, while a changed value
// does not.
TEST_F(JournalFiles, EnvelopeReadFormsAndVerification) {
  migrate(legacy(R"([{"mutationId":"m1","revision":2,"op":"update","entity":"Team","id":"t1"}])",
                 R"({"Team":{"l1":"c1"}})"));
  const std::string canonical = read_text(file());
  const Json envelope = parse_json(canonical);
  const std::string digest = envelope["sha256"].get<std::string>();
  // The canonical payload sorts the members of the queue entry by key, although the legacy text
  // gave mutationId first. The digest read from the file belongs to this text.
  const std::string payload =
      R"({"revision":1,"queue":[{"entity":"Team","id":"t1","mutationId":"m1","op":"update","revision":2}],)"
      R"("id_map":{"Team":{"l1":"c1"}}})";
  // Gives a malformed payload a digest that matches its own bytes, so that the refusal has to come
  // from the shape and content checks and not from the digest.
  auto with_payload = [](const std::string& p) {
    return R"({"version":1,"payload":)" + p + R"(,"sha256":")" + crypto::sha256_hex(p) + R"("})";
  };
  // The digest is compared as text: the same hexadecimal value in upper case is refused.
  std::string upper = digest;
  // toupper is undefined for negative values other than EOF, and char may be signed, hence the
  // cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The rows go from accepted spellings, through a wrong version or digest and a broken envelope,
  // to payloads with a good digest but bad content. An exact error text per row also fixes which
  // check answers first.
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: reads as the journal
  } cases[] = {
      {"as written", canonical, ""},
      {"re-indented payload, same digest",
       "{\n  \"version\": 1,\n  \"payload\": {\n    \"id_map\": {\"Team\": {\"l1\": \"c1\"}},\n"
       "    \"queue\": [ {\"op\": \"update\", \"id\": \"t1\", \"revision\": 2, \"entity\": \"Team\","
       " \"mutationId\": \"m1\"} ],\n    \"revision\": 1\n  },\n  \"sha256\": \"" +
           digest + "\"\n}\n",
       ""},
      {"array form", "[1," + payload + ",\"" + digest + "\"]", ""},
      {"extra member",
       R"({"note":"x","version":1,"payload":)" + payload + R"(,"sha256":")" + digest + R"("})", ""},
      {"upper-case digest", R"({"version":1,"payload":)" + payload + R"(,"sha256":")" + upper + R"("})",
       std::string(msg::kJournalVerification)},
      {"version 2", R"({"version":2,"payload":)" + payload + R"(,"sha256":")" + digest + R"("})",
       std::string(msg::kJournalVerification)},
      {"changed value, old digest",
       R"({"version":1,"payload":{"revision":2,"queue":[],"id_map":{}},"sha256":")" + digest + R"("})",
       std::string(msg::kJournalVerification)},
      {"version given twice",
       R"({"version":1,"version":1,"payload":)" + payload + R"(,"sha256":")" + digest + R"("})",
       "duplicate field `version`"},
      {"missing digest", R"({"version":1,"payload":)" + payload + "}", "missing field `sha256`"},
      {"payload as text", R"({"version":1,"payload":"x","sha256":")" + digest + R"("})",
       R"(invalid type: string "x", expected struct ReplicaImage)"},
      {"short array", "[1," + payload + "]", "invalid length 2, expected struct Envelope with 3 elements"},
      {"short payload array", with_payload("[1,[]]"),
       "invalid length 2, expected struct ReplicaImage with 3 elements"},
      {"negative revision", with_payload(R"({"revision":-1,"queue":[],"id_map":{}})"),
       "invalid value: integer `-1`, expected u64"},
      {"queue entry without identity", with_payload(R"({"revision":1,"queue":[{}],"id_map":{}})"),
       std::string(msg::kMutationNoIdentity)},
      {"map not an object", with_payload(R"({"revision":1,"queue":[],"id_map":[]})"),
       std::string(msg::kIdMapMalformed)},
      {"bucket not an object", with_payload(R"({"revision":1,"queue":[],"id_map":{"Team":1}})"),
       std::string(msg::kIdMapBucketMalformed)},
      {"empty cloud ID", with_payload(R"({"revision":1,"queue":[],"id_map":{"Team":{"l1":""}}})"),
       std::string(msg::kIdMappingMalformed)},
  };
  for (const Case& c : cases) {
    // Overwrites the whole file directly, without the journal's own write, so a case doesn't
    // depend on what the one before it left.
    write_text(file(), c.bytes);
    auto image = run(snapshot_request());
    if (c.error.empty()) {
      ASSERT_TRUE(image) << c.name << ": " << image.error();
      EXPECT_EQ(image->queue.at(0)["mutationId"], "m1") << c.name;
      EXPECT_EQ(image->id_map, parse_json(R"({"Team":{"l1":"c1"}})")) << c.name;
    } else {
      ASSERT_FALSE(image) << c.name;
      EXPECT_EQ(image.error(), c.error) << c.name;
    }
  }
  // A complete envelope followed by more text is refused as well; the reader must reach the end of
  // the file, not just the end of the object.
  write_text(file(), canonical + " x");
  EXPECT_FALSE(run(snapshot_request()));
}

// The marker beside the folder can be lost without losing the journal. A snapshot reports the
// loss, and an open with the same legacy texts repairs it.
TEST_F(JournalFiles, MissingMarkerIsRestoredWithTheSameIdentity) {
  const Legacy data = legacy("[]", "{}");
  migrate(data);
  const std::string id = read_text(journal_dir() / ".installation-id");
  ASSERT_EQ(::unlink((root() / "replica-v1.installed").c_str()), 0);

  // A snapshot carries no legacy texts to compare with the backup, and it answers with an error
  // where an open would restore the marker.
  auto refused = run(snapshot_request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), msg::kMissingOrRedirectedReopen);

  migrate(data);
  // The restored marker must repeat the old identity; a new one would no longer match the copy
  // inside the folder.
  EXPECT_EQ(read_text(root() / "replica-v1.installed"), id);
  EXPECT_EQ(read_text(journal_dir() / ".installation-id"), id);
  EXPECT_TRUE(run(snapshot_request()));
}

// Whatever stops a migration, neither the journal folder nor the marker may appear, so the next
// request sees a store that was never migrated.
TEST_F(JournalFiles, FailedMigrationLeavesNoJournal) {
  struct Case {
    const char* name;
    Legacy data;
    std::string_view error;
    // Tells how far the attempt got. Legacy texts that can't be read as a queue of objects and a
    // map stop it before a staging folder exists; content refused by the journal's own rules stops
    // it afterwards and the folder stays.
    bool leaves_staging;
  } cases[] = {
      {"map is JSON but no object", legacy("[]", "[]"), msg::kIdMapMalformed, true},
      {"map is not JSON", legacy("[]", "{"), msg::kUnreadableLegacyMap, false},
      {"queue is no array", legacy("{}", "{}"), msg::kUnreadableLegacyQueue, false},
      {"queue is not JSON", legacy("[", "{}"), msg::kUnreadableLegacyQueue, false},
      {"queue item is no object", legacy("[1]", "{}"), msg::kMalformedLegacyItem, false},
      {"queue item malformed", legacy(R"([{"op":"update","entity":"Team"}])", "{}"), msg::kMutationMalformed,
       true},
      {"one cloud ID for two records", legacy("[]", R"({"Show":{"l2":"c1"},"Team":{"l1":"c1"}})"),
       msg::kAmbiguousConfirmation, true},
      {"unconfirmed cloud ID", legacy("[]", R"({"Team":{"l1":"local:1"}})"), msg::kCreateLacksConfirmedId,
       true},
      {"cloud ID with white space", legacy("[]", R"({"Team":{"l1":"c1 "}})"), msg::kCreateLacksConfirmedId,
       true},
  };
  for (const Case& c : cases) {
    // Staging folders of failed attempts are not cleared away, so cases sharing one root would add
    // up and the count below would be wrong.
    fresh();
    auto image = run(open_request(c.data));
    ASSERT_FALSE(image) << c.name;
    EXPECT_EQ(image.error(), c.error) << c.name;
    EXPECT_FALSE(on_disk(journal_dir())) << c.name;
    EXPECT_FALSE(on_disk(root() / "replica-v1.installed")) << c.name;
    EXPECT_EQ(staging_folders(root()).size(), c.leaves_staging ? 1u : 0u) << c.name;
    // The error is the one for a journal not yet opened, not one for a damaged journal, so the
    // leftovers aren't mistaken for a migration.
    auto later = run(snapshot_request());
    ASSERT_FALSE(later) << c.name;
    EXPECT_EQ(later.error(), msg::kOpenFirst) << c.name;
  }
  // Corrected data migrates beside the folder a failed attempt left.
  ReplicaImage image = migrate(legacy("[]", R"({"Show":{"l2":"c2"},"Team":{"l1":"c1"}})"));
  // The root is still that of the last case, which left one staging folder. The count of 1
  // afterwards is that same folder; the successful run added none.
  EXPECT_EQ(image.revision, 1u);
  EXPECT_EQ(staging_folders(root()).size(), 1u);
}

// Here the data is good and the disk write fails. The error of the refused write reaches the
// caller unchanged, and the same data migrates once writes succeed again.
TEST_F(JournalFiles, FailedStagedWriteLeavesNoJournal) {
  refused_name_ = "retry.json";
  auto image = run(open_request(legacy("[]", "{}")));
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error(), "Input/output error (os error 5)");
  EXPECT_FALSE(on_disk(journal_dir()));
  ASSERT_EQ(staging_folders(root()).size(), 1u);
  // The backup is already in the staging folder when the write of retry.json fails, which shows
  // that legacy.json is written first.
  EXPECT_EQ(read_text(root() / staging_folders(root())[0] / "legacy.json"), R"({"queue":"[]","map":"{}"})");
  refused_name_.clear();
  EXPECT_EQ(migrate(legacy("[]", "{}")).revision, 1u);
}

// The legacy texts sit two levels deeper in retry.json than on their own.
TEST_F(JournalFiles, LegacyNestingFitsTheJournalFile) {
  // Builds a queue text of a given depth. For 126 the array and the item make 2 levels and the
  // loops add 124 nested arrays; for 127 they add 125.
  auto queue_nested = [](std::size_t levels) {
    // levels containers in all: the array, the item, then nested arrays in "payload".
    std::string inner;
    for (std::size_t i = 2; i < levels; ++i) inner += "[";
    for (std::size_t i = 2; i < levels; ++i) inner += "]";
    return R"([{"op":"update","entity":"Team","id":"t","payload":)" + (inner.empty() ? "1" : inner) + "}]";
  };
  // 127 levels become 129 inside the envelope and payload objects and are refused at once, before
  // a journal exists that could be written but not read back.
  auto refused = run(open_request(legacy(queue_nested(127), "{}")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), msg::kUnreadableLegacyQueue);
  EXPECT_FALSE(on_disk(journal_dir()));

  // 126 levels plus the 2 around them make 128, the deepest that passes. Opening again and taking
  // a snapshot prove that the file can really be read at that depth.
  const Legacy deepest = legacy(queue_nested(126), "{}");
  migrate(deepest);
  EXPECT_TRUE(run(open_request(deepest)));
  EXPECT_TRUE(run(snapshot_request()));
}

TEST_F(JournalFiles, RequestsNeedAMigratedJournal) {
  auto before = run(snapshot_request());
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), msg::kOpenFirst);

  // Calls setup_retry_journal directly because run() always uses the fixture's existing root. A
  // missing root has its own error, unlike a root without a journal.
  fs::path missing_root = root() / "absent";
  auto no_root = setup_retry_journal(env_, missing_root, open_request(legacy("[]", "{}")));
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error(), msg::kMissingStorageRoot);
}

// The journal's files must be plain files in their place. The same damage is worded differently by
// request: an open passes on the system's error for a missing file, a snapshot answers with the
// journal's own sentence.
TEST_F(JournalFiles, RedirectedOrMissingFiles) {
  const Legacy data = legacy("[]", "{}");
  migrate(data);
  const std::string bytes = read_text(file());

  ASSERT_EQ(::unlink(file().c_str()), 0);
  auto missing = run(open_request(data));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto missing_snapshot = run(snapshot_request());
  ASSERT_FALSE(missing_snapshot);
  EXPECT_EQ(missing_snapshot.error(), msg::kMissingOrRedirectedReopen);

  // The link leads to the exact bytes of a valid journal, so only the link itself can be the
  // reason for the refusal.
  write_text(root() / "elsewhere.json", bytes);
  ASSERT_EQ(::symlink((root() / "elsewhere.json").c_str(), file().c_str()), 0);
  auto linked = run(open_request(data));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), msg::kMissingOrRedirectedData);
  auto linked_snapshot = run(snapshot_request());
  ASSERT_FALSE(linked_snapshot);
  EXPECT_EQ(linked_snapshot.error(), msg::kMissingOrRedirectedReopen);
  // The link has to go before the bytes are written back: an ofstream follows links, so it would
  // write to elsewhere.json and leave the link in place.
  ASSERT_EQ(::unlink(file().c_str()), 0);
  write_text(file(), bytes);

  // retry.json is whole again by now, which makes the folder in place of legacy.json the only
  // thing wrong.
  ASSERT_EQ(::unlink((journal_dir() / "legacy.json").c_str()), 0);
  ASSERT_EQ(::mkdir((journal_dir() / "legacy.json").c_str(), 0755), 0);
  auto folder = run(open_request(data));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), msg::kMissingOrRedirectedData);
}

// Carries out commits and acknowledgements against the file alone. The journal starts at revision
// 1 with an update at revision 5, a create for l2, and one recorded pair, l1 to c1.
TEST_F(JournalFiles, RequestsAgainstTheFile) {
  const Json queued =
      parse_json(R"({"mutationId":"m1","revision":5,"op":"update","entity":"Team","id":"t1"})");
  const Json create =
      parse_json(R"({"mutationId":"m2","revision":1,"op":"create","entity":"Team","localId":"l2"})");
  const Legacy data = legacy(Json::array({queued, create}).dump(), R"({"Team":{"l1":"c1"}})");
  // A map of nullopt leaves the recorded map as it is; a given map must hold the whole map, not
  // just the additions.
  auto commit = [](std::uint64_t expected, std::vector<Json> queue, std::optional<Json> map) {
    Request r;
    r.op = RequestOp::kCommit;
    r.expected = expected;
    r.queue = std::move(queue);
    r.id_map = std::move(map);
    return r;
  };
  auto acknowledge = [](std::uint64_t expected, Json sent, std::optional<std::string> created) {
    Request r;
    r.op = RequestOp::kAcknowledge;
    r.expected = expected;
    r.sent = std::move(sent);
    r.created_id = std::move(created);
    return r;
  };
  struct Case {
    const char* name;
    Request request;
    std::string_view error;      // empty: accepted
    // The revision expected after an accepted request. The value 1 marks one that is accepted but
    // has nothing to write: acknowledging the update as sent at 4 can't remove the copy queued at
    // 5.
    std::uint64_t revision = 0;  // when accepted
  } cases[] = {
      {"stale expected", commit(0, {}, std::nullopt), msg::kRevisionConflict},
      {"queue only", commit(1, {queued}, std::nullopt), "", 2},
      {"equal map", commit(1, {}, parse_json(R"({"Team":{"l1":"c1"}})")), "", 2},
      {"map adds a pair", commit(1, {}, parse_json(R"({"Show":{"s":"c9"},"Team":{"l1":"c1"}})")), "", 2},
      {"map drops a pair", commit(1, {}, parse_json(R"({"Team":{}})")), msg::kCannotDiscardCloudId},
      {"map changes a pair", commit(1, {}, parse_json(R"({"Team":{"l1":"c2"}})")),
       msg::kCannotDiscardCloudId},
      {"map is no object", commit(1, {}, parse_json("[]")), msg::kCannotDiscardCloudId},
      {"unconfirmed cloud ID", commit(1, {}, parse_json(R"({"Team":{"l1":"c1","l3":"local:3"}})")),
       msg::kCreateLacksConfirmedId},
      {"cloud ID for a second record", commit(1, {}, parse_json(R"({"Show":{"s":"c1"},"Team":{"l1":"c1"}})")),
       msg::kAmbiguousConfirmation},
      {"new value no text", commit(1, {}, parse_json(R"({"Team":{"l1":"c1","l3":5}})")),
       msg::kInvalidRemoteId},
      {"new bucket no object", commit(1, {}, parse_json(R"({"Show":[],"Team":{"l1":"c1"}})")),
       msg::kInvalidIdBucket},
      {"invalid queue", commit(1, {Json::object()}, std::nullopt), msg::kMutationNoIdentity},
      {"acknowledge an older update", acknowledge(1, with_revision(queued, 4), std::nullopt), "", 1},
      {"acknowledge the update", acknowledge(1, queued, std::nullopt), "", 2},
      {"acknowledge a create", acknowledge(1, create, "c2"), "", 2},
      {"acknowledge with a taken cloud ID", acknowledge(1, create, "c1"), msg::kAmbiguousConfirmation},
      {"acknowledge stale", acknowledge(3, create, "c2"), msg::kRevisionConflict},
  };
  for (const Case& c : cases) {
    // An accepted request raises the revision to 2, after which the expected value 1 in the next
    // row would be stale.
    fresh();
    migrate(data);
    const std::string before = read_text(file());
    auto image = run(c.request);
    if (c.error.empty()) {
      ASSERT_TRUE(image) << c.name << ": " << image.error();
      EXPECT_EQ(image->revision, c.revision) << c.name;
      // Reads the file anew, so the image in the reply must be what was actually stored.
      auto read = run(snapshot_request());
      ASSERT_TRUE(read) << c.name;
      EXPECT_TRUE(replica_image_equals(*read, *image)) << c.name;
      // An unchanged revision must mean unchanged bytes too, not a rewrite with the same number.
      if (c.revision == 1) {
        EXPECT_EQ(read_text(file()), before) << c.name;
      }
    } else {
      ASSERT_FALSE(image) << c.name;
      EXPECT_EQ(image.error(), c.error) << c.name;
      // A refused request leaves the file byte for byte as it was, including those refused only
      // after the revision matched.
      EXPECT_EQ(read_text(file()), before) << c.name;
    }
  }
  fresh();
  migrate(data);
  // Shows both effects of confirming a create: it leaves the queue, so 2 entries become 1, and l2
  // to c2 joins l1 to c1 in the map.
  auto acknowledged = run(acknowledge(1, create, "c2"));
  ASSERT_TRUE(acknowledged);
  EXPECT_EQ(acknowledged->queue.size(), 1u);
  EXPECT_EQ(acknowledged->id_map, parse_json(R"({"Team":{"l1":"c1","l2":"c2"}})"));
}

TEST_F(JournalFiles, MigrationRecord) {
  const Legacy data = legacy(R"([{"mutationId":"m1","revision":1,"op":"delete","entity":"Team","id":"t"}])",
                             R"({"Team":{"l1":"c1"}})");
  ReplicaImage image = migrate(data);
  // The two fingerprints are carried into the record as given; the rest comes from the files.
  auto record = read_retry_migration_record(env_, root(), "layout-fp", "tables-fp");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->version, 1u);
  EXPECT_EQ(record->layout, "layout-fp");
  EXPECT_EQ(record->tables, "tables-fp");
  EXPECT_EQ(record->original, data);
  EXPECT_TRUE(replica_image_equals(record->journal, image));

  const std::string legacy_bytes = read_text(journal_dir() / "legacy.json");
  // Pretty printing keeps the values and changes only white space. The backup is still refused,
  // since its bytes must equal the canonical form.
  write_text(journal_dir() / "legacy.json", json::write_pretty(*json::parse(legacy_bytes)));
  auto reformatted = read_retry_migration_record(env_, root(), "l", "t");
  ASSERT_FALSE(reformatted);
  EXPECT_EQ(reformatted.error(), msg::kLegacyBackupNoncanonical);
  // Puts the backup right again so that the next refusal can only come from retry.json.
  write_text(journal_dir() / "legacy.json", legacy_bytes);

  ASSERT_EQ(::unlink(file().c_str()), 0);
  ASSERT_EQ(::mkdir(file().c_str(), 0755), 0);
  auto folder = read_retry_migration_record(env_, root(), "l", "t");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), msg::kMissingRetryData);

  fresh();
  // A missing journal folder is told apart from a folder whose retry.json can't be used.
  auto none = read_retry_migration_record(env_, root(), "l", "t");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), msg::kMissingRetryDirectory);
}

TEST(JournalFileFormat, LegacyWrittenAndReadForms) {
  // The texts are stored as JSON strings, not as nested JSON, so their own quotes and backslashes
  // are escaped once more: \" in the queue text becomes \\\" in the file.
  EXPECT_EQ(serialize_legacy(legacy("[\"a\\\"\"]", std::nullopt)), R"({"queue":"[\"a\\\"\"]","map":null})");
  // The object form is lenient about order, unknown members and missing members, which read as
  // absent. The array form needs both elements, and a repeated member or a number in place of text
  // is refused.
  struct Case {
    std::string text;
    std::optional<Legacy> read;  // none: refused
  } cases[] = {
      {R"({"map":"{}","queue":null,"other":[1]})", legacy(std::nullopt, "{}")},
      {R"({})", legacy(std::nullopt, std::nullopt)},
      {R"(["[]",null])", legacy("[]", std::nullopt)},
      {R"(["[]"])", std::nullopt},
      {R"({"queue":"[]","queue":"[]"})", std::nullopt},
      {R"({"queue":1})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = deserialize_legacy(c.text);
    EXPECT_EQ(read.has_value(), c.read.has_value()) << c.text;
    if (read && c.read) {
      EXPECT_EQ(*read, *c.read) << c.text;
    }
  }
  EXPECT_EQ(deserialize_legacy(R"(["[]"])").error(),
            "invalid length 1, expected struct Legacy with 2 elements");
  EXPECT_EQ(legacy_field_identifier("queue"), "queue");
  EXPECT_EQ(legacy_field_identifier("map"), "map");
  EXPECT_FALSE(legacy_field_identifier("Map"));
}

// The envelope writer and the separate payload and digest functions have to produce the same
// bytes; otherwise a journal just written would fail its own verification.
TEST(JournalFileFormat, EnvelopeWritersAgree) {
  // The entry is given with b before a and is written sorted. 1.0 keeps its fraction, the control
  // character stays escaped, and the slash and the accented letter are written as they are.
  ReplicaImage image{7, {parse_json(R"({"b":"\u0001/é","a":1.0})")}, parse_json(R"({"T":{"l":"c"}})")};
  const std::string text = json::write_canonical(image.id_map);
  EXPECT_EQ(serialize_replica_image(image),
            R"({"revision":7,"queue":[{"a":1.0,"b":"\u0001/é"}],"id_map":{"T":{"l":"c"}}})");
  EXPECT_EQ(write_journal_envelope(image, text), R"({"version":1,"payload":)" +
                                                     serialize_replica_image(image) + R"(,"sha256":")" +
                                                     retry_payload_digest(image) + R"("})");
  auto back = deserialize_replica_image(serialize_replica_image(image));
  ASSERT_TRUE(back);
  EXPECT_TRUE(replica_image_equals(*back, image));
  ReplicaImage other = image;
  // The integer 1 replaces 1.0. The images then count as different although the numbers are equal
  // in value.
  other.queue[0]["a"] = 1;
  EXPECT_FALSE(replica_image_equals(other, image));
}

// A missing path comes back as an error carrying ENOENT, not as an empty success, so callers have
// to look at the code to tell absence from other failures.
TEST(JournalFileFormat, LstatOfAMissingPathIsNotFound) {
  TempDir dir;
  auto meta = lstat_owned_if_exists(files::real_file_ops(), dir.path() / "absent");
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().code, ENOENT);
}

}  // namespace
}  // namespace zdz::local_store
