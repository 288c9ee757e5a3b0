// Installed content: the status answer before and after a commit, the commit's checks
// in their order, and the bytes of `ready.json`.
#include <gtest/gtest.h>

#include "content/content_records.hpp"
#include "content/messages.hpp"
#include "content_desk.hpp"
#include "core/json.hpp"
#include "local_store/local_store.hpp"

namespace zdz::content::testing {
namespace {

// Drives the commit and status commands through the dispatcher and looks at what they leave in the
// roaming `content367` folder. A commit joins two sources: the release in `prepared.json` and the
// GameSession row stored under the session id it is given. When the release id and both digests
// agree, `ready.json` is written, and status reads that file back. The fixture's helpers put each
// source in place separately, so a test can leave one out or spoil it. Both sources must be there
// before `commit` is called.
constexpr const char* kArchive = "1111111111111111111111111111111111111111111111111111111111111111";
// Differs from kArchive, so a mix-up of the two digests shows in the expected bytes.
constexpr const char* kShow = "2222222222222222222222222222222222222222222222222222222222222222";

class Installed : public ContentDesk {
 protected:
  // The rows that `put_session` stores live in this state.
  void add_states(desktop::AppBuilder& b) override {
    b.manage(local_store::make_local_store_state(kIdentifier));
  }

  fs::path folder() const { return roaming() / "content367"; }
  // Takes raw text, not a record, so a case can also write cut or incomplete JSON.
  void prepared(const std::string& bytes) {
    test_support::put_making_folders(folder() / "prepared.json", bytes);
  }
  void prepared_release() {
    prepared(json::write_compact(
        PreparedRecord{"spring-2027", kArchive, kShow, 1700000000000, Json::array()}.to_json()));
  }
  // A failed ASSERT_TRUE leaves only this helper: the calling test records the failure and goes
  // on.
  void put_session(Json row) {
    const InvokeReply r = desk_->invoke(
        "native_local_entity_put",
        Json{{"request",
              {{"entity", "GameSession"}, {"records", Json::array({std::move(row)})}, {"durable", true}}}});
    ASSERT_TRUE(r.ok) << r.value.dump();
  }
  InvokeReply commit(const std::string& session) {
    return desk_->invoke("native_content367_commit", Json{{"sessionId", session}});
  }
};

TEST_F(Installed, StatusIsNullUntilACommitWritesTheReadyRecord) {
  InvokeReply before = desk_->invoke("native_content367_status");
  ASSERT_TRUE(before.ok) << before.value.dump();
  EXPECT_EQ(before.value, (Json{{"ready", nullptr}}));

  prepared_release();
  put_session({{"id", "local:abc"},
               {"content_release_id", "spring-2027"},
               {"content_archive_sha256", kArchive},
               {"content_show_sha256", kShow}});
  // Read before the commit, so that `installedAt`, which no test can know beforehand, is bounded
  // from both sides.
  const std::uint64_t start = now_ms();
  const InvokeReply r = commit("local:abc");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_TRUE(r.value.is_null());

  const std::string bytes = test_support::slurp(folder() / "ready.json");
  auto ready = json::parse(bytes);
  ASSERT_TRUE(ready);
  const std::uint64_t at = (*ready)["installedAt"].get<std::uint64_t>();
  EXPECT_GE(at, start);
  EXPECT_LE(at, now_ms());
  // Compares raw text, which pins key order and spacing as well as values. Doubled braces are
  // fmt's escape for a single one.
  EXPECT_EQ(bytes, fmt::format(
                       "{{\"sessionId\":\"local:abc\",\"releaseId\":\"spring-2027\",\"archiveSha256\":\"{}\","
                       "\"showSha256\":\"{}\",\"installedAt\":{}}}",
                       kArchive, kShow, at));
  InvokeReply after = desk_->invoke("native_content367_status");
  ASSERT_TRUE(after.ok) << after.value.dump();
  // Status must carry the record with the same keys in the same order as the file.
  EXPECT_EQ(json::write_compact(after.value), "{\"ready\":" + bytes + "}");
  for (const auto& name : test_support::names_in(folder())) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST_F(Installed, CommitChecksInOrder) {
  struct Case {
    const char* what;
    std::optional<std::string> prepared;  // none: no file
    std::optional<Json> row;              // the GameSession row stored first
    std::string session;
    std::string_view error;
  };
  const std::string good =
      json::write_compact(PreparedRecord{"r1", kArchive, kShow, 1, Json::array()}.to_json());
  // The row that would be accepted. Each variant below changes a single field, so a mismatch can
  // come from that field alone.
  const Json matching = {{"id", "local:one"},
                         {"content_release_id", "r1"},
                         {"content_archive_sha256", kArchive},
                         {"content_show_sha256", kShow}};
  Json other_show = matching;
  other_show["content_show_sha256"] = kArchive;
  Json number_release = matching;
  // Release ids are compared as text: the number 1 is a mismatch, not an error of its own.
  number_release["content_release_id"] = 1;
  Json no_archive = matching;
  no_archive.erase("content_archive_sha256");
  // Each group gets past the checks before it. The first case breaks two rules at once, a `cloud:`
  // id and no file, and the identity's error must win.
  const std::vector<Case> cases = {
      {"identity first, even without preparation", std::nullopt, std::nullopt, "cloud:one",
       kNewLocalIdentityRequired},
      {"no preparation", std::nullopt, std::nullopt, "local:one", kPreparationMissing},
      {"not json", std::string("{\"releaseId\":"), std::nullopt, "local:one", kPreparedUnreadable},
      {"not the record", std::string("{\"releaseId\":\"r1\"}"), std::nullopt, "local:one",
       kPreparedUnreadable},
      {"no such event", good, std::nullopt, "local:none", kRestoredEventMissing},
      {"another show", good, other_show, "local:one", kRestoredEventMismatch},
      {"a number is no text", good, number_release, "local:one", kRestoredEventMismatch},
      {"a digest missing", good, no_archive, "local:one", kRestoredEventMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    // The cases share one folder, so without this a case with no file would read the previous
    // case's.
    fs::remove(folder() / "prepared.json", ignored);
    if (c.prepared) prepared(*c.prepared);
    if (c.row) put_session(*c.row);
    EXPECT_EQ(error_of(commit(c.session)), c.error);
    EXPECT_FALSE(fs::exists(folder() / "ready.json"));
  }
}

TEST_F(Installed, AReadyFileThatIsNotTheRecordIsUnreadable) {
  test_support::put_making_folders(folder() / "ready.json", "{\"sessionId\":\"local:x\"}");
  EXPECT_EQ(error_of(desk_->invoke("native_content367_status")), kInstalledUnreadable);
  // A directory cannot be created while a file holds its name.
  fs::remove(folder() / "ready.json");
  // Opening or reading a directory as a file fails with EISDIR, and status must pass on that I/O
  // error instead of calling the record unreadable.
  fs::create_directories(folder() / "ready.json");
  EXPECT_EQ(error_of(desk_->invoke("native_content367_status")), files::io_error_from_errno(EISDIR).message);
}

}  // namespace
}  // namespace zdz::content::testing
