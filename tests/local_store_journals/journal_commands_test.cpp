// The journals' commands through the shell's dispatcher, on the fake desktop: argument
// reading, the reply forms, the replica gate and the sample journal's change event.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/fake/fake_desktop.hpp"
#include "local_store/journal_commands.hpp"
#include "local_store/messages.hpp"
#include "local_store/replica_journal_state.hpp"
#include "local_store_journals/journal_test_support.hpp"
#include "shell/dispatch.hpp"
#include "store/messages.hpp"
#include "store/store_state.hpp"

namespace zdz::local_store {
namespace {

using desktop::InvokeReply;
using desktop::fake::FakeDesktop;
using journal_test::TempDir;

// Also the name of the folder under the data home in which the sample journal's file is expected.
constexpr std::string_view kIdentifier = "com.zideruduzu.desktop";

// For replies that must be refusals. The check does not end the test, so a reply that wrongly
// succeeds still returns its text and shows up in the caller's comparison. A string comes back
// without the quotes that dump would add.
std::string error_of(const InvokeReply& reply) {
  EXPECT_FALSE(reply.ok) << reply.value.dump();
  return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
}

// Runs the commands against a real store in a temporary folder. The services read profile_,
// open_error_ and explode_ at each call, so a test can change their answers after the desktop has
// started.
class JournalCommands : public ::testing::Test {
 protected:
  // The variable belongs to the whole process, so each fixture points it at its own folder before
  // the desktop starts.
  JournalCommands() {
    ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    const fs::path store_root = dir_.path() / "local-first-v2";
    ::mkdir(store_root.c_str(), 0755);
    store_ = store::new_flat_store(store_root);

    ReplicaJournalServices services;
    services.is_replica_profile = [this] { return profile_; };
    services.open_local_store = [this](desktop::App&) -> Result<store::StorePtr> {
      if (open_error_) return fail(*open_error_);
      return store_;
    };
    // The hook throws instead of returning a failed result, so that the exception unwinds through
    // the code that holds the replica gate.
    services.files =
        journal_test::journal_env(files::real_file_ops(), {.before_write = [this](const fs::path&) {
                                    if (explode_) throw std::runtime_error("disk exploded");
                                    return Result<void>();
                                  }});
    auto state = std::make_shared<ReplicaJournalState>(std::move(services));

    desktop::AppBuilder builder;
    builder.info(desktop::AppInfo{std::string(kIdentifier), std::nullopt, "0.2.496", {}});
    // Calls go through the shell's own handler, so its reading of arguments and its error
    // sentences are tested too.
    builder.invoke_handler(shell::invoke_handler);
    builder.manage(state);
    manage_sample_journal(builder);
    auto started = FakeDesktop::start(std::move(builder));
    EXPECT_TRUE(started) << started.error();
    desk_ = std::move(*started);
    EXPECT_TRUE(desk_->create_window(desktop::WindowConfig{}));
  }

  // Without a known revision the key is left out altogether, which is a different request from one
  // that sends null.
  InvokeReply journal(Json request, std::optional<Json> known = std::nullopt) {
    Json args = {{"request", std::move(request)}};
    if (known) args["knownMapRevision"] = *known;
    return desk_->invoke("native_replica_journal", args);
  }
  // The legacy queue and map are strings that contain JSON text, not JSON values.
  static Json open_request() {
    return {{"op", "open"}, {"legacy", {{"queue", "[]"}, {"map", R"({"T":{"l":"c"}})"}}}};
  }

  TempDir dir_;
  store::StorePtr store_;
  bool profile_ = true;
  bool explode_ = false;
  std::optional<std::string> open_error_;
  // Declared last and so destroyed first, while the store and the switches that the services reach
  // through this still exist.
  std::unique_ptr<FakeDesktop> desk_;
};

TEST_F(JournalCommands, ReplicaJournalArguments) {
  // The journal is never opened in this test, so a case whose arguments are accepted ends with the
  // sentence to open it first.
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json::object(),
       "invalid args `request` for command `native_replica_journal`: command native_replica_journal missing "
       "required "
       "key request"},
      {{{"request", {{"op", "nope"}}}},
       "invalid args `request` for command `native_replica_journal`: unknown variant `nope`, expected one of "
       "`open`, "
       "`snapshot`, `commit`, `acknowledge`"},
      {{{"request", {{"op", "commit"}, {"expected", 1}}}},
       "invalid args `request` for command `native_replica_journal`: missing field `queue`"},
      {{{"request", {{"op", "snapshot"}}}, {"knownMapRevision", -1}},
       "invalid args `knownMapRevision` for command `native_replica_journal`: invalid value: integer `-1`, "
       "expected "
       "u64"},
      {{{"request", {{"op", "snapshot"}}}, {"knownMapRevision", nullptr}}, std::string(msg::kOpenFirst)},
  };
  // The last case is that one: null passes as a known revision that was not given, while -1 is
  // refused during the reading of the arguments.
  for (const Case& c : cases) EXPECT_EQ(error_of(desk_->invoke("native_replica_journal", c.args)), c.error);
}

TEST_F(JournalCommands, ReplicaJournalAnswersTheJournal) {
  InvokeReply opened = journal(open_request());
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  // The keys are compared as a list, so their order in the reply is fixed as well as their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : opened.value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"revision", "queue", "fileBytes", "idMapRevision", "id_map"}));
  EXPECT_TRUE(journal_test::on_disk(store_->root() / "replica-v1" / "retry.json"));

  // The caller names map revision 1 as the one it already has, so the reply leaves the map out.
  InvokeReply known = journal({{"op", "snapshot"}}, Json(1));
  ASSERT_TRUE(known.ok);
  EXPECT_FALSE(known.value.contains("id_map"));
  // A commit names the revision it builds on. Expecting 1 matches the journal as opened, and the
  // commit moves it to 2.
  InvokeReply committed = journal({{"op", "commit"}, {"expected", 1}, {"queue", Json::array()}}, Json(1));
  ASSERT_TRUE(committed.ok) << committed.value.dump();
  EXPECT_EQ(committed.value["revision"], 2);
}

TEST_F(JournalCommands, RefusalsBeforeTheRequestLeaveTheJournalOpen) {
  ASSERT_TRUE(journal(open_request()).ok);
  profile_ = false;
  EXPECT_EQ(error_of(journal({{"op", "snapshot"}})), msg::kRequiresStandardProfile);
  profile_ = true;
  open_error_ = "Recovery unavailable.";
  EXPECT_EQ(error_of(journal({{"op", "snapshot"}})), "Recovery unavailable.");
  open_error_.reset();
  // No second open was sent. Had a refusal closed the journal, this snapshot would be told to open
  // it first.
  EXPECT_TRUE(journal({{"op", "snapshot"}}).ok);

  // Marking the store as stopped needs the writer lock. It is released before the next call so
  // that the test's own hold cannot block the command. Even a snapshot, which changes nothing, is
  // then refused.
  auto lock = store::lock_writer(*store_);
  ASSERT_TRUE(lock);
  store::mark_stopped(*lock);
  lock->unlock();
  EXPECT_EQ(error_of(journal({{"op", "snapshot"}})), store::msg::kWriterStopped);
}

TEST_F(JournalCommands, AHolderThatFailsPoisonsTheGate) {
  ASSERT_TRUE(journal(open_request()).ok);
  explode_ = true;
  // The exception does not leave invoke: it comes back as an error reply that carries its message.
  // The text between "task " and the ending is left open.
  std::string failure = error_of(journal({{"op", "commit"}, {"expected", 1}, {"queue", Json::array()}}));
  EXPECT_TRUE(failure.starts_with("task ")) << failure;
  EXPECT_TRUE(failure.ends_with(" panicked with message \"disk exploded\"")) << failure;
  // The disk works again from here, so the two refusals that follow come from the gate alone.
  // Opening anew does not bring the journal back either.
  explode_ = false;
  EXPECT_EQ(error_of(journal({{"op", "snapshot"}})), msg::kReplicaGateFailed);
  EXPECT_EQ(error_of(journal(open_request())), msg::kReplicaGateFailed);
}

TEST_F(JournalCommands, SampleJournalThroughTheCommand) {
  const Json context = {{"origin", "https://zdz-d1-sample-test-cmd.example.net"},
                        {"sourceSha", "89abcdef0123456789abcdef0123456789abcdef"}};
  // Null for both the expected revision and the patch makes this a plain read. A journal that was
  // never written answers revision 0.
  InvokeReply read = desk_->invoke("native_d1_sample_journal",
                                   {{"context", context}, {"expectedRevision", nullptr}, {"patch", nullptr}});
  ASSERT_TRUE(read.ok) << read.value.dump();
  EXPECT_EQ(read.value["revision"], 0);

  // The expected revision 0 matches what was just read, so the patch is saved as revision 1.
  InvokeReply written =
      desk_->invoke("native_d1_sample_journal",
                    {{"context", context}, {"expectedRevision", 0}, {"patch", {{"working", 1}}}});
  ASSERT_TRUE(written.ok) << written.value.dump();
  EXPECT_EQ(written.value["revision"], 1);
  EXPECT_TRUE(
      journal_test::on_disk(dir_.path() / "data" / kIdentifier / "d1-sample-test-v1" / "journal.json"));
  // Other events are skipped. One change remains after two calls, so the read sent none, and its
  // payload carries the new revision but not the journal's content.
  std::vector<desktop::EmitRecord> changes;
  for (const auto& e : desk_->backend().emits()) {
    if (e.event == "cvt-d1-sample-changed") changes.push_back(e);
  }
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].target, "*");
  EXPECT_EQ(changes[0].payload, (Json{{"revision", 1}}));

  // The journal is at revision 1 by now, so a patch that still expects 0 is a conflict.
  EXPECT_EQ(
      error_of(desk_->invoke("native_d1_sample_journal",
                             {{"context", context}, {"expectedRevision", 0}, {"patch", {{"state", 1}}}})),
      msg::kD1Conflict);
  EXPECT_EQ(error_of(desk_->invoke("native_d1_sample_journal", Json::object())),
            "invalid args `context` for command `native_d1_sample_journal`: command native_d1_sample_journal "
            "missing "
            "required key context");
  // A number inside a string is refused, not converted.
  EXPECT_EQ(
      error_of(desk_->invoke("native_d1_sample_journal", {{"context", context}, {"expectedRevision", "1"}})),
      "invalid args `expectedRevision` for command `native_d1_sample_journal`: invalid type: string \"1\", "
      "expected u64");
}

// Built like the fixture's desktop but without manage_sample_journal. The context is complete, so
// the error is about the state that was not registered and not about an argument.
TEST(SampleJournalCommand, AnApplicationWithoutItsLockNamesTheState) {
  desktop::AppBuilder builder;
  builder.info(desktop::AppInfo{std::string(kIdentifier), std::nullopt, "0.2.496", {}});
  builder.invoke_handler(shell::invoke_handler);
  auto started = FakeDesktop::start(std::move(builder));
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE((*started)->create_window(desktop::WindowConfig{}));
  const Json context = {{"origin", "https://zdz-d1-sample-test-cmd.example.net"},
                        {"sourceSha", "89abcdef0123456789abcdef0123456789abcdef"}};
  EXPECT_EQ(error_of((*started)->invoke("native_d1_sample_journal", {{"context", context}})),
            "The service state zdz::local_store::SampleJournalState is not registered.");
}

TEST_F(JournalCommands, SampleIdentity) {
  InvokeReply identity = desk_->invoke("native_d1_sample_identity");
  ASSERT_TRUE(identity.ok);
  // Comparing the dumped text fixes the order of the keys, and shows that a missing product name
  // is sent as null and not left out.
  EXPECT_EQ(identity.value.dump(), R"({"identifier":"com.zideruduzu.desktop","productName":null})");
}

}  // namespace
}  // namespace zdz::local_store
