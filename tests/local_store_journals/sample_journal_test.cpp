// The sample journal of the test editions, over a real roaming folder: revisions, the
// size budget, the lock file and leftovers of interrupted writes, the credential
// screen, the change event, the edition gate and the record forms.

#include "local_store/sample_journal.hpp"
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/file_ops_faulty.hpp"
#include "core/json.hpp"
#include "desktop/event_sink.hpp"
#include "desktop/messages.hpp"
#include "local_store/messages.hpp"
#include "local_store_journals/journal_test_support.hpp"

namespace zdz::local_store {
namespace {

using journal_test::on_disk;
using journal_test::read_text;
using journal_test::TempDir;
using journal_test::write_text;

constexpr std::string_view kStandard = "com.zideruduzu.desktop";

// Dereferences the parse result without checking it, so only well-formed literals may be passed.
Json parse_json(std::string_view text) { return *json::parse(text); }

// The sample form has two members and no copyId. The defaults form an admitted context; the source
// comes first so that a test can change it alone and keep the origin.
Json sample_context(std::string sha = "0123456789abcdef0123456789abcdef01234567",
                    std::string origin = "https://zdz-d1-sample-test-run1.example.net") {
  return Json{{"origin", origin}, {"sourceSha", sha}};
}

// The record form adds copyId to the two members of the sample form.
Json record_context(std::string_view sha, std::string_view origin, std::string_view copy_id) {
  return Json{
      {"copyId", std::string(copy_id)}, {"origin", std::string(origin)}, {"sourceSha", std::string(sha)}};
}

// The index counts from 0 and isn't range-checked; edition_context(0) is the record that
// d1_edition_record_1 accepts.
Json edition_context(int index) {
  const D1EditionRecord& e = builtin_d1_records().editions[static_cast<std::size_t>(index)];
  return record_context(e.source_sha, e.origin, e.copy_id);
}

// Also counts from 0, so matched_context(3) is the record whose folder the gate test expects to be
// d1-matched-4.
Json matched_context(int index) {
  const D1MatchedRecord& m = builtin_d1_records().matched[static_cast<std::size_t>(index)];
  return record_context(m.source_sha, m.origin, m.copy_id);
}

// A value `depth` levels below the patch object: nested arrays around a number.
Json nested(std::size_t depth) {
  Json value = 1;
  // Starts at 1 because the bare number is already one level: nested(1) is 1, nested(2) is [1] and
  // nested(3) is [[1]].
  for (std::size_t i = 1; i < depth; ++i) value = Json::array({value});
  return value;
}

class RecordingSink : public EventSink {
 public:
  Result<void> emit_to_all(std::string_view event, const Json& payload) override {
    // Recorded before the refusal is looked at, so a test can count a send that was tried and
    // turned down.
    events.emplace_back(std::string(event), payload);
    if (refuse) return fail("The desktop event loop has stopped.");
    return {};
  }
  std::vector<std::pair<std::string, Json>> events;
  bool refuse = false;
};

// Every test gets its own temporary folder, sink and mutex. env_ holds plain pointers to the
// members declared above it, and its folder callback captures this, so the fixture has to stay
// where it was built for as long as requests run.
class SampleJournal : public ::testing::Test {
 protected:
  SampleJournal() {
    // File operations behave normally until a test arms a failure with fail_call.
    env_.files = &faulty_;
    env_.identifier = std::string(kStandard);
    // Runs when the journal asks for the folder, so flipping roaming_unavailable_ between two
    // requests is enough to change the answer. The roaming folder isn't created here; the first
    // admitted request has to do that.
    env_.roaming_data_dir = [this]() -> Result<fs::path> {
      if (roaming_unavailable_) return fail("No home folder");
      return roaming();
    };
    env_.windows = &sink_;
    env_.lock = &lock_;
  }

  Result<Json> read(const Json& context) {
    // A request with neither an expected revision nor a patch is a read. One without the other is
    // refused, as EachWriteMovesTheRevisionByOne checks.
    return run_d1_sample_journal(env_, {context, std::nullopt, std::nullopt});
  }
  Result<Json> write(const Json& context, std::uint64_t expected, const Json& patch) {
    // The expected revision must equal the stored one, which is 0 while no journal exists.
    return run_d1_sample_journal(env_, {context, expected, patch});
  }

  fs::path roaming() const { return dir_.path() / "roaming"; }
  // Folder of the sample form only; matched and edition records go below d1-matched-test-v1
  // instead.
  fs::path sample_dir() const { return roaming() / "d1-sample-test-v1"; }

  TempDir dir_;
  files::FaultyFileOps faulty_;
  RecordingSink sink_;
  PoisonableMutex lock_;
  bool roaming_unavailable_ = false;
  D1JournalEnv env_;
};

// A missing journal reads as revision 0 with no values. The read does create the folder, and other
// tests count on that when they place a journal.json by hand.
TEST_F(SampleJournal, ReadOfANewJournalWritesNothing) {
  auto reply = read(sample_context());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, parse_json(R"({"context":{"origin":"https://zdz-d1-sample-test-run1.example.net",
      "sourceSha":"0123456789abcdef0123456789abcdef01234567"},"revision":0,"values":{},"version":1})"));
  // Asserted first because fs::is_empty throws on a path that doesn't exist.
  ASSERT_TRUE(on_disk(sample_dir()));
  EXPECT_TRUE(fs::is_empty(sample_dir()));
  EXPECT_TRUE(sink_.events.empty());
}

TEST_F(SampleJournal, EachWriteMovesTheRevisionByOne) {
  const Json context = sample_context();
  auto first = write(context, 0, parse_json(R"({"state":{"step":1},"working":"a"})"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["revision"], 1);
  EXPECT_EQ((*first)["values"], parse_json(R"({"state":{"step":1},"working":"a"})"));
  // The reply to a write is the stored document itself, so the file must hold exactly its
  // canonical text.
  EXPECT_EQ(read_text(sample_dir() / "journal.json"), json::write_canonical(*first));
  EXPECT_EQ(*read(context), *first);

  // The first write moved the journal to revision 1, so a writer still expecting 0 has missed a
  // change and must read again.
  auto stale = write(context, 0, parse_json(R"({"state":2})"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), msg::kD1Conflict);

  // A null removes that member, while members the patch doesn't name stay: "working" survives
  // although only "state" is mentioned.
  auto removed = write(context, 1, parse_json(R"({"state":null})"));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ((*removed)["revision"], 2);
  EXPECT_EQ((*removed)["values"], parse_json(R"({"working":"a"})"));

  // Where a revision is given it is 2, the current one, so no refusal can be mistaken for a
  // conflict. An empty, unknown-member or non-object patch gets the patch code; a request with
  // only one of its two halves gets the request code.
  struct Refused {
    std::optional<std::uint64_t> expected;
    std::optional<Json> patch;
    std::string_view code;
  } refused[] = {
      {2, Json::object(), msg::kD1PatchRefused},
      {2, parse_json(R"({"state":1,"other":1})"), msg::kD1PatchRefused},
      {2, parse_json("[1]"), msg::kD1PatchRefused},
      {2, parse_json(R"("state")"), msg::kD1PatchRefused},
      {2, std::nullopt, msg::kD1RequestRefused},
      {std::nullopt, parse_json(R"({"state":1})"), msg::kD1RequestRefused},
  };
  for (const Refused& r : refused) {
    // Called directly because the write helper can't leave out the revision or the patch.
    auto reply = run_d1_sample_journal(env_, {context, r.expected, r.patch});
    ASSERT_FALSE(reply) << (r.patch ? r.patch->dump() : "no patch");
    EXPECT_EQ(reply.error(), r.code) << (r.patch ? r.patch->dump() : "no patch");
  }
  EXPECT_EQ((*read(context))["revision"], 2);
  std::vector<std::string> names;
  // After two good writes and all the refusals, no lock, temporary or backup file may remain; any
  // of them would stop the next request.
  for (const auto& entry : fs::directory_iterator(sample_dir()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"journal.json"});
}

TEST_F(SampleJournal, RevisionLimits) {
  const Json context = sample_context();
  // The read is there for its side effect: it creates the folder that the hand-made journal goes
  // into.
  ASSERT_TRUE(read(context));
  Json stored = {
      {"context", context}, {"revision", 9007199254740990ULL}, {"values", Json::object()}, {"version", 1}};
  write_text(sample_dir() / "journal.json", json::write_canonical(json::sorted(stored)));

  // 9007199254740991 is 2^53 - 1. The step from ...990 to ...991 is the last one allowed, so the
  // limit itself is a valid stored revision.
  auto last = write(context, 9007199254740990ULL, parse_json(R"({"state":1})"));
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ((*last)["revision"], 9007199254740991ULL);
  const std::string before = read_text(sample_dir() / "journal.json");
  // The expected revision matches, so this isn't a conflict; the journal simply can't count
  // further, and the file must keep its bytes.
  auto beyond = write(context, 9007199254740991ULL, parse_json(R"({"state":2})"));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), msg::kD1RevisionExhausted);
  EXPECT_EQ(read_text(sample_dir() / "journal.json"), before);
}

TEST_F(SampleJournal, SizeBudgetAtItsLimitAndOneByteOver) {
  const Json context = sample_context();
  // Measures everything except the text of "state". Revision 1 is what the write at 0 will store,
  // so the measured size includes the right digit.
  Json doc = {{"context", context}, {"revision", 1}, {"values", {{"state", ""}}}, {"version", 1}};
  const std::size_t base = json::write_canonical(json::sorted(doc)).size();
  // Each x is one byte in the JSON text, so base plus this string comes to exactly
  // kD1JournalBudget.
  const std::string at_limit(kD1JournalBudget - base, 'x');

  auto fits = write(context, 0, Json{{"state", at_limit}});
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(read_text(sample_dir() / "journal.json").size(), kD1JournalBudget);
  EXPECT_TRUE(read(context));

  const std::string before = read_text(sample_dir() / "journal.json");
  // One more byte: the revision grows from 1 to 2, the text by one character.
  auto over = write(context, 1, Json{{"state", at_limit + "x"}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), msg::kD1BudgetExceeded);
  EXPECT_EQ(read_text(sample_dir() / "journal.json"), before);
  // A leftover journal.tmp would turn a refused write into a journal that needs recovery.
  EXPECT_FALSE(on_disk(sample_dir() / "journal.tmp"));

  // A stored document past the budget is not read.
  write_text(sample_dir() / "journal.json", before + " ");
  // The added space leaves the text valid JSON, so its length alone makes the document invalid.
  auto oversized = read(context);
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error(), msg::kD1Invalid);
}

TEST_F(SampleJournal, LeftoverFilesStopEveryRequest) {
  const Json context = sample_context();
  ASSERT_TRUE(write(context, 0, parse_json(R"({"state":1})")));
  struct Case {
    const char* leftover;
    std::string_view code;
  } cases[] = {
      {"journal.lock", msg::kD1BusyOrRecoveryRequired},
      {"journal.tmp", msg::kD1RecoveryRequired},
      {"journal.bak", msg::kD1RecoveryRequired},
  };
  for (const Case& c : cases) {
    // An empty file is enough: what counts is that the name exists, not its content.
    write_text(sample_dir() / c.leftover, "");
    // Both requests run before the loop body starts. The write expects the current revision 1, so
    // the leftover is the only thing that can stop it.
    for (auto reply : {read(context), write(context, 1, parse_json(R"({"state":2})"))}) {
      ASSERT_FALSE(reply) << c.leftover;
      EXPECT_EQ(reply.error(), c.code) << c.leftover;
    }
    // Someone else's lock file is never removed; a request's own always is.
    EXPECT_TRUE(on_disk(sample_dir() / c.leftover)) << c.leftover;
    EXPECT_EQ(on_disk(sample_dir() / "journal.lock"), std::string_view(c.leftover) == "journal.lock")
        << c.leftover;
    // Removed by hand, since the journal doesn't clear it and the next case needs to be alone in
    // the folder.
    ASSERT_EQ(::unlink((sample_dir() / c.leftover).c_str()), 0);
  }
  // Still expects 1, which shows that none of the stopped writes moved the revision.
  EXPECT_EQ((*write(context, 1, parse_json(R"({"state":2})")))["revision"], 2);
}

TEST_F(SampleJournal, InterruptedWritesLeaveTheOldOrNewDocumentAndStopLaterRequests) {
  const Json context = sample_context();
  ASSERT_TRUE(write(context, 0, parse_json(R"({"state":1})")));
  const std::string first = read_text(sample_dir() / "journal.json");

  // Failures are numbered over the life of faulty_, so the calls already made by the first write
  // are added: with n so far, n + 1 is the next fsync.
  faulty_.fail_call(files::FileOp::kFsync, faulty_.calls(files::FileOp::kFsync) + 1, EIO);
  auto unsynced = write(context, 1, parse_json(R"({"state":2})"));
  ASSERT_FALSE(unsynced);
  EXPECT_EQ(unsynced.error(), msg::kD1WriteFailed);
  // The sync fails before journal.json is touched, so the old document stays in place. The
  // temporary file also stays and blocks the next read until it is removed.
  EXPECT_EQ(read_text(sample_dir() / "journal.json"), first);
  EXPECT_EQ(read(context).error(), msg::kD1RecoveryRequired);
  // The next write would otherwise stop at this leftover and never reach its renames.
  ASSERT_EQ(::unlink((sample_dir() / "journal.tmp").c_str()), 0);

  // The second rename of a write fails: the old document waits as journal.bak.
  faulty_.fail_call(files::FileOp::kRename, faulty_.calls(files::FileOp::kRename) + 2, EIO);
  auto unrenamed = write(context, 1, parse_json(R"({"state":2})"));
  ASSERT_FALSE(unrenamed);
  EXPECT_EQ(unrenamed.error(), msg::kD1WriteFailed);
  // By now the first rename has moved journal.json to journal.bak, and nothing has taken its
  // place. A read must report recovery here; answering revision 0 would hide the saved document.
  EXPECT_EQ(read_text(sample_dir() / "journal.bak"), first);
  EXPECT_FALSE(on_disk(sample_dir() / "journal.json"));
  EXPECT_EQ(read(context).error(), msg::kD1RecoveryRequired);
}

TEST_F(SampleJournal, CredentialScreen) {
  // Names match whole and without regard to case, whatever their value, even null or empty. A
  // string that parses as a JSON object or array is searched too, and so are strings inside it. A
  // string that parses to just another string isn't opened further, which is why the quoted JSON
  // text passes.
  struct Case {
    const char* name;
    Json patch;
    bool refused;
  } cases[] = {
      {"mixed-case name deep inside", parse_json(R"({"working":{"a":[{"b":{"Access_Token":"x"}}]}})"), true},
      {"every credential name", parse_json(R"({"state":{"REFRESH_TOKEN":1}})"), true},
      {"authorization", parse_json(R"({"state":{"Authorization":1}})"), true},
      {"bearer token", parse_json(R"({"state":[{"bearer_token":1}]})"), true},
      {"private key", parse_json(R"({"pending":{"private_key":null}})"), true},
      {"secret key", parse_json(R"({"pending":{"Secret_Key":null}})"), true},
      {"password", parse_json(R"({"state":{"PassWord":""}})"), true},
      {"api key in a JSON string", Json{{"working", R"({"nested":{"API_KEY":1}})"}}, true},
      {"password in a JSON array string", Json{{"working", R"([{"password":1}])"}}, true},
      {"JSON text inside JSON text", Json{{"working", R"(["{\"password\":1}"])"}}, true},
      {"quoted JSON text", Json{{"working", Json(R"({"password":1})").dump()}}, false},
      {"name in text that is not JSON", Json{{"working", "{password: 1"}}, false},
      {"longer name", parse_json(R"({"state":{"passwords":1,"my_api_key":2}})"), false},
      {"name as a value", parse_json(R"({"state":["password","access_token"]})"), false},
      {"84 levels below the patch", Json{{"working", nested(84)}}, false},
      {"85 levels below the patch", Json{{"working", nested(85)}}, true},
      {"86 levels below the patch", Json{{"working", nested(86)}}, true},
  };
  for (const Case& c : cases) {
    // Every case writes at revision 0, so a journal left by an accepted case would cause a
    // conflict.
    fs::remove_all(sample_dir());
    auto reply = write(sample_context(), 0, c.patch);
    if (c.refused) {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error(), msg::kD1PatchRefused) << c.name;
      // Refused content must not reach the disk, not even in the temporary file.
      EXPECT_FALSE(on_disk(sample_dir() / "journal.json")) << c.name;
      EXPECT_FALSE(on_disk(sample_dir() / "journal.tmp")) << c.name;
    } else {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error();
      // If the write's screen let through more than the read's, an accepted patch would leave an
      // unreadable journal.
      EXPECT_TRUE(read(sample_context())) << c.name << ": what is written can be read";
    }
  }
  // The screen counts from where it starts: the value itself is at the given depth.
  EXPECT_FALSE(contains_credential_keys(nested(86), 0));
  // nested(n) started at depth s reaches level s + n - 1, and 85 is the deepest level allowed.
  // nested(86) from 0 reaches 85 and passes; nested(87) from 0 and nested(86) from 1 both reach
  // 86. The patch cases fit a start at 2: nested(84) reaches 85 and nested(85) reaches 86.
  EXPECT_TRUE(contains_credential_keys(nested(87), 0));
  EXPECT_TRUE(contains_credential_keys(nested(86), 1));
}

// Only a successful write whose patch names "working" sends the event. Its payload is the new
// revision alone, so a listener has to read the journal for the values.
TEST_F(SampleJournal, ChangeEventFollowsAWorkingWrite) {
  const Json context = sample_context();
  ASSERT_TRUE(write(context, 0, parse_json(R"({"state":1})")));
  ASSERT_TRUE(read(context));
  EXPECT_TRUE(sink_.events.empty());

  ASSERT_TRUE(write(context, 1, parse_json(R"({"working":{"a":1}})")));
  ASSERT_EQ(sink_.events.size(), 1u);
  EXPECT_EQ(sink_.events[0].first, "cvt-d1-sample-changed");
  EXPECT_EQ(sink_.events[0].second, parse_json(R"({"revision":2})"));

  // The document is already stored when the event goes out, so a sink that refuses must not make
  // the write fail. Clearing "working" with null counts as a change too.
  sink_.refuse = true;
  auto cleared = write(context, 2, parse_json(R"({"working":null})"));
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ((*cleared)["revision"], 3);
  ASSERT_EQ(sink_.events.size(), 2u);
  EXPECT_EQ(sink_.events[1].second, parse_json(R"({"revision":3})"));

  // A conflict, since the journal is at revision 3; a refused write must stay silent even though
  // it names "working".
  EXPECT_FALSE(write(context, 0, parse_json(R"({"working":1})")));
  EXPECT_EQ(sink_.events.size(), 2u);
}

// A pending entry can't be replaced by a different one. Sending the same value again is allowed,
// and a null clears the way for the next, so the revision goes 1, 2, 3, 4 with the refused write
// not counted.
TEST_F(SampleJournal, PendingSaveRule) {
  const Json context = sample_context();
  ASSERT_TRUE(write(context, 0, parse_json(R"({"pending":{"id":"a"}})")));
  auto other = write(context, 1, parse_json(R"({"pending":{"id":"b"}})"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), msg::kD1PendingExists);
  ASSERT_TRUE(write(context, 1, parse_json(R"({"pending":{"id":"a"},"state":1})")));
  ASSERT_TRUE(write(context, 2, parse_json(R"({"pending":null})")));
  auto next = write(context, 3, parse_json(R"({"pending":{"id":"b"}})"));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ((*next)["values"], parse_json(R"({"pending":{"id":"b"},"state":1})"));
}

TEST_F(SampleJournal, StoredDocumentRules) {
  const Json context = sample_context();
  ASSERT_TRUE(read(context));
  // Takes the values, version and revision as raw text so that spellings such as 1.0 or 4.5 reach
  // the file unchanged.
  auto stored = [&](std::string_view values, std::string_view version, std::string_view revision,
                    const Json& ctx) {
    return R"({"context":)" + json::write_canonical(json::sorted(ctx)) + R"(,"revision":)" +
           std::string(revision) + R"(,"values":)" + std::string(values) + R"(,"version":)" +
           std::string(version) + "}";
  };
  // Unknown extra members are tolerated, but the version must be written as the integer 1: 1.0 is
  // refused although the number is equal. The mismatch case is a sound document whose source
  // differs in the first digit only, so it gets its own code. For the extra member, substr(1)
  // drops the opening brace to splice "note" in front.
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view code;  // empty: read
  } cases[] = {
      {"as written", stored("{}", "1", "4", context), ""},
      {"extra member", R"({"note":1,)" + stored("{}", "1", "4", context).substr(1), ""},
      {"version 1.0", stored("{}", "1.0", "4", context), msg::kD1Invalid},
      {"version 2", stored("{}", "2", "4", context), msg::kD1Invalid},
      {"negative revision", stored("{}", "1", "-1", context), msg::kD1Invalid},
      {"fractional revision", stored("{}", "1", "4.5", context), msg::kD1Invalid},
      {"values no object", stored("[]", "1", "4", context), msg::kD1Invalid},
      {"credential stored", stored(R"({"state":{"password":1}})", "1", "4", context), msg::kD1Invalid},
      {"not JSON", "{", msg::kD1Invalid},
      {"another copy's context",
       stored("{}", "1", "4", sample_context("1123456789abcdef0123456789abcdef01234567")),
       msg::kD1ContextMismatch},
  };
  for (const Case& c : cases) {
    write_text(sample_dir() / "journal.json", c.bytes);
    auto reply = read(context);
    if (c.code.empty()) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error();
      EXPECT_EQ((*reply)["revision"], 4) << c.name;
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error(), c.code) << c.name;
    }
  }
  ASSERT_EQ(::unlink((sample_dir() / "journal.json").c_str()), 0);
  // A folder of that name exists but can't be read as a file, which is a read failure and not an
  // invalid or a new journal.
  ASSERT_EQ(::mkdir((sample_dir() / "journal.json").c_str(), 0755), 0);
  EXPECT_EQ(read(context).error(), msg::kD1ReadFailed);
}

TEST_F(SampleJournal, LockAndFolderFailures) {
  lock_.poison();
  EXPECT_EQ(read(sample_context()).error(), msg::kD1LockFailed);
  PoisonableMutex healthy;
  // Swapped in so that the failures below come from the folder and not from the poisoned mutex.
  env_.lock = &healthy;

  roaming_unavailable_ = true;
  EXPECT_EQ(read(sample_context()).error(), msg::kD1StorageUnavailable);
  roaming_unavailable_ = false;

  // Works because neither failed request above has created the roaming folder. With a plain file
  // at that path, no folder can be made below it.
  write_text(roaming(), "a file where the folder belongs");
  EXPECT_EQ(read(sample_context()).error(), msg::kD1StorageUnavailable);
}

// The standard build admits matched records and the sample form but no edition record; an edition
// build admits its own record and nothing else. The folder, relative to roaming, shows which form
// was recognised.
TEST_F(SampleJournal, EditionGateAndFolders) {
  const D1Records& records = builtin_d1_records();
  // Only the first half has capitals, which is enough: the source must be lower-case hex
  // throughout.
  std::string upper_sha = "0123456789ABCDEF0123456789abcdef01234567";
  struct Case {
    const char* name;
    std::string_view identifier;
    Json context;
    std::optional<fs::path> folder;  // none: refused
  } cases[] = {
      {"standard build, edition record", kStandard, edition_context(0), std::nullopt},
      {"standard build, matched record", kStandard, matched_context(3),
       fs::path("d1-matched-test-v1/d1-matched-4")},
      {"standard build, sample form", kStandard, sample_context(), fs::path("d1-sample-test-v1")},
      {"upper-case source", kStandard, sample_context(upper_sha), std::nullopt},
      {"short source", kStandard, sample_context("0123456789abcdef"), std::nullopt},
      {"other host", kStandard,
       sample_context("0123456789abcdef0123456789abcdef01234567", "https://evil.example.net"), std::nullopt},
      {"upper-case host", kStandard,
       sample_context("0123456789abcdef0123456789abcdef01234567",
                      "https://zdz-d1-sample-test-RUN.example.net"),
       std::nullopt},
      {"a path in the host", kStandard,
       sample_context("0123456789abcdef0123456789abcdef01234567", "https://zdz-d1-sample-test/x.example.net"),
       std::nullopt},
      {"unknown copy id", kStandard,
       record_context("0123456789abcdef0123456789abcdef01234567", "https://zdz-d1-sample-test-x.example.net",
                      "../up"),
       std::nullopt},
      {"edition build, own record", records.editions[1].identifier, edition_context(1),
       fs::path("d1-matched-test-v1/d1-beta")},
      {"edition build, other edition", records.editions[1].identifier, edition_context(2), std::nullopt},
      {"edition build, matched record", records.editions[1].identifier, matched_context(0), std::nullopt},
      {"edition build, sample form", records.editions[1].identifier, sample_context(), std::nullopt},
  };
  for (const Case& c : cases) {
    // Starts without a roaming folder, so one found afterwards was made by this case.
    fs::remove_all(roaming());
    env_.identifier = std::string(c.identifier);
    auto reply = read(c.context);
    if (c.folder) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error();
      EXPECT_TRUE(fs::is_directory(roaming() / *c.folder)) << c.name;
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error(), msg::kD1RequestRefused) << c.name;
      // The gate comes before any file work: a refused context must not even create the roaming
      // folder.
      EXPECT_FALSE(on_disk(roaming())) << c.name;
    }
  }
}

TEST(SampleRecords, IdentityForms) {
  const D1Records& records = builtin_d1_records();
  for (const D1EditionRecord& e : records.editions) {
    // This check knows nothing of the running build, so records of every edition pass; tying a
    // record to its build is left to the gate.
    EXPECT_TRUE(d1_identity_matches(record_context(e.source_sha, e.origin, e.copy_id))) << e.copy_id;
  }
  for (const D1MatchedRecord& m : records.matched) {
    EXPECT_TRUE(d1_identity_matches(record_context(m.source_sha, m.origin, m.copy_id))) << m.copy_id;
  }
  const std::array<bool (*)(const Json&), 4> editions = {d1_edition_record_1, d1_edition_record_2,
                                                         d1_edition_record_3, d1_edition_record_4};
  // All 16 pairs are tried: each function must accept its own record and reject the other three.
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) EXPECT_EQ(editions[i](edition_context(j)), i == j) << i << " " << j;
  }
  // Contexts are matched exactly, so one extra member spoils a record, unlike a stored document,
  // where extra members are tolerated.
  Json extra = edition_context(0);
  extra["more"] = 1;
  EXPECT_FALSE(d1_edition_record_1(extra));
  EXPECT_FALSE(d1_identity_matches(extra));

  const std::string sha(40, 'a');
  const std::string prefix(records.origin_prefix);
  const std::string suffix(records.domain_suffix);
  // The length limit covers the whole origin, scheme included: the filler makes it 255 characters
  // in the admitted case and 256 in the refused one. The part between prefix and suffix may be
  // empty and may hold hyphens and dots, but no underscore, and nothing may follow the suffix.
  // Wrong types, missing members and non-objects give false.
  struct Case {
    Json context;
    bool admitted;
  } cases[] = {
      {sample_context(sha, prefix + suffix), true},
      {sample_context(sha, prefix + std::string(255 - prefix.size() - suffix.size(), 'a') + suffix), true},
      {sample_context(sha, prefix + std::string(256 - prefix.size() - suffix.size(), 'a') + suffix), false},
      {sample_context(sha, prefix + "-x.y" + suffix), true},
      {sample_context(sha, prefix + "_x" + suffix), false},
      {sample_context(sha, prefix + "x" + suffix + "/"), false},
      {sample_context(sha, "http://zdz-d1-sample-test" + suffix), false},
      {sample_context(std::string(39, 'a'), prefix + suffix), false},
      {sample_context(std::string(40, 'g'), prefix + suffix), false},
      {Json{{"sourceSha", sha}, {"origin", 5}}, false},
      {Json{{"sourceSha", sha}, {"other", prefix + suffix}}, false},
      {Json::array({sha, prefix + suffix}), false},
      {Json(nullptr), false},
  };
  for (const Case& c : cases) EXPECT_EQ(d1_identity_matches(c.context), c.admitted) << c.context.dump();

  EXPECT_EQ(after_scheme_prefix("https://zdz.example.net"), "zdz.example.net");
  // An empty remainder is still a match, distinct from the missing value below; callers must not
  // treat the two alike.
  EXPECT_EQ(after_scheme_prefix("https://"), "");
  // The prefix must be complete and in lower case; no other spelling of the scheme is accepted.
  EXPECT_FALSE(after_scheme_prefix("http://zdz.example.net"));
  EXPECT_FALSE(after_scheme_prefix("HTTPS://zdz.example.net"));
  EXPECT_FALSE(after_scheme_prefix("https:/"));
}

TEST(SampleRecords, IdentityReply) {
  // Compared as text, which fixes the member order too. A missing product name stays in the reply
  // as null and isn't left out.
  EXPECT_EQ(d1_sample_identity(kStandard, std::nullopt).dump(),
            R"({"identifier":"com.zideruduzu.desktop","productName":null})");
  EXPECT_EQ(d1_sample_identity("x.y", std::string("Zideruduzu")).dump(),
            R"({"identifier":"x.y","productName":"Zideruduzu"})");
}

TEST(ProgressEvent, NameIsCheckedBeforeSending) {
  RecordingSink sink;
  // Covers an empty name, a space, a dot, a non-ASCII letter and a trailing line break.
  for (std::string_view bad : {"", "cvt d1", "cvt.d1", "ünicode", "a\n"}) {
    auto sent = desktop::emit_progress_event(sink, bad, Json::object());
    ASSERT_FALSE(sent) << bad;
    EXPECT_EQ(sent.error(), fmt::format(fmt::runtime(desktop::messages::kInvalidEventName), bad));
  }
  // Bad names are stopped before the sink is called; since the sink records every call, an empty
  // list proves it.
  EXPECT_TRUE(sink.events.empty());
  // Holds one of each admitted kind: letters of both cases, a digit, hyphen, slash, colon and
  // underscore.
  ASSERT_TRUE(desktop::emit_progress_event(sink, "corva-controls-A/b:c_1", Json{{"x", 1}}));
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].first, "corva-controls-A/b:c_1");
  sink.refuse = true;
  // Here the sink's own error reaches the caller unchanged, whereas a journal write succeeds in
  // spite of it.
  EXPECT_EQ(desktop::emit_progress_event(sink, "cvt-x", nullptr).error(),
            "The desktop event loop has stopped.");
}

}  // namespace
}  // namespace zdz::local_store
