// The live cloud retry journal: requests against the open journal in the replica slot,
// over a real store folder.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "local_store/messages.hpp"
#include "local_store/replica_journal.hpp"
#include "local_store_journals/journal_test_support.hpp"

namespace zdz::local_store {
namespace {

using journal_test::read_text;
using journal_test::TempDir;

// Dereferences the result without a check; a text that isn't valid JSON must not be passed.
Json parse_json(std::string_view text) { return *json::parse(text); }

// Works on a copy and sorts it again, because Json keeps members in insertion order and a new key
// would otherwise stand last.
Json with(Json value, const std::string& key, Json member) {
  value[key] = std::move(member);
  return json::sorted(std::move(value));
}

// Builds a valid queue entry. The key for the record depends on op: "create" puts it under
// localId, the others under id, so mutation("m1", 4, "create", "local-1") has a localId and no id.
Json mutation(std::string_view id, std::uint64_t revision, std::string_view op, std::string_view record,
              std::string_view entity = "Team") {
  Json m = Json::object();
  m["entity"] = std::string(entity);
  m["mutationId"] = std::string(id);
  m["op"] = std::string(op);
  m[op == "create" ? "localId" : "id"] = std::string(record);
  m["revision"] = revision;
  return json::sorted(m);
}

// Unlike a request carried out against the file alone, these go through a slot that keeps the
// journal open between calls. Tests can therefore tell a refusal that leaves it open from one that
// closes it: a snapshot afterwards either succeeds or asks for an open.
class LiveJournal : public ::testing::Test {
 protected:
  // Refuses by flag, whatever the path. The flag is read at each write, so a test can open the
  // journal first and make a later write fail.
  LiveJournal()
      : env_(journal_test::journal_env(
            files::real_file_ops(), {.before_write = [this](const fs::path&) {
              return refuse_writes_ ? Result<void>(fail("No space left on device (os error 28)"))
                                    : Result<void>();
            }})) {}

  // Takes the request as JSON, so the reader of requests is exercised too. The prefix keeps a
  // request that couldn't be read from passing for a journal error, which the tests compare by
  // exact text. The known map revision travels beside the request, not in it.
  Result<Json> call(const Json& request, std::optional<std::uint64_t> known = std::nullopt) {
    auto parsed = Request::read_json(request);
    if (!parsed) return fail("request refused: " + parsed.error());
    return handle_journal_request(env_, slot_, root(), *parsed, known);
  }

  // Opens with a legacy queue and map given as JSON texts.
  Json open(std::string queue = "[]", std::string map = "{}") {
    // Queue and map go in as strings that contain JSON, the form legacy data has, not as nested
    // values.
    Json request = {{"op", "open"}, {"legacy", {{"queue", queue}, {"map", map}}}};
    auto reply = call(request);
    EXPECT_TRUE(reply) << reply.error();
    // After a failure, which is already recorded, the caller gets a null Json and the test goes
    // on.
    return reply ? *reply : Json();
  }

  Result<Json> commit(std::uint64_t expected, std::vector<Json> queue,
                      std::optional<Json> id_map = std::nullopt) {
    Json request = {{"op", "commit"}, {"expected", expected}, {"queue", queue}};
    // An omitted id_map means that the recorded map stays; it does not mean an empty map, which
    // would be refused once a pair is recorded.
    if (id_map) request["id_map"] = *id_map;
    return call(request);
  }

  Result<Json> acknowledge(std::uint64_t expected, const Json& sent, std::optional<std::string> created_id,
                           std::optional<Json> follow_up = std::nullopt) {
    // Both optional members are left out when not given. Whether they may or must be present
    // depends on the operation sent, and the journal decides that.
    Json request = {{"op", "acknowledge"}, {"expected", expected}, {"sent", sent}};
    if (created_id) request["created_id"] = *created_id;
    if (follow_up) request["follow_up"] = *follow_up;
    return call(request);
  }

  Result<Json> snapshot(std::optional<std::uint64_t> known = std::nullopt) {
    return call({{"op", "snapshot"}}, known);
  }

  // A new, empty store folder and an empty slot, for the next case of a table.
  void fresh() {
    // The open journal belongs to the old folder, so the slot is emptied before that folder is
    // replaced; otherwise the next case would start with a journal already open.
    slot_.reset();
    dir_ = std::make_unique<TempDir>();
  }

  const fs::path& root() const { return dir_->path(); }
  fs::path file() const { return root() / "replica-v1" / "retry.json"; }

  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
  bool refuse_writes_ = false;
  JournalFileEnv env_;
  // Declared after dir_, so it is destroyed first and the open journal is gone before its folder.
  ReplicaSlot slot_;
};

// The acknowledgement carries an empty sent object and still gets the error about opening, so that
// check comes before a look at the content.
TEST_F(LiveJournal, RequestsBeforeOpenAreRefused) {
  for (const Json& request :
       {Json{{"op", "snapshot"}}, Json{{"op", "commit"}, {"expected", 1}, {"queue", Json::array()}},
        Json{{"op", "acknowledge"}, {"expected", 1}, {"sent", Json::object()}}}) {
    auto reply = call(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), msg::kOpenFirst) << request.dump();
  }
  // A refused request must not create the journal folder as a side effect.
  EXPECT_FALSE(journal_test::on_disk(root() / "replica-v1"));
}

TEST_F(LiveJournal, OpenAnswersTheFileAndMemberOrder) {
  Json reply = open(R"([{"mutationId":"m1","revision":3,"op":"update","entity":"Team","id":"t1"}])",
                    R"({"Team":{"local-1":"cloud-1"}})");
  // Collects the keys by iteration because comparing objects by lookup would not show their order.
  // The map comes last in the reply.
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"revision", "queue", "fileBytes", "idMapRevision", "id_map"}));
  EXPECT_EQ(reply["revision"], 1);
  EXPECT_EQ(reply["idMapRevision"], 1);
  // fileBytes is the size of the whole retry.json, envelope included, not of the payload.
  EXPECT_EQ(reply["fileBytes"], read_text(file()).size());
  EXPECT_EQ(reply["queue"][0]["mutationId"], "m1");
  EXPECT_EQ(reply["id_map"], parse_json(R"({"Team":{"local-1":"cloud-1"}})"));
}

// The map is left out only when the caller's known revision equals the map's, here 1. Both 0 and 2
// bring the full map, so a number that is ahead is not taken as up to date.
TEST_F(LiveJournal, KnownMapRevisionLeavesTheMapOut) {
  open();
  struct Case {
    std::optional<std::uint64_t> known;
    bool has_map;
  } cases[] = {{1, false}, {2, true}, {0, true}, {std::nullopt, true}};
  for (const Case& c : cases) {
    auto reply = snapshot(c.known);
    ASSERT_TRUE(reply) << reply.error();
    // 999 only labels the row without a known revision in a failure message.
    EXPECT_EQ(reply->contains("id_map"), c.has_map) << (c.known ? *c.known : 999);
  }
}

// A stale revision is the one refusal that does not close the journal: the caller can take a
// snapshot and try again.
TEST_F(LiveJournal, StaleExpectedKeepsTheJournalOpenAndUnchanged) {
  open();
  ASSERT_TRUE(commit(1, {mutation("m1", 1, "update", "t1")}));
  const std::string before = read_text(file());
  auto stale = commit(1, {});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), msg::kRevisionConflict);
  // Expected has to match exactly. The journal is at 2, so 7 is refused just like the older 1.
  auto acknowledged = acknowledge(7, mutation("m1", 1, "update", "t1"), std::nullopt);
  ASSERT_FALSE(acknowledged);
  EXPECT_EQ(acknowledged.error(), msg::kRevisionConflict);
  // The snapshot succeeds without a new open, which shows that the slot still holds the journal
  // after two refusals.
  auto after = snapshot();
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ((*after)["revision"], 2);
  EXPECT_EQ((*after)["queue"].size(), 1u);
  EXPECT_EQ(read_text(file()), before);
}

TEST_F(LiveJournal, AnyOtherFailureClosesTheJournalAndKeepsTheFile) {
  open();
  const std::string before = read_text(file());
  // The two entries differ in revision, op and record, but share "m1", and that alone makes them
  // duplicates. The expected revision 1 is right, so the queue check is what refuses.
  auto duplicate = commit(1, {mutation("m1", 1, "update", "t1"), mutation("m1", 2, "delete", "t2")});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), msg::kDuplicateMutationIdentity);
  auto closed = snapshot();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), msg::kOpenFirst);
  EXPECT_EQ(read_text(file()), before);
  // Opening again verifies the file afresh.
  EXPECT_EQ(open()["revision"], 1);
}

// The largest revision accepted is 9007199254740991, which is 2^53 - 1; one more is refused. It
// must also be an integer in form: 1.0 is refused although its value is whole.
TEST_F(LiveJournal, QueueValidation) {
  // A commit is stricter than the migration of legacy data, which fills in a missing identity and
  // revision. The last rows show that a create needs localId and a delete needs id.
  struct Case {
    std::string entry;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {R"({"mutationId":"m","revision":9007199254740991,"op":"update","entity":"Team","id":"t"})", ""},
      {R"({"mutationId":"m","revision":9007199254740992,"op":"update","entity":"Team","id":"t"})",
       msg::kInvalidMutationRevision},
      {R"({"mutationId":"m","revision":-1,"op":"update","entity":"Team","id":"t"})",
       msg::kInvalidMutationRevision},
      {R"({"mutationId":"m","revision":1.5,"op":"update","entity":"Team","id":"t"})",
       msg::kInvalidMutationRevision},
      {R"({"mutationId":"m","revision":1.0,"op":"update","entity":"Team","id":"t"})",
       msg::kInvalidMutationRevision},
      {R"({"mutationId":"m","op":"update","entity":"Team","id":"t"})", msg::kInvalidMutationRevision},
      {R"({"mutationId":"","revision":1,"op":"update","entity":"Team","id":"t"})", msg::kMutationNoIdentity},
      {R"({"mutationId":7,"revision":1,"op":"update","entity":"Team","id":"t"})", msg::kMutationNoIdentity},
      {R"("not an object")", msg::kMutationNoIdentity},
      {R"({"mutationId":"m","revision":1,"op":"upsert","entity":"Team","id":"t"})", msg::kMutationMalformed},
      {R"({"mutationId":"m","revision":1,"op":"update","entity":"","id":"t"})", msg::kMutationMalformed},
      {R"({"mutationId":"m","revision":1,"op":"create","entity":"Team","id":"t"})", msg::kMutationMalformed},
      {R"({"mutationId":"m","revision":1,"op":"delete","entity":"Team","localId":"t"})",
       msg::kMutationMalformed},
  };
  for (const Case& c : cases) {
    // A refused commit closes the journal and an accepted one raises the revision, so each entry
    // gets a store of its own at revision 1.
    fresh();
    open();
    auto reply = commit(1, {parse_json(c.entry)});
    if (c.error.empty()) {
      EXPECT_TRUE(reply) << c.entry << ": " << reply.error();
    } else {
      ASSERT_FALSE(reply) << c.entry;
      EXPECT_EQ(reply.error(), c.error) << c.entry;
    }
  }
}

// The journal counts two things: revision rises with each write, while idMapRevision stays at the
// revision where the map last changed.
TEST_F(LiveJournal, CommitWithoutMapRaisesTheRevisionOnly) {
  open("[]", R"({"Team":{"l1":"c1"}})");
  auto reply = commit(1, {});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["revision"], 2);
  // The map dates from the opening at revision 1, so a caller that knows map revision 1 needs no
  // new copy after this commit.
  EXPECT_EQ((*reply)["idMapRevision"], 1);
  EXPECT_EQ((*reply)["fileBytes"], read_text(file()).size());
  EXPECT_NE(read_text(file()).find("\"revision\":2"), std::string::npos);
}

// A committed map replaces the recorded one as a whole and may only add to it. Leaving out a pair
// or its bucket, or changing the cloud ID, is refused.
TEST_F(LiveJournal, CommittedMapsKeepEveryRecordedPair) {
  struct Case {
    const char* name;
    std::string map;
    std::string_view error;      // empty: accepted
    // An equal map keeps map revision 1 although the journal moves to 2. A map with an addition
    // takes the new revision, 2.
    std::uint64_t map_revision;  // when accepted
  } cases[] = {
      {"equal map", R"({"Team":{"l1":"c1"}})", "", 1},
      {"adds a pair", R"({"Team":{"l1":"c1","l2":"c2"}})", "", 2},
      {"adds a bucket", R"({"Show":{"s1":"c9"},"Team":{"l1":"c1"}})", "", 2},
      {"drops the pair", R"({"Team":{}})", msg::kCannotDiscardCloudId, 0},
      {"drops the bucket", R"({})", msg::kCannotDiscardCloudId, 0},
      {"changes the pair", R"({"Team":{"l1":"c1b"}})", msg::kCannotDiscardCloudId, 0},
      {"not an object", R"([])", msg::kCannotDiscardCloudId, 0},
      {"unconfirmed cloud ID", R"({"Team":{"l1":"c1","l2":"local:2"}})", msg::kCreateLacksConfirmedId, 0},
      {"cloud ID used twice", R"({"Show":{"s1":"c1"},"Team":{"l1":"c1"}})", msg::kAmbiguousConfirmation, 0},
      {"bucket not an object", R"({"Show":[],"Team":{"l1":"c1"}})", msg::kInvalidIdBucket, 0},
      {"empty remote", R"({"Team":{"l1":"c1","l2":""}})", msg::kInvalidRemoteId, 0},
  };
  for (const Case& c : cases) {
    fresh();
    open("[]", R"({"Team":{"l1":"c1"}})");
    auto reply = commit(1, {}, parse_json(c.map));
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error();
      EXPECT_EQ((*reply)["revision"], 2) << c.name;
      EXPECT_EQ((*reply)["idMapRevision"], c.map_revision) << c.name;
      EXPECT_EQ((*reply)["id_map"], parse_json(c.map)) << c.name;
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error(), c.error) << c.name;
    }
  }
}

// Follows the numbers through: open gives 1, the commit 2 and the acknowledgement 3. As the
// confirmed pair changes the map, its revision becomes 3 as well.
TEST_F(LiveJournal, AcknowledgedCreateWithoutFollowUpLeavesTheQueueAndRecordsThePair) {
  open();
  Json create = mutation("m1", 4, "create", "local-1");
  ASSERT_TRUE(commit(1, {create, mutation("m2", 1, "update", "t2")}));
  auto reply = acknowledge(2, create, "cloud-1");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["revision"], 3);
  EXPECT_EQ((*reply)["idMapRevision"], 3);
  ASSERT_EQ((*reply)["queue"].size(), 1u);
  EXPECT_EQ((*reply)["queue"][0]["mutationId"], "m2");
  EXPECT_EQ((*reply)["id_map"], parse_json(R"({"Team":{"local-1":"cloud-1"}})"));
  // The index learned the pair: the cloud ID cannot go to another local ID now.
  Json other = mutation("m3", 1, "create", "local-3");
  // Queues a second create without sending a map, which takes the journal to 4, the number the
  // next acknowledgement has to expect.
  ASSERT_TRUE(commit(3, {(*reply)["queue"][0], other}));
  auto taken = acknowledge(4, other, "cloud-1");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), msg::kAmbiguousConfirmation);
}

// The create changed after it was sent, so confirming it must not lose the later change. The entry
// becomes an update that carries the follow-up as its patch.
TEST_F(LiveJournal, AcknowledgedCreateWithFollowUpBecomesAnUpdateInPlace) {
  open();
  Json sent = mutation("m1", 4, "create", "local-1");
  sent["payload"] = {{"name", "Reds"}};
  sent["journalSending"] = true;
  // Sorted again because payload and journalSending were added after mutation() had sorted the
  // entry.
  sent = json::sorted(sent);
  Json queued = sent;
  queued["revision"] = 6;  // changed again after it was sent
  // The entry stands between two others so that the test can see it keep its place.
  ASSERT_TRUE(commit(1, {mutation("m0", 1, "delete", "t0"), queued, mutation("m2", 1, "update", "t2")}));
  auto reply = acknowledge(2, sent, "cloud-1", Json{{"name", "Blues"}});
  ASSERT_TRUE(reply) << reply.error();
  // The new revision is one above the queued 6, not above the sent 4. The former localId becomes
  // id and still holds local-1, not the cloud ID; payload and journalSending are gone.
  const Json& converted = (*reply)["queue"][1];
  EXPECT_EQ(converted, parse_json(R"({"entity":"Team","id":"local-1","mutationId":"m1","op":"update",
                                      "patch":{"name":"Blues"},"revision":7})"));
  EXPECT_EQ((*reply)["queue"][0]["mutationId"], "m0");
  EXPECT_EQ((*reply)["queue"][2]["mutationId"], "m2");
  EXPECT_EQ((*reply)["id_map"], parse_json(R"({"Team":{"local-1":"cloud-1"}})"));
}

// The queue holds revision 5 and the page reports 3 as sent, so the newer change still has to go
// out. The request succeeds with the journal left at 2.
TEST_F(LiveJournal, AcknowledgedUpdateOfANewerQueuedCopyWritesNothing) {
  open();
  ASSERT_TRUE(commit(1, {mutation("m1", 5, "update", "t1")}));
  const std::string before = read_text(file());
  auto reply = acknowledge(2, mutation("m1", 3, "update", "t1"), std::nullopt);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["revision"], 2);
  EXPECT_EQ((*reply)["fileBytes"], before.size());
  EXPECT_EQ((*reply)["queue"].size(), 1u);
  EXPECT_EQ(read_text(file()), before);
  // Expected is still 2 because the earlier acknowledgement raised nothing. Now the revisions
  // match, the entry is removed and the journal moves to 3.
  auto removed = acknowledge(2, mutation("m1", 5, "update", "t1"), std::nullopt);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ((*removed)["revision"], 3);
  EXPECT_TRUE((*removed)["queue"].empty());
}

// Takes the rules for an acknowledgement one at a time, each row against the same four queued
// entries and the one recorded pair.
TEST_F(LiveJournal, AcknowledgementRules) {
  // Queued: a create changed since it was sent (revision 3, sent at 2), an update, a
  // create whose local ID already has its cloud ID, and a plain create.
  const Json sent_create = mutation("m1", 2, "create", "local-1");
  const Json update = mutation("m2", 2, "update", "t2");
  const Json known_create = mutation("m3", 1, "create", "local-0", "Show");
  const Json plain_create = mutation("m4", 1, "create", "rec-4");
  // The first create is queued at revision 3 and sent at 2, which makes it a changed create; the
  // other three are queued just as they are sent.
  const Json queue = Json::array({with(sent_create, "revision", 3), update, known_create, plain_create});
  const Json map_before = parse_json(R"({"Show":{"local-0":"cloud-0"}})");
  // The update's record as the page first sent it, a create, before it changed.
  const Json sent_as_create = mutation("m2", 1, "create", "t2");
  // Rows for the same entry differ in one respect where possible. With m2 queued at revision 2, a
  // sent 3 is a mismatch, and so is a sent 2 with an extra patch: equal revisions require equal
  // content.
  struct Case {
    const char* name;
    Json sent;
    std::optional<std::string> created_id;
    std::optional<Json> follow_up;
    std::string_view error;  // empty: accepted, leaving the map as it was
  } cases[] = {
      {"update with a created id", update, "cloud-2", std::nullopt, msg::kUnexpectedAckFields},
      {"update with a follow-up", update, std::nullopt, Json{{"a", 1}}, msg::kUnexpectedAckFields},
      {"changed create, empty follow-up", sent_create, "cloud-1", Json::object(),
       msg::kChangedCreateNeedsFollowUp},
      {"changed create, no follow-up", sent_create, "cloud-1", std::nullopt,
       msg::kChangedCreateNeedsFollowUp},
      {"create without created id", sent_create, std::nullopt, std::nullopt, msg::kCreateLacksConfirmedId},
      {"created id with a space", sent_create, " cloud-1", std::nullopt, msg::kCreateLacksConfirmedId},
      {"created id with a line end", sent_create, "cloud-1\n", std::nullopt, msg::kCreateLacksConfirmedId},
      {"created id local:", sent_create, "local:1", std::nullopt, msg::kCreateLacksConfirmedId},
      {"created id lan:", sent_create, "lan:1", std::nullopt, msg::kCreateLacksConfirmedId},
      {"created id of another record", sent_create, "cloud-0", Json{{"a", 1}}, msg::kAmbiguousConfirmation},
      {"created id already this record's", known_create, "cloud-0", std::nullopt, ""},
      {"created id equal to the local id", plain_create, "rec-4", std::nullopt, ""},
      {"create follow-up for a queued update", sent_as_create, "cloud-2", Json{{"a", 1}},
       msg::kFollowUpNotApplicable},
      {"no mutation id", Json{{"op", "update"}}, std::nullopt, std::nullopt,
       msg::kMissingSubmittedMutationId},
      {"unknown mutation id", mutation("m9", 2, "update", "t2"), std::nullopt, std::nullopt,
       msg::kNoQueuedMutation},
      {"other record", mutation("m2", 2, "update", "t9"), std::nullopt, std::nullopt, msg::kAckMismatch},
      {"other entity", mutation("m2", 2, "update", "t2", "Show"), std::nullopt, std::nullopt,
       msg::kAckMismatch},
      {"sent newer than queued", mutation("m2", 3, "update", "t2"), std::nullopt, std::nullopt,
       msg::kAckMismatch},
      {"same revision, other content", with(update, "patch", 1), std::nullopt, std::nullopt,
       msg::kAckMismatch},
      {"no record id", Json{{"mutationId", "m2"}, {"op", "update"}}, std::nullopt, std::nullopt,
       msg::kMissingSubmittedRecordId},
      {"no revision", json::sorted(Json{{"mutationId", "m2"}, {"op", "update"}, {"id", "t2"}}), std::nullopt,
       std::nullopt, msg::kMissingMutationRevision},
  };
  for (const Case& c : cases) {
    fresh();
    open(queue.dump(), map_before.dump());
    auto reply = acknowledge(1, c.sent, c.created_id, c.follow_up);
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error();
      EXPECT_EQ((*reply)["revision"], 2) << c.name;
      // Neither accepted row adds a pair: local-0 already has cloud-0, and rec-4 is confirmed
      // under its own ID, which needs no entry. The map revision therefore stays 1 while the
      // journal goes to 2.
      EXPECT_EQ((*reply)["idMapRevision"], 1) << c.name;
      EXPECT_EQ((*reply)["id_map"], map_before) << c.name;
      // The four entries become three, since each accepted row confirms one unchanged create.
      EXPECT_EQ((*reply)["queue"].size(), 3u) << c.name;
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error(), c.error) << c.name;
      EXPECT_FALSE(snapshot()) << c.name << ": the journal stays open";
    }
  }
}

// The record was sent as a create and has since been queued as an update. Confirming the create
// records t2 to cloud-2, but the update has not been sent and must stay.
TEST_F(LiveJournal, AcknowledgedCreateOfAQueuedUpdateKeepsItQueued) {
  open();
  Json queued = with(mutation("m2", 2, "update", "t2"), "journalSending", true);
  ASSERT_TRUE(commit(1, {queued}));
  auto reply = acknowledge(2, mutation("m2", 1, "create", "t2"), "cloud-2");
  ASSERT_TRUE(reply) << reply.error();
  // The entry is compared whole: its revision is still 2, and the journalSending mark is gone, so
  // it counts as waiting again.
  EXPECT_EQ((*reply)["queue"], Json::array({mutation("m2", 2, "update", "t2")}));
  EXPECT_EQ((*reply)["id_map"], parse_json(R"({"Team":{"t2":"cloud-2"}})"));
  EXPECT_EQ((*reply)["idMapRevision"], 3);
}

// The queued create is at the highest allowed revision. Turning it into an update needs one more,
// 9007199254740992, which the queue rules refuse.
TEST_F(LiveJournal, ConvertedUpdatePastTheRevisionLimitIsRefused) {
  open();
  Json sent = mutation("m1", 1, "create", "local-1");
  Json queued = sent;
  queued["revision"] = std::uint64_t{9007199254740991};
  ASSERT_TRUE(commit(1, {queued}));
  auto reply = acknowledge(2, sent, "cloud-1", Json{{"x", 1}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), msg::kInvalidMutationRevision);
}

TEST_F(LiveJournal, FailedWriteClosesTheJournalAndKeepsTheFile) {
  open();
  const std::string before = read_text(file());
  // Set only after open(), because migrating a new store also writes and would fail first.
  refuse_writes_ = true;
  auto reply = commit(1, {mutation("m1", 1, "update", "t1")});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "No space left on device (os error 28)");
  // Writes are allowed again before the snapshot, so its failure comes from the closed journal and
  // not from the refused write.
  refuse_writes_ = false;
  EXPECT_FALSE(snapshot());
  EXPECT_EQ(read_text(file()), before);
  // Still revision 1: the failed commit reached neither the file nor the reopened journal.
  EXPECT_EQ(open()["revision"], 1);
}

TEST_F(LiveJournal, ExhaustedRevisionIsRefused) {
  open();
  // A journal at the last revision, as an old file could hold it.
  ReplicaImage last{UINT64_MAX, {}, Json::object()};
  // Replaces the file while the slot still holds the journal at revision 1. The following open has
  // to read the file again, which the reply's revision confirms.
  journal_test::write_text(file(), write_journal_envelope(last, "{}"));
  Json reply = open();
  EXPECT_EQ(reply["revision"], UINT64_MAX);
  // The expected revision is right, so the refusal is about the next one: adding 1 to UINT64_MAX
  // would wrap to 0.
  auto committed = commit(UINT64_MAX, {});
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), msg::kRevisionExhausted);
  EXPECT_FALSE(snapshot());
}

// A valid journal is open when the file is damaged. A failed open must not leave that earlier
// journal in the slot, or later requests would work on data the file no longer holds.
TEST_F(LiveJournal, ReopenThatFailsToVerifyLeavesTheSlotEmpty) {
  open();
  journal_test::write_text(file(), "{\"version\":1}");
  // Uses call() because open() would record the expected refusal as a test failure.
  auto reopened = call({{"op", "open"}, {"legacy", {{"queue", "[]"}, {"map", "{}"}}}});
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error(), "missing field `payload`");
  auto after = snapshot();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), msg::kOpenFirst);
}

// Only reading is tested here, with no journal. Unknown members are accepted beside a snapshot and
// inside legacy, but refused beside an open, and the name of the operation is case-sensitive.
TEST(RetryRequest, ReadingRefusesWhatNoOperationNames) {
  // A null for id_map, created_id or follow_up is accepted. So is a null sent: whether it names a
  // queued entry is checked when the request is carried out, not here.
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"op":"snapshot","extra":1})", ""},
      {R"({"op":"commit","expected":1,"queue":[],"id_map":null})", ""},
      {R"({"op":"acknowledge","expected":0,"sent":null,"created_id":null,"follow_up":null})", ""},
      {R"({"op":"open","legacy":{"queue":null,"other":5}})", ""},
      {R"({"expected":1})", "missing field `op`"},
      {R"({"op":"Open","legacy":{}})",
       "unknown variant `Open`, expected one of `open`, `snapshot`, `commit`, `acknowledge`"},
      {R"({"op":"open","legacy":{},"extra":1})", "unknown field `extra`, expected `op` or `legacy`"},
      {R"({"op":"open"})", "missing field `legacy`"},
      {R"({"op":"commit","expected":1})", "missing field `queue`"},
      {R"({"op":"commit","expected":-1,"queue":[]})", "invalid value: integer `-1`, expected u64"},
      {R"({"op":"commit","expected":1,"queue":{}})", "invalid type: map, expected a sequence"},
      {R"({"op":"acknowledge","expected":1,"sent":{},"created_id":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"op":"open","legacy":{"queue":5}})", "invalid type: integer `5`, expected a string"},
      {R"([1])", "invalid type: sequence, expected internally tagged enum Request"},
  };
  for (const Case& c : cases) {
    auto request = Request::read_json(*json::parse(c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(request) << c.text << ": " << request.error();
    } else {
      ASSERT_FALSE(request) << c.text;
      EXPECT_EQ(request.error(), c.error) << c.text;
    }
  }
}

// A space inside an ID is fine, at either end it is not, and that includes the non-breaking space
// U+00A0 and the ideographic space U+3000. The refused prefixes include the colon, which is why
// "locally" passes.
TEST(RetryIds, RemoteIdRule) {
  EXPECT_TRUE(is_remote_id("rec_123"));
  EXPECT_TRUE(is_remote_id("a b"));
  EXPECT_TRUE(is_remote_id("locally"));
  for (std::string_view bad : {"", " x", "x\t", "x\u00a0", "\u3000x", "local:1", "lan:1"}) {
    EXPECT_FALSE(is_remote_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace zdz::local_store
